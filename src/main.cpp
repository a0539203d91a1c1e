#include <cstdio>
#include <cstdlib>

#include "app/run.hpp"

int main(int argc, char** argv) {
  int code = tuvra::program_main(argc, argv);
  // The runtime's threads are never joined: ending through exit() would run
  // the libraries' clean-up handlers (OpenSSL's among them) under a task that
  // still uses them. Everything of ours is written through by now.
  std::fflush(nullptr);
  std::_Exit(code);
}
