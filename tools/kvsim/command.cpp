#include "command.h"

#include <algorithm>

namespace kvsim {

namespace {
std::vector<Command>& Table() {
  static std::vector<Command> table;
  return table;
}
}  // namespace

const std::vector<Command>& Commands() { return Table(); }

Registration::Registration(std::string name, std::string help, CommandFn run) {
  auto& t = Table();
  t.push_back(Command{std::move(name), std::move(help), run});
  std::sort(t.begin(), t.end(), [](const Command& a, const Command& b) { return a.name < b.name; });
}

}  // namespace kvsim
