// Timed writes to another node's device that wait on this node.
#include "Zel4/Qal/qalheld.h"

#include <bit>
#include <mutex>

namespace remotewrite {

// With stamps a write leaves AheadMs before its time, e.g. due at 50000 it is sent at 38000;
// without stamps it goes at its own time. The subtraction wraps with the ms clock.
uint32_t SendAt(uint32_t time, bool stamped) { return stamped ? time - static_cast<uint32_t>(AheadMs) : time; }

// The signed difference keeps this right across the clock's wrap. With stamps, now 1000 and time
// 14000 give 13000 > 12000, so the write waits; at 13000 it goes at once. Without stamps, any time
// later than now waits.
bool Waits(uint32_t time, uint32_t now, bool stamped) {
  return static_cast<int32_t>(time - now) > (stamped ? AheadMs : 0);
}

}  // namespace remotewrite

using remotewrite::Before;

// Linear scan under m_lock held by the caller; null when no queue carries this index.
HeldWrites::Signal* HeldWrites::Find(unsigned index) const {
  for (const auto& s : m_signals)
    if (s->index == index) return s.get();
  return nullptr;
}

bool HeldWrites::WouldWait(unsigned index, uint32_t time, uint32_t now, bool stamped) const {
  // A time of 0 is taken as now, so it never waits for its time alone.
  if (time == 0) time = now;
  std::lock_guard<Mutex> g(m_lock);
  const Signal* s = Find(index);
  // A signal that already has writes waiting holds every new write as well, so writes to one
  // signal never overtake each other.
  return (s != nullptr && !s->queue.Empty()) || remotewrite::Waits(time, now, stamped);
}

HeldWrites::Put HeldWrites::Queue(unsigned index, Kind kind, double value, uint32_t time, uint32_t now,
                                  bool stamped, uint32_t* kept, const Mark& mark) {
  if (time == 0) time = now;
  std::lock_guard<Mutex> g(m_lock);
  Signal* s = Find(index);
  // Fast path: nothing is looked up, reused or made when the write can go straight away.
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
      // Raising the epoch makes Done answer Gone for a Taken that still refers to the queue's
      // former signal.
      ++s->epoch;
    } else if (m_signals.size() < MaxSignals) {
      // New queues are made only while fewer than MaxSignals exist; after that only empty ones are
      // reused.
      m_signals.push_back(std::make_unique<Signal>(index));
      s = m_signals.back().get();
    } else {
      return Put::Full;
    }
  }
  switch (s->queue.Queue(value, time, Extra{kind, mark})) {
    case Queue_::Put::Overwritten:
      // The value is the new writer's, and so are the way it goes and the
      // mark it was made under.
      s->queue.Last().extra.kind = kind;
      // A merged write without a known mark keeps the mark of the write it replaced.
      if (mark.known) s->queue.Last().extra.mark = mark;
      // The waiting write keeps its own time, and that time is what *kept reports.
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
    // The write is not popped: it stays first until Done. Signals are checked in vector order, so
    // this is the first due write, not the earliest one.
    if (Before(now, remotewrite::SendAt(n.time, stamped))) continue;
    out = Taken{s->index, n.extra.kind, n.value, n.time, s->epoch, n.extra.mark};
    return true;
  }
  return false;
}

bool HeldWrites::TakeLate(uint32_t now, Taken& out) {
  std::lock_guard<Mutex> g(m_lock);
  for (const auto& s : m_signals) {
    if (s->queue.Empty()) continue;
    const auto& n = s->queue.Next();
    // Judged by the write's own time, not its sending time, and popped here for good.
    if (Before(now, n.time)) continue;
    out = Taken{s->index, n.extra.kind, n.value, n.time, s->epoch, n.extra.mark};
    s->queue.Pop();
    return true;
  }
  return false;
}

HeldWrites::After HeldWrites::Done(const Taken& t) {
  std::lock_guard<Mutex> g(m_lock);
  Signal* s = Find(t.index);
  // A changed epoch means the signal was dropped or its queue reused since Due.
  if (s == nullptr || s->epoch != t.epoch || s->queue.Empty()) return After::Gone;
  const auto& n = s->queue.Next();
  // Compared as stored, so that a value that is no number is one value.
  if (std::bit_cast<uint64_t>(n.value) != std::bit_cast<uint64_t>(t.value) || n.extra.kind != t.kind)
    return After::Again;
  s->queue.Pop();
  return After::Left;
}

