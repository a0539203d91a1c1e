#include "lib/run.hpp"

int main(int argc, char** argv) { return tuvra::run(argc, argv); }
