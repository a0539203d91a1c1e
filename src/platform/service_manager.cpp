/*
 * Runs a systemd service: the calling thread dispatches controls while service_main runs on its
 * own thread. SIGTERM and SIGHUP are blocked and read through a signalfd, and an eventfd wakes the
 * poll whenever the service thread registers a handler or finishes. A mutex guards the handler,
 * the queue of controls and the finished flag. Controls wait in the queue until a handler exists,
 * then reach it in order.
 */
#include "platform/service_manager.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/helper_socket.hpp"

namespace tuvra::platform {

namespace {

// Any failure here reports this one fixed text; the specific errno is dropped.
std::unexpected<std::string> component_error() {
  return std::unexpected(std::string(kServiceComponentError));
}

constexpr std::string_view kServiceLogTarget = "morvik_vodar_davezevo::service";

std::uint32_t control_of(std::uint32_t signal) {
  // Only SIGTERM and SIGHUP are put into the signal set, so every number other than SIGTERM is
  // SIGHUP, a parameter change.
  return signal == SIGTERM ? kControlStop : kControlParamChange;
}

class Dispatcher final : public ServiceContext {
 public:
  Dispatcher(UniqueFd signals, UniqueFd wake, const DispatcherOptions& options)
      : signals_(std::move(signals)),
        wake_(std::move(wake)),
        poll_(options.poll),
        pause_(std::string(kServiceLogTarget), "poll for service controls", options.pause) {}

  std::expected<void, std::string> register_control_handler(ControlHandler handler) override {
    // With no signal descriptor, registering fails, but dispatch still waits on the eventfd alone.
    if (!signals_) return component_error();
    {
      std::lock_guard lock(mutex_);
      handler_ = std::move(handler);
    }
    // Wakes dispatch so that controls queued before this registration reach the handler now.
    poke();
    return {};
  }

  std::expected<void, std::string> report_status(ServiceStatus status) override {
    const char* state = status == ServiceStatus::Running ? "READY=1" : "STOPPING=1";
    // sd_notify returns 0 when there is no notify socket and a negative number on error; both
    // count as failure.
    if (::sd_notify(0, state) <= 0) return component_error();
    return {};
  }

  void finished() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    poke();
  }

  // Until finished(): every signal becomes one control, delivered in order.
  void dispatch() {
    for (;;) {
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {signals_.get(), POLLIN, 0}};
      // A timeout of -1 waits with no limit; without a signal descriptor only the eventfd is
      // polled.
      if (poll_(fds, signals_ ? 2 : 1, -1) < 0) {
        // Nothing was read, but the end of the service is still looked at
        // below: a wait that keeps failing must not outlive it.
        pause_.after_failure(errno);
        // Cleared so that a failed wait reads from neither descriptor.
        fds[0].revents = fds[1].revents = 0;
      }
      if (fds[1].revents & POLLIN) {
        signalfd_siginfo info{};
        // A short read drops that signal.
        if (::read(signals_.get(), &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
          std::lock_guard lock(mutex_);
          pending_.push_back(control_of(info.ssi_signo));
        }
      }
      if (fds[0].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(wake_.get(), &count, sizeof(count));
      }
      ControlHandler handler;
      std::vector<std::uint32_t> controls;
      bool done;
      {
        std::lock_guard lock(mutex_);
        // Until a handler exists, controls stay in pending_ and none is lost.
        if (handler_) {
          handler = handler_;
          controls.swap(pending_);
        }
        done = done_;
      }
      // The handler runs outside the lock, so it may call back into the dispatcher without
      // deadlock; its result codes are ignored.
      for (std::uint32_t control : controls) (void)handler(control);
      // The controls taken in this round are delivered before returning; any read after finished()
      // are not.
      if (done) return;
    }
  }

 private:
  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof(one));
  }

  UniqueFd signals_;
  UniqueFd wake_;
  std::function<int(pollfd*, nfds_t, int)> poll_;
  RetryPause pause_;
  std::mutex mutex_;
  ControlHandler handler_;
  std::vector<std::uint32_t> pending_;
  bool done_ = false;
};

}  // namespace

std::expected<void, std::string> run_service_dispatcher(
    const std::function<void(ServiceContext&)>& service_main, const DispatcherOptions& options) {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  // The manager sets NOTIFY_SOCKET for a service that reports its status; without it nothing is
  // started.
  if (!socket || !*socket) return component_error();
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
  if (!wake) return component_error();

  // Blocked before the service thread exists, so only the signal descriptor sees them.
  sigset_t controls;
  sigemptyset(&controls);
  sigaddset(&controls, SIGTERM);
  sigaddset(&controls, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &controls, nullptr);
  Dispatcher dispatcher(UniqueFd(::signalfd(-1, &controls, SFD_CLOEXEC)), std::move(wake), options);

  // The lambda holds `dispatcher` by reference, which is safe because the thread is joined before
  // `dispatcher` leaves scope; finished() ends the dispatch loop.
  std::thread service([&] {
    service_main(dispatcher);
    dispatcher.finished();
  });
  dispatcher.dispatch();
  service.join();
  return {};
}

}  // namespace tuvra::platform
