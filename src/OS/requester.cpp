// Who the calling thread works for.
#include "OS/requester.h"

#include <atomic>

namespace {

std::atomic<uint64_t> gLastSession{0};
std::atomic<Requester::KeepHook> gKeepHook{nullptr};
thread_local Requester tCurrent;

}  // namespace

// fetch_add returns the count before its increment, so the first session is 1 and 0 keeps meaning
// no session.
uint64_t Requester::NewSession() { return gLastSession.fetch_add(1, std::memory_order_relaxed) + 1; }

Requester Requester::Current() { return tCurrent; }

void Requester::Keep(uint64_t session, bool on) {
  // Loaded once, so a concurrent SetKeepHook cannot swap the hook between the null check and the
  // call.
  KeepHook const hook = gKeepHook.load();
  if (hook != nullptr && session != 0) hook(session, on);
}

void Requester::SetKeepHook(KeepHook hook) { gKeepHook.store(hook); }

// Saving the previous requester lets nested scopes restore in reverse order.
RequesterScope::RequesterScope(Requester who) : before(tCurrent) { tCurrent = who; }

RequesterScope::~RequesterScope() { tCurrent = before; }
