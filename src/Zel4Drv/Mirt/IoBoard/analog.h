// Analog channels of the I/O boards: the Gwin board (8 inputs, 4 outputs),
// the Losk04 board (16 inputs, 12 outputs) and the Tirv02 board (24 inputs,
// 16 outputs). The channels live in 16-bit words of the board's FPGA
// (iofpga.h); each channel converts between its word and the engineering
// value (volts, milliamperes, or on the Tirv02 board's current inputs the
// unit 9 of the domain).
//
// Each board has an input manager and an output manager, named "Anin" and
// "Anout", that make the channel devices "Anin<n>" and "Anout<n>" (n from
// 1) the first time such a name is looked up. A manager refuses a number
// beyond the board's channels and a channel whose FPGA area is not mapped.
//
// Conversions (raw = the word as a signed 16-bit number):
//   Gwin in:    raw below 0 reads 0; value = raw x 10.24 / 32767
//   Gwin out:   raw = value x 16383 / (10 x f), f = 2 for mA, else 1,
//               into bits 1-14 of the word
//   Losk04 in:  volts: raw x 10 / 32767 x 1.017 + 0.04;
//               mA: (raw >> 1) x 20 / 16383 x 1.017 + 0.08
//   Losk04 out: raw = value x 16383 / (10 V or 20 mA); the word is
//               ((raw x 2) & 0xFFFE) ^ 0x8000 (offset binary)
//   Tirv02 in:  raw below 0 reads 0; channels 1-8 (current inputs with an
//               offset DAC): FS - FS x raw / 32767; 9-24: raw x 10.24 / 32767
//   Tirv02 out: raw = value x 4095 / (FS x f), f = 2 for mA, else 1, into
//               bits 3-14 of the word
// An output value that the word cannot hold (a timed value that fires after
// the range was narrowed, a direct write that is not a number) is limited to
// what the word holds, and a clip warning (3214 above, 3215 below) is posted
// for signal 3; a value that is not a number puts 0 out.
//
// Threads: names are looked up (and channels made) by shell, protocol and
// configuration threads, under the manager's lock. RefreshInput runs on the
// regulator thread, TrigNow on the high job thread or in a DirectWrite's
// thread (zeltrigdevice.h). Output words are written through the shared
// HwDoPort of each word, so channels and other users of the same word never
// lose each other's bits. Parameters are atomic words; the Losk04 output's
// range rules (parameters 1, 2, 7) run under a lock of the channel that no
// regulator or job thread takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "OS/locks.h"
#include "Zel4/Dev/zelanalog.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4Drv/Bsp/fpgaarea.h"
#include "lib/util/sup/port.h"

// Channels per board.
constexpr unsigned kGwinAninCount = 8;
constexpr unsigned kGwinAnoutCount = 4;
constexpr unsigned kLosk04AninCount = 16;
constexpr unsigned kLosk04AnoutCount = 12;
constexpr unsigned kTirv02AninCount = 24;
constexpr unsigned kTirv02AnoutCount = 16;

// ---------------------------------------------------------------- Gwin

class GwinAnin : public ZelAnin {
 public:
  GwinAnin(const dstr& name, const RegWord& word);
  ~GwinAnin() override;
  void RefreshInput() override;

 private:
  HwDiPort port;
};

// Output range 0 to "MaxVal" (full scale 10 V or 20 mA).
class GwinAnout : public ZelAnout {
 public:
  GwinAnout(const dstr& name, const RegWord& word);
  ~GwinAnout() override;
  void TrigNow(double value) override;

 private:
  HwDoPort* port;
};

// ---------------------------------------------------------------- Losk04

// "MinVal" reads -10 in volts and 0 in milliamperes.
class Losk04Anin : public ZelAnin {
 public:
  static constexpr double kGain = 1.017;
  static constexpr double kOffset = 0.04;

  Losk04Anin(const dstr& name, const RegWord& word);
  ~Losk04Anin() override;
  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  void RefreshInput() override;

 private:
  HwDiPort port;
};

