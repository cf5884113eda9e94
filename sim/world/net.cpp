/*
 * Builds and reads raw ARP, IPv4, ICMP and UDP packets as byte vectors. IpStart writes an IPv4
 * header and its checksum first, and the ICMP or UDP part is appended behind it. On the receiving
 * side IpHeader checks the lengths before a transport header is read, so the offsets used after it
 * stay inside the datagram. Answer joins both halves: it parses a packet and builds the reply with
 * the same helpers.
 */
#include "world/net.h"

namespace sim::net {
namespace {

// Ones' complement sum of big-endian 16-bit words, inverted. An odd last byte counts as the high
// half of a word: 45 00 01 gives 0x4500 + 0x0100 = 0x4600, so the result is 0xb9ff. The checksum
// field inside the data must be zero beforehand.
std::uint16_t Checksum(std::span<const std::uint8_t> d) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < d.size(); i += 2) sum += Be16(&d[i]);
  if (d.size() & 1) sum += static_cast<std::uint32_t>(d.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

void PutBe16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

std::uint32_t Be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

void PutBe32(Writer& w, std::uint32_t v) { w.U16Be(static_cast<std::uint16_t>(v >> 16)).U16Be(static_cast<std::uint16_t>(v)); }

// The 20-byte IPv4 header of a datagram carrying `l4_size` bytes in `start` (emptied first),
// with room for them.
Bytes IpStart(Ipv4 src, Ipv4 dst, std::uint8_t proto, std::size_t l4_size, Bytes start = {}) {
  // Clearing keeps the capacity, so a buffer moved in is reused when it is large enough.
  start.clear();
  start.reserve(20 + l4_size);
  Writer w(std::move(start));
  w.U8(0x45).U8(0).U16Be(static_cast<std::uint16_t>(20 + l4_size)).U16Be(0).U16Be(0x4000).U8(64).U8(proto).U16Be(0);
  PutBe32(w, src);
  PutBe32(w, dst);
  Bytes b = w.Take();
  // Done while the buffer holds the header alone and its checksum field is still zero. The payload
  // must follow later, as it is not part of this sum.
  PutBe16(b, 10, Checksum(b));
  return b;
}

Bytes Ip(Ipv4 src, Ipv4 dst, std::uint8_t proto, std::span<const std::uint8_t> l4) {
  Bytes b = IpStart(src, dst, proto, l4.size());
  b.insert(b.end(), l4.begin(), l4.end());
  return b;
}

// Header length of a well-formed IPv4 datagram, 0 otherwise.
std::size_t IpHeader(std::span<const std::uint8_t> p) {
  // The stated total may be smaller than the buffer, which allows for link padding, but not
  // larger. The header length counts 4-byte words: 0x46 in the first byte gives 24.
  if (p.size() < 20 || (p[0] >> 4) != 4) return 0;
  std::size_t ihl = (p[0] & 0x0f) * 4u;
  if (ihl < 20 || p.size() < ihl || Be16(&p[2]) > p.size() || Be16(&p[2]) < ihl) return 0;
  return ihl;
}

}  // namespace

Bytes ArpRequest(const MacAddr& sender, Ipv4 sender_ip, Ipv4 target_ip) {
  Writer w;
  w.U16Be(1).U16Be(0x0800).U8(6).U8(4).U16Be(1).Addr(sender);
  PutBe32(w, sender_ip);
  w.Addr(MacAddr{});
  PutBe32(w, target_ip);
  return w.Take();
}

Bytes UdpPacket(Ipv4 src, Ipv4 dst, std::uint16_t sport, std::uint16_t dport, std::span<const std::uint8_t> data) {
  Bytes out;
  UdpPacketInto(out, src, dst, sport, dport, data);
  return out;
}

// The data must not lie inside `out`, because IpStart empties that buffer before the data is
// copied.
void UdpPacketInto(Bytes& out, Ipv4 src, Ipv4 dst, std::uint16_t sport, std::uint16_t dport,
                   std::span<const std::uint8_t> data) {
  Writer u(IpStart(src, dst, 17, 8 + data.size(), std::move(out)));
  // The UDP length includes its own 8 bytes; a zero checksum means none was computed, which IPv4
  // permits.
  u.U16Be(sport).U16Be(dport).U16Be(static_cast<std::uint16_t>(8 + data.size())).U16Be(0).Raw(data);
  out = u.Take();
}

Bytes IcmpEcho(Ipv4 src, Ipv4 dst, std::uint16_t id, std::uint16_t seq, std::span<const std::uint8_t> data) {
  Writer w;
  w.U8(8).U8(0).U16Be(0).U16Be(id).U16Be(seq).Raw(data);
  Bytes icmp = w.Take();
  PutBe16(icmp, 2, Checksum(icmp));
  return Ip(src, dst, 1, icmp);
}

std::optional<Packet> Answer(std::uint16_t ethertype, std::span<const std::uint8_t> p, const MacAddr& mac, Ipv4 ip,
                             bool echo_udp) {
  if (ethertype == wifi::kEtherArp) {
    if (p.size() < 28 || Be16(&p[0]) != 1 || Be16(&p[2]) != 0x0800 || p[4] != 6 || p[5] != 4 || Be16(&p[6]) != 1)
      return std::nullopt;
    if (Be32(&p[24]) != ip) return std::nullopt;
    Writer w;
    w.U16Be(1).U16Be(0x0800).U8(6).U8(4).U16Be(2).Addr(mac);
    PutBe32(w, ip);
    // The asker's MAC and IP, 10 bytes from offset 8, become the target fields of the reply.
    w.Raw(p.subspan(8, 10));
    return Packet{ethertype, w.Take()};
  }
  if (ethertype != wifi::kEtherIpv4) return std::nullopt;
  std::size_t ihl = IpHeader(p);
  if (!ihl) return std::nullopt;
  std::size_t total = Be16(&p[2]);
  Ipv4 src = Be32(&p[12]), dst = Be32(&p[16]);
  if (dst != ip) return std::nullopt;
  // Cut at the stated total, so padding after the datagram is not echoed.
  auto l4 = p.subspan(ihl, total - ihl);
  if (p[9] == 1 && l4.size() >= 8 && l4[0] == 8) {
    Bytes icmp(l4.begin(), l4.end());
    icmp[0] = 0;
    PutBe16(icmp, 2, 0);
    PutBe16(icmp, 2, Checksum(icmp));
    return Packet{ethertype, Ip(ip, src, 1, icmp)};
  }
  if (p[9] == 17 && echo_udp && l4.size() >= 8) {
    std::size_t ulen = Be16(&l4[4]);
    if (ulen < 8 || ulen > l4.size()) return std::nullopt;
    return Packet{ethertype, UdpPacket(ip, src, Be16(&l4[2]), Be16(&l4[0]), l4.subspan(8, ulen - 8))};
  }
  return std::nullopt;
}

bool IsIcmpEchoReply(std::span<const std::uint8_t> p) {
  std::size_t ihl = IpHeader(p);
  return ihl && p[9] == 1 && p.size() > ihl && p[ihl] == 0;
}

bool IsArpReply(std::span<const std::uint8_t> p, Ipv4 from_ip) {
  return p.size() >= 28 && Be16(&p[6]) == 2 && Be32(&p[14]) == from_ip;
}

// The result points into `p`, so it is usable only as long as that buffer lives.
std::optional<std::span<const std::uint8_t>> UdpPayload(std::span<const std::uint8_t> p) {
  std::size_t ihl = IpHeader(p);
  if (!ihl || p[9] != 17) return std::nullopt;
  auto l4 = p.subspan(ihl, Be16(&p[2]) - ihl);
  if (l4.size() < 8) return std::nullopt;
  std::size_t ulen = Be16(&l4[4]);
  if (ulen < 8 || ulen > l4.size()) return std::nullopt;
  return l4.subspan(8, ulen - 8);
}

}  // namespace sim::net
