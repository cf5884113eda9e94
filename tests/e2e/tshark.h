// tshark as an outside reader of capture files: its dissection of each frame as tab-separated
// fields. Tests that need it fail when it is missing (CI installs it with scripts/install-deps);
// KV_NO_TSHARK=1 in the environment turns them into skips.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#ifndef KV_TSHARK
#define KV_TSHARK "tshark"
#endif

namespace tshark {

inline bool Disabled() {
  const char* v = std::getenv("KV_NO_TSHARK");
  return v != nullptr && *v != 0 && std::string(v) != "0";
}

// The text between single quotes for the shell.
inline std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs `command`; its standard output, or nullopt (and `error`, with what it wrote on standard
// error) when it could not run or failed.
inline std::optional<std::string> Output(const std::string& command, std::string* error) {
  char errors[] = "/tmp/kv_tshark_XXXXXX";
  const int fd = mkstemp(errors);
  if (fd < 0) {
    *error = "cannot make a temporary file";
    return std::nullopt;
  }
  close(fd);
  std::FILE* p = popen((command + " 2>" + errors).c_str(), "r");
  if (p == nullptr) {
    *error = "cannot run: " + command;
    return std::nullopt;
  }
  std::string out;
  char b[4096];
  for (std::size_t n; (n = std::fread(b, 1, sizeof b, p)) > 0;) out.append(b, n);
  const int status = pclose(p);
  std::stringstream err;
  err << std::ifstream(errors).rdbuf();
  std::remove(errors);
  if (status != 0) {
    *error = command + " exited with " + std::to_string(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status)) +
             ": " + err.str().substr(0, 2000);
    return std::nullopt;
  }
  return out;
}

// The installed version line, or nullopt when tshark cannot run.
inline std::optional<std::string> Version(std::string* error) {
  auto out = Output(std::string(KV_TSHARK) + " --version", error);
  if (!out) return std::nullopt;
  return out->substr(0, out->find('\n'));
}

// One frame's fields, in the order asked.
using Row = std::vector<std::string>;

// tshark -r FILE OPTIONS... -T fields -e FIELD..., one row per frame (multiple occurrences of a
// field joined by ','); nullopt (and `error`) when tshark fails.
inline std::optional<std::vector<Row>> Fields(const std::string& file, const std::vector<std::string>& options,
                                              const std::vector<std::string>& fields, std::string* error) {
  std::string cmd = std::string(KV_TSHARK) + " -n -r " + Quote(file);
  for (const auto& o : options) cmd += " " + Quote(o);
  cmd += " -T fields -E separator=/t -E occurrence=a -E aggregator=,";
  for (const auto& f : fields) cmd += " -e " + Quote(f);
  auto out = Output(cmd, error);
  if (!out) return std::nullopt;
  std::vector<Row> rows;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    Row row;
    std::size_t at = 0;
    for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) row.push_back(line.substr(at, tab - at));
    row.push_back(line.substr(at));
    row.resize(fields.size());
    rows.push_back(std::move(row));
  }
  return rows;
}

// The options that have tshark decrypt: "wpa-pwd" with "PASSPHRASE:SSID", or "wep" with the
// key in hex.
inline std::vector<std::string> DecryptOptions(const std::string& type, const std::string& key) {
  return {"-o", "wlan.enable_decryption:TRUE", "-o", "uat:80211_keys:\"" + type + "\",\"" + key + "\""};
}

}  // namespace tshark

// In a test body: skips under KV_NO_TSHARK, fails when tshark cannot run.
#define KV_REQUIRE_TSHARK()                                                                              \
  do {                                                                                                   \
    if (::tshark::Disabled()) GTEST_SKIP() << "KV_NO_TSHARK is set";                                     \
    std::string tshark_error_;                                                                           \
    ASSERT_TRUE(::tshark::Version(&tshark_error_))                                                       \
        << "tshark is needed (Debian package tshark, installed by scripts/install-deps; KV_NO_TSHARK=1 " \
           "skips): "                                                                                    \
        << tshark_error_;                                                                                \
  } while (0)
