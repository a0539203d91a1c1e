// A client window that reads what arrives on a test's X display: the text
// its key presses produce (looked up the way ordinary clients do, after
// Shift, Caps Lock and the current layout), the mouse buttons pressed over
// it and where, and the server's view of held keys, buttons and the pointer.
// And presses of keys as a person at the display makes them.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tuvra::test {

struct ProbeRect {
  int x, y, width, height;
};

// A button press the probe saw, at the pointer's root position.
struct ProbeClick {
  int button, x, y;
  bool operator==(const ProbeClick&) const = default;
};

class ProbeWindow {
 public:
  // A window over the whole screen, mapped and holding the input focus.
  explicit ProbeWindow(const std::string& display);
  // A window over only this part of the screen, so that the rest still shows
  // what is drawn on the root; it does not take the focus.
  ProbeWindow(const std::string& display, ProbeRect rect);
  ~ProbeWindow();
  ProbeWindow(const ProbeWindow&) = delete;
  ProbeWindow& operator=(const ProbeWindow&) = delete;

  // Reads events until `count` characters were typed or `limit` passed;
  // answers everything typed so far (UTF-8).
  std::string wait_for_text(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Button numbers of every press seen so far, after reading pending events.
  std::vector<int> wait_for_buttons(std::size_t count,
                                    std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Every press seen so far with its position, after reading events until
  // `count` were seen or `limit` passed.
  std::vector<ProbeClick> wait_for_clicks(std::size_t count, std::chrono::milliseconds limit);

  // Keycodes the server reports as down (XQueryKeymap).
  std::vector<int> keys_down() const;
  // The pointer's buttons held (1..5) and its root position (XQueryPointer).
  std::vector<int> buttons_down() const;
  std::pair<int, int> pointer() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The pointer's root position on a display, without a window of our own.
std::pair<int, int> pointer_position(const std::string& display);

// Presses the keys (keysym names, e.g. {"Control_L", "Alt_L", "p"}) in order
// and lets go of them in reverse, through XTest as a keyboard at the display
// would; false when a name has no key or the display cannot be opened.
bool press_chord(const std::string& display, const std::vector<std::string>& keysyms);

}  // namespace tuvra::test
