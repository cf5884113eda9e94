/*
 * Drives an NDIS miniport driver through its entry points inside a simulated machine and judges
 * what it answers. Host loads the driver, owns the adapters and runs handler calls in a machine
 * context through RunPassive; HostAdapter issues requests, sends, resets and halts, and takes the
 * driver's callbacks. Those callbacks store results in the adapter's maps and queues, then wake
 * blocked host code. Answers and indications go through the Check functions, whose findings are
 * logged as violations or warnings. The expected order is load, add, initialize, restart, traffic,
 * halt, unload; once the run has ended, RunPassive refuses further calls.
 */
#include "host.h"

#include <platform/ke.h>
#include <platform/usbspec.h>
#include <platform/verifier.h>
#include <platform/wdf.h>

#include "host_text.h"
#include "usb/usb_device.h"
#include "world/json.h"

#include <cstddef>
#include <cstring>

namespace kvhost {

// Six bytes print as 17 characters and a terminator, so the buffer of 24 is enough. The caller
// must pass at least six readable bytes.
std::string MacText(const UCHAR* m) {
  char b[24];
  std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

namespace {

// Build allocates the send contexts with this tag and FreeSent frees them with it; the two must
// agree.
constexpr ULONG kHostPoolTag = 0x7473486B;  // 'kHst'

using sim::json::Record;
using sim::json::Text;

// The length comes from the driver, so it is cut to the size of the array: a claimed length of 40
// still reads only 32 bytes. An SSID has no terminator, hence the explicit length.
Record Ssid(const DOT11_SSID& s) {
  ULONG n = s.uSSIDLength > DOT11_SSID_MAX_LENGTH ? DOT11_SSID_MAX_LENGTH : s.uSSIDLength;
  return Text(std::string_view(reinterpret_cast<const char*>(s.ucSSID), n));
}

// Gives 0 when no machine exists, so that log lines can still be made outside a machine's life.
plat::VTime Now() { return plat::Machine::Exists() ? plat::Machine::Current().Now() : 0; }

// The fields of one line, `b`'s after `a`'s.
Record operator+(Record a, const Record& b) {
  // A key present in both records ends up with the value from `b`. `a` is a copy, so the caller's
  // record does not change.
  for (auto it = b.begin(); it != b.end(); ++it) a[it.key()] = it.value();
  return a;
}

// The fields every line starts with.
Record Head(const std::string& adapter, const char* event) {
  // Lines about the host as a whole, such as "load" and "run_ended", pass an empty adapter name.
  return {{"t", Now()}, {"adapter", Text(adapter)}, {"event", event}};
}

// The raw value goes beside the name, so a status can be identified even when its name says
// little.
Record StatusFields(NDIS_STATUS s) { return {{"status", Text(ResultName(s))}, {"status_value", Hex32((ULONG)s)}}; }

Record StateField(const plat::ndis::Adapter& a) { return {{"state", plat::ndis::StateName(a.state())}}; }

const char* RequestTypeName(NDIS_REQUEST_TYPE type) {
  switch (type) {
    case NdisRequestQueryInformation: return "query";
    case NdisRequestSetInformation: return "set";
    case NdisRequestQueryStatistics: return "query_statistics";
    case NdisRequestMethod: return "method";
    default: return "other";
  }
}

std::string HaltActionName(NDIS_HALT_ACTION action) {
  switch (action) {
    case NdisHaltDeviceDisabled: return "NdisHaltDeviceDisabled";
    case NdisHaltDeviceInstanceDeInitialized: return "NdisHaltDeviceInstanceDeInitialized";
    case NdisHaltDevicePoweredDown: return "NdisHaltDevicePoweredDown";
    case NdisHaltDeviceSurpriseRemoved: return "NdisHaltDeviceSurpriseRemoved";
    case NdisHaltDeviceFailed: return "NdisHaltDeviceFailed";
    case NdisHaltDeviceInitializationFailed: return "NdisHaltDeviceInitializationFailed";
    case NdisHaltDeviceStopped: return "NdisHaltDeviceStopped";
  }
  // A value that none of the cases lists is written as its number.
  return std::to_string((int)action);
}

// Must hold before a driver's buffer is viewed as a T. A longer buffer passes too, because some
// records are followed by a list or other data.
template <class T>
bool Fits(ULONG size) {
  return size >= sizeof(T);
}

}  // namespace

std::string ResultName(NDIS_STATUS status) {
  // Codes a miniport answers with that are not NDIS status names of their own.
  struct Row {
    NDIS_STATUS status;
    const char* name;
  };
  static constexpr Row kRows[] = {
      {STATUS_INVALID_DEVICE_STATE, "STATUS_INVALID_DEVICE_STATE"},
      {NDIS_STATUS_INVALID_PARAMETER, "NDIS_STATUS_INVALID_PARAMETER"},
      {NDIS_STATUS_ADAPTER_NOT_FOUND, "NDIS_STATUS_ADAPTER_NOT_FOUND"},
      {STATUS_NOT_FOUND, "STATUS_NOT_FOUND"},
      {STATUS_NO_SUCH_DEVICE, "STATUS_NO_SUCH_DEVICE"},
      {STATUS_INVALID_DEVICE_REQUEST, "STATUS_INVALID_DEVICE_REQUEST"},
      {STATUS_BUFFER_TOO_SMALL, "STATUS_BUFFER_TOO_SMALL"},
      {STATUS_CANCELLED, "STATUS_CANCELLED"},
      {STATUS_NDIS_ADAPTER_NOT_READY, "STATUS_NDIS_ADAPTER_NOT_READY"},
      {STATUS_NDIS_LOW_POWER_STATE, "STATUS_NDIS_LOW_POWER_STATE"},
      {STATUS_NDIS_INDICATION_REQUIRED, "STATUS_NDIS_INDICATION_REQUIRED"},
      {STATUS_NDIS_DOT11_AUTO_CONFIG_ENABLED, "STATUS_NDIS_DOT11_AUTO_CONFIG_ENABLED"},
  };
  // The table is searched first, so its name wins for a code that StatusName may also know.
  for (const Row& r : kRows)
    if (r.status == status) return r.name;
  return plat::ndis::StatusName(status);
}

std::string ErrorCodeName(NDIS_ERROR_CODE code) {
  switch (code) {
    case NDIS_ERROR_CODE_RESOURCE_CONFLICT: return "NDIS_ERROR_CODE_RESOURCE_CONFLICT";
    case NDIS_ERROR_CODE_OUT_OF_RESOURCES: return "NDIS_ERROR_CODE_OUT_OF_RESOURCES";
    case NDIS_ERROR_CODE_HARDWARE_FAILURE: return "NDIS_ERROR_CODE_HARDWARE_FAILURE";
    case NDIS_ERROR_CODE_ADAPTER_NOT_FOUND: return "NDIS_ERROR_CODE_ADAPTER_NOT_FOUND";
    default: return Hex32(code);
  }
}

namespace {

// Turns an indication buffer into named fields for the log. A null buffer, one too short for its
// record or a code without a case gives an empty object and no complaint; reporting malformed
// buffers is left to CheckStationIndication and Contract.
Record StatusPayload(NDIS_STATUS code, const void* buffer, ULONG size) {
  const auto* p = static_cast<const UCHAR*>(buffer);
  if (p == nullptr) return Record::object();
  switch (code) {
    case NDIS_STATUS_DOT11_SCAN_CONFIRM:
    case NDIS_STATUS_DOT11_MPDU_MAX_LENGTH_CHANGED: {
      if (size < sizeof(ULONG)) return Record::object();
      ULONG v;
      std::memcpy(&v, p, sizeof v);
      return {{"value", Hex32(v)}};
    }
    case NDIS_STATUS_DOT11_PHY_STATE_CHANGED: {
      if (!Fits<DOT11_PHY_STATE_PARAMETERS>(size)) return Record::object();
      auto* r = reinterpret_cast<const DOT11_PHY_STATE_PARAMETERS*>(p);
      return {{"phy_id", Hex32(r->uPhyId)},
              {"hardware_on", r->bHardwarePhyState != 0},
              {"software_on", r->bSoftwarePhyState != 0}};
    }
    case NDIS_STATUS_DOT11_CONNECTION_START: {
      if (!Fits<DOT11_CONNECTION_START_PARAMETERS>(size)) return Record::object();
      auto* r = reinterpret_cast<const DOT11_CONNECTION_START_PARAMETERS*>(p);
      return {{"bss_type", (int)r->BSSType}, {"adhoc_bssid", MacText(r->AdhocBSSID)}, {"adhoc_ssid", Ssid(r->AdhocSSID)}};
    }
    case NDIS_STATUS_DOT11_CONNECTION_COMPLETION:
    case NDIS_STATUS_DOT11_ROAMING_COMPLETION: {
      // Both completions are read through the connection record, so they must keep uStatus at the
      // same offset.
      if (!Fits<DOT11_CONNECTION_COMPLETION_PARAMETERS>(size)) return Record::object();
      auto* r = reinterpret_cast<const DOT11_CONNECTION_COMPLETION_PARAMETERS*>(p);
      return {{"status", Hex32(r->uStatus)}};
    }
    case NDIS_STATUS_DOT11_ASSOCIATION_START: {
      if (!Fits<DOT11_ASSOCIATION_START_PARAMETERS>(size)) return Record::object();
      auto* r = reinterpret_cast<const DOT11_ASSOCIATION_START_PARAMETERS*>(p);
      return {{"mac", MacText(r->MacAddr)}, {"ssid", Ssid(r->SSID)}};
    }
    case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: {
      if (!Fits<DOT11_ASSOCIATION_COMPLETION_PARAMETERS>(size)) return Record::object();
      auto* r = reinterpret_cast<const DOT11_ASSOCIATION_COMPLETION_PARAMETERS*>(p);
      // Of the data attached behind the record only the sizes are logged; Contract checks that the
      // offsets lie inside the buffer.
      return {{"mac", MacText(r->MacAddr)},
              {"status", Hex32(r->uStatus)},
              {"reassoc_request", r->bReAssocReq != 0},
              {"auth", (int)r->AuthAlgo},
              {"unicast_cipher", (int)r->UnicastCipher},
              {"multicast_cipher", (int)r->MulticastCipher},
              {"request_bytes", r->uAssocReqSize},
              {"response_bytes", r->uAssocRespSize},
              {"beacon_bytes", r->uBeaconSize},
              {"port_authorized", r->bPortAuthorized != 0}};
    }
    case NDIS_STATUS_DOT11_ROAMING_START: {
      if (!Fits<DOT11_ROAMING_START_PARAMETERS>(size)) return Record::object();
      auto* r = reinterpret_cast<const DOT11_ROAMING_START_PARAMETERS*>(p);
      return {{"bssid", MacText(r->AdhocBSSID)}, {"ssid", Ssid(r->AdhocSSID)}, {"reason", Hex32(r->uRoamingReason)}};
    }
    case NDIS_STATUS_DOT11_DISASSOCIATION: {
      if (!Fits<DOT11_DISASSOCIATION_PARAMETERS>(size)) return Record::object();
      auto* r = reinterpret_cast<const DOT11_DISASSOCIATION_PARAMETERS*>(p);
      return {{"mac", MacText(r->MacAddr)}, {"reason", Hex32(r->uReason)}};
    }
    case NDIS_STATUS_DOT11_TKIPMIC_FAILURE: {
      if (!Fits<DOT11_TKIPMIC_FAILURE_PARAMETERS>(size)) return Record::object();
      auto* r = reinterpret_cast<const DOT11_TKIPMIC_FAILURE_PARAMETERS*>(p);
      return {{"default_key", r->bDefaultKeyFailure != 0}, {"key_index", r->uKeyIndex}, {"peer", MacText(r->PeerMac)}};
    }
    case NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST: {
      if (!Fits<DOT11_PMKID_CANDIDATE_LIST_PARAMETERS>(size)) return Record::object();
      auto* r = reinterpret_cast<const DOT11_PMKID_CANDIDATE_LIST_PARAMETERS*>(p);
      Record candidates = Record::array();
      for (ULONG i = 0; i < r->uCandidateListSize; ++i) {
        // Offset and count are the driver's numbers, so the position is computed in 64 bits, where
        // the sum cannot wrap and slip under the bound. With an offset of 12, 12-byte entries and
        // a 36-byte buffer, the entries at 12 and 24 are read and the one at 36 ends the loop.
        ULONGLONG at = (ULONGLONG)r->uCandidateListOffset + (ULONGLONG)i * sizeof(DOT11_BSSID_CANDIDATE);
        if (at + sizeof(DOT11_BSSID_CANDIDATE) > size) break;
        DOT11_BSSID_CANDIDATE c;
        // The driver chooses the offset, so the entry may be unaligned; it is copied before its
        // fields are read.
        std::memcpy(&c, p + at, sizeof c);
        candidates.push_back({{"bssid", MacText(c.BSSID)}, {"flags", c.uFlags}});
      }
      return {{"candidates", std::move(candidates)}};
    }
    case NDIS_STATUS_DOT11_LINK_QUALITY: {
      if (!Fits<DOT11_LINK_QUALITY_PARAMETERS>(size)) return Record::object();
      auto* r = reinterpret_cast<const DOT11_LINK_QUALITY_PARAMETERS*>(p);
      Record entries = Record::array();
      for (ULONG i = 0; i < r->uLinkQualityListSize; ++i) {
        // Same bound as for the PMKID candidates. Entries past the end are left out of the log
        // without a word here, while Contract reports the list as lying outside the buffer.
        ULONGLONG at = (ULONGLONG)r->uLinkQualityListOffset + (ULONGLONG)i * sizeof(DOT11_LINK_QUALITY_ENTRY);
        if (at + sizeof(DOT11_LINK_QUALITY_ENTRY) > size) break;
        DOT11_LINK_QUALITY_ENTRY e;
        std::memcpy(&e, p + at, sizeof e);
        entries.push_back({{"peer", MacText(e.PeerMacAddr)}, {"quality", (int)e.ucLinkQuality}});
      }
      return {{"entries", std::move(entries)}};
    }
    case NDIS_STATUS_LINK_STATE: {
      if (!Fits<NDIS_LINK_STATE>(size)) return Record::object();
      auto* r = reinterpret_cast<const NDIS_LINK_STATE*>(p);
      return {{"connect_state", (int)r->MediaConnectState},
              {"duplex_state", (int)r->MediaDuplexState},
              {"xmit_speed", r->XmitLinkSpeed},
              {"rcv_speed", r->RcvLinkSpeed}};
    }
    default:
      return Record::object();
  }
}

}  // namespace

// Gives as text the same payload object that OnStatus puts into its log line.
std::string DecodeStatusPayload(NDIS_STATUS code, const void* buffer, ULONG size) {
  return sim::json::Dump(StatusPayload(code, buffer, size));
}


namespace {

// Association status values: 0..13, deauthenticated, disassociated or refused by the peer
// (0x1xxxx, 0x2xxxx, 0x3xxxx), and the vendor range from 0x80000000.
bool DefinedAssocStatus(ULONG s) {
  // The upper 16 bits select the range: 0x00020011 gives 2 and passes, 0x00040000 gives 4 and
  // fails. The value 14 has range 0 but lies above the last plain value, so it fails as well.
  const ULONG range = s >> 16;
  return s <= DOT11_ASSOC_STATUS_ROAMING_ADHOC || range == 1 || range == 2 || range == 3 || s >= 0x80000000u;
}

// One indication whose buffer starts with an object header. The two arrays run in parallel:
// sizes[i] belongs to revisions[i], and a revision of 0 marks an unused slot.
struct RecordRule {
  NDIS_STATUS code;
  const char* name;
  UCHAR revisions[2];  // allowed revisions (0: none)
  USHORT sizes[2];     // the record's size in each
};

// The sizes are the exact header sizes for each revision. Only the association completion has two
// revisions. Each code may appear once, since the search in CheckStationIndication keeps the last
// match it finds.
constexpr RecordRule kRecords[] = {
    {NDIS_STATUS_DOT11_ASSOCIATION_START, "association start", {1, 0}, {56, 0}},
    {NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION, "association completion", {1, 2},
     {DOT11_SIZEOF_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_1, DOT11_SIZEOF_ASSOCIATION_COMPLETION_PARAMETERS_REVISION_2}},
    {NDIS_STATUS_DOT11_CONNECTION_START, "connection start", {1, 0}, {52, 0}},
    {NDIS_STATUS_DOT11_CONNECTION_COMPLETION, "connection completion", {1, 0}, {8, 0}},
    {NDIS_STATUS_DOT11_ROAMING_START, "roaming start", {1, 0}, {52, 0}},
    {NDIS_STATUS_DOT11_ROAMING_COMPLETION, "roaming completion", {1, 0}, {8, 0}},
    {NDIS_STATUS_DOT11_DISASSOCIATION, "disassociation", {1, 0}, {24, 0}},
    {NDIS_STATUS_DOT11_TKIPMIC_FAILURE, "TKIP MIC failure", {1, 0}, {20, 0}},
    {NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST, "PMKID candidate list", {1, 0}, {12, 0}},
    {NDIS_STATUS_DOT11_LINK_QUALITY, "link quality", {1, 0}, {12, 0}},
    {NDIS_STATUS_DOT11_PHY_STATE_CHANGED, "PHY state", {1, 0}, {12, 0}},
};

// Copies the bytes out, so `p` need not be aligned for T. It checks no bounds: the caller must
// know that sizeof(T) bytes are there, and T must be trivially copyable.
template <class T>
T Read(const UCHAR* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// Returns the findings as text; the list is empty for a good buffer and for a code without a rule.
// The checks go from the outside in: header present, type, revision, sizes, then single fields. A
// wrong type or header size is noted and the checks go on, but a missing header, an unknown
// revision or a short buffer ends them, because the later reads depend on those.
std::vector<std::string> CheckStationIndication(NDIS_STATUS code, const void* buffer, ULONG size) {
  std::vector<std::string> f;
  const auto* p = static_cast<const UCHAR*>(buffer);
  if (code == NDIS_STATUS_DOT11_SCAN_CONFIRM) {
    // A scan confirmation is a bare status value without an object header, so its length must
    // match exactly and no table row applies.
    if (p == nullptr || size != sizeof(NDIS_STATUS))
      f.push_back("scan confirmation of " + std::to_string(size) + " bytes, not 4");
    return f;
  }
  const RecordRule* rule = nullptr;
  for (const RecordRule& r : kRecords)
    if (r.code == code) rule = &r;
  if (rule == nullptr) return f;
  const std::string name = rule->name;
  if (p == nullptr || size < sizeof(NDIS_OBJECT_HEADER)) {
    f.push_back(name + " buffer of " + std::to_string(size) + " bytes holds no object header");
    return f;
  }
  const auto h = Read<NDIS_OBJECT_HEADER>(p);
  if (h.Type != NDIS_OBJECT_TYPE_DEFAULT) f.push_back(name + " header type " + Hex32(h.Type) + ", not 0x80");
  // Holds an index into the rule's arrays, not the revision number itself: an association
  // completion of revision 2 gives index 1. Unused slots are skipped, so a header with revision 0
  // matches nothing.
  int revision = -1;
  for (int i = 0; i < 2; ++i)
    if (rule->revisions[i] != 0 && h.Revision == rule->revisions[i]) revision = i;
  if (revision < 0) {
    f.push_back(name + " header revision " + std::to_string(h.Revision));
    return f;
  }
  const ULONG record = rule->sizes[revision];
  // The header must name the record's size exactly, while the buffer itself may be longer, since
  // lists follow some records.
  if (h.Size != record)
    f.push_back(name + " header size " + std::to_string(h.Size) + ", not " + std::to_string(record));
  if (size < record) {
    f.push_back(name + " buffer of " + std::to_string(size) + " bytes is shorter than its " + std::to_string(record) +
                "-byte record");
    return f;
  }
  // Adds a finding when a status or reason field holds a value outside the association status
  // ranges.
  auto status = [&](ULONG v, const char* field) {
    if (!DefinedAssocStatus(v)) f.push_back(name + " " + field + " " + Hex32(v) + " is no association status");
  };
  switch (code) {
    case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION:
      // Reads just this field by its offset. A revision 1 record can be shorter than the full
      // structure, so copying the whole structure could run past the end of the buffer.
      status(Read<ULONG>(p + offsetof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS, uStatus)), "uStatus");
      break;
    case NDIS_STATUS_DOT11_CONNECTION_COMPLETION:
    case NDIS_STATUS_DOT11_ROAMING_COMPLETION:
      status(Read<ULONG>(p + offsetof(DOT11_CONNECTION_COMPLETION_PARAMETERS, uStatus)), "uStatus");
      break;
    case NDIS_STATUS_DOT11_DISASSOCIATION:
      status(Read<ULONG>(p + offsetof(DOT11_DISASSOCIATION_PARAMETERS, uReason)), "uReason");
      break;
    case NDIS_STATUS_DOT11_ROAMING_START:
      status(Read<ULONG>(p + offsetof(DOT11_ROAMING_START_PARAMETERS, uRoamingReason)), "uRoamingReason");
      break;
    case NDIS_STATUS_DOT11_CONNECTION_START: {
      const auto r = Read<DOT11_CONNECTION_START_PARAMETERS>(p);
      // An infrastructure connection has no ad hoc BSSID, so the field must be all zeros. The same
      // test for a roaming start is in Contract, which remembers the BSS type of the last
      // connection start.
      static const UCHAR kZero[6] = {};
      if (r.BSSType == dot11_BSS_type_infrastructure && std::memcmp(r.AdhocBSSID, kZero, 6) != 0)
        f.push_back(name + " of an infrastructure connection carries ad hoc BSSID " + MacText(r.AdhocBSSID));
      break;
    }
    case NDIS_STATUS_DOT11_TKIPMIC_FAILURE: {
      const auto r = Read<DOT11_TKIPMIC_FAILURE_PARAMETERS>(p);
      if (r.uKeyIndex > 3) f.push_back(name + " key index " + std::to_string(r.uKeyIndex) + " is not 0..3");
      break;
    }
    case NDIS_STATUS_DOT11_LINK_QUALITY: {
      const auto r = Read<DOT11_LINK_QUALITY_PARAMETERS>(p);
      for (ULONG i = 0; i < r.uLinkQualityListSize; ++i) {
        const ULONGLONG at = (ULONGLONG)r.uLinkQualityListOffset + (ULONGLONG)i * sizeof(DOT11_LINK_QUALITY_ENTRY);
        // Only entries that lie wholly in the buffer are judged; Contract reports a list that runs
        // past it.
        if (at + sizeof(DOT11_LINK_QUALITY_ENTRY) > size) break;
        const auto e = Read<DOT11_LINK_QUALITY_ENTRY>(p + at);
        if (e.ucLinkQuality > 100)
          f.push_back(name + " of " + MacText(e.PeerMacAddr) + " is " + std::to_string(e.ucLinkQuality));
      }
      break;
    }
    default:
      break;
  }
  return f;
}

// Judges one completed request by its byte counts, its status and, for some OIDs, its contents.
// Findings are appended to the two lists, which are not cleared first. The limits taken from the
// adapter (PHY count, PMKID cache size, exemption list size) switch their tests off when they are
// 0.
void CheckOidAnswer(const OidCheck& c, std::vector<std::string>* violations, std::vector<std::string>* warnings) {
  auto hex = [](ULONG v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", v);
    return std::string(b);
  };
  const std::string name = hex(c.oid);
  // Reads a 32-bit field of the request's input. It gives 0 when the input is too short, so the
  // tests below check input_length first to tell a missing field from a real 0.
  auto word = [&](ULONG offset) {
    ULONG v = 0;
    if (c.buffer != nullptr && offset + 4 <= c.input_length) std::memcpy(&v, c.buffer + offset, 4);
    return v;
  };
  // A set returns no data and a query takes none, so each byte count is tested only where it means
  // something; a method request is held to both limits.
  if (c.type != NdisRequestSetInformation && c.bytes_written > c.buffer_length)
    violations->push_back("OID " + name + " wrote " + std::to_string(c.bytes_written) + " bytes into " +
                          std::to_string(c.buffer_length));
  if (c.type != NdisRequestQueryInformation && c.bytes_read > c.input_length)
    violations->push_back("OID " + name + " read " + std::to_string(c.bytes_read) + " bytes of " +
                          std::to_string(c.input_length));
  if (c.type == NdisRequestQueryInformation && c.status == STATUS_INVALID_DEVICE_STATE) {
    // These three queries must be answered in any state, so refusing one for the state is a
    // violation. For other OIDs the same refusal is only a warning.
    const bool anyState = c.oid == OID_DOT11_ACTIVE_PHY_LIST || c.oid == OID_DOT11_SAFE_MODE_ENABLED ||
                          c.oid == OID_DOT11_ENUM_ASSOCIATION_INFO;
    (anyState ? violations : warnings)->push_back("query of OID " + name + " refused for the state");
  }
  if ((c.oid == OID_DOT11_CURRENT_ADDRESS || c.oid == OID_DOT11_EXCLUDE_UNENCRYPTED) &&
      c.status == NDIS_STATUS_NOT_SUPPORTED)
    violations->push_back("OID " + name + " answered not-supported");
  if (c.type == NdisRequestMethod && c.oid == OID_DOT11_RESET_REQUEST && c.status == NDIS_STATUS_SUCCESS) {
    DOT11_STATUS_INDICATION s{};
    // The capacity is tested as well as the count of bytes written: the first guards the copy
    // below, the second shows that the miniport filled the structure.
    if (c.buffer == nullptr || c.buffer_length < sizeof(s) || c.bytes_written < sizeof(s)) {
      violations->push_back("reset request completed without its DOT11_STATUS_INDICATION");
    } else {
      std::memcpy(&s, c.buffer, sizeof(s));
      if (s.uStatusType != DOT11_STATUS_RESET_CONFIRM)
        violations->push_back("reset request's status indication of type " + std::to_string(s.uStatusType));
    }
  }
  if (c.type == NdisRequestQueryInformation && c.oid == OID_DOT11_STATISTICS && c.status == NDIS_STATUS_SUCCESS &&
      c.phy_count != 0) {
    // The answer must hold the fixed head and exactly one entry for each PHY. With two PHYs that
    // is kHead + 2 * kEntry; an answer with a single entry is reported.
    constexpr ULONG kHead = offsetof(DOT11_STATISTICS, PhyCounters);
    constexpr ULONG kEntry = sizeof(DOT11_PHY_FRAME_STATISTICS);
    if (c.bytes_written != kHead + c.phy_count * kEntry)
      violations->push_back("statistics of " + std::to_string(c.bytes_written) + " bytes, not one PHY entry for each of the " +
                            std::to_string(c.phy_count) + " PHYs");
  }
  // The remaining tests look at the input of set requests.
  if (c.type != NdisRequestSetInformation) return;
  // PHY ids count from 0, so with two PHYs an id of 2 is the first one out of range, and the
  // miniport must refuse it with NDIS_STATUS_INVALID_DATA.
  if (c.oid == OID_DOT11_CURRENT_PHY_ID && c.input_length >= 4 && c.phy_count != 0 && word(0) >= c.phy_count &&
      c.status != NDIS_STATUS_INVALID_DATA)
    violations->push_back("PHY id " + std::to_string(word(0)) + " beyond the " + std::to_string(c.phy_count) +
                          " PHYs answered " + hex((ULONG)c.status));
  // A counted list begins with a 4-byte object header, the entry count at offset 4 and the total
  // count at offset 8. Twelve bytes of input therefore hold the whole head, and word(4) is the
  // number of entries.
  if (c.oid == OID_DOT11_PMKID_LIST && c.input_length >= 12 && c.pmkid_cache_size != 0 &&
      word(4) > c.pmkid_cache_size && c.status == NDIS_STATUS_SUCCESS)
    violations->push_back("PMKID list of " + std::to_string(word(4)) + " entries above the cache size accepted");
  if (c.oid == OID_DOT11_PRIVACY_EXEMPTION_LIST && c.input_length >= 12 && c.exemption_list_size != 0) {
    const ULONG count = word(4);
    // Entries take 6 bytes each after the 12-byte head: two need 12 + 12 = 24 bytes, so a 24-byte
    // input with two entries may not be refused for its length. The 64-bit constants keep a large
    // count from wrapping the sum.
    const bool fits = count >= 1 && count <= c.exemption_list_size &&
                      12ull + 6ull * count <= c.input_length;
    if (fits && (c.status == NDIS_STATUS_INVALID_LENGTH || c.status == NDIS_STATUS_BUFFER_OVERFLOW))
      violations->push_back("exemption list of " + std::to_string(count) + " entries refused for its length");
  }
}

// Checks the head and then walks the entries. A buffer overflow answer is checked like a success,
// because it can carry a partial list with uNumOfBytes below uTotalNumOfBytes; other statuses
// carry no list. `must_be_empty` is set by the caller while no scan or connect can have filled the
// list.
std::vector<std::string> CheckEnumBssList(NDIS_STATUS status, const void* buffer, ULONG length, ULONG phy_count,
                                          bool must_be_empty) {
  std::vector<std::string> f;
  if (status != NDIS_STATUS_SUCCESS && status != NDIS_STATUS_BUFFER_OVERFLOW) return f;
  const auto* p = static_cast<const UCHAR*>(buffer);
  const ULONG head = offsetof(DOT11_BYTE_ARRAY, ucBuffer);
  if (p == nullptr || length < head) {
    // A buffer without room for the array's head holds no list: BUFFER_OVERFLOW (with the bytes
    // needed) is its refusal.
    if (status == NDIS_STATUS_SUCCESS) f.push_back("BSS list answered in a buffer of " + std::to_string(length) + " bytes");
    return f;
  }
  DOT11_BYTE_ARRAY a;
  // Only the head is copied, so ucBuffer in the local structure holds nothing of use; the entries
  // are read from `p`.
  std::memcpy(&a, p, head);
  if (a.uNumOfBytes > a.uTotalNumOfBytes)
    f.push_back("BSS list uNumOfBytes " + std::to_string(a.uNumOfBytes) + " exceeds uTotalNumOfBytes " +
                std::to_string(a.uTotalNumOfBytes));
  if (a.uNumOfBytes < a.uTotalNumOfBytes && status == NDIS_STATUS_SUCCESS)
    f.push_back("BSS list of " + std::to_string(a.uNumOfBytes) + " of " + std::to_string(a.uTotalNumOfBytes) +
                " bytes answered with success");
  // The sum is widened, so a uNumOfBytes near the 32-bit limit cannot wrap. The return is needed
  // because the walk below trusts this count as its end.
  if ((ULONGLONG)head + a.uNumOfBytes > length) {
    f.push_back("BSS list uNumOfBytes " + std::to_string(a.uNumOfBytes) + " runs past the buffer");
    return f;
  }
  if (must_be_empty && a.uTotalNumOfBytes != 0)
    f.push_back("BSS list of " + std::to_string(a.uTotalNumOfBytes) + " bytes before any scan");
  // Entries lie back to back, each made of the fixed part and uBufferLength bytes. If the fixed
  // part were 60 bytes and two entries carried 100 and 40, they would start at 0 and 160 after the
  // head and end at 260, which must equal uNumOfBytes.
  const ULONG fixed = offsetof(DOT11_BSS_ENTRY, ucBuffer);
  const ULONGLONG end = (ULONGLONG)head + a.uNumOfBytes;
  ULONGLONG at = head;
  for (int n = 0; at < end; ++n) {
    if (at + fixed > end) {
      f.push_back("BSS list entry " + std::to_string(n) + " is cut off by uNumOfBytes");
      return f;
    }
    DOT11_BSS_ENTRY e;
    // Copies the fixed part only, since the variable data may be shorter or longer than the
    // structure declares.
    std::memcpy(&e, p + at, fixed);
    const std::string who = "BSS list entry " + MacText(e.dot11BSSID);
    if (e.uLinkQuality > 100) f.push_back(who + " link quality " + std::to_string(e.uLinkQuality));
    if (!e.bInRegDomain) f.push_back(who + " outside the regulatory domain");
    if (e.uPhyId >= phy_count) f.push_back(who + " PHY id " + Hex32(e.uPhyId) + " is not a supported index");
    if (e.dot11BSSType != dot11_BSS_type_infrastructure && e.dot11BSSType != dot11_BSS_type_independent)
      f.push_back(who + " BSS type " + std::to_string((int)e.dot11BSSType));
    // The fixed part alone moves the position forward, so the walk ends even when uBufferLength is
    // 0. A huge length takes the position past the end in 64 bits and is reported after the loop.
    at += fixed + (ULONGLONG)e.uBufferLength;
  }
  if (at != end)
    f.push_back("BSS list entries end at byte " + std::to_string(at - head) + ", not at uNumOfBytes " +
                std::to_string(a.uNumOfBytes));
  return f;
}

// ---- Host ---------------------------------------------------------------------------------------

// What a RunPassive context works from. The record of a context that never returned stays until
// the host goes (the context may still write to it); finished ones serve the next call, so a
// call allocates nothing.
struct Host::PassiveRun {
  // Borrowed from the caller of RunPassive, not copied.
  const std::function<void()>* fn = nullptr;
  bool at_dispatch = false;
  bool finished = false;
  // Kept in the record so that the wait condition in RunPassive needs to capture just one pointer.
  plat::Machine* machine = nullptr;
  plat::VTime start = 0;
};

// The log may be null; lines are then kept in memory only.
Host::Host(std::FILE* log) : log_(log) {
  driver_object_.Type = 4;
  driver_object_.Size = sizeof(DRIVER_OBJECT);
}

Host::~Host() = default;

// Runs `fn` to its end in a machine context, on request at DISPATCH_LEVEL, and returns true once
// it has returned. It returns false if the run has already ended or if `fn` hangs, in which case
// the run is ended here. After false the caller must not rely on results that `fn` was to set, so
// callers preset them to a failure.
bool Host::RunPassive(const std::function<void()>& fn, bool at_dispatch, const char* name) {
  if (ended()) return false;
  plat::Machine& m = plat::Machine::Current();
  // Inside a context the machine is already being driven, so `fn` is called directly on the
  // present stack. There is no time limit on this path.
  if (m.InContext()) {
    if (at_dispatch) {
      // Raising and lowering surround the call, so the callee sees DISPATCH_LEVEL and the caller
      // gets its former level back.
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      fn();
      KeLowerIrql(old);
    } else {
      fn();
    }
    return true;
  }
  std::unique_ptr<PassiveRun> record;
  if (!passive_spare_.empty()) {
    record = std::move(passive_spare_.back());
    passive_spare_.pop_back();
  } else {
    record = std::make_unique<PassiveRun>();
  }
  // The plain pointer stays good when `record` is moved into passive_spare_ or passive_hung_,
  // because the move leaves the object itself in place.
  PassiveRun* run = record.get();
  *run = PassiveRun{&fn, at_dispatch, false, &m, m.Now()};
  // One pointer each: the callables fit in std::function's own room.
  m.Spawn(name, [run] {
    if (run->at_dispatch) {
      KIRQL old;
      KeRaiseIrql(DISPATCH_LEVEL, &old);
      (*run->fn)();
      KeLowerIrql(old);
    } else {
      (*run->fn)();
    }
    // Must be the context's last use of the record: once this is set, the record can be handed to
    // another call.
    run->finished = true;
  });
  // No limit of the machine's own: the clock may stand still (nothing queued) or run on.
  const bool stopped =
      m.RunUntil([run] { return run->finished || run->machine->Now() - run->start > kWaitBound; }, -1);
  // Tests the flag and not `stopped`, because the wait condition also becomes true when the time
  // limit has passed.
  if (run->finished) {
    passive_spare_.push_back(std::move(record));
    return true;
  }
  passive_hung_.push_back(std::move(record));
  std::string blocked;
  for (const std::string& c : m.BlockedContexts()) blocked += (blocked.empty() ? "" : ", ") + c;
  // A false `stopped` means the machine ran out of things to do before the condition held, which
  // is a deadlock. Otherwise virtual time passed the limit while the call was still open.
  if (!stopped)
    EndRun(plat::verifier::rule::kDeadlock, name,
           std::string("'") + name + "' can never finish: nothing is runnable or queued; blocked: " + blocked);
  else
    EndRun(plat::ndis::rule::kHandlerHung, name,
           std::string("'") + name + "' did not return within " + std::to_string(kWaitBound / plat::kSec) +
               " s of virtual time; blocked: " + blocked);
  return false;
}

// Blocks until done() holds or `limit` of virtual time has passed, and returns whether it held.
// Outside a context it drives the machine itself. Inside one it sleeps on an event that
// WakeWaiters sets and tests the condition again after each wake, so a wake meant for another
// waiter does no harm.
bool Host::WaitUntil(const std::function<bool()>& done, plat::VTime limit) {
  plat::Machine& m = plat::Machine::Current();
  if (!m.InContext()) return m.RunUntil(done, limit);
  const plat::VTime start = m.Now();
  KEVENT woken;
  for (;;) {
    // Tested before the time, so a condition that becomes true just as the limit is reached still
    // counts.
    if (done()) return true;
    // Taken afresh in each round, so early wakes do not lengthen the wait: with a limit of 1000
    // and a wake at 300, the next wait is for 700.
    const plat::VTime left = limit - (m.Now() - start);
    if (left <= 0 || ended()) return false;
    // A notification event stays signalled once set, so it is initialized again for each round;
    // without that the next wait would return at once.
    KeInitializeEvent(&woken, NotificationEvent, FALSE);
    waiters_.push_back(&woken);
    LARGE_INTEGER timeout;
    // A negative timeout is relative to now, in units of 100 ns. `left` is passed on as it is, so
    // VTime must count in the same units.
    timeout.QuadPart = -left;
    KeWaitForSingleObject(&woken, Executive, KernelMode, FALSE, &timeout);
    // The list holds the address of a local variable, so the entry has to go before this frame can
    // be left.
    std::erase(waiters_, &woken);
  }
}

// Wakes host code waiting in WaitUntil. The events are set from a zero-delay callback, not within
// the driver's completion call, and wake_queued_ folds several completions into one wake.
void Host::WakeWaiters() {
  if (waiters_.empty() || wake_queued_ || !plat::Machine::Exists()) return;
  wake_queued_ = true;
  plat::Machine::Current().After(0, "host-wake", [this] {
    // Cleared before the events are set, so a completion that follows can queue the next wake.
    wake_queued_ = false;
    for (KEVENT* e : waiters_) KeSetEvent(e, 0, FALSE);
  });
}

// Ends the run for good after a hang. The first reason is kept; later calls return at once.
void Host::EndRun(const char* rule, const std::string& call, const std::string& detail) {
  if (ended()) return;
  end_reason_ = std::string(rule) + " in " + call + ": " + detail;
  Log(sim::json::Dump(Head("", "run_ended") + Record{{"rule", Text(rule)}, {"call", Text(call)}, {"detail", Text(detail)}}));
  plat::verifier::Fail(rule, call, detail);
}

void Host::Log(const std::string& line) {
  lines_.push_back(line);
  if (log_ != nullptr) {
    std::fputs(line.c_str(), log_);
    std::fputc('\n', log_);
    // Flushed line by line, so the log is complete up to the last event if the process dies.
    std::fflush(log_);
  }
}

// Calls DriverEntry with a registry path made from `name` and returns its status. The path's
// characters are widened one at a time, so the name should be plain ASCII. The path lives in
// members, so the pointer given to the driver outlasts the call.
NTSTATUS Host::LoadDriver(PDRIVER_INITIALIZE entry, std::string name) {
  std::string path = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + name;
  registry_path_.assign(path.begin(), path.end());
  registry_path_string_.Buffer = reinterpret_cast<PWSTR>(registry_path_.data());
  // UNICODE_STRING lengths are in bytes and leave out a terminator. The fixed prefix has 52
  // characters, so a four-letter name gives 56 characters and a Length of 112.
  registry_path_string_.Length = (USHORT)(registry_path_.size() * 2);
  registry_path_string_.MaximumLength = registry_path_string_.Length;
  driver_object_.DriverInit = entry;
  // Stays in place if DriverEntry does not return, so a hang reads as a failed load.
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  RunPassive([&] { status = entry(&driver_object_, &registry_path_string_); }, false, "DriverEntry");
  driver_name_ = name;
  Log(sim::json::Dump(Head("", "load") + Record{{"driver", Text(name)}} + StatusFields(status)));
  // After a failed load this is null, and AddAdapter then refuses to work.
  driver_ = NT_SUCCESS(status) ? plat::ndis::FindDriver(&driver_object_) : nullptr;
  if (NT_SUCCESS(status) && driver_ == nullptr)
    plat::verifier::Fail(plat::ndis::rule::kBadCall, "DriverEntry", "succeeded without registering a miniport driver");
  return status;
}

// Needs a loaded driver. The adapter is held by pointer, so the returned reference stays valid
// while others are added or removed, until this one goes through RemoveAdapter.
HostAdapter& Host::AddAdapter(plat::ndis::Profile& profile, kvsim::usb::UsbDevice* device, std::string name) {
  if (driver_ == nullptr) plat::verifier::Fail(plat::ndis::rule::kBadCall, "AddAdapter", "no driver is loaded");
  // The counter also moves on for adapters that bring their own name, and removal does not set it
  // back, so a generated number is not handed out twice.
  if (name.empty()) name = "wlan" + std::to_string(next_adapter_);
  ++next_adapter_;
  adapters_.push_back(std::make_unique<HostAdapter>(*this, *driver_, profile, std::move(name), device));
  return *adapters_.back();
}

// Halts the adapter if that has not happened, then destroys it; the caller's reference is dead
// afterwards. An adapter that is not in the list is ignored.
void Host::RemoveAdapter(HostAdapter& adapter) {
  for (auto it = adapters_.begin(); it != adapters_.end(); ++it) {
    if (it->get() == &adapter) {
      if (adapter.ndis().state() != plat::ndis::State::Halted) adapter.Halt();
      Log(sim::json::Dump(Head(adapter.name(), "remove")));
      adapters_.erase(it);
      return;
    }
  }
}

// Adapters go first, newest first, because halting them still calls into the driver. After that
// the driver's unload handler runs, its deregistration is checked, and leaks are counted last.
void Host::Unload() {
  while (!adapters_.empty()) RemoveAdapter(*adapters_.back());
  if (ended()) {
    // The miniport never returned from a call: nothing of it may run again, and what it holds
    // stays allocated for the rest of the process (kept reachable here, as abandoned on purpose).
    if (driver_ != nullptr) plat::ndis::ForgetDriver(driver_);
    driver_ = nullptr;
    static auto* abandoned = new std::vector<const void*>();
    for (const plat::mem::Block& b : plat::mem::LiveSinceBaseline()) abandoned->push_back(b.address);
    return;
  }
  if (driver_ != nullptr) {
    // Runs before the unload handler, so the result shows what the driver still held when its
    // adapters were gone.
    if (unload_check_) left_at_unload_ = unload_check_();
    // Copied out first, because the handler is expected to deregister the very driver that driver_
    // points to.
    MINIPORT_UNLOAD_HANDLER unload = driver_->chars.UnloadHandler;
    RunPassive([&] { unload(&driver_object_); }, false, "DriverUnload");
    Log(sim::json::Dump(Head("", "unload") + Record{{"driver", Text(driver_name_)}}));
    if (plat::ndis::FindDriver(&driver_object_) != nullptr)
      plat::verifier::Fail(plat::ndis::rule::kBadCall, "DriverUnload", "the miniport driver is still registered");
    driver_ = nullptr;
  }
  // Comes after everything else, so what is still allocated here was not given back by the
  // adapters or by the driver.
  plat::mem::CheckNoLeaks("DriverUnload");
}

// ---- HostAdapter --------------------------------------------------------------------------------

HostAdapter::HostAdapter(Host& host, plat::ndis::Driver& driver, plat::ndis::Profile& profile, std::string name,
                         kvsim::usb::UsbDevice* device)
    : host_(host), adapter_(driver, profile, *this, std::move(name)), device_(device) {
  // An adapter may exist without a device; the other methods test device_ before they use it.
  if (device_ == nullptr) return;
  adapter_.BindDevice(device_);
  plat::usb::Bind(adapter_.physical(), device_);
}

// The hang check timer captures `this`, so it is stopped first. The list pool exists only if a
// send was ever built, and freeing it needs a machine context like any other NDIS call.
HostAdapter::~HostAdapter() {
  StopHangCheck();
  if (device_ != nullptr) plat::usb::Bind(adapter_.physical(), nullptr);
  if (nbl_pool_ != nullptr) {
    NDIS_HANDLE pool = nbl_pool_;
    host_.RunPassive([&] { NdisFreeNetBufferListPool(pool); });
  }
}

// station_ hears of the start before the call, so that indications made inside
// MiniportInitializeEx are judged as part of the initialization, and hears of the success after
// it. Any status but success leaves the closing flags as they were.
NDIS_STATUS HostAdapter::Initialize() {
  NDIS_STATUS s = NDIS_STATUS_FAILURE;
  if (host_.ended()) return s;
  station_.Initializing();
  if (!host_.RunPassive([&] { s = adapter_.Initialize(); }, false, "MiniportInitializeEx")) return NDIS_STATUS_FAILURE;
  LogEvent("initialize", StatusFields(s) + StateField(adapter_));
  // Until a scan or connect request goes out, an enumerated BSS list must hold no entries.
  if (s == NDIS_STATUS_SUCCESS) bss_list_must_be_empty_ = true;
  if (s == NDIS_STATUS_SUCCESS) station_.Initialized(Now());
  if (s == NDIS_STATUS_SUCCESS) {
    // A successful initialization opens an adapter again that an earlier halt or removal had
    // closed.
    removal_started_ = removed_by_os_ = halted_ = false;
    reset_for_request_ = nullptr;
  }
  return s;
}

NDIS_STATUS HostAdapter::Restart() {
  NDIS_STATUS s = NDIS_STATUS_FAILURE;
  if (removing()) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  if (!host_.RunPassive([&] { s = adapter_.Restart(); }, false, "MiniportRestart")) return NDIS_STATUS_FAILURE;
  LogEvent("restart", StatusFields(s) + StateField(adapter_));
  // Periodic checks begin once the adapter runs. A timer that is already set is left alone, so its
  // rhythm does not shift.
  if (adapter_.state() == plat::ndis::State::Running && hang_timer_ == 0) ArmHangCheck();
  return s;
}

NDIS_STATUS HostAdapter::Pause() {
  if (removing()) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  return PauseNow();
}

// The pause without the test for a removal. Halt needs this form, because it has already set its
// halting flags when it pauses.
NDIS_STATUS HostAdapter::PauseNow() {
  NDIS_STATUS s = NDIS_STATUS_FAILURE;
  if (!host_.RunPassive([&] { s = adapter_.Pause(); }, false, "MiniportPause")) return NDIS_STATUS_FAILURE;
  LogEvent("pause", StatusFields(s) + StateField(adapter_));
  return s;
}

// Resets the adapter on the caller's behalf and waits for a pended reset to finish. Each reset
// gets a number; OnResetComplete files the result under that number, and this method picks it up.
// NDIS_STATUS_PENDING is returned only if no completion came within the wait bound, which also
// ends the run.
NDIS_STATUS HostAdapter::Reset() {
  NDIS_STATUS s = NDIS_STATUS_FAILURE;
  BOOLEAN addressing = FALSE;
  const plat::VTime issued = Now();
  if (closed() || host_.ended()) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  // ResetFromOs draws from the same counter, so numbers are unique across both kinds of reset.
  const std::uint64_t number = ++resets_numbered_;
  // Recorded inside the call: the completion may come before the host runs again.
  const auto reset = [&] {
    s = adapter_.Reset(&addressing);
    if (s == NDIS_STATUS_PENDING) resets_pended_.push_back({issued, "caller", number});
  };
  if (!host_.RunPassive([&reset] { reset(); }, true, "MiniportResetEx")) return NDIS_STATUS_FAILURE;
  if (s != NDIS_STATUS_PENDING) {
    LogEvent("reset", StatusFields(s) + Record{{"addressing_reset", addressing != 0},
                                               {"pended", false},
                                               {"issued", issued},
                                               {"reason", "caller"}});
    // A reset finished inside the call has no completion callback to do this, so station_ is told
    // here. For a pended one OnResetComplete does it.
    station_.ResetCompleted(s, Now());
    TakeStationFindings();
    return s;
  }
  // Waits for its own number, so the completion of some other reset does not satisfy it.
  if (!host_.WaitUntil([&] { return reset_results_.count(number) != 0; }, Host::kWaitBound)) {
    host_.EndRun(plat::ndis::rule::kRequestHung, "MiniportResetEx",
                 "a pended reset of adapter " + name() + " did not complete within " +
                     std::to_string(Host::kWaitBound / plat::kSec) + " s of virtual time");
    return NDIS_STATUS_PENDING;
  }
  const NDIS_STATUS result = reset_results_[number];
  // Taken out once read, so the map holds only results that still wait for their caller.
  reset_results_.erase(number);
  return result;
}

// The device goes first, so the miniport's PnP handler already meets a device that is gone. The
// flag makes a later Halt give surprise removal as its default action. If the OS has already
// removed the adapter, the miniport is not told.
void HostAdapter::SurpriseRemove() {
  if (host_.ended()) return;
  if (device_ != nullptr) device_->SurpriseRemove();
  surprise_removed_ = true;
  if (removed_by_os_) return;
  host_.RunPassive([&] { adapter_.PnPEvent(NdisDevicePnPEventSurpriseRemoved); }, false, "MiniportDevicePnPEventNotify");
  LogEvent("surprise_removal", Record::object());
}

// The order keeps the device reachable while the miniport handles the request: going down means
// pause, request, then suspend, and waking means resume, request, then restart. The result is that
// of the power request alone; the statuses of pause and restart are only logged.
OidResult HostAdapter::SetPower(NDIS_DEVICE_POWER_STATE state) {
  if (removing()) {
    // The device stays as it is while its miniport halts and once it has.
    OidResult refused;
    refused.status = NDIS_STATUS_ADAPTER_NOT_FOUND;
    return refused;
  }
  bool wake = state == NdisDeviceStateD0;
  if (!wake && adapter_.state() == plat::ndis::State::Running) {
    Pause();
    // Remembers who paused the adapter, so that waking restarts it only if this method had paused
    // it.
    paused_for_power_ = true;
  }
  if (wake && device_ != nullptr) device_->Resume();
  OidResult r = SetValue(OID_PNP_SET_POWER, state);
  if (!wake && device_ != nullptr) device_->Suspend();
  if (wake && paused_for_power_) {
    paused_for_power_ = false;
    Restart();
  }
  return r;
}

void HostAdapter::Shutdown() {
  if (removed_by_os_) return;
  if (!host_.RunPassive([&] { adapter_.Shutdown(NdisShutdownPowerOff); }, false, "MiniportShutdownEx")) return;
  LogEvent("shutdown", {{"action", "NdisShutdownPowerOff"}});
}

// Takes the adapter down: held receives go back, a running adapter is paused, hang checks stop,
// then the halt handler runs. A halted adapter or an ended run makes this a no-op. If a removal is
// already halting the adapter, the call waits for that halt and does not start a second one.
void HostAdapter::Halt(std::optional<NDIS_HALT_ACTION> requested) {
  if (adapter_.state() == plat::ndis::State::Halted || host_.ended()) return;
  if (halting_) {
    // The removal's halt is under way: it is the halt asked for.
    if (!plat::Machine::Current().RunUntil([&] { return !halting_; }, Host::kWaitBound))
      host_.EndRun(plat::ndis::rule::kHandlerHung, "MiniportHaltEx",
                   "the removal's halt of adapter " + name() + " did not return within " +
                       std::to_string(Host::kWaitBound / plat::kSec) + " s of virtual time");
    return;
  }
  const NDIS_HALT_ACTION action =
      requested.value_or(surprise_removed_ ? NdisHaltDeviceSurpriseRemoved : NdisHaltDeviceDisabled);
  // Must come before the flags are set, because ReturnHeld does nothing once halting_ is true.
  ReturnHeld();
  // Set before the pause, so that no new request or send reaches the miniport while it is taken
  // down. halted_ stays set until a later initialization succeeds.
  halting_ = halted_ = true;
  if (adapter_.state() == plat::ndis::State::Running) PauseNow();
  StopHangCheck();
  const bool returned = host_.RunPassive([&] { adapter_.Halt(action); }, false, "MiniportHaltEx");
  halting_ = false;
  // If the handler hung, RunPassive has already ended the run, and the checks for unfinished work
  // would say nothing more.
  if (returned) AfterHalt(action);
}

// Final checks, shared by the caller's halt and the removal by the OS: no connection may still be
// open and each send must have completed.
void HostAdapter::AfterHalt(NDIS_HALT_ACTION action) {
  LogEvent("halt", Record{{"action", HaltActionName(action)}} + StateField(adapter_));
  if (connection_open_ > 0) Violation("connection start without its completion at halt");
  station_.Halted(Now());
  TakeStationFindings();
  // TrimHistory stops at a pending send, so unfinished frames are still in the list however short
  // the history is.
  for (const SentFrame& f : sent_)
    if (!f.completed) Violation("a sent frame never completed");
}

bool HostAdapter::run_ended() const { return host_.ended(); }

// A single check on the caller's behalf. The answer is only returned; unlike RunHangCheck it does
// not lead to a reset.
BOOLEAN HostAdapter::CheckForHang() {
  BOOLEAN hang = FALSE;
  if (closed()) return FALSE;
  host_.RunPassive([&] { hang = adapter_.CheckForHang(); }, true, "MiniportCheckForHangEx");
  return hang;
}

// ---- what NDIS does by itself: hang check, resets, removal -----------------------------------------

void HostAdapter::set_periodic_hang_check(bool on) {
  // Applies at once to a running adapter. In any other state the next Restart finds the flag and
  // arms the timer.
  periodic_hang_check_ = on;
  if (!on) StopHangCheck();
  else if (hang_timer_ == 0 && adapter_.state() == plat::ndis::State::Running) ArmHangCheck();
}

// Starts the periodic check with the interval the driver registered, or two seconds if it
// registered none or 0. The interval also sets the time limit for pended requests in RunHangCheck.
void HostAdapter::ArmHangCheck() {
  StopHangCheck();
  if (!plat::Machine::Exists() || !periodic_hang_check_) return;
  ULONG seconds = attributes().registration ? attributes().registration->CheckForHangTimeInSeconds : 0;
  if (seconds == 0) seconds = 2;
  hang_interval_ = (plat::VTime)seconds * plat::kSec;
  // Remembered so that StopHangCheck cancels the timer only on the machine where it was set.
  hang_machine_ = &plat::Machine::Current();
  // Captured by value: a tick that carries an older number than the current one does nothing.
  const std::uint64_t generation = hang_generation_;
  hang_timer_ = hang_machine_->After(hang_interval_, "ndis-hang-check", [this, generation] { HangCheckTick(generation); });
}

// Raising the generation makes a tick harmless even where the timer cannot be cancelled, because
// its machine is gone or is not the current one.
void HostAdapter::StopHangCheck() {
  ++hang_generation_;
  if (hang_timer_ != 0 && plat::Machine::Exists() && &plat::Machine::Current() == hang_machine_)
    hang_machine_->Cancel(hang_timer_);
  hang_timer_ = 0;
}

void HostAdapter::HangCheckTick(std::uint64_t generation) {
  hang_timer_ = 0;
  // NDIS checks a running adapter only (a restart starts the checks again), and never while a
  // reset of it is pending.
  if (generation != hang_generation_ || host_.ended() || adapter_.state() != plat::ndis::State::Running) return;
  // The next tick is set before the check is made, so the interval does not depend on how long the
  // handler takes.
  hang_timer_ = hang_machine_->After(hang_interval_, "ndis-hang-check", [this, generation] { HangCheckTick(generation); });
  // A tick that finds the last check still running, a removal begun or a reset pending is skipped;
  // the next one tries again.
  if (hang_check_running_ || removal_started_ || adapter_.reset_outstanding()) return;
  hang_check_running_ = true;
  // The check gets a context of its own, so a slow handler does not hold up the timer callback.
  hang_machine_->Spawn("ndis-hang-check", [this] {
    RunHangCheck();
    hang_check_running_ = false;
  });
}

void HostAdapter::RunHangCheck() {
  // Tested again although the tick has done so, because this context starts later and the adapter
  // may have changed in between.
  if (host_.ended() || removal_started_ || halting_ || adapter_.state() != plat::ndis::State::Running ||
      adapter_.reset_outstanding())
    return;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // Called directly, without RunPassive, since this code already runs in a context of its own.
  const BOOLEAN hung = adapter_.CheckForHang();
  KeLowerIrql(old);
  if (hung) {
    hang_reports_++;
    LogEvent("hang_check", {{"hung", true}});
  }
  // A request the miniport pended and has not completed within NDIS's limit is reset once.
  PNDIS_OID_REQUEST stuck = nullptr;
  // Finds the oldest request that is over the limit. A request whose handler has not returned yet
  // is not counted as pended, and the one that caused the last such reset is passed over. With an
  // interval of 2 s and a kRequestTimeoutChecks of 3, for example, a request would be stuck after
  // more than 6 s.
  for (const auto& [request, pending] : oids_) {
    if (!pending.returned || request == reset_for_request_ || Now() - pending.issued <= kRequestTimeoutChecks * hang_interval_)
      continue;
    if (stuck == nullptr || pending.issued < oids_.at(stuck).issued) stuck = request;
  }
  if (!hung && stuck == nullptr) return;
  // The handler above may have asked for removal, or a halt may have begun, so the conditions are
  // tested once more before the reset.
  if (removal_started_ || halting_ || adapter_.state() != plat::ndis::State::Running || adapter_.reset_outstanding())
    return;
  // Stored even when the handler also reported a hang, so the same request does not cause another
  // reset at the next check.
  if (stuck != nullptr) reset_for_request_ = stuck;
  ResetFromOs(hung ? "hang_check" : "request_timeout");
}

// Resets the adapter as NDIS would by itself. It does not wait for a pended reset: the completion
// is logged by OnResetComplete under `reason`, and no result is filed.
void HostAdapter::ResetFromOs(const char* reason) {
  const plat::VTime issued = Now();
  BOOLEAN addressing = FALSE;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  const NDIS_STATUS s = adapter_.Reset(&addressing);
  // Queued before the level is lowered, so that the completion finds its entry.
  if (s == NDIS_STATUS_PENDING) resets_pended_.push_back({issued, reason, ++resets_numbered_});
  KeLowerIrql(old);
  resets_by_os_++;
  if (s == NDIS_STATUS_PENDING) return;
  LogEvent("reset", StatusFields(s) + Record{{"addressing_reset", addressing != 0},
                                             {"pended", false},
                                             {"issued", issued},
                                             {"reason", reason}});
  station_.ResetCompleted(s, Now());
  TakeStationFindings();
}

// NDIS removes the adapter: once nothing it handed down is still with the miniport, pause and halt.
void HostAdapter::RemoveForOs() {
  // Runs in the context that OnRemoveRequested spawned. It polls in virtual time until the adapter
  // is quiet, then does the work of Halt with direct calls. The wait is bounded, so a request that
  // does not finish ends the run and does not stall it.
  const plat::VTime start = Now();
  // The passing states are waited out too, since neither a pause nor a halt may start while the
  // adapter is pausing, restarting or initializing.
  while (!host_.ended() && (adapter_.oid_outstanding() || adapter_.reset_outstanding() || hang_check_running_ ||
                            adapter_.state() == plat::ndis::State::Pausing ||
                            adapter_.state() == plat::ndis::State::Restarting || adapter_.state() == plat::ndis::State::Initializing)) {
    if (Now() - start > Host::kWaitBound) {
      host_.EndRun(plat::ndis::rule::kRequestHung, "NdisMRemoveMiniport",
                   "adapter " + name() + " kept a request or reset for " + std::to_string(Host::kWaitBound / plat::kSec) +
                       " s of virtual time after asking for its removal");
      return;
    }
    LARGE_INTEGER delay;
    // Negative for a relative delay: 100,000 units of 100 ns.
    delay.QuadPart = -10 * 1000 * 10;  // 10 ms
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  }
  // A halt the host's caller started meanwhile takes the adapter down instead.
  if (host_.ended() || adapter_.state() == plat::ndis::State::Halted || halting_) return;
  // From here on callers can start nothing new on this adapter, and a Halt by the host waits for
  // this one.
  halting_ = halted_ = true;
  StopHangCheck();
  // Does by hand what ReturnHeld does, because that method refuses once halting_ is set. The lists
  // are linked again into one chain, as each still has the Next it was indicated with.
  if (!held_.empty()) {
    std::vector<PNET_BUFFER_LIST> lists;
    lists.swap(held_);
    for (std::size_t i = 0; i < lists.size(); ++i) lists[i]->Next = i + 1 < lists.size() ? lists[i + 1] : nullptr;
    adapter_.Return(lists[0], 0);
  }
  if (adapter_.state() == plat::ndis::State::Running) {
    const NDIS_STATUS s = adapter_.Pause();
    LogEvent("pause", StatusFields(s) + StateField(adapter_));
  }
  adapter_.Halt(NdisHaltDeviceFailed);
  removed_by_os_ = true;
  halting_ = false;
  AfterHalt(NdisHaltDeviceFailed);
}

// ---- OIDs ---------------------------------------------------------------------------------------

OidResult HostAdapter::ResultOf(const NDIS_OID_REQUEST& r, const std::vector<UCHAR>& buffer, NDIS_STATUS status) const {
  OidResult out;
  out.status = status;
  // The whole buffer is handed over, not just the bytes written; bytes_written tells how much of
  // it counts.
  out.data = buffer;
  // DATA is a union, so the request type decides which member holds the byte counts. Counts that a
  // type does not have keep the defaults of OidResult.
  switch (r.RequestType) {
    case NdisRequestSetInformation:
      out.bytes_read = r.DATA.SET_INFORMATION.BytesRead;
      out.bytes_needed = r.DATA.SET_INFORMATION.BytesNeeded;
      break;
    case NdisRequestMethod:
      out.bytes_written = r.DATA.METHOD_INFORMATION.BytesWritten;
      out.bytes_read = r.DATA.METHOD_INFORMATION.BytesRead;
      out.bytes_needed = r.DATA.METHOD_INFORMATION.BytesNeeded;
      break;
    default:
      out.bytes_written = r.DATA.QUERY_INFORMATION.BytesWritten;
      out.bytes_needed = r.DATA.QUERY_INFORMATION.BytesNeeded;
      break;
  }
  return out;
}

// Builds a request, hands it to the miniport and returns without waiting for a pended answer. The
// request and its buffer live in oids_ until OnOidComplete, which calls `done`; that can happen
// before this method returns. The returned pointer serves to find or cancel a pending request and
// is dead once the request has completed. For an ended run or a closed adapter `done` is called
// right here.
PNDIS_OID_REQUEST HostAdapter::StartOid(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<UCHAR> buffer,
                                        std::function<void(const OidResult&)> done, ULONG input_size) {
  auto request = std::make_unique<NDIS_OID_REQUEST>();
  // Zeroed, so that byte counts the miniport does not fill in read as 0.
  std::memset(request.get(), 0, sizeof(NDIS_OID_REQUEST));
  PNDIS_OID_REQUEST r = request.get();
  r->Header = {NDIS_OBJECT_TYPE_OID_REQUEST, NDIS_OID_REQUEST_REVISION_1, NDIS_SIZEOF_OID_REQUEST_REVISION_1};
  r->RequestType = type;
  r->PortNumber = NDIS_DEFAULT_PORT_NUMBER;
  // CancelOid passes this id to the miniport to name the request.
  r->RequestId = reinterpret_cast<PVOID>((ULONG_PTR)next_request_id_++);
  r->RequestHandle = this;
  if (host_.ended() || closed()) {
    // Nothing reaches the miniport any more: the request is aborted here (the adapter the OS
    // removed, or being halted, is not found).
    std::vector<UCHAR> kept = std::move(buffer);
    OidResult result = ResultOf(*r, kept, host_.ended() ? NDIS_STATUS_REQUEST_ABORTED : NDIS_STATUS_ADAPTER_NOT_FOUND);
    // Kept, because the caller still gets the pointer although the request was never entered in
    // oids_.
    aborted_.push_back(std::move(request));
    if (done) done(result);
    return r;
  }
  // Entered before the handler is called, because the completion may come inside the call and
  // looks the request up here.
  PendingOid& p = oids_[r];
  p.request = std::move(request);
  p.buffer = std::move(buffer);
  p.done = std::move(done);
  p.issued = Now();
  // The query, set and method members of the union all begin with the OID and the buffer pointer,
  // so both are written through the query member for every type.
  r->DATA.QUERY_INFORMATION.Oid = oid;
  // A scan or a connect may fill the BSS list, after which entries are allowed; a reset request
  // empties it again.
  if (oid == OID_DOT11_SCAN_REQUEST || oid == OID_DOT11_CONNECT_REQUEST) bss_list_must_be_empty_ = false;
  if (oid == OID_DOT11_RESET_REQUEST) bss_list_must_be_empty_ = true;
  if (oid == OID_DOT11_RESET_REQUEST || oid == OID_DOT11_DISCONNECT_REQUEST) adhoc_connected_ = false;
  // Told before the call, so that indications made inside the handler are matched to this request.
  // For a method only the input part of the shared buffer is passed.
  station_.OidIssued(type, oid, Now(), p.buffer.empty() ? nullptr : p.buffer.data(),
                     type == NdisRequestMethod ? input_size : (ULONG)p.buffer.size());
  TakeStationFindings();
  r->DATA.QUERY_INFORMATION.InformationBuffer = p.buffer.empty() ? nullptr : p.buffer.data();
  // A method uses one buffer both ways: the input lies at its start, and the whole of it is
  // offered for output.
  if (type == NdisRequestMethod) {
    r->DATA.METHOD_INFORMATION.InputBufferLength = input_size;
    r->DATA.METHOD_INFORMATION.OutputBufferLength = (ULONG)p.buffer.size();
  } else {
    r->DATA.QUERY_INFORMATION.InformationBufferLength = (UINT)p.buffer.size();
  }
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  if (!host_.RunPassive([&] { status = adapter_.Oid(r); }, false, "MiniportOidRequest")) {
    // The handler never returned: whatever it does later must not reach the one who asked.
    auto it = oids_.find(r);
    if (it != oids_.end()) it->second.done = nullptr;
    return r;
  }
  // An answer given inside the call takes the same path as a later one, so logging and checks do
  // not differ.
  if (status != NDIS_STATUS_PENDING) {
    OnOidComplete(adapter_, r, status);
    return r;
  }
  // Not completed inside the call: whatever completes it later, it pended.
  auto it = oids_.find(r);
  // The entry is looked up anew, because the completion may have erased it meanwhile. The mark
  // tells RunHangCheck that the request is pended, and makes the result say so.
  if (it != oids_.end()) it->second.returned = true;
  return r;
}

// The single way out for a request that reached the miniport: log, check, inform station_, then
// call `done` and wake waiters. A request that is not in oids_, such as one completed twice, is
// ignored.
void HostAdapter::OnOidComplete(plat::ndis::Adapter&, PNDIS_OID_REQUEST r, NDIS_STATUS status) {
  auto it = oids_.find(r);
  if (it == oids_.end()) return;
  // Moved out and erased first, so that `done` may start new requests. The local keeps the request
  // alive until this method ends, so `r` may be read throughout.
  PendingOid p = std::move(it->second);
  oids_.erase(it);
  OidResult result = ResultOf(*r, p.buffer, status);
  result.pended = p.returned;
  LogOid(*r, p, result);
  if (r->DATA.METHOD_INFORMATION.Oid == OID_DOT11_ENUM_BSS_LIST) {
    for (std::string& finding : CheckEnumBssList(status, p.buffer.data(), (ULONG)p.buffer.size(),
                                                 (ULONG)adapter_.attributes().phys.size(), bss_list_must_be_empty_))
      Violation(std::move(finding));
  }
  OidCheck check;
  check.type = r->RequestType;
  check.oid = r->DATA.QUERY_INFORMATION.Oid;
  check.status = status;
  check.buffer = p.buffer.empty() ? nullptr : p.buffer.data();
  if (r->RequestType == NdisRequestMethod) {
    // A method has separate lengths for input and output. The other types have one buffer, whose
    // size serves as both.
    check.input_length = r->DATA.METHOD_INFORMATION.InputBufferLength;
    check.buffer_length = r->DATA.METHOD_INFORMATION.OutputBufferLength;
  } else {
    check.input_length = check.buffer_length = (ULONG)p.buffer.size();
  }
  check.bytes_written = result.bytes_written;
  check.bytes_read = result.bytes_read;
  check.phy_count = (ULONG)adapter_.attributes().phys.size();
  // Without extensible station attributes both limits keep their defaults.
  if (adapter_.attributes().extsta) {
    check.pmkid_cache_size = adapter_.attributes().extsta->uPMKIDCacheSize;
    check.exemption_list_size = adapter_.attributes().extsta->uPrivacyExemptionListSize;
  }
  std::vector<std::string> violations, warnings;
  CheckOidAnswer(check, &violations, &warnings);
  for (std::string& v : violations) Violation(std::move(v));
  for (std::string& w : warnings) Warning(std::move(w));
  // For a query the length passed on is what the miniport wrote; for the other types it is what
  // was given to it.
  station_.OidCompleted(check.type, check.oid, status, check.buffer,
                        check.type == NdisRequestQueryInformation ? result.bytes_written : check.input_length, Now());
  TakeStationFindings();
  // `done` runs before the wake, so a waiter that tests what `done` sets finds it already set.
  if (p.done) p.done(result);
  host_.WakeWaiters();
}

void HostAdapter::LogOid(const NDIS_OID_REQUEST& r, const PendingOid& p, const OidResult& result) {
  const NDIS_OID oid = r.DATA.QUERY_INFORMATION.Oid;
  ULONG length = 0, input = 0;
  switch (r.RequestType) {
    case NdisRequestMethod:
      length = r.DATA.METHOD_INFORMATION.OutputBufferLength;
      input = r.DATA.METHOD_INFORMATION.InputBufferLength;
      break;
    case NdisRequestSetInformation:
      length = input = r.DATA.SET_INFORMATION.InformationBufferLength;
      break;
    default:
      length = r.DATA.QUERY_INFORMATION.InformationBufferLength;
      break;
  }
  // The difference between the line's `t` and its `issued` is the time the request took. For a
  // query the input length stays 0.
  LogEvent("oid_request", Record{{"oid", Text(plat::ndis::OidName(oid))},
                                 {"value", Hex32(oid)},
                                 {"type", RequestTypeName(r.RequestType)},
                                 {"port", r.PortNumber},
                                 {"request_id", (ULONG_PTR)r.RequestId},
                                 {"buffer_length", length},
                                 {"input_length", input},
                                 {"bytes_written", result.bytes_written},
                                 {"bytes_read", result.bytes_read},
                                 {"bytes_needed", result.bytes_needed}} +
                              StatusFields(result.status) + Record{{"pended", result.pended}, {"issued", p.issued}});
}

// The request must still be pending, because its id is read from it. Cancelling does not complete
// the request; the miniport still has to do that, and OnOidComplete handles it as usual.
void HostAdapter::CancelOid(PNDIS_OID_REQUEST request) {
  if (closed()) return;
  PVOID id = request->RequestId;
  host_.RunPassive([&] { adapter_.CancelOid(id); }, false, "MiniportCancelOidRequest");
}

// The waiting form of StartOid. The callback writes to locals of this frame, so if the answer does
// not come in time the callback is removed before the method returns. In that case the run ends
// and the result says pending.
OidResult HostAdapter::Run(NDIS_REQUEST_TYPE type, NDIS_OID oid, std::vector<UCHAR> buffer, ULONG input_size) {
  bool done = false;
  bool returned = false;
  OidResult result;
  PNDIS_OID_REQUEST r = StartOid(type, oid, std::move(buffer), [&](const OidResult& answer) {
    result = answer;
    result.pended = returned;
    done = true;
  }, input_size);
  // Set after StartOid is back, so an answer that arrived inside it recorded `pended` as false and
  // any later one records true.
  returned = true;
  if (done) return result;
  if (host_.ended() || !host_.WaitUntil([&] { return done; }, Host::kWaitBound)) {
    // Not answered: a completion that comes after all must not reach this frame.
    auto it = oids_.find(r);
    if (it != oids_.end()) it->second.done = nullptr;
    host_.EndRun(plat::ndis::rule::kRequestHung, "MiniportOidRequest",
                 "OID " + plat::ndis::OidName(oid) + " of adapter " + name() + " did not complete within " +
                     std::to_string(Host::kWaitBound / plat::kSec) + " s of virtual time");
    result.status = NDIS_STATUS_PENDING;
    result.pended = true;
  }
  return result;
}

// The buffer starts out as zeros, so bytes the miniport does not write read as 0.
OidResult HostAdapter::Query(NDIS_OID oid, ULONG buffer_size) {
  return Run(NdisRequestQueryInformation, oid, std::vector<UCHAR>(buffer_size), 0);
}

// `data` may be null when `size` is 0, as for the requests without a payload.
OidResult HostAdapter::Set(NDIS_OID oid, const void* data, ULONG size) {
  auto* b = static_cast<const UCHAR*>(data);
  return Run(NdisRequestSetInformation, oid, std::vector<UCHAR>(b, b + size), 0);
}

// The shared buffer is as large as the greater of the two sizes. With 8 bytes of input and 20 of
// output it has 20 bytes; with 40 and 20 the miniport is offered all 40 for its answer.
OidResult HostAdapter::Method(NDIS_OID oid, const void* input, ULONG input_size, ULONG output_size) {
  std::vector<UCHAR> buffer(std::max(input_size, output_size));
  if (input_size > 0) std::memcpy(buffer.data(), input, input_size);
  return Run(NdisRequestMethod, oid, std::move(buffer), input_size);
}

namespace {
NDIS_OBJECT_HEADER DefaultHeader(USHORT size) { return {NDIS_OBJECT_TYPE_DEFAULT, 1, size}; }

// Builds a list of a header, two counts and an array. It has at least sizeof(List) bytes, since
// the declared structure already includes one entry. With a 12-byte head and 36-byte SSIDs, one
// entry gives 48 bytes and three give 120. The header size names the structure and does not grow
// with the entries.
template <class List, class Entry>
std::vector<UCHAR> CountedList(const std::vector<Entry>& entries, std::size_t entries_offset) {
  std::vector<UCHAR> b(std::max(sizeof(List), entries_offset + entries.size() * sizeof(Entry)));
  auto* l = reinterpret_cast<List*>(b.data());
  l->Header = DefaultHeader(sizeof(List));
  l->uNumOfEntries = (ULONG)entries.size();
  l->uTotalNumOfEntries = (ULONG)entries.size();
  if (!entries.empty()) std::memcpy(b.data() + entries_offset, entries.data(), entries.size() * sizeof(Entry));
  return b;
}
}  // namespace

// The first field of the structure is reserved and stays zero.
OidResult HostAdapter::SetOperationMode(ULONG mode) {
  DOT11_CURRENT_OPERATION_MODE m{0, mode};
  return SetValue(OID_DOT11_CURRENT_OPERATION_MODE, m);
}

// Sends a list with a single entry. A name longer than the maximum is cut without notice, and an
// empty one gives an SSID of length 0.
OidResult HostAdapter::SetDesiredSsid(const std::string& ssid) {
  DOT11_SSID s{};
  s.uSSIDLength = (ULONG)std::min<std::size_t>(ssid.size(), DOT11_SSID_MAX_LENGTH);
  std::memcpy(s.ucSSID, ssid.data(), s.uSSIDLength);
  return Set(OID_DOT11_DESIRED_SSID_LIST,
             CountedList<DOT11_SSID_LIST>(std::vector<DOT11_SSID>{s}, offsetof(DOT11_SSID_LIST, SSIDs)));
}

OidResult HostAdapter::SetDesiredBssType(DOT11_BSS_TYPE type) { return SetValue(OID_DOT11_DESIRED_BSS_TYPE, type); }

// The list has one entry, so the request asks for this algorithm and no other.
OidResult HostAdapter::SetAuthAlgorithm(DOT11_AUTH_ALGORITHM algorithm) {
  return Set(OID_DOT11_ENABLED_AUTHENTICATION_ALGORITHM,
             CountedList<DOT11_AUTH_ALGORITHM_LIST>(std::vector<DOT11_AUTH_ALGORITHM>{algorithm},
                                                     offsetof(DOT11_AUTH_ALGORITHM_LIST, AlgorithmIds)));
}

OidResult HostAdapter::SetUnicastCipher(DOT11_CIPHER_ALGORITHM cipher) {
  return Set(OID_DOT11_ENABLED_UNICAST_CIPHER_ALGORITHM,
             CountedList<DOT11_CIPHER_ALGORITHM_LIST>(std::vector<DOT11_CIPHER_ALGORITHM>{cipher},
                                                       offsetof(DOT11_CIPHER_ALGORITHM_LIST, AlgorithmIds)));
}

OidResult HostAdapter::SetMulticastCipher(DOT11_CIPHER_ALGORITHM cipher) {
  return Set(OID_DOT11_ENABLED_MULTICAST_CIPHER_ALGORITHM,
             CountedList<DOT11_CIPHER_ALGORITHM_LIST>(std::vector<DOT11_CIPHER_ALGORITHM>{cipher},
                                                       offsetof(DOT11_CIPHER_ALGORITHM_LIST, AlgorithmIds)));
}

// An empty key asks for deletion. Neither the index nor the key length is checked here, so a test
// can pass bad values on to the miniport.
OidResult HostAdapter::SetDefaultKey(ULONG index, DOT11_CIPHER_ALGORITHM algorithm, const std::vector<UCHAR>& key) {
  std::vector<UCHAR> b(offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey) + key.size());
  // A short key must not make the buffer smaller than the structure, whose fields are written
  // through a pointer below.
  b.resize(std::max(b.size(), sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE)));
  auto* k = reinterpret_cast<DOT11_CIPHER_DEFAULT_KEY_VALUE*>(b.data());
  k->Header = DefaultHeader(sizeof(DOT11_CIPHER_DEFAULT_KEY_VALUE));
  k->uKeyIndex = index;
  k->AlgorithmId = algorithm;
  k->bDelete = key.empty();
  k->bStatic = TRUE;
  k->usKeyLength = (USHORT)key.size();
  if (!key.empty()) std::memcpy(b.data() + offsetof(DOT11_CIPHER_DEFAULT_KEY_VALUE, ucKey), key.data(), key.size());
  return Set(OID_DOT11_CIPHER_DEFAULT_KEY, b);
}

// Sends one entry wrapped in a byte array. Deletion is asked for by `remove`, not by an empty key
// as in SetDefaultKey. `peer` must point to six bytes.
OidResult HostAdapter::SetKeyMappingKey(const UCHAR peer[6], DOT11_CIPHER_ALGORITHM algorithm,
                                        const std::vector<UCHAR>& key, bool remove) {
  // The entry is padded to the size of its structure when the key is short, and uNumOfBytes counts
  // that padding too.
  std::size_t entry = std::max(offsetof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE, ucKey) + key.size(),
                               sizeof(DOT11_CIPHER_KEY_MAPPING_KEY_VALUE));
  std::vector<UCHAR> b(offsetof(DOT11_BYTE_ARRAY, ucBuffer) + entry);
  auto* a = reinterpret_cast<DOT11_BYTE_ARRAY*>(b.data());
  a->Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_CIPHER_KEY_MAPPING_KEY_VALUE_BYTE_ARRAY_REVISION_1, sizeof(DOT11_BYTE_ARRAY)};
  a->uNumOfBytes = a->uTotalNumOfBytes = (ULONG)entry;
  auto* k = reinterpret_cast<DOT11_CIPHER_KEY_MAPPING_KEY_VALUE*>(b.data() + offsetof(DOT11_BYTE_ARRAY, ucBuffer));
  std::memcpy(k->PeerMacAddr, peer, 6);
  k->AlgorithmId = algorithm;
  k->Direction = DOT11_DIR_BOTH;
  k->bDelete = remove;
  k->bStatic = FALSE;
  k->usKeyLength = (USHORT)key.size();
  if (!key.empty()) std::memcpy(k->ucKey, key.data(), key.size());
  return Set(OID_DOT11_CIPHER_KEY_MAPPING_KEY, b);
}

