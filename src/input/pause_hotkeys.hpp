// The pause hotkeys: Ctrl+Alt+Pause and Ctrl+Alt+P, registered system-wide
// while a streaming session runs. A press toggles the pause of the session
// whose registration it is (its controller, and the pause every later
// controller of that session takes) and tells the page
// ("input-paused-changed"). A registration belongs to one session: a press
// never reaches another session's input, and unregistering for a session
// leaves a newer session's registration alone.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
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
// `session` is the identity the input slot carries while the session runs.
std::expected<void, std::string> register_pause_hotkeys(std::shared_ptr<EventSink> events,
                                                        std::shared_ptr<InputControllerState> state,
                                                        std::uint64_t session = 0);
std::expected<void, std::string> register_hotkey(std::shared_ptr<EventSink> events,
                                                 const PauseShortcut& shortcut,
                                                 std::shared_ptr<InputControllerState> state,
                                                 std::uint64_t session = 0);
// Never fails; unregistering what is not registered is harmless. With a
// session, only that session's registration goes.
void unregister_pause_hotkeys(std::shared_ptr<EventSink> events,
                              std::optional<std::uint64_t> session = std::nullopt);

// One run per press: toggles the session's pause (if its controller is in
// the slot), logs and emits.
rt::Task<void> on_pause_hotkey(std::shared_ptr<EventSink> events, std::shared_ptr<InputControllerState> state,
                               std::string name, std::uint64_t session = 0);

}  // namespace tuvra
