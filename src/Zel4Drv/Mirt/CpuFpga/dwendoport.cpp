// The Dwen digital output module of the TIRV-01 board.
#include <mutex>

#include "Zel4Drv/Mirt/CpuFpga/mirtfpgaio.h"
#include "lib/core/sys/zel_assert.h"

DwenDoPort::DwenDoPort(RegWord s, RegWord d) : select(s), data(d) {}

// Reads the shadow, not the hardware. Physical bit p sits in word p / 16 at bit p % 16, so bit 20
// is word 1, bit 4.
WORD DwenDoPort::GetBit(WORD idx) const {
  Assert(idx<kBits);
  const unsigned p = Physical(idx);
  std::lock_guard<Mutex> g(mx);
  return static_cast<WORD>((shadow[p / 16] >> (p % 16)) & 1u);
}

// Bit i of the result is logical bit idx + i.
WORD DwenDoPort::GetAt(WORD idx, WORD len) const {
  Assert(len<=16);
  Assert(idx+len<=kBits);
  WORD v = 0;
  std::lock_guard<Mutex> g(mx);
  for (unsigned i = 0; i < len; ++i) {
    const unsigned p = Physical(idx + i);
    v = static_cast<WORD>(v | (((shadow[p / 16] >> (p % 16)) & 1u) << i));
  }
  return v;
}

void DwenDoPort::SetBit(WORD idx, bool on) {
  Assert(idx<kBits);
  Put(idx, 1, on ? 1u : 0u);
}

void DwenDoPort::SetAt(WORD idx, WORD len, WORD value) {
  Assert(len<=16);
  Assert(idx+len<=kBits);
  Put(idx, len, value);
}

// Bits of value beyond len are ignored. The new state is built in a copy first, so each of the
// four words is written at most once per call.
void DwenDoPort::Put(unsigned idx, unsigned len, uint32_t value) {
  std::lock_guard<Mutex> g(mx);
  WORD next[4] = {shadow[0], shadow[1], shadow[2], shadow[3]};
  for (unsigned i = 0; i < len; ++i) {
    const unsigned p = Physical(idx + i);
    const WORD m = static_cast<WORD>(1u << (p % 16));
    if ((value >> i) & 1u)
      next[p / 16] = static_cast<WORD>(next[p / 16] | m);
    else
      next[p / 16] = static_cast<WORD>(next[p / 16] & ~m);
  }
  // Only changed words reach the hardware, each as a select of bit w followed by the word's full
  // value. A call that changes nothing writes nothing.
  for (unsigned w = 0; w < 4; ++w) {
    if (next[w] == shadow[w]) continue;
    shadow[w] = next[w];
    select.Write(static_cast<WORD>(1u << w));
    data.Write(shadow[w]);
  }
}
