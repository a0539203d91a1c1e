// Texts from outside as log lines and error texts show them.
#pragma once

#include <string>
#include <string_view>

namespace tuvra::text {

// A text as a quoted literal: in double quotes, with \" \\ \t \r \n \0 escaped
// and other non-printable characters as \u{hex}. Printable non-ASCII stays.
std::string quoted_literal(std::string_view text);

}  // namespace tuvra::text
