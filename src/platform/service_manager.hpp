// What a system service gets from the service manager (systemd): the start
// that only the manager makes, the stop request, and the status reports. The
// screen helper's service sees only this interface, so a test can hand it a
// context of its own instead of systemd.
#pragma once

#include <poll.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/retry_pause.hpp"

namespace tuvra::platform {

// Every failure of this component is described by this one text, the fixed
// wording that the service's log lines carry whatever call failed.
inline constexpr std::string_view kServiceComponentError = "IO error in winapi call";

// Control codes handed to the control handler. SIGTERM (a stop or the
// system's shutdown) arrives as a stop; SIGHUP as a parameter change.
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;
inline constexpr std::uint32_t kControlParamChange = 6;

// Answers a result code; it must not block.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

enum class ServiceStatus { Running, Stopped };

// Handed to the service's main function on the service thread.
class ServiceContext {
 public:
  virtual ~ServiceContext() = default;
  // From now on controls reach `handler` on the dispatcher's thread; one that
  // arrived before is handed over now.
  virtual std::expected<void, std::string> register_control_handler(ControlHandler handler) = 0;
  virtual std::expected<void, std::string> report_status(ServiceStatus status) = 0;
};

// How the dispatcher waits for signals, and how it rests after a wait that
// failed in a way that would fail again at once.
struct DispatcherOptions {
  std::function<int(pollfd* fds, nfds_t count, int timeout_ms)> poll = ::poll;
  RetryPauseConfig pause;
};

// Runs `service_main` on a thread of its own and dispatches controls on the
// calling thread until it returns. Fails at once, running nothing, when the
// process was not started by the service manager.
std::expected<void, std::string> run_service_dispatcher(
    const std::function<void(ServiceContext&)>& service_main, const DispatcherOptions& options = {});

}  // namespace tuvra::platform
