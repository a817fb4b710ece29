// The scope trace and "zel scope".
#include "Zel4/Dev/Alarms/scopecmd.h"

#include <mutex>

// The trace is made on first use and never deleted, so a detector appending during process
// shutdown still finds it.
ScopeTrace& ScopeTrace::Get() {
  static ScopeTrace* trace = new ScopeTrace;  // lives until the process ends
  return *trace;
}

void ScopeTrace::Append(uint32_t time, double value) {
  // The write index is reduced modulo kSize on load as well, so it stays inside entries even if
  // the stored value is ever out of range.
  const unsigned w = write.load(std::memory_order_relaxed) % kSize;
  entries[w].time.store(time, std::memory_order_relaxed);
  entries[w].value.store(value, std::memory_order_relaxed);
  // The entry's fields are stored before the new write index is published with release order, so a
  // reader that acquires the index finds those fields already stored.
  write.store((w + 1) % kSize, std::memory_order_release);
  const unsigned n = filled.load(std::memory_order_relaxed);
  // The count stops at kSize: from then on each append overwrites the oldest sample.
  if (n < kSize) filled.store(n + 1, std::memory_order_release);
}

void ScopeTrace::Clear() {
  filled.store(0, std::memory_order_release);
  write.store(0, std::memory_order_release);
  for (Entry& e : entries) {
    e.time.store(0, std::memory_order_relaxed);
    e.value.store(0.0, std::memory_order_relaxed);
  }
}

void ScopeTrace::Print(FILE* out) const {
  ZelCmd::Print(out, "%8s%10s\n", "t", "ch1");
  const unsigned n = Count();
  if (n == 0) return;
  const unsigned w = write.load(std::memory_order_acquire) % kSize;
  // When the ring is full, the oldest sample sits at the write index, the next slot to be
  // overwritten. After 1030 appends, for example, the write index is 6 and the listing starts at
  // entry 6.
  unsigned i = n >= kSize ? w : 0;
  const uint32_t t0 = entries[i].time.load(std::memory_order_relaxed);
  for (unsigned k = 0; k < n && k < kSize; ++k, i = (i + 1) % kSize) {
    // The unsigned difference is taken before the cast to a signed value, so a clock wrap between
    // samples still gives a small positive offset.
    const int32_t dt = static_cast<int32_t>(entries[i].time.load(std::memory_order_relaxed) - t0);
    const float v = static_cast<float>(entries[i].value.load(std::memory_order_relaxed));
    ZelCmd::Print(out, "%8ld %10.3f\n", static_cast<long>(dt), static_cast<double>(v));
  }
}

ScopeCmd::ScopeCmd() : ZelCmd("scope", "scope - list storage scope trace") {}

int ScopeCmd::Execute(TokenList&, FILE*, FILE* out) {
  ScopeTrace::Get().Print(out);
  return 0;
}

void ScopeCmd::Install() {
  static std::once_flag once;
  // call_once lets several detectors install at the same time from different threads and still get
  // one command.
  std::call_once(once, [] { new ScopeCmd; });  // never destroyed, as every sub-command
}
