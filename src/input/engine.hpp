// The injection engine: what the input controller needs of the desktop to
// move the pointer, click, scroll, press keys and type text. The controller
// owns one engine; the engine is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "input/keymap.hpp"
#include "input/wire.hpp"

namespace tuvra {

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

using InputEngineFactory = std::function<std::expected<std::unique_ptr<InputEngine>, std::string>()>;

}  // namespace tuvra
