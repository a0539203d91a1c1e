// The desktop shell over GTK3 and WebKitGTK: window "main" with one web view
// showing the embedded page from the custom secure scheme, the command bridge
// (a script message handler with reply), page events delivered by calling
// window.__tuvraEvent(name, payloadJsonText) with arguments, the navigation
// and permission rules, and the application handle that commands hold.
//
// Main thread only, after gtk_init, except for the application handle, whose
// calls are safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "shell/asset_server.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/lifecycle.hpp"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace tuvra::shell {

inline constexpr std::string_view kScheme = "tuvra";
// Every page URL starts with this; "'self'" of the page's policy is this origin.
inline constexpr std::string_view kPageOrigin = "tuvra://app";
inline constexpr std::string_view kMessageHandler = "tuvra";

struct ShellHooks {
  // The program's commands (not the "plugin:" ones). Required.
  DispatchFn dispatch;
  // Page files by request path; default: AssetServer over the context's page.
  std::function<AssetResponse(std::string_view path)> serve;
  // The default-handler launcher used for shell-open and clicked links;
  // default: platform::launch_default_for_uri.
  UrlOpener open_url;
  // Close request of a window: close it, hide it or minimize it; default:
  // close_action with no tray icon shown.
  std::function<CloseAction(const AppHandle& app, std::string_view label)> close_rule;
  // The data folder; default: $XDG_DATA_HOME/<identifier>.
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
};

class Shell {
 public:
  static std::expected<std::unique_ptr<Shell>, std::string> create(const AppContext& ctx, ShellHooks hooks);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  App app() const;
  // Runs the main loop until an exit request or until window "main" is
  // closed; returns the exit code (0 for a closed window).
  int run();
  // Requests from inside the main thread (tests, start-up failures).
  void quit(int code);

  GtkWindow* window() const;
  WebKitWebView* web_view() const;

  struct Core;

 private:
  explicit Shell(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace tuvra::shell