// A bipolar voltage (-10 to 10 V) or current (0 to 20 mA) output. The
// range is chosen by bit index of the board's range-select port (1 current).
// Parameter 7 "Current": a change of range sets the range bit and "MinVal"
// (0 mA or -10 V) before the base switches the unit and "MaxVal". "MinVal":
// reset to the range's lowest value first, then accepted for lowest <= v <
// "MaxVal" (an output below v is driven to v first); true when it holds v
// afterwards.
class Losk04Anout : public ZelAnout {
 public:
  static constexpr double kVoltMin = -10.0;

  Losk04Anout(const dstr& name, const RegWord& word, Port& rangeSelect, unsigned index);
  ~Losk04Anout() override;
  bool DefParam(int par, double* def, double* min, double* max) const override;
  bool SetParam(int par, double value) override;
  void TrigNow(double value) override;

 private:
  bool IsCurrent() const { return Unit() == kUnitMilliamp; }

  HwDoPort* port;
  Port& rangeSelect;
  const unsigned index;
  Mutex rangeMx;  // the range rules of SetParam
};

// ---------------------------------------------------------------- Tirv02

// Channels 1-8 measure a current through an offset DAC (bits 7-14 of an
// output word): unit 9, full scale 124 (board variant 1) or 138 (else),
// "MaxVal" 100, parameter 4 "OffsetAdj" (-100 to 100) moves the DAC.
// Channels 9-24 are voltage inputs (full scale 10.24) without "OffsetAdj".
// "MinVal" reads 0 on all; parameter 3 "Current" is not offered.
class Tirv02Anin : public ZelAnin {
 public:
  static constexpr int kParOffsetAdj = 4;
  static constexpr unsigned kDacChannels = 8;
  static constexpr ZelUnit kCurrentUnit = 9;

  // dacWord is used by channels 1-8 only.
  Tirv02Anin(const dstr& name, const RegWord& word, const RegWord& dacWord, unsigned channel, int variant);
  ~Tirv02Anin() override;

  static const ZelDeviceTables& ClassTables();
  static const ZelDeviceTables& DacTables();
  const ZelDeviceTables& Tables() const override { return HasDac() ? DacTables() : ClassTables(); }
  int SignalUnit(int sig) const override;
  void RefreshInput() override;

  bool HasDac() const { return channel <= kDacChannels; }
  double FullScale() const { return fullScale; }
  // The DAC word for an offset: (divisor / 2 - offset) x 255 / divisor,
  // truncated toward zero, limited to 0..255.
  uint16_t DacFor(double offset) const;

 private:
  HwDiPort port;
  HwDoPort* dac;           // channels 1-8, else null
  const unsigned channel;  // 1..24
  const double fullScale;
  const double divisor;
  std::atomic<double> offsetAdj{0.0};
  Mutex offsetMx;  // the DAC word and offsetAdj change together
};

// Full scale by channel: 1-4 10.19, 5-8 11.28, 9-12 12.56, 13-16 10.19.
// Only channels 1-4 offer parameter 7 "Current"; channels 5-8 are current
// outputs from construction, 9-16 voltage outputs.
class Tirv02Anout : public ZelAnout {
 public:
  Tirv02Anout(const dstr& name, const RegWord& word, unsigned channel);
  ~Tirv02Anout() override;

  static const ZelDeviceTables& FixedRangeTables();
  const ZelDeviceTables& Tables() const override {
    return RangeSelectable() ? ZelAnout::ClassTables() : FixedRangeTables();
  }
  // The base answers "Current" in code: refused here on a fixed range.
  bool SetParam(int par, double value) override;
  void TrigNow(double value) override;

  bool RangeSelectable() const { return channel <= 4; }
  double FullScale() const { return fullScale; }

 private:
  HwDoPort* port;
  const unsigned channel;  // 1..16
  const double fullScale;
};

// ---------------------------------------------------------------- managers

