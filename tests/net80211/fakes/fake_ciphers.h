// Cipher templates for framework tests, registered in place of the real ones.
#pragma once

#include <vector>

#include "net80211/ieee80211_crypto.h"

namespace fake {

struct CipherLog {
  int attaches = 0, detaches = 0, live = 0;
  bool fail_attach = false;
  bool fail_setkey = false;
  std::vector<int> encap_keyids;  // key id byte (already << 6) per encap
  int decaps = 0;
};

CipherLog& cipher_log();
extern const ieee80211_cipher kWep, kTkip, kCcmp;

}  // namespace fake
