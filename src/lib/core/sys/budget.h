// A total that many holders share (the item lines of all index tables, the
// definitions of all event catchers): each holder's part is counted once,
// and a holder grows its part only within what the others leave.
//
// Threads: any thread; a holder's part is read and changed only under the
// budget's lock, through these calls.
#pragma once

#include <cstdint>

#include "OS/locks.h"

class SharedBudget {
 public:
  explicit SharedBudget(uint32_t total) : total(total) {}
  SharedBudget(const SharedBudget&) = delete;
  SharedBudget& operator=(const SharedBudget&) = delete;

  uint32_t Total() const { return total; }
  uint32_t Taken() const;
  // What a holder of held may hold in all: the total less the others' parts.
  uint32_t Room(uint32_t held) const;
  // Makes sure that n fits the holder's part before a load: a part smaller
  // than n grows to n (a larger one stays until Set, once the load is in).
  // False, with nothing taken, when n is more than Room(held); *room then
  // tells what was free.
  bool Reserve(uint32_t& held, uint32_t n, uint32_t* room);
  // Sets the holder's part to n (0 gives it back).
  void Set(uint32_t& held, uint32_t n);

 private:
  mutable Mutex lock;
  const uint32_t total;
  uint32_t taken = 0;
};
