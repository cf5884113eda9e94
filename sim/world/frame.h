// 802.11 frame building and parsing for the simulated world.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

using Bytes = std::vector<std::uint8_t>;

struct MacAddr {
  std::array<std::uint8_t, 6> b{};

  static MacAddr Broadcast() { return MacAddr{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}}; }
  static MacAddr From(const std::uint8_t* p);
  // "02:00:00:00:00:01"; nullopt when malformed.
  static std::optional<MacAddr> Parse(std::string_view text);
  bool IsGroup() const { return (b[0] & 1) != 0; }
  bool IsBroadcast() const { return *this == Broadcast(); }
  bool IsZero() const { return *this == MacAddr{}; }
  std::string ToString() const;
  auto operator<=>(const MacAddr&) const = default;
};

namespace wifi {

inline constexpr std::uint8_t kTypeMgmt = 0, kTypeCtl = 1, kTypeData = 2;

// Management subtypes.
inline constexpr std::uint8_t kAssocReq = 0, kAssocResp = 1, kReassocReq = 2, kReassocResp = 3,
                              kProbeReq = 4, kProbeResp = 5, kBeacon = 8, kAtim = 9, kDisassoc = 10,
                              kAuth = 11, kDeauth = 12, kAction = 13;
// Control subtypes.
inline constexpr std::uint8_t kBlockAckReq = 8, kBlockAck = 9, kPsPoll = 10, kRts = 11, kCts = 12, kAck = 13;
// Data subtypes.
inline constexpr std::uint8_t kData = 0, kNull = 4, kQosData = 8, kQosNull = 12;

// Second frame-control byte.
inline constexpr std::uint8_t kToDs = 0x01, kFromDs = 0x02, kMoreFrag = 0x04, kRetry = 0x08,
                              kPwrMgt = 0x10, kMoreData = 0x20, kProtected = 0x40, kOrder = 0x80;

// Element ids.
inline constexpr std::uint8_t kEidSsid = 0, kEidRates = 1, kEidDs = 3, kEidTim = 5, kEidIbss = 6,
                              kEidCountry = 7, kEidChallenge = 16, kEidErp = 42, kEidRsn = 48,
                              kEidExtRates = 50, kEidVendor = 221;

// Capability bits.
inline constexpr std::uint16_t kCapEss = 0x0001, kCapIbss = 0x0002, kCapPrivacy = 0x0010,
                               kCapShortPreamble = 0x0020, kCapShortSlot = 0x0400;

inline constexpr std::uint16_t kEtherArp = 0x0806, kEtherIpv4 = 0x0800, kEtherEapol = 0x888e,
                               kEtherFastFrame = 0x88bd;

// Vendor capability element (221, OUI 00:03:7F, type 1): the capability byte (element byte 8).
inline constexpr std::uint32_t kOuiVendorCaps = 0x00037f;
inline constexpr std::uint8_t kVcapDynamicTurbo = 0x01, kVcapFastFrames = 0x04, kVcapTurboPrime = 0x80;

// Action categories and actions.
inline constexpr std::uint8_t kCatBlockAck = 3, kCatHt = 5;
inline constexpr std::uint8_t kActAddbaRequest = 0, kActAddbaResponse = 1, kActDelba = 2, kActHtWidth = 0;
inline constexpr std::uint16_t kStatusRequestDeclined = 37;

// Status and reason codes used by the world.
inline constexpr std::uint16_t kStatusSuccess = 0, kStatusUnspecified = 1, kStatusCapsUnsupported = 10,
                               kStatusAlgUnsupported = 13, kStatusAuthSeq = 14, kStatusChallengeFail = 15,
                               kStatusTooManyStations = 17, kStatusRatesUnsupported = 18,
                               kStatusInvalidIe = 40, kStatusInvalidPairwise = 42;
inline constexpr std::uint16_t kReasonUnspecified = 1, kReasonAuthExpired = 2, kReasonLeaving = 3,
                               kReasonInactivity = 4, kReasonNotAuthed = 6, kReasonNotAssoced = 7,
                               kReasonMicFailure = 14, kReason4WayTimeout = 15, kReasonIeMismatch = 17;

}  // namespace wifi

