/*
 * Checks the mapping from browser-style key codes and key texts to ComponentKey values, comparing
 * each result by its display name. key_from_code is checked against every named code, near misses
 * and character codes. resolve_press_key and resolve_release_key are checked to prefer a key text
 * of exactly one code point and otherwise fall back to the code, with a recorded press key winning
 * on release. single_code_point and utf8_encode are checked on multi-byte, empty and truncated
 * input.
 */
#include <gtest/gtest.h>

#include "input/keymap.hpp"

using tuvra::ComponentKey;
using tuvra::NamedKey;

namespace {

// Turns an absent key into the word none, so a missing mapping and a mapped key compare as plain
// strings in one table.
std::string shown(const std::optional<ComponentKey>& k) { return k ? tuvra::key_display_name(*k) : "none"; }

TEST(InputKeymap, CodeTable) {
  struct Case {
    const char* code;
    const char* key;
  };
  // Each row is a code and the display name it must give. Case and side matter: a lower-case enter
  // or a bare Alt maps to nothing, while AltLeft and AltRight both map to Alt.
  const Case cases[] = {
      // Every named code of the table, one row each.
      {"F1", "F1"},
      {"F2", "F2"},
      {"F3", "F3"},
      {"F4", "F4"},
      {"F5", "F5"},
      {"F6", "F6"},
      {"F7", "F7"},
      {"F8", "F8"},
      {"F9", "F9"},
      {"F10", "F10"},
      {"F11", "F11"},
      {"F12", "F12"},
      {"Tab", "Tab"},
      {"End", "End"},
      {"Home", "Home"},
      {"Enter", "Return"},
      {"NumpadEnter", "Return"},
      {"Space", "Space"},
      {"Escape", "Escape"},
      {"Delete", "Delete"},
      {"Insert", "Insert"},
      {"PageUp", "PageUp"},
      {"PageDown", "PageDown"},
      {"ArrowUp", "UpArrow"},
      {"ArrowDown", "DownArrow"},
      {"ArrowLeft", "LeftArrow"},
      {"ArrowRight", "RightArrow"},
      {"AltLeft", "Alt"},
      {"AltRight", "Alt"},
      {"MetaLeft", "Meta"},
      {"MetaRight", "Meta"},
      {"ControlLeft", "Control"},
      {"ControlRight", "Control"},
      {"ShiftLeft", "Shift"},
      {"ShiftRight", "Shift"},
      {"CapsLock", "CapsLock"},
      {"Backspace", "Backspace"},
      // Close to a named code, but none.
      {"F13", "none"},
      {"F0", "none"},
      {"enter", "none"},
      {"Arrowup", "none"},
      {"Alt", "none"},
      {"Control", "none"},
      {"Shift", "none"},
      {"Meta", "none"},
      {"NumpadAdd", "none"},
      // Character keys by code, and other codes without a key.
      {"KeyZ", "Unicode('z')"},
      {"KeyÜ", "Unicode('Ü')"},
      {"Key", "none"},
      {"KeyAB", "none"},
      {"keya", "none"},
      {"Digit5", "Unicode('5')"},
      {"DigitX", "Unicode('X')"},
      {"Numpad5", "none"},
      {"Minus", "none"},
      {"Pause", "none"},
      {"ContextMenu", "none"},
  };
  // The code is streamed into the failure message, so a failing row names itself.
  for (const auto& c : cases) EXPECT_EQ(shown(tuvra::key_from_code(c.code)), c.key) << c.code;
}

TEST(InputKeymap, KeyTextWinsOnPressRecordedKeyWinsOnRelease) {
  using O = std::optional<std::string>;
  struct Case {
    const char* code;
    O key;
    const char* press;
  };
  // A key text of exactly one code point wins, as with Z, %, the apostrophe, a space or a tab. An
  // absent, empty or longer text falls back to the code, so the text Enter with NumpadEnter still
  // gives Return, and Dead with Quote gives none.
  const Case cases[] = {
      {"KeyZ", std::nullopt, "Unicode('z')"},
      {"KeyZ", "Z", "Unicode('Z')"},
      {"Digit5", "%", "Unicode('%')"},
      {"Digit5", std::nullopt, "Unicode('5')"},
      {"NumpadEnter", "Enter", "Return"},
      {"F13", "F13", "none"},
      {"Quote", "Dead", "none"},
      {"Quote", "'", "Unicode(''')"},
      {"Space", " ", "Unicode(' ')"},
      {"Space", std::nullopt, "Space"},
      {"Space", "", "Space"},
      {"KeyE", "e\xcc\x81", "Unicode('e')"},  // a combining mark makes two code points: by code
      {"Tab", "\t", "Unicode(U+0009)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shown(tuvra::resolve_press_key(c.code, c.key)), c.press) << c.code;
    // Passing nullopt as the recorded key makes release resolve exactly as a press would.
    EXPECT_EQ(shown(tuvra::resolve_release_key(std::nullopt, c.code, c.key)), c.press) << c.code;
  }
  // Pressed as "!", released with the text "1": the "!" key goes up.
  EXPECT_EQ(shown(tuvra::resolve_release_key(ComponentKey{U'!'}, "Digit1", "1")), "Unicode('!')");
}

// A three-byte and a four-byte sequence each decode to the single code point shown. Two ASCII
// letters, an empty string and a lead byte without its continuation all give no value.
TEST(InputKeymap, SingleCodePoint) {
  EXPECT_EQ(tuvra::single_code_point("\xe2\x82\xac"), U'€');
  EXPECT_EQ(tuvra::single_code_point("\xf0\x9f\x98\x80"), U'\U0001F600');
  EXPECT_FALSE(tuvra::single_code_point("ab"));
  EXPECT_FALSE(tuvra::single_code_point(""));
  EXPECT_FALSE(tuvra::single_code_point("\xc3"));  // cut short
  // utf8_encode is checked as the inverse: a two-byte and a four-byte character give the byte
  // sequences shown.
  EXPECT_EQ(tuvra::utf8_encode(U'ğ'), "\xc4\x9f");
  EXPECT_EQ(tuvra::utf8_encode(U'\U0001F600'), "\xf0\x9f\x98\x80");
}

}  // namespace
