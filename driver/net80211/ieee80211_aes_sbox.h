// Compile-time arithmetic of GF(2^8) (polynomial x^8 + x^4 + x^3 + x + 1) and the AES
// S-box built from it. Shared by the AES tables and the TKIP key-mixing S-box.
#pragma once

#include <platform/nt.h>

constexpr UCHAR gf_mul(UCHAR a, UCHAR b) {
  UCHAR p = 0;
  while (b != 0) {
    if (b & 1) p = static_cast<UCHAR>(p ^ a);
    a = static_cast<UCHAR>((a << 1) ^ ((a & 0x80) ? 0x1B : 0x00));
    b = static_cast<UCHAR>(b >> 1);
  }
  return p;
}

// Multiplicative inverse (a^254); 0 maps to 0.
constexpr UCHAR gf_inv(UCHAR a) {
  UCHAR r = 1;
  UCHAR x = a;
  for (int e = 254; e != 0; e >>= 1) {
    if (e & 1) r = gf_mul(r, x);
    x = gf_mul(x, x);
  }
  return a == 0 ? UCHAR(0) : r;
}

constexpr UCHAR gf_rotl8(UCHAR v, int n) { return static_cast<UCHAR>((v << n) | (v >> (8 - n))); }

// S-box: the inverse followed by the affine transformation.
constexpr UCHAR aes_sbox_value(int i) {
  const UCHAR b = gf_inv(static_cast<UCHAR>(i));
  return static_cast<UCHAR>(b ^ gf_rotl8(b, 1) ^ gf_rotl8(b, 2) ^ gf_rotl8(b, 3) ^ gf_rotl8(b, 4) ^ 0x63);
}
