/*
 * Turns raw 802.11 bytes into typed views and builds frames back from typed values. Parsing runs
 * in layers: a frame is split into header fields and a body, and that body then goes to the
 * element, SNAP, action or fast-frame parsers. These check lengths before reading and answer
 * nullopt for input that does not fit. Parsed spans point into the caller's buffer, so that buffer
 * must outlive them. Building goes through a chained byte writer whose buffer is moved out at the
 * end. Address text, hex, rate and channel helpers complete the set.
 */
#include "world/frame.h"

#include <algorithm>
#include <cstdio>

namespace sim {

MacAddr MacAddr::From(const std::uint8_t* p) {
  MacAddr a;
  for (int i = 0; i < 6; ++i) a.b[i] = p[i];
  return a;
}

std::optional<MacAddr> MacAddr::Parse(std::string_view text) {
  // Exactly 17 characters are six digit pairs and five colons, so every index used below, up to
  // 16, is in range.
  if (text.size() != 17) return std::nullopt;
  MacAddr a;
  for (int i = 0; i < 6; ++i) {
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i * 3]), lo = hex(text[i * 3 + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The last pair has no separator after it; without the i < 5 test this would read text[17],
    // past the end.
    if (i < 5 && text[i * 3 + 2] != ':') return std::nullopt;
    a.b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return a;
}

std::string MacAddr::ToString() const {
  // 17 characters plus the terminating NUL.
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
  return buf;
}

// An empty body gives an empty list, not nullopt. One malformed element discards the whole result:
// 00 02 61 62 01 yields a valid two-byte element, then a lone byte without a length, so the answer
// is nullopt.
std::optional<std::vector<Element>> ParseElements(std::span<const std::uint8_t> body) {
  std::vector<Element> out;
  std::size_t i = 0;
  while (i < body.size()) {
    if (body.size() - i < 2) return std::nullopt;
    std::size_t len = body[i + 1];
    // Subtracting from the size, after the check above guarantees two bytes, keeps the comparison
    // from wrapping.
    if (body.size() - i - 2 < len) return std::nullopt;
    out.push_back(Element{body[i], body.subspan(i + 2, len)});
    i += 2 + len;
  }
  return out;
}

// Returns the first match when an id occurs more than once. The pointer refers into the vector and
// is valid only while that vector lives unchanged.
const Element* FindElement(const std::vector<Element>& elements, std::uint8_t id) {
  for (const auto& e : elements)
    if (e.id == id) return &e;
  return nullptr;
}

const Element* FindVendor(const std::vector<Element>& elements, std::uint32_t oui, std::uint8_t type) {
  for (const auto& e : elements) {
    // Four bytes are needed for the OUI and type read below; shorter vendor elements are skipped,
    // not treated as errors.
    if (e.id != wifi::kEidVendor || e.data.size() < 4) continue;
    // The OUI is compared in transmission order, so bytes 00 03 7f become 0x00037f.
    std::uint32_t o = (std::uint32_t{e.data[0]} << 16) | (std::uint32_t{e.data[1]} << 8) | e.data[2];
    if (o == oui && e.data[3] == type) return &e;
  }
  return nullptr;
}

std::optional<FrameView> FrameView::Parse(std::span<const std::uint8_t> f) {
  // Frame control, duration and the first address take 10 bytes, the length of the shortest frames
  // accepted here (ACK and CTS).
  if (f.size() < 10) return std::nullopt;
  FrameView v;
  // Bits 0-1 of the first byte are the version, 2-3 the type and 4-7 the subtype: 0x88 gives type
  // 2, subtype 8, a QoS data frame.
  v.type = (f[0] >> 2) & 3;
  v.subtype = f[0] >> 4;
  v.flags = f[1];
  v.duration = Le16(&f[2]);
  v.a1 = MacAddr::From(&f[4]);
  v.addr_count = 1;
  // The reserved type 3 and any non-zero protocol version are refused, since the layouts below do
  // not apply to them.
  if (v.type == 3 || (f[0] & 3) != 0) return std::nullopt;
  if (v.type == wifi::kTypeCtl) {
    if (v.subtype == wifi::kAck || v.subtype == wifi::kCts) {
      v.header_len = 10;
    } else {
      // Control frames other than ACK and CTS are read as having a second address, which
      // BlockAckReq parsing relies on.
      if (f.size() < 16) return std::nullopt;
      v.a2 = MacAddr::From(&f[10]);
      v.addr_count = 2;
      v.header_len = 16;
    }
    v.body = f.subspan(v.header_len);
    return v;
  }
  if (f.size() < 24) return std::nullopt;
  v.a2 = MacAddr::From(&f[10]);
  v.a3 = MacAddr::From(&f[16]);
  v.addr_count = 3;
  v.seq_ctl = Le16(&f[22]);
  // h tracks the end of the header as optional fields are found: 24 bytes, 30 with a fourth
  // address, 26 with QoS control, 32 with both. The fourth address must be handled first because
  // it precedes QoS control.
  std::size_t h = 24;
  if (v.type == wifi::kTypeData) {
    if (v.ToDs() && v.FromDs()) {
      if (f.size() < h + 6) return std::nullopt;
      v.a4 = MacAddr::From(&f[h]);
      v.addr_count = 4;
      h += 6;
    }
    // Bit 3 of a data subtype marks the QoS variants, such as 8 and 12.
    if (v.subtype & 0x08) {
      if (f.size() < h + 2) return std::nullopt;
      v.qos = true;
      v.qos_ctl = Le16(&f[h]);
      h += 2;
    }
  }
  v.header_len = h;
  v.body = f.subspan(h);
  return v;
}

// With ToDS set, the first address is only the next receiver, so the final destination is in the
// third.
MacAddr FrameView::Da() const {
  if (!IsData()) return a1;
  return ToDs() ? a3 : a1;
}

MacAddr FrameView::Sa() const {
  if (!IsData()) return a2;
  // Only frames with both DS bits carry a fourth address, and there it is the source.
  if (ToDs() && FromDs()) return a4;
  return FromDs() ? a3 : a2;
}

MacAddr FrameView::Bssid() const {
  if (!IsData()) return a3;
  if (ToDs() && !FromDs()) return a1;
  if (FromDs() && !ToDs()) return a2;
  // Reached with both or neither DS bit set. Without DS bits the third address is the BSSID; with
  // both bits it is the same field that Da() returns.
  return a3;
}

Writer& Writer::U8(std::uint8_t v) {
  out_.push_back(v);
  return *this;
}
Writer& Writer::U16(std::uint16_t v) {
  out_.push_back(v & 0xff);
  out_.push_back(v >> 8);
  return *this;
}
Writer& Writer::U16Be(std::uint16_t v) {
  out_.push_back(v >> 8);
  out_.push_back(v & 0xff);
  return *this;
}
Writer& Writer::U32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}
Writer& Writer::U64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return *this;
}
Writer& Writer::Addr(const MacAddr& a) { return Raw(a.b); }
Writer& Writer::Raw(std::span<const std::uint8_t> data) {
  out_.insert(out_.end(), data.begin(), data.end());
  return *this;
}
Writer& Writer::Raw(std::string_view text) {
  out_.insert(out_.end(), text.begin(), text.end());
  return *this;
}
Writer& Writer::Zeros(std::size_t n) {
  out_.insert(out_.end(), n, 0);
  return *this;
}
Writer& Writer::Elem(std::uint8_t id, std::span<const std::uint8_t> data) {
  U8(id);
  U8(static_cast<std::uint8_t>(data.size()));
  return Raw(data.first(std::min<std::size_t>(data.size(), 255)));
}
Writer& Writer::Elem(std::uint8_t id, std::string_view data) {
  return Elem(id, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// The type bits for management are zero, so shifting the subtype is enough: a beacon (8) becomes
// 0x80. Duration and sequence control are written as zero; SetSeq can fill in the latter.
Bytes MgmtHeader(std::uint8_t subtype, const MacAddr& da, const MacAddr& sa, const MacAddr& bssid) {
  Writer w;
  w.U8(static_cast<std::uint8_t>(subtype << 4)).U8(0).U16(0).Addr(da).Addr(sa).Addr(bssid).U16(0);
  return w.Take();
}

Bytes DataHeader(std::uint8_t subtype, std::uint8_t flags, const MacAddr& a1, const MacAddr& a2, const MacAddr& a3,
                 std::size_t room) {
  Bytes b;
  // Reserving up front lets the caller append `room` bytes without a reallocation; the capacity
  // travels along as the vector is moved in and out of the writer.
  b.reserve(24 + room);
  Writer w(std::move(b));
  // The header stays at 24 bytes whatever the subtype and flags, so a caller using a QoS subtype
  // or both DS flags must append the extra fields itself.
  w.U8(static_cast<std::uint8_t>((subtype << 4) | (wifi::kTypeData << 2))).U8(flags).U16(0).Addr(a1).Addr(a2).Addr(a3).U16(0);
  return w.Take();
}

void AppendSnap(Bytes& frame, std::uint16_t ethertype) {
  const std::uint8_t snap[] = {0xaa, 0xaa, 0x03, 0, 0, 0, static_cast<std::uint8_t>(ethertype >> 8),
                               static_cast<std::uint8_t>(ethertype & 0xff)};
  frame.insert(frame.end(), std::begin(snap), std::end(snap));
}

std::optional<std::pair<std::uint16_t, std::span<const std::uint8_t>>> ParseSnap(std::span<const std::uint8_t> body) {
  // The three OUI bytes are not compared, which lets ParseFastFrame use this function although
  // fast frames carry a non-zero OUI.
  if (body.size() < 8 || body[0] != 0xaa || body[1] != 0xaa || body[2] != 0x03) return std::nullopt;
  return std::make_pair(Be16(&body[6]), body.subspan(8));
}

void SetSeq(Bytes& frame, std::uint16_t seq, std::uint8_t frag) {
  if (frame.size() < 24) return;
  // The sequence number takes the upper 12 bits and wraps at 4096: sequence 0x123 with fragment 2
  // gives 0x1232, stored as 32 12.
  std::uint16_t sc = static_cast<std::uint16_t>(((seq & 0x0fff) << 4) | (frag & 0x0f));
  frame[22] = sc & 0xff;
  frame[23] = sc >> 8;
}

void SetFlag(Bytes& frame, std::uint8_t flag, bool on) {
  if (frame.size() < 2) return;
  if (on)
    frame[1] |= flag;
  else
    frame[1] &= static_cast<std::uint8_t>(~flag);
}

bool IsOfdmRate(int r) {
  switch (r) {
    case 12: case 18: case 24: case 36: case 48: case 72: case 96: case 108: return true;
    default: return false;
  }
}

bool IsValidRate(int r) { return IsOfdmRate(r) || r == 2 || r == 4 || r == 11 || r == 22; }

const std::vector<int>& AllChannels() {
  // Built once on first use; later calls return a reference to the same list.
  static const std::vector<int> channels = [] {
    std::vector<int> c;
    for (int i = 1; i <= 14; ++i) c.push_back(i);
    for (int i : {36, 40, 44, 48, 52, 56, 60, 64, 100, 104, 108, 112, 116, 120, 124, 128, 132, 136, 140,
                  144, 149, 153, 157, 161, 165})
      c.push_back(i);
    return c;
  }();
  return channels;
}

int ChannelFrequency(int ch) {
  if (ch >= 1 && ch <= 13) return 2407 + 5 * ch;
  // Channel 14 lies off the 5 MHz grid of channels 1 to 13, which runs from 2412 to 2472 MHz.
  if (ch == 14) return 2484;
  // The list decides which 5 GHz channels exist: 36 gives 5180, while 38 is not listed and gives
  // 0.
  for (int c : AllChannels())
    if (c == ch && c > 14) return 5000 + 5 * ch;
  return 0;
}

bool Is5GHzChannel(int ch) { return ch > 14 && ChannelFrequency(ch) != 0; }

std::string HexString(std::span<const std::uint8_t> data) {
  std::string s;
  char buf[3];
  for (auto c : data) {
    std::snprintf(buf, sizeof buf, "%02x", c);
    s += buf;
  }
  return s;
}

Bytes FromHex(std::string_view hex) {
  Bytes out;
  // acc holds a pending high digit, or -1 when none is waiting. Non-hex characters are skipped
  // even between the digits of a pair, and an unpaired last digit is dropped: "0a:1" gives the
  // single byte 0a.
  int acc = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (acc < 0) {
      acc = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(acc * 16 + v));
      acc = -1;
    }
  }
  return out;
}

