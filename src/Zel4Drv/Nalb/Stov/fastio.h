// The Stov FPGA's six fast input channels. Each serves as an interrupt
// input or as a pulse counter; two neighbouring channels (0/1, 2/3, 4/5)
// together count a two-phase encoder. The manager "FpgaEncoder" makes the
// devices as they are looked up:
//
//   "IntDigin" n      interrupt input on channel n - 1
//   "OnePhaseEnc" n   one-phase counter on channel n - 1
//   "TwoPhaseEnc" n   two-phase counter on channels 2n - 2 and 2n - 1
//
// A device whose channel is taken makes nothing; channels 6 to 15 are never
// free.
//
// Registers (byte offsets in the Stov window, board byte order):
//   44            16-bit interrupt status: bit 2 x ch + edge (edge 0 or 1);
//                 writing 1 clears a bit
//   48            32-bit free-running time counter, 99 000 000 per second
//   64 + 8 x ch   16-bit control/status: 12 edge interrupts on, 0 off,
//                 2 one-phase counter, 130 two-phase counter; bit 15 reads
//                 the input level (set: input at 0)
//   66 + 8 x ch   16-bit pulse count (wraps)
//   68 + 8 x ch   32-bit time counter at the channel's last counted edge
//
// The interrupt task "FpgaInt" (priority 50) waits in a one-byte read of
// "/dev/nalbio" and hands every edge, with the time of the wake-up in ms, to
// the interrupt input of its channel, which writes it to its target device.
//
// Threads: devices are made by look-ups (shell, protocol, configuration);
// edges come on "FpgaInt"; monitor and refresh steps run on the regulator
// thread. The channel table is under a short lock that the regulator never
// takes; device fields shared between threads are atomics; register
// accesses are single 16- or 32-bit accesses.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "OS/locks.h"
#include "OS/platform/regwin.h"
#include "OS/task.h"
#include "Zel4Drv/Mirt/CpuFpga/edgetarget.h"
#include "Zel4Drv/Mirt/CpuFpga/fpgaedgetask.h"
#include "Zel4/Dev/zeldigital.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Dev/zelinput.h"

namespace stovio {
constexpr unsigned kChannels = 6;
constexpr uint32_t kIntStatus = 44;     // 16-bit
constexpr uint32_t kTimeCounter = 48;   // 32-bit
constexpr uint32_t Control(unsigned ch) { return 64u + 8u * ch; }
constexpr uint32_t Count(unsigned ch) { return 66u + 8u * ch; }
constexpr uint32_t Stamp(unsigned ch) { return 68u + 8u * ch; }
constexpr unsigned kStatusBits = 2 * kChannels;
constexpr uint16_t kCtlEdges = 12;
constexpr uint16_t kCtlOnePhase = 2;
constexpr uint16_t kCtlTwoPhase = 130;
constexpr uint16_t kLevelLow = 0x8000;   // control bit 15: input at 0
constexpr int64_t kTicksPerSecond = 99000000;
// Channels that can never be handed out.
constexpr uint16_t kInitiallyUsed = 0xFFC0;
}  // namespace stovio

// Interrupt input "IntDigin" (channel + 1). Signals: 3 "Value" 1 while the
// input is at 1; 4 "Mean" percent of monitor passes at 1; 5 "Accu" time at 1
// in seconds (tenths); writing 4 or 5 clears both. Parameter 3
// "EdgeEnable" switches the channel's edge interrupts. Connection 1 names
// the device and signal that take the edges: each is written with the edge
// (0.0 or 1.0) as the value and its time in ms as the write's time.
class LinuxFpgaDigin : public ZelInputDevice {
 public:
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;
  static constexpr int kParEdgeEnable = 3;

  LinuxFpgaDigin(const dstr& name, zelplat::RegWindow* win, unsigned channel);
  ~LinuxFpgaDigin() override;
  void OnWhole() override;
  void OnRetire() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  void MonitorState() override;

  // An edge of the channel (interrupt task).
  void Edge(unsigned edge, uint32_t timeMs);
  unsigned Channel() const { return channel; }
  bool Value() const;
  bool EdgesOn() const { return edgeEnable.load(std::memory_order_acquire); }

 private:
  bool SetEdges(bool on);

  zelplat::RegWindow* const win;
  unsigned const channel;
  std::atomic<bool> edgeEnable{true};
  AccuLog<unsigned int> log;
  EdgeTarget target;
};

