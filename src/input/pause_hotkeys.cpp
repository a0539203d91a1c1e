#include "input/pause_hotkeys.hpp"

#include <mutex>

#include "input/controller.hpp"
#include "log/logger.hpp"

namespace tuvra {

namespace {

constexpr std::string_view kTarget = "tuvra_sharer::hotkey";

// Which session holds the shortcuts now. Registering and unregistering run on
// pool threads and may overlap (a teardown's unregistration left running past
// its limit, a new session's registration); this lock orders them.
struct Registration {
  std::mutex mutex;
  std::optional<std::uint64_t> session;
};
Registration& registration() {
  static Registration r;
  return r;
}

// The handler attached to one registered shortcut: it only spawns, so the
// shortcut thread never waits for the controller's lock.
platform::ShortcutHandler pause_hotkey_handler(std::shared_ptr<EventSink> events,
                                               std::shared_ptr<InputControllerState> state, std::string name,
                                               std::uint64_t session) {
  return [events = std::move(events), state = std::move(state), name = std::move(name),
          session](platform::ShortcutEvent event) {
    if (event != platform::ShortcutEvent::Pressed) return;
    rt::spawn(on_pause_hotkey(events, state, name, session), "pause-hotkey");
  };
}

void unregister_both() {
  auto& shortcuts = platform::GlobalShortcuts::instance();
  (void)shortcuts.unregister_shortcut(pause_shortcut_ctrl_alt_pause().shortcut);
  (void)shortcuts.unregister_shortcut(pause_shortcut_ctrl_alt_p().shortcut);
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

std::expected<void, std::string> register_hotkey(std::shared_ptr<EventSink> events,
                                                 const PauseShortcut& shortcut,
                                                 std::shared_ptr<InputControllerState> state,
                                                 std::uint64_t session) {
  auto handler =
      pause_hotkey_handler(std::move(events), std::move(state), std::string(shortcut.name), session);
  auto registered =
      platform::GlobalShortcuts::instance().register_shortcut(shortcut.shortcut, std::move(handler));
  if (!registered)
    return std::unexpected(fmt::format("failed to register {}: {}", shortcut.name, registered.error()));
  return {};
}

std::expected<void, std::string> register_pause_hotkeys(std::shared_ptr<EventSink> events,
                                                        std::shared_ptr<InputControllerState> state,
                                                        std::uint64_t session) {
  auto& r = registration();
  std::lock_guard lock(r.mutex);
  unregister_both();
  r.session = session;
  if (auto first = register_hotkey(events, pause_shortcut_ctrl_alt_pause(), state, session); !first)
    return first;
  return register_hotkey(std::move(events), pause_shortcut_ctrl_alt_p(), std::move(state), session);
}

void unregister_pause_hotkeys(std::shared_ptr<EventSink>, std::optional<std::uint64_t> session) {
  auto& r = registration();
  std::lock_guard lock(r.mutex);
  if (session && r.session != session) return;
  unregister_both();
  r.session.reset();
}

rt::Task<void> on_pause_hotkey(std::shared_ptr<EventSink> events, std::shared_ptr<InputControllerState> state,
                               std::string name, std::uint64_t session) {
  auto slot = co_await state->lock();
  if (slot->session != session || !slot->controller) co_return;
  const bool paused = !slot->paused;
  slot->paused = paused;
  // Pausing releases held input: blocking X requests and helper writes. The
  // controller stops taking commands before that, and its own lock keeps the
  // release apart from an apply still running.
  auto set = [controller = slot->controller, paused] { controller->set_paused(paused); };
  co_await rt::spawn_may_hang(std::move(set));
  TLOG_INFO(kTarget, "input paused: {} ({})", paused, name);
  events->emit(kInputPausedChanged, json::Json{{"paused", paused}});
}

}  // namespace tuvra
