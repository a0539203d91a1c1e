#include "helper/entry.hpp"

#include "helper/agent.hpp"
#include "helper/service.hpp"

namespace tuvra::helper {

bool agent_mode(std::span<const char* const> args) {
  for (const char* arg : args) {
    if (arg && kAgentSwitch == arg) return true;
  }
  return false;
}

int helper_main(int argc, const char* const* argv) {
  if (agent_mode(std::span(argv, static_cast<std::size_t>(argc)))) {
    run_agent();
    return 0;
  }
  auto dispatched =
      platform::run_service_dispatcher([](platform::ServiceContext& context) { service_main(context); });
  if (!dispatched) platform::write_stderr_line(std::string(kServiceStartFailed) + dispatched.error());
  return 0;
}

}  // namespace tuvra::helper
