/*
 * Carries out the tray clicks and menu items, the close-to-tray decision for window "main" and the
 * release of held input when the program exits.
 */
#include "shell/lifecycle.hpp"

#include "log/debug_log.hpp"
#include "unattended/state.hpp"

namespace tuvra::shell {

// A press, and any button other than the left, does nothing.
void tray_icon_click_handler(AppHandle& app, TrayClick click) {
  if (click.button == MouseButton::Left && click.state == ButtonState::Released) app.show_main_window();
}

void tray_menu_handler(AppHandle& app, std::string_view item_id) {
  if (item_id == kTrayShowId) {
    app.show_main_window();
  } else if (item_id == kTrayQuitId) {
    app.exit(0);
  }
}

// Without an application data folder the mode cannot be read, so closing ends the program.
bool close_hides_window(const AppHandle& app, std::string_view window_label) {
  if (window_label != kMainWindowLabel) return false;
  auto dir = app.app_data_dir();
  return dir && mode_file_says_unattended(*dir);
}

CloseAction close_action(const AppHandle& app, std::string_view window_label,
                         const std::function<bool()>& tray_shown) {
  if (!close_hides_window(app, window_label)) return CloseAction::Close;
  // An empty tray_shown counts as no tray, giving Minimize and the log line.
  if (tray_shown && tray_shown()) return CloseAction::Hide;
  debug_log(std::string(kNoTrayLine));
  return CloseAction::Minimize;
}

bool release_held_input(InputControllerState& state) {
  auto guard = state.lock_blocking();
  std::shared_ptr<InputController> controller = take_controller(*guard);
  bool present = static_cast<bool>(controller);
  controller.reset();  // dropped while the lock is held
  return present;
}

void on_exit_event(const ManagedStates& states) {
  // With no owner or no current session there is no controller to release and nothing is logged.
  std::shared_ptr<StreamSession> session = states.owner ? states.owner->current() : nullptr;
  if (session && release_held_input(*session->input)) {
    debug_log("[exit] released held input before quitting");
  }
}

}  // namespace tuvra::shell
