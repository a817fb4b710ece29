// The CPU-board FPGA's general pins and two small output modules of the
// TIRV-01 board.
//
// Up to sixteen pins serve as interrupt-capable digital inputs, pulse
// counters (one-phase or two-phase encoders) or digital outputs. The board
// bring-up makes one MirtEncManager with the masks of the pins its carrier
// wires up; the manager hands the pins out as devices are looked up:
//
//   "IntDigin" n      the n-th input pin             -> "IntDigin" n
//   "OnePhaseEnc" n   the n-th input pin             -> "OnePhaseEnc" (pin + 1)
//   "TwoPhaseEnc" n   the n-th even pin pair with an  -> "TwoPhaseEnc" (pin / 2 + 1)
//                     input pin
//   "IntDigout" n     the n-th output pin            -> "IntDigout" n
//
// A pin (pair) already taken makes nothing; pins outside both masks count
// as taken from the start.
//
// Register map of the CPU-board FPGA window used here (board byte order):
//   (p + 16) x 8   32-bit pin word of pin p: bit 31 the level; writing its
//                  low half configures the pin (2 one-phase counter, 130
//                  two-phase counter, 0x8 | 0x4 edge interrupts on);
//                  +2 the 16-bit pulse count, +4 the 32-bit time stamp of
//                  the last count change
//   18             16-bit word, bit 0x1: edge interrupts to the processor
//   0x70           32-bit FPGA time counter, 31968750 counts per second
//   116            32-bit pending-edge word: bit 2p + e is an edge of kind
//                  e (0 rising, 1 falling) of pin p; writing a bit
//                  acknowledges it
//   word 44 (48)   output block of four 16-bit words (word 48 when the
//                  board id does not come from the FPGA): +1 levels of the
//                  output pins, +2 and +3 their output enables
//
// Threads: devices are made by look-ups (shell, protocol, configuration
// threads); edges come on the "FpgaInt" task; monitor and refresh steps run
// on the regulator thread. Values shared between them are atomics or under
// short locks of their own; register accesses are single accesses or the
// window's atomic read-modify-writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "OS/locks.h"
#include "OS/task.h"
#include "Zel4Drv/Mirt/CpuFpga/edgetarget.h"
#include "Zel4Drv/Mirt/CpuFpga/fpgaedgetask.h"
#include "OS/platform/regwin.h"
#include "Zel4/Dev/zelanalog.h"
#include "Zel4/Dev/zeldigital.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "lib/util/sup/port.h"

// Offsets of the CPU-board FPGA's pin registers (bytes from the window's
// start) and their constants.
namespace mirtio {
constexpr unsigned kPins = 16;
constexpr uint32_t PinWord(unsigned pin) { return (pin + 16u) * 8u; }
constexpr uint32_t PinCount(unsigned pin) { return PinWord(pin) + 2u; }
constexpr uint32_t PinStamp(unsigned pin) { return PinWord(pin) + 4u; }
constexpr uint32_t kIntEnable = 18;           // 16-bit, bit 0x1
constexpr uint32_t kTimeCounter = 0x70;       // 32-bit
constexpr uint32_t kPending = 116;            // 32-bit, write 1 to acknowledge
constexpr uint32_t kPendingBits = 24;         // two per pin, pins 0 .. 11
constexpr uint32_t kOutBlockFpgaId = 44 * 2;  // output block, board id from the FPGA
constexpr uint32_t kOutBlockGpioId = 48 * 2;  // output block, board id from GPIO
constexpr uint32_t kLevelBit = 0x80000000u;
constexpr uint16_t kCfgOnePhase = 2;
constexpr uint16_t kCfgTwoPhase = 130;
constexpr uint16_t kCfgEdges = 0x8 | 0x4;
constexpr int64_t kTicksPerSecond = 31968750;
// Byte offset of the output block on this board.
uint32_t OutBlock();
}  // namespace mirtio

// One input pin with edge interrupts. Signals: 3 the level (1 when it
// differs from the inversion), 4 share of monitor passes active (percent),
// 5 time active (seconds, in tenths); writing 4 or 5 clears both.
// Parameter 3 "EdgeEnable" switches the pin's edge interrupts. Connection 1
// names the device that takes the edges: each edge is written to its
// signal "argument" with the edge kind (0 rising, 1 falling) as the value
// and the edge's time (ms) as the write's time.
class MirtFpgaDigin : public ZelInputDevice {
 public:
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;
  static constexpr int kParEdgeEnable = 3;

