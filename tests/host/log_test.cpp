// The host's JSON log through a whole life on one chip (the lines do not depend on the chip): OID
// requests with their type, lengths, answered counts and final status (a pended one logged when it
// completes), and the life-cycle calls in order, so that the log alone shows what the operating
// system did; the same seed gives the same lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "testbed.h"

namespace {

// A flat JSON object as key/value texts in order (strings without their quotes). The lines these
// tests read carry no nested objects.
using Fields = std::vector<std::pair<std::string, std::string>>;

Fields Parse(const std::string& line) {
  Fields f;
  std::size_t i = 1;
  while (i < line.size() && line[i] == '"') {
    const std::size_t key_end = line.find('"', i + 1);
    std::string key = line.substr(i + 1, key_end - i - 1);
    i = key_end + 2;  // past '":'
    std::string value;
    if (line[i] == '"') {
      const std::size_t end = line.find('"', i + 1);
      value = line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      const std::size_t end = line.find_first_of(",}", i);
      value = line.substr(i, end - i);
      i = end;
    }
    f.emplace_back(std::move(key), std::move(value));
    if (line[i] == ',') ++i;
  }
  return f;
}

std::string Get(const Fields& f, const std::string& key) {
  for (const auto& [k, v] : f)
    if (k == key) return v;
  return "<missing " + key + ">";
}

bool IsHostCall(const std::string& event) { return event != "status" && event.rfind("contract_", 0) != 0; }

struct Life {
  std::vector<std::string> lines;
  kvhost::OidResult address, short_list, filter, dot11_reset, private_query;
  std::vector<NDIS_OID> supported;
};

Life LiveOnce(std::uint64_t seed) {
  kvhost::TestbedOptions o;
  o.chip = 0x3302;
  o.seed = seed;
  kvhost::Testbed bed(o);
  Life r;
  EXPECT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  kvhost::HostAdapter& a = *bed.adapter();
  r.supported = a.attributes().supported_oids;
  r.address = a.Query(OID_DOT11_CURRENT_ADDRESS, 6);
  r.short_list = a.Query(OID_GEN_SUPPORTED_LIST, 4);
  r.filter = a.SetPacketFilter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);
  r.dot11_reset = a.ResetRequest(dot11_reset_type_phy_and_mac, true);
  r.private_query = a.Query(0xFF500000u, 0);
  EXPECT_EQ(a.Pause(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(a.Reset(), NDIS_STATUS_SUCCESS);
  bed.TearDown();
  EXPECT_TRUE(bed.findings().clean());
  r.lines = bed.host().log_lines();
  return r;
}

// What the operating system's rules say of the order, checked from the lines alone: nothing
// reaches an adapter before it is initialised or after its halt (until initialised again), pause
// and restart alternate, nothing is logged for an adapter after its removal, nor at all after the
// driver's unload. One text per breach.
std::vector<std::string> Audit(const std::vector<std::string>& lines) {
  std::vector<std::string> breaches;
  std::map<std::string, std::string> state;  // adapter -> halted, paused, running, removed
  bool unloaded = false;
  for (const std::string& line : lines) {
    const Fields f = Parse(line);
    const std::string event = Get(f, "event"), adapter = Get(f, "adapter");
    if (unloaded) breaches.push_back(event + " after unload");
    if (event == "load" || event == "unload") {
      unloaded = event == "unload";
      continue;
    }
    std::string& s = state.try_emplace(adapter, "halted").first->second;
    if (s == "removed") breaches.push_back(event + " after removal");
    if (event == "initialize") {
      if (s != "halted") breaches.push_back("initialize while " + s);
      if (Get(f, "status") == "NDIS_STATUS_SUCCESS") s = "paused";
    } else if (event == "restart" || event == "pause") {
      const std::string from = event == "restart" ? "paused" : "running";
      if (s != from) breaches.push_back(event + " while " + s);
      if (Get(f, "status") == "NDIS_STATUS_SUCCESS") s = event == "restart" ? "running" : "paused";
    } else if (event == "halt") {
      if (s != "paused") breaches.push_back("halt while " + s);
      s = "halted";
    } else if (event == "remove") {
      if (s != "halted") breaches.push_back("remove while " + s);
      s = "removed";
    } else if (s == "halted" && IsHostCall(event) && event != "error_log") {
      breaches.push_back(event + " while halted");
    }
  }
  return breaches;
}

TEST(HostLog, RequestsAndLifeCycleAppearInOrderWithTheirAnswers) {
  const Life r = LiveOnce(7);
  std::vector<Fields> calls;
  for (const std::string& line : r.lines) {
    Fields f = Parse(line);
    if (IsHostCall(Get(f, "event"))) calls.push_back(std::move(f));
  }
  // event, then the fields that must read so.
  const std::vector<Fields> expected = {
      {{"event", "load"}, {"adapter", ""}, {"driver", "kvwlan"}, {"status", "NDIS_STATUS_SUCCESS"}},
      {{"event", "initialize"}, {"status", "NDIS_STATUS_SUCCESS"}, {"state", "paused"}},
      {{"event", "restart"}, {"status", "NDIS_STATUS_SUCCESS"}, {"state", "running"}},
      {{"event", "oid_request"}, {"oid", "OID_DOT11_CURRENT_ADDRESS"}, {"value", "0x0D010702"}, {"type", "query"},
       {"port", "0"}, {"buffer_length", "6"}, {"input_length", "0"}, {"bytes_written", "6"},
       {"status", "NDIS_STATUS_SUCCESS"}, {"status_value", "0x00000000"}, {"pended", "false"}},
      {{"event", "oid_request"}, {"oid", "OID_GEN_SUPPORTED_LIST"}, {"type", "query"}, {"buffer_length", "4"},
       {"bytes_written", std::to_string(r.short_list.bytes_written)},
       {"bytes_needed", std::to_string(r.short_list.bytes_needed)},
       {"status", kvhost::ResultName(r.short_list.status)}, {"pended", "false"}},
      {{"event", "oid_request"}, {"oid", "OID_GEN_CURRENT_PACKET_FILTER"}, {"type", "set"}, {"buffer_length", "4"},
       {"input_length", "4"}, {"bytes_read", "4"}, {"bytes_written", "0"}, {"status", "NDIS_STATUS_SUCCESS"}},
      {{"event", "oid_request"}, {"oid", "OID_DOT11_RESET_REQUEST"}, {"type", "method"},
       {"buffer_length", std::to_string(std::max(sizeof(DOT11_STATUS_INDICATION), sizeof(DOT11_RESET_REQUEST)))},
       {"input_length", std::to_string(sizeof(DOT11_RESET_REQUEST))},
       {"bytes_read", std::to_string(sizeof(DOT11_RESET_REQUEST))},
       {"bytes_written", std::to_string(sizeof(DOT11_STATUS_INDICATION))}, {"status", "NDIS_STATUS_SUCCESS"},
       {"pended", "true"}},
      {{"event", "oid_request"}, {"oid", "0xFF500000"}, {"value", "0xFF500000"}, {"type", "query"},
       {"buffer_length", "0"}, {"status", kvhost::ResultName(r.private_query.status)}},
      {{"event", "pause"}, {"status", "NDIS_STATUS_SUCCESS"}, {"state", "paused"}},
      {{"event", "restart"}, {"status", "NDIS_STATUS_SUCCESS"}, {"state", "running"}},
      {{"event", "reset"}, {"status", "NDIS_STATUS_SUCCESS"}, {"addressing_reset", "false"}, {"pended", "true"}},
      {{"event", "pause"}, {"status", "NDIS_STATUS_SUCCESS"}, {"state", "paused"}},
      {{"event", "halt"}, {"action", "NdisHaltDeviceDisabled"}, {"state", "halted"}},
      {{"event", "remove"}, {"adapter", "wlan0"}},
      {{"event", "unload"}, {"adapter", ""}, {"driver", "kvwlan"}},
  };
  ASSERT_EQ(calls.size(), expected.size()) << ::testing::PrintToString(r.lines);
  for (std::size_t i = 0; i < expected.size(); ++i)
    for (const auto& [key, value] : expected[i]) EXPECT_EQ(Get(calls[i], key), value) << i << " " << key;

  // The answers the log reports are the ones the requests returned.
  EXPECT_EQ(r.address.status, NDIS_STATUS_SUCCESS);
  EXPECT_NE(r.short_list.status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.short_list.bytes_needed, 4u * r.supported.size());
  EXPECT_TRUE(r.dot11_reset.pended);

  // Field names and order of a request line; a pended request was asked for before it completed.
  std::vector<std::string> keys;
  for (const auto& kv : calls[6]) keys.push_back(kv.first);
  const std::vector<std::string> request_keys = {
      "t", "adapter", "event", "oid", "value", "type", "port", "request_id", "buffer_length", "input_length",
      "bytes_written", "bytes_read", "bytes_needed", "status", "status_value", "pended", "issued"};
  EXPECT_EQ(keys, request_keys);
  for (const Fields& f : calls) {
    if (Get(f, "event") == "oid_request" || Get(f, "event") == "reset") {
      EXPECT_LE(std::stoull(Get(f, "issued")), std::stoull(Get(f, "t")));
    }
  }

  EXPECT_EQ(Audit(r.lines), std::vector<std::string>{});
}

TEST(HostLog, AuditFindsCallsOutsideTheLifeCycle) {
  const std::vector<std::string> lines = {
      R"({"t":0,"adapter":"","event":"load","driver":"kvwlan","status":"NDIS_STATUS_SUCCESS"})",
      R"({"t":1,"adapter":"wlan0","event":"oid_request","oid":"OID_GEN_LINK_SPEED"})",
      R"({"t":2,"adapter":"wlan0","event":"initialize","status":"NDIS_STATUS_SUCCESS","state":"paused"})",
      R"({"t":3,"adapter":"wlan0","event":"halt","action":"NdisHaltDeviceDisabled","state":"halted"})",
      R"({"t":4,"adapter":"wlan0","event":"reset","status":"NDIS_STATUS_SUCCESS"})",
      R"({"t":5,"adapter":"wlan0","event":"remove"})",
      R"({"t":6,"adapter":"","event":"unload","driver":"kvwlan"})",
      R"({"t":7,"adapter":"wlan0","event":"status","code":"NDIS_STATUS_LINK_STATE"})",
  };
  const std::vector<std::string> expected = {"oid_request while halted", "reset while halted", "status after unload",
                                             "status after removal"};
  EXPECT_EQ(Audit(lines), expected);
}

// After a surprise removal the host pauses, then halts with the action the operating system
// passes for a device that left the bus.
TEST(HostLog, HaltAfterASurpriseRemovalSaysSo) {
  kvhost::TestbedOptions o;
  o.chip = 0x3301;
  kvhost::Testbed bed(o);
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  bed.adapter()->SurpriseRemove();
  bed.TearDown();
  std::vector<std::string> events;
  for (const std::string& line : bed.host().log_lines()) {
    const Fields f = Parse(line);
    const std::string event = Get(f, "event");
    if (event == "surprise_removal" || event == "pause" || event == "halt")
      events.push_back(event == "halt" ? event + " " + Get(f, "action") : event);
  }
  const std::vector<std::string> expected = {"surprise_removal", "pause", "halt NdisHaltDeviceSurpriseRemoved"};
  EXPECT_EQ(events, expected);
  EXPECT_EQ(Audit(bed.host().log_lines()), std::vector<std::string>{});
}

TEST(HostLog, SameSeedGivesTheSameLines) {
  const Life a = LiveOnce(11), b = LiveOnce(11);
  EXPECT_FALSE(a.lines.empty());
  EXPECT_EQ(a.lines, b.lines);
}

// Every OID the miniport announces is logged by name, except its private ones (no names of the
// operating system's), which are logged in hex.
TEST(HostLog, AnnouncedOidsAreLoggedByName) {
  const Life r = LiveOnce(1);
  ASSERT_FALSE(r.supported.empty());
  for (NDIS_OID oid : r.supported) {
    const bool vendor = oid >= 0xFF000000u || oid == 0xFD020202u;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", oid);
    EXPECT_EQ(plat::ndis::OidName(oid) == hex, vendor) << hex;
  }
}

}  // namespace
