// The program's entry and start-up: switches, logger, managed states, the
// shell with its window, tray and command bridge, and the event loop.
#pragma once

namespace tuvra {

// "--girdi-testi" anywhere in argv (argv[0] included) runs the input
// self-test and returns 0; otherwise runs the application.
int program_main(int argc, char** argv);
// The application; returns the exit code once the event loop has ended and
// held input is released. The caller ends the process without clean-up
// handlers, since runtime tasks may still run.
int run(int argc, char** argv);

}  // namespace tuvra
