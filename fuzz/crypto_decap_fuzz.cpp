// Receive-side decapsulation of WEP, TKIP (with Michael) and CCMP through ieee80211_crypto_decap
// and each real template, with hardware and software keys, over chains of 1 to 5 buffers cut
// anywhere. Every buffer is its own exact-size allocation, so AddressSanitizer sees any read past
// one. Inputs with the seal bit are encrypted with the key by the simulated world's own ciphers
// first: a software key must then decrypt them to the plain frame (and TKIP's MIC must check).
//
// Input: byte 0: bits 0-1 cipher (0 WEP, 1 TKIP, 2/3 CCMP), bit 2 software key, bit 3 sealed,
// bit 4 group address, bits 5-6 key id, bit 7 QoS header. Byte 1: buffers (1 + n % 5) and, for
// hardware keys, the receive status bits. Bytes 2-5: the cuts. Sealed: bytes 6-9 the sequence
// counter, the rest the body. Not sealed: the rest is the whole frame as received.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "radio_fixture.h"
#include "fuzz_stats.h"
#include "net80211/ieee80211_crypto.h"
#include "winvista/mp_wbuf.h"
#include "world/crypto.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const UCHAR kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
const UCHAR kGroup[6] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const UCHAR kSource[6] = {0x00, 0x66, 0x77, 0x88, 0x99, 0x01};
const UCHAR kMaterial[32] = {0x40, 0x43, 0x46, 0x49, 0x4C, 0x4F, 0x52, 0x55, 0x58, 0x5B, 0x5E,
                             0x61, 0x64, 0x67, 0x6A, 0x6D, 0x90, 0x91, 0x92, 0x93, 0x94, 0x95,
                             0x96, 0x97, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7};

struct Env {
  n80test::Radio radio;
  ieee80211_node* peer = nullptr;
  Env() {
    if (radio.Attach() != STATUS_SUCCESS) std::abort();
    radio.Passive([&] { peer = ieee80211_node_create(&radio.ic()->ic_sta, radio.vap(), kPeer); });
    if (peer == nullptr) std::abort();
  }
};

Env& TheEnv() {
  static Env* env = new Env;
  return *env;
}

fuzzstats::Counter g_inputs("inputs"), g_decrypted("software decryptions"), g_mic("MIC checks passed"),
    g_hw("hardware-key frames accepted");

// Buffer operations the templates use; pulling or trimming more than a buffer holds is a caller
// error they must never make.
PUCHAR Pull(wbuf_t wb, USHORT n) {
  if (n > wb->len) {
    std::fprintf(stderr, "pull of %u from a buffer of %u\n", n, wb->len);
    std::abort();
  }
  wb->data += n;
  wb->len = static_cast<USHORT>(wb->len - n);
  return wb->data;
}
void Trim(wbuf_t wb, USHORT n) {
  if (n > wb->len) {
    std::fprintf(stderr, "trim of %u from a buffer of %u\n", n, wb->len);
    std::abort();
  }
  wb->len = static_cast<USHORT>(wb->len - n);
}
const wbuf_ops kOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, Pull, nullptr, Trim, nullptr, nullptr};