  MirtFpgaDigin(const dstr& name, zelplat::RegWindow* win, unsigned pin, bool invert);
  ~MirtFpgaDigin() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  void MonitorState() override;

  // An edge of the pin (from the interrupt task): handed to the target.
  void Edge(unsigned kind, uint32_t timeMs);
  unsigned Pin() const { return pin; }
  bool Active() const;

 private:
  zelplat::RegWindow* const win;
  const unsigned pin;
  const bool invert;
  std::atomic<bool> edgeEnable{false};
  AccuLog<unsigned int> log;
  EdgeTarget target;
};

// One output pin, a timed on/off output: output word 1's bit of the pin.
// Signals: 3 the level, 4 share of monitor passes on (percent), 5 time on
// (seconds, in tenths); writing 4 or 5 clears both.
class MirtFpgaDigout : public ZelTrigDevice {
 public:
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;

  MirtFpgaDigout(const dstr& name, zelplat::RegWindow* win, uint32_t outBlock, unsigned pin);
  ~MirtFpgaDigout() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  double RangeTrunc(double value) override;
  void MonitorState() override;
  void TrigNow(double value) override;

  bool Level() const;

 private:
  zelplat::RegWindow* const win;
  const uint32_t levelWord;
  const uint16_t bit;
  AccuLog<unsigned int> log;
};

// A pulse counter on one pin (one-phase) or a pin pair (two-phase; the
// even pin's count). Each refresh turns the count and its time stamp into a
// speed in counts per second, handed to the input filter (signal 3
// filtered, 6 unfiltered) and to the mirror. Signal 5 is the position:
// count now / phase factor - offset; writing 4 or 5 with v moves the offset
// so that 5 reads v. Parameters 1 lower limit (two-phase: a value <= 0;
// one-phase: fixed 0) and 2 upper limit (> 0).
class MirtFpgaEncoder : public ZelHwInputDevice {
 public:
  static constexpr int kSigPosition = 5;
  static constexpr int kSigRaw = 6;
  // Raw speed units: counts per second x 1024.
  static constexpr int64_t kSpeedScale = 1024;

  MirtFpgaEncoder(const dstr& name, zelplat::RegWindow* win, unsigned pin, bool twoPhase);
  ~MirtFpgaEncoder() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  bool DefParam(int par, double* def, double* min, double* max) const override;
  void RefreshInput() override;

  // Counts now: off the regulator thread the running count; on it the
  // running count, the counts since the last refresh and the movement
  // since the last count change worked out from the speed.
  int64_t CountNow() const;
  // Counts per second x 1024 of the last refresh.
  int64_t RawSpeed() const { return rawSpeed.load(std::memory_order_acquire); }
  unsigned Pin() const { return pin; }
  int PhaseFactor() const { return factor; }

 private:
  // Empty refresh cycles after which the encoder counts as standing: one
  // second of cycles.
  static int32_t StandLimit();
  // The refresh period in ms (at least 1).
  static int32_t RefreshMs();

  zelplat::RegWindow* const win;
  const unsigned pin;
  const int factor;
  // Refresh state: written by the refresh step, read by CountNow on the
  // regulator thread and by readers elsewhere.
  std::atomic<uint16_t> lastCount{0};
  std::atomic<uint32_t> lastStamp{0};
  std::atomic<int32_t> emptyCycles;
  std::atomic<int64_t> rawSpeed{0};
  std::atomic<int64_t> running{0};
  std::atomic<double> offset{0.0};
  std::atomic<double> lower;
  std::atomic<double> upper;
};

// Manager "MirtFpgaEncoder" of the CPU-board FPGA's pins. The first one
// made starts the interrupt task "FpgaInt".
class MirtEncManager : public ZelFxDevManager {
 public:
  enum Kind : int { kIntDigin = 0, kOnePhaseEnc = 1, kTwoPhaseEnc = 2, kIntDigout = 3 };

  // Clears the output block. `unused` is kept for the bring-up's calls.
  MirtEncManager(WORD inputPins, WORD inputInversion, WORD outputPins, int unused);
  // Destroys the devices it made (tests and shut-down only).
  ~MirtEncManager() override;

