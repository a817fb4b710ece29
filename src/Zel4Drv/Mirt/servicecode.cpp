// The service code of a board device, open for the session that gave it.
#include "Zel4Drv/Mirt/servicecode.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "OS/log.h"
#include "OS/requester.h"

namespace {

bool Separator(char c) { return c == ',' || c == ' ' || c == '\t'; }

// Walks the codes of a setting text: false when the text holds anything but
// whole numbers and separators (then it holds no code at all).
template <typename Each>
bool ForEachCode(const char* text, Each each) {
  const char* p = text;
  while (*p != '\0') {
    if (Separator(*p)) {
      ++p;
      continue;
    }
    const char* digits = *p == '+' || *p == '-' ? p + 1 : p;
    if (*digits < '0' || *digits > '9') return false;
    errno = 0;
    char* end = nullptr;
    long long const code = strtoll(p, &end, 10);
    if (errno != 0 || (*end != '\0' && !Separator(*end)) || code < INT32_MIN || code > INT32_MAX) return false;
    each(static_cast<int32_t>(code));
    p = end;
  }
  return true;
}

}  // namespace

bool ServiceCodeGate::Listed(const char* settingText, double value) {
  if (settingText == nullptr || value == 0.0) return false;
  bool listed = false;
  bool const usable = ForEachCode(settingText, [&](int32_t code) {
    if (code != 0 && static_cast<double>(code) == value) listed = true;
  });
  return usable && listed;
}

bool ServiceCodeGate::Give(double code) {
  Requester const who = Requester::Current();
  if (!who.Admitted()) return false;
  const char* const text = getenv(setting);
  if (text != nullptr && !ForEachCode(text, [](int32_t) {}))
    Log::Msg(Log::Error, "service", "setting %s is no list of whole numbers: no service code opens", setting);
  bool const open = Listed(text, code);
  std::lock_guard<Mutex> g(giveMx);
  unsigned slot = kHolders;
  for (unsigned i = 0; i < kHolders; ++i)
    if (holders[i].load(std::memory_order_acquire) == who.session) slot = i;
  if (!open) {
    if (slot != kHolders) {
      holders[slot].store(0, std::memory_order_release);
      Requester::Keep(who.session, false);
    }
    return true;
  }
  if (slot != kHolders) return true;
  for (unsigned i = 0; i < kHolders && slot == kHolders; ++i)
    if (holders[i].load(std::memory_order_acquire) == 0) slot = i;
  if (slot == kHolders) {
    slot = oldest;
    oldest = (oldest + 1) % kHolders;
  }
  uint64_t const displaced = holders[slot].exchange(who.session, std::memory_order_acq_rel);
  // The session keeps its protocol client while the code is open for it.
  Requester::Keep(displaced, false);
  Requester::Keep(who.session, true);
  return true;
}

bool ServiceCodeGate::Open() const {
  Requester const who = Requester::Current();
  if (!who.Admitted()) return false;
  for (const std::atomic<uint64_t>& h : holders)
    if (h.load(std::memory_order_acquire) == who.session) return true;
  return false;
}
