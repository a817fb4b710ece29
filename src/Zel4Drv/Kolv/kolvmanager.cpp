// The manager of the Kolv unit (kolvmanager.h).
#include "Zel4Drv/Kolv/kolvmanager.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <strings.h>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4Drv/Kolv/kolv.h"

namespace {

// Cuts the word at *p (ignoring case); false leaves *p.
bool Cut(const char*& p, const char* word) {
  // Compares only strlen(word) characters, so a word matches the start of p: "PS" matches "ps12".
  const size_t n = strlen(word);
  if (strncasecmp(p, word, n) != 0) return false;
  p += n;
  return true;
}

// A decimal number of 1 to 5 digits without sign.
bool CutNumber(const char*& p, unsigned* v) {
  // Five digits at most keep the value below 100000. On failure *v is left unchanged.
  unsigned value = 0;
  int digits = 0;
  while (isdigit(static_cast<unsigned char>(*p))) {
    if (++digits > 5) return false;
    value = value * 10 + static_cast<unsigned>(*p++ - '0');
  }
  if (digits == 0) return false;
  *v = value;
  return true;
}

struct ChannelKey {
  const char* word;
  KolvManager::Kind kind;
  unsigned most;
};
// "DPS" before "PS" would not matter (different first letters); the table
// is the order names are tried in.
constexpr ChannelKey kChannelKeys[] = {
    {"IP", KolvManager::Kind::Ip, 3},
    {"PS", KolvManager::Kind::Ps, 3},
    {"DPS", KolvManager::Kind::Dps, 2},
};

}  // namespace

KolvManager::KolvManager(unsigned short p, const char* name, CanControllerFactory f)
    : ZelFxDevManager(nullptr), port(p), factory(f) {
  CtorFinalize(name, false);
}

bool KolvManager::ParseName(const char* name, unsigned port, const char* manager, Kind* kind, unsigned* n) {
  // An empty manager name is refused, because Cut would match it at any place.
  if (name == nullptr || manager == nullptr || *manager == '\0') return false;
  const char* p = name;
  if (Cut(p, "can")) {
    unsigned number = 0;
    // With the prefix, the number must equal the port and be followed by '/'. For port 2,
    // "can02/Kolv" passes and "can3/Kolv" does not.
    if (!CutNumber(p, &number) || number != port || *p != '/') return false;
    ++p;
  } else if (port != 2) {
    return false;
  }
  if (!Cut(p, manager)) return false;
  if (*p == '\0') {
    *kind = Kind::Unit;
    *n = 0;
    return true;
  }
  if (*p++ != '/') return false;
  for (const ChannelKey& key : kChannelKeys) {
    const char* q = p;
    unsigned number = 0;
    // The word must be followed by digits and nothing else, so "PS1x" fails this key and every
    // later one.
    if (!Cut(q, key.word) || !CutNumber(q, &number) || *q != '\0') continue;
    // An out-of-range number ends the search: "Kolv/IP4" and "Kolv/PS0" make nothing.
    if (number < 1 || number > key.most) return false;
    *kind = key.kind;
    *n = number;
    return true;
  }
  return false;
}

bool KolvManager::Allocate(unsigned, unsigned) {
  std::lock_guard<Mutex> g(mx);
  if (unit.load(std::memory_order_acquire) != nullptr) return true;
  // asked is set before the factory is called, so the factory is asked at most once. Once it has
  // handed out nothing, every later Allocate returns false.
  if (asked || factory == nullptr) return false;
  asked = true;
  LED* led1 = nullptr;
  LED* led2 = nullptr;
  CAN_CONTROLLER* controller = factory(&led1, &led2);
  if (controller == nullptr) return false;
  char own[48];
  // The unit is named with the "can<port>/" prefix even when it was looked up without it.
  snprintf(own, sizeof own, "can%u/%s", static_cast<unsigned>(port), Name());
  // The release store pairs with the acquire in Unit, which reads the pointer outside mx.
  unit.store(ZelDevice::Make<Kolv>(dstr(own), port, Name(), *controller, led1, led2), std::memory_order_release);
  return true;
}

ZelDevice* KolvManager::Create(const dstr& name) {
  Kind kind;
  unsigned n = 0;
  if (!ParseName(name.c_str(), port, Name(), &kind, &n)) return nullptr;
  if (!Allocate(0, 0)) return nullptr;
  Kolv* u = Unit();
  if (kind == Kind::Unit) return u;
  // Indexed by Kind's value: Unit 0, Ip 1, Ps 2, Dps 3. Channel names use the unit's name and
  // upper-case words, so for manager "Kolv" the name "kolv/ps2" becomes "can2/Kolv/PS2".
  static constexpr const char* kWords[] = {"", "IP", "PS", "DPS"};
  char own[64];
  snprintf(own, sizeof own, "%s/%s%u", u->Name(), kWords[static_cast<int>(kind)], n);
  // Another look-up may have made it since the caller looked.
  if (ZelDevice* made = ZelDevice::FindExisting(dstr(own))) return made;
  ZelDevice* made = nullptr;
  switch (kind) {
    case Kind::Ip: made = ZelDevice::Make<KolvIp>(dstr(own), *u, n); break;
    // PS and DPS share KolvPs, told apart by the flag, and take their channel 0-based. IP takes n
    // as it was parsed.
    case Kind::Ps: made = ZelDevice::Make<KolvPs>(dstr(own), *u, false, n - 1); break;
    case Kind::Dps: made = ZelDevice::Make<KolvPs>(dstr(own), *u, true, n - 1); break;
    case Kind::Unit: break;
  }
  // A channel that could not be registered is not kept.
  if (made != nullptr && !made->IsRegistered()) {
    ZelDevice::Destroy(made);
    made = nullptr;
  }
  return made;
}
