// The WEP, TKIP and AES-CCM cipher templates over fake frame buffers and services: header
// layout, round trips through software decryption across buffer chains, replay, ICV and MIC
// failures, short frames, key life.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cipher_form.h"
#include "crypto_fakes.h"
#include "net80211/ieee80211_ccm.h"
#include "net80211/ieee80211_crc32.h"
#include "net80211/ieee80211_crypto_ccmp.h"
#include "net80211/ieee80211_crypto_tkip.h"
#include "net80211/ieee80211_crypto_wep.h"
#include "net80211/ieee80211_michael.h"
#include "net80211/ieee80211_rc4.h"
#include "net80211/ieee80211_tkip_mix.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Every character that is not a hex digit is dropped before the digits are paired, so a vector may
// carry spaces and run over several adjacent literals: "9a 3a" gives the bytes 0x9A and 0x3A. An
// odd last digit has no partner and is ignored.
Bytes hex(const std::string& s) {
  Bytes out;
  std::string d;
  for (char c : s)
    if (std::isxdigit(static_cast<unsigned char>(c))) d += c;
  for (size_t i = 0; i + 1 < d.size(); i += 2) out.push_back(static_cast<UCHAR>(std::stoul(d.substr(i, 2), nullptr, 16)));
  return out;
}

const UCHAR kStation[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const UCHAR kBssid[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
const UCHAR kSource[6] = {0x00, 0x66, 0x77, 0x88, 0x99, 0x01};
const UCHAR kGroup[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

// The defaults describe a unicast QoS frame on TID 3, so make_header({}) gives a 26-byte header
// and a test row names just the members its case is about. The tid is written only when qos is
// set.
struct HdrShape {
  bool qos = true;
  UCHAR tid = 3;
  bool group = false;
  bool four_addr = false;
};

// A protected data frame from the access point (FromDS), or a WDS frame with four addresses.
Bytes make_header(const HdrShape& h) {
  // The fixed part is 24 bytes. A fourth address adds 6 and the QoS control field adds 2, so a
  // header comes out as 24, 26, 30 or 32 bytes, and callers take their offsets from its size.
  Bytes w(24, 0);
  w[0] = h.qos ? 0x88 : 0x08;
  // 0x02 is FromDS, 0x03 sets both DS bits as a four-address frame needs, and 0x40 is the
  // Protected bit. An ordinary frame therefore has 0x42 here.
  w[1] = static_cast<UCHAR>((h.four_addr ? 0x03 : 0x02) | 0x40);
  std::memcpy(&w[4], h.group ? kGroup : kStation, 6);
  std::memcpy(&w[10], kBssid, 6);
  std::memcpy(&w[16], kSource, 6);
  w[22] = 0x10;  // sequence 1, fragment 0
  // The fourth address has to go in before the QoS field, because QoS control is the last part of
  // an 802.11 data header.
  if (h.four_addr) w.insert(w.end(), kSource, kSource + 6);
  if (h.qos) {
    w.push_back(h.tid);
    w.push_back(0);
  }
  return w;
}

// The generator is seeded by the caller, so a given length and seed produce the same bytes on each
// run and a failure can be repeated.
Bytes make_body(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<UCHAR>(rng());
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void put_le32(Bytes& b, ULONG v) {
  for (int i = 0; i < 4; i++) b.push_back(static_cast<UCHAR>(v >> (8 * i)));
}

// What a peer (or the adapter) does to a frame whose security header is in place:
// encrypts the body and appends the trailer.
Bytes wep_seal(Bytes frame, size_t hdrlen, const Bytes& key) {
  // The per-frame RC4 key is the three IV bytes from the frame followed by the secret key, so a
  // 5-byte key gives 8 bytes of RC4 key. The fourth byte of the WEP header holds the key id and
  // stays out of it.
  Bytes rc4key(frame.begin() + static_cast<long>(hdrlen), frame.begin() + static_cast<long>(hdrlen) + 3);
  rc4key.insert(rc4key.end(), key.begin(), key.end());
  const size_t off = hdrlen + 4;
  // The CRC is taken over the plaintext and appended before RC4 runs, so the ICV is encrypted
  // together with the body. The size passed to ieee80211_rc4_crypt below already includes these
  // four bytes.
  put_le32(frame, ieee80211_crc32(frame.data() + off, frame.size() - off));
  ieee80211_rc4_state st;
  ieee80211_rc4_init(&st, rc4key.data(), rc4key.size());
  ieee80211_rc4_crypt(&st, frame.data() + off, frame.size() - off);
  return frame;
}

// TKIP MPDU of a whole MSDU: Michael with the given key, ICV, RC4 with the mixed key.
Bytes tkip_seal(Bytes frame, size_t hdrlen, const UCHAR tk[16], const UCHAR mickey[8], bool add_mic = true) {
  const UCHAR* ivp = frame.data() + hdrlen;
  // The counter is read back from the header in the frame, so the seal always matches what encap
  // or tkip_iv wrote. In TKIP's layout the lowest byte is at index 2 and the next at index 0. This
  // must come before the frame grows, because an insert may reallocate the vector and leave ivp
  // dangling.
  const ULONGLONG tsc = ieee80211_tkip_get_tsc(ivp, 2, 0);
  const size_t off = hdrlen + 8;
  if (add_mic) {
    UCHAR hdr[16], mic[8];
    // Michael covers a 16-byte pseudo-header built from the frame's own header, then the plaintext
    // body. A change to the addresses or priority therefore breaks the MIC even though neither is
    // encrypted.
    michael_mic_hdr(frame.data(), hdr);
    michael_ctx m;
    michael_init(&m, mickey);
    michael_update(&m, hdr, 16);
    michael_update(&m, frame.data() + off, frame.size() - off);
    michael_final(&m, mic);
    frame.insert(frame.end(), mic, mic + 8);
  }
  // The ICV covers the body and the MIC just appended. A frame sealed with a wrong Michael key
  // thus still has a correct ICV: it passes decap and fails only in the MIC check.
  put_le32(frame, ieee80211_crc32(frame.data() + off, frame.size() - off));
  USHORT ttak[5];
  UCHAR rc4key[16];
  // Phase 1 mixes the key with the transmitter address at offset 10 and the upper 32 bits of the
  // counter; phase 2 adds the low 16 bits. For a TSC of 0x50001 phase 1 gets 5 and phase 2 gets 1,
  // so its output can be reused while the upper part stays at 5.
  tkip_mixing_phase1(ttak, tk, frame.data() + 10, static_cast<ULONG>(tsc >> 16));
  tkip_mixing_phase2(rc4key, tk, ttak, static_cast<USHORT>(tsc));
  ieee80211_rc4_state st;
  ieee80211_rc4_init(&st, rc4key, 16);
  ieee80211_rc4_crypt(&st, frame.data() + off, frame.size() - off);
  return frame;
}

Bytes ccmp_seal(Bytes frame, size_t hdrlen, const UCHAR tk[16]) {
  // The packet number comes from the header already in the frame. CCMP puts its two lowest bytes
  // at indexes 0 and 1, where TKIP has them at 2 and 0.
  const ULONGLONG pn = ieee80211_tkip_get_tsc(frame.data() + hdrlen, 0, 1);
  ieee80211_aes_ctx aes;
  ieee80211_ccmp_expand_key(&aes, tk, 128);
  const size_t off = hdrlen + 8;
  ieee80211_ccm_state st;
  UCHAR mic[8];
  // The length given here is that of the plaintext alone, and it goes into the first CCM block.
  // The MIC must be appended after encryption, or the length and the MIC would both be wrong.
  ieee80211_ccmp_init_blocks(&st, &aes, frame.data(), pn, frame.size() - off);
  ieee80211_ccm_encrypt_update(&st, frame.data() + off, frame.size() - off);
  ieee80211_ccm_final(&st, mic);
  frame.insert(frame.end(), mic, mic + 8);
  return frame;
}

Bytes tkip_iv(ULONGLONG tsc, UCHAR keyid, bool extiv = true) {
  // The second byte is the WEP seed, derived from TSC1 by setting bit 5 and clearing bit 7. With a
  // TSC of 0x123456789ABC, TSC1 is 0x9A and the seed is (0x9A | 0x20) & 0x7F = 0x3A. The keyid
  // argument is expected already shifted into the top two bits, as in 1 << 6.
  return {static_cast<UCHAR>(tsc >> 8), static_cast<UCHAR>(((tsc >> 8) | 0x20) & 0x7F), static_cast<UCHAR>(tsc),
          static_cast<UCHAR>(keyid | (extiv ? 0x20 : 0)), static_cast<UCHAR>(tsc >> 16), static_cast<UCHAR>(tsc >> 24),
          static_cast<UCHAR>(tsc >> 32), static_cast<UCHAR>(tsc >> 40)};
}

Bytes ccmp_iv(ULONGLONG pn, UCHAR keyid, bool extiv = true) {
  // The packet number is written lowest byte first, with a reserved zero and the key id byte
  // between PN1 and PN2. A keyid of 3 << 6 with the extended IV bit gives 0xE0 in the fourth byte.
  return {static_cast<UCHAR>(pn), static_cast<UCHAR>(pn >> 8), 0, static_cast<UCHAR>(keyid | (extiv ? 0x20 : 0)),
          static_cast<UCHAR>(pn >> 16), static_cast<UCHAR>(pn >> 24), static_cast<UCHAR>(pn >> 32),
          static_cast<UCHAR>(pn >> 40)};
}

class CipherTest : public ::testing::Test {
 protected:
  // This has to be declared before vap, whose initializer calls into it; members are built in
  // declaration order.
  fakes::Radio radio;
  ieee80211_vap* vap = radio.vap();
  UCHAR tk[16];
  UCHAR rxmic[8];

  void SetUp() override {
    // The allocator and MIC failure records in fakes are shared by all tests of the process, so
    // they are cleared here to keep one test's counts out of the next.
    fakes::alloc() = {};
    fakes::mic_failures().clear();
    for (int i = 0; i < 16; i++) tk[i] = static_cast<UCHAR>(0x40 + 3 * i);
    for (int i = 0; i < 8; i++) rxmic[i] = static_cast<UCHAR>(0x90 + i);
  }

  // Keys held in a test body are destroyed before this runs, so their contexts have already been
  // through cip_detach. The zeroing check therefore applies to every test built on this fixture
  // without being repeated in them.
  void TearDown() override { EXPECT_EQ(fakes::alloc().freed_nonzero, 0) << "key material freed without zeroing"; }

  // A key bound to a template as the framework binds it.
  struct Key {
    ieee80211_key k{};
    CipherTest* t;
    ~Key() {
      // Detach needs both the template and its context. A key on which attach failed, or which was
      // never bound, has nothing to give back.
      if (k.wk_cipher != nullptr && k.wk_private != nullptr) k.wk_cipher->cip_detach(&k);
    }
  };

  // Binds in a fixed order: flags, length and key bytes first, then attach for the context, then
  // setkey, which works from all of them, and last the installed mark. Tests that expect attach or
  // setkey to fail bind their key by hand, since this helper expects both to succeed.
  std::unique_ptr<Key> make_key(const ieee80211_cipher& cip, UCHAR flags, const UCHAR* bytes, UCHAR len) {
    auto key = std::make_unique<Key>();
    key->t = this;
    key->k.wk_flags = flags;
    key->k.wk_keylen = len;
    key->k.wk_keyix = 5;
    std::memcpy(key->k.wk_key, bytes, len);
    // TKIP keeps its receive Michael key in the same buffer behind the cipher key. It is the key
    // tkip_seal is given for good frames, so the MIC check in demic can succeed.
    if (cip.cip_index == IEEE80211_CIPHER_TKIP) std::memcpy(key->k.wk_key + IEEE80211_KEY_RXMIC_OFFSET, rxmic, 8);
    key->k.wk_private = cip.cip_attach(vap, &key->k);
    EXPECT_NE(key->k.wk_private, nullptr);
    key->k.wk_cipher = &cip;
    EXPECT_EQ(cip.cip_setkey(&key->k), 1);
    key->k.wk_installed = 1;
    return key;
  }

  ieee80211_mac_stats& ucast() { return vap->iv_mac_stats[IEEE80211_MAC_STATS_UCAST]; }
  ieee80211_mac_stats& mcast() { return vap->iv_mac_stats[IEEE80211_MAC_STATS_MCAST]; }
};

// With these flags the adapter does the cryptography: encap only writes the security header and
// decap only checks and strips. The kSw set below adds software encryption and software MIC, which
// makes the template decrypt and verify received frames itself.
constexpr UCHAR kHw = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV;
constexpr UCHAR kSw = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV | IEEE80211_KEY_SWCRYPT | IEEE80211_KEY_SWMIC;

// ---- registration and key life ---------------------------------------------------------

TEST_F(CipherTest, TemplatesRegisterWithTheirLayout) {
  // TKIP's trailer is only the 4-byte ICV, and its 8-byte MIC is listed separately because
  // cip_demic takes it off in a second step. CCMP's 8-byte MIC is the trailer itself and its MIC
  // length is 0, so decap alone finishes the frame. RoundTrip relies on this difference to decide
  // whether to call cip_demic.
  struct Row {
    void (*reg)();
    void (*unreg)();
    ULONG index;
    const char* name;
    ULONG header, trailer, mic;
  } rows[] = {
      {ieee80211_wep_register, ieee80211_wep_unregister, 0, "WEP", 4, 4, 0},
      {ieee80211_tkip_register, ieee80211_tkip_unregister, 1, "TKIP", 8, 4, 8},
      {ieee80211_ccmp_register, ieee80211_ccmp_unregister, 3, "AES-CCM", 8, 8, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    r.reg();
    const ieee80211_cipher* c = fakes::registered(r.index);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->cip_name, r.name);
    EXPECT_EQ(c->cip_index, r.index);
    EXPECT_EQ(c->cip_header, r.header);
    EXPECT_EQ(c->cip_trailer, r.trailer);
    EXPECT_EQ(c->cip_miclen, r.mic);
    // Null arguments are passed on purpose: enmic has to answer success for all three ciphers
    // without touching the key or the buffer.
    EXPECT_EQ(c->cip_enmic(nullptr, nullptr, 0), 1);
    r.unreg();
    EXPECT_EQ(fakes::registered(r.index), nullptr);
  }
}

TEST_F(CipherTest, SetKeyAcceptsOnlyTheCipherKeyLengths) {
  const struct {
    const ieee80211_cipher* cip;
    UCHAR len;
    int ok;
  } rows[] = {
      {&ieee80211_cipher_wep, 5, 1},   {&ieee80211_cipher_wep, 13, 1},  {&ieee80211_cipher_wep, 16, 0},
      {&ieee80211_cipher_tkip, 16, 1}, {&ieee80211_cipher_tkip, 13, 0}, {&ieee80211_cipher_tkip, 32, 0},
      {&ieee80211_cipher_ccmp, 16, 1}, {&ieee80211_cipher_ccmp, 5, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.cip->cip_name) + " " + std::to_string(r.len));
    // The key is bound by hand because make_key expects setkey to succeed. Detach runs after a
    // refused length too, and the final live count of 0 shows that a refused key leaks no context.
    ieee80211_key k{};
    k.wk_flags = kSw;
    k.wk_keylen = r.len;
    k.wk_private = r.cip->cip_attach(vap, &k);
    k.wk_cipher = r.cip;
    EXPECT_EQ(r.cip->cip_setkey(&k), r.ok);
    r.cip->cip_detach(&k);
  }
  EXPECT_EQ(fakes::alloc().live, 0);
}

TEST_F(CipherTest, AttachFailureCountsAndAnswersNull) {
  for (const ieee80211_cipher* cip : {&ieee80211_cipher_wep, &ieee80211_cipher_tkip, &ieee80211_cipher_ccmp}) {
    SCOPED_TRACE(cip->cip_name);
    const ULONG before = vap->iv_stats.is_crypto_ctx_nomem;
    const LONG live = ieee80211_ccmp_live_contexts();
    // The flag is set again on each pass because it makes a single allocation fail. There is no
    // detach afterwards: a null answer means no context exists, and the CCMP live count must not
    // have moved either.
    fakes::alloc().fail_next = true;
    ieee80211_key k{};
    EXPECT_EQ(cip->cip_attach(vap, &k), nullptr);
    EXPECT_EQ(vap->iv_stats.is_crypto_ctx_nomem, before + 1);
    EXPECT_EQ(ieee80211_ccmp_live_contexts(), live);
  }
}

TEST_F(CipherTest, CcmpCountsLiveContextsAndZeroesSchedulesOnDetach) {
  // The count is compared with a starting value instead of zero because it belongs to the whole
  // cipher module and not to this fixture.
  const LONG base = ieee80211_ccmp_live_contexts();
  {
    auto a = make_key(ieee80211_cipher_ccmp, kSw, tk, 16);
    auto b = make_key(ieee80211_cipher_ccmp, kSw, tk, 16);
    EXPECT_EQ(ieee80211_ccmp_live_contexts(), base + 2);
  }
  EXPECT_EQ(ieee80211_ccmp_live_contexts(), base);
  EXPECT_EQ(fakes::alloc().live, 0);
  // TearDown checks that every freed context was zeroed.
}

// ---- transmit headers ------------------------------------------------------------------

TEST_F(CipherTest, WepEncapSkipsWeakIvs) {
  // The rows mark the edges of the skipped range: a middle byte of 0xFF with a top byte from 0x03
  // to 0x0F. 0x03FF00 is passed over by adding 0x100, which gives 0x040000, while 0x02FF00 and
  // 0x10FF00 lie just outside and are sent as they are. In each row the stored counter ends one
  // above the value written.
  const struct {
    ULONG counter;
    ULONG written;
    ULONG next;
  } rows[] = {
      {0x03FF00, 0x040000, 0x040001}, {0x0FFF00, 0x100000, 0x100001}, {0x02FF00, 0x02FF00, 0x02FF01},
      {0x10FF00, 0x10FF00, 0x10FF01}, {0x03FE00, 0x03FE00, 0x03FE01}, {0x000000, 0x000000, 0x000001},
  };
  const UCHAR wepkey[5] = {1, 2, 3, 4, 5};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.counter);
    auto key = make_key(ieee80211_cipher_wep, kHw, wepkey, 5);
    auto* ctx = static_cast<ieee80211_wep_ctx*>(key->k.wk_private);
    // The counter is set after make_key so that the row's value is the one encap starts from,
    // whatever attach or setkey put there.
    ctx->wc_iv = r.counter;
    const Bytes hdr = make_header({});
    auto buf = fakes::make_buf(concat(hdr, {0xAB, 0xCD}));
    ASSERT_EQ(ieee80211_cipher_wep.cip_encap(&key->k, &buf->wb, 2 << 6), 1);
    const Bytes out(buf->wb.data, buf->wb.data + buf->wb.len);
    ASSERT_EQ(out.size(), hdr.size() + 4 + 2);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<long>(hdr.size())), hdr);
    const size_t h = hdr.size();
    // The test reads the IV with its highest byte first, so the byte that decides whether an IV is
    // weak is the first one on the air.
    EXPECT_EQ((ULONG(out[h]) << 16) | (ULONG(out[h + 1]) << 8) | out[h + 2], r.written);
    // Key id 2 in the top two bits gives 0x80. The extended IV bit 0x20 must stay clear, because
    // WEP has only the 4-byte header.
    EXPECT_EQ(out[h + 3], 0x80);
    EXPECT_EQ(ctx->wc_iv, r.next);
  }
}

