#include "input/pause_hotkeys.hpp"

#include <atomic>
#include <boost/asio/strand.hpp>
#include <mutex>

#include "input/controller.hpp"
#include "log/logger.hpp"
#include "rt/spawn_on.hpp"

namespace tuvra {

namespace {

constexpr std::string_view kTarget = "tuvra_sharer::hotkey";

// Which registration holds the shortcuts now. Registering and ending run on
// pool threads and may overlap (an end left running past its limit, a new
// session's registration, one that overran its own limit); `x_calls` orders
// them and is held across their X calls, so no runtime thread ever takes it.
// What a runtime thread needs (a new serial, whether a dropped registration
// holds the keys) it reads without it.
struct Registrations {
  std::mutex x_calls;
  std::atomic<std::uint64_t> next_serial{0};
  std::atomic<std::uint64_t> holder{kNoHolder};
  static constexpr std::uint64_t kNoHolder = 0;  // serials start at 1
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

// Only with `x_calls` held.
void end_holder(std::uint64_t serial) {
  auto& r = registrations();
  if (r.holder.load() != serial) return;
  unregister_both();
  r.holder.store(Registrations::kNoHolder);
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
                                                        std::weak_ptr<InputControllerState> input,
                                                        rt::Duration release_limit) {
  const std::uint64_t serial = ++registrations().next_serial;
  return std::shared_ptr<PauseHotkeys>(
      new PauseHotkeys(serial, std::move(events), std::move(input), release_limit));
}

PauseHotkeys::PauseHotkeys(std::uint64_t serial, std::shared_ptr<EventSink> events,
                           std::weak_ptr<InputControllerState> input, rt::Duration release_limit)
    : serial_(serial),
      events_(std::move(events)),
      input_(std::move(input)),
      presses_(boost::asio::make_strand(rt::io_context())),
      release_limit_(release_limit) {}

PauseHotkeys::~PauseHotkeys() {
  // Only this registration's own register_keys makes it the holder, and that
  // cannot run any more: a holder seen to be another stays another.
  if (registrations().holder.load() != serial_) return;
  rt::post_may_hang([serial = serial_] {
    std::lock_guard lock(registrations().x_calls);
    end_holder(serial);
  });
}

std::expected<void, std::string> PauseHotkeys::register_keys() {
  auto& r = registrations();
  std::lock_guard lock(r.x_calls);
  if (ended_) return std::unexpected(std::string(kHotkeysEnded));
  unregister_both();
  r.holder.store(serial_);
  for (const PauseShortcut* shortcut : {&pause_shortcut_ctrl_alt_pause(), &pause_shortcut_ctrl_alt_p()}) {
    auto registered = platform::GlobalShortcuts::instance().register_shortcut(
        shortcut->shortcut, press_handler(std::string(shortcut->name)));
    if (!registered)
      return std::unexpected(fmt::format("failed to register {}: {}", shortcut->name, registered.error()));
  }
  return {};
}

void PauseHotkeys::end() {
  std::lock_guard lock(registrations().x_calls);
  ended_ = true;
  end_holder(serial_);
}

platform::ShortcutHandler PauseHotkeys::press_handler(std::string name) const {
  return [events = events_, input = input_, presses = presses_, limit = release_limit_,
          name = std::move(name)](platform::ShortcutEvent event) {
    if (event != platform::ShortcutEvent::Pressed) return;
    auto state = input.lock();
    if (!state) return;
    rt::spawn_on(presses, on_pause_hotkey(events, std::move(state), name, limit), "pause-hotkey");
  };
}

void unregister_pause_hotkeys() {
  auto& r = registrations();
  std::lock_guard lock(r.x_calls);
  unregister_both();
  r.holder.store(Registrations::kNoHolder);
}

rt::Task<void> on_pause_hotkey(std::shared_ptr<EventSink> events, std::shared_ptr<InputControllerState> input,
                               std::string name, rt::Duration release_limit) {
  std::shared_ptr<InputController> to_release;
  {
    auto slot = co_await input->lock();
    if (!slot->controller) co_return;
    const bool paused = !slot->paused;
    slot->paused = paused;
    if (paused) {
      slot->controller->stop_taking_commands();
      to_release = slot->controller;
    } else {
      slot->controller->set_paused(false);
    }
    TLOG_INFO(kTarget, "input paused: {} ({})", paused, name);
    events->emit(kInputPausedChanged, json::Json{{"paused", paused}});
  }
  // A helper that stopped reading holds this, not the banner nor the next
  // press; the job drops the reference, should the session have ended.
  co_await release_held_within(std::move(to_release), release_limit);
}

}  // namespace tuvra
