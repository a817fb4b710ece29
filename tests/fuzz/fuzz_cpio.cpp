// Fuzzer of the image archive reader: any bytes as an archive. The reader
// must answer every search with a result (a failure carrying its reason),
// never read outside the input, and never hand out more of a member than
// its header announced or the input holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lib/core/sys/cpio.h"

namespace {

// Member data streamed in pieces of an odd size; returns false when the
// reader breaks its promises.
bool ReadMember(Cpio& cpio, unsigned size, size_t input) {
  uint8_t piece[97];
  uint64_t total = 0;
  for (;;) {
    int r = cpio.CpioRead(piece, sizeof piece);
    if (r < 0 || r > static_cast<int>(sizeof piece)) return false;
    if (r == 0) break;
    total += static_cast<unsigned>(r);
    if (total > size || total > input) return false;
  }
  return cpio.CpioRead(piece, sizeof piece) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  CpioHeader header;
  CpioDecodeHeader(data, size, &header);
  if (size >= kCpioHeaderSize + 2) {
    unsigned namesize = static_cast<unsigned>(size - kCpioHeaderSize);
    if (namesize > 200) namesize = 200;
    CpioCheckName(data + kCpioHeaderSize, namesize);
  }

  CpioMemorySource source(data, size);
  Cpio cpio(source);
  static char const* const names[] = {"image", ".rbf", "fpga.rbf", ".ldr", "a", kCpioTrailer, ""};
  for (char const* name : names) {
    unsigned found = 0;
    if (cpio.BinaryCpioFindFile(name, &found)) {
      if (cpio.Error() || !ReadMember(cpio, found, size)) abort();
    } else {
      uint8_t byte;
      if (!cpio.Error() || cpio.CpioRead(&byte, 1) != 0) abort();
    }
  }
  return 0;
}