TEST_F(CipherTest, TkipAndCcmpEncapWriteTheCounterInTheirHeaderOrder) {
  const Bytes hdr = make_header({.qos = true, .tid = 5});
  const size_t h = hdr.size();
  {
    auto key = make_key(ieee80211_cipher_tkip, kHw, tk, 16);
    key->k.wk_keytsc = 1;  // as installed
    // TKIP sends the stored counter and then advances it, so a start of 1 gives 1, 2, 3. CCMP
    // below advances first, so the same start gives 2, 3, 4. Mixing up the two orders would reuse
    // or skip a number.
    const ULONGLONG expect[] = {1, 2, 3};
    for (ULONGLONG tsc : expect) {
      auto buf = fakes::make_buf(concat(hdr, {1, 2, 3}));
      ASSERT_EQ(ieee80211_cipher_tkip.cip_encap(&key->k, &buf->wb, 1 << 6), 1);
      EXPECT_EQ(Bytes(buf->wb.data, buf->wb.data + h), hdr);
      EXPECT_EQ(Bytes(buf->wb.data + h, buf->wb.data + h + 8), tkip_iv(tsc, 1 << 6));
    }
    // Six different byte values make any swap visible: 0x9A is TSC1, 0x3A the seed made from it,
    // 0xBC is TSC0, 0x20 the extended IV bit with key id 0, and the upper four bytes follow lowest
    // first.
    key->k.wk_keytsc = 0x123456789ABCull;
    auto buf = fakes::make_buf(hdr);
    ASSERT_EQ(ieee80211_cipher_tkip.cip_encap(&key->k, &buf->wb, 0), 1);
    EXPECT_EQ(Bytes(buf->wb.data + h, buf->wb.data + h + 8), hex("9a 3a bc 20 78 56 34 12"));
  }
  {
    auto key = make_key(ieee80211_cipher_ccmp, kHw, tk, 16);
    key->k.wk_keytsc = 1;  // as installed: the first frame carries PN 2
    for (ULONGLONG pn : {2ull, 3ull, 4ull}) {
      auto buf = fakes::make_buf(concat(hdr, {1, 2, 3}));
      ASSERT_EQ(ieee80211_cipher_ccmp.cip_encap(&key->k, &buf->wb, 3 << 6), 1);
      EXPECT_EQ(Bytes(buf->wb.data, buf->wb.data + h), hdr);
      EXPECT_EQ(Bytes(buf->wb.data + h, buf->wb.data + h + 8), ccmp_iv(pn, 3 << 6));
    }
  }
}

