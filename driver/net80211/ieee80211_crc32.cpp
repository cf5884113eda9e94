#include "net80211/ieee80211_crc32.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define KV_CRC32_CLMUL 1
#endif

namespace {

// Slicing by sixteen: table k gives the CRC of a byte followed by k zero bytes.
struct crc32_tables {
  ULONG v[16][256];
};

constexpr crc32_tables make_crc32_tables() {
  crc32_tables t{};
  for (ULONG i = 0; i < 256; i++) {
    ULONG c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (0xEDB88320u ^ (c >> 1)) : (c >> 1);
    t.v[0][i] = c;
  }
  for (int k = 1; k < 16; k++)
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

inline ULONG crc32_step16(ULONG crc, const UCHAR* p) {
  const ULONG w0 = le32(p) ^ crc;
  const ULONG w1 = le32(p + 4);
  const ULONG w2 = le32(p + 8);
  const ULONG w3 = le32(p + 12);
  const auto& T = kCrc32.v;
  return T[15][w0 & 0xFF] ^ T[14][(w0 >> 8) & 0xFF] ^ T[13][(w0 >> 16) & 0xFF] ^ T[12][w0 >> 24] ^
         T[11][w1 & 0xFF] ^ T[10][(w1 >> 8) & 0xFF] ^ T[9][(w1 >> 16) & 0xFF] ^ T[8][w1 >> 24] ^
         T[7][w2 & 0xFF] ^ T[6][(w2 >> 8) & 0xFF] ^ T[5][(w2 >> 16) & 0xFF] ^ T[4][w2 >> 24] ^
         T[3][w3 & 0xFF] ^ T[2][(w3 >> 8) & 0xFF] ^ T[1][(w3 >> 16) & 0xFF] ^ T[0][w3 >> 24];
}

inline ULONG crc32_tables_update(ULONG crc, const UCHAR* data, SIZE_T len) {
  for (; len >= 16; data += 16, len -= 16) crc = crc32_step16(crc, data);
  for (; len >= 8; data += 8, len -= 8) crc = crc32_step8(crc, data);
  for (SIZE_T i = 0; i < len; i++) crc = kCrc32.v[0][(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if KV_CRC32_CLMUL

// Folding constants, derived from the polynomial. In the reflected domain a 128-bit lane holds
// the earlier (higher-degree) 64 bits in its low half; moving a lane n bits further along the
// message multiplies its halves by x^(n+32) and x^(n-32) mod P, bit-reflected and shifted by
// one for the reflected product.
constexpr ULONG kPoly = 0x04C11DB7u;  // P(x) without x^32

constexpr ULONG x_pow_mod_p(unsigned n) {
  ULONG r = 1;
  for (unsigned k = 0; k < n; k++) r = (r & 0x80000000u) ? (r << 1) ^ kPoly : r << 1;
  return r;
}

constexpr ULONGLONG reflect(ULONGLONG v, int bits) {
  ULONGLONG r = 0;
  for (int k = 0; k < bits; k++)
    if (v & (1ULL << k)) r |= 1ULL << (bits - 1 - k);
  return r;
}

constexpr ULONGLONG fold_constant(unsigned n) { return reflect(x_pow_mod_p(n), 32) << 1; }

// floor(x^64 / P(x)), 33 bits, for the Barrett reduction.
constexpr ULONGLONG x64_div_p() {
  const ULONGLONG p33 = (1ULL << 32) | kPoly;
  ULONGLONG q = 1ULL << 32;
  ULONGLONG rem = ULONGLONG(kPoly) << 32;  // x^64 - x^32 P(x)
  for (int b = 63; b >= 32; b--) {
    if (rem & (1ULL << b)) {
      q |= 1ULL << (b - 32);
      rem ^= p33 << (b - 32);
    }
  }
  return q;
}

constexpr ULONGLONG kFold4Lo = fold_constant(4 * 128 + 32);
constexpr ULONGLONG kFold4Hi = fold_constant(4 * 128 - 32);
constexpr ULONGLONG kFold1Lo = fold_constant(128 + 32);
constexpr ULONGLONG kFold1Hi = fold_constant(128 - 32);
constexpr ULONGLONG kFold64 = fold_constant(64);
constexpr ULONGLONG kPolyReflected = reflect((1ULL << 32) | kPoly, 33);
constexpr ULONGLONG kBarrettMu = reflect(x64_div_p(), 33);

// Shortest span worth the set-up of the multiplying form.
constexpr SIZE_T kClmulMin = 64;

__attribute__((target("pclmul,sse4.1"))) inline __m128i crc32_fold(__m128i x, __m128i k, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) inline __m128i load128(const UCHAR* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register continued over len bytes, len a multiple of 16 and at least 64: four lanes
// fold 64 bytes a step, then one lane 16 bytes a step, then the Barrett reduction.
__attribute__((target("pclmul,sse4.1"))) ULONG crc32_clmul(ULONG crc, const UCHAR* p, SIZE_T len) {
  __m128i x0 = _mm_xor_si128(load128(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load128(p + 16);
  __m128i x2 = load128(p + 32);
  __m128i x3 = load128(p + 48);
  p += 64;
  len -= 64;
  const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4Hi), static_cast<long long>(kFold4Lo));
  for (; len >= 64; p += 64, len -= 64) {
    x0 = crc32_fold(x0, k4, load128(p));
    x1 = crc32_fold(x1, k4, load128(p + 16));
    x2 = crc32_fold(x2, k4, load128(p + 32));
    x3 = crc32_fold(x3, k4, load128(p + 48));
  }
  const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1Hi), static_cast<long long>(kFold1Lo));
  x0 = crc32_fold(x0, k1, x1);
  x0 = crc32_fold(x0, k1, x2);
  x0 = crc32_fold(x0, k1, x3);
  for (; len >= 16; p += 16, len -= 16) x0 = crc32_fold(x0, k1, load128(p));

  // 128 bits to 64 (the low half moved by 64 bits), then 32 more zero bits appended.
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 8), _mm_clmulepi64_si128(x0, k1, 0x10));
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(kFold64));
  x0 = _mm_xor_si128(_mm_srli_si128(x0, 4), _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), k64, 0x00));
  // Barrett reduction of the remaining 64 bits to the 32-bit register.
  const __m128i pmu = _mm_set_epi64x(static_cast<long long>(kBarrettMu), static_cast<long long>(kPolyReflected));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), pmu, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), pmu, 0x00);
  return static_cast<ULONG>(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));
}

