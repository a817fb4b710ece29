// Reset-handler chain and the board reset.
#include "sysutil/USERCMD/reset.h"

#include <atomic>
#include <mutex>
#include <new>

#include "OS/log.h"
#include "lib/core/sys/system.h"
#include "OS/locks.h"

struct ResetChainEntry {
  ResetHandler handler;
  std::atomic<ResetChainEntry*> next{nullptr};
};

namespace {

// Entries are never removed, so ResetSystem walks the chain without the
// lock (a handler may itself install another one).
std::atomic<ResetChainEntry*> chainHead{nullptr};

Mutex& ChainLock() {
  static Mutex m;
  return m;
}

std::atomic<BspResetHook> bspHook{nullptr};

// The chain's last handler: the board support's reset once it has started.
void BspResetHandler(int reason) {
  if (BspResetHook const hook = bspHook.load())
    hook(reason);
  else
    BspReset(reason == 0 ? 1 : 0);
}

}  // namespace

ResetChainEntry* ResetHandlerInstall(ResetHandler handler, int atEnd) {
  if (handler == nullptr) return nullptr;
  ResetChainEntry* e = new (std::nothrow) ResetChainEntry;
  if (e == nullptr) return nullptr;
  e->handler = handler;
  std::lock_guard<Mutex> g(ChainLock());
  if (atEnd) {
    std::atomic<ResetChainEntry*>* link = &chainHead;
    while (ResetChainEntry* at = link->load(std::memory_order_acquire)) link = &at->next;
    link->store(e, std::memory_order_release);
  } else {
    e->next.store(chainHead.load(std::memory_order_acquire), std::memory_order_relaxed);
    chainHead.store(e, std::memory_order_release);
  }
  return e;
}

void ResetSystem(int reason) {
  for (ResetChainEntry* e = chainHead.load(std::memory_order_acquire); e != nullptr;
       e = e->next.load(std::memory_order_acquire))
    e->handler(reason);
}

void BspResetEnable() {
  static std::once_flag once;
  std::call_once(once, [] { ResetHandlerInstall(BspResetHandler, 1); });
}

void SetBspResetHook(BspResetHook hook) { bspHook.store(hook); }

void BspReset(int cold) {
  Log::Msg(Log::Info, "bsp", "%s reset", cold ? "cold" : "warm");
  System::RunBoardProgram("reboot -f", nullptr);
}
