// The program's entry and start-up: switches, logger, managed states, the
// shell with its window, tray and command bridge, and the event loop.
#pragma once

namespace tuvra {

// "--girdi-testi" anywhere in argv (argv[0] included) runs the input
// self-test and returns 0; otherwise runs the application.
int program_main(int argc, char** argv);
// Caps glibc's malloc arenas for the whole process. With one arena per busy
// thread, every stream leaves freed pages scattered over new arenas and
// resident memory climbs from session to session; a few shared arenas keep it
// flat. program_main calls it first; benchmarks call it to measure the same.
void limit_malloc_arenas();
// The application; returns the exit code once the event loop has ended and
// held input is released. The caller ends the process without clean-up
// handlers, since runtime tasks may still run.
int run(int argc, char** argv);

}  // namespace tuvra
