// Analog channels of remote I/O nodes: 16-bit words at the start of a
// node's input or output image (channel n at bit 16 x (n - 1)), shown as
// devices "<node prefix>/Anin<n>" and "<node prefix>/Anout<n>".
//
// Scaling ("MinVal" lo, "MaxVal" hi, both within -10..10, or up to 20 in the
// current range, unit code 82):
//   input:  raw is the word unsigned when lo >= 0, else signed;
//           value = (hi - lo) x raw / 65535
//   output: lo >= 0:         raw = (value - lo) x 65535 / (hi - lo), 0..65535
//           value >= 0:      raw = value x 32767 / hi
//           value < 0:       raw = value x 32768 / -lo (negative)
//           each truncated toward zero and saturated to the word's range
//           (a value that is not a number gives 0).
// Signal 2 "Connect" reads 1 while the node's poll connection exists; the
// device status is 1 while it does not.
//
// Threads: RefreshInput runs on the regulator thread, TrigNow on the high
// job thread or a DirectWrite's thread; the word is read and written
// through the node's port (its own lock). Parameters are atomic words whose
// range rules run under a lock of the channel that neither thread takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "OS/locks.h"
#include "Zel4/Dev/zelanalog.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "lib/util/sup/fxprefix.h"
#include "lib/util/sup/port.h"

namespace zov {
constexpr double kRangeLow = -10.0;
constexpr double kVoltHigh = 10.0;
constexpr double kCurrentHigh = 20.0;

// The engineering value of an input word.
double InputValue(uint16_t word, double lo, double hi);
// The output word of a value.
uint16_t OutputWord(double value, double lo, double hi);
}  // namespace zov

class ZovAnin : public ZelAnin {
 public:
  ZovAnin(const dstr& name, Port& port, unsigned index);
  ~ZovAnin() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  bool DefParam(int par, double* def, double* min, double* max) const override;
  bool SetParam(int par, double value) override;
  bool Read(int sig, double* value) const override;
  uint32_t Status() const override;
  void RefreshInput() override;

  double MinVal() const { return lo.load(std::memory_order_acquire); }
  double MaxVal() const { return hi.load(std::memory_order_acquire); }

 private:
  Port& port;
  const unsigned index;
  std::atomic<double> lo{0.0};
  std::atomic<double> hi{zov::kVoltHigh};
  Mutex paramMx;
};

class ZovAnout : public ZelAnout {
 public:
  ZovAnout(const dstr& name, Port& port, unsigned index);
  ~ZovAnout() override;

  bool DefParam(int par, double* def, double* min, double* max) const override;
  bool SetParam(int par, double value) override;
  bool Read(int sig, double* value) const override;
  uint32_t Status() const override;
  void TrigNow(double value) override;

 private:
  Port& port;
  const unsigned index;
  Mutex paramMx;
};

// Makes the channels of one node's input or output image on their first
// look-up. The port is the node's and outlives the manager; the channels
// are the manager's (destroyed with it, which only tests do).
class ZovAnalogManager : public ZelFxDevManager {
 public:
  ZovAnalogManager(const FxPrefix& prefix, bool output, unsigned channels, Port& port);
  ~ZovAnalogManager() override;

  // "<prefix>/Anout<n>" (output) or "<prefix>/Anin<n>" (input), n 1 to the
  // channel count, with either form of the prefix; null otherwise.
  ZelDevice* Create(const dstr& name) override;
  unsigned Channels() const { return channels; }

 private:
  const FxPrefix prefix;
  const bool output;
  const unsigned channels;
  Port& port;
  Mutex mx;  // devices; held while a channel is made
  std::vector<ZelDevice*> devices;
};
