#include "platform/global_shortcuts.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
// xkb.h names a struct member like the C++ keyword.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/x11_connection.hpp"
#include "platform/x11_keymap.hpp"

namespace tuvra::platform {

namespace {

constexpr std::string_view kUnknownCode = "unknown key code \"{}\"";
constexpr std::string_view kNoKeycode = "the keyboard has no key for \"{}\"";
constexpr std::string_view kNotRegistered = "shortcut not registered";
constexpr std::string_view kNoAnswer = "the X server did not answer in time";
constexpr const char* kThreadName = "hotkeys";

using Result = std::expected<void, std::string>;

xkb_keysym_t keysym_for_code(std::string_view code) {
  if (code == "Pause") return XKB_KEY_Pause;
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return XKB_KEY_a + (code[3] - 'A');
  }
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return XKB_KEY_0 + (code[5] - '0');
  }
  if (code.size() >= 2 && code.size() <= 3 && code[0] == 'F') {
    int n = 0;
    for (char c : code.substr(1)) {
      if (c < '0' || c > '9') return XKB_KEY_NoSymbol;
      n = n * 10 + (c - '0');
    }
    if (n >= 1 && n <= 12) return XKB_KEY_F1 + (n - 1);
  }
  return XKB_KEY_NoSymbol;
}

// The real modifiers a key with one of these keysyms sets, or `fallback`.
std::uint16_t modifier_mask(xkb_keymap* keymap, std::initializer_list<xkb_keysym_t> syms,
                            std::uint16_t fallback) {
  auto code = x11::keycode_for_keysyms(keymap, std::span(syms.begin(), syms.size()), nullptr);
  std::uint16_t mask = code ? static_cast<std::uint16_t>(x11::modifiers_of(keymap, *code) & 0xff) : 0;
  return mask != 0 ? mask : fallback;
}

struct Registration {
  ShortcutHandler handler;
  xcb_keycode_t keycode = 0;
  std::uint16_t modifiers = 0;
  std::vector<std::uint16_t> grabbed;  // the modifiers with each lock combination
  bool down = false;
};