// A software key makes encap answer 0 before it touches anything: the frame keeps its length and
// bytes, and the transmit counter stays at 7, so no packet number is used up by a frame that was
// not sent.
TEST_F(CipherTest, SoftwareKeysRefuseToSendAndLeaveTheFrameAlone) {
  const UCHAR wepkey[13] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3};
  struct Row {
    const ieee80211_cipher* cip;
    const UCHAR* key;
    UCHAR len;
  } rows[] = {{&ieee80211_cipher_wep, wepkey, 13}, {&ieee80211_cipher_tkip, tk, 16}, {&ieee80211_cipher_ccmp, tk, 16}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cip->cip_name);
    auto key = make_key(*r.cip, kSw, r.key, r.len);
    key->k.wk_keytsc = 7;
    const Bytes frame = concat(make_header({}), {1, 2, 3, 4});
    auto buf = fakes::make_buf(frame);
    const ULONG sw = vap->iv_stats.is_crypto_ccmp_sw, bad = vap->iv_stats.is_tx_badcipher;
    EXPECT_EQ(r.cip->cip_encap(&key->k, &buf->wb, 0), 0);
    EXPECT_EQ(Bytes(buf->wb.data, buf->wb.data + buf->wb.len), frame);
    EXPECT_EQ(key->k.wk_keytsc, 7u);
    // The refusal may be counted in either of two statistics depending on the cipher. Adding both
    // differences requires exactly one increment in total, whichever of them it lands in.
    EXPECT_EQ(vap->iv_stats.is_crypto_ccmp_sw - sw + vap->iv_stats.is_tx_badcipher - bad, 1u);
  }
}

