// An X connection of our own, used by one thread at a time (platform layer
// only). Errors on it are trapped here and never reach another connection's
// handler; losing the X server marks it lost instead of ending the process,
// and every later request on it fails with a text.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <expected>
#include <memory>
#include <string>

namespace tuvra::platform::x11 {

inline constexpr std::string_view kConnectionLost = "connection to the X server lost";

class Connection {
 public:
  // name: nullptr for $DISPLAY.
  static std::expected<std::unique_ptr<Connection>, std::string> open(const char* name = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  Display* get() const { return display_; }
  bool lost() const;

  // Sends what is buffered, waits for the server to process it and answers
  // the first X error raised since begin_trap(), as a text.
  void begin_trap();
  std::expected<void, std::string> end_trap();

 private:
  explicit Connection(Display* display) : display_(display) {}
  Display* display_;
};

}  // namespace tuvra::platform::x11