OidResult HostAdapter::SetExcludeUnencrypted(bool exclude) {
  BOOLEAN b = exclude;
  return SetValue(OID_DOT11_EXCLUDE_UNENCRYPTED, b);
}

OidResult HostAdapter::SetPacketFilter(ULONG filter) { return SetValue(OID_GEN_CURRENT_PACKET_FILTER, filter); }

// Lays the request out as fixed fields followed by the SSID array; without names the array is
// empty. The result says only whether the request was accepted, and the end of the scan comes as a
// scan confirm indication. Names beyond the maximum length are cut.
OidResult HostAdapter::Scan(const std::vector<std::string>& ssids, DOT11_SCAN_TYPE type) {
  std::size_t fixed = offsetof(DOT11_SCAN_REQUEST_V2, ucBuffer);
  std::vector<UCHAR> b(fixed + ssids.size() * sizeof(DOT11_SSID));
  b.resize(std::max(b.size(), sizeof(DOT11_SCAN_REQUEST_V2)));
  auto* r = reinterpret_cast<DOT11_SCAN_REQUEST_V2*>(b.data());
  r->dot11BSSType = dot11_BSS_type_any;
  // The all-ones address is the wildcard BSSID.
  std::memset(r->dot11BSSID, 0xFF, 6);
  r->dot11ScanType = type;
  r->udot11SSIDsOffset = 0;
  r->uNumOfdot11SSIDs = (ULONG)ssids.size();
  for (std::size_t i = 0; i < ssids.size(); ++i) {
    DOT11_SSID s{};
    s.uSSIDLength = (ULONG)std::min<std::size_t>(ssids[i].size(), DOT11_SSID_MAX_LENGTH);
    std::memcpy(s.ucSSID, ssids[i].data(), s.uSSIDLength);
    std::memcpy(b.data() + fixed + i * sizeof(DOT11_SSID), &s, sizeof s);
  }
  // Offsets count from ucBuffer, where the SSIDs start at 0. Two SSIDs of 36 bytes each put this
  // at 72. No elements follow, and their length stays 0.
  r->uIEsOffset = (ULONG)(ssids.size() * sizeof(DOT11_SSID));
  return Set(OID_DOT11_SCAN_REQUEST, b);
}

