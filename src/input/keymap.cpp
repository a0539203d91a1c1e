#include "input/keymap.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "json/utf8.hpp"

namespace tuvra {

namespace {

constexpr std::array<std::pair<std::string_view, NamedKey>, 37> kCodeTable = {{
    {"F1", NamedKey::F1},
    {"F2", NamedKey::F2},
    {"F3", NamedKey::F3},
    {"F4", NamedKey::F4},
    {"F5", NamedKey::F5},
    {"F6", NamedKey::F6},
    {"F7", NamedKey::F7},
    {"F8", NamedKey::F8},
    {"F9", NamedKey::F9},
    {"F10", NamedKey::F10},
    {"F11", NamedKey::F11},
    {"F12", NamedKey::F12},
    {"Tab", NamedKey::Tab},
    {"End", NamedKey::End},
    {"Home", NamedKey::Home},
    {"Enter", NamedKey::Return},
    {"NumpadEnter", NamedKey::Return},
    {"Space", NamedKey::Space},
    {"Escape", NamedKey::Escape},
    {"Delete", NamedKey::Delete},
    {"Insert", NamedKey::Insert},
    {"PageUp", NamedKey::PageUp},
    {"PageDown", NamedKey::PageDown},
    {"ArrowUp", NamedKey::UpArrow},
    {"ArrowDown", NamedKey::DownArrow},
    {"ArrowLeft", NamedKey::LeftArrow},
    {"ArrowRight", NamedKey::RightArrow},
    {"CapsLock", NamedKey::CapsLock},
    {"Backspace", NamedKey::Backspace},
    {"AltLeft", NamedKey::Alt},
    {"AltRight", NamedKey::Alt},
    {"MetaLeft", NamedKey::Meta},
    {"MetaRight", NamedKey::Meta},
    {"ControlLeft", NamedKey::Control},
    {"ControlRight", NamedKey::Control},
    {"ShiftLeft", NamedKey::Shift},
    {"ShiftRight", NamedKey::Shift},
}};

std::optional<ComponentKey> key_text_rule(const std::optional<std::string>& key) {
  if (!key) return std::nullopt;
  auto c = single_code_point(*key);
  if (!c) return std::nullopt;
  return ComponentKey{*c};
}

}  // namespace

std::string key_display_name(const ComponentKey& k) {
  if (const auto* named = std::get_if<NamedKey>(&k)) return std::string(named_key_name(*named));
  char32_t c = std::get<char32_t>(k);
  if (c < 0x20 || c == 0x7F) return fmt::format("Unicode(U+{:04X})", static_cast<std::uint32_t>(c));
  return fmt::format("Unicode('{}')", utf8_encode(c));
}

std::optional<char32_t> single_code_point(std::string_view text) {
  if (text.empty() || !json::valid_utf8(text)) return std::nullopt;
  auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
  if (text.size() != length) return std::nullopt;
  if (length == 1) return lead;
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  char32_t c = lead & kLeadMask[length];
  for (std::size_t i = 1; i < length; ++i) c = (c << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  return c;
}

std::string utf8_encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

std::optional<ComponentKey> key_from_code(std::string_view code) {
  for (const auto& [name, key] : kCodeTable) {
    if (name == code) return key;
  }
  for (std::string_view prefix : {std::string_view("Key"), std::string_view("Digit")}) {
    if (!code.starts_with(prefix)) continue;
    auto c = single_code_point(code.substr(prefix.size()));
    if (!c) return std::nullopt;
    if (prefix == "Key" && *c >= U'A' && *c <= U'Z') *c += U'a' - U'A';
    return ComponentKey{*c};
  }
  return std::nullopt;
}

std::optional<ComponentKey> resolve_press_key(std::string_view code, const std::optional<std::string>& key) {
  if (auto k = key_text_rule(key)) return k;
  return key_from_code(code);
}

std::optional<ComponentKey> resolve_release_key(const std::optional<ComponentKey>& recorded,
                                                std::string_view code,
                                                const std::optional<std::string>& key) {
  if (recorded) return recorded;
  return resolve_press_key(code, key);
}

}  // namespace tuvra
