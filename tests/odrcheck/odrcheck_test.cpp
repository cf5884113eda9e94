// The one-definition check, run on objects compiled here: each clash it is meant to see fails the
// link (the tool names the definition and removes the output), the clean pair links, and an input
// it cannot read is refused rather than passed over.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The static's initialiser runs once, so every file of this process shares one directory. mkdtemp
// rewrites the template in place, which is why it is a local array and not a literal.
std::string Dir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/kv-odrcheck-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d != nullptr ? d : "/tmp");
  }();
  return dir;
}

// The stream is a temporary that closes at the end of its statement, so the text is on disk before
// a compiler or the tool opens the path. An existing file of that name is replaced.
std::string Write(const std::string& name, const std::string& text) {
  const std::string path = Dir() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

struct Outcome {
  // Stays -1 until a command's status has been stored.
  int rc = -1;
  std::string err;
};

// Runs the command to its end and captures only its standard error. The log file is the same for
// each call and is overwritten, so the text is read into the result before returning.
Outcome Shell(const std::string& command) {
  const std::string log = Dir() + "/stderr.txt";
  const int st = std::system((command + " 2>" + log).c_str());
  Outcome r;
  // A shell that did not exit normally, for instance one ended by a signal, counts as 128 and so
  // as a failure.
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
  std::ifstream in(log);
  std::stringstream ss;
  ss << in.rdbuf();
  r.err = ss.str();
  return r;
}

// Compiles one source unoptimised, with the options recorded as the project's objects are.
std::string Compile(const std::string& name, const std::string& text, const std::string& flags = "") {
  const std::string src = Write(name + ".cpp", text), obj = Dir() + "/" + name + ".o";
  // Without optimisation the calls to inline functions are not expanded, so each object carries
  // its own copy of the definition for the tool to compare. Extra flags come after -O0 and can
  // therefore override it. The path is returned even when the compile failed, with the failure
  // already recorded.
  const Outcome r = Shell(std::string(KV_CXX) + " -std=c++20 -O0 -frecord-gcc-switches " + flags + " -c " + src + " -o " + obj);
  EXPECT_EQ(r.rc, 0) << name << ": " << r.err;
  return obj;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Links the objects through the tool, as the build does.
Outcome Link(const std::vector<std::string>& objects, const std::string& output) {
  std::string command = std::string(KV_ODRCHECK) + " " + KV_CXX;
  for (const std::string& o : objects) command += " " + o;
  ::unlink(output.c_str());
  // The old output is gone by now, so a file found there afterwards was made by this link.
  return Shell(command + " -o " + output);
}

// Added to the second source of a pair only, since a program may hold just one main.
constexpr const char* kMain = "int main() { return 0; }\n";

TEST(OdrCheck, ClashingPairsFailTheLinkAndACleanPairLinks) {
  // The users have different names, a_use and b_use, so the inline definitions are all that the
  // two objects share, and a linker alone would keep one copy silently. In the layout case,
  // Second() has the same name in both but reads offset 4 in the first object and offset 0 in the
  // second.
  struct Case {
    const char* what;
    const char* first;
    const char* second;
    const char* named;  // the definition the tool names; nullptr: the pair is clean
  } cases[] = {
      {"one inline function, two bodies", "inline int kv_f(int x) { return x + 1; }\nint a_use(int x) { return kv_f(x); }\n",
       "inline int kv_f(int x) { return x + 2; }\nint b_use(int x) { return kv_f(x); }\n", "'kv_f(int)'"},
      {"one class, two layouts",
       "struct Pair { int first, second; int Second() const { return second; } };\nint a_use(Pair& p) { return p.Second(); }\n",
       "struct Pair { int second, first; int Second() const { return second; } };\nint b_use(Pair& p) { return p.Second(); }\n",
       "'Pair::Second() const'"},
      {"one class, two sets of virtual functions",
       "struct V { virtual int F() { return 1; } virtual int G() { return 2; } };\nint a_use() { V v; return v.F(); }\n",
       "struct V { virtual int G() { return 2; } virtual int F() { return 1; } };\nint b_use() { V v; return v.G(); }\n",
       "'vtable for V'"},
      {"one inline variable, two values", "inline int kv_v = 1;\nint a_use() { return kv_v; }\n",
       "inline int kv_v = 2;\nint b_use() { return kv_v; }\n", "'kv_v'"},
      {"one definition of each in both",
       "struct V { virtual int F() { return 1; } };\ninline int kv_f(int x) { return x + 1; }\ninline int kv_v = 1;\n"
       "int a_use() { V v; return v.F() + kv_f(kv_v); }\n",
       "struct V { virtual int F() { return 1; } };\ninline int kv_f(int x) { return x + 1; }\ninline int kv_v = 1;\n"
       "int b_use() { V v; return v.F() + kv_f(kv_v); }\n",
       nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The tag keeps the cases apart in the shared directory: the first one uses c0a, c0b and
    // c0.out.
    const std::string tag = "c" + std::to_string(n++);
    const std::string a = Compile(tag + "a", c.first), b = Compile(tag + "b", std::string(c.second) + kMain);
    const std::string out = Dir() + "/" + tag + ".out";
    const Outcome r = Link({a, b}, out);
    if (c.named == nullptr) {
      EXPECT_EQ(r.rc, 0) << c.what << ": " << r.err;
      EXPECT_TRUE(Exists(out)) << c.what;
      // A clean link has to be silent as well as successful, so a stray warning fails here.
      EXPECT_EQ(r.err, "") << c.what;
    } else {
      EXPECT_NE(r.rc, 0) << c.what << ": the link passed";
      EXPECT_NE(r.err.find(c.named), std::string::npos) << c.what << ": " << r.err;
      // Ties the failure to the check itself; a compiler or linker error would also give a nonzero
      // status.
      EXPECT_NE(r.err.find("defined 2 different ways"), std::string::npos) << c.what << ": " << r.err;
      EXPECT_FALSE(Exists(out)) << c.what << ": the output of a failed check is removed";
    }
  }
}

// The same class and functions built with and without exceptions and typeinfo: the vtable's
// typeinfo slot and the bodies built with other options are not a clash.
TEST(OdrCheck, OtherOptionsAreNoClash) {
  const char* source = "struct V { virtual int F() { return 1; } virtual ~V() {} };\ninline int kv_f(int x) { return x + 1; }\n";
  // Only this object is built without exceptions and typeinfo; the other takes the compiler's
  // defaults. The class and kv_f come from the same text in both.
  const std::string a = Compile("opt_a", std::string(source) + "int a_use() { V v; return v.F() + kv_f(1); }\n",
                                "-fno-exceptions -fno-rtti");
  const std::string b = Compile("opt_b", std::string(source) + "int b_use() { V v; return v.F() + kv_f(2); }\n" + kMain);
  const Outcome r = Link({a, b}, Dir() + "/opt.out");
  EXPECT_EQ(r.rc, 0) << r.err;
}

TEST(OdrCheck, InputsItCannotReadAreRefused) {
  const std::string obj = Compile("plain", "inline int kv_v = 1;\nint use() { return kv_v; }\n");
  const std::string text = Write("notes.txt", "not an object\n");
  const std::string thin = Dir() + "/thin.a", bad = Dir() + "/bad.a";
  // The T makes a thin archive, which records the paths of its members and not their contents.
  ASSERT_EQ(Shell(std::string(KV_AR) + " rcT " + thin + " " + obj).rc, 0);
  // The first member is a good object, so the refusal has to come from looking at the later one,
  // and the message must name it inside the archive.
  ASSERT_EQ(Shell(std::string(KV_AR) + " rc " + bad + " " + obj + " " + text).rc, 0);
  const std::string fake = Write("fake.o", "not an object either\n");
  struct Case {
    std::string input;
    const char* reason;
  } cases[] = {
      {thin, "a thin archive"},
      {bad, "bad.a(notes.txt): not an ELF file"},
      {fake, "fake.o: not an ELF file"},
      {Dir() + "/missing.o", "not readable"},
  };
  for (const Case& c : cases) {
    // The good object is listed first, so reading it must not hide the bad input after it. With
    // --check no compiler command is given and nothing is linked.
    const Outcome r = Shell(std::string(KV_ODRCHECK) + " --check " + obj + " " + c.input);
    EXPECT_NE(r.rc, 0) << c.input << ": accepted";
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.input << ": " << r.err;
  }
  // An LTO object holds no code to compare (GCC's slim object; clang's is bitcode).
  const std::string src = Write("lto.cpp", "inline int kv_v = 1;\nint use() { return kv_v; }\n");
  ASSERT_EQ(Shell(std::string(KV_CXX) + " -flto -c " + src + " -o " + Dir() + "/lto.o").rc, 0);
  const Outcome r = Shell(std::string(KV_ODRCHECK) + " --check " + Dir() + "/lto.o");
  EXPECT_NE(r.rc, 0) << "an LTO object was accepted";
  EXPECT_NE(r.err.find("LTO"), std::string::npos) << r.err;
  // The clean object alone passes.
  EXPECT_EQ(Shell(std::string(KV_ODRCHECK) + " --check " + obj).rc, 0);
}

}  // namespace
