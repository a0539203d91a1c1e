// Small Unicode helpers over UTF-8 text: white space as Unicode defines it,
// control characters, and counting in scalar values or UTF-16 code units.
// Input must be valid UTF-8 (JSON strings and checked file contents are).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tuvra::text {

// The White_Space property: tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t cp);
// U+0000-U+001F and U+007F-U+009F.
bool is_control(char32_t cp);

// Decodes the code point at text[i] and advances i past it.
char32_t next_code_point(std::string_view text, std::size_t& i);
void append_utf8(std::string& out, char32_t cp);

std::string_view trim_white_space(std::string_view text);
std::size_t scalar_count(std::string_view text);
std::size_t utf16_length(std::string_view text);
// Bytes from outside (an HTTP body) as valid UTF-8: every invalid sequence
// becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The first n scalar values (all of the text when it is shorter).
std::string_view first_scalars(std::string_view text, std::size_t n);

}  // namespace tuvra::text
