// The screen helper: service mode by default, agent mode with "--agent".
#include "bin/morvik_vodar_davezevo/entry.hpp"

int main(int argc, char** argv) { return tuvra::helper::helper_main(argc, argv); }
