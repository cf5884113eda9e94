// Stand-in for the driver core's Michael MIC (its key cache) where a binary links the hardware
// layer without the driver core. Weak: the driver core's own body takes its place wherever it is
// linked. Computes the real Michael of the TKIP standard, so the MICs it gives can be checked.
#include <platform/nt.h>

#include <cstdint>
#include <vector>

namespace {

inline std::uint32_t Rol(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
inline std::uint32_t Ror(std::uint32_t v, int n) { return (v >> n) | (v << (32 - n)); }
inline std::uint32_t Xswap(std::uint32_t v) { return ((v & 0xFF00FF00u) >> 8) | ((v & 0x00FF00FFu) << 8); }

}  // namespace

__attribute__((weak)) ULONG kyr_michael_mic(const UCHAR* data, UCHAR priority, const UCHAR* da, const UCHAR* sa,
                                            const ULONG key[2], ULONG len, ULONG out[2]) {
  std::vector<std::uint8_t> m;
  m.insert(m.end(), da, da + 6);
  m.insert(m.end(), sa, sa + 6);
  m.insert(m.end(), {priority, 0, 0, 0});
  m.insert(m.end(), data, data + len);
  m.push_back(0x5A);
  m.insert(m.end(), 4, 0);
  while (m.size() % 4) m.push_back(0);
  std::uint32_t l = static_cast<std::uint32_t>(key[0]), r = static_cast<std::uint32_t>(key[1]);
  for (std::size_t i = 0; i < m.size(); i += 4) {
    l ^= static_cast<std::uint32_t>(m[i]) | m[i + 1] << 8 | m[i + 2] << 16 | static_cast<std::uint32_t>(m[i + 3]) << 24;
    r ^= Rol(l, 17);
    l += r;
    r ^= Xswap(l);
    l += r;
    r ^= Rol(l, 3);
    l += r;
    r ^= Ror(l, 2);
    l += r;
  }
  out[0] = l;
  out[1] = r;
  return 0;
}
