// Timed writes to another node's device that wait on this node.
//
// A timed write to another node carries its time as the compact stamp
// (CompactGlobalTime), which the other node reads as the moment within about
// 16 s of its own now. A write due further ahead than the stamp carries, or
// any write due later while this node's clock makes no stamps (it is not
// synchronised), waits here until it can be sent: AheadMs before its time
// with its stamp, or, without stamps, at its time as "now".
//
// HeldWrites keeps the waiting writes of one proxy, one queue per signal, by
// the rule of a timed output (setpointqueue.h): while writes to a signal
// wait, a write to it due no later than the last waiting one takes that
// one's place and keeps its time; a later one waits behind it. A signal with
// nothing waiting sends a write that the stamp carries at once. At most
// MaxPerSignal writes wait per signal, for at most MaxSignals signals at a
// time.
//
// The sender takes the first write that is due for sending (Due), sends it
// and then tells the store (Done): a write that a later one overwrote while
// it was on its way is sent again with the new value (the other node keeps
// the time and takes the value, as its own rule would); one dropped
// meanwhile is forgotten.
//
// The other node drops the writes that wait there by its device's rule (a
// disable that puts the device at rest, a direct write), which this node
// does not see. Each waiting write keeps the other node's Mark of its
// signal as it was made (the run of that node and its drop count, asked
// for by the proxy); a later mark that differs (DropStale) drops the signal's
// waiting writes as the other node dropped its own: whatever the class
// keeps on a disable (a position servo's set points) keeps its count and
// stays. A write sent ahead with its stamp waits on the other node; it is
// remembered until AheadConfirmMs after its time (SentAhead), so that a
// restart of that node before then is said here.
//
// Pure: every call is given the time and whether stamps are made; one
// mutex (a leaf) guards the queues, never held across a call out.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "OS/locks.h"
#include "Zel4/Dev/setpointqueue.h"

namespace remotewrite {

// A write that waits leaves this long before its time when it goes with its
// stamp; a write due no further ahead goes at once. The stamp reaches
// 16384 ms: the rest is room for the way there and for the two clocks.
constexpr int32_t AheadMs = 12000;
// A write whose time lies further back than this goes as "now".
constexpr int32_t OldestMs = 12000;
// While the other node cannot be reached, a waiting write is tried again
// this often until its time.
constexpr uint32_t RetryMs = 1000;
// A write sent ahead is confirmed this long after its time: the other node
// still runs the run it was sent to.
constexpr uint32_t AheadConfirmMs = 500;
// Asked again (RetryMs apart) until this long after its time, then left.
constexpr uint32_t AheadGiveUpMs = 60000;

// True when ms time a lies before b (by the sign of the difference).
inline bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
// When a write due at `time` is sent: AheadMs before it with stamps, at it
// without.
uint32_t SendAt(uint32_t time, bool stamped);
// True when a write due at time waits here at now.
bool Waits(uint32_t time, uint32_t now, bool stamped);

}  // namespace remotewrite

// The other node's word on a signal: the run (QalZelPriCmd::NodeMark) and
// its drop count (ZelDevice::Drops). Not known: not asked (a writer that
// never waits for a peer) or not answered.
struct HeldMark {
  uint32_t node = 0;
  uint32_t drops = 0;
  bool known = false;
};

class HeldWrites {
 public:
  static constexpr unsigned MaxPerSignal = 64;
  static constexpr unsigned MaxSignals = 32;
  // Writes sent ahead that are remembered at most.
  static constexpr unsigned MaxAhead = 256;

  // How a write reaches the other node: command 0 (a signal write) or
  // command 1 (the owner's write of the set point).
  enum class Kind : uint8_t { Signal, Owner };
  using Mark = HeldMark;
  // A write sent ahead that waits on the other node.
  struct Ahead {
    unsigned index = 0;
    double value = 0.0;
    uint32_t time = 0;
    uint32_t node = 0;    // the run it was sent to
    uint32_t check = 0;   // when to ask
  };
  enum class Put : uint8_t {
    SendNow,   // nothing waits for the signal and the stamp carries it
    Held,      // waits behind the writes before it
    Merged,    // took the place of the last waiting write (*kept: its time)
    Full,      // MaxPerSignal wait already, writes to MaxSignals other
               // signals wait, or no memory: refused
  };
  // A write taken for sending.
  struct Taken {
    unsigned index = 0;
    Kind kind = Kind::Signal;
    double value = 0.0;
    uint32_t time = 0;
    uint32_t epoch = 0;
    Mark mark;
  };
  enum class After : uint8_t {
    Left,    // it was sent as it stands: it left the queue
    Again,   // a later write took its place meanwhile: send it again
    Gone,    // dropped meanwhile
  };

  HeldWrites() = default;
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  // True when a write to signal index due at time (0: now) would wait at
  // now: its time lies beyond reach, or writes to the signal wait.
  bool WouldWait(unsigned index, uint32_t time, uint32_t now, bool stamped) const;
  // A write to signal index due at time (0: now) at now, with the other
  // node's mark as the write was made (one that takes a waiting write's
  // place gives it its mark).
  Put Queue(unsigned index, Kind kind, double value, uint32_t time, uint32_t now, bool stamped,
            uint32_t* kept = nullptr, const Mark& mark = Mark());
  // The other node's mark of signal index now: when a waiting write's known
  // mark differs, every write of the signal is dropped (they were made
  // before that drop) and counted (*restarted: the other node's run
  // differs); otherwise the writes without a known mark take this one.
  unsigned DropStale(unsigned index, const Mark& now, bool* restarted);
  // A signal whose waiting writes carry no known mark; false when none.
  bool Unmarked(unsigned* index) const;
  // The signals that have writes waiting (at most MaxSignals into out).
  unsigned WaitingSignals(unsigned* out) const;
  // Remembers a write sent ahead to the run node (MaxAhead at most).
  void SentAhead(unsigned index, double value, uint32_t time, uint32_t node);
  // Takes out the first write sent ahead whose check time has come.
  bool TakeAhead(uint32_t now, Ahead& out);
  // Puts a write sent ahead back to be asked about at a.check.
  void AskAgain(const Ahead& a);
  // The first write whose sending time has come at now; it stays first
  // until Done. False when none.
  bool Due(uint32_t now, bool stamped, Taken& out);
  // Takes out (for good) the first write whose own time has come; false
  // when none.
  bool TakeLate(uint32_t now, Taken& out);
  After Done(const Taken& t);
  // Drops the waiting writes of signal index, or of every signal (and the
  // writes sent ahead for it, which the other node dropped too); returns
  // how many waited here.
  unsigned Drop(unsigned index);
  unsigned DropAll();
  // The earliest sending time of the waiting writes, or check time of a
  // write sent ahead; false when none.
  bool NextAt(bool stamped, uint32_t now, uint32_t* at) const;
  bool Empty() const;
  unsigned Pending() const;

 private:
  struct Extra {
    Kind kind = Kind::Signal;
    Mark mark;
  };
  using Queue_ = SetPointQueue<Extra>;
  struct Signal {
    explicit Signal(unsigned i) : index(i), queue(MaxPerSignal) {}
    unsigned index;
    uint32_t epoch = 0;   // counts drops
    Queue_ queue;
  };
  Signal* Find(unsigned index) const;   // m_lock held

  mutable Mutex m_lock;
  // Under m_lock; at most MaxSignals, a queue left empty serves the next
  // signal that needs one.
  std::vector<std::unique_ptr<Signal>> m_signals;
  std::vector<Ahead> m_ahead;   // under m_lock
};