namespace {

// The body of an action frame of that category and action, when at least `need` bytes long.
std::optional<std::span<const std::uint8_t>> ActionBody(const FrameView& v, std::uint8_t category, std::uint8_t action,
                                                        std::size_t need) {
  // The size test must come first and `need` must be at least 2, because the category and action
  // bytes are read right after it. Longer bodies pass, and their extra bytes are ignored by the
  // callers.
  if (!v.IsMgmt(wifi::kAction) || v.body.size() < need || v.body[0] != category || v.body[1] != action)
    return std::nullopt;
  return v.body;
}

}  // namespace

std::optional<AddbaRequest> ParseAddbaRequest(const FrameView& v) {
  auto b = ActionBody(v, wifi::kCatBlockAck, wifi::kActAddbaRequest, 9);
  if (!b) return std::nullopt;
  const std::uint8_t* p = b->data();
  // Offsets follow category, action and token, three bytes in all. A params value of 0x1002 reads
  // as immediate policy, TID 0 and a buffer size of 64.
  return AddbaRequest{p[2], Le16(p + 3), Le16(p + 5), Le16(p + 7)};
}

std::optional<AddbaResponse> ParseAddbaResponse(const FrameView& v) {
  auto b = ActionBody(v, wifi::kCatBlockAck, wifi::kActAddbaResponse, 9);
  if (!b) return std::nullopt;
  const std::uint8_t* p = b->data();
  // The status comes before the parameters here, so the offsets do not line up with those of the
  // request.
  return AddbaResponse{p[2], Le16(p + 3), Le16(p + 5), Le16(p + 7)};
}

