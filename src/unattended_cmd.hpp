// Unattended access: the process-wide UnattendedState and the life of an
// unattended session.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "rt/async_mutex.hpp"
#include "rt/channel.hpp"
#include "rt/oneshot.hpp"
#include "shell/app.hpp"
#include "turn_config.hpp"

namespace tuvra {

struct HeartbeatOutbound;  // heartbeat.hpp

using HeartbeatSender = rt::Sender<HeartbeatOutbound>;

struct UnattendedState {
  // Present while an unattended session is active.
  std::shared_ptr<rt::AsyncMutex<std::optional<HeartbeatSender>>> session;
  // Confirmation ids run 1, 2, 3 ... for the life of the process.
  std::shared_ptr<std::atomic<std::uint64_t>> next_confirm_id;
  // The one-shot that waits for TURN credentials from the backend connection.
  std::shared_ptr<TurnWaiter> turn_waiter;
};

UnattendedState new_unattended_state();

inline constexpr std::string_view kModeFileName = "mode.txt";
inline constexpr std::string_view kDeviceIdFileName = "device_id.txt";
inline constexpr std::string_view kDevicePasswordFileName = "device_password.phc";

// True when mode.txt in the data folder holds "unattended", compared exactly
// after trimming Unicode white space; false for any other content and for a
// missing, unreadable or non-UTF-8 file.
bool mode_file_says_unattended(const std::filesystem::path& data_dir);

// Start-up: resumes unattended access when the stored mode is "unattended"
// and the device is paired and has a password. Never fails, never waits.
void maybe_resume_on_launch(App app);

}  // namespace tuvra
