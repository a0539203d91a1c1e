// The native end of the page's command bridge. A message is the JSON text
// {"cmd": name, "args": {...}}; the answer is the JSON text of the value or
// an error text. The shell's own plug-in commands are answered here:
//   plugin:event|listen, plugin:event|unlisten   {event}
//   plugin:store|get {key}, plugin:store|set {key, value}, plugin:store|save {}
//   plugin:shell|open {path}   (only the two allowed addresses, compared exactly)
// Every other "plugin:" name is unknown; all other names go to the dispatcher.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "session/dispatcher.hpp"
#include "shell/event_queue.hpp"
#include "shell/settings_store.hpp"

namespace tuvra::shell {

// JSON text of the answer, or the error text the page's promise rejects with.
using BridgeAnswer = std::expected<std::string, std::string>;
// Called exactly once, from any thread.
using BridgeReply = std::move_only_function<void(BridgeAnswer)>;
// The program's commands; Reply as in session/dispatcher.hpp (exactly once, any thread).
using DispatchFn = std::function<void(std::string_view name, const json::Json& args, Reply reply)>;
using UrlOpener = std::function<std::expected<void, std::string>(const std::string& url)>;

inline constexpr std::string_view kShellOpenRefused = "shell open: address not allowed";

// "Command {name} not found"
std::string unknown_command_text(std::string_view name);
// The JSON text the page receives for a value, members in their order (invalid
// UTF-8 is replaced, never thrown on).
std::string json_text(const json::OrderedJson& value);

class Bridge {
 public:
  struct Routes {
    DispatchFn dispatch;
    EventQueue* events = nullptr;
    SettingsStore* store = nullptr;
    UrlOpener open_url;
  };
  explicit Bridge(Routes routes);

  // Main thread. Plug-in commands answer before this returns.
  void handle(std::string_view message, BridgeReply reply);

 private:
  BridgeAnswer plugin(std::string_view name, const json::Json& args);

  Routes routes_;
};

}  // namespace tuvra::shell