// The status covers the request only; the outcome comes later as connection start and completion
// indications, which Contract pairs up.
OidResult HostAdapter::Connect() { return Set(OID_DOT11_CONNECT_REQUEST, nullptr, 0); }
OidResult HostAdapter::Disconnect() { return Set(OID_DOT11_DISCONNECT_REQUEST, nullptr, 0); }

OidResult HostAdapter::SetNicPowerState(bool on) {
  // The BOOLEAN in a 4-byte buffer, as the miniport reads it.
  const ULONG b = on ? 1 : 0;
  return SetValue(OID_DOT11_NIC_POWER_STATE, b);
}

OidResult HostAdapter::QueryPnpCapabilities() { return Query(OID_PNP_CAPABILITIES, sizeof(NDIS_PNP_CAPABILITIES)); }

OidResult HostAdapter::EnableWakeUp(ULONG flags) { return SetValue(OID_PNP_ENABLE_WAKE_UP, flags); }

OidResult HostAdapter::QueryWakeUp() { return Query(OID_PNP_ENABLE_WAKE_UP, 4); }

// Lays out the structure, then the mask, then the pattern. A mask of 2 bytes and a pattern of 16
// give a PatternOffset of sizeof p + 2 and a buffer of sizeof p + 18 bytes. Adding and removing
// send the same bytes for the same arguments.
std::vector<UCHAR> HostAdapter::WakePatternBuffer(const std::vector<UCHAR>& pattern, const std::vector<UCHAR>& mask) {
  NDIS_PM_PACKET_PATTERN p{};
  p.MaskSize = (ULONG)mask.size();
  p.PatternOffset = (ULONG)(sizeof p + mask.size());
  p.PatternSize = (ULONG)pattern.size();
  std::vector<UCHAR> b(sizeof p);
  std::memcpy(b.data(), &p, sizeof p);
  b.insert(b.end(), mask.begin(), mask.end());
  b.insert(b.end(), pattern.begin(), pattern.end());
  return b;
}

