/*
 * Turns names offered by a viewer into names that can be written, and supplies related helpers:
 * numbered names for collisions, a plain-name check, a MIME type by extension and a lossy UTF-8
 * conversion. safe_file_name works in a fixed order: join path parts, replace unsafe characters,
 * trim, guard device names, cut to length.
 */
#include "files/naming.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "json/utf8.hpp"
#include "platform/xdg.hpp"
#include "text/ascii.hpp"

namespace tuvra {

namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Replaced are the characters " * : < > ? |, DEL and every control byte below 0x20, NUL included.
bool is_replaced(unsigned char c) {
  switch (c) {
    case '"':
    case '*':
    case ':':
    case '<':
    case '>':
    case '?':
    case '|':
    case 0x7f:
      return true;
    default:
      return c < 0x20;
  }
}

// The bidirectional controls U+200E, U+200F, U+202A to U+202E and U+2066 to
// U+2069 (three bytes each in UTF-8) reorder the text around them, so that
// "report\u202Efdp.exe" reads as a PDF in a file manager while it is a program.
bool is_bidi_control(std::string_view s) {
  if (s.size() < 3 || s[0] != '\xE2') return false;
  auto second = static_cast<unsigned char>(s[1]);
  auto third = static_cast<unsigned char>(s[2]);
  if (second == 0x80) return third == 0x8E || third == 0x8F || (third >= 0xAA && third <= 0xAE);
  if (second == 0x81) return third >= 0xA6 && third <= 0xA9;
  return false;
}

// Compares case-insensitively, so "con" and "Lpt3" match; "COM0" does not.
bool is_device_name(std::string_view stem) {
  static constexpr std::array<std::string_view, 4> kPlain = {"CON", "PRN", "AUX", "NUL"};
  for (auto name : kPlain) {
    if (ascii_iequals(stem, name)) return true;
  }
  if (stem.size() == 4 && stem[3] >= '1' && stem[3] <= '9') {
    auto prefix = stem.substr(0, 3);
    return ascii_iequals(prefix, "COM") || ascii_iequals(prefix, "LPT");
  }
  return false;
}

// The longest prefix of at most max bytes that ends on a character boundary.
std::string_view utf8_prefix(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::filesystem::path download_dir() {
  std::filesystem::path base;
  if (auto dir = platform::user_download_dir()) {
    base = std::move(*dir);
  } else if (auto home = platform::home_dir()) {
    base = *home / "Downloads";
  } else {
    base = ".";
  }
  return base / kReceivedFolderName;
}

std::string safe_file_name(std::string_view offered) {
  std::string name;
  std::size_t start = 0;
  // Splits on both slash kinds and joins the parts other than empty, "." and ".." with
  // underscores, so "../a/b.txt" becomes "a_b.txt".
  while (start <= offered.size()) {
    std::size_t end = start;
    while (end < offered.size() && !is_separator(offered[end])) ++end;
    auto part = offered.substr(start, end - start);
    if (!part.empty() && part != "." && part != "..") {
      if (!name.empty()) name.push_back('_');
      name.append(part);
    }
    start = end + 1;
  }
  std::string replaced;
  replaced.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    if (is_bidi_control(std::string_view(name).substr(i, 3))) {
      replaced.push_back('_');
      i += 3;
      continue;
    }
    char c = name[i++];
    replaced.push_back(is_replaced(static_cast<unsigned char>(c)) ? '_' : c);
  }
  name = std::move(replaced);
  // Leading dots are stripped, then trailing dots and spaces, so "..x. " becomes "x".
  std::size_t first = name.find_first_not_of('.');
  name.erase(0, first == std::string::npos ? name.size() : first);
  std::size_t last = name.find_last_not_of(". ");
  name.erase(last == std::string::npos ? 0 : last + 1);
  if (name.empty()) name = kUntitledName;
  std::string_view stem = std::string_view(name).substr(0, name.find('.'));
  // The device check uses the part before the first dot, so "nul.txt" becomes "_nul.txt". The
  // fallback name is checked too.
  if (is_device_name(stem)) name.insert(0, "_");
  // Truncation comes last so the added underscore counts toward the limit. It may cut off an
  // extension.
  name.resize(utf8_prefix(name, kMaxFileNameBytes).size());
  return name;
}

std::string numbered_file_name(std::string_view name, unsigned n) {
  std::size_t dot = name.rfind('.');
  // A name with no dot, or only a leading dot, gets the number at its end: ".bashrc" becomes
  // ".bashrc (2)", while "a.tar.gz" becomes "a.tar (2).gz".
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{} ({})", name, n);
  return fmt::format("{} ({}){}", name.substr(0, dot), n, name.substr(dot));
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::string_view mime_for_name(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kTypes = {{
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"txt", "text/plain"},
      {"zip", "application/zip"},
      {"mp4", "video/mp4"},
  }};
  constexpr std::string_view kDefault = "application/octet-stream";
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return kDefault;
  auto ext = name.substr(dot + 1);
  for (auto& [e, type] : kTypes) {
    if (ascii_iequals(ext, e)) return type;
  }
  return kDefault;
}

std::string utf8_lossy(std::string_view bytes) {
  if (json::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // The sequence length comes from the lead byte; a continuation or invalid lead byte gives 0.
    // Each byte that starts no valid sequence becomes one U+FFFD, and decoding resumes at the next
    // byte.
    std::size_t n = c < 0x80             ? 1
                    : (c & 0xE0) == 0xC0 ? 2
                    : (c & 0xF0) == 0xE0 ? 3
                    : (c & 0xF8) == 0xF0 ? 4
                                         : 0;
    if (n > 0 && i + n <= bytes.size() && json::valid_utf8(bytes.substr(i, n))) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append("\uFFFD");
      ++i;
    }
  }
  return out;
}

}  // namespace tuvra
