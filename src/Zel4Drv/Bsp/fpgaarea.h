// A region of an FPGA register window: the window and the byte offset where
// the region starts. Board drivers address the region's 16-bit words by
// number; every access goes through the window (board byte order).
#pragma once

#include <cstdint>

#include "OS/platform/regwin.h"
#include "lib/util/sup/port.h"

struct FpgaArea {
  zelplat::RegWindow* win = nullptr;   // null: the window could not be mapped
  uint32_t offset = 0;                 // bytes from the window's start

  explicit operator bool() const { return win != nullptr; }
  // The n-th 16-bit word of the region, for ports.
  RegWord Word(unsigned n) const { return RegWord(win, offset + 2 * n); }
  // Byte offset of the n-th 16-bit word from the window's start.
  uint32_t WordOffset(unsigned n) const { return offset + 2 * n; }
  // Direct word access (false when unmapped or outside the window).
  bool Read16(unsigned n, uint16_t* v) const { return win && win->Read16(offset + 2 * n, v); }
  bool Write16(unsigned n, uint16_t v) const { return win && win->Write16(offset + 2 * n, v); }
};
