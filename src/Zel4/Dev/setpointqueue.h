// The queue of timed set points: a ring of nodes, each a value, the time
// (ms of linuxHlpClockMs, compared by the sign of the difference) at which it
// is to be applied and what else its owner keeps with it (Extra). A timed
// output's triggers (zeltrigdevice.h) and a feed-forward regulator's queued
// set points (Regulators/ffwdreg.h) wait in one.
//
// Three places: the next node to take (the oldest waiting set point), the
// free node the next store fills, and the last stored node, whose value is
// the latest set point (also once it was taken or dropped). The queue is
// empty when the next and the free node are the same. A store that finds the
// ring full links in one new node after the free one; nodes are freed only
// with the queue. A bounded queue holds at most that many waiting set
// points.
//
// Timed writes follow one rule (Queue): while set points wait, a write whose
// time is not after the last stored one's takes that node's place: the node
// takes the new value and keeps its time. Otherwise the write is stored.
//
// Not thread-safe: the owner guards the queue and its nodes with a mutex of
// its own.
#pragma once

#include <cstdint>
#include <new>

template <class Extra>
class SetPointQueue {
 public:
  struct Node {
    double value;
    uint32_t time;
    Extra extra;
    Node* next;
  };
  enum class Put : uint8_t {
    Stored,        // a new node waits
    Overwritten,   // the last stored node took the value and kept its time
    NoRoom,        // full (bounded) or no memory: nothing changed
  };

  // maxPending 0: no bound.
  explicit SetPointQueue(unsigned maxPending = 0) : max(maxPending) {
    Node* n = new Node{0.0, 0, Extra{}, nullptr};
    n->next = n;
    next = free = last = n;
  }
  ~SetPointQueue() {
    Node* n = next->next;
    while (n != next) {
      Node* after = n->next;
      delete n;
      n = after;
    }
    delete next;
  }
  SetPointQueue(SetPointQueue const&) = delete;
  SetPointQueue& operator=(SetPointQueue const&) = delete;

  bool Empty() const { return next == free; }
  unsigned Pending() const {
    unsigned n = 0;
    for (const Node* p = next; p != free; p = p->next) ++n;
    return n;
  }
  // Nodes in the ring, the free one included.
  unsigned Size() const { return size; }

  // The oldest waiting set point (only while not Empty).
  Node& Next() { return *next; }
  const Node& Next() const { return *next; }
  // The last stored node: its value is the latest set point.
  Node& Last() { return *last; }
  const Node& Last() const { return *last; }
  // Positions for a reader that follows the nodes taken (a learner that
  // waits for their feedback): the next node to take and the free node.
  Node* NextNode() const { return next; }
  Node* FreeNode() const { return free; }

  // A timed write by the rule above. keep: the first node a store must not
  // reuse (null: the next node to take).
  Put Queue(double value, uint32_t time, const Extra& extra, const Node* keep = nullptr) {
    if (!Empty() && static_cast<int32_t>(time - last->time) <= 0) {
      last->value = value;
      return Put::Overwritten;
    }
    return Store(value, time, extra, keep) ? Put::Stored : Put::NoRoom;
  }

  // Stores a set point after the last one, whatever its time; false when
  // the queue is full (bounded) or no memory is left.
  bool Store(double value, uint32_t time, const Extra& extra, const Node* keep = nullptr) {
    if (free->next == (keep != nullptr ? keep : next)) {
      // The free node must stay free: n waiting set points need n + 1 nodes.
      if (max != 0 && size > max) return false;
      Node* n = new (std::nothrow) Node{0.0, 0, Extra{}, free->next};
      if (n == nullptr) return false;
      free->next = n;
      ++size;
    }
    free->value = value;
    free->time = time;
    free->extra = extra;
    last = free;
    free = free->next;
    return true;
  }

  // Takes the next node (only while not Empty); it stays readable until a
  // store reuses it.
  void Pop() { next = next->next; }
  // Drops every waiting set point; returns how many there were.
  unsigned DropAll() {
    const unsigned n = Pending();
    next = free;
    return n;
  }

 private:
  const unsigned max;
  unsigned size = 1;
  Node* next;
  Node* free;
  Node* last;
};