std::optional<Delba> ParseDelba(const FrameView& v) {
  auto b = ActionBody(v, wifi::kCatBlockAck, wifi::kActDelba, 6);
  if (!b) return std::nullopt;
  return Delba{Le16(b->data() + 2), Le16(b->data() + 4)};
}

std::optional<BlockAckReq> ParseBlockAckReq(const FrameView& v) {
  if (v.type != wifi::kTypeCtl || v.subtype != wifi::kBlockAckReq || v.body.size() < 4) return std::nullopt;
  return BlockAckReq{v.a1, v.a2, Le16(v.body.data()), Le16(v.body.data() + 2)};
}

std::optional<WidthNotification> ParseWidthNotification(const FrameView& v) {
  auto b = ActionBody(v, wifi::kCatHt, wifi::kActHtWidth, 3);
  if (!b) return std::nullopt;
  return WidthNotification{(*b)[2]};
}

Bytes AddbaRequestBody(const AddbaRequest& r) {
  Writer w;
  w.U8(wifi::kCatBlockAck).U8(wifi::kActAddbaRequest).U8(r.token).U16(r.params).U16(r.timeout).U16(r.ssc);
  return w.Take();
}

Bytes AddbaResponseBody(const AddbaResponse& r) {
  Writer w;
  w.U8(wifi::kCatBlockAck).U8(wifi::kActAddbaResponse).U8(r.token).U16(r.status).U16(r.params).U16(r.timeout);
  return w.Take();
}