  ZelDevice* Create(const dstr& name) override;
  // The device of key kind and number n (from 1), made when its pin is
  // free; an existing device of that name; null otherwise.
  ZelDevice* AllocateDevice(Kind kind, unsigned n);

  WORD UsedPins() const;

 private:
  // The n-th pin (kind 2: pair) of the mask, -1 when there is none.
  static int NthPin(WORD mask, unsigned n, bool pairs);

  zelplat::RegWindow* const win;
  const uint32_t outBlock;
  const WORD inputs;
  const WORD inversion;
  const WORD outputs;
  mutable Mutex mx;  // used pins and the device list; held while a device is made
  WORD used;
  std::vector<ZelDevice*> devices;
};

// The interrupt task (fpgaedgetask.h) of "/dev/mirtio": hands every pending
// edge to the input device of its pin, then acknowledges it. One per
// process, started by the first MirtEncManager; Shutdown stops it (the
// process's exit does too).
class MirtFpgaInt : public FpgaEdgeTask {
 public:
  // Starts the task unless it runs; false when "/dev/mirtio" can't be
  // opened (after "can't open mirtio driver!\n" on standard output).
  static bool Start();
  // Stops and joins the task; a later Start makes a new one.
  static void Shutdown();
  // The running task, null when none.
  static MirtFpgaInt* Running();

  // The pin table the task delivers through: a digital input joins it
  // when it is whole and leaves it before it goes.
  static void Attach(unsigned pin, MirtFpgaDigin* dev);
  static void Detach(unsigned pin, MirtFpgaDigin* dev);

 protected:
  void Deliver(unsigned bit, uint32_t nowMs) override;
  void ReadError() override;

 private:
  MirtFpgaInt(zelplat::RegWindow* win, int fd);
};

// One channel of the Trosk analogue output module: a select word for the
// channel, then the value word (v x 4095 / range) | 0x1000, both written
// to the module's register under the register's lock (shared by the
// channels, whose outputs come from different threads: a value must never
// follow another channel's select word). A value outside 0 .. MaxVal that
// reaches the hardware is put on the nearer limit and reported in the
// log; it never stops the program.
class TroskAnout : public ZelAnout {
 public:
  TroskAnout(const dstr& name, const RegWord& reg, Mutex& regMx, unsigned channel);
  ~TroskAnout() override;
  void TrigNow(double value) override;
  WORD SelectWord() const { return select; }

 private:
  RegWord reg;
  Mutex& regMx;
  const WORD select;
};

// Manager "Trosk" of the module's four channels: "Trosk/Anout1" ..
// "Trosk/Anout4".
class TroskAnoutManager : public ZelFxDevManager {
 public:
  static constexpr unsigned kChannels = 4;

  explicit TroskAnoutManager(RegWord reg);
  ~TroskAnoutManager() override;
  ZelDevice* Create(const dstr& name) override;
  // Writes 0xC000 to the control word; the module is there when the
  // status word's top nibble then reads 7.
  static bool HwPresent(RegWord ctrl, RegWord status);

 private:
  RegWord reg;
  Mutex regMx{LockRank::Port};  // the select and value writes of one output
  Mutex mx;                     // channels; held while a channel is made
  TroskAnout* channels[kChannels] = {nullptr, nullptr, nullptr, nullptr};
};

// The Dwen digital output module: 58 outputs over four 16-bit data words
// reached through one select and one data register. Logical bit b is
// physical bit b below 26 and b + 6 from 26 on (physical bits 26..31 do
// not exist). Reads come from the shadow words; a write updates them and
// puts each changed word out: 1 << word to the select register, then the
// word to the data register, under the port's mutex.
class DwenDoPort : public Port {
 public:
  static constexpr unsigned kBits = 58;
  DwenDoPort(RegWord select, RegWord data);

  WORD GetBit(WORD idx) const override;
  WORD GetAt(WORD idx, WORD len) const override;
  void SetBit(WORD idx, bool on) override;
  void SetAt(WORD idx, WORD len, WORD value) override;
  unsigned NumBits() const { return kBits; }

  static unsigned Physical(unsigned logical) { return logical < 26 ? logical : logical + 6; }

 private:
  // Replaces the logical field and writes the changed words (under mx).
  void Put(unsigned idx, unsigned len, uint32_t value);

  RegWord select;
  RegWord data;
  mutable Mutex mx{LockRank::Port};
  WORD shadow[4] = {0, 0, 0, 0};
};
