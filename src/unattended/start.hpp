// The start of unattended access: the checks and the start of one
// unattended session (its backend connection and its event task), and its
// resume when the program starts.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "rt/runtime.hpp"
#include "unattended/sink.hpp"
#include "unattended/state.hpp"

namespace tuvra {

inline constexpr std::string_view kAlreadyActive = "unattended bereits aktiv";
inline constexpr std::string_view kPasswordNotSet = "Geräte-Passwort nicht gesetzt";
inline constexpr std::uint32_t kResumeAttempts = 10;

// Checks pairing, token, password file and backend address, then starts the
// backend connection and the event task and installs the unattended sink.
// Nothing is started or changed when a check fails.
rt::Task<std::expected<void, std::string>> start_unattended_session(App app, UnattendedState state,
                                                                    std::shared_ptr<UnattendedSink> outbound);

// Resumes unattended access when the stored mode is "unattended" and the
// device is paired and has a password. Never fails, never waits.
void maybe_resume_on_launch(App app, UnattendedState state, std::shared_ptr<UnattendedSink> outbound);
// Up to ten starts, a pause after each failure.
rt::Task<void> resume_on_launch(App app, UnattendedState state, std::shared_ptr<UnattendedSink> outbound);

}  // namespace tuvra
