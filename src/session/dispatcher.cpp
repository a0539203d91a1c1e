/*
 * Routes each page command by name through a fixed table of 31 entries, each pairing a name with a
 * synchronous or asynchronous invoker and, for a stream start and a teardown, an admission kind
 * plus an argument pre-check. PageArgs wraps the page's JSON and converts keys only when a body
 * asks for them, so the key a body reads first and finds bad becomes the error reply. dispatch
 * looks the name up, runs a synchronous body inline and replies before returning, and spawns an
 * asynchronous body as a runtime task named after the command that replies when it finishes. An
 * exception from either kind is turned into an error reply by failure_text instead of escaping.
 */
#include "session/dispatcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <variant>

#include "log/debug_log.hpp"
#include "log/logger.hpp"
#include "media/monitors.hpp"
#include "rt/runtime.hpp"
#include "session/autostart.hpp"
#include "session/file_commands.hpp"
#include "session/monitor_switch.hpp"
#include "session/outbound.hpp"
#include "session/signaling.hpp"
#include "session/stream_start.hpp"
#include "session/teardown.hpp"
#include "session/update_check.hpp"
#include "session/viewer_negotiation.hpp"
#include "unattended/events.hpp"
#include "unattended/feedback.hpp"
#include "unattended/pairing.hpp"
#include "unattended/start.hpp"
#include "unattended/state.hpp"

