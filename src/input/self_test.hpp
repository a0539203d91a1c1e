// The input self-test of "--girdi-testi": after a pause that gives the person
// time to focus a text field, types "u" and "1" through a fresh controller
// (helper forwarding on), releases everything and returns.
#pragma once

#include <chrono>
#include <string_view>

namespace tuvra {

inline constexpr std::string_view kInputSelfTestSwitch = "--girdi-testi";

struct InputSelfTestConfig {
  std::chrono::milliseconds delay{5000};
};

// Silent: a controller that cannot be created ends the test without typing.
void run_input_self_test(const InputSelfTestConfig& config = {});

}  // namespace tuvra