OidResult HostAdapter::AddWakePattern(const std::vector<UCHAR>& pattern, const std::vector<UCHAR>& mask) {
  return Set(OID_PNP_ADD_WAKE_UP_PATTERN, WakePatternBuffer(pattern, mask));
}

OidResult HostAdapter::RemoveWakePattern(const std::vector<UCHAR>& pattern, const std::vector<UCHAR>& mask) {
  return Set(OID_PNP_REMOVE_WAKE_UP_PATTERN, WakePatternBuffer(pattern, mask));
}

// Wraps the input in a private request with only the inner OID in front, so 8 bytes of input make
// a 12-byte request.
OidResult HostAdapter::TunnelShort(NDIS_OID inner, const std::vector<UCHAR>& input, ULONG output_size) {
  std::vector<UCHAR> b(4);
  std::memcpy(b.data(), &inner, 4);
  b.insert(b.end(), input.begin(), input.end());
  return Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, b.data(), (ULONG)b.size(), output_size);
}

// Wraps the input behind a 32-byte head: the kind at offset 0, the inner OID at 4 and zeros up to
// 32. Eight bytes of input make a 40-byte request.
OidResult HostAdapter::TunnelLong(ULONG kind, NDIS_OID inner, const std::vector<UCHAR>& input, ULONG output_size) {
  std::vector<UCHAR> b(32, 0);
  std::memcpy(b.data(), &kind, 4);
  std::memcpy(b.data() + 4, &inner, 4);
  b.insert(b.end(), input.begin(), input.end());
  return Method(OID_DOT11_NIC_SPECIFIC_EXTENSION, b.data(), (ULONG)b.size(), output_size);
}

