// What the subcommands print: the BSS table, statuses by name, the driver checks at the end of
// a run; and the files they write.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "args.h"
#include "command.h"
#include "testbed.h"

namespace kvsim {

// A file opened for writing, closed at the end of the run.
class LogFile {
 public:
  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  // False (with a message naming the file on io.err) when it cannot be written.
  bool Open(const std::string& path, const Usage& usage, const Io& io);
  std::FILE* get() const { return file_; }

 private:
  std::FILE* file_ = nullptr;
};

// "NDIS_STATUS_FAILURE (0xC0000001)".
std::string StatusText(NDIS_STATUS status);

// "WPA2", "WPA", "WPA/WPA2", "WEP", "open".
std::string SecurityText(const kvhost::BssInfo& b);
// As the operating system lists networks: strongest link quality first, then signal, SSID, BSSID.
std::vector<kvhost::BssInfo> SortedAsShown(std::vector<kvhost::BssInfo> list);
// BSSID, SSID, channel, signal (dBm and link quality), security, type; one line a network.
void PrintBssTable(const std::vector<kvhost::BssInfo>& list, std::FILE* out);

// One line of an 802.11 frame: its type by name, sender and receiver, the flags that matter
// ("beacon 00:0c:41:82:b2:55 -> ff:ff:ff:ff:ff:ff ssid \"linksys\"", "data ... protected").
std::string DescribeFrame(const std::vector<unsigned char>& frame);

// "driver checks: clean" on io.out, or every finding on io.err; true when clean.
bool PrintFindings(const kvhost::TestbedFindings& f, const Io& io);

// The testbed of --chip, --seed, --world and --log, with the driver loaded and the adapter
// plugged in and started; `log` holds the log file open for it. Null after saying why, with the
// exit status in *rc (an adapter that did not start is torn down and its checks printed).
std::unique_ptr<kvhost::Testbed> StartTestbed(const Usage& usage, const Args& a, const Io& io, LogFile* log, int* rc);

}  // namespace kvsim
