// Device base class, registry, observers and handle table.
#include "Zel4/Dev/zeldevice.h"

#include <algorithm>
#include <cassert>
#include <cfloat>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <unordered_set>
#include <vector>

#include "OS/locks.h"
#include "OS/log.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "lib/core/lang/lang_str.h"
#include "lib/core/lang/str_buf.h"

#include "Zel4/Dev/zelelog.h"
#include "Zel4/Dev/zeloutput.h"
#include "filters/filter.h"

namespace {

const char kUndef[] = "- undef -";
const char kNoName[] = "-";

// Both mutexes live for the whole process (never destroyed), so threads that
// still run during exit can use them.
Mutex& RegistryMutex() {
  static Mutex* m = new Mutex;
  return *m;
}

Mutex& ObserverMutex() {
  static Mutex* m = new Mutex;
  return *m;
}

// Head of the registry. Insertion writes the new device's link before it
// publishes the device (release); walkers load links with acquire and take
// no lock.
std::atomic<ZelDevice*> gFirst{nullptr};

ZelDevEvent* gObservers = nullptr;  // guarded by ObserverMutex

std::atomic<bool (*)()> gMonitorTest{nullptr};

// ---- handle table: chunks of slots, allocated on demand and never freed,
// so a reader needs no lock. Chunk pointers and slots are atomics: readers
// (HandleSlot, FromHandle) load them with acquire, writers store them under
// HandleMutex with release.
constexpr uint32_t kChunkBits = 10;
constexpr uint32_t kChunkSize = 1u << kChunkBits;
constexpr uint32_t kChunks = 4096;  // up to about 4 million handles

std::atomic<std::atomic<ZelDevice*>*> gChunks[kChunks];
uint32_t gLastHandle = 0;  // guarded by HandleMutex

Mutex& HandleMutex() {
  static Mutex* m = new Mutex;
  return *m;
}

// Gives dev the next handle: *handle is written before the slot is
// published, so a thread that finds dev through its slot reads its handle.
void AllocHandle(ZelDevice* dev, uint32_t* handle) {
  MutexLock lock(HandleMutex());
  uint32_t const h = gLastHandle + 1;
  uint32_t const chunk = h >> kChunkBits;
  *handle = 0;
  if (chunk >= kChunks) return;  // table full: the device has no handle
  std::atomic<ZelDevice*>* slots = gChunks[chunk].load(std::memory_order_acquire);
  if (slots == nullptr) {
    slots = new std::atomic<ZelDevice*>[kChunkSize];
    for (uint32_t i = 0; i < kChunkSize; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
    gChunks[chunk].store(slots, std::memory_order_release);
  }
  *handle = h;
  slots[h & (kChunkSize - 1)].store(dev, std::memory_order_release);
  gLastHandle = h;
}

std::atomic<ZelDevice*>* HandleSlot(uint32_t h) {
  if (h == 0) return nullptr;
  uint32_t const chunk = h >> kChunkBits;
  if (chunk >= kChunks) return nullptr;
  std::atomic<ZelDevice*>* slots = gChunks[chunk].load(std::memory_order_acquire);
  return slots == nullptr ? nullptr : &slots[h & (kChunkSize - 1)];
}

char* CopyName(const char* text, size_t len) {
  char* p = new char[len + 1];
  std::memcpy(p, text, len);
  p[len] = 0;
  return p;
}

constexpr unsigned kKeyChars = 16;

void MakeKey(const char* text, uint64_t key[2]) {
  key[0] = key[1] = 0;
  unsigned i = 0;
  for (; i < kKeyChars && text[i] != 0; ++i) {
    uint64_t const c = static_cast<unsigned char>(toupper(static_cast<unsigned char>(text[i])));
    key[i / 8] |= c << (8 * (7 - i % 8));
  }
}

// Sign of the case-insensitive comparison of a and b (as _stricmp), given
// their keys.
int CompareNames(const uint64_t ka[2], const char* a, const uint64_t kb[2], const char* b) {
  if (ka[0] != kb[0]) return ka[0] < kb[0] ? -1 : 1;
  if (ka[1] != kb[1]) return ka[1] < kb[1] ? -1 : 1;
  // Equal keys: a NUL in the key means both names end there.
  if ((ka[1] & 0xFF) == 0) return 0;
  int const c = _stricmp(a, b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// ---- name index helpers. Names are upper-cased byte by byte as _stricmp
// does, so two names compare equal exactly when their upper-case forms are
// the same bytes.
inline char Up(char c) {
  return static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

// FNV-1a over the upper-case bytes, then mixed so the low bits (the chain
// number) depend on every byte.
uint32_t HashName(const char* text) {
  uint32_t h = 2166136261u;
  for (; *text != 0; ++text) {
    h ^= static_cast<unsigned char>(Up(*text));
    h *= 16777619u;
  }
  h ^= h >> 16;
  h *= 0x85EBCA6Bu;
  h ^= h >> 13;
  h *= 0xC2B2AE35u;
  h ^= h >> 16;
  return h;
}

// True when name upper-cased is the text upper.
bool SameUpper(const char* upper, const char* name) {
  for (size_t i = 0;; ++i) {
    if (Up(name[i]) != upper[i]) return false;
    if (upper[i] == 0) return true;
  }
}

// One generation of the index: a power of two of chain heads. A table that
// is replaced is kept (linked from its successor), since a look-up may still
// read it.
struct IndexTable {
  uint32_t mask = 0;
  std::atomic<ZelDevice*>* heads = nullptr;
  IndexTable* older = nullptr;
};

constexpr uint32_t kIndexFirstChains = 256;

std::atomic<IndexTable*> gIndex{nullptr};
// Odd while the index is being rebuilt. A look-up that saw it change
// searches again.
std::atomic<uint32_t> gIndexSeq{0};
uint32_t gIndexCount = 0;  // devices in the index; guarded by RegistryMutex
uint64_t gListSeq = 0;     // registrations so far; guarded by RegistryMutex

}  // namespace

// The name index. Its chains run through ZelDevice::indexNext. Add and
// Remove run under the registry mutex; Find takes no lock, except that it
// waits for the registry mutex while a rebuild runs.
//
// Among devices with equal names, a chain keeps the list's order: Add puts
// the new device at the head of its chain as ListAddSorted puts it before
// its equals, Remove keeps the order of the others, and Rebuild appends the
// devices in list order. So the first equal device of a chain is the one a
// walk of the list finds first.
//
// Chain changes outside a rebuild work as the list's do: a device's link is
// written before the device is published (release), an unlinked device keeps
// its link. A rebuild rewrites every device's link, so it is fenced by
// gIndexSeq: it stores the odd count first and every link with release,
// and a look-up loads every link with acquire; a look-up that read any
// rewritten link therefore reads a changed count afterwards and searches
// again.
class ZelDeviceIndex {
 public:
  static ZelDevice* Find(const char* upper, uint32_t hash) {
    for (;;) {
      uint32_t const seq = gIndexSeq.load(std::memory_order_acquire);
      if ((seq & 1) != 0) {
        MutexLock lock(RegistryMutex());  // waits for the rebuild
        return Search(gIndex.load(std::memory_order_relaxed), upper, hash);
      }
      ZelDevice* found = Search(gIndex.load(std::memory_order_acquire), upper, hash);
      if (gIndexSeq.load(std::memory_order_acquire) == seq) return found;
    }
  }

  // dev has just been linked into the list.
  static void Add(ZelDevice* dev) {
    IndexTable* t = gIndex.load(std::memory_order_relaxed);
    ++gIndexCount;
    if (t == nullptr || gIndexCount > t->mask + 1) {
      Rebuild(t == nullptr ? kIndexFirstChains : 2 * (t->mask + 1));
      return;
    }
    std::atomic<ZelDevice*>& head = t->heads[dev->nameHash & t->mask];
    dev->indexNext.store(head.load(std::memory_order_relaxed), std::memory_order_relaxed);
    head.store(dev, std::memory_order_release);
  }

  // The listed devices in list order: by name ignoring case, and among
  // equal names the one registered last first. Under the registry mutex.
  // Never destroyed, so devices can still leave during exit.
  struct ListOrder {
    bool operator()(const ZelDevice* a, const ZelDevice* b) const {
      int const c = CompareNames(a->key, a->name, b->key, b->name);
      if (c != 0) return c < 0;
      return a->listSeq > b->listSeq;
    }
  };
  using OrderSet = std::set<ZelDevice*, ListOrder>;
  static OrderSet& Order() {
    static OrderSet* s = new OrderSet;
    return *s;
  }

  // The link that leads to the device at it in the list: the head's or
  // that of the device before it.
  static std::atomic<ZelDevice*>* LinkTo(OrderSet::iterator it) {
    return it == Order().begin() ? &gFirst : &(*std::prev(it))->next;
  }

  // Links dev into the list at its place; the caller holds the registry
  // mutex. Its own link is written before it is published.
  static void Link(ZelDevice* dev) {
    OrderSet& order = Order();
    dev->listSeq = ++gListSeq;
    OrderSet::iterator const it = order.insert(dev).first;
    OrderSet::iterator const after = std::next(it);
    dev->next.store(after == order.end() ? nullptr : *after, std::memory_order_relaxed);
    LinkTo(it)->store(dev, std::memory_order_release);
  }

  // Unlinks a listed dev from the list; its own link is kept, so a walker
  // standing on it goes on. False when it was not in the list.
  static bool Unlink(ZelDevice* dev) {
    OrderSet& order = Order();
    OrderSet::iterator const it = order.find(dev);
    if (it == order.end()) return false;
    LinkTo(it)->store(dev->next.load(std::memory_order_relaxed), std::memory_order_release);
    order.erase(it);
    return true;
  }

  // dev has just been unlinked from the list. Its own link is kept.
  static void Remove(ZelDevice* dev) {
    IndexTable* t = gIndex.load(std::memory_order_relaxed);
    if (t == nullptr) return;
    --gIndexCount;
    for (std::atomic<ZelDevice*>* link = &t->heads[dev->nameHash & t->mask];;) {
      ZelDevice* cur = link->load(std::memory_order_relaxed);
      if (cur == nullptr) return;
      if (cur == dev) {
        link->store(dev->indexNext.load(std::memory_order_relaxed), std::memory_order_release);
        return;
      }
      link = &cur->indexNext;
    }
  }

 private:
  static ZelDevice* Search(IndexTable const* t, const char* upper, uint32_t hash) {
    if (t == nullptr) return nullptr;
    for (ZelDevice* d = t->heads[hash & t->mask].load(std::memory_order_acquire); d != nullptr;
         d = d->indexNext.load(std::memory_order_acquire)) {
      if (d->nameHash == hash && SameUpper(upper, d->name)) return d;
    }
    return nullptr;
  }

  // Replaces the table by one of the given number of chains holding every
  // listed device, appended in list order.
  static void Rebuild(uint32_t chains) {
    auto* t = new IndexTable;
    t->mask = chains - 1;
    t->heads = new std::atomic<ZelDevice*>[chains];
    for (uint32_t i = 0; i < chains; ++i) t->heads[i].store(nullptr, std::memory_order_relaxed);
    t->older = gIndex.load(std::memory_order_relaxed);
    uint32_t const seq = gIndexSeq.load(std::memory_order_relaxed);
    gIndexSeq.store(seq + 1, std::memory_order_relaxed);
    for (ZelDevice* d = gFirst.load(std::memory_order_relaxed); d != nullptr;
         d = d->next.load(std::memory_order_relaxed)) {
      d->indexNext.store(nullptr, std::memory_order_release);
      std::atomic<ZelDevice*>* link = &t->heads[d->nameHash & t->mask];
      while (ZelDevice* cur = link->load(std::memory_order_relaxed)) link = &cur->indexNext;
      link->store(d, std::memory_order_release);
    }
    gIndex.store(t, std::memory_order_release);
    gIndexSeq.store(seq + 2, std::memory_order_release);
  }
};

// ---------------------------------------------------------------- observers
void ZelDevEvent::JoinObservers() {
  MutexLock lock(ObserverMutex());
  if (joined) return;
  next = gObservers;
  gObservers = this;
  joined = true;
}

ZelDevEvent::~ZelDevEvent() {
  MutexLock lock(ObserverMutex());
  if (!joined) return;
  for (ZelDevEvent** link = &gObservers; *link != nullptr; link = &(*link)->next) {
    if (*link == this) {
      *link = next;
      break;
    }
  }
}

void ZelDevEvent::OnDevCreated(const ZelDevice*) {}
void ZelDevEvent::OnParamChanged(const ZelDevice*, int, double) {}

void ZelDevEvent::NotifyDevCreated(const ZelDevice* dev) {
  MutexLock lock(ObserverMutex());
  for (ZelDevEvent* o = gObservers; o != nullptr; o = o->next) o->OnDevCreated(dev);
}

void ZelDevEvent::NotifyParamChanged(const ZelDevice* dev, int par, double value) {
  MutexLock lock(ObserverMutex());
  for (ZelDevEvent* o = gObservers; o != nullptr; o = o->next) o->OnParamChanged(dev, par, value);
}

// ---------------------------------------------------------------- class-wide
ZelDevice ZelDevice::DummyDevice(0);
std::atomic<uint16_t> ZelDevice::MonitorTime{0};

bool ZelDevice::IsMonitorThread() {
  bool (*test)() = gMonitorTest.load(std::memory_order_acquire);
  return test != nullptr && test();
}

void ZelDevice::SetMonitorThreadTest(bool (*test)()) {
  gMonitorTest.store(test, std::memory_order_release);
}

// ---------------------------------------------------------------- construction
ZelDevice::ZelDevice(const dstr& n, bool fixedDevice, int sigLast, int parLast) {
  const char* text = n.c_str();
  size_t len = std::strlen(text);
  if (len > 0 && text[len - 1] == '~') --len;
  if (len == 0) {
    name = CopyName(kNoName, 1);
    unnamed = true;
  } else {
    name = CopyName(text, len);
  }
  MakeKey(name, key);
  nameHash = HashName(name);
  signalLast = sigLast;
  paramLast = parLast;
  fixed = fixedDevice;
  AllocHandle(this, &handle);
}

ZelDevice::ZelDevice(int parLast) {
  name = CopyName(kNoName, 1);
  MakeKey(name, key);
  nameHash = HashName(name);
  unnamed = true;
  signalLast = 0;
  paramLast = parLast;
  fixed = true;
  AllocHandle(this, &handle);
}

ZelDevice::~ZelDevice() {
  // Destroyed without Retire (a bare delete): the derived parts are gone
  // already, but the registry must not keep pointing at the memory. A checked
  // build stops here so the caller is found.
  if (listed.load(std::memory_order_acquire)) {
    Log::Msg(Log::Error, "ZelDevice", "device \"%s\" destroyed without being retired", name);
    assert(!"device destroyed without being retired");
    ListRemove(this);
  }
  Withdraw();
  delete[] name;
}

void ZelDevice::Withdraw() {
  if (std::atomic<ZelDevice*>* slot = HandleSlot(handle)) {
    MutexLock lock(HandleMutex());
    if (slot->load(std::memory_order_relaxed) == this) slot->store(nullptr, std::memory_order_release);
  }
}

bool ZelDevice::Publish() {
  // Made by Make: the whole object is seen.
  if (!building) return false;
  building = false;
  OnWhole();
  if (auto* observer = dynamic_cast<ZelDevEvent*>(this)) observer->JoinObservers();
  const bool listed = !unnamed && ListAddSorted(this);
  if (listed) ZelDevEvent::NotifyDevCreated(this);
  OnRegistered();
  return listed;
}

void ZelDevice::Retire() {
  if (retired) return;
  retired = true;
  OnRetire();
  Withdraw();
  ListRemove(this);
}

// ---------------------------------------------------------------- registry
bool ZelDevice::ListAddSorted(ZelDevice* dev) {
  if (dev == nullptr) return false;
  if (std::strlen(dev->name) > NameMax) {
    Log::Msg(Log::Error, "ZelDevice", "device name too long (max %u): \"%.*s...\"", NameMax,
             static_cast<int>(NameMax), dev->name);
    return false;
  }
  MutexLock lock(RegistryMutex());
  if (dev->listed.load(std::memory_order_relaxed)) return false;
  ZelDeviceIndex::Link(dev);
  ZelDeviceIndex::Add(dev);
  dev->listed.store(true, std::memory_order_release);
  return true;
}

void ZelDevice::ListRemove(ZelDevice* dev) {
  if (dev == nullptr) return;
  MutexLock lock(RegistryMutex());
  if (!dev->listed.load(std::memory_order_relaxed)) return;
  if (!ZelDeviceIndex::Unlink(dev)) return;
  ZelDeviceIndex::Remove(dev);
  dev->listed.store(false, std::memory_order_release);
}

ZelDevice* ZelDevice::FindExisting(const char* n) {
  // A name longer than any registered one cannot match (and must not match a
  // device named after its first characters).
  if (n == nullptr) return nullptr;
  char upper[NameMax + 1];
  size_t len = 0;
  for (; n[len] != 0; ++len) {
    if (len == NameMax) return nullptr;
    upper[len] = Up(n[len]);
  }
  if (len == 0) return nullptr;
  upper[len] = 0;
  return ZelDeviceIndex::Find(upper, HashName(upper));
}

ZelDevice* ZelDevice::FindExisting(const dstr& n) {
  return n.HasText() ? FindExisting(n.c_str()) : nullptr;
}

ZelDevice* ZelDevice::FindNext(const ZelDevice* dev) {
  return dev == nullptr ? gFirst.load(std::memory_order_acquire)
                        : dev->next.load(std::memory_order_acquire);
}

ZelDevice* ZelDevice::FindOrCreate(const dstr& n) {
  if (!n.HasText() || n.c_str()[0] == 0) return nullptr;
  if (ZelDevice* dev = FindExisting(n)) return dev;
  return ZelFxDevManager::Find(n);
}

ZelDevice* ZelDevice::FindExistingLean(const char* n) {
  if (n == nullptr) return nullptr;
  str_buf<NameMax + 2> pattern;
  pattern.data()[0] = '*';
  str_buf<NameMax + 1> tail(n);
  std::strcpy(pattern.data() + 1, tail.c_str());
  ZelDevice* found = nullptr;
  int matches = 0;
  for (ZelDevice* cur = FindNext(nullptr); cur != nullptr && matches < 2; cur = FindNext(cur)) {
    if (wildcmpnc(pattern.c_str(), cur->name)) {
      found = cur;
      ++matches;
    }
  }
  return matches == 1 ? found : FindExisting(n);
}

ZelDevice* ZelDevice::FromHandle(uint32_t h) {
  std::atomic<ZelDevice*>* slot = HandleSlot(h);
  return slot == nullptr ? nullptr : slot->load(std::memory_order_acquire);
}

void ZelDevice::Rename(char* buffer, size_t size, const char* name) {
  MutexLock lock(HandleMutex());
  std::snprintf(buffer, size, "%s", name);
}

bool ZelDevice::DescribeHandle(uint32_t h, bool withSignal, int sig, char* buf, size_t size) {
  std::atomic<ZelDevice*>* slot = HandleSlot(h);
  if (slot == nullptr) return false;
  MutexLock lock(HandleMutex());
  ZelDevice const* dev = slot->load(std::memory_order_acquire);
  if (dev == nullptr) return false;
  if (withSignal)
    std::snprintf(buf, size, "%s/%s", dev->Name(), dev->SignalName(sig));
  else
    std::snprintf(buf, size, "%s", dev->Name());
  return true;
}

// ---------------------------------------------------------------- reading through inputs
namespace {
// Depth of the current thread's chain of reads through inputs.
thread_local int readDepth = 0;
}  // namespace

bool ZelDevice::ReadInput(const ZelDevice* input, int sig, double* value) {
  if (input == nullptr || readDepth >= ChainMax) return false;
  ++readDepth;
  const bool ok = input->Read(sig, value);
  --readDepth;
  return ok;
}

bool ZelDevice::ClosesCircle(ZelDevice* input) const {
  if (input == this) return true;
  if (input == nullptr) return false;
  // Every device is walked once, so devices that share inputs cost no more
  // than their number.
  std::vector<ZelDevice*> todo{input};
  std::unordered_set<const ZelDevice*> seen{input};
  while (!todo.empty()) {
    ZelDevice* dev = todo.back();
    todo.pop_back();
    for (int conn = 2; conn <= ConnectionProbeLast; ++conn) {
      const char* cn = nullptr;
      int sig = 0;
      ZelDevice* peer = dev->GetConnection(conn, &cn, &sig);
      if (cn == nullptr) break;
      if (peer == nullptr || peer == &DummyDevice) continue;
      if (peer == this) return true;
      if (seen.insert(peer).second) todo.push_back(peer);
    }
  }
  return false;
}

// ---------------------------------------------------------------- parameters
bool ZelDevice::SetParam(ZelDevice* dev, int par, double value) {
  if (dev == nullptr) return false;
  if (!dev->ParamInRange(par, value)) return false;
  // Zero has no sign: a listing or a dump shows what the configuration reads.
  if (value == 0.0) value = 0.0;
  if (!dev->SetParam(par, value)) return false;
  dev->NotifyParamChange(par, value);
  return true;
}

void ZelDevice::NotifyParamChange(int par, double value) const {
  ZelDevEvent::NotifyParamChanged(this, par, value);
}

// ---------------------------------------------------------------- numbers by name
namespace {
// Upper bound of the signal and parameter numbers searched by name.
constexpr int kNameSearchLast = 1024;
bool SameName(const char* a, const char* b) {
  return a != nullptr && b != nullptr && _stricmp(a, b) == 0;
}
}  // namespace

int ZelDevice::SignalNumber(const char* n) const {
  if (n == nullptr || SameName(n, kUndef)) return 0;
  int const last = SignalLast() < kNameSearchLast ? SignalLast() : kNameSearchLast;
  for (int sig = 1; sig <= last; ++sig)
    if (SameName(SignalName(sig), n)) return sig;
  return 0;
}

int ZelDevice::ParamNumber(const char* n) const {
  if (n == nullptr || SameName(n, kUndef)) return 0;
  int const last = ParamLast() < kNameSearchLast ? ParamLast() : kNameSearchLast;
  for (int par = 1; par <= last; ++par)
    if (SameName(ParamName(par), n)) return par;
  return 0;
}

int ZelDevice::ConnectionNumber(const char* n) {
  if (n == nullptr) return 0;
  for (int conn = 1; conn <= ConnectionProbeLast; ++conn) {
    const char* cn = nullptr;
    int peer = 0;
    GetConnection(conn, &cn, &peer);
    if (SameName(cn, n)) return conn;
  }
  return 0;
}

// ---------------------------------------------------------------- tables
namespace {
template <class Spec, class Has>
const Spec* FindRow(const ZelDeviceTables* t, std::span<const Spec> ZelDeviceTables::*rows, int num, Has has) {
  for (; t != nullptr; t = t->base)
    for (const Spec& spec : t->*rows)
      if (spec.num == num && has(spec)) return &spec;
  return nullptr;
}
constexpr auto kAnyRow = [](const auto&) { return true; };
}  // namespace

const ZelSignalSpec* ZelDeviceTables::FindSignal(int sig) const {
  return FindRow(this, &ZelDeviceTables::signals, sig, kAnyRow);
}

const ZelParamSpec* ZelDeviceTables::FindParam(int par) const {
  return FindRow(this, &ZelDeviceTables::params, par, kAnyRow);
}

const ZelSignalSpec* ZelDeviceTables::FindSignalGetter(int sig) const {
  return FindRow(this, &ZelDeviceTables::signals, sig, [](const ZelSignalSpec& s) { return s.io.get != nullptr; });
}

const ZelSignalSpec* ZelDeviceTables::FindSignalSetter(int sig) const {
  return FindRow(this, &ZelDeviceTables::signals, sig, [](const ZelSignalSpec& s) { return s.io.set != nullptr; });
}

const ZelParamSpec* ZelDeviceTables::FindParamGetter(int par) const {
  return FindRow(this, &ZelDeviceTables::params, par, [](const ZelParamSpec& s) { return s.io.get != nullptr; });
}

const ZelParamSpec* ZelDeviceTables::FindParamSetter(int par) const {
  return FindRow(this, &ZelDeviceTables::params, par, [](const ZelParamSpec& s) { return s.io.set != nullptr; });
}

namespace {
constexpr ZelSignalSpec kBaseSignals[] = {
    {kSigEnable, "Enable", kUnitBoolean, ZelAccess::ReadWrite},
    {kSigConnect, "Connect", kUnitBoolean, ZelAccess::ReadWrite},
    {kSigValue, "Value", kNoUnit, ZelAccess::ReadWrite},
};
constexpr ZelParamSpec kBaseParams[] = {
    {kParMinVal, "MinVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None},
    {kParMaxVal, "MaxVal", kUnitOfValue, 0.0, 0.0, 0.0, ZelRange::None},
};
}  // namespace

const ZelDeviceTables& ZelDevice::ClassTables() {
  static const ZelDeviceTables tables{kBaseSignals, kBaseParams, nullptr};
  return tables;
}

const ZelDeviceTables& ZelDevice::Tables() const { return ClassTables(); }

ZelAccess ZelDevice::SignalAccess(int sig) const {
  const ZelSignalSpec* spec = Tables().FindSignal(sig);
  return spec == nullptr ? ZelAccess::None : spec->access;
}

bool ZelDevice::ParamRange(int par, double* min, double* max) const {
  double def = 0.0;
  if (!DefParam(par, &def, min, max)) return false;
  *min = std::max(*min, -static_cast<double>(FLT_MAX));
  *max = std::min(*max, static_cast<double>(FLT_MAX));
  return true;
}

bool ZelDevice::ParamInRange(int par, double value) const {
  double min = 0.0, max = 0.0;
  if (!ParamRange(par, &min, &max)) return false;
  // Outside the range (or not a number): never in it. A value too small for
  // a float would be held as 0: refused, not taken as 0.
  if (value != 0.0 && static_cast<float>(value) == 0.0f) return false;
  return value >= min && value <= max;
}

// ---------------------------------------------------------------- base behaviour
const char* ZelDevice::Name() const { return name; }
uint32_t ZelDevice::Status() const { return 0; }
int ZelDevice::SignalUnit(int sig) const {
  const ZelSignalSpec* spec = Tables().FindSignal(sig);
  if (spec == nullptr || spec->unit == kUnitByRule) return kNoUnit;
  if (spec->unit == kUnitOfValue) return sig == kSigValue ? kNoUnit : SignalUnit(kSigValue);
  return spec->unit;
}

const char* ZelDevice::SignalName(int sig) const {
  const ZelSignalSpec* spec = Tables().FindSignal(sig);
  return spec == nullptr || spec->name == kNameByRule ? kUndef : spec->name;
}

bool ZelDevice::Write(int sig, double value, uint32_t time) {
  const ZelDeviceTables& t = Tables();
  const ZelSignalSpec* first = t.FindSignal(sig);
  if (first == nullptr || !ZelWritable(first->access)) return false;
  const ZelSignalSpec* spec = t.FindSignalSetter(sig);
  if (spec == nullptr || (spec->when != nullptr && !spec->when(*this))) return false;
  return spec->io.set(*this, value, time);
}

bool ZelDevice::Read(int sig, double* value) const {
  const ZelDeviceTables& t = Tables();
  const ZelSignalSpec* first = t.FindSignal(sig);
  if (first != nullptr && ZelReadable(first->access))
    if (const ZelSignalSpec* spec = t.FindSignalGetter(sig)) return spec->io.get(*this, value);
  if (sig == kSigValueAlias) return Read(kSigValue, value);
  return false;
}

bool ZelDevice::SetConnection(int, ZelDevice* dev, int) { return dev == nullptr; }

ZelDevice* ZelDevice::GetConnection(int, const char**, int* peerConn) {
  if (peerConn != nullptr) *peerConn = 0;
  return nullptr;
}

int ZelDevice::ParamUnit(int par) const {
  const ZelParamSpec* spec = Tables().FindParam(par);
  if (spec == nullptr) return kUnitInteger;
  if (spec->unit == kUnitByRule) return kNoUnit;
  if (spec->unit == kUnitOfValue) return SignalUnit(kSigValue);
  return spec->unit;
}

const char* ZelDevice::ParamName(int par) const {
  const ZelParamSpec* spec = Tables().FindParam(par);
  return spec == nullptr || spec->name == kNameByRule ? kUndef : spec->name;
}

bool ZelDevice::GetParam(int par, double* value) const {
  const ZelDeviceTables& t = Tables();
  const ZelParamSpec* first = t.FindParam(par);
  if (first != nullptr && ZelReadable(first->access))
    if (const ZelParamSpec* spec = t.FindParamGetter(par)) return spec->io.get(*this, value);
  if (value != nullptr) *value = 0.0;
  return false;
}

bool ZelDevice::DefParam(int par, double* def, double* min, double* max) const {
  const ZelParamSpec* spec = Tables().FindParam(par);
  if (spec == nullptr || spec->range != ZelRange::Fixed) return false;
  return PutParamDef(def, min, max, spec->def, spec->min, spec->max);
}

// A device signal's filter slot is found by its path "device/Signal".
bool ZelDevice::SetFilter(int sig, DigitalFilter* filter) {
  return FilterUser::SetFilter(dstr(Name()) + "/" + SignalName(sig), filter);
}

bool ZelDevice::GetFilter(int sig, DigitalFilter** filter) {
  return FilterUser::GetFilter(dstr(Name()) + "/" + SignalName(sig), filter);
}

int ZelDevice::Negotiate(int, const char*) { return -1; }
void ZelDevice::Notify(bool, int) {}
// A device without a set point takes nothing: the one who asked is told
// (the direct write returns nothing).
uint32_t ZelDevice::Drops(int) const { return 0; }

void ZelDevice::DirectWrite(double) { ZelClampNote::RecordRefusal(this, "the device takes no set point"); }
bool ZelDevice::TrigWrite(double, uint32_t) { return false; }
bool ZelDevice::DirectSet(double value) {
  ZelClampNote const note(this);
  DirectWrite(value);
  return note.Refusal() == nullptr;
}
bool ZelDevice::TrigWriteEx(double value, uint32_t time, uint32_t) { return TrigWrite(value, time); }

// A device that does not own outputs refuses every access.
bool ZelDevice::AccessTest(ZelDevice* requester, double, uint32_t&) {
  ZelElog::Send(ZelElog::Error, ZelElog::AccessRefused, requester, 3);
  return false;
}

double ZelDevice::RangeTrunc(double) { return 0.0; }
bool ZelDevice::SetParam(int par, double value) {
  const ZelDeviceTables& t = Tables();
  const ZelParamSpec* first = t.FindParam(par);
  if (first == nullptr || !ZelWritable(first->access)) return false;
  const ZelParamSpec* spec = t.FindParamSetter(par);
  if (spec == nullptr) return false;
  if (spec->when != nullptr && !spec->when(*this)) return false;
  if (spec->inRange && !ParamInRange(par, value)) return false;
  return spec->io.set(*this, value);
}
bool ZelDevice::ParamSecret(int) const { return false; }

// ---------------------------------------------------------------- filter slot
ZelFilter::ZelFilter(ZelDevice* dev, int sig, int32_t sampleRate)
    : device(dev == nullptr ? 0 : dev->Handle()), signal(sig), rate(sampleRate) {}

ZelFilter::~ZelFilter() { Leave(); }

dstr ZelFilter::Path() const {
  char text[2 * (ZelDevice::NameMax + 1)];
  if (!ZelDevice::DescribeHandle(device, true, signal, text, sizeof text)) return dstr("-/") + kUndef;
  return dstr(text);
}

int32_t ZelFilter::SampleRate() const { return rate.load(std::memory_order_relaxed); }

void ZelFilter::SetSampleRate(int32_t sampleRate) {
  rate.store(sampleRate, std::memory_order_relaxed);
}

ZelDevice* ZelFilter::GetDevice(FilterUser* user, int* sig) {
  ZelFilter* binding = dynamic_cast<ZelFilter*>(user);
  if (binding == nullptr) return nullptr;
  ZelDevice* dev = ZelDevice::FromHandle(binding->device);
  if (dev == nullptr || !dev->IsRegistered()) return nullptr;
  if (sig != nullptr) *sig = binding->signal;
  return dev;
}
