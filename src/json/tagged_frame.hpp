// Writing the small tagged frames of the wire protocols: compact JSON, the
// tag member first, then at most one field. A generic value is written with
// its members in byte order of their keys.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace tuvra {

// {"type":"<type>"} or {"type":"<type>","<field>":<value>}. Fails (with the
// writer's message) only when a text in value is not UTF-8.
std::expected<std::string, std::string> tagged_frame(std::string_view type);
std::expected<std::string, std::string> tagged_frame(std::string_view type, std::string_view field,
                                                     const json::Json& value);

}  // namespace tuvra
