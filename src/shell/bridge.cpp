/*
 * Routes a command message from the page: it parses the text with a nesting limit, requires a
 * string "cmd" and accepts "args" only as an object (missing or null means {}), then answers
 * "plugin:" names itself and passes every other name to the dispatch route. Each path calls the
 * reply once: directly for a malformed message or a plug-in command, or through the dispatcher's
 * callback, which turns a result into JSON text or passes its error on. Plug-in commands reach the
 * event queue, the settings store and the URL opener held in Routes.
 */
#include "shell/bridge.hpp"

#include <fmt/format.h>

#include "session/app_info.hpp"

namespace tuvra::shell {

namespace {

constexpr std::string_view kPluginPrefix = "plugin:";
// Passed to the parser so a deeply nested message is rejected as invalid rather than parsed.
constexpr std::size_t kMaxMessageDepth = 64;

// A missing key and a non-string value give different texts, both naming the key and the command.
std::expected<std::string, std::string> string_arg(const json::Json& args, std::string_view name,
                                                   std::string_view key) {
  auto it = args.find(key);
  if (it == args.end()) {
    return std::unexpected(fmt::format(
        "invalid args `{}` for command `{}`: command {} missing required key {}", key, name, name, key));
  }
  auto value = json::as_string(*it);
  if (!value)
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", key, name, value.error().message()));
  return *value;
}

}  // namespace

std::string unknown_command_text(std::string_view name) { return fmt::format("Command {} not found", name); }

std::string json_text(const json::OrderedJson& value) {
  // An indent of -1 gives compact text; invalid UTF-8 is replaced instead of throwing out of the
  // reply path.
  return value.dump(-1, ' ', false, json::OrderedJson::error_handler_t::replace);
}

Bridge::Bridge(Routes routes) : routes_(std::move(routes)) {}

void Bridge::handle(std::string_view message, BridgeReply reply) {
  auto parsed = json::parse(message, kMaxMessageDepth);
  if (!parsed) {
    reply(std::unexpected("invalid command message: " + parsed.error().message()));
    return;
  }
  const json::Json& msg = *parsed;
  // contains is checked before indexing, and a message that is not an object has no command name.
  const json::Json* cmd = msg.is_object() && msg.contains("cmd") ? &msg["cmd"] : nullptr;
  if (!cmd || !cmd->is_string()) {
    reply(std::unexpected(std::string("invalid command message: no command name")));
    return;
  }
  const std::string& name = cmd->get_ref<const std::string&>();
  json::Json args = json::Json::object();
  if (auto it = msg.find("args"); it != msg.end() && !it->is_null()) {
    if (!it->is_object()) {
      reply(std::unexpected(std::string("invalid command message: arguments are not an object")));
      return;
    }
    args = *it;
  }
  if (name.starts_with(kPluginPrefix)) {
    reply(plugin(name, args));
    return;
  }
  // The reply moves into the callback, which may run later and on another thread.
  routes_.dispatch(name, args, [reply = std::move(reply)](CommandResult result) mutable {
    if (result) {
      reply(json_text(*result));
    } else {
      reply(std::unexpected(std::move(result.error())));
    }
  });
}

BridgeAnswer Bridge::plugin(std::string_view name, const json::Json& args) {
  static const std::string kNull = "null";
  if (name == "plugin:event|listen" || name == "plugin:event|unlisten") {
    auto event = string_arg(args, name, "event");
    if (!event) return std::unexpected(event.error());
    if (name == "plugin:event|listen") {
      routes_.events->listen(*event);
    } else {
      routes_.events->unlisten(*event);
    }
    return kNull;
  }
  if (name == "plugin:store|get") {
    auto key = string_arg(args, name, "key");
    if (!key) return std::unexpected(key.error());
    auto value = routes_.store->get(*key);
    if (!value) return std::unexpected(value.error());
    return json_text(*value);
  }
  if (name == "plugin:store|set") {
    auto key = string_arg(args, name, "key");
    if (!key) return std::unexpected(key.error());
    auto it = args.find("value");
    // A missing "value" stores null.
    auto done = routes_.store->set(*key, it == args.end() ? json::Json(nullptr) : *it);
    if (!done) return std::unexpected(done.error());
    return kNull;
  }
  if (name == "plugin:store|save") {
    auto done = routes_.store->save();
    if (!done) return std::unexpected(done.error());
    return kNull;
  }
  if (name == "plugin:shell|open") {
    auto path = string_arg(args, name, "path");
    if (!path) return std::unexpected(path.error());
    // The comparison is exact, so any other text, even one differing only by a trailing slash, is
    // refused before the opener is called.
    if (*path != kViewerPageUrl && *path != kSourceUrl)
      return std::unexpected(std::string(kShellOpenRefused));
    auto opened = routes_.open_url(*path);
    if (!opened) return std::unexpected(opened.error());
    return kNull;
  }
  // Every other "plugin:" name is unknown here; it never reaches the dispatcher.
  return std::unexpected(unknown_command_text(name));
}

}  // namespace tuvra::shell