TEST_F(CipherTest, EncapWithPaddedHeadersKeepsThePadBeforeTheSecurityHeader) {
  // With this flag the header is padded to a multiple of four, so 26 bytes take up 28. The
  // security header goes behind the pad, at offset 28, and the payload byte follows at 36. The
  // flag needs no reset, since each test gets its own radio.
  radio.ic()->ic_flags |= IEEE80211_F_DATAPAD;
  auto key = make_key(ieee80211_cipher_ccmp, kHw, tk, 16);
  Bytes hdr = make_header({.qos = true});  // 26 bytes, laid out in 28
  hdr.insert(hdr.end(), {0, 0});
  auto buf = fakes::make_buf(concat(hdr, {0x55}));
  ASSERT_EQ(ieee80211_cipher_ccmp.cip_encap(&key->k, &buf->wb, 0), 1);
  EXPECT_EQ(Bytes(buf->wb.data, buf->wb.data + 28), hdr);
  // The counter of a fresh key is 0 and CCMP advances before it writes, so the first frame carries
  // PN 1.
  EXPECT_EQ(buf->wb.data[28], 1);  // PN0
  EXPECT_EQ(buf->wb.data[28 + 8], 0x55);
}

TEST_F(CipherTest, CountermeasuresStopTkipBothWays) {
  auto key = make_key(ieee80211_cipher_tkip, kHw, tk, 16);
  vap->iv_flags |= IEEE80211_VAP_F_COUNTERM;
  auto buf = fakes::make_buf(make_header({}));
  EXPECT_EQ(ieee80211_cipher_tkip.cip_encap(&key->k, &buf->wb, 0), 0);
  // The 12 zero bytes leave room for a MIC and an ICV, so the frame is long enough to be taken
  // apart and the refusal must come from the countermeasures flag. One refused send and one
  // refused receive make the count of 2 below.
  const Bytes rx = concat(concat(make_header({}), tkip_iv(1, 0)), Bytes(12, 0));
  auto rbuf = fakes::make_buf(rx);
  EXPECT_EQ(ieee80211_cipher_tkip.cip_decap(&key->k, &rbuf->wb, 26), 0);
  EXPECT_EQ(vap->iv_stats.is_crypto_tkipcm, 2u);
}

// ---- round trips through software decryption, across buffer chains ----------------------

struct Trip {
  const char* cipher;
  size_t body;
};

class RoundTrip : public CipherTest, public ::testing::WithParamInterface<Trip> {};

// Cut patterns relative to the start of the encrypted body (b) and the end of the frame (e):
// whole, body split at every offset mod 4, trailer split, a last buffer shorter than the
// trailer, many pieces.
std::vector<std::vector<size_t>> cut_patterns(size_t b, size_t e) {
  std::vector<std::vector<size_t>> raw = {
      {}, {b + 1}, {b + 2}, {b + 3}, {b + 4}, {e - 1}, {e - 3}, {e - 6}, {b + 1, e - 2}, {b + 5, b + 9, b + 200, e - 1},
  };
  std::vector<std::vector<size_t>> out;
  for (auto& p : raw) {
    std::vector<size_t> ok;
    // A pattern is kept only if all its cuts lie strictly inside the encrypted part and rise in
    // order; otherwise the whole pattern is dropped, not trimmed. For an empty WEP body b is 30
    // and e is 34, so the cuts b + 4 and e - 6 fall out while b + 1 to b + 3 stay. The uncut
    // pattern always survives.
    for (size_t c : p)
      if (c > b && c < e && (ok.empty() || c > ok.back())) ok.push_back(c);
    if (ok.size() == p.size()) out.push_back(ok);
  }
  return out;
}

// The test stands in for the adapter: encap with a hardware key writes the real security header,
// the matching seal function encrypts behind it, and a software key has to undo both. The header
// written by encap is thus checked against the parser used by decap, for each way of cutting the
// frame into buffers.
TEST_P(RoundTrip, EncapSealThenSoftwareDecapRestoresTheFrame) {
  const Trip t = GetParam();
  const std::string name = t.cipher;
  const ieee80211_cipher& cip =
      name == "WEP" ? ieee80211_cipher_wep : name == "TKIP" ? ieee80211_cipher_tkip : ieee80211_cipher_ccmp;
  const UCHAR wepkey[13] = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0};
  const UCHAR* keybytes = name == "WEP" ? wepkey : tk;
  const UCHAR keylen = name == "WEP" ? 13 : 16;

  const Bytes hdr = make_header({.qos = true, .tid = 6});
  const size_t h = hdr.size();
  const Bytes body = make_body(t.body, static_cast<unsigned>(t.body));
  const Bytes plain = concat(hdr, body);

  auto tx = make_key(cip, kHw, keybytes, keylen);
  // Either way the frame carries number 1, which is what the receive counter for TID 6 is compared
  // with below. WEP does not use this counter.
  tx->k.wk_keytsc = name == "TKIP" ? 1 : 0;  // TKIP sends the counter, CCMP the counter + 1
  auto buf = fakes::make_buf(plain);
  ASSERT_EQ(cip.cip_encap(&tx->k, &buf->wb, 1 << 6), 1);
  Bytes frame(buf->wb.data, buf->wb.data + buf->wb.len);
  ASSERT_EQ(frame.size(), plain.size() + cip.cip_header);

  const Bytes key(keybytes, keybytes + keylen);
  if (name == "WEP") frame = wep_seal(frame, h, key);
  if (name == "TKIP") frame = tkip_seal(frame, h, tk, rxmic);
  if (name == "AES-CCM") frame = ccmp_seal(frame, h, tk);

  for (const auto& cuts : cut_patterns(h + cip.cip_header, frame.size())) {
    SCOPED_TRACE("pieces " + std::to_string(cuts.size() + 1) + (cuts.empty() ? "" : " first cut " + std::to_string(cuts[0])));
    // A new receiving key for each pattern starts with its replay counters at zero. Reusing one
    // would get the second TKIP or CCMP pass refused as a replay, because the same sealed frame is
    // delivered again.
    auto rx = make_key(cip, kSw, keybytes, keylen);
    fakes::Chain chain = fakes::make_chain(frame, cuts);
    ASSERT_EQ(cip.cip_decap(&rx->k, chain.head(), static_cast<int>(h)), 1);
    if (cip.cip_miclen != 0) {
      // After a TKIP decap the MIC is still behind the body. The check here verifies and removes
      // it, and only then advances the receive counter, so the plaintext comparison has to wait
      // until after this call.
      ASSERT_EQ(cip.cip_demic(&rx->k, chain.head(), static_cast<int>(h), 0), 1);
      EXPECT_EQ(rx->k.wk_keyrsc[6], 1u);
    }
    EXPECT_EQ(chain.bytes(), plain);
    if (name == "AES-CCM") {
      EXPECT_EQ(rx->k.wk_keyrsc[6], 1u);
    }
  }
  EXPECT_EQ(ucast().ms_rx_failures + ucast().ms_wep_icv_errors + ucast().ms_tkip_icv_errors +
                ucast().ms_ccmp_decrypt_errors + ucast().ms_tkip_local_mic_failures,
            0u);
}

// Body lengths: empty, one byte, a 256-byte MPDU (the smallest fragment threshold), and the
// 2,346-byte maximum MPDU (QoS header of 26 bytes).
INSTANTIATE_TEST_SUITE_P(
    LengthClasses, RoundTrip,
    ::testing::Values(Trip{"WEP", 0}, Trip{"WEP", 1}, Trip{"WEP", 256 - 26 - 8}, Trip{"WEP", 2346 - 26 - 8},
                      Trip{"TKIP", 0}, Trip{"TKIP", 1}, Trip{"TKIP", 256 - 26 - 20}, Trip{"TKIP", 2346 - 26 - 20},
                      Trip{"AES-CCM", 0}, Trip{"AES-CCM", 1}, Trip{"AES-CCM", 256 - 26 - 16},
                      Trip{"AES-CCM", 2346 - 26 - 16}),
    [](const auto& info) {
      std::string n = info.param.cipher;
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so the
      // hyphenated name has to be replaced. The 256-byte class for this cipher is then called
      // CCMP_214, from 256 - 26 - 16.
      if (n == "AES-CCM") n = "CCMP";
      return n + "_" + std::to_string(info.param.body);
    });

