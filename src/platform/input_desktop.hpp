// The display that the screen helper's agent injects on. An X11 login
// session draws every one of its screens, its screen locker included, on one
// display; the greeter and a second user's desktop are sessions of their
// own, which the service follows by starting the agent there. So the desktop
// that takes input now is the session's display, opened again when its
// server went away and came back.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace tuvra::platform {

class InputDesktop {
 public:
  virtual ~InputDesktop() = default;
  // Makes sure the display that takes input now is reachable before an
  // injection. On failure a desktop held before stays held.
  virtual std::expected<void, std::string> attach() = 0;
  // Lets go of the held desktop, if any.
  virtual void close() = 0;
};

// How long attach waits for a held display to answer before taking it for
// gone and opening the display again.
inline constexpr std::chrono::milliseconds kDesktopAnswerLimit{3000};

// On $DISPLAY; holds nothing until the first attach.
std::unique_ptr<InputDesktop> x11_input_desktop(std::chrono::milliseconds answer_limit = kDesktopAnswerLimit);

// The agent's hold on its session's display for the whole of its life.
class DisplayHold {
 public:
  virtual ~DisplayHold() = default;
};

struct DisplayHoldError {
  enum Step { Open, Select } step;
  std::string text;
};

// Opens $DISPLAY (Open) and makes sure it takes injected input (Select: the
// server must offer XTEST).
std::expected<std::unique_ptr<DisplayHold>, DisplayHoldError> hold_input_display();

}  // namespace tuvra::platform
