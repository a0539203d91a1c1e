// The injection engine of an X11 desktop: XTest events on an X connection of
// its own, keys found through XKB in the current layout group. Characters
// that the layout lacks are typed through a spare keycode remapped for them;
// the remapping is undone by restore_keymap() and when the engine goes away.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "platform/input_engine.hpp"

namespace tuvra::platform {

// On $DISPLAY.
std::expected<std::unique_ptr<InputEngine>, std::string> open_x11_input_engine();

}  // namespace tuvra::platform
