// System-wide keyboard shortcuts of the desktop session: passive key grabs on
// the root window, taken under every combination of the lock modifiers so
// Caps Lock or Num Lock never hide a press. A thread with its own X
// connection serves them while any shortcut is registered; a key that
// repeats while held is reported once. A server that stops answering makes a
// call fail after a limit instead of holding its caller.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

namespace tuvra::platform {

struct Shortcut {
  bool control = false;
  bool alt = false;
  bool shift = false;
  bool meta = false;
  std::string code;  // physical key code name: "Pause", "KeyP", "Digit1", "F5"
  auto operator<=>(const Shortcut&) const = default;
};

enum class ShortcutEvent { Pressed, Released };

// How long a registration or unregistration waits for the X server.
inline constexpr std::chrono::milliseconds kDefaultAnswerLimit{3000};

// Called on the shortcut thread; it must not block.
using ShortcutHandler = std::function<void(ShortcutEvent)>;

class GlobalShortcuts {
 public:
  // The one instance of the process, on $DISPLAY.
  static GlobalShortcuts& instance();
  ~GlobalShortcuts();

  // Fails when the key is unknown, no X display is reachable, or any of the
  // grabs is held by another client (or by this one already).
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler);
  // Fails only when the shortcut is not registered or the server did not answer.
  std::expected<void, std::string> unregister_shortcut(const Shortcut& shortcut);
  void set_answer_limit(std::chrono::milliseconds limit);

  struct Impl;

 private:
  GlobalShortcuts();
  Impl* impl_;
};

}  // namespace tuvra::platform
