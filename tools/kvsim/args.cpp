#include "args.h"

#include <cerrno>
#include <cstdlib>

#include "testbed.h"

namespace kvsim {

std::string Args::Get(const std::string& name, const std::string& fallback) const {
  auto it = values_.find(name);
  return it == values_.end() || it->second.empty() ? fallback : it->second.back();
}

const std::vector<std::string>& Args::All(const std::string& name) const {
  static const std::vector<std::string> none;
  auto it = values_.find(name);
  return it == values_.end() ? none : it->second;
}

void PrintUsage(const Usage& u, std::FILE* to) {
  std::fprintf(to, "usage: kvsim %s %s\n\n%s\n", u.command.c_str(), u.synopsis.c_str(), u.description.c_str());
  if (!u.options.empty()) std::fprintf(to, "\noptions:\n");
  for (const OptionRule& o : u.options) {
    std::string left = "--" + o.name + (o.value.empty() ? "" : " " + o.value);
    std::string help = o.help;
    if (o.kind == Opt::Required) help += " (required)";
    if (o.kind == Opt::Repeated) help += " (may be repeated)";
    std::fprintf(to, "  %-22s %s\n", left.c_str(), help.c_str());
  }
  std::fprintf(to, "  %-22s %s\n", "--help", "this text");
  if (!u.example.empty()) std::fprintf(to, "\nexample:\n  %s\n", u.example.c_str());
}

int UsageError(const Usage& u, const Io& io, const std::string& message) {
  std::fprintf(io.err, "kvsim %s: %s\nusage: kvsim %s %s\n(kvsim %s --help for details)\n", u.command.c_str(),
               message.c_str(), u.command.c_str(), u.synopsis.c_str(), u.command.c_str());
  return kExitUsage;
}

bool Parse(const Usage& u, const std::vector<std::string>& args, const Io& io, Args* out, int* exit_code) {
  *out = Args{};
  auto fail = [&](const std::string& message) {
    *exit_code = UsageError(u, io, message);
    return false;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(u, io.out);
      *exit_code = kExitOk;
      return false;
    }
    if (arg.size() > 2 && arg.compare(0, 2, "--") == 0) {
      std::string name = arg.substr(2), value;
      bool inline_value = false;
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
        inline_value = true;
      }
      const OptionRule* option = nullptr;
      for (const OptionRule& o : u.options)
        if (o.name == name) option = &o;
      if (option == nullptr) return fail("unknown option --" + name);
      if (option->value.empty()) {
        if (inline_value) return fail("--" + name + " takes no value");
      } else if (!inline_value) {
        if (i + 1 >= args.size()) return fail("--" + name + " needs a value (" + option->value + ")");
        value = args[++i];
      }
      auto& slot = out->values_[name];
      if (!slot.empty() && option->kind != Opt::Repeated) return fail("--" + name + " given twice");
      slot.push_back(value);
      continue;
    }
    if (arg == "--") {
      for (++i; i < args.size(); ++i) out->operands_.push_back(args[i]);
      break;
    }
    if (arg.size() > 1 && arg[0] == '-') return fail("unknown option " + arg);
    out->operands_.push_back(arg);
  }
  for (const OptionRule& o : u.options)
    if (o.kind == Opt::Required && !out->Has(o.name)) return fail("missing --" + o.name + " " + o.value);
  if (out->operands_.size() < u.min_operands) return fail("missing operand");
  if (out->operands_.size() > u.max_operands) return fail("unexpected operand '" + out->operands_[u.max_operands] + "'");
  return true;
}

std::optional<std::uint64_t> ParseNumber(const std::string& text, std::uint64_t min, std::uint64_t max) {
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || end == text.c_str() || *end != '\0' || v < min || v > max) return std::nullopt;
  return v;
}

std::optional<std::uint16_t> ChipArg(const Usage& u, const Args& a, const Io& io) {
  const std::string name = a.Get("chip");
  const std::uint16_t chip = kvhost::ChipFromName(name);
  if (chip == 0) {
    UsageError(u, io, "unknown chip '" + Printable(name) + "' (kv3301, kv3302 or kv3303)");
    return std::nullopt;
  }
  return chip;
}

std::optional<std::uint64_t> SeedArg(const Usage& u, const Args& a, const Io& io) {
  if (!a.Has("seed")) return 1;
  auto v = ParseNumber(a.Get("seed"), 0, UINT64_MAX);
  if (!v) UsageError(u, io, "--seed: a whole number expected, not '" + Printable(a.Get("seed")) + "'");
  return v;
}

std::optional<ChipAndSeed> ChipAndSeedArgs(const Usage& u, const Args& a, const Io& io) {
  auto chip = ChipArg(u, a, io);
  if (!chip) return std::nullopt;
  auto seed = SeedArg(u, a, io);
  if (!seed) return std::nullopt;
  return ChipAndSeed{*chip, *seed};
}

std::optional<sim::WorldDesc> WorldArg(const Usage& u, const Args& a, const Io& io) {
  const std::string path = a.Get("world");
  std::string error;
  auto w = sim::LoadWorld(path, &error);
  if (!w) std::fprintf(io.err, "kvsim %s: world %s: %s\n", u.command.c_str(), path.c_str(), error.c_str());
  return w;
}

std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char b[5];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

}  // namespace kvsim
