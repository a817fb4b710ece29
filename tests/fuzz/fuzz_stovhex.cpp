// Fuzzer of the safety micro-controller's HEX reader: any bytes as a file.
// The reader must never read outside the input, and a file it takes must
// come out as pages the controller can hold: whole pages, inside their
// memory, in rising order within each memory, code before EEPROM, with no
// more data bytes counted than the file's lines can carry.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Zel4Drv/Nalb/Stov/stovparl.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size == 0) return 0;
  FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (f == nullptr) return 0;
  stovparl::Image image;
  std::string error;
  bool const ok = stovparl::ReadHexImage(f, &image, &error);
  fclose(f);
  if (!ok) {
    if (error.empty()) abort();
    return 0;
  }
  bool inEeprom = false;
  uint32_t next = 0;
  uint32_t loaded = 0;
  for (stovparl::Page const& p : image.pages) {
    unsigned const pageSize = p.data ? stovparl::kDataPage : stovparl::kCodePage;
    uint32_t const end = p.data ? stovparl::kDataSize : stovparl::kCodeSize;
    if (p.bytes.size() != pageSize || p.address % pageSize != 0 || p.address + pageSize > end) abort();
    if (p.data && !inEeprom) {
      inEeprom = true;
      next = 0;
    }
    if (!p.data && inEeprom) abort();
    if (p.address < next) abort();
    next = p.address + pageSize;
    if (p.loadedAfter < loaded || p.loadedAfter > image.loaded) abort();
    loaded = p.loadedAfter;
  }
  // Each data byte takes two characters of a line.
  if (image.loaded > size / 2) abort();
  return 0;
}
