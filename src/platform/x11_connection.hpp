// An XCB connection of our own to $DISPLAY (platform layer only). XCB keeps
// errors with the request that caused them and reports a lost server as a
// connection state, so nothing on this connection can end the process; here
// both become error texts.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tuvra::platform::x11 {

inline constexpr std::string_view kConnectionLost = "connection to the X server lost";

class Connection {
 public:
  static std::expected<std::unique_ptr<Connection>, std::string> open();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return root_; }
  bool lost() const { return xcb_connection_has_error(c_) != 0; }
  // One round trip, waited for at most `limit`: false when the server has
  // gone away or does not answer in time (a hung server would otherwise
  // hold the caller for ever).
  bool answers(std::chrono::milliseconds limit);

  // Waits until the server has handled the requests and answers the first
  // error among them, as a text naming `what`.
  std::expected<void, std::string> check(const std::vector<xcb_void_cookie_t>& cookies,
                                         std::string_view what);
  // "BadAccess in GrabKey", or the lost-connection text.
  std::string error_text(const xcb_generic_error_t* error, std::string_view what) const;

 private:
  Connection(xcb_connection_t* c, xcb_window_t root) : c_(c), root_(root) {}
  xcb_connection_t* c_;
  xcb_window_t root_;
};

}  // namespace tuvra::platform::x11
