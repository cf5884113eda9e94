// Subcommands of kvsim. A subcommand lives in its own file and registers itself:
//   static const kvsim::Registration reg{"name", "one-line help", Run};
// Exit codes: 0 success, 1 the run failed or the driver's checks found something, 2 bad usage,
// 3 the input file was damaged (what could be read of it was used, and the run was clean).
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kvsim {

inline constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitDamaged = 3;

// Where a command writes: its report and its errors.
struct Io {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

using CommandFn = int (*)(const std::vector<std::string>& args, const Io& io);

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

// The whole program: `args` are argv[1..]. Unknown commands and `help` print the command list.
int Main(const std::vector<std::string>& args, const Io& io);

}  // namespace kvsim
