// The pause hotkeys: Ctrl+Alt+Pause and Ctrl+Alt+P, registered system-wide
// while a streaming session runs. A press toggles the pause state of the
// session's input controller and tells the page ("input-paused-changed").
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "input/controller_state.hpp"
#include "json/event_sink.hpp"
#include "platform/global_shortcuts.hpp"
#include "rt/runtime.hpp"

namespace tuvra {

inline constexpr std::string_view kInputPausedChanged = "input-paused-changed";

struct PauseShortcut {
  std::string_view name;  // display name in log lines and errors
  platform::Shortcut shortcut;
};
// In registration order.
const PauseShortcut& pause_shortcut_ctrl_alt_pause();
const PauseShortcut& pause_shortcut_ctrl_alt_p();

// Unregisters both first, so shortcuts still held from an earlier session are
// taken again; then registers Ctrl+Alt+Pause and Ctrl+Alt+P. The first failure
// ends it: "failed to register {name}: {error}".
std::expected<void, std::string> register_pause_hotkeys(std::shared_ptr<EventSink> events,
                                                        std::shared_ptr<InputControllerState> state);
std::expected<void, std::string> register_hotkey(std::shared_ptr<EventSink> events,
                                                 const PauseShortcut& shortcut,
                                                 std::shared_ptr<InputControllerState> state);
// Never fails; unregistering what is not registered is harmless.
void unregister_pause_hotkeys(std::shared_ptr<EventSink> events);

// One run per press: toggles the stored controller (if any), logs and emits.
rt::Task<void> on_pause_hotkey(std::shared_ptr<EventSink> events, std::shared_ptr<InputControllerState> state,
                               std::string name);

}  // namespace tuvra