// IEEE 802.11 (802.11i-2004 annex) CCMP test vector, as received: the encrypted MPDU decaps
// through the template with a software key to the published plaintext.
TEST_F(CipherTest, CcmpDecapOfTheStandardMpduVector) {
  const UCHAR vtk[16] = {0xc9, 0x7c, 0x1f, 0x67, 0xce, 0x37, 0x11, 0x85,
                         0x51, 0x4a, 0x8a, 0x19, 0xf2, 0xbd, 0xd5, 0x2f};
  const Bytes mpdu = hex(
      "08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33"
      "0c e7 00 20 76 97 03 b5"
      "f3 d0 a2 fe 9a 3d bf 23 42 a6 43 e4 32 46 e8 0c 3c 04 d0 19"
      "78 45 ce 0b 16 f9 76 23");
  auto key = make_key(ieee80211_cipher_ccmp, kSw, vtk, 16);
  auto buf = fakes::make_buf(mpdu);
  ASSERT_EQ(ieee80211_cipher_ccmp.cip_decap(&key->k, &buf->wb, 24), 1);
  EXPECT_EQ(Bytes(buf->wb.data, buf->wb.data + buf->wb.len),
            hex("08 48 c3 2c 0f d2 e1 28 a5 7c 50 30 f1 84 44 08 ab ae a5 b8 fc ba 80 33"
                "f8 ba 1a 55 d0 2f 85 ae 96 7b b6 2f b6 cd a8 eb 7e 78 a0 50"));
  // The header bytes 0c e7 and then 76 97 03 b5, read lowest first, give this packet number. The
  // frame has no QoS field, so the number is kept in the separate slot for non-QoS traffic.
  EXPECT_EQ(key->k.wk_keyrsc[IEEE80211_NONQOS_TID], 0xB5039776E70Cull);
  EXPECT_EQ(vap->iv_stats.is_crypto_ccmp_sw, 1u);
}

// The AAD is two bytes of frame control, three addresses and two of sequence control, 22 bytes in
// all; a fourth address adds 6 and a QoS field 2, giving up to 30. Both peers must build it
// identically, so bits that can change on a retransmission have to be masked out.
TEST_F(CipherTest, CcmpNonceAndAadByFrameKind) {
  const struct {
    HdrShape h;
    UINT aadlen;
    UCHAR priority;
  } rows[] = {
      {{.qos = false}, 22, 0},
      {{.qos = true, .tid = 5}, 24, 5},
      {{.qos = false, .four_addr = true}, 28, 0},
      {{.qos = true, .tid = 9, .four_addr = true}, 30, 9},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.aadlen);
    Bytes w = make_header(r.h);
    // These bits are set on purpose to show that the masks work. An ordinary QoS frame then has
    // 0x98 and 0x7A as frame control, and the AAD must hold 0x98 & 0x8F = 0x88 and 0x7A & 0xC7 =
    // 0x42.
    w[1] |= 0x08 | 0x10 | 0x20;  // retry, power management, more data: masked
    w[0] |= 0x10;                // a subtype bit: masked
    w[23] = 0xAB;                // sequence number bits: masked
    UCHAR nonce[13], aad[30];
    ASSERT_EQ(ieee80211_ccmp_nonce_aad(w.data(), 0x0A0B0C0D0E0Full, nonce, aad), r.aadlen);
    // The 13-byte nonce is the priority, the transmitter address and the packet number with its
    // highest byte first, which is the reverse of the order in the CCMP header. Frames without QoS
    // use priority 0.
    EXPECT_EQ(nonce[0], r.priority);
    EXPECT_EQ(Bytes(nonce + 1, nonce + 7), Bytes(kBssid, kBssid + 6));
    EXPECT_EQ(Bytes(nonce + 7, nonce + 13), hex("0a0b0c0d0e0f"));
    EXPECT_EQ(aad[0], w[0] & 0x8F);
    EXPECT_EQ(aad[1], (w[1] & 0xC7));
    EXPECT_EQ(Bytes(aad + 2, aad + 20), Bytes(w.begin() + 4, w.begin() + 22));
    EXPECT_EQ(aad[20], 0x00);  // fragment number 0, sequence number masked
    EXPECT_EQ(aad[21], 0x00);
    if (r.h.four_addr) {
      EXPECT_EQ(Bytes(aad + 22, aad + 28), Bytes(kSource, kSource + 6));
    }
    if (r.h.qos) {
      EXPECT_EQ(aad[r.aadlen - 2], r.priority);
    }
    // The array is not initialized by the test, so the function itself has to clear the bytes
    // behind a shorter AAD.
    for (UINT i = r.aadlen; i < 30; i++) EXPECT_EQ(aad[i], 0);
  }
}

// ---- receive refusals --------------------------------------------------------------------

enum class Field { kRxFailures, kWepIcv, kTkipIcv, kTkipReplay, kTkipNoExtIv, kTkipMic, kCcmpReplay, kCcmpNoExtIv, kCcmpDecrypt };

// Gives the receive tables one way to name a counter in either statistics set. A new Field value
// needs a case here and an entry in the list in total, or its increments would go unnoticed.
ULONGLONG field(const ieee80211_mac_stats& s, Field f) {
  switch (f) {
    case Field::kRxFailures: return s.ms_rx_failures;
    case Field::kWepIcv: return s.ms_wep_icv_errors;
    case Field::kTkipIcv: return s.ms_tkip_icv_errors;
    case Field::kTkipReplay: return s.ms_tkip_replays;
    case Field::kTkipNoExtIv: return s.ms_tkip_noextiv;
    case Field::kTkipMic: return s.ms_tkip_local_mic_failures;
    case Field::kCcmpReplay: return s.ms_ccmp_replays;
    case Field::kCcmpNoExtIv: return s.ms_ccmp_noextiv;
    case Field::kCcmpDecrypt: return s.ms_ccmp_decrypt_errors;
  }
  return 0;
}

// Comparing this sum before and after a frame shows that nothing besides the expected counter
// moved, so a frame counted under two causes is caught.
ULONGLONG total(const ieee80211_mac_stats& s) {
  ULONGLONG n = 0;
  for (Field f : {Field::kRxFailures, Field::kWepIcv, Field::kTkipIcv, Field::kTkipReplay, Field::kTkipNoExtIv,
                  Field::kTkipMic, Field::kCcmpReplay, Field::kCcmpNoExtIv, Field::kCcmpDecrypt})
    n += field(s, f);
  return n;
}

