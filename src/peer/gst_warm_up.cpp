#include "peer/gst_warm_up.hpp"

#include <fmt/format.h>
#include <pthread.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "peer/gst_util.hpp"
#include "rt/oneshot.hpp"
#include "rt/timeout.hpp"

namespace tuvra {
namespace {

using Outcome = std::expected<void, std::string>;

// The elements a peer's pipeline holds, or that the stack makes as it answers
// the viewer's offer and opens the data channels. Making one loads its plugin;
// the first DTLS decoder of the process makes the certificate every later one
// reuses. A name the installed stack lacks is passed over: the peer's own
// construction reports what it misses.
constexpr const char* kStreamElements[] = {
    "webrtcbin",     "appsrc",          "nicesrc",    "nicesink",      "dtlssrtpenc", "dtlssrtpdec",
    "dtlssrtpdemux", "srtpenc",         "srtpdec",    "rtpbin",        "rtpsession",  "rtpssrcdemux",
    "rtpptdemux",    "rtpjitterbuffer", "rtprtxsend", "rtprtxreceive", "rtpstorage",  "rtpfunnel",
    "sctpenc",       "sctpdec",         "queue",      "funnel",        "capsfilter",  "fakesink",
};

struct WarmUp {
  std::mutex mutex;
  // When the work began; nothing before.
  std::optional<std::chrono::steady_clock::time_point> started_at;
  std::optional<Outcome> outcome;
  std::vector<rt::OneshotSender<Outcome>> waiters;
  std::function<Outcome()> work = warm_up_stack;
};

WarmUp& warm_up() {
  // Never destroyed: the thread may still run while the process exits.
  static WarmUp* instance = new WarmUp;
  return *instance;
}

void run_work(std::function<Outcome()> work) {
  pthread_setname_np(pthread_self(), "stack-warm-up");
  Outcome outcome;
  try {
    outcome = work();
  } catch (const std::exception& e) {
    outcome = std::unexpected(std::string(e.what()));
  }
  std::vector<rt::OneshotSender<Outcome>> waiters;
  {
    WarmUp& w = warm_up();
    std::lock_guard lock(w.mutex);
    w.outcome = outcome;
    waiters.swap(w.waiters);
  }
  for (auto& waiter : waiters) (void)std::move(waiter).send(outcome);
}

// Under the lock.
void start_locked(WarmUp& w) {
  if (w.started_at) return;
  w.started_at = std::chrono::steady_clock::now();
  std::thread(run_work, w.work).detach();
}

Outcome not_ready_within(rt::Duration limit) {
  return std::unexpected(fmt::format("the WebRTC stack's set-up has not finished within {} ms",
                                     std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
}

}  // namespace

std::expected<void, std::string> warm_up_stack() {
  if (auto init = gst::ensure_initialised(); !init) return init;
  for (const char* name : kStreamElements) {
    if (GstElement* element = gst_element_factory_make(name, nullptr)) {
      gst_object_ref_sink(element);
      gst_object_unref(element);
    }
  }
  return {};
}

void start_stack_warm_up() {
  WarmUp& w = warm_up();
  std::lock_guard lock(w.mutex);
  start_locked(w);
}

rt::Task<std::expected<void, std::string>> stack_ready(rt::Duration limit) {
  auto [tx, rx] = rt::oneshot<Outcome>();
  rt::Duration left{};
  {
    WarmUp& w = warm_up();
    std::lock_guard lock(w.mutex);
    if (w.outcome) co_return *w.outcome;
    start_locked(w);
    left = *w.started_at + limit - std::chrono::steady_clock::now();
    if (left <= rt::Duration::zero()) co_return not_ready_within(limit);
    // A waiter that gives up leaves its sender here; the work's thread finds
    // it closed when it ends and drops the outcome there.
    w.waiters.push_back(std::move(tx));
  }
  auto outcome = co_await rt::timeout(left, rx.recv());
  if (!outcome) co_return not_ready_within(limit);
  if (!*outcome) co_return std::unexpected(std::string("the WebRTC stack could not be readied"));
  co_return std::move(**outcome);
}

void set_stack_warm_up_work(std::function<std::expected<void, std::string>()> work) {
  WarmUp& w = warm_up();
  std::lock_guard lock(w.mutex);
  if (!w.started_at) w.work = std::move(work);
}

}  // namespace tuvra
