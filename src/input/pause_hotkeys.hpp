// The pause hotkeys: Ctrl+Alt+Pause and Ctrl+Alt+P, registered system-wide
// while a streaming session runs. A press toggles the pause of the session
// whose registration it is (its controller, and the pause every later
// controller of that session takes) and tells the page
// ("input-paused-changed"). A registration belongs to one session: its
// presses reach only that session's input, and ending it leaves another
// session's registration alone.
#pragma once

#include <cstdint>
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
// A registration that finished after its session had ended takes nothing.
inline constexpr std::string_view kHotkeysEnded = "the session ended before its shortcuts were registered";

struct PauseShortcut {
  std::string_view name;  // display name in log lines and errors
  platform::Shortcut shortcut;
};
// In registration order.
const PauseShortcut& pause_shortcut_ctrl_alt_pause();
const PauseShortcut& pause_shortcut_ctrl_alt_p();

// One session's hold on both shortcuts. Registering and ending block on the
// X server: call them off the runtime's threads. Making and dropping a
// registration never waits on the X server, nor on a registering or an ending
// that does: dropping one that was not ended ends it on the blocking pool.
class PauseHotkeys {
 public:
  // A press toggles the pause of `input` and releases what its controller
  // holds within `release_limit`; nothing is registered yet.
  static std::shared_ptr<PauseHotkeys> for_session(std::shared_ptr<EventSink> events,
                                                   std::weak_ptr<InputControllerState> input,
                                                   rt::Duration release_limit);
  PauseHotkeys(const PauseHotkeys&) = delete;
  PauseHotkeys& operator=(const PauseHotkeys&) = delete;
  ~PauseHotkeys();

  // Unregisters both first, so shortcuts still held from an earlier session
  // are taken again; then registers Ctrl+Alt+Pause and Ctrl+Alt+P. The first
  // failure ends it: "failed to register {name}: {error}". After end() it
  // registers nothing and fails with kHotkeysEnded.
  std::expected<void, std::string> register_keys();
  // Lets both shortcuts go if this registration holds them; never fails.
  void end();

  // What the shortcut thread calls for the shortcut `name`: a press spawns
  // on_pause_hotkey and returns. The presses of both shortcuts of one
  // registration run on one strand, so each reaches the session's input (a
  // FIFO lock) before the next one starts: they are handled in the order
  // they were made, however many threads run the runtime.
  platform::ShortcutHandler press_handler(std::string name) const;

 private:
  PauseHotkeys(std::uint64_t serial, std::shared_ptr<EventSink> events,
               std::weak_ptr<InputControllerState> input, rt::Duration release_limit);
  const std::uint64_t serial_;
  std::shared_ptr<EventSink> events_;
  std::weak_ptr<InputControllerState> input_;
  rt::Executor presses_;
  rt::Duration release_limit_;
  bool ended_ = false;  // under the lock of the registrations' X calls
};

// Lets go of both shortcuts whoever holds them; harmless when none is held.
void unregister_pause_hotkeys();

// One run per press: toggles the pause of the session whose input this is
// (while it has a controller), logs and emits, all under the input's lock, so
// the controller's flag and the page's banner follow the presses in their
// order. Neither waits for the controller: a pause stops its next command at
// once, a resume takes commands again. Only then, off the runtime's threads
// and within `release_limit`, a pause lets go of what the controller holds.
rt::Task<void> on_pause_hotkey(std::shared_ptr<EventSink> events, std::shared_ptr<InputControllerState> input,
                               std::string name, rt::Duration release_limit);

}  // namespace tuvra
