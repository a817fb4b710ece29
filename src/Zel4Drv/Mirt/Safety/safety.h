// Safety and status devices of the carrier boards: the board temperature,
// the bit ports of LEDs, paint and safety outputs and the safety status, the
// enable chain, the brake releases of the TIRV-01 board with their power
// supervision, and the motor PTC trips. The board bring-up makes them once
// on the ports it creates; they live to the end of the process.
//
// Threads:
// - Read, Write, GetParam, SetParam: configuration, protocol workers, shell.
// - MonitorState: the regulator thread, while a mirror is connected.
// - CheckState: the supervision task (ZelAlarm), with the period each class
//   sets once it is whole.
// - Brake::StartJob: the medium-level job thread.
// Ports serialise their own register accesses. The brake's release state
// (mask, flag, counters) is kept under the brake's own short lock, which is
// held over register accesses only, never over an event post; its check,
// its job and its writers therefore always see one consistent state.
//
// Events: error events of module 3 (kSafetyElogModule) through Elog::Error;
// the robot number in them is the board's DeviceNet MAC id minus 4.
#pragma once

#include <atomic>
#include <cstdint>

#include "OS/alarm.h"
#include "OS/locks.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Sup/supervision.h"
#include "lib/util/sup/port.h"

// ------------------------------------------------------------------ events

// Module of the safety devices' events.
constexpr int kSafetyElogModule = 3;

namespace safetyevent {
enum Code : int {
  PtcTripped = 7090,          // "ii": motor (bit + 1), robot; a PTC input went to tripped
  BrakePowerLost = 7095,      // "i": robot; TIRV-01 brakes engaged, brake power missing
  BrakePowerFail = 7096,      // "i": robot; Mesk01/Tirv02 brake power missing on a release
  BrakeShortCircuit = 7097,   // "ii": robot, brake
  BrakeOpenCircuit = 7098,    // "ii": robot, brake
  PtcTrippedLow = 7099,       // "ii": motor (bit + 1), robot; an input went to 0 (tripped)
  BrakeUncommanded = 7260,    // "ii": robot, brake; released without a command
};
}  // namespace safetyevent

// The robot number of the events: the board's DeviceNet MAC id minus 4.
int SafetyRobotNumber();

// The integer part of a signal value as a register word's bits: not a number
// and values outside the 32-bit range give 0.
int32_t SafetyToInt(double value);

// A "MainAxisDly" value in ms: its integer part (SafetyToInt), held to 0-1000.
int32_t SafetyDelayMs(double value);

// ------------------------------------------------------------------ temperature

// Source of the board temperature. The base has no sensor: 0.0 and 0.
class TempReader {
 public:
  TempReader() = default;
  virtual ~TempReader();
  TempReader(TempReader const&) = delete;
  TempReader& operator=(TempReader const&) = delete;

  // The temperature in degrees Celsius into *celsius; 1 read, 0 not.
  virtual int GetTempCelsius(double* celsius) const;
};

// The temperature sensor behind one 16-bit FPGA word: a signed 10-bit
// reading in steps of 0.25 degrees Celsius in the word's low bits.
class FpgaTempReader : public TempReader {
 public:
  explicit FpgaTempReader(RegWord word);
  int GetTempCelsius(double* celsius) const override;  // always 1

  // Degrees Celsius of a raw word (bits 10 to 15 are ignored).
  static double Convert(WORD raw);

 private:
  RegWord word;
};

// "Board": the board temperature as signal 3 "BoardTemp", in degrees Celsius
// (unit 10) or, while parameter 3 "US-Units" is non-zero, in degrees
// Fahrenheit (unit 12). The reader is not owned and must outlive the device.
class Board : public ZelDevice {
 public:
  explicit Board(TempReader* reader);
  ~Board() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  int SignalUnit(int sig) const override;

  bool Metric() const { return metric.load(std::memory_order_acquire); }

 private:
  TempReader* reader;
  std::atomic<bool> metric{true};
};

// ------------------------------------------------------------------ bit ports

