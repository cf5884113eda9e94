// AES rounds on the processor's AES instructions, shared by the block cipher and CCM's passes.
// Callers run these only while ieee80211_aes_cpu_form() answers TRUE.
#pragma once

#include <platform/nt.h>

#include "net80211/ieee80211_aes.h"

#if defined(__x86_64__)
#include <immintrin.h>

#define KV_AES_NI 1
#define KV_AES_NI_TARGET __attribute__((target("aes,ssse3,sse4.1")))

// Four big-endian words (schedules, CCM registers) to the byte order of the instructions and back.
KV_AES_NI_TARGET inline __m128i aesni_from_words(const ULONG w[4]) {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)), swap);
}

KV_AES_NI_TARGET inline void aesni_to_words(ULONG w[4], __m128i b) {
  const __m128i swap = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_shuffle_epi8(b, swap));
}

KV_AES_NI_TARGET inline __m128i aesni_load(const UCHAR* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
KV_AES_NI_TARGET inline void aesni_store(UCHAR* p, __m128i b) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), b); }

// Round keys 0..Nr of a schedule kept as big-endian words.
KV_AES_NI_TARGET inline void aesni_load_keys(const ULONG* rk, int Nr, __m128i* k) {
  for (int r = 0; r <= Nr; r++) k[r] = aesni_from_words(rk + 4 * r);
}

template <int Nr>
KV_AES_NI_TARGET inline __m128i aesni_encrypt(const __m128i* k, __m128i b) {
  b = _mm_xor_si128(b, k[0]);
  for (int r = 1; r < Nr; r++) b = _mm_aesenc_si128(b, k[r]);
  return _mm_aesenclast_si128(b, k[Nr]);
}

// Two independent blocks, their rounds interleaved.
template <int Nr>
KV_AES_NI_TARGET inline void aesni_encrypt2(const __m128i* k, __m128i& a, __m128i& b) {
  a = _mm_xor_si128(a, k[0]);
  b = _mm_xor_si128(b, k[0]);
  for (int r = 1; r < Nr; r++) {
    a = _mm_aesenc_si128(a, k[r]);
    b = _mm_aesenc_si128(b, k[r]);
  }
  a = _mm_aesenclast_si128(a, k[Nr]);
  b = _mm_aesenclast_si128(b, k[Nr]);
}

#endif  // __x86_64__
