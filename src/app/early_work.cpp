#include "app/early_work.hpp"

#include "peer/gst_warm_up.hpp"
#include "peer/nat_traversal.hpp"
#include "session/join_work.hpp"

namespace tuvra {

void start_early_work() {
  set_join_work([] { look_up_public_ip_ahead(); });
  start_stack_warm_up();
}

}  // namespace tuvra
