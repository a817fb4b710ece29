// The channel devices of the RYV board: each of the three channels has a
// stepper-motor valve (RyvValve), a pressure and a differential-pressure
// sensor (RyvPS), a flow the DSP computes from them (RyvFS) and a DSP
// regulator that drives the valve to a pressure or a flow (RyvReg). All of
// them live in the channel's 58 words of the dual-port RAM and use the
// board device (ryvdev.h) for units and the service code. They are made
// through RyvDev's Create functions, which refuse channels other than 1 to
// 3 (a channel number never addresses words outside the channel areas).
//
// Channel words used here (ryvdpr::ChannelWord): 1 run mode (2 shut, 3/4
// position, 5 pressure, 6 flow regulation), 2 position set point, 3
// pressure set point, 4 flow set point, 6 actual flow, 7 actual pressure,
// 8 actual differential pressure, 10 MotorSpeed, 11 MotorStuckCnt, 12
// ActMotorPos, 13 CorrMotorPos, 14 raw motor position, 15 MotorSetpoint,
// 16 MotorComut, 17 PosErr, 18 PosCommandErr, 19/20 RawSensorX/Y, 22 valve
// status bits, 26-35 sensor factors and flow scale (fixed point), 36-47
// regulator factors (IEEE single, low word first), 48-56 motor parameters.
//
// Threads: set points arrive on the high job thread or a DirectWrite's
// thread; supervision on the supervisor task; parameters from configuration,
// protocol and shell threads. Every RAM word is written whole; the valve's
// run-mode change and shut-down edit their words under the valve's lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/locks.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "Zel4/Sup/supervision.h"
#include "Zel4Drv/Mirt/Ryv/ryvdev.h"

namespace ryvch {
constexpr unsigned kMode = 1;
constexpr unsigned kPosSet = 2;
constexpr unsigned kPressSet = 3;
constexpr unsigned kFlowSet = 4;
constexpr unsigned kFlowAct = 6;
constexpr unsigned kPressAct = 7;
constexpr unsigned kDiffAct = 8;
constexpr unsigned kMotorSpeed = 10;
constexpr unsigned kStuckCnt = 11;
constexpr unsigned kActPos = 12;
constexpr unsigned kComut = 16;
constexpr unsigned kStatus = 22;
constexpr unsigned kPressGain = 26;
constexpr unsigned kDiffGain = 30;
constexpr unsigned kScaleFac = 34;
constexpr unsigned kPressKp = 36;
constexpr unsigned kFlowKp = 42;
constexpr unsigned kMotorMin = 48;
constexpr unsigned kMotorMax = 49;
constexpr unsigned kDerrLim = 51;

constexpr uint16_t kModeShut = 2;
constexpr uint16_t kModePosition = 4;
constexpr uint16_t kModePressure = 5;
constexpr uint16_t kModeFlow = 6;
constexpr uint16_t kModeMax = 6;
constexpr uint16_t kValveStuck = 0x0001;   // status bit of signal 100
}  // namespace ryvch

class RyvValve : public ZelTrigDevice, public ZelAlarm, public RyvValveShutdown {
 public:
  enum : int {
    kSigActual = 7, kSigMode = 8, kSigActMotorPos = 9, kSigMotorComut = 13, kSigMotorSpeed = 16,
    kSigStuckCnt = 19, kSigErrorBits = 100,
  };
  static constexpr int kParMotorMin = 7;

  RyvValve(const dstr& name, RyvDev& board, unsigned channel);
  ~RyvValve() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  const char* SignalName(int sig) const override;
  int SignalUnit(int sig) const override;
  bool Read(int sig, double* value) const override;
  // The range of the run mode (pressure 0 to 10, flow 0 to 1000, else
  // MinVal to MaxVal).
  double RangeTrunc(double value) override;
  // The valve's set-point checks, on the timed and the direct path: the
  // value is clamped into the run mode's range (0 too) with warning 3214 or
  // 3215; a disabled valve refuses any value but 0 (error 3202).
  bool AdmitSetPoint(double value, double* v) override;
  void TrigNow(double value) override;
  void CheckState(int32_t elapsed) override;
  void ShutDown(bool on, int reason) override;

  // Modes above 6 are refused; the set points start at the actual position.
  bool SetRunMode(uint16_t mode);
  uint16_t RunMode() const { return Word(ryvch::kMode); }
  // Percent of the motor range; -1 as divisor for an empty range.
  double Percent(uint16_t position) const;
  unsigned Channel() const { return channel; }
  RyvDev& Board() const { return board; }

