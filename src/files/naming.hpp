// Names of received files: the folder they go to, the safe name made from a
// peer's proposal (never a path: no separators, no "." or "..", no control
// characters, no Windows device names, at most 255 bytes), the numbered
// alternatives tried when a name is taken, and the media type the sharer
// announces for a name.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace tuvra {

inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::string_view kUntitledName = "untitled";
inline constexpr std::string_view kReceivedFolderName = "Morvik";

// The user's download folder (else home/Downloads, else ".") joined with "Morvik".
std::filesystem::path download_dir();

std::string safe_file_name(std::string_view offered);
// "report.pdf" with 1 → "report (1).pdf"; "README" → "README (1)"; ".env" → ".env (1)".
std::string numbered_file_name(std::string_view name, unsigned n);
// True for a name that stays inside its folder: not empty, not "." or "..",
// and without "/" or NUL.
bool is_plain_file_name(std::string_view name);

std::string_view mime_for_name(std::string_view name);

// The bytes as UTF-8 text, each byte that is not part of a valid sequence
// replaced by U+FFFD (paths and names of the system are bytes).
std::string utf8_lossy(std::string_view bytes);

}  // namespace tuvra
