#include "app/early_work.hpp"

#include "media/monitors.hpp"
#include "media/spare_encoder.hpp"
#include "peer/gst_warm_up.hpp"
#include "peer/join_work.hpp"
#include "peer/nat_traversal.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/runtime.hpp"
#include "session/stream_deps.hpp"

namespace tuvra {
namespace {

// The page offers the first monitor first, and an unattended stream takes it.
// Listing the monitors asks the X server, which may not answer.
void make_encoder_for_the_likely_monitor() {
  rt::post_may_hang([] {
    const std::vector<MonitorInfo> monitors = list_monitors();
    if (monitors.empty()) return;
    process_spare_encoder().prepare(monitors.front().width, monitors.front().height, kInitialBitrateKbps);
  });
}

}  // namespace

void start_early_work() {
  set_join_work([] {
    look_up_public_ip_ahead();
    make_encoder_for_the_likely_monitor();
  });
  start_stack_warm_up();
}

}  // namespace tuvra