// One buffer of the chain: its own allocation of exactly its bytes.
struct Piece {
  std::unique_ptr<UCHAR[]> bytes;
  wbuf wb{};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 6 || size > 2400) return 0;
  Env& e = TheEnv();
  ++g_inputs;
  ieee80211_vap* vap = e.radio.vap();
  const int sel = data[0] & 3;
  const ULONG cipher = sel == 0 ? IEEE80211_CIPHER_WEP : sel == 1 ? IEEE80211_CIPHER_TKIP : IEEE80211_CIPHER_AES_CCM;
  const bool software = (data[0] & 0x04) != 0;
  const bool sealed = (data[0] & 0x08) != 0 && size >= 10;
  const bool group = (data[0] & 0x10) != 0;
  const int keyid = group ? (data[0] >> 5) & 3 : 0;
  const bool qos = (data[0] & 0x80) != 0;
  const int pieces = 1 + data[1] % 5;

  // The key: a group key of that id, or the peer's pairwise key.
  ieee80211_key* key = group ? &vap->iv_nw_keys[keyid] : &e.peer->ni_ucastkey;
  vap->iv_caps = software ? 0 : (IEEE80211_C_WEP | IEEE80211_C_TKIP | IEEE80211_C_AES_CCM | IEEE80211_C_TKIPMIC);
  const UCHAR keylen = cipher == IEEE80211_CIPHER_WEP ? 13 : 16;
  if (!ieee80211_crypto_key_alloc(vap, cipher, IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV, key)) std::abort();
  key->wk_keylen = keylen;
  std::memcpy(key->wk_key, kMaterial, keylen);
  if (cipher == IEEE80211_CIPHER_TKIP) std::memcpy(key->wk_key + IEEE80211_KEY_RXMIC_OFFSET, kMaterial + 16, 8);
  if (!ieee80211_crypto_key_set(vap, key, group ? nullptr : kPeer, group ? nullptr : e.peer)) std::abort();

  Bytes frame, plain;
  std::size_t hdrlen = qos ? 26 : 24;
  if (sealed) {
    Bytes hdr(hdrlen, 0);
    hdr[0] = qos ? 0x88 : 0x08;
    hdr[1] = 0x02;  // from the access point
    std::memcpy(&hdr[4], group ? kGroup : e.radio.ic()->ic_myaddr, 6);
    std::memcpy(&hdr[10], kPeer, 6);
    std::memcpy(&hdr[16], kSource, 6);
    if (qos) hdr[24] = data[2] & 7;
    plain = hdr;
    plain.insert(plain.end(), data + 10, data + size);
    sim::crypto::Key k;
    k.cipher = cipher == IEEE80211_CIPHER_WEP    ? sim::crypto::Cipher::Wep104
               : cipher == IEEE80211_CIPHER_TKIP ? sim::crypto::Cipher::Tkip
                                                 : sim::crypto::Cipher::Ccmp;
    k.material.assign(kMaterial, kMaterial + (cipher == IEEE80211_CIPHER_TKIP ? 32 : keylen));
    k.index = keyid;
    k.authenticator = true;
    k.tx_seq = 1 + (std::uint64_t{data[6]} | std::uint64_t{data[7]} << 8 | std::uint64_t{data[8]} << 16 |
                    std::uint64_t{data[9]} << 24);
    frame = sim::crypto::Encrypt(k, plain);
    plain[1] |= 0x40;  // the driver keeps the Protected bit
  } else {
    frame.assign(data + 6, data + size);
  }

  // Cuts: ascending offsets inside the frame; a sealed frame keeps its 802.11 and security
  // headers in the first buffer, as the receive path hands them over.
  const std::size_t first = sealed ? hdrlen + (cipher == IEEE80211_CIPHER_WEP ? 4 : 8) : 0;
  std::vector<std::size_t> cuts;
  for (int i = 1; i < pieces; ++i) {
    const std::size_t span = frame.size() - first;
    cuts.push_back(first + data[1 + i] % (span + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<Piece> chain(static_cast<std::size_t>(pieces));
  std::size_t from = 0;
  for (int i = 0; i < pieces; ++i) {
    const std::size_t to = i + 1 < pieces ? cuts[static_cast<std::size_t>(i)] : frame.size();
    Piece& p = chain[static_cast<std::size_t>(i)];
    p.bytes.reset(new UCHAR[to - from]);
    if (to > from) std::memcpy(p.bytes.get(), frame.data() + from, to - from);
    p.wb.ops = &kOps;
    p.wb.begin = p.wb.data = p.bytes.get();
    p.wb.size = p.wb.len = static_cast<USHORT>(to - from);
    p.wb.flags = group ? WBUF_FLAG_GROUP : 0;
    if (!software) p.wb.status = data[1] & (WBUF_STATUS_RX_DECRYPT | WBUF_STATUS_RX_MIC);
    if (i > 0) chain[static_cast<std::size_t>(i - 1)].wb.next = &p.wb;
    from = to;
  }

  ieee80211_key* got = nullptr;
  bool mic_ok = false;
  e.radio.machine().RunAsDpc("rx", [&] {
    got = ieee80211_crypto_decap(e.peer, &chain[0].wb, static_cast<int>(hdrlen));
    if (got != nullptr) mic_ok = ieee80211_crypto_check_mic(vap, got, &chain[0].wb, static_cast<int>(hdrlen), 0);
  });

  // A sealed frame whose header and key id lie in the first buffer decrypts with a software key.
  if (sealed && software) {
    if (got != key || !mic_ok) {
      std::fprintf(stderr, "sealed %s frame of %zu bytes in %d buffers (first %u) not decrypted\n",
                   key->wk_cipher->cip_name, frame.size(), pieces, chain[0].wb.len);
      std::abort();
    }
    Bytes out;
    for (wbuf* wb = &chain[0].wb; wb != nullptr; wb = wb->next) out.insert(out.end(), wb->data, wb->data + wb->len);
    if (out != plain) {
      std::fprintf(stderr, "decrypted %s frame differs from the plain frame\n", key->wk_cipher->cip_name);
      std::abort();
    }
    ++g_decrypted;
    if (cipher == IEEE80211_CIPHER_TKIP) ++g_mic;
  } else if (got != nullptr && !software) {
    ++g_hw;
  }
  ieee80211_crypto_key_delete(vap, key, group ? nullptr : e.peer);
  return 0;
}