// What the six managers share: the name of their channels ("Anin" or
// "Anout" and the number), the channel count, and the channels made (owned:
// destroyed with the manager, which the board never does; tests do).
class IoAnalogManager : public ZelFxDevManager {
 public:
  ~IoAnalogManager() override;

  // The channels index .. index + count - 1 (at least one); true when all
  // of them exist afterwards.
  bool Allocate(unsigned index, unsigned count) override;
  // The channel of that index (0-based), made when needed; an existing
  // device of its name as it is; null beyond the channels or without the
  // FPGA area.
  ZelDevice* AllocateDevice(unsigned index);
  // "<word><n>" with n from 1 (word compared ignoring case); null for any
  // other name.
  ZelDevice* Create(const dstr& name) override;

  unsigned Channels() const { return channels; }
  const char* Word() const { return word; }

 protected:
  // Joins no list: the most-derived constructor calls CtorFinalize(word).
  IoAnalogManager(const char* word, unsigned channels);
  // The FPGA areas the channel of index needs are mapped.
  virtual bool Present(unsigned index) const = 0;
  virtual ZelDevice* Make(const dstr& name, unsigned index) = 0;

 private:
  const char* const word;
  const unsigned channels;
  Mutex mx;  // devices; held while a channel is made
  std::vector<ZelDevice*> devices;
};

class GwinAninManager : public IoAnalogManager {
 public:
  GwinAninManager();                             // on GwinFpgaInterface's inputs
  explicit GwinAninManager(const FpgaArea& input);
  ~GwinAninManager() override;

 protected:
  bool Present(unsigned index) const override;
  ZelDevice* Make(const dstr& name, unsigned index) override;

 private:
  FpgaArea input;
};

class GwinAnoutManager : public IoAnalogManager {
 public:
  GwinAnoutManager();
  explicit GwinAnoutManager(const FpgaArea& output);
  ~GwinAnoutManager() override;

 protected:
  bool Present(unsigned index) const override;
  ZelDevice* Make(const dstr& name, unsigned index) override;

 private:
  FpgaArea output;
};

class Losk04AninManager : public IoAnalogManager {
 public:
  Losk04AninManager();
  explicit Losk04AninManager(const FpgaArea& input);
  ~Losk04AninManager() override;

 protected:
  bool Present(unsigned index) const override;
  ZelDevice* Make(const dstr& name, unsigned index) override;

 private:
  FpgaArea input;
};

// Sets all twelve output words to 0x8000 (zero) when made and holds the
// range-select port (digital I/O word 3), bit n - 1 for output n.
class Losk04AnoutManager : public IoAnalogManager {
 public:
  static constexpr unsigned kRangeSelectWord = 3;

  Losk04AnoutManager();
  Losk04AnoutManager(const FpgaArea& output, const FpgaArea& io);
  ~Losk04AnoutManager() override;

  Port* RangeSelect() const { return rangeSelect; }

 protected:
  bool Present(unsigned index) const override;
  ZelDevice* Make(const dstr& name, unsigned index) override;

 private:
  FpgaArea output;
  HwDoPort* rangeSelect;  // null without the digital I/O area
};

// variant: the board variant of the bring-up (1 with the Wilp extension,
// else 2), handed to every channel.
class Tirv02AninManager : public IoAnalogManager {
 public:
  explicit Tirv02AninManager(int variant);
  Tirv02AninManager(int variant, const FpgaArea& input, const FpgaArea& output);
  ~Tirv02AninManager() override;

  int Variant() const { return variant; }

 protected:
  bool Present(unsigned index) const override;
  ZelDevice* Make(const dstr& name, unsigned index) override;

 private:
  const int variant;
  FpgaArea input;
  FpgaArea output;  // the offset DACs of channels 1-8
};

class Tirv02AnoutManager : public IoAnalogManager {
 public:
  Tirv02AnoutManager();
  explicit Tirv02AnoutManager(const FpgaArea& output);
  ~Tirv02AnoutManager() override;

 protected:
  bool Present(unsigned index) const override;
  ZelDevice* Make(const dstr& name, unsigned index) override;

 private:
  FpgaArea output;
};
