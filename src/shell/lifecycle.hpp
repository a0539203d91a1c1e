// The shell's lifecycle rules, kept apart from GTK so they can be tested:
// the tray handlers, the close-to-tray rule of window "main" and the release
// of held input at exit.
#pragma once

#include <functional>
#include <string_view>

#include "platform/app_handle.hpp"
#include "session/states.hpp"

namespace tuvra::shell {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kTrayId = "tuvra-tray";
inline constexpr std::string_view kTrayTooltip = "Morvik Vodar";
inline constexpr std::string_view kTrayShowId = "tray-show";
inline constexpr std::string_view kTrayShowText = "Morvik Vodar'ı aç";
inline constexpr std::string_view kTrayQuitId = "tray-quit";
inline constexpr std::string_view kTrayQuitText = "Çıkış";

enum class MouseButton { Left, Right, Middle, Other };
enum class ButtonState { Pressed, Released };
struct TrayClick {
  MouseButton button;
  ButtonState state;
};

// Only a released left click shows window "main".
void tray_icon_click_handler(AppHandle& app, TrayClick click);
// "tray-show" shows window "main", "tray-quit" exits with code 0, anything else nothing.
void tray_menu_handler(AppHandle& app, std::string_view item_id);

// The close rule: true when closing the window with this label must not end
// the program, which is when it is "main" and the stored mode is "unattended".
bool close_hides_window(const AppHandle& app, std::string_view window_label);

enum class CloseAction { Close, Hide, Minimize };
// What a close request does: the close rule above, and the window is hidden
// only while a tray icon is shown to bring it back; without one it is
// minimized and the diagnostic log says why. tray_shown is asked only then.
CloseAction close_action(const AppHandle& app, std::string_view window_label,
                         const std::function<bool()>& tray_shown);
inline constexpr std::string_view kNoTrayLine =
    "[tray] no tray icon is shown — window main minimized instead of hidden";
inline constexpr std::string_view kTrayGoneLine =
    "[tray] the tray icon is no longer shown — window main minimized";

// Takes the input controller out of its state and drops it under the lock, so
// every held key and button is released; true when one was present.
bool release_held_input(InputControllerState& state);
// The exit event: releases held input and logs it.
void on_exit_event(const ManagedStates& states);

}  // namespace tuvra::shell
