// Debug messages of the cipher code. Like every debug print of the driver they are
// discarded; the call keeps the wording and lets the compiler check the arguments.
#pragma once

__attribute__((format(printf, 1, 2))) inline void ieee80211_crypto_dprintf(const char* fmt, ...) {
  (void)fmt;
}