struct Element {
  std::uint8_t id = 0;
  std::span<const std::uint8_t> data;
};

// Splits a run of elements; nullopt when an element runs past the end.
std::optional<std::vector<Element>> ParseElements(std::span<const std::uint8_t> body);
const Element* FindElement(const std::vector<Element>& elements, std::uint8_t id);
// Vendor element with the given OUI and type (first four data bytes).
const Element* FindVendor(const std::vector<Element>& elements, std::uint32_t oui, std::uint8_t type);

// A parsed view of an 802.11 frame without FCS. It points into the buffer given to Parse.
struct FrameView {
  std::uint8_t type = 0, subtype = 0, flags = 0;
  std::uint16_t duration = 0;
  MacAddr a1, a2, a3, a4;
  int addr_count = 0;
  std::uint16_t seq_ctl = 0;
  bool qos = false;
  std::uint16_t qos_ctl = 0;
  std::size_t header_len = 0;
  std::span<const std::uint8_t> body;

  // nullopt when the frame is too short for its type.
  static std::optional<FrameView> Parse(std::span<const std::uint8_t> frame);
  bool ToDs() const { return flags & wifi::kToDs; }
  bool FromDs() const { return flags & wifi::kFromDs; }
  bool Protected() const { return flags & wifi::kProtected; }
  std::uint16_t Seq() const { return seq_ctl >> 4; }
  std::uint8_t Tid() const { return qos ? (qos_ctl & 0x0f) : 0; }
  bool IsMgmt(std::uint8_t st) const { return type == wifi::kTypeMgmt && subtype == st; }
  bool IsData() const { return type == wifi::kTypeData; }
  // Destination and source of a data frame from its address fields.
  MacAddr Da() const;
  MacAddr Sa() const;
  MacAddr Bssid() const;
};

// Block-ack and HT action frames (management subtype 13) and the BlockAckReq control frame.
// The Parse functions take a parsed frame and return nullopt when it is another frame or too short.
struct AddbaRequest {
  std::uint8_t token = 0;
  std::uint16_t params = 0;   // bit 0 A-MSDU, bit 1 immediate policy, bits 2-5 TID, bits 6-15 buffer size
  std::uint16_t timeout = 0;  // TU
  std::uint16_t ssc = 0;      // starting sequence control (sequence << 4)
  bool amsdu() const { return params & 1; }
  int policy() const { return (params >> 1) & 1; }
  int tid() const { return (params >> 2) & 0xf; }
  int buffer_size() const { return params >> 6; }
  int start_seq() const { return ssc >> 4; }
};
struct AddbaResponse {
  std::uint8_t token = 0;
  std::uint16_t status = 0;
  std::uint16_t params = 0;
  std::uint16_t timeout = 0;
  int policy() const { return (params >> 1) & 1; }
  int tid() const { return (params >> 2) & 0xf; }
  int buffer_size() const { return params >> 6; }
};
struct Delba {
  std::uint16_t params = 0;  // bit 11 initiator, bits 12-15 TID
  std::uint16_t reason = 0;
  bool initiator() const { return (params >> 11) & 1; }
  int tid() const { return params >> 12; }
};
struct BlockAckReq {
  MacAddr ra, ta;
  std::uint16_t control = 0;  // bits 12-15 TID
  std::uint16_t ssc = 0;
  int tid() const { return control >> 12; }
  int start_seq() const { return ssc >> 4; }
};
// Channel-width notification: 1 for any width (40 MHz), 0 for 20 MHz.
struct WidthNotification {
  std::uint8_t width = 0;
};
std::optional<AddbaRequest> ParseAddbaRequest(const FrameView& v);
std::optional<AddbaResponse> ParseAddbaResponse(const FrameView& v);
std::optional<Delba> ParseDelba(const FrameView& v);
std::optional<BlockAckReq> ParseBlockAckReq(const FrameView& v);
std::optional<WidthNotification> ParseWidthNotification(const FrameView& v);
// Action bodies (after the 24-byte header), category and action first.
Bytes AddbaRequestBody(const AddbaRequest& r);
Bytes AddbaResponseBody(const AddbaResponse& r);
Bytes DelbaBody(const Delba& d);

