// Ciphers and key derivation of the simulated world (independent of the driver's own).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "world/frame.h"

namespace sim::crypto {

using ByteSpan = std::span<const std::uint8_t>;

std::uint32_t Crc32(ByteSpan data);
Bytes Rc4(ByteSpan key, ByteSpan data, std::size_t skip = 0);
Bytes HmacSha1(ByteSpan key, ByteSpan data);
Bytes HmacMd5(ByteSpan key, ByteSpan data);
Bytes Pbkdf2Sha1(std::string_view passphrase, ByteSpan salt, int iterations, std::size_t length);
// The 802.11 SHA-1 PRF: HMAC-SHA1(key, label || 0 || data || i) concatenated, cut to `bits`.
Bytes PrfSha1(ByteSpan key, std::string_view label, ByteSpan data, std::size_t bits);
// AES key wrap with the default IV; plain must be a multiple of 8 bytes and at least 16.
std::optional<Bytes> AesWrap(ByteSpan kek, ByteSpan plain);
// nullopt when the integrity check fails or the length is wrong.
std::optional<Bytes> AesUnwrap(ByteSpan kek, ByteSpan wrapped);
// Michael MIC over DA, SA, priority and the MSDU payload.
std::array<std::uint8_t, 8> Michael(ByteSpan key, const MacAddr& da, const MacAddr& sa, std::uint8_t priority,
                                    ByteSpan payload);
// TKIP per-packet RC4 key from the temporal key, transmitter address and 48-bit sequence counter.
std::array<std::uint8_t, 16> TkipMixKey(ByteSpan tk, const MacAddr& ta, std::uint64_t tsc);

enum class Cipher { None, Wep40, Wep104, Tkip, Ccmp };
const char* CipherName(Cipher c);

// A key as one side of a link holds it. Replay state belongs to the receiving side.
struct Key {
  Cipher cipher = Cipher::None;
  // WEP: 5 or 13 bytes. TKIP: 32 bytes (temporal key, authenticator-to-supplicant MIC key,
  // supplicant-to-authenticator MIC key). CCMP: 16 bytes.
  Bytes material;
  int index = 0;
  // TKIP: which of the two MIC keys this side transmits with.
  bool authenticator = false;
  std::uint64_t tx_seq = 1;     // next TSC/PN (WEP: next IV)
  // Last accepted TSC/PN per traffic identifier (non-QoS frames use TID 0). SetReplay sets them all.
  std::array<std::uint64_t, 16> rx_seq{};
  std::array<bool, 16> rx_seen{};

  // True when the material has the cipher's length.
  bool valid() const;
  // Drops the receive replay window (when the key is installed anew).
  void ResetReplay() { rx_seq.fill(0); rx_seen.fill(false); }
  // Starts every replay counter at a receive sequence counter (from a key handshake).
  void SetReplay(std::uint64_t seq) { rx_seq.fill(seq); rx_seen.fill(seq != 0); }
};

enum class RxResult { Ok, NotProtected, Malformed, WrongKeyIndex, BadIcv, BadMic, Replay };
const char* RxResultName(RxResult r);

// Encrypts a complete MPDU (header and body, no FCS) and advances the key's sequence.
// TKIP appends the Michael MIC of the whole MSDU (no fragmentation here).
Bytes Encrypt(Key& key, ByteSpan frame);
// Decrypts and checks a protected MPDU; on success writes the plain frame (protected bit cleared,
// security header and trailer removed) and, unless check_replay is false, advances the replay counter.
RxResult Decrypt(Key& key, ByteSpan frame, Bytes* plain, bool check_replay = true, std::uint64_t* seq_out = nullptr);
// Key index of a protected frame's security header, or -1.
int FrameKeyIndex(ByteSpan frame);

}  // namespace sim::crypto
