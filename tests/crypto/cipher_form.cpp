/*
 * Selects the cipher forms while this file's statics are initialised and lets a test confirm that
 * the selection took hold.
 */
#include "cipher_form.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "net80211/ieee80211_aes.h"
#include "net80211/ieee80211_crc32.h"

namespace {

bool read_form() {
  const char* v = std::getenv("KV_CIPHER_FORM");
  const bool portable = v != nullptr && std::strcmp(v, "portable") == 0;
  ieee80211_crc32_set_cpu_form(portable ? FALSE : TRUE);
  ieee80211_aes_set_cpu_form(portable ? FALSE : TRUE);
  return portable;
}

// Dynamic initialisation calls read_form before main in an ordinary build, so the setters have run
// by the time a test body starts.
const bool g_portable = read_form();

bool cpu_has(const char* feature) {
#if defined(__x86_64__)
  __builtin_cpu_init();
  if (std::strcmp(feature, "pclmul") == 0) return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  if (std::strcmp(feature, "aes") == 0)
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("sse4.1");
#endif
  (void)feature;
  // A processor of another architecture, or a feature name not handled above, counts as lacking,
  // so expect_form_asked then expects the portable form.
  return false;
}

}  // namespace

namespace cipher_form {

bool portable_asked() { return g_portable; }

void expect_form_asked() {
  const bool want_cpu = !g_portable;
  EXPECT_EQ(ieee80211_crc32_cpu_form() != FALSE, want_cpu && cpu_has("pclmul")) << "CRC-32";
  EXPECT_EQ(ieee80211_aes_cpu_form() != FALSE, want_cpu && cpu_has("aes")) << "AES";
}

}  // namespace cipher_form
