// Which key of the injection engine a key event of the technician means.
//
// A key is either one of a few named keys or a character key. The key text
// of a key-down wins over its code (a shortcut follows the character, not the
// position); a key-up releases whatever was pressed for its code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/input_engine.hpp"

namespace tuvra {

using platform::ComponentKey;
using platform::named_key_name;
using platform::NamedKey;

// "Control", "Unicode('a')": how log lines name a key.
std::string key_display_name(const ComponentKey& k);

// The one code point of a UTF-8 string, or nothing when it holds zero or several.
std::optional<char32_t> single_code_point(std::string_view text);
std::string utf8_encode(char32_t c);

// The fixed table from key-code names (exact, case-sensitive) to keys.
std::optional<ComponentKey> key_from_code(std::string_view code);
// The key to press for a key-down that is not typed as text.
std::optional<ComponentKey> resolve_press_key(std::string_view code, const std::optional<std::string>& key);
// The key to release for a key-up; `recorded` is what was pressed for this code.
std::optional<ComponentKey> resolve_release_key(const std::optional<ComponentKey>& recorded,
                                                std::string_view code, const std::optional<std::string>& key);

}  // namespace tuvra
