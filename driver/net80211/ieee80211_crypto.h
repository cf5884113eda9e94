// Keys, cipher templates and the key framework of the 802.11 layer.
#pragma once

#include <platform/nt.h>

struct wbuf;
struct ieee80211_vap;
struct ieee80211_node;
struct ieee80211_ic;

// Cipher numbers: template slot and bit (1 << n) of the hardware-cipher caps.
enum : ULONG {
  IEEE80211_CIPHER_WEP = 0,
  IEEE80211_CIPHER_TKIP = 1,
  IEEE80211_CIPHER_AES_OCB = 2,
  IEEE80211_CIPHER_AES_CCM = 3,
  IEEE80211_CIPHER_CKIP = 5,
  IEEE80211_CIPHER_NONE = 6,
  IEEE80211_CIPHER_MAX = 7,
};

// Key flags.
enum : UCHAR {
  IEEE80211_KEY_XMIT = 0x01,
  IEEE80211_KEY_RECV = 0x02,
  IEEE80211_KEY_GROUP = 0x04,
  IEEE80211_KEY_SWCRYPT = 0x10,
  IEEE80211_KEY_SWMIC = 0x20,
  IEEE80211_KEY_STATIC = 0x40,
  IEEE80211_KEY_PERSTA = 0x80,  // per-peer group key of an IBSS RSNA network
  // Flags a caller may ask for at allocation.
  IEEE80211_KEY_COMMON = IEEE80211_KEY_XMIT | IEEE80211_KEY_RECV | IEEE80211_KEY_GROUP |
                         IEEE80211_KEY_STATIC | IEEE80211_KEY_PERSTA,
};

constexpr USHORT IEEE80211_KEYIX_NONE = 0xFFFF;
constexpr int IEEE80211_WEP_NKID = 4;      // default keys per interface
constexpr int IEEE80211_KEYBUF_SIZE = 16;  // key bytes
constexpr int IEEE80211_MICBUF_SIZE = 16;  // transmit + receive MIC keys
constexpr int IEEE80211_TID_SIZE = 17;     // 16 TIDs + non-QoS frames
constexpr int IEEE80211_NONQOS_TID = 16;

// Offsets of the TKIP MIC keys inside wk_key.
constexpr int IEEE80211_KEY_TXMIC_OFFSET = IEEE80211_KEYBUF_SIZE;
constexpr int IEEE80211_KEY_RXMIC_OFFSET = IEEE80211_KEYBUF_SIZE + 8;

struct ieee80211_cipher;

struct ieee80211_key {
  UCHAR wk_keylen;     // 5, 13 or 16
  UCHAR wk_flags;      // IEEE80211_KEY_*
  UCHAR wk_installed;  // 1 once written through ieee80211_crypto_key_set
  USHORT wk_keyix;     // key-cache index, IEEE80211_KEYIX_NONE when none
  UCHAR wk_key[IEEE80211_KEYBUF_SIZE + IEEE80211_MICBUF_SIZE];
  ULONGLONG wk_keyrsc[IEEE80211_TID_SIZE];  // receive replay counters
  ULONGLONG wk_keytsc;                      // next transmit PN / TSC
  const ieee80211_cipher* wk_cipher;        // never NULL after ieee80211_key_reset
  void* wk_private;                         // state returned by the template's attach
};

// A cipher template. Operations return nonzero on success.
struct ieee80211_cipher {
  const char* cip_name;
  ULONG cip_index;
  ULONG cip_header;   // bytes inserted after the 802.11 header
  ULONG cip_trailer;  // bytes appended behind the body
  ULONG cip_miclen;
  void* (*cip_attach)(ieee80211_vap* vap, ieee80211_key* key);
  void (*cip_detach)(ieee80211_key* key);
  int (*cip_setkey)(ieee80211_key* key);
  int (*cip_encap)(ieee80211_key* key, wbuf* wb, UCHAR keyid);  // keyid already << 6
  int (*cip_decap)(ieee80211_key* key, wbuf* wb, int hdrlen);
  int (*cip_enmic)(ieee80211_key* key, wbuf* wb, int force);
  int (*cip_demic)(ieee80211_key* key, wbuf* wb, int hdrlen, int force);
};

// Template table.
void ieee80211_crypto_register(const ieee80211_cipher* cip);
void ieee80211_crypto_unregister(const ieee80211_cipher* cip);
const ieee80211_cipher* ieee80211_crypto_cipher(ULONG index);  // NULL when out of range or empty

void ieee80211_crypto_attach(ieee80211_ic* ic);
void ieee80211_crypto_detach(ieee80211_ic* ic);
void ieee80211_crypto_vap_init(ieee80211_vap* vap);

// Key life.
void ieee80211_key_reset(ieee80211_vap* vap, ieee80211_key* key, USHORT keyix);
int ieee80211_crypto_key_alloc(ieee80211_vap* vap, ULONG cipher, UCHAR flags, ieee80211_key* key);
int ieee80211_crypto_key_set(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac,
                             ieee80211_node* ni);
// The same with the reason of a failure: 1 set; -1 the cipher refused the material; 0 not set
// otherwise (no cipher, no key-cache index, the hardware did not take it).
int ieee80211_crypto_key_install(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac, ieee80211_node* ni);
int ieee80211_crypto_key_delete(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni);
void ieee80211_cipher_detach_key(ieee80211_key* key);

// Per-frame key choice.
ieee80211_key* ieee80211_crypto_encap(ieee80211_node* ni, wbuf* wb);
ieee80211_key* ieee80211_crypto_decap(ieee80211_node* ni, wbuf* wb, int hdrlen);
// The cipher's MIC check when the cipher has a MIC; true otherwise.
bool ieee80211_crypto_check_mic(ieee80211_vap* vap, ieee80211_key* key, wbuf* wb, int hdrlen, int force);

// Key cache of the driver core.
USHORT ieee80211_crypto_alloc_hwkey(ieee80211_vap* vap, ieee80211_key* key);
int ieee80211_crypto_delete_hwkey(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni);
int ieee80211_crypto_set_hwkey(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac,
                               ieee80211_node* ni);

// The NONE template.
extern const ieee80211_cipher ieee80211_cipher_none;
void ieee80211_none_register();
void ieee80211_none_unregister();

// Templates of the cipher modules, registered by ieee80211_crypto_attach.
void ieee80211_wep_register();
void ieee80211_wep_unregister();
void ieee80211_tkip_register();
void ieee80211_tkip_unregister();
void ieee80211_ccmp_register();
void ieee80211_ccmp_unregister();