// The shortcut thread and its X connection; every X call runs on that
// thread, the connection's set-up included, so a server that does not answer
// holds only this thread and callers stop waiting after their limit.
class Worker {
 public:
  // Throws std::system_error when no thread can be made.
  Worker() {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] { loop(); });
  }

  ~Worker() {
    call([this]() -> Result {
      stop_ = true;
      return {};
    });
    if (thread_.joinable()) thread_.join();
    ::close(wake_fd_);
  }

  // Runs job on the shortcut thread and answers its result; nullopt when it
  // has not answered within limit (it still runs later, in turn).
  std::optional<Result> call(std::move_only_function<Result()> job,
                             std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    std::packaged_task<Result()> task(std::move(job));
    auto done = task.get_future();
    {
      std::lock_guard lock(jobs_mutex_);
      jobs_.push_back(std::move(task));
    }
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
    if (limit && done.wait_for(*limit) != std::future_status::ready) return std::nullopt;
    return done.get();
  }

  Result grab(const Shortcut& shortcut, ShortcutHandler handler) {
    if (!conn_) return std::unexpected(connect_error_);
    xkb_keysym_t sym = keysym_for_code(shortcut.code);
    if (sym == XKB_KEY_NoSymbol)
      return std::unexpected(fmt::format(fmt::runtime(kUnknownCode), shortcut.code));
    // The map is read anew for each grab, so the current layout counts.
    auto keymap = x11::load_keymap(*conn_, xkb_);
    if (!keymap) return std::unexpected(keymap.error());
    xkb_keymap* km = keymap->get();
    auto code = x11::keycode_for_keysyms(km, std::span(&sym, 1), nullptr);
    if (!code) return std::unexpected(fmt::format(fmt::runtime(kNoKeycode), shortcut.code));

    const std::uint16_t alt = modifier_mask(km, {XKB_KEY_Alt_L, XKB_KEY_Alt_R}, XCB_MOD_MASK_1);
    const std::uint16_t meta = modifier_mask(km, {XKB_KEY_Super_L, XKB_KEY_Super_R}, XCB_MOD_MASK_4);
    std::vector<std::uint16_t> locks = {XCB_MOD_MASK_LOCK};
    for (xkb_keysym_t lock_sym : {XKB_KEY_Num_Lock, XKB_KEY_Scroll_Lock}) {
      std::uint16_t m = modifier_mask(km, {lock_sym}, 0);
      if (m != 0 && std::find(locks.begin(), locks.end(), m) == locks.end()) locks.push_back(m);
    }

    Registration r;
    r.handler = std::move(handler);
    r.keycode = static_cast<xcb_keycode_t>(*code);
    r.modifiers = static_cast<std::uint16_t>((shortcut.control ? XCB_MOD_MASK_CONTROL : 0) |
                                             (shortcut.shift ? XCB_MOD_MASK_SHIFT : 0) |
                                             (shortcut.alt ? alt : 0) | (shortcut.meta ? meta : 0));
    for (unsigned subset = 0; subset < (1u << locks.size()); ++subset) {
      std::uint16_t m = r.modifiers;
      for (std::size_t i = 0; i < locks.size(); ++i) {
        if (subset & (1u << i)) m |= locks[i];
      }
      r.grabbed.push_back(m);
    }
    lock_mask_ = 0;
    for (auto m : locks) lock_mask_ |= m;

    std::vector<xcb_void_cookie_t> cookies;
    for (auto m : r.grabbed) {
      cookies.push_back(xcb_grab_key_checked(conn_->get(), 0, conn_->root(), m, r.keycode,
                                             XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    }
    if (auto grabbed = conn_->check(cookies, "GrabKey"); !grabbed) {
      ungrab_all(r);
      return grabbed;
    }
    registrations_[shortcut] = std::move(r);
    return {};
  }

  Result ungrab(const Shortcut& shortcut) {
    if (!conn_) return std::unexpected(connect_error_);
    auto it = registrations_.find(shortcut);
    if (it == registrations_.end()) return std::unexpected(std::string(kNotRegistered));
    ungrab_all(it->second);
    registrations_.erase(it);
    return {};
  }

  // Registrations change only inside call(), so the caller may read this after one.
  bool empty() const { return registrations_.empty(); }

 private:
  void connect() {
    auto conn = x11::Connection::open();
    if (!conn) {
      connect_error_ = conn.error();
      return;
    }
    auto xkb = x11::setup_xkb(**conn);
    if (!xkb) {
      connect_error_ = xkb.error();
      return;
    }
    // Held keys then repeat as presses without releases in between.
    const std::uint32_t flag = XCB_XKB_PER_CLIENT_FLAG_DETECTABLE_AUTO_REPEAT;
    std::free(xcb_xkb_per_client_flags_reply(
        (*conn)->get(),
        xcb_xkb_per_client_flags((*conn)->get(), XCB_XKB_ID_USE_CORE_KBD, flag, flag, 0, 0, 0), nullptr));
    xkb_ = std::move(*xkb);
    conn_ = std::move(*conn);
  }

  void ungrab_all(const Registration& r) {
    std::vector<xcb_void_cookie_t> cookies;
    for (auto m : r.grabbed)
      cookies.push_back(xcb_ungrab_key_checked(conn_->get(), r.keycode, conn_->root(), m));
    (void)conn_->check(cookies, "UngrabKey");
  }

  void run_jobs() {
    std::deque<std::packaged_task<Result()>> jobs;
    {
      std::lock_guard lock(jobs_mutex_);
      jobs.swap(jobs_);
    }
    for (auto& job : jobs) job();
  }

  void dispatch(const xcb_key_press_event_t& event, bool pressed) {
    const std::uint16_t keyboard_mods = 0xff;
    for (auto& [shortcut, r] : registrations_) {
      if (r.keycode != event.detail) continue;
      if (pressed) {
        // A repeat of a held key, or the key with other modifiers, is no new press.
        if (r.down || (event.state & keyboard_mods & ~lock_mask_) != r.modifiers) continue;
        r.down = true;
        r.handler(ShortcutEvent::Pressed);
      } else if (r.down) {
        // The release may come after the modifiers went up: matched by key alone.
        r.down = false;
        r.handler(ShortcutEvent::Released);
      }
    }
  }

  void drain_events() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(conn_->get())) {
      std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        dispatch(*reinterpret_cast<xcb_key_press_event_t*>(event), type == XCB_KEY_PRESS);
      }
      std::free(event);
    }
  }

  void loop() {
    pthread_setname_np(pthread_self(), kThreadName);
    connect();
    const int x_fd = conn_ ? xcb_get_file_descriptor(conn_->get()) : -1;
    while (true) {
      run_jobs();
      if (stop_) break;
      if (conn_) drain_events();
      pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {x_fd, POLLIN, 0}};
      // Without a server, or after losing it, only the job queue is served.
      ::poll(fds, conn_ && !conn_->lost() ? 2 : 1, -1);
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(wake_fd_, &count, sizeof(count));
      }
    }
  }

  std::unique_ptr<x11::Connection> conn_;  // shortcut thread only, like the rest below
  std::string connect_error_;
  x11::XkbSetup xkb_;
  int wake_fd_ = -1;
  std::thread thread_;
  std::mutex jobs_mutex_;
  std::deque<std::packaged_task<Result()>> jobs_;
  bool stop_ = false;                               // shortcut thread only
  std::map<Shortcut, Registration> registrations_;  // shortcut thread only
  std::uint16_t lock_mask_ = XCB_MOD_MASK_LOCK;
};

}  // namespace

