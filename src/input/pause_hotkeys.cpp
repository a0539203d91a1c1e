#include "input/pause_hotkeys.hpp"

#include <mutex>
#include <optional>

#include "input/controller.hpp"
#include "log/logger.hpp"

namespace tuvra {

namespace {

constexpr std::string_view kTarget = "tuvra_sharer::hotkey";

// Which registration holds the shortcuts now. Registering and ending run on
// pool threads and may overlap (an end left running past its limit, a new
// session's registration, one that overran its own limit); this lock orders
// them.
struct Registrations {
  std::mutex mutex;
  std::uint64_t next_serial = 0;
  std::optional<std::uint64_t> holder;
};
Registrations& registrations() {
  static Registrations r;
  return r;
}

void unregister_both() {
  auto& shortcuts = platform::GlobalShortcuts::instance();
  (void)shortcuts.unregister_shortcut(pause_shortcut_ctrl_alt_pause().shortcut);
  (void)shortcuts.unregister_shortcut(pause_shortcut_ctrl_alt_p().shortcut);
}

// Only with the registrations' lock held.
void end_holder(std::uint64_t serial) {
  auto& r = registrations();
  if (r.holder != serial) return;
  unregister_both();
  r.holder.reset();
}

// The handler attached to one registered shortcut: it only spawns, so the
// shortcut thread never waits for the session's input.
platform::ShortcutHandler pause_hotkey_handler(std::shared_ptr<EventSink> events,
                                               std::weak_ptr<InputControllerState> input, std::string name) {
  return [events = std::move(events), input = std::move(input), name = std::move(name)](
             platform::ShortcutEvent event) {
    if (event != platform::ShortcutEvent::Pressed) return;
    auto state = input.lock();
    if (!state) return;
    rt::spawn(on_pause_hotkey(events, std::move(state), name), "pause-hotkey");
  };
}

}  // namespace

const PauseShortcut& pause_shortcut_ctrl_alt_pause() {
  static const PauseShortcut s{"Ctrl+Alt+Pause", {.control = true, .alt = true, .code = "Pause"}};
  return s;
}

const PauseShortcut& pause_shortcut_ctrl_alt_p() {
  static const PauseShortcut s{"Ctrl+Alt+P", {.control = true, .alt = true, .code = "KeyP"}};
  return s;
}

std::shared_ptr<PauseHotkeys> PauseHotkeys::for_session(std::shared_ptr<EventSink> events,
                                                        std::weak_ptr<InputControllerState> input) {
  std::uint64_t serial;
  {
    std::lock_guard lock(registrations().mutex);
    serial = ++registrations().next_serial;
  }
  return std::shared_ptr<PauseHotkeys>(new PauseHotkeys(serial, std::move(events), std::move(input)));
}

PauseHotkeys::PauseHotkeys(std::uint64_t serial, std::shared_ptr<EventSink> events,
                           std::weak_ptr<InputControllerState> input)
    : serial_(serial), events_(std::move(events)), input_(std::move(input)) {}

PauseHotkeys::~PauseHotkeys() {
  bool holds;
  {
    std::lock_guard lock(registrations().mutex);
    holds = registrations().holder == serial_;
  }
  if (!holds) return;
  rt::post_may_hang([serial = serial_] {
    std::lock_guard lock(registrations().mutex);
    end_holder(serial);
  });
}

std::expected<void, std::string> PauseHotkeys::register_keys() {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  if (ended_) return std::unexpected(std::string(kHotkeysEnded));
  unregister_both();
  r.holder = serial_;
  for (const PauseShortcut* shortcut : {&pause_shortcut_ctrl_alt_pause(), &pause_shortcut_ctrl_alt_p()}) {
    auto handler = pause_hotkey_handler(events_, input_, std::string(shortcut->name));
    auto registered =
        platform::GlobalShortcuts::instance().register_shortcut(shortcut->shortcut, std::move(handler));
    if (!registered)
      return std::unexpected(fmt::format("failed to register {}: {}", shortcut->name, registered.error()));
  }
  return {};
}

void PauseHotkeys::end() {
  std::lock_guard lock(registrations().mutex);
  ended_ = true;
  end_holder(serial_);
}

void unregister_pause_hotkeys() {
  auto& r = registrations();
  std::lock_guard lock(r.mutex);
  unregister_both();
  r.holder.reset();
}

rt::Task<void> on_pause_hotkey(std::shared_ptr<EventSink> events, std::shared_ptr<InputControllerState> input,
                               std::string name) {
  auto slot = co_await input->lock();
  if (!slot->controller) co_return;
  const bool paused = !slot->paused;
  slot->paused = paused;
  std::shared_ptr<InputController> controller = slot->controller;
  slot.unlock();
  // The next command is refused from here on, however long a command being
  // applied holds the controller. Releasing what is held blocks (X requests
  // and helper writes): that runs off the runtime's threads, and so does the
  // last reference should the session have ended meanwhile.
  if (paused) controller->stop_taking_commands();
  auto set = [controller = std::move(controller), paused]() mutable {
    if (paused) {
      controller->release_all();
    } else {
      controller->set_paused(false);
    }
    controller.reset();
  };
  co_await rt::spawn_may_hang(std::move(set));
  TLOG_INFO(kTarget, "input paused: {} ({})", paused, name);
  events->emit(kInputPausedChanged, json::Json{{"paused", paused}});
}

}  // namespace tuvra
