// Replacing a file so that readers see either the old or the new content,
// never a half-written one, even across a crash.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tuvra::platform {

// Writes content to a new file beside path, flushes it to disk and renames it
// over path. A symbolic link at path is replaced, never followed.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view content, mode_t mode = 0600);

}  // namespace tuvra::platform
