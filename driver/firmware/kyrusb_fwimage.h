// Layout of the adapters' firmware and microcode images.
//
// Every image starts with a 32-byte header (little-endian fields); the rest is the program.
// The device models load an image only when its header names their chip, its length is the
// one the chip takes and the CRC-32 over bytes 16 to the end matches.
#pragma once

#include <cstddef>
#include <cstdint>

#define KYRUSB_FW_KV3301_LEN 151544u
#define KYRUSB_UCODE_LEN 5120u

#define KYRUSB_IMG_MAGIC_FIRMWARE 0x5746564Bu   // "KVFW"
#define KYRUSB_IMG_MAGIC_MICROCODE 0x4355564Bu  // "KVUC"

#define KYRUSB_IMG_OFF_MAGIC 0     // u32
#define KYRUSB_IMG_OFF_CHIP 4      // u16: 0x3301, 0x3302 or 0x3303
#define KYRUSB_IMG_OFF_VERSION 6   // u16: major << 8 | minor
#define KYRUSB_IMG_OFF_LENGTH 8    // u32: whole image, header included
#define KYRUSB_IMG_OFF_CRC 12      // u32: CRC-32 of bytes 16 .. length - 1
#define KYRUSB_IMG_OFF_NAME 16     // 16 bytes, zero padded
#define KYRUSB_IMG_HEADER_LEN 32u

inline std::uint32_t kyrusb_img_get32(const std::uint8_t* p) {
  return (std::uint32_t)p[0] | (std::uint32_t)p[1] << 8 | (std::uint32_t)p[2] << 16 | (std::uint32_t)p[3] << 24;
}

inline std::uint16_t kyrusb_img_get16(const std::uint8_t* p) { return (std::uint16_t)(p[0] | p[1] << 8); }

// CRC-32 (reflected, polynomial 0xEDB88320), a byte at a time through a table made at compile
// time (a firmware image is 148 KiB and is checked by the driver and again by the device).
struct kyrusb_crc_table {
  std::uint32_t entry[256];
};

constexpr kyrusb_crc_table kyrusb_img_make_crc_table() {
  kyrusb_crc_table t{};
  for (std::uint32_t n = 0; n < 256; ++n) {
    std::uint32_t c = n;
    for (int bit = 0; bit < 8; ++bit) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    t.entry[n] = c;
  }
  return t;
}

inline constexpr kyrusb_crc_table kyrusb_img_crc_table = kyrusb_img_make_crc_table();

inline std::uint32_t kyrusb_img_crc32_step(std::uint32_t crc, std::uint8_t byte) {
  return (crc >> 8) ^ kyrusb_img_crc_table.entry[(crc ^ byte) & 0xFFu];
}

// Eight bytes per turn of the loop: a fuzz build traces every comparison of its bound.
inline std::uint32_t kyrusb_img_crc32(const std::uint8_t* data, std::size_t length) {
  std::uint32_t crc = 0xFFFFFFFFu;
  const std::uint8_t* end = data + length;
  for (; end - data >= 8; data += 8) {
    crc = kyrusb_img_crc32_step(crc, data[0]);
    crc = kyrusb_img_crc32_step(crc, data[1]);
    crc = kyrusb_img_crc32_step(crc, data[2]);
    crc = kyrusb_img_crc32_step(crc, data[3]);
    crc = kyrusb_img_crc32_step(crc, data[4]);
    crc = kyrusb_img_crc32_step(crc, data[5]);
    crc = kyrusb_img_crc32_step(crc, data[6]);
    crc = kyrusb_img_crc32_step(crc, data[7]);
  }
  for (; data != end; ++data) crc = kyrusb_img_crc32_step(crc, *data);
  return ~crc;
}

// 0 when the image is a well-formed one of `magic` for `chip` with exactly `length` bytes;
// otherwise a code naming the first mismatch: 1 short, 2 magic, 3 chip, 4 length, 5 CRC.
inline int kyrusb_img_check(const std::uint8_t* image, std::size_t length, std::uint32_t magic, std::uint16_t chip) {
  if (length < KYRUSB_IMG_HEADER_LEN) return 1;
  if (kyrusb_img_get32(image + KYRUSB_IMG_OFF_MAGIC) != magic) return 2;
  if (kyrusb_img_get16(image + KYRUSB_IMG_OFF_CHIP) != chip) return 3;
  if (kyrusb_img_get32(image + KYRUSB_IMG_OFF_LENGTH) != length) return 4;
  if (kyrusb_img_get32(image + KYRUSB_IMG_OFF_CRC) != kyrusb_img_crc32(image + 16, length - 16)) return 5;
  return 0;
}
