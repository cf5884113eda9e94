// Argument parsing shared by the subcommands: `--name value`, `--name=value`, flags, positional
// operands, `--help`; and the values several commands take (chip, seed, world file).
//
//   static const kvsim::Usage kUsage{"scan", "--world FILE --chip C [--seed N]", "Scans ...",
//       {{"world", "FILE", "world description (JSON)", kvsim::Opt::Required}, ...}};
//   kvsim::Args a;
//   if (int rc; !kvsim::Parse(kUsage, args, io, &a, &rc)) return rc;   // --help or a bad argument
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "world/scenario.h"

namespace kvsim {

enum class Opt { Optional, Required, Repeated };

struct OptionRule {
  std::string name;   // without the leading "--"
  std::string value;  // the value's placeholder ("FILE"); empty for a flag
  std::string help;
  Opt kind = Opt::Optional;
};

struct Usage {
  std::string command;
  std::string synopsis;     // after "kvsim <command> "
  std::string description;  // a paragraph, printed under the synopsis
  std::vector<OptionRule> options;
  std::size_t min_operands = 0, max_operands = 0;
  std::string example;      // one command line, printed last
};

class Args {
 public:
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  // The last value given (a flag's is "").
  std::string Get(const std::string& name, const std::string& fallback = "") const;
  const std::vector<std::string>& All(const std::string& name) const;
  const std::vector<std::string>& operands() const { return operands_; }

 private:
  friend bool Parse(const Usage&, const std::vector<std::string>&, const Io&, Args*, int*);
  std::map<std::string, std::vector<std::string>> values_;
  std::vector<std::string> operands_;
};

// Prints the command's help to `to`.
void PrintUsage(const Usage& usage, std::FILE* to);
// False when the command should stop: after --help (*exit_code 0) or after printing what was
// wrong with the arguments and the synopsis to io.err (*exit_code kExitUsage).
bool Parse(const Usage& usage, const std::vector<std::string>& args, const Io& io, Args* out, int* exit_code);

// "kvsim <command>: <message>" on io.err; returns kExitUsage.
int UsageError(const Usage& usage, const Io& io, const std::string& message);

// --chip: the chip's device number, or nullopt after UsageError.
std::optional<std::uint16_t> ChipArg(const Usage& usage, const Args& a, const Io& io);
// --seed (default 1): a decimal or 0x number, or nullopt after UsageError.
std::optional<std::uint64_t> SeedArg(const Usage& usage, const Args& a, const Io& io);
// --chip and --seed together, as every command that runs the driver takes them; nullopt after
// UsageError.
struct ChipAndSeed {
  std::uint16_t chip;
  std::uint64_t seed;
};
std::optional<ChipAndSeed> ChipAndSeedArgs(const Usage& usage, const Args& a, const Io& io);
// --world: the description, or nullopt after an error naming the file and what is wrong.
std::optional<sim::WorldDesc> WorldArg(const Usage& usage, const Args& a, const Io& io);
// A whole unsigned number in [min, max]; nullopt when the text is anything else.
std::optional<std::uint64_t> ParseNumber(const std::string& text, std::uint64_t min, std::uint64_t max);

// Text safe to print: bytes outside printable ASCII as \xNN.
std::string Printable(const std::string& text);

}  // namespace kvsim
