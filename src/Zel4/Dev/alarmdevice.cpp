// Alarm device base and device grouping.
#include "Zel4/Dev/alarmdevice.h"

#include <cstring>

#include "lib/core/lang/lang_str.h"

namespace {
// This is the largest accepted number (2^31 - 1) and also FindGroupableDevice's "nothing found"
// value.
constexpr unsigned kNoNumber = 0x7FFFFFFFu;

// Reads a decimal number at *p (at least one digit, at most kNoNumber);
// advances p past it.
bool ParseNumber(const char*& p, unsigned& n) {
  if (*p < '0' || *p > '9') return false;
  uint64_t v = 0;
  // The loop adds up in 64 bits and stops as soon as the value passes kNoNumber. Long digit runs
  // therefore never overflow; the number is refused, not cut.
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > kNoNumber) return false;
  }
  n = static_cast<unsigned>(v);
  return true;
}

// The text after word when name starts with word (ignoring case), else null.
const char* AfterWord(const char* name, const char* word) {
  const size_t len = std::strlen(word);
  return _strnicmp(name, word, len) == 0 ? name + len : nullptr;
}
}  // namespace

AlarmDevice::AlarmDevice(const dstr& name, ZelDevice* t, int signalLast, int paramLast)
    : ZelDevice(name, false, signalLast, paramLast), target(t != nullptr ? t : &DummyDevice) {}

AlarmDevice::~AlarmDevice() {
  Unlist();
}

// Signal 1 reads 1 while the alarm has a check interval.
const ZelDeviceTables& AlarmDevice::ClassTables() {
  using A = AlarmDevice;
  static constexpr ZelSignalSpec signals[] = {
      {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite, {ZelGetBy<A, [](const A& a) { return a.Period() != 0; }>}},
  };
  static const ZelDeviceTables tables{signals, {}, &ZelDevice::ClassTables()};
  return tables;
}

bool AlarmDevice::SetConnection(int conn, ZelDevice* dev, int peerConn) {
  if (conn != kTargetConn) return ZelDevice::SetConnection(conn, dev, peerConn);
  // Any other peer signal is refused and the current target stays.
  if (peerConn != kTargetSignal) return false;
  // A device for which ClosesCircle holds is refused and the old target stays; null skips this
  // test and becomes the dummy device.
  if (dev != nullptr && ClosesCircle(dev)) return false;
  target.store(dev != nullptr ? dev : &DummyDevice, std::memory_order_release);
  return true;
}

ZelDevice* AlarmDevice::GetConnection(int conn, const char** name, int* peerConn) {
  if (conn != kTargetConn) return ZelDevice::GetConnection(conn, name, peerConn);
  if (name != nullptr) *name = "Target";
  if (peerConn != nullptr) *peerConn = kTargetSignal;
  return Target();
}

ZelDevice* FindGroupableDevice(const char* bitWord, const char* portWord, unsigned& first,
                               unsigned& last) {
  last = 0;
  unsigned best = kNoNumber;
  ZelDevice* found = nullptr;
  if (bitWord != nullptr && *bitWord != '\0') {
    for (ZelDevice* d = ZelDevice::FindNext(nullptr); d != nullptr; d = ZelDevice::FindNext(d)) {
      const char* p = AfterWord(d->Name(), bitWord);
      unsigned n = 0;
      // A name must be exactly the word followed by digits: "<bitWord>12" matches, but
      // "<bitWord>12a" and a bare "<bitWord>" do not.
      if (p == nullptr || !ParseNumber(p, n) || *p != '\0') continue;
      // An exact number ends the search, so a single bit beats a field starting at the same
      // number.
      if (n == first) return d;
      if (n > first && n < best) {
        best = n;
        found = d;
      }
    }
  }
  if (portWord != nullptr && *portWord != '\0') {
    for (ZelDevice* d = ZelDevice::FindNext(nullptr); d != nullptr; d = ZelDevice::FindNext(d)) {
      const char* p = AfterWord(d->Name(), portWord);
      unsigned a = 0, b = 0;
      // The field must be written exactly "(a-b)", with no spaces and nothing after it; b is not
      // checked against a.
      if (p == nullptr || *p++ != '(' || !ParseNumber(p, a) || *p++ != '-' || !ParseNumber(p, b) ||
          *p++ != ')' || *p != '\0')
        continue;
      if (a == first) {
        last = b;
        return d;
      }
      // best carries over from the bit walk, so a field wins only when its number is strictly
      // lower.
      if (a > first && a < best) {
        best = a;
        found = d;
        last = b;
      }
    }
  }
  // With first 5, bits 3 and 7 and a field (6-9), the bit walk picks 7 and the field then wins, so
  // the result has first 6 and last 9.
  first = best;
  return found;
}
