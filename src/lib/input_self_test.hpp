// The input self-test that "--girdi-testi" runs in place of the application.
#pragma once

namespace tuvra {

// Returns when the test is over; the process then exits with code 0.
void run_input_self_test();

}  // namespace tuvra