// Only the first waiting write with a known mark decides. A match keeps all writes; any difference
// drops all of them, e.g. node 7/drops 3 waiting against 7/4 drops with *restarted false.
unsigned HeldWrites::DropStale(unsigned index, const Mark& now, bool* restarted) {
  *restarted = false;
  // An unknown mark proves nothing, so nothing is dropped or marked.
  if (!now.known) return 0;
  std::lock_guard<Mutex> g(m_lock);
  Signal* s = Find(index);
  if (s == nullptr || s->queue.Empty()) return 0;
  for (auto* n = s->queue.NextNode(); n != s->queue.FreeNode(); n = n->next) {
    const Mark& m = n->extra.mark;
    if (!m.known) continue;
    if (m.node == now.node && m.drops == now.drops) break;
    *restarted = m.node != now.node;
    ++s->epoch;
    return s->queue.DropAll();
  }
  for (auto* n = s->queue.NextNode(); n != s->queue.FreeNode(); n = n->next)
    if (!n->extra.mark.known) n->extra.mark = now;
  return 0;
}

bool HeldWrites::Unmarked(unsigned* index) const {
  std::lock_guard<Mutex> g(m_lock);
  for (const auto& s : m_signals)
    for (auto* n = s->queue.NextNode(); n != s->queue.FreeNode(); n = n->next)
      if (!n->extra.mark.known) {
        *index = s->index;
        return true;
      }
  return false;
}

// out must have room for MaxSignals entries.
unsigned HeldWrites::WaitingSignals(unsigned* out) const {
  std::lock_guard<Mutex> g(m_lock);
  unsigned n = 0;
  for (const auto& s : m_signals)
    if (!s->queue.Empty() && n < MaxSignals) out[n++] = s->index;
  return n;
}

void HeldWrites::SentAhead(unsigned index, double value, uint32_t time, uint32_t node) {
  std::lock_guard<Mutex> g(m_lock);
  // When the list is full the write is not remembered, and no error is given.
  if (m_ahead.size() >= MaxAhead) return;
  // The check comes AheadConfirmMs after the write's time.
  m_ahead.push_back(Ahead{index, value, time, node, time + remotewrite::AheadConfirmMs});
}

bool HeldWrites::TakeAhead(uint32_t now, Ahead& out) {
  std::lock_guard<Mutex> g(m_lock);
  for (auto it = m_ahead.begin(); it != m_ahead.end(); ++it) {
    if (Before(now, it->check)) continue;
    out = *it;
    // Erasing is safe here because the loop returns at once.
    m_ahead.erase(it);
    return true;
  }
  return false;
}

void HeldWrites::AskAgain(const Ahead& a) {
  std::lock_guard<Mutex> g(m_lock);
  if (m_ahead.size() < MaxAhead) m_ahead.push_back(a);
}

unsigned HeldWrites::Drop(unsigned index) {
  std::lock_guard<Mutex> g(m_lock);
  // The other node dropped these too, so their checks are pointless.
  std::erase_if(m_ahead, [index](const Ahead& a) { return a.index == index; });
  Signal* s = Find(index);
  if (s == nullptr) return 0;
  ++s->epoch;
  return s->queue.DropAll();
}

unsigned HeldWrites::DropAll() {
  std::lock_guard<Mutex> g(m_lock);
  m_ahead.clear();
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
    // Past times are clamped to now, so *at never lies before now.
    if (Before(t, now)) t = now;
    if (!any || Before(t, best)) best = t;
    any = true;
  }
  for (const Ahead& a : m_ahead) {
    uint32_t const t = Before(a.check, now) ? now : a.check;
    if (!any || Before(t, best)) best = t;
    any = true;
  }
  if (any) *at = best;
  return any;
}

// Counts only queued writes; entries in m_ahead do not make this false.
bool HeldWrites::Empty() const { return Pending() == 0; }

unsigned HeldWrites::Pending() const {
  std::lock_guard<Mutex> g(m_lock);
  unsigned n = 0;
  for (const auto& s : m_signals) n += s->queue.Pending();
  return n;
}
