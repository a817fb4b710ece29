/*
 * Each call holds the lock and works out the other holders' sum as taken less the caller's held
 * part, so a holder's own part never counts against itself.
 */
#include "lib/core/sys/budget.h"

#include <mutex>

uint32_t SharedBudget::Taken() const {
  std::lock_guard<Mutex> g(lock);
  return taken;
}

uint32_t SharedBudget::Room(uint32_t held) const {
  std::lock_guard<Mutex> g(lock);
  return total - (taken - held);
}

bool SharedBudget::Reserve(uint32_t& held, uint32_t n, uint32_t* room) {
  std::lock_guard<Mutex> g(lock);
  uint32_t const others = taken - held;
  uint32_t const free = total - others;
  if (room != nullptr) *room = free;
  if (n > free) return false;
  if (n > held) {
    // With total 100, taken 70 and held 30: others is 40 and free is 60, so n = 50 fits, taken
    // becomes 90 and held becomes 50.
    taken = others + n;
    held = n;
  }
  return true;
}

void SharedBudget::Set(uint32_t& held, uint32_t n) {
  std::lock_guard<Mutex> g(lock);
  taken = taken - held + n;
  held = n;
}
