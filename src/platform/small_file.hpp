// Reading and writing the program's small state files whole. Errors are the
// system's own error codes, so callers can tell a missing file apart and show
// the system's text.
//
// replace_file writes "<name>.tmp" beside the file, flushes it to disk and
// renames it over the file, so readers see the old or the new content and
// never a part; a temporary file left by a failed attempt is overwritten by
// the next one, and is never followed when it is a symbolic link.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tuvra::platform {

// Writes every byte, retrying after interruptions.
std::expected<void, std::error_code> write_all(int fd, std::string_view content);
// The whole file; content that is not UTF-8 fails with EILSEQ.
std::expected<std::string, std::error_code> read_text_file(const std::filesystem::path& path);
// The parent folder must exist. New files get mode 0600.
std::expected<void, std::error_code> replace_file(const std::filesystem::path& path,
                                                  std::string_view content);
// Creates or truncates the file, then writes; a failure may leave it partly written.
std::expected<void, std::error_code> write_file_in_place(const std::filesystem::path& path,
                                                         std::string_view content);

}  // namespace tuvra::platform