Bytes DelbaBody(const Delba& d) {
  Writer w;
  w.U8(wifi::kCatBlockAck).U8(wifi::kActDelba).U16(d.params).U16(d.reason);
  return w.Take();
}

std::optional<FastFrame> ParseFastFrame(std::span<const std::uint8_t> body) {
  constexpr std::size_t kSnap = 8, kHeader = 6, kSub = 14;
  auto snap = ParseSnap(body);
  if (!snap || snap->first != wifi::kEtherFastFrame || snap->second.size() < kHeader) return std::nullopt;
  FastFrame ff;
  // Only the first four of the six header bytes are kept; the walk starts after all six.
  ff.header = Le32(body.data() + kSnap);
  std::span<const std::uint8_t> rest = body.subspan(kSnap + kHeader);
  while (!rest.empty()) {
    if (rest.size() < kSub) {
      ff.truncated = rest.size() >= 4;  // less is the fill of the last subframe
      break;
    }
    std::size_t len = Be16(rest.data() + 12);
    if (rest.size() - kSub < len) {
      ff.truncated = true;
      break;
    }
    // Added only once the whole MSDU is known to fit, so after a truncation the list still holds
    // the complete subframes before it.
    ff.subframes.push_back({MacAddr::From(rest.data()), MacAddr::From(rest.data() + 6), rest.subspan(kSub, len)});
    // Rounds up to the next multiple of 4: a 47-byte MSDU makes 61 bytes and a step of 64. The
    // last subframe may lack the fill, so the step is capped at what remains.
    std::size_t step = (kSub + len + 3) & ~std::size_t{3};
    rest = rest.subspan(std::min(step, rest.size()));
  }
  return ff;
}

Bytes FastFrameBody(const std::vector<FastSubframe>& subframes) {
  Bytes f;
  AppendSnap(f, wifi::kEtherFastFrame);
  // AppendSnap writes a zero OUI; fast frames need 00:03:7f in those three bytes.
  f[3] = 0x00, f[4] = 0x03, f[5] = 0x7f;
  Writer w(std::move(f));
  // An all-zero header keeps bits 26-31 clear, which kind_ok() requires.
  w.Zeros(6);
  for (std::size_t i = 0; i < subframes.size(); ++i) {
    const FastSubframe& s = subframes[i];
    w.Addr(s.da).Addr(s.sa).U16Be(static_cast<std::uint16_t>(s.msdu.size())).Raw(s.msdu);
    // The outer % 4 turns a fill of 4 into 0 when the subframe is already aligned: 61 bytes get 3,
    // 64 get none.
    if (i + 1 < subframes.size()) w.Zeros((4 - (14 + s.msdu.size()) % 4) % 4);
  }
  return w.Take();
}

}  // namespace sim
