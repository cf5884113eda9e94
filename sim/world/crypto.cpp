/*
 * Protects and opens 802.11 frames with WEP, TKIP or CCMP, and supplies the hashes, key derivation
 * and AES key wrap that go with them. Encrypt and Decrypt parse a frame, check the key and branch
 * on its cipher; the branches share the CRC, RC4, Michael, TKIP mixing and CCM helpers above them.
 * The Key object carries state between calls: Encrypt takes the next send number from it, and
 * Decrypt keeps the highest accepted number per TID there. OpenSSL does the AES, HMAC and PBKDF2
 * work, while the rest is computed here.
 */
#include "world/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <memory>

namespace sim::crypto {
namespace {

std::uint32_t Rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
std::uint32_t Rotr(std::uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }

// Multiplies by x in the AES field; a bit shifted out of the top is folded back with 0x1b, so 0x80
// becomes 0x1b.
std::uint8_t Xtime(std::uint8_t v) { return static_cast<std::uint8_t>((v << 1) ^ ((v & 0x80) ? 0x1b : 0)); }

// Shift-and-add product in the AES field: a doubles each round and is added by XOR where b has a
// set bit. For example, 0x02 times 0x8d gives 1, so the two are inverses.
std::uint8_t GfMul(std::uint8_t a, std::uint8_t b) {
  std::uint8_t p = 0;
  for (int i = 0; i < 8; ++i) {
    if (b & 1) p ^= a;
    a = Xtime(a);
    b >>= 1;
  }
  return p;
}

// The 16-bit TKIP S-box, derived from the AES S-box.
struct TkipSbox {
  std::uint16_t t0[256];
  // Finds each field inverse by trial, applies the AES affine step (XOR of the inverse with its
  // four left rotations, then 0x63) and packs two multiples of the result. Zero has no inverse and
  // stays 0: for x = 0, s is 0x63, s2 is 0xc6 and the entry is 0xc6a5.
  TkipSbox() {
    for (int x = 0; x < 256; ++x) {
      std::uint8_t inv = 0;
      if (x != 0)
        for (int y = 1; y < 256; ++y)
          if (GfMul(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y)) == 1) {
            inv = static_cast<std::uint8_t>(y);
            break;
          }
      std::uint8_t s = inv;
      for (int k = 1; k <= 4; ++k) s ^= static_cast<std::uint8_t>((inv << k) | (inv >> (8 - k)));
      s ^= 0x63;
      std::uint8_t s2 = Xtime(s);
      t0[x] = static_cast<std::uint16_t>((s2 << 8) | (s2 ^ s));
    }
  }
  // One table serves both halves of the word: the entry for the high byte is the same lookup with
  // its bytes swapped.
  std::uint16_t S(std::uint16_t v) const {
    std::uint16_t hi = t0[v >> 8];
    return static_cast<std::uint16_t>(t0[v & 0xff] ^ static_cast<std::uint16_t>((hi >> 8) | (hi << 8)));
  }
};

// The table is built once, on first use, since the inverse search is too slow to repeat per frame.
const TkipSbox& Sbox() {
  static const TkipSbox box;
  return box;
}

std::uint16_t Mk16(std::uint8_t hi, std::uint8_t lo) { return static_cast<std::uint16_t>((hi << 8) | lo); }
std::uint16_t RotR1(std::uint16_t v) { return static_cast<std::uint16_t>((v >> 1) | (v << 15)); }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Runs one 16-byte block; in and out may be the same buffer, as the key wrap code relies on. A
// 32-byte key selects AES-256, any other length AES-128, which reads 16 key bytes.
bool AesBlock(ByteSpan key, const std::uint8_t in[16], std::uint8_t out[16], bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  const EVP_CIPHER* c = key.size() == 32 ? EVP_aes_256_ecb() : EVP_aes_128_ecb();
  if (!ctx || !EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), nullptr, encrypt ? 1 : 0)) return false;
  // With padding on, decryption would hold back the final block and len would not reach 16.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  int len = 0;
  return EVP_CipherUpdate(ctx.get(), out, &len, in, 16) && len == 16;
}

