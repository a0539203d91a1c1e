#include "input/pause_hotkeys.hpp"

#include "input/controller.hpp"
#include "log/logger.hpp"

namespace tuvra {

namespace {

constexpr std::string_view kTarget = "tuvra_sharer::hotkey";

// The handler attached to one registered shortcut: it only spawns, so the
// shortcut thread never waits for the controller's lock.
platform::ShortcutHandler pause_hotkey_handler(std::shared_ptr<EventSink> events,
                                               std::shared_ptr<InputControllerState> state,
                                               std::string name) {
  return [events = std::move(events), state = std::move(state),
          name = std::move(name)](platform::ShortcutEvent event) {
    if (event != platform::ShortcutEvent::Pressed) return;
    rt::spawn(on_pause_hotkey(events, state, name), "pause-hotkey");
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

std::expected<void, std::string> register_hotkey(std::shared_ptr<EventSink> events,
                                                 const PauseShortcut& shortcut,
                                                 std::shared_ptr<InputControllerState> state) {
  auto handler = pause_hotkey_handler(std::move(events), std::move(state), std::string(shortcut.name));
  auto registered =
      platform::GlobalShortcuts::instance().register_shortcut(shortcut.shortcut, std::move(handler));
  if (!registered)
    return std::unexpected(fmt::format("failed to register {}: {}", shortcut.name, registered.error()));
  return {};
}

std::expected<void, std::string> register_pause_hotkeys(std::shared_ptr<EventSink> events,
                                                        std::shared_ptr<InputControllerState> state) {
  unregister_pause_hotkeys(events);
  if (auto first = register_hotkey(events, pause_shortcut_ctrl_alt_pause(), state); !first) return first;
  return register_hotkey(std::move(events), pause_shortcut_ctrl_alt_p(), std::move(state));
}

void unregister_pause_hotkeys(std::shared_ptr<EventSink>) {
  auto& shortcuts = platform::GlobalShortcuts::instance();
  (void)shortcuts.unregister_shortcut(pause_shortcut_ctrl_alt_pause().shortcut);
  (void)shortcuts.unregister_shortcut(pause_shortcut_ctrl_alt_p().shortcut);
}

rt::Task<void> on_pause_hotkey(std::shared_ptr<EventSink> events, std::shared_ptr<InputControllerState> state,
                               std::string name) {
  auto guard = co_await state->lock();
  InputController* controller = guard->get();
  if (!controller) co_return;
  // Pausing releases held input: blocking X requests and helper writes.
  auto toggle = [controller] { return controller->toggle_pause(); };
  bool paused = co_await rt::spawn_blocking(std::move(toggle));
  TLOG_INFO(kTarget, "input paused: {} ({})", paused, name);
  events->emit(kInputPausedChanged, json::Json{{"paused", paused}});
}

}  // namespace tuvra
