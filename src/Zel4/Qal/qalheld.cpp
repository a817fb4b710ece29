// Timed writes to another node's device that wait on this node.
#include "Zel4/Qal/qalheld.h"

#include <bit>
#include <mutex>

namespace remotewrite {

uint32_t SendAt(uint32_t time, bool stamped) { return stamped ? time - static_cast<uint32_t>(AheadMs) : time; }

bool Waits(uint32_t time, uint32_t now, bool stamped) {
  return static_cast<int32_t>(time - now) > (stamped ? AheadMs : 0);
}

}  // namespace remotewrite

using remotewrite::Before;

HeldWrites::Signal* HeldWrites::Find(unsigned index) const {
  for (const auto& s : m_signals)
    if (s->index == index) return s.get();
  return nullptr;
}

HeldWrites::Put HeldWrites::Queue(unsigned index, Kind kind, double value, uint32_t time, uint32_t now,
                                  bool stamped, uint32_t* kept) {
  if (time == 0) time = now;
  std::lock_guard<Mutex> g(m_lock);
  Signal* s = Find(index);
  if ((s == nullptr || s->queue.Empty()) && !remotewrite::Waits(time, now, stamped)) return Put::SendNow;
  if (s == nullptr) {
    // A queue that nothing waits in serves another signal.
    for (const auto& free : m_signals)
      if (free->queue.Empty()) {
        s = free.get();
        break;
      }
    if (s != nullptr) {
      s->index = index;
      ++s->epoch;
    } else if (m_signals.size() < MaxSignals) {
      m_signals.push_back(std::make_unique<Signal>(index));
      s = m_signals.back().get();
    } else {
      return Put::Full;
    }
  }
  switch (s->queue.Queue(value, time, kind)) {
    case Queue_::Put::Overwritten:
      // The value is the new writer's, and so is the way it goes.
      s->queue.Last().extra = kind;
      if (kept != nullptr) *kept = s->queue.Last().time;
      return Put::Merged;
    case Queue_::Put::Stored: return Put::Held;
    case Queue_::Put::NoRoom: break;
  }
  return Put::Full;
}

bool HeldWrites::Due(uint32_t now, bool stamped, Taken& out) {
  std::lock_guard<Mutex> g(m_lock);
  for (const auto& s : m_signals) {
    if (s->queue.Empty()) continue;
    const auto& n = s->queue.Next();
    if (Before(now, remotewrite::SendAt(n.time, stamped))) continue;
    out = Taken{s->index, n.extra, n.value, n.time, s->epoch};
    return true;
  }
  return false;
}

bool HeldWrites::TakeLate(uint32_t now, Taken& out) {
  std::lock_guard<Mutex> g(m_lock);
  for (const auto& s : m_signals) {
    if (s->queue.Empty()) continue;
    const auto& n = s->queue.Next();
    if (Before(now, n.time)) continue;
    out = Taken{s->index, n.extra, n.value, n.time, s->epoch};
    s->queue.Pop();
    return true;
  }
  return false;
}

HeldWrites::After HeldWrites::Done(const Taken& t) {
  std::lock_guard<Mutex> g(m_lock);
  Signal* s = Find(t.index);
  if (s == nullptr || s->epoch != t.epoch || s->queue.Empty()) return After::Gone;
  const auto& n = s->queue.Next();
  // Compared as stored, so that a value that is no number is one value.
  if (std::bit_cast<uint64_t>(n.value) != std::bit_cast<uint64_t>(t.value) || n.extra != t.kind)
    return After::Again;
  s->queue.Pop();
  return After::Left;
}

unsigned HeldWrites::Drop(unsigned index) {
  std::lock_guard<Mutex> g(m_lock);
  Signal* s = Find(index);
  if (s == nullptr) return 0;
  ++s->epoch;
  return s->queue.DropAll();
}

unsigned HeldWrites::DropAll() {
  std::lock_guard<Mutex> g(m_lock);
  unsigned n = 0;
  for (const auto& s : m_signals) {
    ++s->epoch;
    n += s->queue.DropAll();
  }
  return n;
}

bool HeldWrites::NextAt(bool stamped, uint32_t now, uint32_t* at) const {
  std::lock_guard<Mutex> g(m_lock);
  bool any = false;
  uint32_t best = 0;
  for (const auto& s : m_signals) {
    if (s->queue.Empty()) continue;
    uint32_t t = remotewrite::SendAt(s->queue.Next().time, stamped);
    if (Before(t, now)) t = now;
    if (!any || Before(t, best)) best = t;
    any = true;
  }
  if (any) *at = best;
  return any;
}

bool HeldWrites::Empty() const { return Pending() == 0; }

unsigned HeldWrites::Pending() const {
  std::lock_guard<Mutex> g(m_lock);
  unsigned n = 0;
  for (const auto& s : m_signals) n += s->queue.Pending();
  return n;
}