// CCMP nonce and additional authentication data from an MPDU header.
void CcmpAadNonce(const FrameView& v, ByteSpan frame, std::uint64_t pn, Bytes* aad, std::uint8_t nonce[13]) {
  Writer w;
  // For data frames 0x8f clears subtype bits 4 to 6 but keeps the QoS bit: 0x88 stays 0x88, and
  // 0x18 becomes 0x08.
  w.U8(v.type == wifi::kTypeData ? (frame[0] & 0x8f) : frame[0]);
  w.U8(static_cast<std::uint8_t>((frame[1] & ~(wifi::kRetry | wifi::kPwrMgt | wifi::kMoreData)) | wifi::kProtected));
  // Eighteen bytes from offset 4 are the first three addresses; the duration field before them is
  // left out.
  w.Raw(frame.subspan(4, 18));
  // Keeps the fragment number and zeroes the sequence number.
  w.U16(v.seq_ctl & 0x000f);
  if (v.addr_count == 4) w.Addr(v.a4);
  if (v.qos) w.U16(v.qos_ctl & 0x000f);
  *aad = w.Take();
  nonce[0] = v.Tid();
  for (int i = 0; i < 6; ++i) nonce[1 + i] = v.a2.b[i];
  // The packet number goes in with its highest byte first, the reverse of its order in the CCMP
  // header.
  for (int i = 0; i < 6; ++i) nonce[7 + i] = static_cast<std::uint8_t>(pn >> (8 * (5 - i)));
}

// Encrypts and fills tag, or decrypts and checks against tag; false means a failed call or, when
// decrypting, a tag mismatch. The order is fixed by CCM in OpenSSL: nonce and tag lengths before
// the key, then the total payload length, then the additional data, then the payload in a single
// update.
bool Ccm(bool encrypt, ByteSpan key, const std::uint8_t nonce[13], ByteSpan aad, ByteSpan in, std::uint8_t* out,
         std::uint8_t tag[8]) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int len = 0;
  if (!EVP_CipherInit_ex(ctx.get(), EVP_aes_128_ccm(), nullptr, nullptr, nullptr, encrypt ? 1 : 0)) return false;
  if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, 13, nullptr)) return false;
  if (!EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, 8, encrypt ? nullptr : tag)) return false;
  if (!EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce, encrypt ? 1 : 0)) return false;
  if (!EVP_CipherUpdate(ctx.get(), nullptr, &len, nullptr, static_cast<int>(in.size()))) return false;
  if (!EVP_CipherUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size()))) return false;
  // A null in or out pointer would make OpenSSL take the call for a length or additional-data
  // update, so an empty payload borrows a dummy byte.
  std::uint8_t dummy;
  if (EVP_CipherUpdate(ctx.get(), in.empty() ? &dummy : out, &len, in.empty() ? &dummy : in.data(),
                       static_cast<int>(in.size())) <= 0)
    return false;
  if (encrypt) {
    if (!EVP_CipherFinal_ex(ctx.get(), out + len, &len)) return false;
    return EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, 8, tag) > 0;
  }
  // No final call on decryption: for CCM the payload update above has already verified the tag.
  return true;
}

// Both ends land on the same half. For authenticator-to-supplicant traffic the sender compares
// true with true and the receiver false with false, so both take bytes 16..23; the other direction
// gives 24..31.
std::span<const std::uint8_t> TkipMicKey(const Key& k, bool tx) {
  bool first = tx == k.authenticator;  // bytes 16..23 carry authenticator-to-supplicant traffic
  return ByteSpan(k.material).subspan(first ? 16 : 24, 8);
}

}  // namespace

