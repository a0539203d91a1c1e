// The injection engine: what the input controller needs of the desktop to
// move the pointer, click, scroll, press keys and type text, and the keys and
// buttons it speaks of. The controller owns one engine; the engine is used by
// one thread at a time. The X11 engine is in x11_input.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

namespace tuvra::platform {

enum class Button { Left, Right, Middle };

enum class NamedKey {
  Alt,
  Backspace,
  CapsLock,
  Control,
  Delete,
  DownArrow,
  End,
  Escape,
  F1,
  F2,
  F3,
  F4,
  F5,
  F6,
  F7,
  F8,
  F9,
  F10,
  F11,
  F12,
  Home,
  Insert,
  LeftArrow,
  Meta,
  PageDown,
  PageUp,
  Return,
  RightArrow,
  Shift,
  Space,
  Tab,
  UpArrow,
};

// A named key, or a character key holding one Unicode code point.
using ComponentKey = std::variant<NamedKey, char32_t>;

std::string_view named_key_name(NamedKey k);

enum class WheelAxis { Vertical, Horizontal };

using InjectResult = std::expected<void, std::string>;

class InputEngine {
 public:
  virtual ~InputEngine() = default;
  // Absolute position in root (virtual-screen) pixels.
  virtual InjectResult move_to(std::int32_t x, std::int32_t y) = 0;
  virtual InjectResult button(Button button, bool pressed) = 0;
  // Positive notches scroll down or right.
  virtual InjectResult wheel(WheelAxis axis, std::int32_t notches) = 0;
  // A release lets go of whatever the matching press went down on.
  virtual InjectResult key(const ComponentKey& key, bool pressed) = 0;
  // Types text as the character itself, whatever the keyboard layout is.
  virtual InjectResult text(std::string_view utf8) = 0;
  // Undoes temporary keyboard remapping made for typing; part of every release-all.
  virtual void restore_keymap() {}
};

}  // namespace tuvra::platform
