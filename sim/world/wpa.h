// WPA/RSN elements, EAPOL-Key frames and the key hierarchy shared by the supplicant and the
// access point's authenticator.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "world/crypto.h"
#include "world/frame.h"

namespace sim::wpa {

using crypto::Cipher;

enum class Proto { Wpa, Rsn };

// A WPA (vendor 00:50:f2:1) or RSN element's content.
struct SecurityIe {
  Proto proto = Proto::Rsn;
  Cipher group = Cipher::Ccmp;
  std::vector<Cipher> pairwise{Cipher::Ccmp};
  std::vector<std::uint8_t> akm{2};  // 2: PSK
  std::uint16_t capabilities = 0;
};

// The complete element (id, length and body).
Bytes BuildIe(const SecurityIe& ie);
// Parses a complete element (id and length included); nullopt when malformed or unknown.
std::optional<SecurityIe> ParseIe(std::span<const std::uint8_t> element);

inline constexpr std::uint16_t kInfoVersionMask = 0x0007, kInfoPairwise = 0x0008, kInfoIndexMask = 0x0030,
                               kInfoInstall = 0x0040, kInfoAck = 0x0080, kInfoMic = 0x0100,
                               kInfoSecure = 0x0200, kInfoError = 0x0400, kInfoRequest = 0x0800,
                               kInfoEncrypted = 0x1000;
inline constexpr std::uint8_t kDescRsn = 2, kDescWpa = 254;
inline constexpr std::size_t kMicOffset = 81;  // in the EAPOL PDU

// An EAPOL-Key frame (the 802.1X PDU after the LLC/SNAP header).
struct EapolKey {
  std::uint8_t eapol_version = 1;
  std::uint8_t descriptor = kDescRsn;
  std::uint16_t info = 0;
  std::uint16_t key_length = 0;
  std::uint64_t replay = 0;
  std::array<std::uint8_t, 32> nonce{};
  std::array<std::uint8_t, 16> iv{};
  std::array<std::uint8_t, 8> rsc{};
  std::array<std::uint8_t, 16> mic{};
  Bytes data;

  static std::optional<EapolKey> Parse(std::span<const std::uint8_t> pdu);
  Bytes Serialize() const;
  int version() const { return info & kInfoVersionMask; }
};

// The MIC of a serialized EAPOL-Key PDU (its MIC field taken as zero), for descriptor version 1
// (HMAC-MD5) or 2 (HMAC-SHA1-128).
std::array<std::uint8_t, 16> Mic(std::span<const std::uint8_t> kck, int version, std::span<const std::uint8_t> pdu);
// Writes the MIC into a serialized PDU.
void SignPdu(std::span<const std::uint8_t> kck, int version, Bytes& pdu);
bool VerifyPdu(std::span<const std::uint8_t> kck, int version, std::span<const std::uint8_t> pdu);

Bytes DerivePmk(std::string_view passphrase, std::string_view ssid);
// Pairwise transient key: 384 bits for CCMP, 512 for TKIP.
Bytes DerivePtk(std::span<const std::uint8_t> pmk, const MacAddr& aa, const MacAddr& spa,
                std::span<const std::uint8_t> anonce, std::span<const std::uint8_t> snonce, std::size_t bits);
inline std::size_t PtkBits(Cipher pairwise) { return pairwise == Cipher::Tkip ? 512 : 384; }
// Descriptor version a pairwise cipher uses.
inline int DescriptorVersion(Cipher pairwise) { return pairwise == Cipher::Ccmp ? 2 : 1; }

// Key data encryption with the KEK: AES key wrap (version 2) or RC4 keyed with IV||KEK (version 1).
std::optional<Bytes> EncryptKeyData(std::span<const std::uint8_t> kek, int version, std::span<const std::uint8_t> iv,
                                    Bytes data);
std::optional<Bytes> DecryptKeyData(std::span<const std::uint8_t> kek, int version, std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> data);

// GTK key data element (KDE 00:0f:ac:1).
Bytes GtkKde(int index, std::span<const std::uint8_t> gtk);
struct Gtk {
  int index = 0;
  Bytes key;
};
// Finds the GTK KDE in (decrypted) key data.
std::optional<Gtk> FindGtk(std::span<const std::uint8_t> key_data);
// Finds the first RSN or WPA element in key data.
std::optional<Bytes> FindIeInKeyData(std::span<const std::uint8_t> key_data);

// Length of a group key for a cipher.
std::size_t KeyLength(Cipher c);
// The temporal key of a PTK as a key object (index 0).
crypto::Key PairwiseKey(Cipher c, std::span<const std::uint8_t> ptk, bool authenticator);

// Wraps an EAPOL PDU into an 802.11 data frame body (LLC/SNAP + EtherType 0x888e).
Bytes SnapEapol(std::span<const std::uint8_t> pdu);

}  // namespace sim::wpa
