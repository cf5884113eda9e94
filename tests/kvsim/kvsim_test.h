// Runs kvsim subcommands in-process with their output captured, and the files they need.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command.h"

namespace kvsimtest {

struct Result {
  int rc = -1;
  std::string out, err;
};

inline std::string Drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char b[4096];
  for (std::size_t n; (n = std::fread(b, 1, sizeof b, f)) > 0;) s.append(b, n);
  std::fclose(f);
  return s;
}

inline Result Kvsim(const std::vector<std::string>& args) {
  kvsim::Io io{std::tmpfile(), std::tmpfile()};
  Result r;
  r.rc = kvsim::Main(args, io);
  r.out = Drain(io.out);
  r.err = Drain(io.err);
  return r;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file under the test's temporary folder holding `text`; its path.
inline std::string WriteTemp(const std::string& name, const std::string& text) {
  std::string path = ::testing::TempDir() + "kvsim_" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

inline std::string Capture(const std::string& name) { return std::string(KV_SHARED_DIR) + "/captures/" + name; }
inline bool HaveCaptures() { return std::ifstream(Capture("wpa2.eapol.cap")).good(); }

// The table rows of a command's output: lines starting with two spaces and a MAC address or a number.
inline std::vector<std::vector<std::string>> Rows(const std::string& out, bool (*is_row)(const std::string&)) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (!is_row(line)) continue;
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace kvsimtest
