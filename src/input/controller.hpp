// The per-session input injector for one monitor rectangle.
//
// Each command goes to the screen helper's agent first (when forwarding is on
// and the agent is reachable) and is injected here otherwise. The controller
// keeps every key and button it holds down, so a release-all, a pause and its
// destruction let go of all of them. It lives in InputControllerState, but a
// caller that stopped waiting for a slow X server or helper may leave its
// operation running on a pool thread: so every operation takes the
// controller's own lock, and two threads never share its display connection
// or its held-input maps. Every operation may block for X requests or a
// helper write.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "input/engine.hpp"
#include "input/keymap.hpp"
#include "input/pipe_client.hpp"
#include "input/wire.hpp"
#include "platform/helper_socket.hpp"

namespace tuvra {

struct HelperLinkConfig {
  std::string socket_path = platform::helper_socket_path();
  // A helper that stops reading must not hold the controller (and its lock) for longer.
  std::chrono::milliseconds write_limit{2000};
};

// What create() uses; tests of callers swap in a recording engine.
struct InputControllerDefaults {
  InputEngineFactory engine_factory;  // empty: the X11 engine on $DISPLAY
  HelperLinkConfig helper;
};
void set_input_controller_defaults(InputControllerDefaults defaults);

// One entry of a release list.
struct HeldInput {
  std::variant<Button, ComponentKey> what;
  std::string display() const;  // "Button(Left)", "Key(Control)"
};

class InputController {
 public:
  // Fails only when the injection engine cannot be created. With forwarding
  // on it tries once to reach the helper; an absent helper is no error.
  static std::expected<std::shared_ptr<InputController>, std::string> create(std::int32_t x_offset,
                                                                             std::int32_t y_offset,
                                                                             std::uint32_t width,
                                                                             std::uint32_t height,
                                                                             bool helper_enabled);
  static std::expected<std::shared_ptr<InputController>, std::string> new_with_helper(std::int32_t x_offset,
                                                                                      std::int32_t y_offset,
                                                                                      std::uint32_t width,
                                                                                      std::uint32_t height);
  static std::expected<std::shared_ptr<InputController>, std::string> new_local(std::int32_t x_offset,
                                                                                std::int32_t y_offset,
                                                                                std::uint32_t width,
                                                                                std::uint32_t height);
  static std::shared_ptr<InputController> with_engine(std::unique_ptr<InputEngine> engine, ScreenRect rect,
                                                      bool helper_enabled, HelperLinkConfig helper = {});

  InputController(const InputController&) = delete;
  InputController& operator=(const InputController&) = delete;
  // Releases everything held, then closes the helper link.
  ~InputController();

  // The one entry for the technician's input. A paused controller ignores
  // everything but a release-all.
  std::expected<void, std::string> apply(const InputCommand& command);
  // Lets go of every held key and button; failures are only logged.
  void release_all();
  // Returns the new paused flag; pausing releases everything.
  bool toggle_pause();
  // Pausing stops the next command at once, even while one is being applied,
  // and then releases everything; resuming injects nothing.
  void set_paused(bool paused);
  // For a controller that has not been used yet: takes the pause without
  // releasing anything (it holds nothing).
  void adopt_pause(bool paused) { paused_.store(paused); }
  // For a controller taken out of its session's slot: a command already on
  // its way to it is dropped from the next one on. Never blocks; what it
  // holds is released when it is dropped.
  void stop_taking_commands() { paused_.store(true); }

  bool paused() const { return paused_.load(); }
  bool helper_connected() const { return static_cast<bool>(pipe_); }
  ScreenRect rect() const { return rect_; }

  // The steps behind apply, public for the helper's agent and for tests.
  std::expected<void, std::string> apply_local(const InputEvent& event);
  std::expected<void, std::string> connect_helper();
  bool forward_to_helper(const InputCommand& command);
  void release_held(const std::vector<HeldInput>& list);

 private:
  InputController(std::unique_ptr<InputEngine> engine, ScreenRect rect, bool helper_enabled,
                  HelperLinkConfig helper);

  std::expected<void, std::string> apply_key(const InputEvent::Key& event);
  std::expected<void, std::string> type_text(const InputEvent::Key& event, char32_t c);
  std::expected<void, std::string> press_key(const InputEvent::Key& event);
  std::expected<void, std::string> release_key(const InputEvent::Key& event);
  bool is_altgr_chord(char32_t c) const;
  bool command_modifier_held() const;
  bool modifier_down(std::string_view code) const;
  std::vector<ComponentKey> suspend_modifiers(const std::vector<std::string_view>& codes);
  std::expected<void, std::string> restore_suspended_modifiers();
  void release_everything_locally();

  // Held by every public operation; recursive because they call each other.
  std::recursive_mutex op_mutex_;
  platform::UniqueFd pipe_;
  std::unique_ptr<InputEngine> engine_;
  std::set<Button> held_buttons_;
  std::map<std::string, ComponentKey, std::less<>> held_keys_;
  std::set<std::string, std::less<>> text_codes_;
  std::map<std::string, ComponentKey, std::less<>> suspended_;
  std::atomic<bool> paused_{false};
  bool altgr_ = false;
  ScreenRect rect_;
  bool helper_enabled_;
  HelperLinkConfig helper_;
};

// Makes the input controller for a monitor rectangle (x, y, width, height).
// The product's is InputController::new_with_helper; tests pass their own.
using InputControllerFactory = std::function<std::expected<std::shared_ptr<InputController>, std::string>(
    std::int32_t, std::int32_t, std::uint32_t, std::uint32_t)>;
InputControllerFactory input_controller_with_helper();

}  // namespace tuvra
