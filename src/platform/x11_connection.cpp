#include "platform/x11_connection.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace tuvra::platform::x11 {

namespace {

struct TrapState {
  bool trapping = false;
  int error_code = 0;
  int request_code = 0;
  bool lost = false;
};

// Guards the registry only; no X call is made while it is held.
std::mutex registry_mutex;
std::map<Display*, TrapState>& registry() {
  static std::map<Display*, TrapState> r;
  return r;
}

// Serialises opening and closing, so a closed connection's address is out of
// the registry before a new connection of ours can reuse it.
std::mutex install_mutex;
XErrorHandler previous_error_handler = nullptr;
XIOErrorHandler previous_io_handler = nullptr;

int on_error(Display* display, XErrorEvent* event) {
  XErrorHandler chain;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(display);
    if (it != registry().end()) {
      TrapState& s = it->second;
      if (s.trapping && s.error_code == 0) {
        s.error_code = event->error_code;
        s.request_code = event->request_code;
      }
      return 0;
    }
    chain = previous_error_handler;
  }
  return chain ? chain(display, event) : 0;
}

int on_io_error(Display* display) {
  XIOErrorHandler chain;
  {
    std::lock_guard lock(registry_mutex);
    auto it = registry().find(display);
    if (it != registry().end()) {
      it->second.lost = true;
      return 0;
    }
    chain = previous_io_handler;
  }
  return chain ? chain(display) : 0;
}

// Xlib ends the process after the I/O error handler unless the connection
// has an exit handler that returns.
void stay_alive(Display*, void*) {}

// The handlers are process-wide; a toolkit that installed its own after ours
// is wrapped again, so our connections never reach it.
void install_handlers() {
  XErrorHandler old_error = XSetErrorHandler(on_error);
  XIOErrorHandler old_io = XSetIOErrorHandler(on_io_error);
  std::lock_guard registry_lock(registry_mutex);
  if (old_error != on_error) previous_error_handler = old_error;
  if (old_io != on_io_error) previous_io_handler = old_io;
}

}  // namespace

std::expected<std::unique_ptr<Connection>, std::string> Connection::open(const char* name) {
  std::lock_guard lock(install_mutex);
  install_handlers();
  Display* display = XOpenDisplay(name);
  if (!display) {
    const char* shown = name ? name : std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open X display \"{}\"", shown ? shown : ""));
  }
  XSetIOErrorExitHandler(display, stay_alive, nullptr);
  {
    std::lock_guard registry_lock(registry_mutex);
    registry()[display] = TrapState{};
  }
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::~Connection() {
  std::lock_guard lock(install_mutex);
  XCloseDisplay(display_);
  std::lock_guard registry_lock(registry_mutex);
  registry().erase(display_);
}

bool Connection::lost() const {
  std::lock_guard lock(registry_mutex);
  return registry()[display_].lost;
}

void Connection::begin_trap() {
  std::lock_guard lock(registry_mutex);
  TrapState& s = registry()[display_];
  s.trapping = true;
  s.error_code = 0;
}

std::expected<void, std::string> Connection::end_trap() {
  if (!lost()) XSync(display_, False);
  TrapState s;
  {
    std::lock_guard lock(registry_mutex);
    TrapState& state = registry()[display_];
    state.trapping = false;
    s = state;
  }
  if (s.lost) return std::unexpected(std::string(kConnectionLost));
  if (s.error_code == 0) return {};
  char text[256] = {};
  XGetErrorText(display_, s.error_code, text, sizeof(text));
  return std::unexpected(fmt::format("X error {} (request {})", text, s.request_code));
}

}  // namespace tuvra::platform::x11
