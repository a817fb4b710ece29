// A fixed-capacity ring of items with a counting semaphore that holds the
// number of queued items, so that a reader can wait for the next one.
//
// Threads: any number of writers and readers; the ring changes under the
// queue's own leaf mutex, which is never held while waiting.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "OS/locks.h"
#include "OS/semaphore.h"

template <class T>
class FifoQueue {
 public:
  // capacity: items the ring holds (at least 1).
  explicit FifoQueue(uint32_t capacity)
      : capacity(capacity == 0 ? 1 : capacity),
        items(std::make_unique<T[]>(this->capacity)),
        queued(0, this->capacity) {}
  FifoQueue(FifoQueue const&) = delete;
  FifoQueue& operator=(FifoQueue const&) = delete;

  // Queues a copy of item; false (counted as refused) when the ring is full.
  bool Append(T const& item) {
    std::lock_guard<Mutex> lock(mx);
    if (count == capacity) {
      ++refused;
      return false;
    }
    items[writeIndex] = item;
    writeIndex = (writeIndex + 1) % capacity;
    ++count;
    if (count > maxLevel) maxLevel = count;
    queued.Signal();
    return true;
  }

  // Takes the oldest item, waiting at most timeoutMs for one (0: no wait,
  // -1: no limit); false when none came.
  bool GetNext(T& item, long timeoutMs = 0) {
    if (!queued.Wait(timeoutMs)) return false;
    std::lock_guard<Mutex> lock(mx);
    item = items[readIndex];
    readIndex = (readIndex + 1) % capacity;
    --count;
    return true;
  }

  uint32_t Capacity() const { return capacity; }
  uint32_t Count() const {
    std::lock_guard<Mutex> lock(mx);
    return count;
  }
  bool Empty() const { return Count() == 0; }
  // The highest fill level seen.
  uint32_t MaxLevel() const {
    std::lock_guard<Mutex> lock(mx);
    return maxLevel;
  }
  // Items refused because the ring was full.
  uint32_t Refused() const {
    std::lock_guard<Mutex> lock(mx);
    return refused;
  }

 private:
  uint32_t const capacity;
  std::unique_ptr<T[]> items;
  Semaphore queued;
  mutable Mutex mx;
  uint32_t writeIndex = 0;
  uint32_t readIndex = 0;
  uint32_t count = 0;
  uint32_t maxLevel = 0;
  uint32_t refused = 0;
};
