#include "command.h"

#include <algorithm>

namespace kvsim {

namespace {
std::vector<Command>& Table() {
  static std::vector<Command> table;
  return table;
}

void Usage(std::FILE* to) {
  std::fprintf(to, "usage: kvsim <command> [args...]   (kvsim <command> --help for its options)\n\ncommands:\n");
  for (const auto& c : Commands()) std::fprintf(to, "  %-10s %s\n", c.name.c_str(), c.help.c_str());
}
}  // namespace

const std::vector<Command>& Commands() { return Table(); }

Registration::Registration(std::string name, std::string help, CommandFn run) {
  auto& t = Table();
  t.push_back(Command{std::move(name), std::move(help), run});
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
}

int Main(const std::vector<std::string>& args, const Io& io) {
  if (args.empty()) {
    Usage(io.err);
    return kExitUsage;
  }
  if (args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    Usage(io.out);
    return kExitOk;
  }
  for (const auto& c : Commands())
    if (c.name == args[0]) return c.run(std::vector<std::string>(args.begin() + 1, args.end()), io);
  std::fprintf(io.err, "kvsim: unknown command '%s'\n", args[0].c_str());
  Usage(io.err);
  return kExitUsage;
}

}  // namespace kvsim
