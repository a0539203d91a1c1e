// The program's main function: switches, logger, shell and event loop.
#pragma once

namespace tuvra {

int run(int argc, char** argv);

}  // namespace tuvra