namespace tuvra {
namespace {

constexpr std::string_view kDispatcherLogTarget = "tuvra_sharer::dispatcher";

// The error text of an Arg travels unchanged into the command's error reply.
template <class T>
using Arg = std::expected<T, std::string>;

// Example: command "confirm_peer" with key "accepted" gives "invalid args `accepted` for command
// `confirm_peer`: command confirm_peer missing required key accepted".
std::string missing_key(std::string_view command, std::string_view key) {
  return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command,
                     command, key);
}

// Picks the JSON accessor at compile time from T; only bool, string, uint16, uint32 and uint64 are
// accepted, and any other T stops the build at the static_assert below.
template <class T>
Arg<T> convert(const json::Json& value, std::string_view command, std::string_view key) {
  std::expected<T, json::ValueError> v;
  if constexpr (std::is_same_v<T, bool>) {
    v = json::as_bool(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = json::as_string(value);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    v = json::as_u16(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    v = json::as_u32(value);
  } else {
    static_assert(std::is_same_v<T, std::uint64_t>);
    v = json::as_u64(value);
  }
  if (!v)
    return std::unexpected(
        fmt::format("invalid args `{}` for command `{}`: {}", key, command, v.error().message()));
  return std::move(*v);
}

// Args that are not an object, such as an array or null, yield no member, so every required key
// then reports as missing rather than as a wrong type. The pointer is valid only while args lives.
const json::Json* member(const json::Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// The page's arguments to one command. A key's error names the command, so
// no body repeats its own name.
class PageArgs {
 public:
  // The JSON is held by value, so a PageArgs stays valid after the caller's args go away.
  PageArgs(std::string_view command, json::Json json) : command_(command), json_(std::move(json)) {}

  template <class T>
  Arg<T> required(std::string_view key) const {
    // A missing key and a key of the wrong type give different messages: missing_key for the
    // first, the accessor's error for the second.
    const json::Json* value = member(json_, key);
    if (!value) return std::unexpected(missing_key(command_, key));
    return convert<T>(*value, command_, key);
  }

  // Missing and null both mean absent.
  template <class T>
  Arg<std::optional<T>> optional(std::string_view key) const {
    const json::Json* value = member(json_, key);
    // Only a missing key or an explicit null counts as absent; a present value of the wrong type,
    // such as a string for a bool, is still an error.
    if (!value || value->is_null()) return std::optional<T>{};
    auto v = convert<T>(*value, command_, key);
    if (!v) return std::unexpected(v.error());
    return std::optional<T>(std::move(*v));
  }

 private:
  std::string_view command_;  // the table's own name, which outlives every call
  json::Json json_;
};

using SyncInvoker = CommandResult (*)(const CommandContext&, const PageArgs&);
using AsyncInvoker = rt::Task<CommandResult> (*)(CommandContext, PageArgs);

// A command whose arguments are read before it is admitted.
using ArgsCheck = std::optional<std::string> (*)(const PageArgs&);

// One table entry. When admission is set, check_args must also be set, because dispatch calls it
// without a null check.
struct Command {
  std::string_view name;
  std::variant<SyncInvoker, AsyncInvoker> invoke;
  // Starts and teardowns take their place in the owner's order on the main
  // thread, as the page asked for them, before their task runs; only once
  // their arguments were read, so a malformed one is answered and voids
  // nothing.
  std::optional<StreamOwner::Kind> admission = std::nullopt;
  ArgsCheck check_args = nullptr;
};

// Propagates the first argument error out of an invoker.
#define TUVRA_ARG(var, expr) \
  auto var = (expr);         \
  if (!var) return std::unexpected(std::move(var.error()))
// Same as TUVRA_ARG but ends with co_return, so it can only be used inside a coroutine body;
// TUVRA_ARG is for the synchronous invokers.
#define TUVRA_ASYNC_ARG(var, expr) \
  auto var = (expr);               \
  if (!var) co_return std::unexpected(std::move(var.error()))

struct StartStreamingArgs {
  std::uint32_t monitor_id;
  std::string session_code;
};
struct DisconnectArgs {
  std::optional<bool> keep_signaling;
  std::optional<bool> send_bye;
};

// monitorId is read before sessionCode, so when both keys are missing the reply names monitorId.
Arg<StartStreamingArgs> start_streaming_args(const PageArgs& a) {
  auto monitor = a.required<std::uint32_t>("monitorId");
  if (!monitor) return std::unexpected(std::move(monitor.error()));
  auto code = a.required<std::string>("sessionCode");
  if (!code) return std::unexpected(std::move(code.error()));
  return StartStreamingArgs{*monitor, std::move(*code)};
}

// Both keys are optional; a missing or null key stays nullopt in DisconnectArgs and is passed that
// way to disconnect_streaming.
Arg<DisconnectArgs> disconnect_streaming_args(const PageArgs& a) {
  auto keep = a.optional<bool>("keepSignaling");
  if (!keep) return std::unexpected(std::move(keep.error()));
  auto bye = a.optional<bool>("sendBye");
  if (!bye) return std::unexpected(std::move(bye.error()));
  return DisconnectArgs{*keep, *bye};
}

// Turns a parser into an ArgsCheck by throwing away the parsed value and keeping only its error.
// dispatch runs it before admission, and the invoker then parses the same keys again inside its
// task.
template <auto Parse>
std::optional<std::string> args_error(const PageArgs& a) {
  auto parsed = Parse(a);
  if (parsed) return std::nullopt;
  return std::move(parsed.error());
}

// The commands' names are used unqualified in the table only. A body that
// only forwards to its subsystem is written here; the file commands, which
// hold logic of their own, are in file_commands.cpp.
namespace table {
using namespace commands;

// Page keys are extracted in table order; the first failure is the answer.
// Arguments, default timings included, are built outside the co_await: docs/coroutines.md.
const std::array<Command, 31> kCommands{{
    {"open_debug_log", SyncInvoker([](const CommandContext& c, const PageArgs&) {
       return null_or(
           tuvra::open_debug_log([app = c.app](const std::string& path) { return app->open_path(path); }));
     })},
    {"set_debug_logging", SyncInvoker([](const CommandContext&, const PageArgs& a) -> CommandResult {
       TUVRA_ARG(enabled, a.required<bool>("enabled"));
       tuvra::set_debug_logging(*enabled);
       return json::Json(nullptr);
     })},
    {"get_debug_logging", SyncInvoker([](const CommandContext&, const PageArgs&) -> CommandResult {
       return json::Json(tuvra::get_debug_logging());
     })},
    {"enable_autostart",
     SyncInvoker([](const CommandContext&, const PageArgs&) { return null_or(tuvra::enable_autostart()); })},
    {"disable_autostart",
     SyncInvoker([](const CommandContext&, const PageArgs&) { return null_or(tuvra::disable_autostart()); })},
    {"is_autostart_enabled", SyncInvoker([](const CommandContext&, const PageArgs&) {
       return value_or(tuvra::is_autostart_enabled());
     })},
    {"check_for_update", AsyncInvoker([](CommandContext, PageArgs) -> rt::Task<CommandResult> {
       co_return to_json(tuvra::check_for_update());
     })},
    {"start_signaling", AsyncInvoker([](CommandContext c, PageArgs) -> rt::Task<CommandResult> {
       const ManagedStates& s = c.states;
       SignalingTimings timings;
       // Default-constructed timings are built before the co_await, as the table's rule asks.
       co_return null_or(co_await tuvra::start_signaling(c.app, s.signaling, s.owner, s.outbound, timings));
     })},
    {"confirm_peer", AsyncInvoker([](CommandContext c, PageArgs a) -> rt::Task<CommandResult> {
       TUVRA_ASYNC_ARG(accepted, a.required<bool>("accepted"));
       co_return null_or(co_await tuvra::confirm_peer(*accepted, c.states.signaling, c.states.outbound));
     })},
    {"start_streaming", AsyncInvoker([](CommandContext c, PageArgs a) -> rt::Task<CommandResult> {
       TUVRA_ASYNC_ARG(args, start_streaming_args(a));
       auto deps = StreamingDeps::real();
       co_return co_await tuvra::start_streaming(std::move(c), args->monitor_id,
                                                 std::move(args->session_code), std::move(deps));
     }),
     StreamOwner::Kind::Start, &args_error<start_streaming_args>},
    {"receive_offer", AsyncInvoker([](CommandContext c, PageArgs a) -> rt::Task<CommandResult> {
       TUVRA_ASYNC_ARG(sdp, a.required<std::string>("sdp"));
       co_return co_await tuvra::receive_offer(std::move(c), std::move(*sdp));
     })},
    {"receive_ice_candidate", AsyncInvoker([](CommandContext c, PageArgs a) -> rt::Task<CommandResult> {
       TUVRA_ASYNC_ARG(candidate, a.required<std::string>("candidate"));
       TUVRA_ASYNC_ARG(mid, a.optional<std::string>("sdpMid"));
       // sdpMlineIndex must fit in 16 bits; a larger number fails conversion and becomes the reply
       // rather than being truncated.
       TUVRA_ASYNC_ARG(index, a.optional<std::uint16_t>("sdpMlineIndex"));
       TUVRA_ASYNC_ARG(ufrag, a.optional<std::string>("usernameFragment"));
       IceCandidateInit init;
       init.candidate = std::move(*candidate);
       init.sdp_mid = std::move(*mid);
       init.sdp_mline_index = *index;
       init.username_fragment = std::move(*ufrag);
       co_return co_await tuvra::receive_ice_candidate(std::move(c), std::move(init));
     })},
    {"switch_monitor", AsyncInvoker([](CommandContext c, PageArgs a) -> rt::Task<CommandResult> {
       TUVRA_ASYNC_ARG(monitor, a.required<std::uint32_t>("monitorId"));
       auto deps = StreamingDeps::real();
       co_return co_await tuvra::switch_monitor(std::move(c), *monitor, std::move(deps));
     })},
    {"disconnect_streaming", AsyncInvoker([](CommandContext c, PageArgs a) -> rt::Task<CommandResult> {
       TUVRA_ASYNC_ARG(args, disconnect_streaming_args(a));
       TeardownTimings timings;
       // Whatever disconnect_streaming produces is not inspected; unless it throws, the page is
       // always answered with null.
       co_await tuvra::disconnect_streaming(std::move(c), args->keep_signaling, args->send_bye, timings);
       co_return json::Json(nullptr);
     }),
     StreamOwner::Kind::Teardown, &args_error<disconnect_streaming_args>},
    {"capture_backend_uses_portal", SyncInvoker([](const CommandContext&, const PageArgs&) -> CommandResult {
       return json::Json(tuvra::capture_backend_uses_portal());
     })},
    {"list_monitors", SyncInvoker([](const CommandContext&, const PageArgs&) -> CommandResult {
       return monitors_to_json(tuvra::list_monitors());
     })},
    {"accept_file", AsyncInvoker([](CommandContext c, PageArgs a) -> rt::Task<CommandResult> {
       TUVRA_ASYNC_ARG(id, a.required<std::string>("id"));
       co_return co_await accept_file(std::move(c), std::move(*id));
     })},
    {"reject_file", AsyncInvoker([](CommandContext c, PageArgs a) -> rt::Task<CommandResult> {
       TUVRA_ASYNC_ARG(id, a.required<std::string>("id"));
       co_return co_await reject_file(std::move(c), std::move(*id));
     })},
    {"pick_and_send_file",
     AsyncInvoker([](CommandContext c, PageArgs) { return pick_and_send_file(std::move(c)); })},
    {"unattended_pair", AsyncInvoker([](CommandContext c, PageArgs a) -> rt::Task<CommandResult> {
       TUVRA_ASYNC_ARG(code, a.required<std::string>("code"));
       TUVRA_ASYNC_ARG(alias, a.required<std::string>("alias"));
       PairingTimings timings;
       co_return value_or(
           co_await tuvra::unattended_pair(c.app, std::move(*code), std::move(*alias), timings));
     })},
    {"unattended_unpair", AsyncInvoker([](CommandContext c, PageArgs) -> rt::Task<CommandResult> {
       PairingTimings timings;
       co_return null_or(co_await tuvra::unattended_unpair(c.app, timings));
     })},
    {"unattended_start", AsyncInvoker([](CommandContext c, PageArgs) -> rt::Task<CommandResult> {
       // c.states.unattended is dereferenced without a check, so it must be set for any context
       // that can dispatch this command.
       co_return null_or(co_await start_unattended_session(c.app, *c.states.unattended, c.states.outbound));
     })},
    {"unattended_stop", AsyncInvoker([](CommandContext c, PageArgs) -> rt::Task<CommandResult> {
       co_await tuvra::unattended_stop(*c.states.unattended, c.states.outbound);
       co_return json::Json(nullptr);
     })},
    {"unattended_is_active", AsyncInvoker([](CommandContext c, PageArgs) -> rt::Task<CommandResult> {
       co_return json::Json(co_await tuvra::unattended_is_active(*c.states.unattended));
     })},
    {"unattended_confirm", AsyncInvoker([](CommandContext c, PageArgs a) -> rt::Task<CommandResult> {
       TUVRA_ASYNC_ARG(id, a.required<std::uint64_t>("confirmId"));
       TUVRA_ASYNC_ARG(accepted, a.required<bool>("accepted"));
       co_await tuvra::unattended_confirm(*c.states.unattended, *id, *accepted);
       co_return json::Json(nullptr);
     })},
    {"unattended_set_password", AsyncInvoker([](CommandContext c, PageArgs a) -> rt::Task<CommandResult> {
       TUVRA_ASYNC_ARG(password, a.required<std::string>("password"));
       co_return null_or(co_await tuvra::unattended_set_password(c.app, std::move(*password)));
     })},
    {"unattended_is_password_set", SyncInvoker([](const CommandContext& c, const PageArgs&) {
       return value_or(tuvra::unattended_is_password_set(*c.app));
     })},
    {"unattended_is_paired", SyncInvoker([](const CommandContext& c, const PageArgs&) -> CommandResult {
       // Three outcomes: an error becomes the error reply, an empty optional becomes JSON null,
       // and a present value is sent as the answer.
       auto id = tuvra::unattended_is_paired(*c.app);
       if (!id) return std::unexpected(std::move(id.error()));
       if (!*id) return json::Json(nullptr);
       return json::Json(std::move(**id));
     })},
    {"unattended_get_mode", SyncInvoker([](const CommandContext& c, const PageArgs&) {
       return value_or(tuvra::unattended_get_mode(*c.app));
     })},
    {"unattended_set_mode", SyncInvoker([](const CommandContext& c, const PageArgs& a) -> CommandResult {
       TUVRA_ARG(mode, a.required<std::string>("mode"));
       return null_or(tuvra::unattended_set_mode(*c.app, *mode));
     })},
    {"unattended_submit_feedback", AsyncInvoker([](CommandContext c, PageArgs a) -> rt::Task<CommandResult> {
       TUVRA_ASYNC_ARG(category, a.required<std::string>("category"));
       TUVRA_ASYNC_ARG(rating, a.required<std::uint32_t>("rating"));
       TUVRA_ASYNC_ARG(body, a.required<std::string>("body"));
       FeedbackTimings timings;
       co_return null_or(co_await tuvra::unattended_submit_feedback(c.app, std::move(*category), *rating,
                                                                    std::move(*body), timings));
     })},
}};

}  // namespace table
using table::kCommands;

#undef TUVRA_ARG
#undef TUVRA_ASYNC_ARG

// A linear scan over the 31 names using exact byte comparison, so matching is case-sensitive.
// Every name in the table is distinct, so at most one entry can match, and the returned pointer
// stays valid because the table is static.
const Command* find_command(std::string_view name) {
  auto it =
      std::find_if(kCommands.begin(), kCommands.end(), [&](const Command& c) { return c.name == name; });
  return it == kCommands.end() ? nullptr : &*it;
}

// A body that throws still answers the page, with the exception's text.
std::string failure_text(std::string_view command, std::exception_ptr error) {
  // Rethrows the captured exception so its type can be tested: a std::exception answers with its
  // what() text, and anything else answers with a generic text naming the command. Both cases are
  // logged as errors.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    TLOG_ERROR(kDispatcherLogTarget, "command {} failed: {}", command, e.what());
    return e.what();
  } catch (...) {
    TLOG_ERROR(kDispatcherLogTarget, "command {} failed", command);
    return fmt::format("command {} failed", command);
  }
}

}  // namespace

// Uses the same lookup as dispatch, so a name is accepted here exactly when dispatch will not
// reply "not found".
bool is_command(std::string_view name) { return find_command(name) != nullptr; }

void dispatch(const CommandContext& ctx, std::string_view name, const json::Json& args, Reply reply) {
  const Command* command = find_command(name);
  if (!command) {
    reply(std::unexpected(fmt::format("Command {} not found", name)));
    return;
  }
  if (auto* sync = std::get_if<SyncInvoker>(&command->invoke)) {
    CommandResult result;
    try {
      // Runs on the caller's thread; the args are copied into PageArgs because the body may read
      // them after ctx and args are no longer guaranteed to exist.
      result = (*sync)(ctx, PageArgs(command->name, args));
    } catch (...) {
      result = std::unexpected(failure_text(command->name, std::current_exception()));
    }
    reply(std::move(result));
    return;
  }
  // The variant holds one of only two alternatives, so if it is not synchronous it must be
  // asynchronous and std::get cannot throw here.
  auto invoke = std::get<AsyncInvoker>(command->invoke);
  CommandContext admitted = ctx;
  if (command->admission) {
    // The check comes before admit, so a command with malformed arguments is answered with the
    // error and never takes a place in the owner's order.
    if (auto error = command->check_args(PageArgs(command->name, args))) {
      reply(std::unexpected(std::move(*error)));
      return;
    }
    // The admission is stored in the copy of the context that the spawned task carries, leaving
    // the caller's ctx unchanged.
    admitted.admission = ctx.states.owner->admit(*command->admission);
  }
  // The task captures its own copy of args and the moved reply because it runs after dispatch has
  // returned. name is a view into the static table, so it stays valid for the whole task.
  rt::spawn(
      [invoke, ctx = std::move(admitted), args, reply = std::move(reply),
       name = command->name]() mutable -> rt::Task<void> {
        CommandResult result;
        try {
          // args is moved into PageArgs because this is its only use within the task.
          result = co_await invoke(std::move(ctx), PageArgs(name, std::move(args)));
        } catch (...) {
          result = std::unexpected(failure_text(name, std::current_exception()));
        }
        reply(std::move(result));
      },
      std::string(command->name));
}

}  // namespace tuvra