TEST_F(CipherTest, CcmpReceiveCases) {
  struct Row {
    const char* name;
    UCHAR flags;
    HdrShape h;
    ULONGLONG pn;
    bool extiv;
    ULONG status;
    int corrupt;       // byte offset from the end to flip, or -1
    int truncate_to;   // frame length, or -1
    int expect;
    Field counter;     // raised by exactly one when expect == 0
  };
  // Each row runs against a receive counter of 10 on TID 2. PN 10 there is a replay, but the same
  // number on TID 4 or without QoS is fresh, because those slots still hold 0. For rows that
  // succeed the named counter is not looked at.
  const Row rows[] = {
      {"fresh PN", kSw, {.tid = 2}, 11, true, 0, -1, -1, 1, Field::kCcmpReplay},
      {"PN equal to the last", kSw, {.tid = 2}, 10, true, 0, -1, -1, 0, Field::kCcmpReplay},
      {"PN below the last", kSw, {.tid = 2}, 9, true, 0, -1, -1, 0, Field::kCcmpReplay},
      {"same PN on another TID", kSw, {.tid = 4}, 10, true, 0, -1, -1, 1, Field::kCcmpReplay},
      {"same PN without QoS", kSw, {.qos = false}, 10, true, 0, -1, -1, 1, Field::kCcmpReplay},
      {"extended IV clear", kSw, {.tid = 2}, 11, false, 0, -1, -1, 0, Field::kCcmpNoExtIv},
      {"hardware decrypt error", kHw, {.tid = 2}, 11, true, WBUF_STATUS_RX_DECRYPT, -1, -1, 0, Field::kCcmpDecrypt},
      {"MIC corrupted", kSw, {.tid = 2}, 11, true, 0, 1, -1, 0, Field::kCcmpDecrypt},
      {"body corrupted", kSw, {.tid = 2}, 11, true, 0, 12, -1, 0, Field::kCcmpDecrypt},
      {"group frame MIC corrupted", kSw, {.tid = 2, .group = true}, 11, true, 0, 1, -1, 0, Field::kCcmpDecrypt},
      {"hardware key passes undecrypted", kHw, {.tid = 2}, 11, true, 0, -1, -1, 1, Field::kCcmpReplay},
      {"no room for the MIC", kSw, {.tid = 2}, 11, true, 0, -1, 26 + 8 + 7, 0, Field::kRxFailures},
      {"32-byte frame", kSw, {.tid = 2}, 11, true, 0, -1, 32, 0, Field::kRxFailures},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto key = make_key(ieee80211_cipher_ccmp, r.flags, tk, 16);
    key->k.wk_keyrsc[2] = 10;
    Bytes hdr = make_header(r.h);
    const size_t h = hdr.size();
    Bytes frame = ccmp_seal(concat(concat(hdr, ccmp_iv(r.pn, 0, r.extiv)), make_body(40, 1)), h, tk);
    // Offset 1 from the end falls in the 8-byte MIC and offset 12 in the encrypted body. CCM
    // authenticates both, so either flip must end in the same decrypt error.
    if (r.corrupt >= 0) frame[frame.size() - 1 - static_cast<size_t>(r.corrupt)] ^= 0x01;
    // Of the two short lengths, 26 + 8 + 7 = 41 is one byte under the 42 needed for header, CCMP
    // header and MIC, and 32 does not even hold the CCMP header.
    if (r.truncate_to >= 0) frame.resize(static_cast<size_t>(r.truncate_to));
    auto buf = fakes::make_buf(frame);
    buf->wb.status = r.status;
    if (r.h.group) wbuf_set_group(&buf->wb);
    ieee80211_key before = key->k;
    ieee80211_mac_stats& s = r.h.group ? mcast() : ucast();
    const ULONGLONG n0 = field(s, r.counter), all0 = total(ucast()) + total(mcast());
    EXPECT_EQ(ieee80211_cipher_ccmp.cip_decap(&key->k, &buf->wb, static_cast<int>(h)), r.expect);
    const UINT tid = r.h.qos ? r.h.tid : IEEE80211_NONQOS_TID;
    if (r.expect) {
      // A refused frame must leave all receive counters as they were, which the branch below
      // checks over the whole array. If a forged frame could advance a counter, later genuine
      // frames would be dropped as replays.
      EXPECT_EQ(key->k.wk_keyrsc[tid], r.pn);
      EXPECT_EQ(total(ucast()) + total(mcast()), all0);
    } else {
      EXPECT_EQ(field(s, r.counter), n0 + 1);
      EXPECT_EQ(total(ucast()) + total(mcast()), all0 + 1);
      EXPECT_EQ(std::memcmp(key->k.wk_keyrsc, before.wk_keyrsc, sizeof(before.wk_keyrsc)), 0);
    }
  }
}

TEST_F(CipherTest, TkipReceiveCases) {
  struct Row {
    const char* name;
    UCHAR flags;
    HdrShape h;
    ULONGLONG tsc;
    bool extiv;
    ULONG status;
    int corrupt_icv;   // flip a bit in the encrypted ICV
    int corrupt_mic;   // seal with a wrong Michael key
    bool chained;      // arrives as a reassembled chain
    int truncate_to;   // frame length, or -1
    int decap;         // expected decap result
    int demic;         // expected check_mic result (when decap succeeded)
    Field counter;
  };
  // All rows start from a receive counter of 0x10000 on TID 2. With a hardware key the MIC is
  // taken as already checked, so a bad one goes unseen unless the adapter reports a MIC error or
  // the frame arrives as a chain; in both cases software computes Michael itself and its result
  // decides. That is why a reported error with a good MIC is accepted.
  const Row rows[] = {
      {"fresh TSC", kSw, {.tid = 2}, 0x10001, true, 0, 0, 0, false, -1, 1, 1, Field::kTkipReplay},
      {"TSC equal to the last", kSw, {.tid = 2}, 0x10000, true, 0, 0, 0, false, -1, 0, 0, Field::kTkipReplay},
      {"same TSC on another TID", kSw, {.tid = 7}, 0x10000, true, 0, 0, 0, false, -1, 1, 1, Field::kTkipReplay},
      {"extended IV clear", kSw, {.tid = 2}, 0x10001, false, 0, 0, 0, false, -1, 0, 0, Field::kTkipNoExtIv},
      {"hardware ICV error", kHw, {.tid = 2}, 0x10001, true, WBUF_STATUS_RX_DECRYPT, 0, 0, false, -1, 0, 0,
       Field::kTkipIcv},
      {"software ICV error", kSw, {.tid = 2}, 0x10001, true, 0, 1, 0, false, -1, 0, 0, Field::kTkipIcv},
      {"software MIC failure", kSw, {.tid = 2}, 0x10001, true, 0, 0, 1, false, -1, 1, 0, Field::kTkipMic},
      {"group MIC failure", kSw, {.tid = 2, .group = true}, 0x10001, true, 0, 0, 1, false, -1, 1, 0, Field::kTkipMic},
      {"hardware MIC key, bad MIC not seen", kHw & ~0, {.tid = 2}, 0x10001, true, 0, 0, 1, false, -1, 1, 1,
       Field::kTkipMic},
      {"hardware MIC error, software MIC good", kHw, {.tid = 2}, 0x10001, true, WBUF_STATUS_RX_MIC, 0, 0, false, -1, 1,
       1, Field::kTkipMic},
      {"hardware MIC error confirmed", kHw, {.tid = 2}, 0x10001, true, WBUF_STATUS_RX_MIC, 0, 1, false, -1, 1, 0,
       Field::kTkipMic},
      {"reassembled chain, hardware MIC key", kHw, {.tid = 2}, 0x10001, true, 0, 0, 1, true, -1, 1, 0,
       Field::kTkipMic},
      {"too short for the ICV", kSw, {.tid = 2}, 0x10001, true, 0, 0, 0, false, 26 + 8 + 3, 0, 0, Field::kRxFailures},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fakes::mic_failures().clear();
    auto key = make_key(ieee80211_cipher_tkip, r.flags, tk, 16);
    // Differs from the index make_key assigns, so the failure report checked at the end must have
    // taken it from this key.
    key->k.wk_keyix = 2;
    key->k.wk_keyrsc[2] = 0x10000;
    const Bytes hdr = make_header(r.h);
    const size_t h = hdr.size();
    const Bytes body = make_body(60, 2);
    UCHAR mickey[8];
    std::memcpy(mickey, rxmic, 8);
    // The ICV is computed over the wrong MIC and stays valid, so decap succeeds and the fault
    // shows only in the MIC check.
    if (r.corrupt_mic) mickey[0] ^= 1;
    Bytes frame = concat(concat(hdr, tkip_iv(r.tsc, 0, r.extiv)), body);
    if (r.flags & IEEE80211_KEY_SWCRYPT) {
      frame = tkip_seal(frame, h, tk, mickey);
      // RC4 is a stream cipher, so flipping a bit of the encrypted ICV flips the same bit after
      // decryption and nothing else. The body and MIC stay intact and the ICV comparison alone has
      // to refuse the frame.
      if (r.corrupt_icv) frame.back() ^= 0x80;
    } else {
      // Decrypted by the adapter: plaintext with the MIC, ICV still behind it.
      UCHAR ph[16], mic[8];
      michael_mic_hdr(frame.data(), ph);
      michael_ctx m;
      michael_init(&m, mickey);
      michael_update(&m, ph, 16);
      michael_update(&m, frame.data() + h + 8, frame.size() - h - 8);
      michael_final(&m, mic);
      frame.insert(frame.end(), mic, mic + 8);
      // Zeros can stand for the ICV because a hardware key makes decap trim these four bytes
      // without checking them.
      frame.insert(frame.end(), 4, 0);
    }
    if (r.truncate_to >= 0) frame.resize(static_cast<size_t>(r.truncate_to));
    // The cut falls in the middle of the 60-byte body, at 26 + 8 + 30 = 64, so Michael has to run
    // on across two buffers.
    fakes::Chain chain = fakes::make_chain(frame, r.chained ? std::vector<size_t>{h + 8 + 30} : std::vector<size_t>{});
    chain.head()->status = r.status;
    if (r.h.group) wbuf_set_group(chain.head());
    ieee80211_mac_stats& s = r.h.group ? mcast() : ucast();
    const ULONGLONG n0 = field(s, r.counter), all0 = total(ucast()) + total(mcast());
    const ieee80211_key before = key->k;
    const int d = ieee80211_cipher_tkip.cip_decap(&key->k, chain.head(), static_cast<int>(h));
    ASSERT_EQ(d, r.decap);
    // Decap never moves the receive counter; check_mic does on success.
    EXPECT_EQ(std::memcmp(key->k.wk_keyrsc, before.wk_keyrsc, sizeof(before.wk_keyrsc)), 0);
    int m = 0;
    // The MIC check runs only after a successful decap, as it expects the security header and ICV
    // to be gone. Both calls take the same header length.
    if (d) m = ieee80211_cipher_tkip.cip_demic(&key->k, chain.head(), static_cast<int>(h), 0);
    if (d) {
      EXPECT_EQ(m, r.demic);
    }
    const UINT tid = r.h.qos ? r.h.tid : IEEE80211_NONQOS_TID;
    if (d && m) {
      EXPECT_EQ(key->k.wk_keyrsc[tid], r.tsc);
      EXPECT_EQ(chain.bytes(), concat(hdr, body));
      EXPECT_EQ(total(ucast()) + total(mcast()), all0);
      EXPECT_TRUE(fakes::mic_failures().empty());
    } else {
      EXPECT_EQ(field(s, r.counter), n0 + 1);
      EXPECT_EQ(total(ucast()) + total(mcast()), all0 + 1);
      EXPECT_EQ(key->k.wk_keyrsc[tid], before.wk_keyrsc[tid]);
      // A MIC failure must be reported to the framework exactly once, with the interface, the
      // transmitter address and the key index, because such reports are what TKIP countermeasures
      // are based on. Replays, ICV errors and malformed frames must not produce one.
      if (r.counter == Field::kTkipMic) {
        ASSERT_EQ(fakes::mic_failures().size(), 1u);
        EXPECT_EQ(fakes::mic_failures()[0].vap, vap);
        EXPECT_EQ(fakes::mic_failures()[0].addr2, Bytes(kBssid, kBssid + 6));
        EXPECT_EQ(fakes::mic_failures()[0].keyix, 2u);
      } else {
        EXPECT_TRUE(fakes::mic_failures().empty());
      }
    }
  }
}