// Pulse counter "OnePhaseEnc" (channel + 1) or "TwoPhaseEnc" (channel / 2
// + 1). Each refresh turns the count and its edge time into a speed
// (counts per second x 1024), handed to the input filter (signal 3
// "Value" filtered, 6 "RawVal" unfiltered, in cycles per second) and the
// mirror. Signal 5 "Accu" is the position: count now / counts per cycle -
// offset; writing 4 or 5 with v moves the offset so that 5 reads v.
// Parameters 1 "MinVal" (two-phase only, a value <= 0) and 2 "MaxVal" (> 0).
class LinuxFpgaEncoder : public ZelHwInputDevice {
 public:
  static constexpr int kSigPosition = 5;
  static constexpr int kSigRaw = 6;
  static constexpr int64_t kSpeedScale = 1024;
  static constexpr int64_t kSpeedNumerator = stovio::kTicksPerSecond * kSpeedScale;   // 101376000000

  LinuxFpgaEncoder(const dstr& name, zelplat::RegWindow* win, unsigned channel, bool twoPhase);
  ~LinuxFpgaEncoder() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  bool DefParam(int par, double* def, double* min, double* max) const override;
  void RefreshInput() override;

  // Counts now / counts per cycle: on the regulator thread the precise
  // count (with the pulses since the last refresh and the movement since
  // the last edge worked out from the speed), elsewhere the accumulated
  // count.
  double CountNow() const;
  double AccurateCount(bool extrapolate) const;
  int64_t Speed() const { return speed.load(std::memory_order_acquire); }
  unsigned Channel() const { return channel; }
  int CountsPerCycle() const { return perCycle; }

 private:
  // Empty refresh cycles after which the encoder stands: one second of
  // refresh cycles, fixed at the first refresh.
  int32_t NullLimit() const;
  static int32_t RefreshMs();

  zelplat::RegWindow* const win;
  unsigned const channel;
  int const perCycle;
  std::atomic<double> accumulated{0.0};
  std::atomic<int32_t> speed{0};
  std::atomic<int32_t> nullCycles;
  mutable std::atomic<int32_t> nullLimit{0};
  std::atomic<uint16_t> lastCount{0};
  std::atomic<uint32_t> lastStamp{0};
  std::atomic<double> offset{0.0};
  std::atomic<double> minVal;
  std::atomic<double> maxVal{1e100};
};

// Manager "FpgaEncoder" of the six channels.
class LinuxFpgaEncManager : public ZelFxDevManager {
 public:
  enum Kind : unsigned { kIntDigin = 0, kOnePhaseEnc = 1, kTwoPhaseEnc = 2 };

  // Switches the six channels off. A null window: the Stov window.
  explicit LinuxFpgaEncManager(zelplat::RegWindow* win = nullptr);
  // Destroys the devices it made (tests only).
  ~LinuxFpgaEncManager() override;

  bool Allocate(unsigned index, unsigned kind) override { return AllocateDevice(index, kind) != nullptr; }
  // The device of that kind on channel index (two-phase: pair index); the
  // existing one of that name; null when a channel it needs is taken.
  ZelDevice* AllocateDevice(unsigned index, unsigned kind);
  ZelDevice* Create(const dstr& name) override;
  uint16_t UsedChannels() const;
  zelplat::RegWindow* Window() const { return win; }

 private:
  zelplat::RegWindow* const win;
  mutable Mutex mx;   // used channels and the device list; held while a device is made
  uint16_t used = stovio::kInitiallyUsed;
  std::vector<ZelDevice*> devices;
};

// The interrupt task (fpgaedgetask.h) of "/dev/nalbio". One per process,
// started with the first interrupt input; ends at the process's exit (or
// Shutdown).
class LinuxFpgaInt : public FpgaEdgeTask {
 public:
  // Starts the task unless it runs; false when "/dev/nalbio" can't be
  // opened (after "can't open nalbio driver!\n" on standard error).
  static bool Start(zelplat::RegWindow* win);
  // Stops and joins the task; a later Start makes a new one.
  static void Shutdown();
  static LinuxFpgaInt* Running();

  // The channel table the task delivers through: an input joins it when it
  // is whole and leaves it before it goes.
  static void Attach(unsigned channel, LinuxFpgaDigin* dev);
  static void Detach(unsigned channel, LinuxFpgaDigin* dev);

 protected:
  void Deliver(unsigned bit, uint32_t nowMs) override;
  void ReadError() override;

 private:
  LinuxFpgaInt(zelplat::RegWindow* win, int fd);
};
