#include "text/quoted.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "json/utf8.hpp"
#include "text/unicode.hpp"

namespace tuvra::text {
namespace {

// Decodes one code point of valid UTF-8 at s[i]; advances i. Invalid input
// yields the byte itself with `valid` cleared.
char32_t next_valid_code_point(std::string_view s, std::size_t& i, bool& valid) {
  // n is the number of continuation bytes the lead byte announces; 4 marks a byte that cannot
  // start a sequence, such as a lone continuation byte. Only when json::valid_utf8 accepts all n+1
  // bytes is next_code_point used, so "\xC3" at the end of text (n=1, nothing after it) is invalid
  // and printed as \xc3.
  auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
  valid = n == 0 || (n < 4 && i + n < s.size() && json::valid_utf8(s.substr(i, n + 1)));
  if (!valid) {
    ++i;
    return c;
  }
  return next_code_point(s, i);
}

// Controls, separators and invisible format characters are escaped;
// everything else is shown as it is.
bool printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
  if (cp == 0xAD || cp == 0x61C || cp == 0x70F || cp == 0x180E || cp == 0xFEFF) return false;
  if ((cp >= 0x600 && cp <= 0x605) || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E))
    return false;
  if ((cp >= 0x2060 && cp <= 0x206F) || (cp >= 0xFFF9 && cp <= 0xFFFB) || cp == 0xFFFE || cp == 0xFFFF)
    return false;
  if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xE0000) return false;
  return true;
}

}  // namespace

std::string quoted_literal(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    bool valid = true;
    std::size_t start = i;
    char32_t cp = next_valid_code_point(text, i, valid);
    if (!valid) {
      // cp is the raw byte here, so it always fits in two hex digits.
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (printable(cp)) {
          // Printable code points are copied from the input bytes, not re-encoded.
          out.append(text.substr(start, i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace tuvra::text
