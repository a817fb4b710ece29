// 16-bit words of the Stov FPGA's window by word number, for the safety
// hub and its companions.
#pragma once

#include <cstdint>

#include "OS/platform/regwin.h"
#include "lib/util/sup/port.h"

namespace stov {

// Word n of the window (byte offset 2 n).
inline RegWord FpgaWord(zelplat::RegWindow* win, unsigned n) { return RegWord(win, 2u * n); }

// Reads word n; 0 when there is no window.
inline WORD ReadFpgaWord(zelplat::RegWindow* win, unsigned n) {
  uint16_t v = 0;
  if (win == nullptr || !win->Read16(2u * n, &v)) return 0;
  return v;
}

}  // namespace stov
