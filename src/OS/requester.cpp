// Who the calling thread works for.
#include "OS/requester.h"

#include <atomic>

namespace {

std::atomic<uint64_t> gLastSession{0};
thread_local Requester tCurrent;

}  // namespace

uint64_t Requester::NewSession() { return gLastSession.fetch_add(1, std::memory_order_relaxed) + 1; }

Requester Requester::Current() { return tCurrent; }

RequesterScope::RequesterScope(Requester who) : before(tCurrent) { tCurrent = who; }

RequesterScope::~RequesterScope() { tCurrent = before; }