// A group of bits of a port from bit 0 on shown as a device: signal 3 is
// the whole group (unit 204), signals 4 onwards the single bits (unit 84).
// On an output device Write(3) sets the group and Write(4 + n) bit n; an
// input device refuses writes. Signals beyond the group go to the device
// base. The port is not owned and must outlive the device.
class BitPortDevice : public ZelDevice {
 public:
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  ~BitPortDevice() override;

  unsigned Width() const { return width; }
  // The group's bits.
  WORD Bits() const { return port.GetAt(0, static_cast<WORD>(width)); }

 protected:
  // Registered once Make has built the whole device.
  BitPortDevice(const char* name, Port& port, unsigned width, bool output);

  // Accessors of the derived classes' rows: the group (signal 3) and bit N
  // (signal 4 + N). An input device refuses writes.
  static constexpr ZelSignalIo GroupIo() { return {ZelCall<&BitPortDevice::Bits>::Get, &WriteGroup}; }
  template <unsigned N>
  static constexpr ZelSignalIo BitIo() {
    return {ZelBitOf<&BitPortDevice::Bits, N>, &WriteBit<N>};
  }

  Port& port;

 private:
  static bool WriteGroup(ZelDevice& dev, double value, uint32_t time);
  template <unsigned N>
  static bool WriteBit(ZelDevice& dev, double value, uint32_t) {
    BitPortDevice& b = static_cast<BitPortDevice&>(dev);
    if (!b.output) return false;
    b.port.SetBit(static_cast<WORD>(N), value != 0.0);
    return true;
  }

  const unsigned width;
  const bool output;
};

// "Led": the four user LEDs of the LOSK-05 board (DpIo word 4, bits 0-3).
class Losk04UserLed : public BitPortDevice {
 public:
  explicit Losk04UserLed(Port& port);
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
};

// "PntOut": the paint outputs of the TIRV-03 board (DigIo word 9, bits 0-5).
class Tirv02PaintOutput : public BitPortDevice {
 public:
  explicit Tirv02PaintOutput(Port& port);
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
};

// "SafOut": the safety outputs of the TIRV-03 board (DigIo word 8, bits
// 0-2). Sets "WD_OK" when made.
class Tirv02SafetyOutput : public BitPortDevice {
 public:
  explicit Tirv02SafetyOutput(Port& port);
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
};

// "SafStat": the safety status inputs of the TIRV-03 board (DigIo word 3,
// bits 0-3).
class Tirv02SafetyStatus : public BitPortDevice {
 public:
  explicit Tirv02SafetyStatus(Port& port);
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
};

// ------------------------------------------------------------------ enable chains

// "SafJeldEnaCh": a group of status bits of the safety enable chain as a
// device: signal 3 the group (unit 201), signals 4 onwards its bits (unit
// 84). Each monitor pass hands signal 3 to the mirror while one is
// connected. The port is not owned and must outlive the device.
class EnableChainDevice : public ZelInputDevice {
 public:
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  void MonitorState() override;
  ~EnableChainDevice() override;

  // The group's bits.
  WORD Value() const { return port.GetAt(first, width); }

  // Accessors of the derived classes' rows: the group (signal 3) and bit N
  // (signal 4 + N).
  static constexpr ZelSignalIo GroupIo() { return {ZelCall<&EnableChainDevice::Value>::Get}; }
  template <unsigned N>
  static constexpr ZelSignalIo BitIo() {
    return {ZelBitOf<&EnableChainDevice::Value, N>};
  }

 protected:
  // Registered once Make has built the whole device.
  EnableChainDevice(Port& port, unsigned first, unsigned width, int signalLast);

 private:
  Port& port;
  const WORD first;
  const WORD width;
};

// The enable chain of the TIRV-01 board: bits 11-15 of "PortTirvIn2" (the
// port applies the register's inversion mask), signals 3-8.
class JeldEnableChain : public EnableChainDevice {
 public:
  explicit JeldEnableChain(Port& tirvIn2);
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
};

// ------------------------------------------------------------------ TIRV-01 brakes