// Fast frames: two or more MSDUs for one peer in one data frame, whose body is LLC/SNAP with ether
// type 0x88BD, a 6-byte header (bits 26-31 of its first little-endian word zero), then subframes of
// destination (6), source (6), length (2, big-endian) and the MSDU (LLC/SNAP and payload), each
// but the last filled up to a multiple of 4 bytes.
struct FastSubframe {
  MacAddr da, sa;
  std::span<const std::uint8_t> msdu;
};
struct FastFrame {
  std::uint32_t header = 0;
  std::vector<FastSubframe> subframes;
  bool truncated = false;  // a subframe ran past the body: the walk stopped there
  bool kind_ok() const { return (header >> 26) == 0; }  // a receiver refuses other kinds
};
// nullopt when the body is not a fast frame (another ether type, or shorter than its headers).
std::optional<FastFrame> ParseFastFrame(std::span<const std::uint8_t> body);
// The body of a fast frame holding the given subframes (their MSDUs as given).
Bytes FastFrameBody(const std::vector<FastSubframe>& subframes);

// Little-endian byte writer.
class Writer {
 public:
  Writer() { out_.reserve(64); }  // a header's worth at once, not byte by byte
  explicit Writer(Bytes start) : out_(std::move(start)) {}
  Writer& U8(std::uint8_t v);
  Writer& U16(std::uint16_t v);
  Writer& U16Be(std::uint16_t v);
  Writer& U32(std::uint32_t v);
  Writer& U64(std::uint64_t v);
  Writer& Addr(const MacAddr& a);
  Writer& Raw(std::span<const std::uint8_t> data);
  Writer& Raw(std::string_view text);
  Writer& Zeros(std::size_t n);
  Writer& Elem(std::uint8_t id, std::span<const std::uint8_t> data);
  Writer& Elem(std::uint8_t id, std::string_view data);
  Bytes& bytes() { return out_; }
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

inline std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
inline std::uint32_t Le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t Le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(Le32(p)) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32);
}
inline std::uint64_t Be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// 24-byte header of a management frame (sequence number left zero).
Bytes MgmtHeader(std::uint8_t subtype, const MacAddr& da, const MacAddr& sa, const MacAddr& bssid);
// 24-byte header of a data frame with the given flags and three addresses, with room reserved
// for `room` more bytes.
Bytes DataHeader(std::uint8_t subtype, std::uint8_t flags, const MacAddr& a1, const MacAddr& a2, const MacAddr& a3,
                 std::size_t room = 0);
// LLC/SNAP encapsulation header for an EtherType.
void AppendSnap(Bytes& frame, std::uint16_t ethertype);
// EtherType and payload after an LLC/SNAP header; nullopt when it is not one.
std::optional<std::pair<std::uint16_t, std::span<const std::uint8_t>>> ParseSnap(std::span<const std::uint8_t> body);
void SetSeq(Bytes& frame, std::uint16_t seq, std::uint8_t frag = 0);
void SetFlag(Bytes& frame, std::uint8_t flag, bool on);

// Rates are in units of 500 kb/s (2 = 1 Mb/s, 108 = 54 Mb/s).
bool IsOfdmRate(int rate_500k);
bool IsValidRate(int rate_500k);

// 2.4 GHz channels 1..14 and the 5 GHz channels; 0 when the channel does not exist.
int ChannelFrequency(int channel);
bool Is5GHzChannel(int channel);
const std::vector<int>& AllChannels();

std::string HexString(std::span<const std::uint8_t> data);
Bytes FromHex(std::string_view hex);

}  // namespace sim