bool crc32_cpu_has_clmul() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  return (c & bit_PCLMUL) != 0 && (c & bit_SSE4_1) != 0;
}

#endif  // KV_CRC32_CLMUL

// -1 until first use, then 0 (tables) or 1 (carry-less multiplication).
int g_crc32_form = -1;

int crc32_choose(bool enable) {
#if KV_CRC32_CLMUL
  const int form = enable && crc32_cpu_has_clmul() ? 1 : 0;
#else
  (void)enable;
  const int form = 0;
#endif
  __atomic_store_n(&g_crc32_form, form, __ATOMIC_RELAXED);
  return form;
}

inline int crc32_form() {
  const int form = __atomic_load_n(&g_crc32_form, __ATOMIC_RELAXED);
  return form >= 0 ? form : crc32_choose(true);
}

}  // namespace

ULONG ieee80211_crc32_update8(ULONG crc, const UCHAR* data) { return crc32_step8(crc, data); }

ULONG ieee80211_crc32_update(ULONG crc, const UCHAR* data, SIZE_T len) {
#if KV_CRC32_CLMUL
  if (len >= kClmulMin && crc32_form() == 1) {
    const SIZE_T n = len & ~SIZE_T(15);
    crc = crc32_clmul(crc, data, n);
    data += n;
    len -= n;
  }
#endif
  return crc32_tables_update(crc, data, len);
}

ULONG ieee80211_crc32(const UCHAR* data, SIZE_T len) {
  return ~ieee80211_crc32_update(IEEE80211_CRC32_INIT, data, len);
}

BOOLEAN ieee80211_crc32_set_cpu_form(BOOLEAN enable) { return crc32_choose(enable != FALSE) == 1 ? TRUE : FALSE; }

BOOLEAN ieee80211_crc32_cpu_form(void) { return crc32_form() == 1 ? TRUE : FALSE; }