// "SafBrake" of the TIRV-01 board: the releases of the brakes of seven axes
// on bits 0-6 of "PortTirvOut1", released one by one (signals 4-10, a mask)
// or all at once (signal 11 "ReleaseAll": the main axes 4 and 5 at once,
// all seven "MainAxisDly" ms later, by the job "Brake"). Every 64 ms it
// checks brake power ("BRK_GOT_PWR" and "ENA_CHAIN" of "PortTirvIn2"):
// missing for six checks while a release is commanded, it engages all
// brakes, posts event 7095 and drops "TIRV_SW_OK" (output bit 7) for ten
// checks. The ports are not owned and must outlive the device.
class Brake : public ZelInputDevice, public ZelAlarm, public AlarmJob {
 public:
  static constexpr int kAxes = 7;
  static constexpr int kPowerFailChecks = 6;     // checks without power before the brakes engage
  static constexpr int kSwOkDelayChecks = 10;    // checks "TIRV_SW_OK" stays dropped
  static constexpr int32_t kCheckPeriodMs = 64;
  static constexpr WORD kReleaseAllBit = 0x80;   // in signal 3
  static constexpr WORD kSwOkBit = 7;            // output bit "TIRV_SW_OK"
  static constexpr WORD kBrakePowerBit = 8;      // input "BRK_GOT_PWR"
  static constexpr WORD kEnaChainBit = 11;       // input "ENA_CHAIN"

  Brake(Port& out, Port& in);
  ~Brake() override;
  // Cancels the brake's job, then leaves the lists.
  void OnRetire() override;

  using ZelInputDevice::Name;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 3: bit 0x80 releases all; else, while all are released, engages all and
  // answers false; else the mask. 4-10: one brake, refused while all are
  // released. 11: all released (non-zero) or all engaged. Any other signal
  // is refused.
  bool Write(int sig, double value, uint32_t time) override;
  void MonitorState() override;
  void CheckState(int32_t elapsed) override;
  // The second stage of a release of all: all seven, if still wanted.
  void StartJob() override;

  // Brake power and enable chain present (signal 1).
  bool PowerPresent() const;
  // The release outputs of the seven axes.
  WORD Releases() const { return out.GetAt(0, kAxes); }

 private:
  WORD ValueLocked() const;
  void ReleaseAllLocked();
  void EngageAllLocked();

  Port& out;
  Port& in;
  std::atomic<int32_t> mainAxisDly{150};
  mutable Mutex mx;           // the fields below and the release outputs
  WORD mask = 0;              // releases of single brakes, bits 0-6
  bool releaseAll = false;
  int powerFail = 0;          // checks without power while releasing
  int swOkDelay = 0;          // checks until "TIRV_SW_OK" comes back
};

// ------------------------------------------------------------------ PTC

// "SafPtc" of the TIRV-01 board: the motor PTC trips, bits 0-7 of
// "PortTirvIn1" and bit 14 of "PortTirvIn2" as bit 8 (1 = tripped). Every
// 800 ms each of bits 0-7 that has tripped since the last check posts event
// 7090. The ports are not owned and must outlive the device.
class Ptc : public ZelDevice, public ZelAlarm {
 public:
  static constexpr int32_t kCheckPeriodMs = 800;

  Ptc(Port& tirvIn1, Port& tirvIn2);
  ~Ptc() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  void CheckState(int32_t elapsed) override;

  WORD Value() const;

 private:
  Port& in1;
  Port& in2;
  WORD last = 0;  // bits 0-7 at the last check (supervision task only)
};

// "SafPtc" of the TIRV-03 and MESK-02 boards: 14 PTC inputs, bits 0-13 of
// one port (0 = tripped). Every 800 ms each input that has gone from 1 to 0
// since the last check posts event 7099. The port is not owned and must
// outlive the device.
class Tirv02Ptc : public ZelDevice, public ZelAlarm {
 public:
  static constexpr int32_t kCheckPeriodMs = 800;
  static constexpr WORD kInputs = 14;

  explicit Tirv02Ptc(Port& in);
  ~Tirv02Ptc() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  void CheckState(int32_t elapsed) override;

  // The inputs, bits 0-13.
  WORD Value() const { return in.GetAt(0, kInputs); }

 private:
  Port& in;
  WORD last = 0;  // inputs at the last check (supervision task only)
};
