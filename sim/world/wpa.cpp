/*
 * Encodes and decodes the byte formats of WPA and RSN security, and derives and applies the keys
 * that protect them. Security elements pass through BuildIe and ParseIe, handshake PDUs through
 * EapolKey, and key data through the encrypt and decrypt pair before FindGtk or FindIeInKeyData
 * searches it. A PDU is serialized first and signed afterwards, since the MIC is computed over the
 * complete bytes. The functions keep no state between calls, so both ends of a handshake can use
 * them. Fields inside elements are little-endian, while those of EAPOL-Key frames are big-endian.
 */
#include "world/wpa.h"

#include <algorithm>

namespace sim::wpa {
namespace {

constexpr std::uint32_t kOuiRsn = 0x000fac, kOuiWpa = 0x0050f2;

// SuiteCipher reverses this mapping except for None: its type 0 is not accepted when parsing.
std::uint8_t SuiteType(Cipher c) {
  switch (c) {
    case Cipher::Wep40: return 1;
    case Cipher::Tkip: return 2;
    case Cipher::Ccmp: return 4;
    case Cipher::Wep104: return 5;
    case Cipher::None: return 0;
  }
  return 0;
}

std::optional<Cipher> SuiteCipher(std::uint8_t t) {
  switch (t) {
    case 1: return Cipher::Wep40;
    case 2: return Cipher::Tkip;
    case 4: return Cipher::Ccmp;
    case 5: return Cipher::Wep104;
    default: return std::nullopt;
  }
}

void Suite(Writer& w, std::uint32_t oui, std::uint8_t type) {
  w.U8(static_cast<std::uint8_t>(oui >> 16)).U8(static_cast<std::uint8_t>(oui >> 8)).U8(static_cast<std::uint8_t>(oui)).U8(type);
}

}  // namespace

// With one pairwise and one AKM suite, the RSN body is 2+4+2+4+2+4+2 = 20 bytes. The WPA body is
// 22: it gains a 4-byte vendor prefix and loses the 2 capability bytes.
Bytes BuildIe(const SecurityIe& ie) {
  std::uint32_t oui = ie.proto == Proto::Rsn ? kOuiRsn : kOuiWpa;
  Writer body;
  if (ie.proto == Proto::Wpa) Suite(body, kOuiWpa, 1);
  body.U16(1);
  Suite(body, oui, SuiteType(ie.group));
  body.U16(static_cast<std::uint16_t>(ie.pairwise.size()));
  for (auto c : ie.pairwise) Suite(body, oui, SuiteType(c));
  body.U16(static_cast<std::uint16_t>(ie.akm.size()));
  for (auto a : ie.akm) Suite(body, oui, a);
  if (ie.proto == Proto::Rsn) body.U16(ie.capabilities);
  Bytes b = body.Take();
  Writer w;
  w.Elem(ie.proto == Proto::Rsn ? wifi::kEidRsn : wifi::kEidVendor, b);
  return w.Take();
}

// An element may end early at a field boundary: the fields not reached keep the defaults of
// SecurityIe and the parse still succeeds. A zero count, a list cut short, a foreign OUI or an
// unknown cipher fails the whole element.
std::optional<SecurityIe> ParseIe(std::span<const std::uint8_t> e) {
  if (e.size() < 2 || e[1] + 2u > e.size()) return std::nullopt;
  SecurityIe ie;
  std::span<const std::uint8_t> d = e.subspan(2, e[1]);
  std::uint32_t oui;
  if (e[0] == wifi::kEidRsn) {
    ie.proto = Proto::Rsn;
    oui = kOuiRsn;
  } else if (e[0] == wifi::kEidVendor && d.size() >= 4 && d[0] == 0x00 && d[1] == 0x50 && d[2] == 0xf2 && d[3] == 1) {
    ie.proto = Proto::Wpa;
    oui = kOuiWpa;
    d = d.subspan(4);
  } else {
    return std::nullopt;
  }
  // Joins three bytes, so 00 0f ac compares equal to kOuiRsn. Callers must have checked the length
  // first.
  auto suite_oui = [&](std::size_t at) {
    return (std::uint32_t{d[at]} << 16) | (std::uint32_t{d[at + 1]} << 8) | d[at + 2];
  };
  if (d.size() < 2 || Le16(d.data()) != 1) return std::nullopt;
  std::size_t i = 2;
  if (d.size() < i + 4) return ie;
  if (suite_oui(i) != oui) return std::nullopt;
  auto g = SuiteCipher(d[i + 3]);
  if (!g) return std::nullopt;
  ie.group = *g;
  i += 4;
  if (d.size() < i + 2) return ie;
  std::size_t n = Le16(&d[i]);
  i += 2;
  if (n == 0 || d.size() < i + 4 * n) return std::nullopt;
  ie.pairwise.clear();
  for (std::size_t k = 0; k < n; ++k, i += 4) {
    auto c = SuiteCipher(d[i + 3]);
    if (suite_oui(i) != oui || !c) return std::nullopt;
    ie.pairwise.push_back(*c);
  }
  if (d.size() < i + 2) return ie;
  n = Le16(&d[i]);
  i += 2;
  if (n == 0 || d.size() < i + 4 * n) return std::nullopt;
  ie.akm.clear();
  for (std::size_t k = 0; k < n; ++k, i += 4) {
    if (suite_oui(i) != oui) return std::nullopt;
    ie.akm.push_back(d[i + 3]);
  }
  // Whatever follows the capabilities is ignored.
  if (ie.proto == Proto::Rsn && d.size() >= i + 2) ie.capabilities = Le16(&d[i]);
  return ie;
}

std::optional<EapolKey> EapolKey::Parse(std::span<const std::uint8_t> p) {
  // The minimum of 99 is the 4-byte 802.1X header plus 95 fixed key-frame bytes; type 3 marks
  // EAPOL-Key. This check makes the fixed offsets below readable without further tests.
  if (p.size() < 99 || p[1] != 3) return std::nullopt;
  std::size_t body_len = Be16(&p[2]);
  if (body_len + 4 > p.size() || body_len < 95) return std::nullopt;
  EapolKey k;
  k.eapol_version = p[0];
  k.descriptor = p[4];
  k.info = Be16(&p[5]);
  k.key_length = Be16(&p[7]);
  k.replay = Be64(&p[9]);
  std::copy_n(&p[17], 32, k.nonce.begin());
  std::copy_n(&p[49], 16, k.iv.begin());
  std::copy_n(&p[65], 8, k.rsc.begin());
  std::copy_n(&p[81], 16, k.mic.begin());
  std::size_t data_len = Be16(&p[97]);
  // Key data must fit the declared body, not just the buffer: a body of 117 leaves room for at
  // most 22 bytes.
  if (99 + data_len > body_len + 4) return std::nullopt;
  k.data.assign(p.begin() + 99, p.begin() + 99 + static_cast<std::ptrdiff_t>(data_len));
  return k;
}

// The layout must mirror the offsets in Parse; the 8 zero bytes are the reserved field at 73 that
// Parse skips. The MIC is written as held, and SignPdu overwrites it later.
Bytes EapolKey::Serialize() const {
  Writer w;
  w.U8(eapol_version).U8(3).U16Be(static_cast<std::uint16_t>(95 + data.size()));
  w.U8(descriptor).U16Be(info).U16Be(key_length);
  for (int i = 7; i >= 0; --i) w.U8(static_cast<std::uint8_t>(replay >> (8 * i)));
  w.Raw(nonce).Raw(iv).Raw(rsc).Zeros(8).Raw(mic).U16Be(static_cast<std::uint16_t>(data.size())).Raw(data);
  return w.Take();
}

std::array<std::uint8_t, 16> Mic(std::span<const std::uint8_t> kck, int version, std::span<const std::uint8_t> pdu) {
  Bytes copy(pdu.begin(), pdu.end());
  std::array<std::uint8_t, 16> out{};
  if (copy.size() < kMicOffset + 16) return out;
  // The MIC field counts as zero while hashing, so signer and verifier get the same result
  // whatever it holds.
  std::fill_n(copy.begin() + kMicOffset, 16, 0);
  // HMAC-MD5 yields exactly 16 bytes; HMAC-SHA1 yields 20, of which the first 16 are kept.
  Bytes h = version == 1 ? crypto::HmacMd5(kck, copy) : crypto::HmacSha1(kck, copy);
  std::copy_n(h.begin(), 16, out.begin());
  return out;
}

void SignPdu(std::span<const std::uint8_t> kck, int version, Bytes& pdu) {
  auto m = Mic(kck, version, pdu);
  std::copy(m.begin(), m.end(), pdu.begin() + kMicOffset);
}

bool VerifyPdu(std::span<const std::uint8_t> kck, int version, std::span<const std::uint8_t> pdu) {
  // Mic returns zeros for a short PDU, so the length is tested here before that result could be
  // compared.
  if (pdu.size() < kMicOffset + 16) return false;
  auto m = Mic(kck, version, pdu);
  return std::equal(m.begin(), m.end(), pdu.begin() + kMicOffset);
}

// The 4096 iterations and 32-byte output are fixed by the standard; changing either gives a key no
// peer would share.
Bytes DerivePmk(std::string_view passphrase, std::string_view ssid) {
  return crypto::Pbkdf2Sha1(passphrase, std::span(reinterpret_cast<const std::uint8_t*>(ssid.data()), ssid.size()),
                            4096, 32);
}

Bytes DerivePtk(std::span<const std::uint8_t> pmk, const MacAddr& aa, const MacAddr& spa,
                std::span<const std::uint8_t> anonce, std::span<const std::uint8_t> snonce, std::size_t bits) {
  Writer w;
  // Addresses and nonces are sorted, not placed by role, so both sides feed identical bytes to the
  // PRF and reach the same PTK.
  w.Addr(std::min(aa, spa)).Addr(std::max(aa, spa));
  bool a_first = std::lexicographical_compare(anonce.begin(), anonce.end(), snonce.begin(), snonce.end());
  w.Raw(a_first ? anonce : snonce).Raw(a_first ? snonce : anonce);
  return crypto::PrfSha1(pmk, "Pairwise key expansion", w.bytes(), bits);
}

std::optional<Bytes> EncryptKeyData(std::span<const std::uint8_t> kek, int version, std::span<const std::uint8_t> iv,
                                    Bytes data) {
  if (version == 1) {
    // The RC4 key is the IV followed by the KEK, and 256 keystream bytes are discarded first.
    // Decryption has to repeat both choices.
    Bytes key(iv.begin(), iv.end());
    key.insert(key.end(), kek.begin(), kek.end());
    return crypto::Rc4(key, data, 256);
  }
  // AES key wrap needs at least 16 bytes in multiples of 8. A 46-byte input gets 0xdd and one zero
  // to reach 48; input that already fits is not padded.
  if (data.size() < 16 || data.size() % 8) {
    data.push_back(0xdd);
    while (data.size() < 16 || data.size() % 8) data.push_back(0);
  }
  return crypto::AesWrap(kek, data);
}

std::optional<Bytes> DecryptKeyData(std::span<const std::uint8_t> kek, int version, std::span<const std::uint8_t> iv,
                                    std::span<const std::uint8_t> data) {
  if (version == 1) {
    Bytes key(iv.begin(), iv.end());
    key.insert(key.end(), kek.begin(), kek.end());
    return crypto::Rc4(key, data, 256);
  }
  return crypto::AesUnwrap(kek, data);
}

// The length byte counts OUI, type, index and a reserved byte: a 16-byte key gives 22, for 24
// bytes in all.
Bytes GtkKde(int index, std::span<const std::uint8_t> gtk) {
  Writer w;
  w.U8(wifi::kEidVendor).U8(static_cast<std::uint8_t>(6 + gtk.size())).U8(0x00).U8(0x0f).U8(0xac).U8(1);
  w.U8(static_cast<std::uint8_t>(index & 3)).U8(0).Raw(gtk);
  return w.Take();
}

std::optional<Gtk> FindGtk(std::span<const std::uint8_t> d) {
  std::size_t i = 0;
  while (i + 2 <= d.size()) {
    std::uint8_t id = d[i], len = d[i + 1];
    // Padding begins with the vendor id followed by zero, which reads as an empty element and ends
    // the search.
    if (id == wifi::kEidVendor && len == 0 && i + 2 == d.size()) break;  // padding
    if (i + 2 + len > d.size()) return std::nullopt;
    if (id == wifi::kEidVendor && len >= 6 && d[i + 2] == 0x00 && d[i + 3] == 0x0f && d[i + 4] == 0xac &&
        d[i + 5] == 1) {
      Gtk g;
      g.index = d[i + 6] & 3;
      // The key starts 8 bytes into the element, so length 22 yields bytes 8 to 23, 16 in all.
      g.key.assign(d.begin() + static_cast<std::ptrdiff_t>(i + 8), d.begin() + static_cast<std::ptrdiff_t>(i + 2 + len));
      return g;
    }
    if (id == wifi::kEidVendor && len == 0) break;
    i += 2 + len;
  }
  return std::nullopt;
}

std::optional<Bytes> FindIeInKeyData(std::span<const std::uint8_t> d) {
  std::size_t i = 0;
  while (i + 2 <= d.size()) {
    std::uint8_t id = d[i], len = d[i + 1];
    if (i + 2 + len > d.size()) return std::nullopt;
    auto e = d.subspan(i, 2 + len);
    // A GTK KDE shares the vendor id but has another OUI, so ParseIe turns it down and the walk
    // moves on.
    if (ParseIe(e)) return Bytes(e.begin(), e.end());
    if (len == 0 && id == wifi::kEidVendor) break;
    i += 2 + len;
  }
  return std::nullopt;
}

std::size_t KeyLength(Cipher c) {
  switch (c) {
    case Cipher::Wep40: return 5;
    case Cipher::Wep104: return 13;
    case Cipher::Tkip: return 32;
    case Cipher::Ccmp: return 16;
    case Cipher::None: return 0;
  }
  return 0;
}

// The cipher key follows the 32 bytes used for MIC and key encryption: bytes 32 to 47 for CCMP, 32
// to 63 for TKIP. If the PTK is too short, material is left unassigned.
crypto::Key PairwiseKey(Cipher c, std::span<const std::uint8_t> ptk, bool authenticator) {
  crypto::Key k;
  k.cipher = c;
  std::size_t len = KeyLength(c);
  if (ptk.size() >= 32 + len) k.material.assign(ptk.begin() + 32, ptk.begin() + 32 + static_cast<std::ptrdiff_t>(len));
  k.index = 0;
  k.authenticator = authenticator;
  return k;
}

// Data frames name their protocol in an LLC/SNAP header, so the PDU needs this prefix before it
// can travel as a frame body.
Bytes SnapEapol(std::span<const std::uint8_t> pdu) {
  Bytes b;
  AppendSnap(b, wifi::kEtherEapol);
  b.insert(b.end(), pdu.begin(), pdu.end());
  return b;
}

}  // namespace sim::wpa