 private:
  uint16_t Word(unsigned k) const;
  void Put(unsigned k, uint16_t v) const { area.Write16(k, v); }
  int16_t Signed(unsigned k) const { return static_cast<int16_t>(Word(k)); }
  // Row accessors: channel word K as a signed number; a motor parameter in word K.
  template <unsigned K>
  static bool SignedWord(const ZelDevice& d, double* v);
  template <unsigned K>
  static constexpr ZelParamIo MotorParam();

  RyvDev& board;
  const unsigned channel;
  const FpgaArea area;
  Mutex modeMx;  // run mode, remembered mode and the set-point words together
  uint16_t savedMode = ryvch::kModePosition;
  int slotError = 0;
  int slotShutdown = 0;
  int slotLowPress = 0;
};

// A pressure (kind 0) or differential-pressure (kind 1) sensor of a channel.
// Its failure: the reading stands at the end of its word (0x7FFF or 0x8000),
// shown as status bit 0 ("SensorError #01").
class RyvPS : public ZelInputDevice, public ZelAlarm {
 public:
  static constexpr double kPressRangeBar = 10.342135;
  static constexpr double kDiffRangeMbar = 344.737854;

  RyvPS(const dstr& name, RyvDev& board, unsigned channel, int kind);
  ~RyvPS() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  const char* SignalName(int sig) const override;
  int SignalUnit(int sig) const override;
  int ParamUnit(int par) const override;
  uint32_t Status() const override;
  bool Read(int sig, double* value) const override;
  void CheckState(int32_t elapsed) override;

  bool IsDifferential() const { return kind == 1; }
  // The sensor's status bits (bit 0: failed).
  uint16_t SensorStatus() const;

 private:
  unsigned FactorWord() const { return IsDifferential() ? ryvch::kDiffGain : ryvch::kPressGain; }
  double FromBoard(double v) const { return IsDifferential() ? board.DiffPressToMbar(v) : board.PressToBar(v); }
  double ToBoard(double v) const { return IsDifferential() ? board.DiffPressFromMbar(v) : board.PressFromBar(v); }

  RyvDev& board;
  const unsigned channel;
  const int kind;
  const FpgaArea area;
  std::atomic<double> gain{0.0};
  uint16_t lastStatus = 0;     // supervisor task
  double lastOffset = 0.0;     // supervisor task
};

// The flow of a channel in Nl/min, its mean and accumulated volume over the
// monitor passes since the last reset (writing Mean or Accu resets both).
class RyvFS : public ZelInputDevice {
 public:
  static constexpr double kMaxPerScale = 1.8882069732269897;

  RyvFS(const dstr& name, RyvDev& board, unsigned channel, ZelDevice* press, ZelDevice* delta);
  ~RyvFS() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  void MonitorState() override;

 private:
  const FpgaArea area;
  ZelDevice* const press;
  ZelDevice* const delta;
  mutable Mutex mx;  // sum and count
  double sum = 0.0;
  uint32_t count = 0;
};

// The DSP's regulator of a channel: connects the valve to a pressure or a
// flow (the actual-value device's signal 3 in Nl/min) and holds the
// regulator's factors.
class RyvReg : public ZelInOutDevice {
 public:
  enum : int { kParKp = 7, kParTi = 8, kParTd = 9, kParDerrLim = 10 };

  RyvReg(const dstr& name, RyvDev& board, unsigned channel, RyvValve* valve, ZelDevice* actual);
  ~RyvReg() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  int SignalUnit(int sig) const override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  void DirectWrite(double value) override;
  void TrigSet(double value, uint32_t time) override;

  bool IsFlow() const { return flow; }
  bool Connected() const { return connected.load(std::memory_order_acquire); }

  // IEEE single at word k of the area, low word first.
  static void WriteSingle(const FpgaArea& area, unsigned k, double v);
  static double ReadSingle(const FpgaArea& area, unsigned k);

 private:
  unsigned FactorWord() const { return flow ? ryvch::kFlowKp : ryvch::kPressKp; }
  void Connect(bool on);
  // Row accessors of the factor at FactorWord() + Offset.
  template <unsigned Offset>
  static constexpr ZelParamIo FactorParam();

  RyvDev& board;
  const FpgaArea area;
  RyvValve* const valve;
  ZelDevice* const actual;
  const bool flow;
  std::atomic<bool> connected{false};
  std::atomic<double> maxBar{100.0};
};
