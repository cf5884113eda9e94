// odrcheck: runs a link command, then compares the definitions that the linker folds into one
// (symbols bound WEAK or GNU_UNIQUE). Two object files that give one such name different
// definitions break the one-definition rule: the linker silently keeps one of them and the other
// file's code runs on it. Every clash is printed and the link fails (the output is removed, so that
// the next build links again). What is compared:
//   - data (inline variables, static data members of templates, static locals of inline functions,
//     guard variables): size, bytes and the target of every pointer in it;
//   - class metadata: a vtable's size and the functions in its slots (its typeinfo slot, empty under
//     -fno-rtti, is left out), typeinfo (bases and their offsets) and VTTs the same way;
//   - functions (inline functions, member functions defined in their class, template
//     instantiations): size, bytes and the target of every call and reference, between objects
//     that were compiled unoptimised (-O0) with the same code-generation options, as the objects
//     record them under -frecord-gcc-switches. An optimised body depends on what else its file
//     holds, and other options change the code on their own, so other bodies are not compared.
// An input it cannot read is refused (the link fails) instead of passed over: anything on the command
// line named .o or .a that is not a 64-bit ELF relocatable object or an archive of them, a thin
// archive (its members live elsewhere), an LTO object with no code (GCC's slim objects; clang's are
// bitcode).
//
//   odrcheck <compiler> <link arguments...>      (as CMake's <LANG>_LINKER_LAUNCHER)
//   odrcheck --check FILE.o|FILE.a...            (only the comparison)
//
// The inputs compared are the object files and archives on the command line (response files
// "@FILE" are read); every member of an archive is compared, linked or not.
#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One definition: where it comes from and what it holds.
struct Definition {
  std::string origin;  // "file.o" or "lib.a(member.o)"
  std::uint64_t size = 0;
  std::string content;  // bytes (empty for NOBITS) and, per relocation, its offset and target
  std::string options;  // functions: the code-generation options they were compiled with
};

class MappedFile {
 public:
  explicit MappedFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p != MAP_FAILED) {
        data_ = static_cast<const unsigned char*>(p);
        size_ = static_cast<std::size_t>(st.st_size);
      }
    }
    ::close(fd);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

std::string Demangle(const std::string& name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && d ? std::string(d.get()) : name;
}

// Vtables and construction vtables: their typeinfo slot holds a pointer under -frtti and nothing
// under -fno-rtti, so a pointer to typeinfo in them is not part of what is compared.
bool IsVtable(std::string_view name) { return name.rfind("_ZTV", 0) == 0 || name.rfind("_ZTC", 0) == 0; }

// The options of an object's .GCC.command.line that decide the code it holds (-f, -m, -O, -std and
// the language GCC names first), in order; empty when the object recorded none or when it was
// optimised, so that its functions are not compared.
std::string CodeOptions(std::string_view recorded) {
  std::string out;
  bool unoptimised = true;
  std::size_t at = 0;
  while (at < recorded.size()) {
    std::size_t end = at;
    while (end < recorded.size() && recorded[end] != ' ' && recorded[end] != '\0') ++end;
    const std::string_view w = recorded.substr(at, end - at);
    at = end + 1;
    if (w.empty()) continue;
    const bool kept = w.rfind("-f", 0) == 0 || w.rfind("-m", 0) == 0 || w.rfind("-O", 0) == 0 ||
                      w.rfind("-std", 0) == 0 || w.rfind("C++", 0) == 0 || w.rfind("C1", 0) == 0 || w.rfind("C2", 0) == 0;
    if (!kept || w.rfind("-frecord-", 0) == 0) continue;
    if (w.rfind("-O", 0) == 0) unoptimised = w == "-O0";
    out += w;
    out += ' ';
  }
  return unoptimised ? out : std::string();
}

