// What the boards' FPGA interrupt tasks share: a thread that waits in a
// one-byte read of the board's interrupt driver ("/dev/mirtio", "/dev/nalbio")
// and then hands every set bit of the FPGA's edge-status word to its board's
// devices, acknowledging each bit by writing it back, until the word reads
// 0. A stop request (Stop) wakes the wait through a pipe of its own, so the
// thread ends at once even while no edge comes.
//
// A status word that reads the same after kStuckRounds rounds of
// acknowledgements in a row, or is still not clear after kMaxRounds rounds
// of one wake-up, counts as stuck (a dead FPGA reads all ones): it is
// reported and the task pauses 1000 ms instead of spinning at its priority.
// So does a failed read of the driver.
//
// The board's class provides the delivery of one bit and the message of a
// failed read, and releases the thread at the end of its constructor.
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/platform/regwin.h"
#include "OS/task.h"

class FpgaEdgeTask : public Task {
 public:
  // Where the edge-status word lies: byte offset, width in bytes (2 or 4)
  // and the number of its bits that carry edges (from bit 0).
  struct StatusWord {
    uint32_t offset;
    unsigned width;
    unsigned bits;
  };
  static constexpr int kStuckRounds = 64;
  static constexpr int kMaxRounds = 4096;

  // Edges handed on (and acknowledged) since the task started.
  uint32_t Interrupts() const { return interrupts.load(std::memory_order_acquire); }
  // Wake-ups whose status did not clear.
  uint32_t StuckRounds() const { return stuck.load(std::memory_order_acquire); }
  // True once Main has returned.
  bool Ended() const { return ended.load(std::memory_order_acquire); }

  // Asks the task to end and waits up to waitMs for it; true when it ended
  // (then it may be deleted).
  bool Stop(int waitMs);

  void Main() override;
  // Joins the thread, closes the driver and the pipe: only after Stop.
  ~FpgaEdgeTask() override;

 protected:
  // Takes over the driver's descriptor; false from Opened when the wake-up
  // pipe could not be made.
  FpgaEdgeTask(const char* name, int priority, zelplat::RegWindow* win, int fd, StatusWord status);
  bool Opened() const { return wakeRead >= 0; }
  zelplat::RegWindow* Window() const { return win; }

  // Hands the edge of status bit `bit` on, with the time of the wake-up.
  virtual void Deliver(unsigned bit, uint32_t nowMs) = 0;
  // Tells of a failed read of the driver.
  virtual void ReadError() = 0;

 private:
  bool PauseMs(int ms);
  bool Drain();
  uint32_t ReadStatus(bool* ok) const;

  zelplat::RegWindow* const win;
  int const fd;
  int wakeRead = -1;
  int wakeWrite = -1;
  StatusWord const status;
  std::atomic<bool> stopping{false};
  std::atomic<bool> ended{false};
  std::atomic<uint32_t> interrupts{0};
  std::atomic<uint32_t> stuck{0};
};
