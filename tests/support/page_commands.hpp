// The page's commands as the page knows them: each name, the thread its
// answer comes from, and arguments it accepts. Written out here, not taken
// from the dispatcher, so a command that goes missing or changes its mode
// fails the tests that walk this list.
#pragma once

#include <array>

#include "json/strict.hpp"

namespace tuvra::test {

// Sync: answered on the calling thread before dispatch returns; Async: from
// a runtime thread.
enum class CommandMode { Sync, Async };

struct PageCommand {
  const char* name;
  CommandMode mode;
  json::Json args;
};

inline const std::array<PageCommand, 31>& page_commands() {
  using enum CommandMode;
  using json::Json;
  static const std::array<PageCommand, 31> commands{{
      {"open_debug_log", Sync, Json::object()},
      {"set_debug_logging", Sync, {{"enabled", false}}},
      {"get_debug_logging", Sync, Json::object()},
      {"enable_autostart", Sync, Json::object()},
      {"disable_autostart", Sync, Json::object()},
      {"is_autostart_enabled", Sync, Json::object()},
      {"check_for_update", Async, Json::object()},
      {"start_signaling", Async, Json::object()},
      {"confirm_peer", Async, {{"accepted", false}}},
      {"start_streaming", Async, {{"monitorId", 0}, {"sessionCode", ""}}},
      {"receive_offer", Async, {{"sdp", "v=0"}}},
      {"receive_ice_candidate", Async, {{"candidate", "c"}}},
      {"switch_monitor", Async, {{"monitorId", 0}}},
      {"disconnect_streaming", Async, Json::object()},
      {"capture_backend_uses_portal", Sync, Json::object()},
      {"list_monitors", Sync, Json::object()},
      {"accept_file", Async, {{"id", "1"}}},
      {"reject_file", Async, {{"id", "1"}}},
      {"pick_and_send_file", Async, Json::object()},
      {"unattended_pair", Async, {{"code", "123456"}, {"alias", "desk"}}},
      {"unattended_unpair", Async, Json::object()},
      {"unattended_start", Async, Json::object()},
      {"unattended_stop", Async, Json::object()},
      {"unattended_is_active", Async, Json::object()},
      {"unattended_confirm", Async, {{"confirmId", 1}, {"accepted", false}}},
      {"unattended_set_password", Async, {{"password", "correct horse"}}},
      {"unattended_is_password_set", Sync, Json::object()},
      {"unattended_is_paired", Sync, Json::object()},
      {"unattended_get_mode", Sync, Json::object()},
      {"unattended_set_mode", Sync, {{"mode", "adhoc"}}},
      {"unattended_submit_feedback", Async, {{"category", "bug"}, {"rating", 3}, {"body", "b"}}},
  }};
  return commands;
}

}  // namespace tuvra::test
