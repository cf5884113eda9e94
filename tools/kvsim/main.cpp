// kvsim <command> [args...]: runs the driver's platform and simulated world from the command line.
#include <cstdio>
#include <cstring>

#include "command.h"

namespace {

void Usage() {
  std::printf("usage: kvsim <command> [args...]\n\ncommands:\n");
  for (const auto& c : kvsim::Commands()) std::printf("  %-12s %s\n", c.name.c_str(), c.help.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "help") == 0 || std::strcmp(argv[1], "--help") == 0) {
    Usage();
    return argc < 2 ? 2 : 0;
  }
  for (const auto& c : kvsim::Commands()) {
    if (c.name == argv[1]) return c.run(std::vector<std::string>(argv + 2, argv + argc));
  }
  std::fprintf(stderr, "kvsim: unknown command '%s'\n", argv[1]);
  Usage();
  return 2;
}
