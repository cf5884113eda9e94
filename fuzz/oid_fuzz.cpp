// OID requests into the real miniport through the simulated host, the whole driver below it on one
// of the three chips: queries, sets and methods with OIDs from the miniport's supported list
// and random ones, information buffers of 0 to 600 bytes (each its own allocation), with pause,
// restart, reset and a sleep and wake between them. Oracle: BytesWritten and BytesRead inside the
// buffer, BytesNeeded above the length on a short answer, no host contract violation or verifier
// finding; an input with bit 7 of byte 0 set, and every 500th, ends with an unload, which must
// leave no pool block.
//
// Input: byte 0: bits 0-1 the chip (KV3301, KV3302, KV3303, KV3302), bit 7 as above; then records: op (bits 0-2: query, set, method, pause,
// restart, reset, sleep and wake, query), OID (byte: an index into the supported list; 0xFF: the
// next four bytes are the OID), length (2 bytes LE, % 601), then that many buffer bytes (what the
// input lacks is zero).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_coverage.h"
#include "fuzz_stats.h"
#include "testbed.h"

namespace {

struct Env {
  std::unique_ptr<kvhost::Testbed> bed;
  std::vector<NDIS_OID> supported;
  std::size_t violations = 0;
  unsigned chips_up = 0;  // a bit per chip brought up before in this process

  void Up(std::uint16_t chip) {
    kvhost::TestbedOptions o;
    o.chip = chip;
    o.registry = kvhost::kSmallRings;
    bed = std::make_unique<kvhost::Testbed>(o);
    if (bed->BringUp() != NDIS_STATUS_SUCCESS) Fail("bring-up");
    {
      supported.clear();
      const kvhost::OidResult r = bed->adapter()->Query(OID_GEN_SUPPORTED_LIST, 4096);
      if (r.status != NDIS_STATUS_SUCCESS) Fail("supported list");
      for (ULONG i = 0; i + 4 <= r.bytes_written; i += 4) {
        NDIS_OID oid;
        std::memcpy(&oid, r.data.data() + i, 4);
        if (oid != OID_PNP_SET_POWER) supported.push_back(oid);  // NDIS sends it, through SetPower
      }
    }
    violations = 0;
  }
  void Down() {
    bed->TearDown();
    const kvhost::TestbedFindings f = bed->findings();
    if (f.leaked_blocks != 0) Fail("pool blocks left at unload");
    Check();
    bed.reset();
  }
  void Check() {
    const kvhost::TestbedFindings f = bed->findings();
    if (!f.verifier_findings.empty()) {
      std::fprintf(stderr, "%s\n", f.verifier_findings.front().c_str());
      Fail("verifier finding");
    }
    if (f.contract_violations.size() != violations) {
      std::fprintf(stderr, "%s\n", f.contract_violations.back().c_str());
      Fail("host contract violation");
    }
  }
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "OID target: %s\n", what);
    std::abort();
  }
};

Env& TheEnv() {
  static Env* env = new Env;  // kept to the end of the process, like the adapter
  return *env;
}

fuzzstats::Counter g_requests("requests"), g_success("requests answered with success"),
    g_short("short answers with BytesNeeded"), g_pended("requests that pended"), g_life("pause, reset or power steps"),
    g_unloads("unloads without a leak");