// The string literal a pointer into section `s` at `off` names: the text up to its NUL in a
// mergeable string section, or in read-only data when every byte up to the NUL is printable
// (unoptimised builds put literals there); empty when it is not one.
std::string_view LiteralAt(const unsigned char* d, const Elf64_Shdr& s, std::uint64_t off) {
  if (s.sh_type == SHT_NOBITS || off >= s.sh_size || (s.sh_flags & (SHF_WRITE | SHF_EXECINSTR))) return {};
  const char* p = reinterpret_cast<const char*>(d + s.sh_offset + off);
  const std::size_t len = strnlen(p, s.sh_size - off);
  if (s.sh_flags & SHF_STRINGS) return std::string_view(p, len);
  if (len == s.sh_size - off) return {};
  for (std::size_t i = 0; i < len; ++i)
    if (!std::isprint(static_cast<unsigned char>(p[i]))) return {};
  return std::string_view(p, len);
}

class Checker {
 public:
  // Reads one ELF relocatable object; anything else is refused.
  void Object(const unsigned char* d, std::size_t n, const std::string& origin) {
    if (n >= 4 && std::memcmp(d, "BC\xC0\xDE", 4) == 0) return Refuse(origin, "LLVM bitcode (an LTO object), not ELF");
    if (n < sizeof(Elf64_Ehdr) || std::memcmp(d, ELFMAG, SELFMAG) != 0) return Refuse(origin, "not an ELF file");
    if (d[EI_CLASS] != ELFCLASS64) return Refuse(origin, "not a 64-bit ELF file");
    Elf64_Ehdr eh;
    std::memcpy(&eh, d, sizeof eh);
    if (eh.e_type != ET_REL) return Refuse(origin, "not a relocatable object");
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > n || eh.e_shnum > (n - eh.e_shoff) / sizeof(Elf64_Shdr) ||
        eh.e_shstrndx >= eh.e_shnum)
      return Refuse(origin, "malformed section headers");
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    if (eh.e_shnum) std::memcpy(sh.data(), d + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
    auto in_file = [&](const Elf64_Shdr& s) { return s.sh_type == SHT_NOBITS || (s.sh_offset <= n && s.sh_size <= n - s.sh_offset); };
    for (const auto& s : sh)
      if (!in_file(s)) return Refuse(origin, "a section outside the file");
    const Elf64_Shdr& names = sh[eh.e_shstrndx];
    auto section_name = [&](const Elf64_Shdr& s) -> std::string_view {
      if (names.sh_type == SHT_NOBITS || s.sh_name >= names.sh_size) return {};
      const char* p = reinterpret_cast<const char*>(d + names.sh_offset + s.sh_name);
      return std::string_view(p, strnlen(p, names.sh_size - s.sh_name));
    };
    bool lto = false;
    std::string options;
    for (const auto& s : sh) {
      const std::string_view name = section_name(s);
      if (name.rfind(".gnu.lto_", 0) == 0) lto = true;
      if (name == ".GCC.command.line" && s.sh_type != SHT_NOBITS)
        options = CodeOptions(std::string_view(reinterpret_cast<const char*>(d + s.sh_offset), s.sh_size));
    }
    for (std::size_t si = 0; si < sh.size(); ++si) {
      if (sh[si].sh_type != SHT_SYMTAB || sh[si].sh_entsize != sizeof(Elf64_Sym) || sh[si].sh_link >= sh.size()) continue;
      const Elf64_Shdr& strtab = sh[sh[si].sh_link];
      const char* strings = reinterpret_cast<const char*>(d + strtab.sh_offset);
      auto name_at = [&](std::uint32_t off) -> std::string_view {
        if (off >= strtab.sh_size) return {};
        return std::string_view(strings + off, strnlen(strings + off, strtab.sh_size - off));
      };
      const std::size_t count = sh[si].sh_size / sizeof(Elf64_Sym);
      std::vector<Elf64_Sym> syms(count);
      if (count) std::memcpy(syms.data(), d + sh[si].sh_offset, count * sizeof(Elf64_Sym));
      // Relocations by the section they apply to.
      std::map<std::size_t, std::vector<Elf64_Rela>> relas;
      for (const auto& r : sh) {
        if (r.sh_type != SHT_RELA || r.sh_link != si || r.sh_info >= sh.size() || r.sh_entsize != sizeof(Elf64_Rela)) continue;
        auto& list = relas[r.sh_info];
        const std::size_t k = r.sh_size / sizeof(Elf64_Rela);
        const std::size_t at = list.size();
        list.resize(at + k);
        if (k) std::memcpy(list.data() + at, d + r.sh_offset, k * sizeof(Elf64_Rela));
      }
      if (lto)
        for (const Elf64_Sym& s : syms)
          if (name_at(s.st_name) == "__gnu_lto_slim") return Refuse(origin, "an LTO object with no code (slim)");
      for (const Elf64_Sym& s : syms) {
        const unsigned bind = ELF64_ST_BIND(s.st_info), type = ELF64_ST_TYPE(s.st_info);
        if (bind != STB_WEAK && bind != STB_GNU_UNIQUE) continue;
        const bool function = type == STT_FUNC;
        if (type != STT_OBJECT && type != STT_TLS && !function) continue;
        // A function is compared only with functions compiled as it was (see the top).
        if (function && (options.empty() || s.st_size == 0)) continue;
        if (s.st_shndx == SHN_UNDEF || s.st_shndx >= SHN_LORESERVE || s.st_shndx >= sh.size()) continue;
        const std::string name(name_at(s.st_name));
        if (name.empty()) continue;
        const Elf64_Shdr& sec = sh[s.st_shndx];
        Definition def{origin, s.st_size, {}, function ? options : std::string()};
        {
          if (sec.sh_type != SHT_NOBITS && s.st_value <= sec.sh_size && s.st_size <= sec.sh_size - s.st_value)
            def.content.assign(reinterpret_cast<const char*>(d + sec.sh_offset + s.st_value), s.st_size);
          for (const Elf64_Rela& r : relas[s.st_shndx]) {
            if (r.r_offset < s.st_value || r.r_offset >= s.st_value + s.st_size) continue;
            const std::size_t ti = ELF64_R_SYM(r.r_info);
            if (ti >= syms.size()) continue;
            const Elf64_Sym& t = syms[ti];
            if (IsVtable(name) && name_at(t.st_name).rfind("_ZTI", 0) == 0) continue;
            std::ostringstream what;
            what << '|' << (r.r_offset - s.st_value) << ':' << ELF64_R_TYPE(r.r_info) << ':';
            if (ELF64_ST_TYPE(t.st_info) == STT_SECTION) {
              // A string literal is named by its text; other anonymous targets only by their kind.
              std::string_view text;
              if (t.st_shndx < sh.size()) text = LiteralAt(d, sh[t.st_shndx], static_cast<std::uint64_t>(r.r_addend));
              if (!text.empty())
                what << '"' << text << '"';
              else
                what << "section";
            } else {
              what << name_at(t.st_name) << '+' << r.r_addend;
            }
            def.content += what.str();
          }
        }
        defs_[name].push_back(std::move(def));
      }
    }
  }

