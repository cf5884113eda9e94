// Text forms the host writes into its log lines and findings.
#pragma once

#include <platform/ndis.h>

#include <cstdio>
#include <string>

namespace kvhost {

// "0x0000ABCD".
inline std::string Hex32(ULONG v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(v));
  return b;
}

// "aa:bb:cc:dd:ee:ff".
std::string MacText(const UCHAR* mac);

}  // namespace kvhost
