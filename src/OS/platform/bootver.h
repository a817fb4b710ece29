// The boot loader's version text as the board's flash holds it: the first
// "U-Boot " followed by a number, read as up to four dotted numbers
// ("U-Boot 2.4.1.3"); parts that do not follow stay 0. Pure, so both
// platforms and the tests share it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelplat {

// True when bytes[0, n) hold the version text; version gets its parts.
inline bool ScanBootLoaderVersion(const char* bytes, size_t n, uint16_t version[4]) {
  static const char kMark[] = "U-Boot ";
  size_t const m = sizeof kMark - 1;
  for (size_t i = 0; i + m < n; ++i) {
    if (memcmp(bytes + i, kMark, m) != 0) continue;
    size_t p = i + m;
    if (bytes[p] < '0' || bytes[p] > '9') continue;
    uint16_t parts[4] = {0, 0, 0, 0};
    for (unsigned k = 0; k < 4; ++k) {
      if (p >= n || bytes[p] < '0' || bytes[p] > '9') break;
      uint32_t v = 0;
      while (p < n && bytes[p] >= '0' && bytes[p] <= '9') {
        v = v * 10 + static_cast<uint32_t>(bytes[p] - '0');
        if (v > 0xFFFF) v = 0xFFFF;   // as a 16-bit part can hold
        ++p;
      }
      parts[k] = static_cast<uint16_t>(v);
      if (p >= n || bytes[p] != '.') break;
      ++p;
    }
    for (unsigned k = 0; k < 4; ++k) version[k] = parts[k];
    return true;
  }
  return false;
}

}  // namespace zelplat