// The answer is a DOT11_STATUS_INDICATION, which CheckOidAnswer demands in full after a success,
// so the buffer must hold the larger of request and answer.
OidResult HostAdapter::ResetRequest(DOT11_RESET_TYPE type, bool set_default_mib) {
  DOT11_RESET_REQUEST r{};
  r.dot11ResetType = type;
  r.bSetDefaultMIB = set_default_mib;
  return Method(OID_DOT11_RESET_REQUEST, &r, sizeof r, sizeof(DOT11_STATUS_INDICATION) > sizeof r ? sizeof(DOT11_STATUS_INDICATION) : sizeof r);
}

// ---- data path ----------------------------------------------------------------------------------

SentFrame& HostAdapter::SendFrame(const std::vector<UCHAR>& frame, const SendOptions& options) {
  PNET_BUFFER_LIST head = Build(&frame, 1, options);
  Send(head, options);
  // The record exists even if the frame could not be built, and may already be completed. The
  // reference holds until a later send trims the record from the history.
  return sent_.back();
}

// Builds the lists without sending them. Each built frame counts as pending from now on, so the
// chain has to go through Send.
PNET_BUFFER_LIST HostAdapter::BuildChain(const std::vector<std::vector<UCHAR>>& frames, const SendOptions& options) {
  return Build(frames.data(), frames.size(), options);
}

