// The screen helper: service mode by default, agent mode with "--agent".
#include "helper/entry.hpp"

int main(int argc, char** argv) { return tuvra::helper::helper_main(argc, argv); }
