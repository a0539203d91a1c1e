// The bodies of the 31 page commands, one function each, called by the
// dispatcher with the page keys already decoded. Each takes the command
// context (application handle and managed states) and picks the states it
// needs. Synchronous bodies run on the main thread; asynchronous ones are
// awaited inside the command's own task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "session/dispatcher.hpp"
#include "rt/runtime.hpp"

namespace tuvra::commands {

using AsyncResult = rt::Task<CommandResult>;

struct StartStreamingArgs {
  std::uint32_t monitor_id;
  std::string session_code;
};
struct IceCandidateArgs {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};
struct DisconnectArgs {
  std::optional<bool> keep_signaling;
  std::optional<bool> send_bye;
};
struct PairArgs {
  std::string code;
  std::string alias;
};
struct ConfirmArgs {
  std::uint64_t confirm_id;
  bool accepted;
};
struct FeedbackArgs {
  std::string category;
  std::uint32_t rating;
  std::string body;
};

// Shell: diagnostic log, autostart, update check.
CommandResult open_debug_log(const CommandContext& ctx);
CommandResult set_debug_logging(const CommandContext& ctx, bool enabled);
CommandResult get_debug_logging(const CommandContext& ctx);
CommandResult enable_autostart(const CommandContext& ctx);
CommandResult disable_autostart(const CommandContext& ctx);
CommandResult is_autostart_enabled(const CommandContext& ctx);
AsyncResult check_for_update(CommandContext ctx);

// Session control.
AsyncResult start_signaling(CommandContext ctx);
AsyncResult confirm_peer(CommandContext ctx, bool accepted);
AsyncResult start_streaming(CommandContext ctx, StartStreamingArgs args);
AsyncResult receive_offer(CommandContext ctx, std::string sdp);
AsyncResult receive_ice_candidate(CommandContext ctx, IceCandidateArgs args);
AsyncResult switch_monitor(CommandContext ctx, std::uint32_t monitor_id);
AsyncResult disconnect_streaming(CommandContext ctx, DisconnectArgs args);

// Media.
CommandResult capture_backend_uses_portal(const CommandContext& ctx);
CommandResult list_monitors(const CommandContext& ctx);

// Files.
AsyncResult accept_file(CommandContext ctx, std::string id);
AsyncResult reject_file(CommandContext ctx, std::string id);
AsyncResult pick_and_send_file(CommandContext ctx);

// Unattended access.
AsyncResult unattended_pair(CommandContext ctx, PairArgs args);
AsyncResult unattended_unpair(CommandContext ctx);
AsyncResult unattended_start(CommandContext ctx);
AsyncResult unattended_stop(CommandContext ctx);
AsyncResult unattended_is_active(CommandContext ctx);
AsyncResult unattended_confirm(CommandContext ctx, ConfirmArgs args);
AsyncResult unattended_set_password(CommandContext ctx, std::string password);
CommandResult unattended_is_password_set(const CommandContext& ctx);
CommandResult unattended_is_paired(const CommandContext& ctx);
CommandResult unattended_get_mode(const CommandContext& ctx);
CommandResult unattended_set_mode(const CommandContext& ctx, std::string mode);
AsyncResult unattended_submit_feedback(CommandContext ctx, FeedbackArgs args);

// JSON null for a success without a value, else the error's text.
inline CommandResult null_or(std::expected<void, std::string> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return json::Json(nullptr);
}

}  // namespace tuvra::commands