// Makes one record in sent_ and, where memory allows, one NET_BUFFER_LIST for each frame, and
// returns the chain, which is null if nothing could be built. The records come first because the
// MDLs describe their bytes, which must then stay in place until the send completes.
PNET_BUFFER_LIST HostAdapter::Build(const std::vector<UCHAR>* frames, std::size_t count, const SendOptions& options) {
  ULONG backfill = options.backfill;
  // A backfill of 0 in the options means the amount the miniport asked for in its general
  // attributes.
  if (backfill == 0 && attributes().general) backfill = attributes().general->DataBackFillSize;
  PNET_BUFFER_LIST head = nullptr;
  PNET_BUFFER_LIST* tail = &head;
  // Every frame gets its record first; one the host cannot build stays failed and out of the chain.
  const std::uint64_t first_number = sent_total();
  for (std::size_t i = 0; i < count; ++i) {
    const std::vector<UCHAR>& frame = frames[i];
    sent_.emplace_back();
    SentFrame& f = sent_.back();
    if (!spare_bytes_.empty()) {
      f.bytes = std::move(spare_bytes_.back());
      spare_bytes_.pop_back();
    }
    // Replaces whatever a reused buffer held: zeros for the backfill, then the frame.
    f.bytes.assign(backfill, 0);
    f.bytes.insert(f.bytes.end(), frame.begin(), frame.end());
    f.completed = true;
    f.status = host_.ended() ? NDIS_STATUS_REQUEST_ABORTED : NDIS_STATUS_RESOURCES;
  }
  // RunPassive gets a callable of one reference, which std::function holds without allocating.
  const auto build = [&] {
    // Allocated with the first frame and kept until the adapter is destroyed.
    if (nbl_pool_ == nullptr) {
      NET_BUFFER_LIST_POOL_PARAMETERS p{};
      p.Header = {NDIS_OBJECT_TYPE_DEFAULT, NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, sizeof(p)};
      p.fAllocateNetBuffer = TRUE;
      p.PoolTag = kHostPoolTag;
      nbl_pool_ = NdisAllocateNetBufferListPool(this, &p);
    }
    if (nbl_pool_ == nullptr) return;
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t number = first_number + i;
      SentFrame& f = sent_[static_cast<std::size_t>(number - sent_first())];
      const ULONG total = (ULONG)f.bytes.size();
      ULONG first = total;
      // The split point counts from the start of the frame, after the backfill. With a backfill of
      // 16, a frame of 100 bytes and a split at 24, the MDLs cover 40 and 76 bytes. A split at or
      // past the end of the frame is ignored.
      if (options.split_at != 0 && options.split_at < frames[i].size()) first = backfill + options.split_at;
      PMDL m1 = IoAllocateMdl(f.bytes.data(), first, FALSE, FALSE, nullptr);
      PMDL m2 = nullptr;
      if (m1 != nullptr && first < total) m2 = IoAllocateMdl(f.bytes.data() + first, total - first, FALSE, FALSE, nullptr);
      PNET_BUFFER_LIST nbl = nullptr;
      DOT11_EXTSTA_SEND_CONTEXT* ctx = nullptr;
      if (m1 != nullptr && (first == total || m2 != nullptr)) {
        m1->Next = m2;
        // The data begins behind the backfill and covers only the frame, which leaves the miniport
        // room to put its own header in front.
        nbl = NdisAllocateNetBufferAndNetBufferList(nbl_pool_, 0, 0, m1, backfill, frames[i].size());
      }
      if (nbl != nullptr)
        ctx = static_cast<DOT11_EXTSTA_SEND_CONTEXT*>(
            ExAllocatePoolWithTag(NonPagedPool, sizeof(DOT11_EXTSTA_SEND_CONTEXT), kHostPoolTag));
      // The context is the last thing allocated, so this one test catches a failure at any step
      // above. What was allocated is freed, and the loop goes on with the next frame.
      if (ctx == nullptr) {
        if (nbl != nullptr) NdisFreeNetBufferList(nbl);
        if (m2 != nullptr) IoFreeMdl(m2);
        if (m1 != nullptr) IoFreeMdl(m1);
        continue;
      }
      // Left out for unmapped sends: the MDLs then have no system address, and the miniport has to
      // map them itself.
      if (!options.unmapped) {
        MmBuildMdlForNonPagedPool(m1);
        if (m2 != nullptr) MmBuildMdlForNonPagedPool(m2);
      }
      std::memset(ctx, 0, sizeof *ctx);
      ctx->Header = DefaultHeader(sizeof(DOT11_EXTSTA_SEND_CONTEXT));
      ctx->usExemptionActionType = options.exemption_action;
      ctx->uPhyId = options.phy_id;
      // FreeSent takes the context from this same slot.
      NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation) = ctx;
      NDIS_SET_NET_BUFFER_LIST_CANCEL_ID(nbl, options.cancel_id);
      // The three priority bits go to bit 16 and up, so priority 5 gives 0x50000.
      NET_BUFFER_LIST_INFO(nbl, Ieee8021QNetBufferListInfo) = (PVOID)(ULONG_PTR)((options.priority & 7) << 16);
      nbl->SourceHandle = this;
      f.nbl = nbl;
      f.completed = false;
      f.status = NDIS_STATUS_PENDING;
      // OnSendComplete recognizes its lists by this entry, so it must exist before the chain is
      // sent.
      sent_index_[nbl] = number;
      *tail = nbl;
      // Points at the Next of the last list that was built, so a failed frame leaves no gap in the
      // chain.
      tail = &nbl->Next;
    }
  };
  host_.RunPassive([&build] { build(); });
  TrimHistory();
  return head;
}