  // A System V / GNU archive: every member is an object.
  void Archive(const unsigned char* d, std::size_t n, const std::string& path) {
    std::string_view long_names;
    std::size_t at = 8;
    while (at < n) {
      if (at + 60 > n || d[at + 58] != '`' || d[at + 59] != '\n') return Refuse(path, "a malformed archive member header");
      const char* h = reinterpret_cast<const char*>(d + at);
      std::string name(h, 16);
      const std::size_t size = std::strtoull(std::string(h + 48, 10).c_str(), nullptr, 10);
      at += 60;
      if (size > n - at) return Refuse(path, "an archive member past the end of the file");
      while (!name.empty() && name.back() == ' ') name.pop_back();
      if (name == "//") {
        long_names = std::string_view(reinterpret_cast<const char*>(d + at), size);
      } else if (name != "/" && name != "/SYM64/") {
        if (name.size() > 1 && name[0] == '/' && std::isdigit(static_cast<unsigned char>(name[1]))) {
          const std::size_t off = std::strtoull(name.c_str() + 1, nullptr, 10);
          if (off < long_names.size()) {
            std::string_view rest = long_names.substr(off);
            name = std::string(rest.substr(0, rest.find('\n')));
          }
        }
        if (!name.empty() && name.back() == '/') name.pop_back();
        Object(d + at, size, path + "(" + name + ")");
      }
      at += size + (size & 1);
    }
  }

