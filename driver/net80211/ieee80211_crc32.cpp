#include "net80211/ieee80211_crc32.h"

namespace {

// Slicing by eight: table k gives the CRC of a byte followed by k zero bytes.
struct crc32_tables {
  ULONG v[8][256];
};

constexpr crc32_tables make_crc32_tables() {
  crc32_tables t{};
  for (ULONG i = 0; i < 256; i++) {
    ULONG c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    t.v[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (ULONG i = 0; i < 256; i++) t.v[k][i] = (t.v[k - 1][i] >> 8) ^ t.v[0][t.v[k - 1][i] & 0xFF];
  return t;
}

constexpr crc32_tables kCrc32 = make_crc32_tables();

inline ULONG le32(const UCHAR* p) {
  return ULONG(p[0]) | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16) | (ULONG(p[3]) << 24);
}

inline ULONG crc32_step8(ULONG crc, const UCHAR* p) {
  const ULONG lo = le32(p) ^ crc;
  const ULONG hi = le32(p + 4);
  const auto& T = kCrc32.v;
  return T[7][lo & 0xFF] ^ T[6][(lo >> 8) & 0xFF] ^ T[5][(lo >> 16) & 0xFF] ^ T[4][lo >> 24] ^ T[3][hi & 0xFF] ^
         T[2][(hi >> 8) & 0xFF] ^ T[1][(hi >> 16) & 0xFF] ^ T[0][hi >> 24];
}

}  // namespace

ULONG ieee80211_crc32_update8(ULONG crc, const UCHAR* data) { return crc32_step8(crc, data); }

ULONG ieee80211_crc32_update(ULONG crc, const UCHAR* data, SIZE_T len) {
  for (; len >= 8; data += 8, len -= 8) crc = crc32_step8(crc, data);
  for (SIZE_T i = 0; i < len; i++) crc = kCrc32.v[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

ULONG ieee80211_crc32(const UCHAR* data, SIZE_T len) {
  return ~ieee80211_crc32_update(IEEE80211_CRC32_INIT, data, len);
}