void HostAdapter::SendChain(const std::vector<std::vector<UCHAR>>& frames, const SendOptions& options) {
  Send(BuildChain(frames, options), options);
}

// Hands the chain to the miniport, which owns each list until it completes it. A null chain, when
// nothing could be built, is ignored. On a closed adapter each list is failed through
// OnSendComplete, so its memory is freed in the usual way.
void HostAdapter::Send(PNET_BUFFER_LIST head, const SendOptions& options) {
  if (head == nullptr) return;
  if (closed()) {
    // The adapter the OS removed, or one being halted, takes no sends: they fail here.
    for (PNET_BUFFER_LIST n = head; n != nullptr;) {
      // Read first, because OnSendComplete frees the list.
      PNET_BUFFER_LIST next = n->Next;
      n->Next = nullptr;
      n->Status = NDIS_STATUS_ADAPTER_NOT_FOUND;
      OnSendComplete(adapter_, n);
      n = next;
    }
    return;
  }
  const auto send = [&] {
    // The flag has to agree with the level RunPassive sets below; both come from the same option.
    adapter_.Send(head, NDIS_DEFAULT_PORT_NUMBER, options.at_dispatch ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0);
  };
  host_.RunPassive([&send] { send(); }, options.at_dispatch, "MiniportSendNetBufferLists");
}

// Undoes Build for one list. The MDLs and the context are not part of the list pool, so they are
// freed singly and before the list, from which they are reached. The miniport must therefore give
// the list back with its MDL chain and context slot as Build set them.
void HostAdapter::FreeSent(PNET_BUFFER_LIST nbl) {
  PNET_BUFFER nb = nbl->FirstNetBuffer;
  PMDL m = nb != nullptr ? nb->MdlChain : nullptr;
  while (m != nullptr) {
    PMDL next = m->Next;
    IoFreeMdl(m);
    m = next;
  }
  ExFreePoolWithTag(NET_BUFFER_LIST_INFO(nbl, MediaSpecificInformation), kHostPoolTag);
  NdisFreeNetBufferList(nbl);
}

// Handles a single list and does not follow Next. A list that is not in sent_index_, such as one
// completed twice, is ignored.
void HostAdapter::OnSendComplete(plat::ndis::Adapter&, PNET_BUFFER_LIST nbl) {
  auto it = sent_index_.find(nbl);
  if (it == sent_index_.end()) return;
  // The index holds running numbers, while sent_ starts at the oldest record kept: number 12 with
  // 10 records dropped is element 2.
  SentFrame& f = sent_[static_cast<std::size_t>(it->second - sent_dropped_)];
  f.completed = true;
  f.status = nbl->Status;
  if (f.status != NDIS_STATUS_SUCCESS) send_failures_++;
  f.nbl = nullptr;
  sent_index_.erase(it);
  FreeSent(nbl);
  // The bytes serve a later send (a few buffers kept), else they go.
  if (spare_bytes_.size() < kSpareBuffers) spare_bytes_.push_back(std::move(f.bytes));
  // Swapping with an empty vector also gives back the memory, which clear() would keep. It comes
  // after FreeSent, because the MDLs describe these bytes. A completed record thus keeps its
  // status but not its contents.
  std::vector<UCHAR>().swap(f.bytes);
}

void HostAdapter::set_history(std::size_t frames) {
  // At least one record stays, because SendFrame returns a reference to the newest.
  history_ = std::max<std::size_t>(frames, 1);
  TrimHistory();
}

// Completed sends and indicated frames beyond the history go, oldest first; a pending send stays
// (its MDLs map its bytes), and so do the ones after it.
void HostAdapter::TrimHistory() {
  while (sent_.size() > history_ && sent_.front().completed) {
    sent_.pop_front();
    // Must move together with the removal, since OnSendComplete uses it to turn a number into a
    // position.
    sent_dropped_++;
  }
  while (received_.size() > history_) {
    received_.pop_front();
    received_dropped_++;
  }
}

std::size_t HostAdapter::sends_pending() const { return sent_index_.size(); }

// Cancels the sends that were built with this id in their options. They still come back through
// OnSendComplete.
void HostAdapter::CancelSend(PVOID cancel_id, bool at_dispatch) {
  if (closed()) return;
  host_.RunPassive([&] { adapter_.CancelSend(cancel_id); }, at_dispatch, "MiniportCancelSend");
}