TEST_F(CipherTest, TkipShortFrameAtMicCheckIsMalformedNotAMicFailure) {
  auto key = make_key(ieee80211_cipher_tkip, kSw, tk, 16);
  const Bytes hdr = make_header({});
  // The lengths 0, 1 and 7 all fall short of the 8-byte MIC. Such a frame counts as a receive
  // failure, and no MIC failure is reported, so a truncated frame cannot push the station towards
  // countermeasures.
  for (size_t extra : {0u, 1u, 7u}) {
    SCOPED_TRACE(extra);
    auto buf = fakes::make_buf(concat(hdr, Bytes(extra, 0x11)));
    EXPECT_EQ(ieee80211_cipher_tkip.cip_demic(&key->k, &buf->wb, static_cast<int>(hdr.size()), 1), 0);
  }
  EXPECT_EQ(ucast().ms_rx_failures, 3u);
  EXPECT_EQ(ucast().ms_tkip_local_mic_failures, 0u);
  EXPECT_TRUE(fakes::mic_failures().empty());
}

// The phase 1 output is cached for the upper 32 bits of the counter, and each step here changes
// something that a stale entry would get wrong. A wrong cached value shows up as an ICV error,
// since the RC4 key mixed from it would be wrong.
TEST_F(CipherTest, TkipTtakCacheFollowsIv32TransmitterAndRekey) {
  auto key = make_key(ieee80211_cipher_tkip, kSw, tk, 16);
  auto* ctx = static_cast<ieee80211_tkip_ctx*>(key->k.wk_private);
  const Bytes body = make_body(20, 3);
  auto receive = [&](const UCHAR* with_tk, HdrShape hs, ULONGLONG tsc) {
    const Bytes hdr = make_header(hs);
    Bytes frame = tkip_seal(concat(concat(hdr, tkip_iv(tsc, 0)), body), hdr.size(), with_tk, rxmic);
    auto buf = fakes::make_buf(frame);
    const int h = static_cast<int>(hdr.size());
    // The second call is skipped if decap refuses. It is needed on success because only the MIC
    // check advances the receive counter, which the later steps depend on.
    return ieee80211_cipher_tkip.cip_decap(&key->k, &buf->wb, h) && ieee80211_cipher_tkip.cip_demic(&key->k, &buf->wb, h, 0);
  };
  // Across TIDs: IV32 5 on TID 0, then a lower IV32 on TID 1 (fresh for that TID).
  EXPECT_TRUE(receive(tk, {.tid = 0}, 0x50001));
  EXPECT_TRUE(receive(tk, {.tid = 1}, 0x40001));
  EXPECT_TRUE(receive(tk, {.tid = 0}, 0x50002));

  // An ICV failure at a new IV32 does not leave that TTAK cached.
  UCHAR wrong[16];
  std::memcpy(wrong, tk, 16);
  wrong[3] ^= 0x40;
  // The sender uses another key and an upper part of 6, so the ICV fails. The failure must drop
  // the cached output and leave TID 0's counter at 0x50002; otherwise the good frame 0x50003 after
  // it would be refused.
  EXPECT_FALSE(receive(wrong, {.tid = 0}, 0x60000));
  EXPECT_EQ(ctx->tc_rx_ttak_valid, 0u);
  EXPECT_EQ(ucast().ms_tkip_icv_errors, 1u);
  EXPECT_TRUE(receive(tk, {.tid = 0}, 0x50003));

  // Rekey into the same slot, receive counters kept at the current IV32.
  std::memcpy(key->k.wk_key, wrong, 16);
  // The new key meets the same transmitter and the same upper part of 5, so neither would reveal
  // that the cached output belongs to the old key. Only clearing the cache in setkey lets 0x50004
  // decrypt, and the ICV error count stays at 1.
  ASSERT_EQ(ieee80211_cipher_tkip.cip_setkey(&key->k), 1);
  EXPECT_TRUE(receive(wrong, {.tid = 0}, 0x50004));
  EXPECT_EQ(ucast().ms_tkip_icv_errors, 1u);
}

