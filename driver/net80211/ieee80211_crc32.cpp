#include "net80211/ieee80211_crc32.h"

namespace {

struct crc32_table {
  ULONG v[256];
};

constexpr crc32_table make_crc32_table() {
  crc32_table t{};
  for (ULONG i = 0; i < 256; i++) {
    ULONG c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    t.v[i] = c;
  }
  return t;
}

constexpr crc32_table kCrc32 = make_crc32_table();

}  // namespace

ULONG ieee80211_crc32_update(ULONG crc, const UCHAR* data, SIZE_T len) {
  for (SIZE_T i = 0; i < len; i++) crc = kCrc32.v[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

ULONG ieee80211_crc32(const UCHAR* data, SIZE_T len) {
  return ~ieee80211_crc32_update(IEEE80211_CRC32_INIT, data, len);
}