// Copies each received list into a record of its own, checks its context and header bits, and then
// decides who keeps the lists. The copies stay good after the miniport has its buffers back.
void HostAdapter::OnReceive(plat::ndis::Adapter&, PNET_BUFFER_LIST chain, ULONG, ULONG flags) {
  for (PNET_BUFFER_LIST n = chain; n != nullptr; n = n->Next) {
    ReceivedFrame r;
    r.flags = flags;
    for (PNET_BUFFER nb = n->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
      std::vector<UCHAR> bytes(nb->DataLength);
      // The call returns a pointer into the frame when the data is contiguous and fills `bytes`
      // when it is not, so a copy is needed only in the first case. If it returns null, the bytes
      // stay zero.
      PVOID p = bytes.empty() ? nullptr : NdisGetDataBuffer(nb, nb->DataLength, bytes.data(), 1, 0);
      if (p != nullptr && p != bytes.data()) std::memcpy(bytes.data(), p, bytes.size());
      r.bytes.insert(r.bytes.end(), bytes.begin(), bytes.end());
    }
    if (auto* ctx = static_cast<DOT11_EXTSTA_RECV_CONTEXT*>(NET_BUFFER_LIST_INFO(n, MediaSpecificInformation))) {
      r.context = *ctx;
      r.has_context = true;
      if (ctx->Header.Type != NDIS_OBJECT_TYPE_DEFAULT || ctx->Header.Revision < 1 ||
          ctx->Header.Size < sizeof(DOT11_EXTSTA_RECV_CONTEXT))
        Violation("receive context without a valid header");
    } else {
      Violation("received list without a receive context");
    }
    r.ieee8021q = (ULONG)(ULONG_PTR)NET_BUFFER_LIST_INFO(n, Ieee8021QNetBufferListInfo);
    // Native 802.11: a processed data frame comes up with a plain header.
    const bool raw = r.has_context && (r.context.uReceiveFlags & DOT11_RECV_FLAG_RAW_PACKET) != 0;
    // The first byte of the frame control field holds the type in bits 2 and 3 and the QoS flag in
    // bit 7. 0x08 is a plain data frame, 0x88 is reported as QoS, and 0x80, a beacon, is passed
    // over. In the second byte 0x40 is the Protected bit.
    if (!raw && r.bytes.size() >= 2 && (r.bytes[0] & 0x0C) == 0x08) {
      if (r.bytes[0] & 0x80) Violation("received data frame with a QoS field");
      if (r.bytes[1] & 0x40) Violation("received data frame with the Protected bit");
    }
    received_.push_back(std::move(r));
  }
  TrimHistory();
  // With this flag the miniport takes the lists back as soon as the call returns, so they may be
  // neither returned nor held.
  if ((flags & NDIS_RECEIVE_FLAGS_RESOURCES) != 0) return;
  if (return_policy_ == ReturnPolicy::AtOnce) {
    adapter_.Return(chain, (flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) != 0 ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0);
    return;
  }
  for (PNET_BUFFER_LIST n = chain; n != nullptr; n = n->Next) held_.push_back(n);
}

// Gives the held lists back in one call and tells how many there were. While a halt is under way
// it does nothing, because the halt deals with the held lists itself.
std::size_t HostAdapter::ReturnHeld(bool at_dispatch) {
  if (held_.empty() || halting_) return 0;
  std::vector<PNET_BUFFER_LIST> lists;
  // Swapped out first, so lists that arrive during the call go into a fresh held_ and are not
  // lost.
  lists.swap(held_);
  // Each list still has the Next from its own indication. Relinking makes one chain of them all: A
  // to B and a separate C become A to B to C.
  for (std::size_t i = 0; i < lists.size(); ++i) lists[i]->Next = i + 1 < lists.size() ? lists[i + 1] : nullptr;
  host_.RunPassive([&] { adapter_.Return(lists[0], at_dispatch ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0); }, at_dispatch,
                   "MiniportReturnNetBufferLists");
  return lists.size();
}

// ---- indications --------------------------------------------------------------------------------

std::size_t HostAdapter::CountStatus(NDIS_STATUS code) const {
  auto it = status_counts_.find(code);
  return it != status_counts_.end() ? it->second : 0;
}

// Keeps and logs a broken rule but lets the run go on, unlike EndRun. It reads the clock from the
// current machine directly, so a machine must exist.
void HostAdapter::Violation(std::string text) {
  violations_.push_back(text);
  host_.Log(sim::json::Dump({{"t", plat::Machine::Current().Now()},
                             {"adapter", Text(name())},
                             {"event", "contract_violation"},
                             {"detail", Text(text)}}));
}

void HostAdapter::Warning(std::string text) {
  warnings_.push_back(text);
  host_.Log(sim::json::Dump({{"t", plat::Machine::Current().Now()},
                             {"adapter", Text(name())},
                             {"event", "contract_warning"},
                             {"detail", Text(text)}}));
}

// Checks the order of indications, beyond what CheckStationIndication can tell from one buffer.
// The open flags follow connection, roam and association. After a violation the flag still takes
// the value the new indication implies, so one missing completion does not cause a whole series of
// findings.
void HostAdapter::Contract(NDIS_STATUS code, const UCHAR* payload, ULONG size) {
  for (std::string& finding : CheckStationIndication(code, payload, size)) Violation(std::move(finding));
  // Summed in 64 bits so that large values cannot wrap. An offset of 200 and a length of 100 in a
  // 256-byte buffer reach 300 and are reported.
  auto within = [&](ULONG offset, ULONG length, const char* what) {
    if ((ULONGLONG)offset + length > size) Violation(std::string(what) + " lies outside the indication buffer");
  };
  switch (code) {
    case NDIS_STATUS_DOT11_CONNECTION_START:
      if (connection_open_ > 0) Violation("connection start before the previous connection completed");
      connection_open_ = 1;
      // Remembered past this indication, because the checks at the connection completion and at a
      // roaming start need the type.
      if (size >= sizeof(DOT11_CONNECTION_START_PARAMETERS))
        connection_bss_type_ = (ULONG)reinterpret_cast<const DOT11_CONNECTION_START_PARAMETERS*>(payload)->BSSType;
      break;
    case NDIS_STATUS_DOT11_CONNECTION_COMPLETION:
      if (connection_open_ == 0) Violation("connection completion without a connection start");
      if (association_open_ > 0) Violation("connection completion with an association still open");
      connection_open_ = 0;
      association_open_ = 0;
      // Only an ad hoc connection that completed with status 0 counts. StartOid clears the flag
      // when a reset or disconnect is requested.
      adhoc_connected_ = connection_bss_type_ == dot11_BSS_type_independent && size >= sizeof(DOT11_CONNECTION_COMPLETION_PARAMETERS) &&
                         reinterpret_cast<const DOT11_CONNECTION_COMPLETION_PARAMETERS*>(payload)->uStatus == 0;
      break;
    case NDIS_STATUS_DOT11_ROAMING_START: {
      if (roaming_open_ > 0 || connection_open_ > 0) Violation("roaming start while a connection or roam is open");
      roaming_open_ = 1;
      static const UCHAR kZero[6] = {};
      if (connection_bss_type_ == dot11_BSS_type_infrastructure && size >= sizeof(DOT11_ROAMING_START_PARAMETERS) &&
          std::memcmp(reinterpret_cast<const DOT11_ROAMING_START_PARAMETERS*>(payload)->AdhocBSSID, kZero, 6) != 0)
        Violation("roaming start of an infrastructure connection carries an ad hoc BSSID");
      break;
    }
    case NDIS_STATUS_DOT11_ROAMING_COMPLETION:
      if (roaming_open_ == 0) Violation("roaming completion without a roaming start");
      roaming_open_ = 0;
      association_open_ = 0;
      break;
    case NDIS_STATUS_DOT11_ASSOCIATION_START:
      // In a connected IBSS each peer's association comes by itself.
      if (connection_open_ == 0 && roaming_open_ == 0 && !adhoc_connected_)
        Violation("association start outside a connection or roam");
      if (association_open_ > 0) Violation("association start before the previous association completed");
      association_open_ = 1;
      break;
    case NDIS_STATUS_DOT11_ASSOCIATION_COMPLETION: {
      if (association_open_ == 0) Violation("association completion without an association start");
      association_open_ = 0;
      // A record shorter than the full structure skips the offset checks, since the fields may not
      // all be there.
      if (size >= sizeof(DOT11_ASSOCIATION_COMPLETION_PARAMETERS)) {
        auto* r = reinterpret_cast<const DOT11_ASSOCIATION_COMPLETION_PARAMETERS*>(payload);
        within(r->uAssocReqOffset, r->uAssocReqSize, "association request");
        within(r->uAssocRespOffset, r->uAssocRespSize, "association response");
        within(r->uBeaconOffset, r->uBeaconSize, "beacon");
        within(r->uIHVDataOffset, r->uIHVDataSize, "IHV data");
        within(r->uActivePhyListOffset, r->uActivePhyListSize, "active PHY list");
      }
      break;
    }
    case NDIS_STATUS_DOT11_PMKID_CANDIDATE_LIST:
      if (size >= sizeof(DOT11_PMKID_CANDIDATE_LIST_PARAMETERS)) {
        auto* r = reinterpret_cast<const DOT11_PMKID_CANDIDATE_LIST_PARAMETERS*>(payload);
        within(r->uCandidateListOffset, r->uCandidateListSize * (ULONG)sizeof(DOT11_BSSID_CANDIDATE), "candidate list");
      }
      break;
    case NDIS_STATUS_DOT11_LINK_QUALITY:
      if (size >= sizeof(DOT11_LINK_QUALITY_PARAMETERS)) {
        auto* r = reinterpret_cast<const DOT11_LINK_QUALITY_PARAMETERS*>(payload);
        within(r->uLinkQualityListOffset, r->uLinkQualityListSize * (ULONG)sizeof(DOT11_LINK_QUALITY_ENTRY),
               "link quality list");
      }
      break;
    default:
      break;
  }
}

// Records and logs the indication before judging it, so in the log a violation follows the status
// line that caused it. Waiters are woken last and find the counts and findings up to date.
void HostAdapter::OnStatus(plat::ndis::Adapter&, const NDIS_STATUS_INDICATION& s) {
  status_codes_.push_back(s.StatusCode);
  status_counts_[s.StatusCode]++;
  const auto* payload = static_cast<const UCHAR*>(s.StatusBuffer);
  // Copied, because the buffer belongs to the miniport and is only lent for the call.
  indications.emplace_back(s.StatusCode, payload != nullptr ? std::vector<UCHAR>(payload, payload + s.StatusBufferSize)
                                                           : std::vector<UCHAR>());
  host_.Log(sim::json::Dump({{"t", plat::Machine::Current().Now()},
                             {"adapter", Text(name())},
                             {"event", "status"},
                             {"code", Text(plat::ndis::StatusName(s.StatusCode))},
                             {"value", Hex32((ULONG)s.StatusCode)},
                             {"port", s.PortNumber},
                             {"size", s.StatusBufferSize},
                             {"payload", StatusPayload(s.StatusCode, s.StatusBuffer, s.StatusBufferSize)}}));
  Contract(s.StatusCode, payload, s.StatusBufferSize);
  station_.Indication(s.StatusCode, payload, s.StatusBufferSize, Now());
  TakeStationFindings();
  host_.WakeWaiters();
}

// Gives station_ a traffic count made of the caller's counter and the frames sent here. An empty
// function yields no value, which keeps "unknown" apart from a count of 0.
void HostAdapter::SetAirTraffic(std::function<std::uint64_t()> air) {
  station_.SetTraffic([this, air = std::move(air)]() -> std::optional<std::uint64_t> {
    if (!air) return std::nullopt;
    return air() + sent_total();
  });
}

void HostAdapter::AssumeOp() {
  station_.AssumeOp(Now());
  TakeStationFindings();
}

// Moves new findings of station_ into this adapter's lists and log. It follows the calls that tell
// station_ of an event, so a finding is logged next to its cause.
void HostAdapter::TakeStationFindings() {
  for (std::string& v : station_.Take()) Violation(std::move(v));
  for (std::string& w : station_.TakeWarnings()) Warning(std::move(w));
}

void HostAdapter::OnErrorLog(plat::ndis::Adapter&, const plat::ndis::ErrorLogEntry& e) {
  // Uses the time stored in the entry, not the time of logging.
  host_.Log(sim::json::Dump({{"t", e.time},
                             {"adapter", Text(name())},
                             {"event", "error_log"},
                             {"code", Text(ErrorCodeName(e.code))},
                             {"value", Hex32(e.code)},
                             {"values", e.values}}));
}

// Ends a pended reset. The callback does not say which reset it belongs to, so the oldest queued
// one is taken. With an empty queue station_ is still told, but nothing is logged or filed.
void HostAdapter::OnResetComplete(plat::ndis::Adapter&, NDIS_STATUS status, BOOLEAN addressing) {
  station_.ResetCompleted(status, Now());
  TakeStationFindings();
  if (resets_pended_.empty()) return;
  const PendedReset r = resets_pended_.front();
  resets_pended_.pop_front();
  // Compared by content. Only a reset issued through Reset has someone waiting for its result;
  // filing the others would leave entries that nobody removes.
  if (std::strcmp(r.reason, "caller") == 0) reset_results_[r.number] = status;
  LogEvent("reset", StatusFields(status) + Record{{"addressing_reset", addressing != 0},
                                                  {"pended", true},
                                                  {"issued", r.issued},
                                                  {"reason", r.reason}});
  host_.WakeWaiters();
}

void HostAdapter::LogEvent(const char* event, const Record& fields) {
  host_.Log(sim::json::Dump(Head(name(), event) + fields));
}

void HostAdapter::OnRemoveRequested(plat::ndis::Adapter&) {
  host_.Log(sim::json::Dump(
      {{"t", plat::Machine::Current().Now()}, {"adapter", Text(name())}, {"event", "remove_requested"}}));
  // Repeated requests are logged, but only the first starts a removal.
  if (removal_started_ || host_.ended() || !plat::Machine::Exists()) return;
  removal_started_ = true;
  // The removal gets its own context, because it waits until the requests still with the miniport
  // are done, and the miniport may be making this call from inside one of them.
  plat::Machine::Current().Spawn("ndis-remove", [this] { RemoveForOs(); });
}

}  // namespace kvhost
