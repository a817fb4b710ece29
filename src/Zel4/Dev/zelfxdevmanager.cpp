// Managers of fixed devices: their list, their handlers and their lock.
#include "Zel4/Dev/zelfxdevmanager.h"

#include "OS/log.h"
#include "lib/core/lang/lang_str.h"

namespace {

// Head of the manager list. Joining and leaving take the list mutex; look-ups
// walk the links without it.
std::atomic<ZelFxDevManager*> gFirst{nullptr};

Mutex& ListMutex() {
  static Mutex* m = new Mutex;  // lives for the whole process
  return *m;
}

std::atomic<ZelFxDevManager::TimeoutHandlerFn> gTimeoutHandler{nullptr};
std::atomic<ZelFxDevManager::FindExHandlerFn> gFindExHandler{nullptr};
std::atomic<bool (*)()> gDelegateTest{nullptr};

// Reads "<prefix><decimal>/" at p; on a match moves p past it and stores the
// number. A number above limit does not match (p stays), so an impossible
// port or address never gets truncated into a wrong one.
bool CutPrefixNumber(const char*& p, const char* prefix, unsigned prefixLen, unsigned limit,
                     unsigned* value) {
  if (_strnicmp(p, prefix, prefixLen) != 0) return false;
  const char* q = p + prefixLen;
  if (*q < '0' || *q > '9') return false;
  unsigned v = 0;
  for (; *q >= '0' && *q <= '9'; ++q) {
    v = v * 10 + static_cast<unsigned>(*q - '0');
    if (v > limit) v = limit + 1;  // saturate above the limit; no overflow
  }
  if (*q != '/' || v > limit) return false;
  *value = v;
  p = q + 1;
  return true;
}

}  // namespace

ZelFxDevManager::ZelFxDevManager(const char* n) {
  if (n != nullptr) CtorFinalize(n, false);
}

ZelFxDevManager::~ZelFxDevManager() { ListRemove(this); }

bool ZelFxDevManager::Allocate(unsigned, unsigned) { return false; }

void ZelFxDevManager::CtorFinalize(const char* n, bool first) {
  MutexLock lock(ListMutex());
  if (joined) return;
  name = n;
  joined = true;
  ZelFxDevManager* head = gFirst.load(std::memory_order_relaxed);
  if (first || head == nullptr) {
    next.store(head, std::memory_order_relaxed);
    gFirst.store(this, std::memory_order_release);
    return;
  }
  ZelFxDevManager* last = head;
  for (ZelFxDevManager* m; (m = last->next.load(std::memory_order_relaxed)) != nullptr;) last = m;
  next.store(nullptr, std::memory_order_relaxed);
  last->next.store(this, std::memory_order_release);
}

void ZelFxDevManager::ListRemove(ZelFxDevManager* mgr) {
  if (mgr == nullptr) return;
  MutexLock lock(ListMutex());
  for (std::atomic<ZelFxDevManager*>* link = &gFirst;;) {
    ZelFxDevManager* cur = link->load(std::memory_order_relaxed);
    if (cur == nullptr) break;
    if (cur == mgr) {
      link->store(mgr->next.load(std::memory_order_relaxed), std::memory_order_release);
      break;
    }
    link = &cur->next;
  }
  mgr->joined = false;
}

ZelFxDevManager* ZelFxDevManager::Next(const ZelFxDevManager* mgr) {
  return mgr == nullptr ? gFirst.load(std::memory_order_acquire)
                        : mgr->next.load(std::memory_order_acquire);
}

void ZelFxDevManager::SetTimeoutHandler(TimeoutHandlerFn handler) {
  gTimeoutHandler.store(handler, std::memory_order_release);
}

ZelFxDevManager::TimeoutHandlerFn ZelFxDevManager::TimeoutHandler() {
  return gTimeoutHandler.load(std::memory_order_acquire);
}

void ZelFxDevManager::SetFindExHandler(FindExHandlerFn handler) {
  gFindExHandler.store(handler, std::memory_order_release);
}

ZelFxDevManager::FindExHandlerFn ZelFxDevManager::FindExtension() {
  return gFindExHandler.load(std::memory_order_acquire);
}

void ZelFxDevManager::SetDelegateTest(bool (*test)()) {
  gDelegateTest.store(test, std::memory_order_release);
}

bool ZelFxDevManager::IsDelegate() {
  bool (*test)() = gDelegateTest.load(std::memory_order_acquire);
  return test != nullptr && test();
}

void ZelFxDevManager::ParseAddress(const char* n, uint16_t* port, uint8_t* mac) {
  str_buf<32> text(n);
  const char* p = text.c_str();
  unsigned v = 0;
  uint16_t pt = 1;
  uint8_t ad = 255;
  if (CutPrefixNumber(p, "can", 3, 0xFFFF, &v)) pt = static_cast<uint16_t>(v);
  if (CutPrefixNumber(p, "mac", 3, 255, &v)) ad = static_cast<uint8_t>(v);
  if (port != nullptr) *port = pt;
  if (mac != nullptr) *mac = ad;
}

bool ZelFxDevManager::Lock(const dstr& lookingFor) {
  for (;;) {
    if (reentrancy.Take(0L)) return true;
    // Protocol workers never wait behind a slow hardware look-up.
    if (IsDelegate()) return false;
    Log::Msg(Log::Debug, "FxDevMan", "\"%s\" waiting for reentrancy lock (looking for : \"%s\")",
             name.c_str(), lookingFor.c_str());
    if (reentrancy.Take(LockWaitMs)) return true;
  }
}
