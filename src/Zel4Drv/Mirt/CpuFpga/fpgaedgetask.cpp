/*
 * Drives a board's FPGA edge thread. Main polls the driver and a wake-up pipe, reads one byte from
 * the driver, then Drain hands each set status bit to the board's Deliver and writes that bit back
 * until the word reads 0. Stop sets the stop flag and writes to the pipe so the poll returns. The
 * destructor joins the thread before closing. A failed driver read or a stuck word leads to a 1000
 * ms pause, which a stop cuts short.
 */
#include "Zel4Drv/Mirt/CpuFpga/fpgaedgetask.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "OS/clock.h"
#include "OS/log.h"
#include "OS/threads.h"

FpgaEdgeTask::FpgaEdgeTask(const char* name, int priority, zelplat::RegWindow* w, int f, StatusWord s)
    : Task(name, priority, 0), win(w), fd(f), status(s) {
  int wake[2];
  // When pipe2 fails, both ends stay -1 and Opened is false.
  if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeRead = wake[0];
    wakeWrite = wake[1];
  }
}

FpgaEdgeTask::~FpgaEdgeTask() {
  WaitFinished();
  close(fd);
  if (wakeRead >= 0) close(wakeRead);
  if (wakeWrite >= 0) close(wakeWrite);
}

bool FpgaEdgeTask::Stop(int waitMs) {
  stopping.store(true);
  char const b = 1;
  // The byte is never read, so the pipe stays readable and every later poll returns at once, with
  // stopping already set.
  if (wakeWrite >= 0) (void)!write(wakeWrite, &b, 1);
  for (int waited = 0; !Ended() && waited < waitMs; ++waited) usleep(1000);
  return Ended();
}

bool FpgaEdgeTask::PauseMs(int ms) {
  pollfd p{wakeRead, POLLIN, 0};
  while (!stopping.load()) {
    int const r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    break;
  }
  return stopping.load();
}

uint32_t FpgaEdgeTask::ReadStatus(bool* ok) const {
  if (status.width == 2) {
    uint16_t v = 0;
    *ok = win->Read16(status.offset, &v);
    return v;
  }
  uint32_t v = 0;
  *ok = win->Read32(status.offset, &v);
  return v;
}

bool FpgaEdgeTask::Drain() {
  // A shift by 32 would be undefined, so 32 bits take the full mask. 20 bits give 0xFFFFF.
  uint32_t const mask = status.bits >= 32 ? 0xFFFFFFFFu : (1u << status.bits) - 1u;
  uint32_t previous = 0;
  int same = 0;
  for (int round = 0; round < kMaxRounds; ++round) {
    bool ok = false;
    uint32_t const word = ReadStatus(&ok) & mask;
    if (!ok || word == 0) return true;
    // Edges acknowledged a moment ago that read set again, round after
    // round: the acknowledgement does not reach the FPGA.
    same = word == previous ? same + 1 : 0;
    if (same >= kStuckRounds) return false;
    previous = word;
    uint32_t const now = linuxHlpClockMs();
    for (unsigned bit = 0; bit < status.bits; ++bit) {
      uint32_t const m = 1u << bit;
      if ((word & m) == 0) continue;
      Deliver(bit, now);
      if (status.width == 2)
        win->Write16(status.offset, static_cast<uint16_t>(m));
      else
        win->Write32(status.offset, m);
      interrupts.fetch_add(1, std::memory_order_acq_rel);
    }
  }
  return false;
}

void FpgaEdgeTask::Main() {
  while (!stopping.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    int r;
    {
      block_state b("read(driver)");
      r = poll(fds, 2, -1);
    }
    if (stopping.load()) break;
    if (r < 0 && errno == EINTR) continue;
    ssize_t n = -1;
    if (r > 0 && fds[0].revents != 0) {
      unsigned char byte;
      n = read(fd, &byte, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    } else if (r > 0) {
      continue;   // only the wake-up pipe
    }
    // n is still -1 when poll failed with an error other than EINTR, so that also counts as a
    // failed read.
    if (n != 1) {
      // A driver that fails (or is gone) would otherwise be read again at
      // once, at this task's priority, for ever.
      ReadError();
      if (PauseMs(1000)) break;
      continue;
    }
    if (!Drain()) {
      stuck.fetch_add(1, std::memory_order_acq_rel);
      Log::Msg(Log::Error, "FpgaInt", "pending edges do not clear");
      if (PauseMs(1000)) break;
    }
  }
  // Set last with release order, so once Ended reads true the object may be deleted.
  ended.store(true, std::memory_order_release);
}
