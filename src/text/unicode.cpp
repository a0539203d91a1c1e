/*
 * Decodes, counts, trims and re-encodes UTF-8 text. next_code_point does the decoding for the
 * other functions. It takes the sequence length from the lead byte and checks no continuation
 * bytes; lossy_utf8 alone checks sequences, with json::valid_utf8.
 */
#include "text/unicode.hpp"

#include "json/utf8.hpp"

namespace tuvra::text {

bool is_white_space(char32_t cp) {
  if ((cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680) return true;
  if (cp >= 0x2000 && cp <= 0x200A) return true;
  return cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

char32_t next_code_point(std::string_view text, std::size_t& i) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  // The lead byte keeps 0x3F >> extra of its bits: 5 for a 2-byte lead, 4 for 3-byte, 3 for
  // 4-byte. For C3 A9 that is (0xC3 & 0x1F) << 6 | 0x29 = 0xE9.
  char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra && i + k < text.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  // i moves by the full length even when the end of text cut the loop short, so callers' i < size
  // loops still end.
  i += extra + 1;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) end = i;
  }
  return text.substr(begin, end - begin);
}

// Counts code points: "é!" is 3 bytes and counts 2.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) next_code_point(text, i);
  return n;
}

// Code points from U+10000 need a surrogate pair in UTF-16 and count 2, so a 4-byte emoji counts
// 2.
std::size_t utf16_length(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) n += next_code_point(text, i) >= 0x10000 ? 2 : 1;
  return n;
}

// Valid input is returned whole. Otherwise each sequence is checked on its own, and a failing or
// truncated one gives one U+FFFD for its first byte, then restarts at the next byte.
std::string lossy_utf8(std::string_view bytes) {
  if (json::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 0;
    // "\xE2\x82" at the end is two replacements: \xE2 needs 3 bytes and has 2, and \x82 starts
    // nothing.
    if (len > 0 && i + len <= bytes.size() && json::valid_utf8(bytes.substr(i, len))) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Stops after n code points or at the end; for valid input the view ends on a code point boundary.
std::string_view first_scalars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) next_code_point(text, i);
  return text.substr(0, i);
}

}  // namespace tuvra::text