  // An input that cannot be compared: named with the reason, and the check fails.
  void Refuse(const std::string& origin, const char* why) {
    std::fprintf(stderr, "odrcheck: %s: %s; it cannot be checked\n", origin.c_str(), why);
    ++refused_;
  }
  int refused() const { return refused_; }

  void File(const std::string& path) {
    MappedFile f(path);
    if (f.data() == nullptr) return Refuse(path, "not readable (or empty)");
    if (f.size() >= 8 && std::memcmp(f.data(), "!<thin>\n", 8) == 0)
      Refuse(path, "a thin archive (its members are not in it)");
    else if (f.size() >= 8 && std::memcmp(f.data(), "!<arch>\n", 8) == 0)
      Archive(f.data(), f.size(), path);
    else
      Object(f.data(), f.size(), path);
  }

  // Prints every clash; their number.
  int Report(const std::string& what) const {
    int clashes = 0;
    for (const auto& [name, defs] : defs_) {
      // Functions by the options they were compiled with: only bodies of one build are compared.
      std::map<std::string, std::map<std::pair<std::uint64_t, std::string>, std::vector<const Definition*>>> by_options;
      for (const Definition& d : defs) by_options[d.options][{d.size, d.content}].push_back(&d);
      for (const auto& [options, forms] : by_options) {
      if (forms.size() < 2) continue;
      ++clashes;
      std::fprintf(stderr, "odrcheck: %s: '%s' (%s) is defined %zu different ways:\n", what.c_str(), Demangle(name).c_str(),
                   name.c_str(), forms.size());
      for (const auto& [form, where] : forms) {
        std::fprintf(stderr, "  %llu bytes in %s", static_cast<unsigned long long>(form.first), where.front()->origin.c_str());
        if (where.size() > 1) std::fprintf(stderr, " and %zu more", where.size() - 1);
        std::fprintf(stderr, "\n");
      }
      }
    }
    return clashes;
  }

 private:
  std::map<std::string, std::vector<Definition>> defs_;
  int refused_ = 0;
};

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The arguments with response files ("@FILE", whitespace-separated) expanded.
std::vector<std::string> Expand(int argc, char** argv, int from) {
  std::vector<std::string> out;
  for (int i = from; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() > 1 && a[0] == '@') {
      std::ifstream in(a.substr(1));
      for (std::string w; in >> w;) out.push_back(w);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

int Check(const std::vector<std::string>& args, const std::string& what) {
  Checker c;
  std::set<std::string> seen;
  for (const std::string& a : args)
    if ((EndsWith(a, ".o") || EndsWith(a, ".a")) && seen.insert(a).second) c.File(a);
  const int clashes = c.Report(what);
  return clashes == 0 && c.refused() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: odrcheck <link command...> | odrcheck --check FILE...\n");
    return 2;
  }
  if (std::strcmp(argv[1], "--check") == 0) return Check(Expand(argc, argv, 2), "the inputs");

  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("odrcheck: fork");
    return 1;
  }
  if (pid == 0) {
    ::execvp(argv[1], argv + 1);
    std::perror("odrcheck: exec");
    _exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("odrcheck: wait");
      return 1;
    }
  }
  if (!WIFEXITED(status)) return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WEXITSTATUS(status) != 0) return WEXITSTATUS(status);

  const std::vector<std::string> args = Expand(argc, argv, 1);
  std::string output = "a.out";
  for (std::size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == "-o") output = args[i + 1];
  if (Check(args, output) == 0) return 0;
  std::fprintf(stderr, "odrcheck: %s: one-definition clashes or inputs it cannot check above; the output is removed\n",
               output.c_str());
  std::remove(output.c_str());
  return 1;
}
