/*
 * Waits the configured delay, presses and releases "u" and then "1" through a helper-forwarding
 * controller for a 1920x1080 monitor at the origin, then releases everything, ignoring every apply
 * result.
 */
#include "input/self_test.hpp"

#include <string>
#include <thread>

#include "input/controller.hpp"

namespace tuvra {

namespace {

// "1" gives "Digit1"; "u" gives "KeyU".
std::string code_for(char c) {
  if (c >= '0' && c <= '9') return std::string("Digit") + c;
  // Only lowercase letters are upper-cased: 'u' becomes "KeyU", while any other character is
  // appended as it is.
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return std::string("Key") + c;
}

}  // namespace

void run_input_self_test(const InputSelfTestConfig& config) {
  std::this_thread::sleep_for(config.delay);
  auto controller = InputController::new_with_helper(0, 0, 1920, 1080);
  if (!controller) return;
  for (char c : {'u', '1'}) {
    for (bool pressed : {true, false}) {
      (void)(*controller)
          ->apply(InputCommand::apply(InputEvent::Key{code_for(c), std::string(1, c), pressed}));
    }
  }
  (void)(*controller)->apply(InputCommand::release_all());
}

}  // namespace tuvra