// Reflected CRC-32 with initial value and final XOR of all ones. WEP and TKIP append it low byte
// first as the ICV.
std::uint32_t Crc32(ByteSpan data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xffffffffu;
  for (auto b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return crc ^ 0xffffffffu;
}

// The same call encrypts and decrypts, as it only XORs the keystream in. The key must not be
// empty, because its size is a divisor; skip discards that many keystream bytes first.
Bytes Rc4(ByteSpan key, ByteSpan data, std::size_t skip) {
  std::uint8_t s[256];
  for (int i = 0; i < 256; ++i) s[i] = static_cast<std::uint8_t>(i);
  std::uint8_t j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<std::uint8_t>(j + s[i] + key[i % key.size()]);
    std::swap(s[i], s[j]);
  }
  std::uint8_t x = 0, y = 0;
  auto next = [&] {
    x = static_cast<std::uint8_t>(x + 1);
    y = static_cast<std::uint8_t>(y + s[x]);
    std::swap(s[x], s[y]);
    return s[static_cast<std::uint8_t>(s[x] + s[y])];
  };
  for (std::size_t i = 0; i < skip; ++i) next();
  Bytes out(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) out[i] = data[i] ^ next();
  return out;
}

Bytes HmacSha1(ByteSpan key, ByteSpan data) {
  Bytes out(20);
  unsigned len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes HmacMd5(ByteSpan key, ByteSpan data) {
  Bytes out(16);
  unsigned len = 0;
  HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

Bytes Pbkdf2Sha1(std::string_view passphrase, ByteSpan salt, int iterations, std::size_t length) {
  Bytes out(length);
  PKCS5_PBKDF2_HMAC_SHA1(passphrase.data(), static_cast<int>(passphrase.size()), salt.data(),
                         static_cast<int>(salt.size()), iterations, static_cast<int>(length), out.data());
  return out;
}

// The last message byte is a counter that is rewritten each round, and 20-byte digests are joined
// until enough bits exist. For 384 bits, three rounds give 60 bytes, cut to 48.
Bytes PrfSha1(ByteSpan key, std::string_view label, ByteSpan data, std::size_t bits) {
  Bytes out;
  Writer msg;
  msg.Raw(label).U8(0).Raw(data).U8(0);
  Bytes m = msg.Take();
  for (std::uint8_t i = 0; out.size() * 8 < bits; ++i) {
    m.back() = i;
    Bytes h = HmacSha1(key, m);
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize((bits + 7) / 8);
  return out;
}

// AES key wrap (RFC 3394). Slot 0 of r holds the running check value, starting as eight 0xa6
// bytes, and slots 1 to n hold the 8-byte blocks, so the result is 8 bytes longer than the input.
// Input under 16 bytes or not a multiple of 8 is refused.
std::optional<Bytes> AesWrap(ByteSpan kek, ByteSpan plain) {
  if (plain.size() % 8 != 0 || plain.size() < 16) return std::nullopt;
  std::size_t n = plain.size() / 8;
  Bytes r(8 + plain.size());
  std::fill(r.begin(), r.begin() + 8, 0xa6);
  std::copy(plain.begin(), plain.end(), r.begin() + 8);
  std::uint8_t b[16];
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t i = 1; i <= n; ++i) {
      std::copy(r.begin(), r.begin() + 8, b);
      std::copy(r.begin() + 8 * i, r.begin() + 8 * i + 8, b + 8);
      if (!AesBlock(kek, b, b, true)) return std::nullopt;
      // The step counter runs on across all six passes: with n = 2 it goes from 1 to 12. It is
      // XORed in with the highest byte first.
      std::uint64_t t = n * j + i;
      for (int k = 0; k < 8; ++k) b[7 - k] ^= static_cast<std::uint8_t>(t >> (8 * k));
      std::copy(b, b + 8, r.begin());
      std::copy(b + 8, b + 16, r.begin() + 8 * i);
    }
  return r;
}

// Walks the wrap steps backwards, so the counter is XORed out before each block is decrypted. The
// smallest input, 24 bytes, gives n = 2.
std::optional<Bytes> AesUnwrap(ByteSpan kek, ByteSpan wrapped) {
  if (wrapped.size() % 8 != 0 || wrapped.size() < 24) return std::nullopt;
  std::size_t n = wrapped.size() / 8 - 1;
  Bytes r(wrapped.begin(), wrapped.end());
  std::uint8_t b[16];
  // The decrement sits in the condition because j is unsigned; the body sees 5 down to 0.
  for (std::size_t j = 6; j-- > 0;)
    for (std::size_t i = n; i >= 1; --i) {
      std::copy(r.begin(), r.begin() + 8, b);
      std::uint64_t t = n * j + i;
      for (int k = 0; k < 8; ++k) b[7 - k] ^= static_cast<std::uint8_t>(t >> (8 * k));
      std::copy(r.begin() + 8 * i, r.begin() + 8 * i + 8, b + 8);
      if (!AesBlock(kek, b, b, false)) return std::nullopt;
      std::copy(b, b + 8, r.begin());
      std::copy(b + 8, b + 16, r.begin() + 8 * i);
    }
  // A wrong key or altered data shows up here, as the check value no longer returns to 0xa6 bytes.
  for (int k = 0; k < 8; ++k)
    if (r[k] != 0xa6) return std::nullopt;
  return Bytes(r.begin() + 8, r.end());
}

// Michael MIC over a 16-byte pseudo header (addresses, priority, three zeros) and the payload. The
// 0x5a marker and at least four zeros follow, then zeros up to a multiple of 4: a 2-byte payload
// makes 23 bytes, padded to 24. The key must hold 8 bytes.
std::array<std::uint8_t, 8> Michael(ByteSpan key, const MacAddr& da, const MacAddr& sa, std::uint8_t priority,
                                    ByteSpan payload) {
  Writer w;
  w.Addr(da).Addr(sa).U8(priority).Zeros(3).Raw(payload).U8(0x5a).Zeros(4);
  Bytes m = w.Take();
  while (m.size() % 4) m.push_back(0);
  std::uint32_t l = Le32(key.data()), r = Le32(key.data() + 4);
  for (std::size_t i = 0; i < m.size(); i += 4) {
    l ^= Le32(&m[i]);
    r ^= Rotl(l, 17);
    l += r;
    r ^= ((l & 0xff00ff00u) >> 8) | ((l & 0x00ff00ffu) << 8);
    l += r;
    r ^= Rotl(l, 3);
    l += r;
    r ^= Rotr(l, 2);
    l += r;
  }
  std::array<std::uint8_t, 8> out{};
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(l >> (8 * i));
    out[4 + i] = static_cast<std::uint8_t>(r >> (8 * i));
  }
  return out;
}

// Derives the 16-byte RC4 key for one frame. The first loop mixes the temporal key with the
// transmitter address and the upper 32 bits of tsc; the steps after it add the low 16 bits. Each
// line feeds on the word just updated, so their order matters.
std::array<std::uint8_t, 16> TkipMixKey(ByteSpan tk, const MacAddr& ta, std::uint64_t tsc) {
  const auto& sb = Sbox();
  std::uint32_t iv32 = static_cast<std::uint32_t>(tsc >> 16);
  std::uint16_t iv16 = static_cast<std::uint16_t>(tsc & 0xffff);
  std::uint16_t p[6];
  p[0] = static_cast<std::uint16_t>(iv32 & 0xffff);
  p[1] = static_cast<std::uint16_t>(iv32 >> 16);
  p[2] = Mk16(ta.b[1], ta.b[0]);
  p[3] = Mk16(ta.b[3], ta.b[2]);
  p[4] = Mk16(ta.b[5], ta.b[4]);
  for (int i = 0; i < 8; ++i) {
    // Alternates between 0 and 2, so even and odd rounds use different key words.
    int j = 2 * (i & 1);
    p[0] = static_cast<std::uint16_t>(p[0] + sb.S(p[4] ^ Mk16(tk[1 + j], tk[0 + j])));
    p[1] = static_cast<std::uint16_t>(p[1] + sb.S(p[0] ^ Mk16(tk[5 + j], tk[4 + j])));
    p[2] = static_cast<std::uint16_t>(p[2] + sb.S(p[1] ^ Mk16(tk[9 + j], tk[8 + j])));
    p[3] = static_cast<std::uint16_t>(p[3] + sb.S(p[2] ^ Mk16(tk[13 + j], tk[12 + j])));
    p[4] = static_cast<std::uint16_t>(p[4] + sb.S(p[3] ^ Mk16(tk[1 + j], tk[0 + j])) + i);
  }
  auto tk16 = [&](int n) { return Mk16(tk[2 * n + 1], tk[2 * n]); };
  p[5] = static_cast<std::uint16_t>(p[4] + iv16);
  p[0] = static_cast<std::uint16_t>(p[0] + sb.S(p[5] ^ tk16(0)));
  p[1] = static_cast<std::uint16_t>(p[1] + sb.S(p[0] ^ tk16(1)));
  p[2] = static_cast<std::uint16_t>(p[2] + sb.S(p[1] ^ tk16(2)));
  p[3] = static_cast<std::uint16_t>(p[3] + sb.S(p[2] ^ tk16(3)));
  p[4] = static_cast<std::uint16_t>(p[4] + sb.S(p[3] ^ tk16(4)));
  p[5] = static_cast<std::uint16_t>(p[5] + sb.S(p[4] ^ tk16(5)));
  p[0] = static_cast<std::uint16_t>(p[0] + RotR1(p[5] ^ tk16(6)));
  p[1] = static_cast<std::uint16_t>(p[1] + RotR1(p[0] ^ tk16(7)));
  p[2] = static_cast<std::uint16_t>(p[2] + RotR1(p[1]));
  p[3] = static_cast<std::uint16_t>(p[3] + RotR1(p[2]));
  p[4] = static_cast<std::uint16_t>(p[4] + RotR1(p[3]));
  p[5] = static_cast<std::uint16_t>(p[5] + RotR1(p[4]));
  std::array<std::uint8_t, 16> k{};
  k[0] = static_cast<std::uint8_t>(iv16 >> 8);
  // Setting bit 5 and clearing bit 7 avoids known weak RC4 keys. With iv16 = 0x1234 the first
  // three bytes are 0x12, 0x32, 0x34, the same three that Encrypt puts in the frame.
  k[1] = static_cast<std::uint8_t>(((iv16 >> 8) | 0x20) & 0x7f);
  k[2] = static_cast<std::uint8_t>(iv16 & 0xff);
  k[3] = static_cast<std::uint8_t>(((p[5] ^ tk16(0)) >> 1) & 0xff);
  for (int i = 0; i < 6; ++i) {
    k[4 + 2 * i] = static_cast<std::uint8_t>(p[i] & 0xff);
    k[5 + 2 * i] = static_cast<std::uint8_t>(p[i] >> 8);
  }
  return k;
}

const char* CipherName(Cipher c) {
  switch (c) {
    case Cipher::None: return "none";
    case Cipher::Wep40: return "wep40";
    case Cipher::Wep104: return "wep104";
    case Cipher::Tkip: return "tkip";
    case Cipher::Ccmp: return "ccmp";
  }
  return "?";
}

const char* RxResultName(RxResult r) {
  switch (r) {
    case RxResult::Ok: return "ok";
    case RxResult::NotProtected: return "not-protected";
    case RxResult::Malformed: return "malformed";
    case RxResult::WrongKeyIndex: return "wrong-key-index";
    case RxResult::BadIcv: return "bad-icv";
    case RxResult::BadMic: return "bad-mic";
    case RxResult::Replay: return "replay";
  }
  return "?";
}

// The key index is in the top two bits of the fourth body byte, so 0x60 gives 1. Returns -1 for a
// frame that does not parse, is not protected or has a body under 4 bytes.
int FrameKeyIndex(ByteSpan frame) {
  auto v = FrameView::Parse(frame);
  if (!v || !v->Protected() || v->body.size() < 4) return -1;
  return v->body[3] >> 6;
}

bool Key::valid() const {
  switch (cipher) {
    case Cipher::None: return false;
    case Cipher::Wep40: return material.size() == 5;
    case Cipher::Wep104: return material.size() == 13;
    // Sixteen bytes of temporal key followed by two 8-byte Michael keys, one per direction.
    case Cipher::Tkip: return material.size() == 32;
    case Cipher::Ccmp: return material.size() == 16;
  }
  return false;
}

// Returns a protected copy of the frame. If the frame does not parse or the key is not valid, the
// copy is unchanged and no send number is used; a CCM failure returns an empty buffer with the
// number already spent.
Bytes Encrypt(Key& key, ByteSpan frame) {
  auto v = FrameView::Parse(frame);
  if (!v || !key.valid()) return Bytes(frame.begin(), frame.end());
  ByteSpan hdr = frame.first(v->header_len);
  ByteSpan body = v->body;
  Bytes out(hdr.begin(), hdr.end());
  out[1] |= wifi::kProtected;
  // Advances for each frame so that the per-frame IV or nonce changes; resetting it under the same
  // key would reuse keystream.
  std::uint64_t seq = key.tx_seq++;
  const auto keyid = static_cast<std::uint8_t>((key.index & 3) << 6);
  switch (key.cipher) {
    case Cipher::Wep40:
    case Cipher::Wep104: {
      std::uint8_t iv[3] = {static_cast<std::uint8_t>(seq >> 16), static_cast<std::uint8_t>(seq >> 8),
                            static_cast<std::uint8_t>(seq)};
      Bytes rc4key(iv, iv + 3);
      rc4key.insert(rc4key.end(), key.material.begin(), key.material.end());
      Bytes p(body.begin(), body.end());
      std::uint32_t icv = Crc32(body);
      for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(icv >> (8 * i)));
      out.insert(out.end(), iv, iv + 3);
      out.push_back(keyid);
      Bytes c = Rc4(rc4key, p);
      out.insert(out.end(), c.begin(), c.end());
      return out;
    }
    case Cipher::Tkip: {
      seq &= 0xffffffffffffull;
      // TKIP sends the second-lowest byte first: 0x0102 goes out as 0x01, 0x21, 0x02. Bit 0x20 in
      // the fourth byte marks the four further counter bytes that follow.
      out.push_back(static_cast<std::uint8_t>(seq >> 8));
      out.push_back(static_cast<std::uint8_t>(((seq >> 8) | 0x20) & 0x7f));
      out.push_back(static_cast<std::uint8_t>(seq));
      out.push_back(keyid | 0x20);
      for (int i = 2; i < 6; ++i) out.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
      Bytes p(body.begin(), body.end());
      // The MIC covers the plain body, and the ICV then covers body and MIC together; Decrypt
      // peels them off in the opposite order.
      auto mic = Michael(TkipMicKey(key, true), v->Da(), v->Sa(), v->Tid(), body);
      p.insert(p.end(), mic.begin(), mic.end());
      std::uint32_t icv = Crc32(p);
      for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(icv >> (8 * i)));
      auto rc4key = TkipMixKey(ByteSpan(key.material).first(16), v->a2, seq);
      Bytes c = Rc4(rc4key, p);
      out.insert(out.end(), c.begin(), c.end());
      return out;
    }
    case Cipher::Ccmp: {
      seq &= 0xffffffffffffull;
      // CCMP sends the low byte first: number 0x010203 with key index 0 becomes 03 02 00 20 01 00
      // 00 00.
      out.push_back(static_cast<std::uint8_t>(seq));
      out.push_back(static_cast<std::uint8_t>(seq >> 8));
      out.push_back(0);
      out.push_back(keyid | 0x20);
      for (int i = 2; i < 6; ++i) out.push_back(static_cast<std::uint8_t>(seq >> (8 * i)));
      Bytes aad;
      std::uint8_t nonce[13];
      CcmpAadNonce(*v, frame, seq, &aad, nonce);
      std::size_t at = out.size();
      out.resize(at + body.size() + 8);
      std::uint8_t tag[8];
      if (!Ccm(true, key.material, nonce, aad, body, out.data() + at, tag)) return {};
      std::copy(tag, tag + 8, out.begin() + static_cast<std::ptrdiff_t>(at + body.size()));
      return out;
    }
    case Cipher::None: break;
  }
  return out;
}

