// ARP, IPv4, ICMP echo and UDP packets for the world's data services.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "world/frame.h"

namespace sim::net {

using Ipv4 = std::uint32_t;  // host order, 192.168.1.1 = 0xc0a80101

struct Packet {
  std::uint16_t ethertype = 0;
  Bytes payload;  // after the EtherType
};

Bytes ArpRequest(const MacAddr& sender, Ipv4 sender_ip, Ipv4 target_ip);
Bytes UdpPacket(Ipv4 src, Ipv4 dst, std::uint16_t sport, std::uint16_t dport, std::span<const std::uint8_t> data);
// The same packet in `out` (replacing what it held, keeping its capacity).
void UdpPacketInto(Bytes& out, Ipv4 src, Ipv4 dst, std::uint16_t sport, std::uint16_t dport,
                   std::span<const std::uint8_t> data);
Bytes IcmpEcho(Ipv4 src, Ipv4 dst, std::uint16_t id, std::uint16_t seq, std::span<const std::uint8_t> data);

// The answer a host at (mac, ip) gives to a packet: ARP reply, ICMP echo reply, or (when echo_udp)
// the UDP datagram sent back with addresses and ports swapped. nullopt when there is no answer.
std::optional<Packet> Answer(std::uint16_t ethertype, std::span<const std::uint8_t> payload, const MacAddr& mac,
                             Ipv4 ip, bool echo_udp);

bool IsIcmpEchoReply(std::span<const std::uint8_t> ipv4);
bool IsArpReply(std::span<const std::uint8_t> arp, Ipv4 from_ip);
// UDP payload of an IPv4 datagram, nullopt when it is not UDP.
std::optional<std::span<const std::uint8_t>> UdpPayload(std::span<const std::uint8_t> ipv4);

}  // namespace sim::net
