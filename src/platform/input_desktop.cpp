#include "platform/input_desktop.hpp"

#include <xcb/xtest.h>

#include <cstdlib>

#include "platform/x11_connection.hpp"

namespace tuvra::platform {

namespace {

constexpr std::string_view kNoXTest = "X sunucusunda XTEST eklentisi yok";

// One round trip: a server that has gone away shows up here, not only at the next injection.
bool answers(x11::Connection& connection) {
  xcb_get_input_focus_reply_t* reply =
      xcb_get_input_focus_reply(connection.get(), xcb_get_input_focus(connection.get()), nullptr);
  std::free(reply);
  return reply != nullptr && !connection.lost();
}

class X11InputDesktop final : public InputDesktop {
 public:
  std::expected<void, std::string> attach() override {
    if (held_ && answers(*held_)) return {};
    auto opened = x11::Connection::open();
    if (!opened) return std::unexpected(opened.error());
    held_ = std::move(*opened);
    return {};
  }
  void close() override { held_.reset(); }

 private:
  std::unique_ptr<x11::Connection> held_;
};

class X11WindowStation final : public WindowStation {
 public:
  explicit X11WindowStation(std::unique_ptr<x11::Connection> connection)
      : connection_(std::move(connection)) {}

 private:
  std::unique_ptr<x11::Connection> connection_;
};

}  // namespace

std::unique_ptr<InputDesktop> x11_input_desktop() { return std::make_unique<X11InputDesktop>(); }

std::expected<std::unique_ptr<WindowStation>, WindowStationError> attach_window_station() {
  auto connection = x11::Connection::open();
  if (!connection) return std::unexpected(WindowStationError{WindowStationError::Open, connection.error()});
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data((*connection)->get(), &xcb_test_id);
  if (!xtest || !xtest->present) {
    return std::unexpected(WindowStationError{WindowStationError::Select, std::string(kNoXTest)});
  }
  return std::make_unique<X11WindowStation>(std::move(*connection));
}

}  // namespace tuvra::platform
