// Simulated board: the front LEDs 0 .. 7, kept in this process and, when
// the setting ZEL_SIM_LED_FILE names a file, shown in that file as one line
// of eight '0' / '1' characters (LED 0 first). When ZEL_SIM_LED_LOG names a
// file, every change is appended to it as "<ms> <led> <0|1>" (milliseconds of
// the monotonic clock), in the order of the changes.
#include "OS/platform/platform.h"
#include "sim_settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace zelplat {
namespace {

constexpr int kSimFrontLedCount = 8;

std::mutex ledMutex;
uint8_t ledBits = 0;   // bit n: LED n on

// Writes the line to a file beside the target and renames it over the
// target, so that a reader sees the old line or the new one, never a part.
// Under ledMutex: the writes follow the changes in order.
void WriteLedFile(std::string const& file, uint8_t bits) {
  char line[kSimFrontLedCount + 1];
  for (int i = 0; i < kSimFrontLedCount; ++i) line[i] = (bits >> i) & 1 ? '1' : '0';
  line[kSimFrontLedCount] = '\n';
  std::string tmp = file + ".tmp";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  bool ok = write(fd, line, sizeof line) == static_cast<ssize_t>(sizeof line);
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), file.c_str()) != 0) unlink(tmp.c_str());
}

void AppendLedLog(std::string const& file, int led, bool on) {
  int fd = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  unsigned long long const ms = static_cast<unsigned long long>(t.tv_sec) * 1000u + static_cast<unsigned long long>(t.tv_nsec) / 1000000u;
  char line[48];
  int const n = snprintf(line, sizeof line, "%llu %d %d\n", ms, led, on ? 1 : 0);
  if (n > 0) (void)!write(fd, line, static_cast<size_t>(n));
  close(fd);
}

}  // namespace

int FrontLedSet(int led, int on) {
  if (led < 0 || led >= kSimFrontLedCount) return -1;
  std::string file = SimSetting("ZEL_SIM_LED_FILE");
  std::string log = SimSetting("ZEL_SIM_LED_LOG");
  std::lock_guard<std::mutex> lk(ledMutex);
  uint8_t bit = static_cast<uint8_t>(1u << led);
  uint8_t next = on ? (ledBits | bit) : (ledBits & ~bit);
  bool changed = next != ledBits;
  ledBits = next;
  if (changed && !file.empty()) WriteLedFile(file, ledBits);
  if (changed && !log.empty()) AppendLedLog(log, led, on != 0);
  return 0;
}

uint8_t SimFrontLeds() {
  std::lock_guard<std::mutex> lk(ledMutex);
  return ledBits;
}

}  // namespace zelplat
