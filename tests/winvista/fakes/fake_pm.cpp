/*
 * Answers the calls that the miniport's power, wake-up and private-OID code makes into the 802.11
 * layer and the driver core. The answers come from one process-wide record reached through P(): a
 * test sets its fields, drives the miniport and reads back the fields and the recorded calls.
 * Functions that go through Call() are recorded, some with one argument appended, and those that
 * return its result take their status from it. Plain getters leave no record. The settings outlive
 * a single test, so ResetPm() has to run between tests that change them.
 */
#include "fake_pm.h"

#include <cstring>
#include <string>

#include "fakes.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"
#include "winvista/mp_radio.h"

namespace fake {
// A function-local static is built on first use, so callers do not depend on the initialisation
// order of other globals.
Pm& P() {
  static Pm p;
  return p;
}
// Assigning a fresh record restores the header's defaults, such as listBytes = 40, and empties
// both pattern lists.
void ResetPm() { P() = Pm{}; }
}  // namespace fake

using fake::Call;
using fake::P;

namespace {
// Arg("kyr_set_radio_mode", 2) gives "kyr_set_radio_mode:2"; the number is in decimal, and tests
// must match that text.
std::string Arg(const char* name, ULONG v) { return std::string(name) + ":" + std::to_string(v); }
}  // namespace

// ---- 802.11 layer ----
BOOLEAN Hw11IsWakeUpSupported(ieee80211_ic*) { return P().wakeSupported ? TRUE : FALSE; }
void Hw11SetWakeUpEnable(ieee80211_ic*, ULONG flags) {
  Call(Arg("Hw11SetWakeUpEnable", flags));
  // Bit 1 selects the result: flags 2 or 3 store 3, flags 0 or 1 store 1.
  P().wakeFlags = (flags & 2) ? 3 : 1;
}
ULONG Hw11QueryWakeUpReason(ieee80211_ic*) { return P().wakeReason; }
// Weak: binaries with the shared MIB fakes or the real radio state change take those.
__attribute__((weak)) USHORT Hw11QueryCurrentRegDomain(ieee80211_ic*) { return (USHORT)P().regDomain; }
__attribute__((weak)) NDIS_STATUS Hw11QueryCountryString(ieee80211_ic*, UCHAR* out) {
  // Copies exactly three characters without a terminator, so the caller's buffer needs room for
  // three bytes.
  std::memcpy(out, P().country.data(), 3);
  return Call("Hw11QueryCountryString");
}
NDIS_STATUS Hw11SetRegulatoryDomainOverride(ieee80211_ic*, ULONG value) {
  return Call(Arg("Hw11SetRegulatoryDomainOverride", value));
}
NDIS_STATUS Hw11SetTxPowerLevel(ieee80211_ic*, ULONG value) { return Call(Arg("Hw11SetTxPowerLevel", value)); }
NDIS_STATUS Hw11QueryChannelList(ieee80211_ic*, PVOID out, ULONG capacity, ULONG* written, ULONG* needed) {
  Call(Arg("Hw11QueryChannelList", capacity));
  // With listBytes = 40, a capacity of 16 writes 16 bytes, reports 40 needed and answers overflow;
  // a capacity of 40 succeeds.
  const ULONG n = capacity < P().listBytes ? capacity : P().listBytes;
  std::memset(out, 0xC7, n);
  *written = n;
  *needed = P().listBytes;
  return capacity < P().listBytes ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}

// ---- driver core ----
ULONG kyr_wow_add_pattern(kyr_softc*, const UCHAR* pattern, ULONG pattern_len, const UCHAR* mask, ULONG mask_len,
                          ULONG flag) {
  Call(Arg("kyr_wow_add_pattern", flag));
  // A refused add leaves both lists alone. Pattern and mask are appended together, so equal
  // indices belong together.
  if (P().addAnswer == 0) {
    P().patterns.emplace_back(pattern, pattern + pattern_len);
    P().masks.emplace_back(mask, mask + mask_len);
  }
  return P().addAnswer;
}
ULONG kyr_wow_remove_pattern(kyr_softc*, const UCHAR* pattern, ULONG pattern_len, const UCHAR*, ULONG) {
  Call("kyr_wow_remove_pattern");
  const std::vector<UCHAR> p(pattern, pattern + pattern_len);
  for (size_t i = 0; i < P().patterns.size(); i++)
    if (P().patterns[i] == p) {
      P().patterns.erase(P().patterns.begin() + (long)i);
      P().masks.erase(P().masks.begin() + (long)i);
      break;
    }
  return P().removeAnswer;
}
LONG kyr_get_bss_ack_rssi(ieee80211_vap*) { return P().ackRssi; }
ULONG kyr_get_bss_tx_rate(ieee80211_vap*) { return P().txRate; }
LONG kyr_node_get_rssi(ieee80211_node*) { return P().rssi; }
// Points into the shared record, so a value the test changes later shows through a pointer
// obtained earlier.
ULONG* kyr_hw_get_stats(kyr_softc*) { return P().stats.data(); }
signed char* kyr_hw_get_counters(kyr_softc*) { return P().counters.data(); }
NTSTATUS kyr_set_radio_mode(kyr_softc*, ULONG mode) { return Call(Arg("kyr_set_radio_mode", mode)); }
NTSTATUS kyr_pktlog_start(kyr_softc*) { return Call("kyr_pktlog_start"); }
NTSTATUS kyr_pktlog_read_header(kyr_softc*, PVOID buf, ULONG len, PULONG written, PULONG needed) {
  Call("kyr_pktlog_read_header");
  // A short buffer sets only the needed size and a full one only the written size; the other
  // output keeps the caller's value.
  if (len < 8) {
    *needed = 8;
    return NDIS_STATUS_BUFFER_OVERFLOW;
  }
  std::memset(buf, 0x11, 8);
  *written = 8;
  return NDIS_STATUS_SUCCESS;
}
NTSTATUS kyr_pktlog_read(kyr_softc*, PVOID buf, ULONG len, PULONG written, PULONG needed) {
  Call("kyr_pktlog_read");
  const ULONG n = len < P().logBytes ? len : P().logBytes;
  // The three log readers fill with different bytes, 0x11, 0x22 and 0x33, so a test can tell which
  // one produced the data.
  std::memset(buf, 0x22, n);
  *written = n;
  *needed = P().logBytes;
  return n < P().logBytes ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}
NTSTATUS kyr_pktlog_read_all(kyr_softc*, PVOID buf, ULONG len, PULONG written, PULONG needed) {
  Call(Arg("kyr_pktlog_read_all", len));
  // A length of 12 against 20 log bytes writes 12, reports 20 needed and answers overflow.
  const ULONG n = len < P().logBytes ? len : P().logBytes;
  std::memset(buf, 0x33, n);
  *written = n;
  *needed = P().logBytes;
  return n < P().logBytes ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}

// ---- the OID layer's radio change (not built yet) ----
__attribute__((weak)) void MpRadioStateChange(PMP_ADAPTER, ULONG on) { Call(Arg("MpRadioStateChange", on)); }
