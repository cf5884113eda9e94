// Subcommands of kvsim. A subcommand lives in its own file and registers itself:
//   static const kvsim::Registration reg{"name", "one-line help", Run};
#pragma once

#include <string>
#include <vector>

namespace kvsim {

using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
  std::string name;
  std::string help;
  CommandFn run;
};

// All registered commands, sorted by name.
const std::vector<Command>& Commands();

struct Registration {
  Registration(std::string name, std::string help, CommandFn run);
};

}  // namespace kvsim
