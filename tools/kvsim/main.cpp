// kvsim <command> [args...]: runs the driver's platform and simulated world from the command line.
#include <string>
#include <vector>

#include "command.h"

int main(int argc, char** argv) { return kvsim::Main(std::vector<std::string>(argv + 1, argv + argc), kvsim::Io{}); }
