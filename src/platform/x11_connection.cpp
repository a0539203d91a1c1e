#include "platform/x11_connection.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <cstdlib>

namespace tuvra::platform::x11 {

namespace {

constexpr std::string_view kCoreErrors[] = {
    "",          "BadRequest", "BadValue",    "BadWindow",   "BadPixmap", "BadAtom",
    "BadCursor", "BadFont",    "BadMatch",    "BadDrawable", "BadAccess", "BadAlloc",
    "BadColor",  "BadGC",      "BadIDChoice", "BadName",     "BadLength", "BadImplementation",
};

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Connection::open() {
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    const char* name = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open X display \"{}\"", name ? name : ""));
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return std::unexpected(std::string("the X display has no such screen"));
  }
  return std::unique_ptr<Connection>(new Connection(c, it.data->root));
}

Connection::~Connection() { xcb_disconnect(c_); }

bool Connection::answers(std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit;
  const unsigned int sequence = xcb_get_input_focus(c_).sequence;
  if (xcb_flush(c_) <= 0) return false;
  for (;;) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    // Takes what the socket holds without waiting.
    if (xcb_poll_for_reply(c_, sequence, &reply, &error)) {
      std::free(reply);
      std::free(error);
      return reply != nullptr && !lost();
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    pollfd readable{xcb_get_file_descriptor(c_), POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
  }
  // A late answer is dropped when it comes instead of piling up.
  xcb_discard_reply(c_, sequence);
  return false;
}

std::expected<void, std::string> Connection::check(const std::vector<xcb_void_cookie_t>& cookies,
                                                   std::string_view what) {
  std::expected<void, std::string> result;
  for (auto cookie : cookies) {
    xcb_generic_error_t* error = xcb_request_check(c_, cookie);
    if (error && result) result = std::unexpected(error_text(error, what));
    std::free(error);
  }
  if (result && lost()) result = std::unexpected(std::string(kConnectionLost));
  return result;
}

std::string Connection::error_text(const xcb_generic_error_t* error, std::string_view what) const {
  if (lost() || !error) return std::string(kConnectionLost);
  std::size_t code = error->error_code;
  if (code > 0 && code < std::size(kCoreErrors)) return fmt::format("{} in {}", kCoreErrors[code], what);
  return fmt::format("X error {} in {}", code, what);
}

}  // namespace tuvra::platform::x11
