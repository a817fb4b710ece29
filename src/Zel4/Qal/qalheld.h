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

// True when ms time a lies before b (by the sign of the difference).
inline bool Before(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
// When a write due at `time` is sent: AheadMs before it with stamps, at it
// without.
uint32_t SendAt(uint32_t time, bool stamped);
// True when a write due at time waits here at now.
bool Waits(uint32_t time, uint32_t now, bool stamped);

}  // namespace remotewrite

class HeldWrites {
 public:
  static constexpr unsigned MaxPerSignal = 64;
  static constexpr unsigned MaxSignals = 32;

  // How a write reaches the other node: command 0 (a signal write) or
  // command 1 (the owner's write of the set point).
  enum class Kind : uint8_t { Signal, Owner };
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
  };
  enum class After : uint8_t {
    Left,    // it was sent as it stands: it left the queue
    Again,   // a later write took its place meanwhile: send it again
    Gone,    // dropped meanwhile
  };

  HeldWrites() = default;
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;

  // A write to signal index due at time (0: now) at now.
  Put Queue(unsigned index, Kind kind, double value, uint32_t time, uint32_t now, bool stamped,
            uint32_t* kept = nullptr);
  // The first write whose sending time has come at now; it stays first
  // until Done. False when none.
  bool Due(uint32_t now, bool stamped, Taken& out);
  // Takes out (for good) the first write whose own time has come; false
  // when none.
  bool TakeLate(uint32_t now, Taken& out);
  After Done(const Taken& t);
  // Drops the waiting writes of signal index, or of every signal; returns
  // how many there were.
  unsigned Drop(unsigned index);
  unsigned DropAll();
  // The earliest sending time of the waiting writes; false when none.
  bool NextAt(bool stamped, uint32_t now, uint32_t* at) const;
  bool Empty() const;
  unsigned Pending() const;

 private:
  using Queue_ = SetPointQueue<Kind>;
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
};
