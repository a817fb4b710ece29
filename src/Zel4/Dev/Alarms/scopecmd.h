// The scope trace of the peak detectors and the "zel scope" sub-command
// that lists it.
//
// ScopeTrace is one process-wide ring of the last kSize samples (time in ms,
// value) taken by the running peak detectors. Append runs on the regulator
// thread, Clear on the thread that starts a detection, Print on a shell
// thread; the ring is not locked, so a listing while a detection runs may
// show samples being written (each field is an atomic written whole). The
// ring counts its samples, so a sample taken at ms time 0 (the clock wraps
// every 49.7 days) is listed like any other.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "Zel4/Dev/zelcmd.h"

class ScopeTrace {
 public:
  static constexpr unsigned kSize = 1024;

  static ScopeTrace& Get();

  void Append(uint32_t time, double value);
  // Empties the ring (index 0, every entry zero).
  void Clear();
  // Header "%8s%10s\n" ("t", "ch1"), then the samples from the oldest, one
  // "%8ld %10.3f\n" each: ms after the oldest and the value rounded to
  // single precision.
  void Print(FILE* out) const;
  // Samples held (at most kSize).
  unsigned Count() const { return filled.load(std::memory_order_acquire); }

 private:
  struct Entry {
    std::atomic<uint32_t> time{0};
    std::atomic<double> value{0.0};
  };
  Entry entries[kSize];
  std::atomic<unsigned> write{0};
  std::atomic<unsigned> filled{0};
};

// "zel scope": lists the scope trace; no arguments; result 0.
class ScopeCmd : public ZelCmd {
 public:
  ScopeCmd();
  int Execute(TokenList& words, FILE* in, FILE* out) override;
  // Makes the sub-command once per process (any thread).
  static void Install();
};
