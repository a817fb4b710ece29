// Cost of the QAL codec against a plain copy: a reply of 40 values (a
// sub-command byte and 20 pairs of an integer and a real, integers of every
// tagged size, reals as integers, singles and doubles) is built with append
// and read back with decode, side by side with memcpy of the same bytes.
// Prints ns per reply (median of rounds) and the ratio to the copy.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "Zel4/Qal/qaldata.h"
#include "bench_common.h"

namespace {

constexpr int kPairs = 20;
constexpr int kRounds = 31;
constexpr int kPerRound = 20000;

int32_t gInts[kPairs];
double gReals[kPairs];

double NowNs() {
  return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count());
}

void Encode(QalData& m) {
  m.append("b", 1u);
  for (int i = 0; i < kPairs; ++i) m.append("if", gInts[i], gReals[i]);
}

volatile uint32_t gSink;

}  // namespace

int main() {
  const int32_t ints[] = {3, -100, 70000, -9000000, 2000000000};
  const double reals[] = {2.0, 0.5, -1.25e-3, 12345.678, 1e10};
  for (int i = 0; i < kPairs; ++i) {
    gInts[i] = ints[i % 5] + i;
    gReals[i] = reals[(i + 2) % 5];
  }

  QalData* sample = QalData::Create(0x05);
  Encode(*sample);
  uint32_t const len = sample->Length();
  std::vector<uint8_t> src(sample->Buffer(), sample->Buffer() + len), dst(len);
  alignas(8) uint8_t rec[1 + kPairs * 8];
  uint32_t n = 0;
  const char* err = sample->decode("b+if", rec, sizeof rec, n);
  if (err != nullptr || n != sizeof rec) {
    fprintf(stderr, "decode failed: %s (%u bytes)\n", err ? err : "", n);
    return 1;
  }
  QalData::Free(sample);

  std::vector<double> codec, copy, encode, decode;
  QalData* built = QalData::Create(0x05);
  Encode(*built);
  for (int r = 0; r < kRounds; ++r) {
    double e0 = NowNs();
    for (int k = 0; k < kPerRound; ++k) {
      QalData* m = QalData::Create(0x05);
      Encode(*m);
      gSink = gSink + m->Length();
      QalData::Free(m);
    }
    double e1 = NowNs();
    for (int k = 0; k < kPerRound; ++k) {
      built->decode("b+if", rec, sizeof rec, n);
      gSink = gSink + n;
    }
    double e2 = NowNs();
    encode.push_back((e1 - e0) / kPerRound);
    decode.push_back((e2 - e1) / kPerRound);
    double t0 = NowNs();
    for (int k = 0; k < kPerRound; ++k) {
      QalData* m = QalData::Create(0x05);
      Encode(*m);
      m->decode("b+if", rec, sizeof rec, n);
      gSink = gSink + n;
      QalData::Free(m);
    }
    double t1 = NowNs();
    for (int k = 0; k < kPerRound; ++k) {
      memcpy(dst.data(), src.data(), len);
      gSink = gSink + dst[k % len];
      asm volatile("" ::: "memory");
      memcpy(src.data(), dst.data(), len);
    }
    double t2 = NowNs();
    codec.push_back((t1 - t0) / kPerRound);
    copy.push_back((t2 - t1) / kPerRound / 2);
  }
  double const c = bench::Percentile(codec, 0.5), m = bench::Percentile(copy, 0.5);
  printf("reply of 40 values: %u bytes on the wire\n", len);
  printf("encode + decode (pooled message): %8.1f ns per reply\n", c);
  printf("  of which encode (with pool):   %8.1f ns\n", bench::Percentile(encode, 0.5));
  printf("  of which decode:                %8.1f ns\n", bench::Percentile(decode, 0.5));
  printf("memcpy of the same bytes:         %8.1f ns per reply\n", m);
  printf("ratio codec / memcpy:             %8.1f\n", m > 0 ? c / m : 0.0);
  QalData::Free(built);
  return 0;
}
