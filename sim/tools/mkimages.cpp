// Writes the simulated board's FPGA images: for each name given after the
// output directory, a file of 8 to 16 KiB of pseudo-random bytes, the same
// on every build (the size and the bytes follow from the name).
#include <cstdint>
#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <directory> <image name>...\n", argv[0]);
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    // FNV-1a of the name seeds a xorshift generator.
    uint32_t seed = 2166136261u;
    for (const char* c = argv[i]; *c; ++c) seed = (seed ^ static_cast<unsigned char>(*c)) * 16777619u;
    uint32_t x = seed ? seed : 1;
    unsigned const size = 8192 + seed % 8193;
    std::string const path = std::string(argv[1]) + "/" + argv[i];
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
      perror(path.c_str());
      return 1;
    }
    for (unsigned n = 0; n < size; ++n) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      fputc(static_cast<int>(x & 0xFF), f);
    }
    if (fclose(f) != 0) {
      perror(path.c_str());
      return 1;
    }
  }
  return 0;
}
