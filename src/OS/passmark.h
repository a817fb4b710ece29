// Marks the passes of one thread over a list that others join and leave
// without stopping the passes: an object leaving the list waits until no
// pass still stands on it. One thread runs the passes of a list at a time
// (the regulator or the supervisor thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

class PassMark {
 public:
  void Begin() {
    walker.store(std::this_thread::get_id(), std::memory_order_relaxed);
    seq.fetch_add(1, std::memory_order_seq_cst);
  }
  void End() {
    seq.fetch_add(1, std::memory_order_seq_cst);
    walker.store(std::thread::id(), std::memory_order_relaxed);
  }
  // Returns once the pass running now (if any) has ended; from inside that
  // pass it returns at once.
  void WaitIdle() const {
    uint32_t s = seq.load(std::memory_order_seq_cst);
    if ((s & 1u) == 0) return;
    if (walker.load(std::memory_order_relaxed) == std::this_thread::get_id()) return;
    while (seq.load(std::memory_order_seq_cst) == s) std::this_thread::yield();
  }

 private:
  std::atomic<uint32_t> seq{0};
  std::atomic<std::thread::id> walker{};
};