// Writes the opened frame to plain, with the protected bit cleared, only when the result is Ok.
// For TKIP and CCMP seq_out is set before any check of the contents, so it is also filled on
// Replay, BadIcv or BadMic; WEP does not set it and has no replay check.
RxResult Decrypt(Key& key, ByteSpan frame, Bytes* plain, bool check_replay, std::uint64_t* seq_out) {
  auto v = FrameView::Parse(frame);
  if (!v) return RxResult::Malformed;
  if (!v->Protected()) return RxResult::NotProtected;
  if (!key.valid()) return RxResult::WrongKeyIndex;
  const std::size_t tid = v->Tid();
  ByteSpan body = v->body;
  if (body.size() < 4) return RxResult::Malformed;
  if ((body[3] >> 6) != key.index) return RxResult::WrongKeyIndex;
  Bytes out(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(v->header_len));
  out[1] &= static_cast<std::uint8_t>(~wifi::kProtected);
  switch (key.cipher) {
    case Cipher::Wep40:
    case Cipher::Wep104: {
      // Four bytes of IV and key index plus a 4-byte ICV.
      if (body.size() < 8) return RxResult::Malformed;
      Bytes rc4key(body.begin(), body.begin() + 3);
      rc4key.insert(rc4key.end(), key.material.begin(), key.material.end());
      Bytes p = Rc4(rc4key, body.subspan(4));
      std::uint32_t icv = Le32(&p[p.size() - 4]);
      p.resize(p.size() - 4);
      if (Crc32(p) != icv) return RxResult::BadIcv;
      out.insert(out.end(), p.begin(), p.end());
      break;
    }
    case Cipher::Tkip: {
      // Eight header bytes, then at least an 8-byte MIC and a 4-byte ICV.
      if (!(body[3] & 0x20) || body.size() < 8 + 12) return RxResult::Malformed;
      std::uint64_t tsc = std::uint64_t{body[2]} | (std::uint64_t{body[0]} << 8);
      for (int i = 2; i < 6; ++i) tsc |= std::uint64_t{body[4 + i - 2]} << (8 * i);
      if (seq_out) *seq_out = tsc;
      // Numbers must strictly rise within a TID. The rx_seen flag lets the first frame through
      // even if its number is 0.
      if (check_replay && key.rx_seen[tid] && tsc <= key.rx_seq[tid]) return RxResult::Replay;
      auto rc4key = TkipMixKey(ByteSpan(key.material).first(16), v->a2, tsc);
      Bytes p = Rc4(rc4key, body.subspan(8));
      std::uint32_t icv = Le32(&p[p.size() - 4]);
      p.resize(p.size() - 4);
      if (Crc32(p) != icv) return RxResult::BadIcv;
      ByteSpan msdu = ByteSpan(p).first(p.size() - 8);
      auto mic = Michael(TkipMicKey(key, false), v->Da(), v->Sa(), v->Tid(), msdu);
      if (!std::equal(mic.begin(), mic.end(), p.end() - 8)) return RxResult::BadMic;
      out.insert(out.end(), msdu.begin(), msdu.end());
      // Recorded only after ICV and MIC have passed; otherwise a damaged frame with a high number
      // would make later good frames look like replays.
      if (check_replay) {
        key.rx_seq[tid] = tsc;
        key.rx_seen[tid] = true;
      }
      break;
    }
    case Cipher::Ccmp: {
      if (!(body[3] & 0x20) || body.size() < 16) return RxResult::Malformed;
      std::uint64_t pn = std::uint64_t{body[0]} | (std::uint64_t{body[1]} << 8);
      for (int i = 2; i < 6; ++i) pn |= std::uint64_t{body[4 + i - 2]} << (8 * i);
      if (seq_out) *seq_out = pn;
      if (check_replay && key.rx_seen[tid] && pn <= key.rx_seq[tid]) return RxResult::Replay;
      Bytes aad;
      std::uint8_t nonce[13];
      CcmpAadNonce(*v, frame, pn, &aad, nonce);
      ByteSpan ct = body.subspan(8, body.size() - 16);
      std::uint8_t tag[8];
      std::copy(body.end() - 8, body.end(), tag);
      Bytes p(ct.size());
      // CCMP has no separate ICV, so a wrong key and a damaged frame both end as BadMic.
      if (!Ccm(false, key.material, nonce, aad, ct, p.data(), tag)) return RxResult::BadMic;
      out.insert(out.end(), p.begin(), p.end());
      if (check_replay) {
        key.rx_seq[tid] = pn;
        key.rx_seen[tid] = true;
      }
      break;
    }
    case Cipher::None: return RxResult::Malformed;
  }
  if (plain) *plain = std::move(out);
  return RxResult::Ok;
}

}  // namespace sim::crypto