// A short answer of a query or method: the buffer is too short for the answer (a set's
// INVALID_LENGTH may also mean a length that does not match the contents).
bool ShortAnswer(int op, NDIS_STATUS s) {
  return op != 1 && (s == NDIS_STATUS_INVALID_LENGTH || s == NDIS_STATUS_BUFFER_OVERFLOW);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 4096) return 0;
  static const std::uint16_t kChip[4] = {0x3301, 0x3302, 0x3303, 0x3302};
  const std::uint16_t chip = kChip[data[0] & 3];
  Env& e = TheEnv();
  // A change of chip costs this input an unload and a bring-up: the harness's work, not the
  // input's, except the first on each chip.
  if (e.bed && e.bed->chip() != chip) {
    e.Down();
    const unsigned bit = 1u << (chip & 0xF);
    if ((e.chips_up & bit) != 0) fuzzstats::ForgetCoverage();
  }
  if (!e.bed) {
    e.chips_up |= 1u << (chip & 0xF);
    e.Up(chip);
  }
  // The same scheduling and fault draws for this input whether the adapter is fresh or kept.
  e.bed->machine().Reseed(e.bed->options().seed);
  kvhost::HostAdapter& a = *e.bed->adapter();
  bool paused = false;
  std::size_t at = 1;
  for (int records = 0; records < 8 && at + 4 <= size; ++records) {
    const int op = data[at] & 7;
    NDIS_OID oid = e.supported[data[at + 1] % e.supported.size()];
    at += 2;
    if (data[at - 1] == 0xFF && at + 4 <= size) {
      std::memcpy(&oid, data + at, 4);
      at += 4;
      if (oid == OID_PNP_SET_POWER) oid = OID_PNP_QUERY_POWER;
    }
    if (at + 2 > size) break;
    const ULONG length = (data[at] | ULONG{data[at + 1]} << 8) % 601;
    at += 2;
    std::vector<UCHAR> buffer(length, 0);
    const std::size_t take = std::min<std::size_t>(length, size - at);
    if (take != 0) std::memcpy(buffer.data(), data + at, take);
    at += take;

    kvhost::OidResult r;
    switch (op) {
      case 3:
        if (!paused) paused = a.Pause() == NDIS_STATUS_SUCCESS;
        ++g_life;
        continue;
      case 4:
        if (paused) paused = a.Restart() != NDIS_STATUS_SUCCESS;
        ++g_life;
        continue;
      case 5:
        a.Reset();
        ++g_life;
        continue;
      case 6:
        a.SetPower(NdisDeviceStateD3);
        a.SetPower(NdisDeviceStateD0);
        ++g_life;
        continue;
      case 1:
        r = a.Set(oid, buffer);
        if (r.bytes_read > length) Env::Fail("BytesRead past the buffer");
        break;
      case 2: {
        const ULONG input = static_cast<ULONG>(take);
        r = a.Method(oid, buffer.data(), input, length);
        if (r.bytes_written > length || r.bytes_read > length) Env::Fail("method answer past the buffer");
        break;
      }
      default:
        r = a.Query(oid, length);
        if (r.bytes_written > length) Env::Fail("BytesWritten past the buffer");
        break;
    }
    ++g_requests;
    if (r.status == NDIS_STATUS_SUCCESS) ++g_success;
    if (r.pended) ++g_pended;
    // A multicast list query whose length is not a whole number of addresses is refused for its
    // shape, not for its size: no length would be "needed" for it.
    const bool misshapen_list = op != 1 && op != 2 && length % 6 != 0 &&
                                (oid == OID_DOT11_MULTICAST_LIST || oid == OID_802_3_MULTICAST_LIST);
    // A method's short answer may be for its input (the bytes the record held), not its buffer.
    const bool short_input = op == 2 && r.bytes_needed > take;
    if (ShortAnswer(op, r.status) && !misshapen_list) {
      if (r.bytes_needed <= length && !short_input) {
        std::fprintf(stderr, "OID 0x%08X, %s of %u bytes: status 0x%08X with BytesNeeded %u\n", oid,
                     op == 1 ? "set" : op == 2 ? "method" : "query", length, r.status, r.bytes_needed);
        Env::Fail("short answer without a larger BytesNeeded");
      }
      ++g_short;
    }
    e.Check();
  }
  if (paused) a.Restart();
  e.Check();
  // An unload and a fresh bring-up when asked and after every 500 inputs: both here, so that the
  // next input starts on an adapter up and idle and their paths are this input's.
  static unsigned inputs = 0;
  if ((data[0] & 0x80) != 0 || ++inputs % 500 == 0) {
    e.Down();
    ++g_unloads;
    e.Up(chip);
  }
  return 0;
}
