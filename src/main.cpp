#include "lib/run.hpp"

int main(int argc, char** argv) { return tuvra::program_main(argc, argv); }
