// The desktop program's side of the helper socket, for the screen helper's
// tests. The tests place this program where the agent expects the desktop
// program (or anywhere else) and talk to it through its standard streams.
//
//   helper_test_client raw <socket>
//     Connects, says "connected" or "refused: <text>" on stdout, then copies
//     its standard input to the socket byte for byte until end of input.
//   helper_test_client controller <socket> <x> <y> <width> <height> [abrupt]
//     Runs an input controller for that rectangle with forwarding on and a
//     recording engine for local injection. Reads one input command (JSON)
//     per line and answers "forwarded" or "local" for each. At the end of
//     input it drops the controller, or with "abrupt" leaves without it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "input/controller.hpp"
#include "platform/helper_socket.hpp"
#include "support/recording_engine.hpp"

namespace {

int run_raw(const std::string& socket_path) {
  auto fd = tuvra::platform::connect_helper_socket(socket_path);
  if (!fd) {
    std::cout << "refused: " << fd.error() << std::endl;
    return 0;
  }
  std::cout << "connected" << std::endl;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
    if (n <= 0) return 0;
    if (auto written = tuvra::platform::write_all_within(
            fd->get(), std::string_view(buffer, static_cast<std::size_t>(n)), std::chrono::seconds(5));
        !written) {
      std::cout << "write failed: " << written.error() << std::endl;
      return 0;
    }
  }
}

int run_controller(int argc, char** argv) {
  if (argc < 7) return 2;
  auto local = std::make_shared<tuvra::test::RecordingEngine::Shared>();
  tuvra::set_input_controller_defaults(
      {[local]() -> std::expected<std::unique_ptr<tuvra::InputEngine>, std::string> {
         return std::make_unique<tuvra::test::RecordingEngine>(local);
       },
       tuvra::HelperLinkConfig{argv[2], std::chrono::seconds(5)}});
  auto controller = tuvra::InputController::new_with_helper(std::atoi(argv[3]), std::atoi(argv[4]),
                                                            static_cast<std::uint32_t>(std::atol(argv[5])),
                                                            static_cast<std::uint32_t>(std::atol(argv[6])));
  if (!controller) return 3;
  const bool abrupt = argc > 7 && std::string(argv[7]) == "abrupt";
  std::string line;
  while (std::getline(std::cin, line)) {
    auto command = tuvra::parse_input_command(line);
    if (!command) {
      std::cout << "bad command: " << command.error() << std::endl;
      continue;
    }
    std::size_t before;
    {
      std::lock_guard lock(local->mutex);
      before = local->trace.size();
    }
    (void)(*controller)->apply(*command);
    std::lock_guard lock(local->mutex);
    std::cout << (local->trace.size() == before ? "forwarded" : "local") << std::endl;
  }
  if (abrupt) ::_exit(0);
  controller->reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "raw") return run_raw(argv[2]);
  if (argc >= 3 && std::string(argv[1]) == "controller") return run_controller(argc, argv);
  return 2;
}
