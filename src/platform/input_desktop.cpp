#include "platform/input_desktop.hpp"

#include <xcb/xtest.h>

#include "platform/x11_connection.hpp"

namespace tuvra::platform {

namespace {

constexpr std::string_view kNoXTest = "X sunucusunda XTEST eklentisi yok";
constexpr std::string_view kServerSilent = "the X server does not answer";

class X11InputDesktop final : public InputDesktop {
 public:
  explicit X11InputDesktop(std::chrono::milliseconds answer_limit) : answer_limit_(answer_limit) {}

  // A round trip each time: a server that has gone away shows up here, not
  // only at the next injection. One that is still connected but silent is
  // not opened again: its set-up would hold the caller just the same, and
  // the held connection answers again once the server does.
  std::expected<void, std::string> attach() override {
    if (held_) {
      if (held_->answers(answer_limit_)) return {};
      if (!held_->lost()) return std::unexpected(std::string(kServerSilent));
    }
    auto opened = x11::Connection::open();
    if (!opened) return std::unexpected(opened.error());
    held_ = std::move(*opened);
    return {};
  }
  void close() override { held_.reset(); }

 private:
  std::chrono::milliseconds answer_limit_;
  std::unique_ptr<x11::Connection> held_;
};

class X11DisplayHold final : public DisplayHold {
 public:
  explicit X11DisplayHold(std::unique_ptr<x11::Connection> connection) : connection_(std::move(connection)) {}

 private:
  std::unique_ptr<x11::Connection> connection_;
};

}  // namespace

std::unique_ptr<InputDesktop> x11_input_desktop(std::chrono::milliseconds answer_limit) {
  return std::make_unique<X11InputDesktop>(answer_limit);
}

std::expected<std::unique_ptr<DisplayHold>, DisplayHoldError> hold_input_display() {
  auto connection = x11::Connection::open();
  if (!connection) return std::unexpected(DisplayHoldError{DisplayHoldError::Open, connection.error()});
  const xcb_query_extension_reply_t* xtest = xcb_get_extension_data((*connection)->get(), &xcb_test_id);
  if (!xtest || !xtest->present) {
    return std::unexpected(DisplayHoldError{DisplayHoldError::Select, std::string(kNoXTest)});
  }
  return std::make_unique<X11DisplayHold>(std::move(*connection));
}

}  // namespace tuvra::platform