struct GlobalShortcuts::Impl {
  std::mutex mutex;
  std::unique_ptr<Worker> worker;
  std::chrono::milliseconds limit = kDefaultAnswerLimit;

  // A worker that does not answer is left to finish on a thread of its own;
  // its connection, and every grab on it, goes when the server answers again.
  // The next registration starts afresh.
  void abandon_worker() {
    std::thread([stuck = std::move(worker)]() mutable { stuck.reset(); }).detach();
  }
};

GlobalShortcuts::GlobalShortcuts() : impl_(new Impl) {}
GlobalShortcuts::~GlobalShortcuts() { delete impl_; }

GlobalShortcuts& GlobalShortcuts::instance() {
  // Never destroyed: the shortcut thread may outlive static destruction at exit.
  static GlobalShortcuts* shortcuts = new GlobalShortcuts();
  return *shortcuts;
}

void GlobalShortcuts::set_answer_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(impl_->mutex);
  impl_->limit = limit;
}

std::expected<void, std::string> GlobalShortcuts::register_shortcut(const Shortcut& shortcut,
                                                                    ShortcutHandler handler) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->worker) {
    try {
      impl_->worker = std::make_unique<Worker>();
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  Worker* w = impl_->worker.get();
  auto grab = [w, shortcut, handler = std::move(handler)]() mutable {
    return w->grab(shortcut, std::move(handler));
  };
  auto result = w->call(std::move(grab), impl_->limit);
  if (!result) {
    impl_->abandon_worker();
    return std::unexpected(std::string(kNoAnswer));
  }
  if (!*result && w->empty()) impl_->worker.reset();
  return *result;
}

std::expected<void, std::string> GlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
  std::lock_guard lock(impl_->mutex);
  if (!impl_->worker) return std::unexpected(std::string(kNotRegistered));
  Worker* w = impl_->worker.get();
  auto ungrab = [w, shortcut]() { return w->ungrab(shortcut); };
  auto result = w->call(std::move(ungrab), impl_->limit);
  if (!result) {
    impl_->abandon_worker();
    return std::unexpected(std::string(kNoAnswer));
  }
  // Between sessions no X connection or thread is kept.
  if (w->empty()) impl_->worker.reset();
  return *result;
}

}  // namespace tuvra::platform
