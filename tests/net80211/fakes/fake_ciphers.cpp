#include "fakes/fake_ciphers.h"

namespace fake {
namespace {

// Template states live in a fixed pool: a state a test leaves bound shows in `live`, not as a leak.
int g_states[4096];

void* Attach(ieee80211_vap*, ieee80211_key*) {
  CipherLog& l = cipher_log();
  if (l.fail_attach) return nullptr;
  l.attaches++;
  l.live++;
  return &g_states[l.attaches % 4096];
}
void Detach(ieee80211_key*) {
  cipher_log().detaches++;
  cipher_log().live--;
}
int SetKey(ieee80211_key*) { return cipher_log().fail_setkey ? 0 : 1; }
int Encap(ieee80211_key*, wbuf*, UCHAR keyid) {
  cipher_log().encap_keyids.push_back(keyid);
  return 1;
}
int Decap(ieee80211_key*, wbuf*, int) {
  cipher_log().decaps++;
  return 1;
}
int EnMic(ieee80211_key*, wbuf*, int) { return 1; }
int DeMic(ieee80211_key*, wbuf*, int, int) { return 1; }

}  // namespace

CipherLog& cipher_log() {
  static CipherLog l;
  return l;
}

const ieee80211_cipher kWep = {"WEP", IEEE80211_CIPHER_WEP, 4, 4, 0, Attach, Detach, SetKey, Encap, Decap, EnMic, DeMic};
const ieee80211_cipher kTkip = {"TKIP", IEEE80211_CIPHER_TKIP, 8, 4, 8, Attach, Detach, SetKey, Encap, Decap, EnMic, DeMic};
const ieee80211_cipher kCcmp = {"AES-CCM", IEEE80211_CIPHER_AES_CCM, 8, 8, 0, Attach, Detach, SetKey, Encap, Decap,
                                EnMic, DeMic};

}  // namespace fake

// Weak: the framework tests register these in place of the cipher modules' templates.
__attribute__((weak)) void ieee80211_wep_register() { ieee80211_crypto_register(&fake::kWep); }
__attribute__((weak)) void ieee80211_wep_unregister() { ieee80211_crypto_unregister(&fake::kWep); }
__attribute__((weak)) void ieee80211_tkip_register() { ieee80211_crypto_register(&fake::kTkip); }
__attribute__((weak)) void ieee80211_tkip_unregister() { ieee80211_crypto_unregister(&fake::kTkip); }
__attribute__((weak)) void ieee80211_ccmp_register() { ieee80211_crypto_register(&fake::kCcmp); }
__attribute__((weak)) void ieee80211_ccmp_unregister() { ieee80211_crypto_unregister(&fake::kCcmp); }