// A key set again keeps nothing derived from the key before it: CCMP's AES schedule goes when a
// software key becomes a hardware key, TKIP's cached phase-1 output with a new key.
TEST_F(CipherTest, RekeyLeavesNothingOfTheEarlierKey) {
  auto zero = [](const void* p, size_t n) {
    const auto* b = static_cast<const UCHAR*>(p);
    return std::all_of(b, b + n, [](UCHAR c) { return c == 0; });
  };
  auto ccmp = make_key(ieee80211_cipher_ccmp, kSw, tk, 16);
  auto* cc = static_cast<ieee80211_ccmp_ctx*>(ccmp->k.wk_private);
  // Shows that a schedule was really there, so that the all-zero check after the change to a
  // hardware key proves it was cleared.
  ASSERT_FALSE(zero(&cc->cc_aes, sizeof(cc->cc_aes)));
  ccmp->k.wk_flags = kHw;
  ASSERT_EQ(ieee80211_cipher_ccmp.cip_setkey(&ccmp->k), 1);
  EXPECT_TRUE(zero(&cc->cc_aes, sizeof(cc->cc_aes))) << "the software key's schedule stayed";

  auto tkip = make_key(ieee80211_cipher_tkip, kSw, tk, 16);
  auto* tc = static_cast<ieee80211_tkip_ctx*>(tkip->k.wk_private);
  const Bytes hdr = make_header({.tid = 0});
  Bytes frame = tkip_seal(concat(concat(hdr, tkip_iv(0x50001, 0)), make_body(20, 5)), hdr.size(), tk, rxmic);
  auto buf = fakes::make_buf(frame);
  // Decap alone is enough to fill the cache; the MIC check plays no part in it. The two assertions
  // after it make sure there is something for setkey to clear.
  ASSERT_EQ(ieee80211_cipher_tkip.cip_decap(&tkip->k, &buf->wb, static_cast<int>(hdr.size())), 1);
  ASSERT_NE(tc->tc_rx_ttak_valid, 0u);
  ASSERT_FALSE(zero(tc->tc_rx_ttak, sizeof(tc->tc_rx_ttak)));
  // The key bytes are unchanged here, and the cache must still go: setkey clears it without
  // comparing the old key with the new.
  ASSERT_EQ(ieee80211_cipher_tkip.cip_setkey(&tkip->k), 1);
  EXPECT_EQ(tc->tc_rx_ttak_valid, 0u);
  EXPECT_TRUE(zero(tc->tc_rx_ttak, sizeof(tc->tc_rx_ttak))) << "the old key's phase-1 output stayed";
}

TEST_F(CipherTest, WepReceiveCases) {
  const UCHAR wepkey[5] = {0x0B, 0x0E, 0x0E, 0x0F, 0x01};
  struct Row {
    const char* name;
    UCHAR flags;
    bool group;
    ULONG status;
    bool corrupt;
    int truncate_to;
    int expect;
    Field counter;
  };
  const Row rows[] = {
      {"software key decrypts", kSw, false, 0, false, -1, 1, Field::kWepIcv},
      {"hardware key, decrypted by the adapter", kHw, false, 0, false, -1, 1, Field::kWepIcv},
      {"hardware decrypt error", kHw, false, WBUF_STATUS_RX_DECRYPT, false, -1, 0, Field::kWepIcv},
      {"hardware decrypt error, group", kHw, true, WBUF_STATUS_RX_DECRYPT, false, -1, 0, Field::kWepIcv},
      {"software ICV mismatch", kSw, false, 0, true, -1, 0, Field::kWepIcv},
      {"too short for the ICV", kSw, false, 0, false, 26 + 4 + 3, 0, Field::kRxFailures},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto key = make_key(ieee80211_cipher_wep, r.flags, wepkey, 5);
    const Bytes hdr = make_header({.group = r.group});
    const Bytes body = make_body(33, 4);
    const Bytes ivhdr = {0x12, 0x34, 0x56, 0x00};
    Bytes frame = concat(concat(hdr, ivhdr), body);
    if (r.flags & IEEE80211_KEY_SWCRYPT) {
      frame = wep_seal(frame, hdr.size(), Bytes(wepkey, wepkey + 5));
    } else {
      frame.insert(frame.end(), 4, 0);  // the ICV the adapter left behind
    }
    // Offset 10 behind the header is 4 bytes of WEP header and then body byte 6. The flipped bit
    // passes through RC4 into the plaintext, where the CRC no longer agrees.
    if (r.corrupt) frame[hdr.size() + 10] ^= 0x04;
    if (r.truncate_to >= 0) frame.resize(static_cast<size_t>(r.truncate_to));
    auto buf = fakes::make_buf(frame);
    buf->wb.status = r.status;
    if (r.group) wbuf_set_group(&buf->wb);
    ieee80211_mac_stats& s = r.group ? mcast() : ucast();
    const ULONGLONG n0 = field(s, r.counter), all0 = total(ucast()) + total(mcast());
    EXPECT_EQ(ieee80211_cipher_wep.cip_decap(&key->k, &buf->wb, static_cast<int>(hdr.size())), r.expect);
    if (r.expect) {
      // Success means that the IV header and ICV are both gone and the frame header has closed up
      // against the body, with hardware and software keys alike.
      EXPECT_EQ(Bytes(buf->wb.data, buf->wb.data + buf->wb.len), concat(hdr, body));
      EXPECT_EQ(total(ucast()) + total(mcast()), all0);
    } else {
      EXPECT_EQ(field(s, r.counter), n0 + 1);
      EXPECT_EQ(total(ucast()) + total(mcast()), all0 + 1);
    }
  }
}

// A protected frame shorter than its cipher's headers and trailer (the framework lets 32
// bytes through) is refused before any pull or trim.
TEST_F(CipherTest, ShortProtectedFramesAreRefusedBeforeTheyArePulled) {
  const UCHAR wepkey[5] = {1, 1, 1, 1, 1};
  struct Row {
    const ieee80211_cipher* cip;
    const UCHAR* key;
    UCHAR len;
    size_t min_ok;  // smallest frame the template takes apart (QoS header of 26 bytes)
  } rows[] = {{&ieee80211_cipher_wep, wepkey, 5, 26 + 8}, {&ieee80211_cipher_tkip, tk, 16, 26 + 12},
              {&ieee80211_cipher_ccmp, tk, 16, 26 + 16}};
  // WEP is tried at 32 and 33 bytes, TKIP from 32 to 37 and CCMP from 32 to 41. TKIP's limit
  // counts only the ICV, since a missing MIC is caught later in the MIC check.
  for (const auto& r : rows) {
    for (size_t n = 32; n < r.min_ok; n++) {
      SCOPED_TRACE(std::string(r.cip->cip_name) + " " + std::to_string(n));
      auto key = make_key(*r.cip, kHw, r.key, r.len);
      // The byte at offset 29 carries the extended IV bit, so TKIP and CCMP cannot refuse the
      // frame for lacking it and the length check has to do so.
      Bytes frame = concat(make_header({}), {0, 0, 0, 0x20, 0, 0, 0, 0});
      frame.resize(n, 0);
      frame[29] = 0x20;
      // Above 35 bytes the frame is split at 35, behind the 8-byte security header, leaving a last
      // buffer of 1 to 6 bytes. The check must therefore use the length of the whole chain, not
      // that of its first buffer.
      fakes::Chain chain = fakes::make_chain(frame, n > 26 + 9 ? std::vector<size_t>{26 + 9} : std::vector<size_t>{});
      const ULONGLONG before = ucast().ms_rx_failures;
      EXPECT_EQ(r.cip->cip_decap(&key->k, chain.head(), 26), 0);
      EXPECT_EQ(ucast().ms_rx_failures, before + 1);
      // The refused chain must still hold each byte it came with, which shows that the length was
      // checked before anything was removed from either end.
      EXPECT_EQ(chain.bytes(), frame);
    }
  }
}

}  // namespace

// The second registration of this binary (KV_CIPHER_FORM=portable) really runs the other form.
TEST(CipherForm, TemplateChecksRunTheFormAsked) { cipher_form::expect_form_asked(); }
