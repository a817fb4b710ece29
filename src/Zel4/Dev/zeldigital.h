// Digital inputs and outputs on ports: the bits of a board Port become named
// devices the first time their name is looked up.
//
// A ZelDiginManager ("Digin") serves one input port and makes a ZelDigin for
// a single bit ("<prefix>/Digin5") or a ZelInPort for a field of bits
// ("<prefix>/DiPort(1-8)"); a ZelDigoutManager ("Digout") does the same for
// an output port with ZelDigout and ZelOutPort and reserves every output bit
// for one device only. The number in a name is offset + 1 + the bit's
// position within the manager; with an empty prefix the name starts at the
// word, without "/".
//
// ZelOutPort can run its field as an interlocked one-of-N selector (mode 1,
// the value is the number of the one output that is on, 0 none) or as a
// pattern with at most one bit set (mode 2), chained across ports through a
// "Cascade" device, with a safety zone (ms) between two selections.
//
// Threads: names are looked up (and devices made) by shell, protocol and
// configuration threads; MonitorState runs on the regulator thread; TrigNow
// on the high job thread or in the thread of a DirectWrite (ZelTrigDevice
// lock rules: never under the ring lock). Values shared between them are
// atomics or under a short lock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Dev/zelinput.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "lib/util/sup/fxprefix.h"
#include "lib/util/sup/port.h"
#include "OS/locks.h"

// Sum and count of samples, for the mean and the accumulated on-time of a
// bit. Added to by the regulator thread, read and cleared by any thread:
// every operation takes a short lock of its own, so sum and count always
// belong together. The sum stops at the limits of T instead of wrapping.
template <class T>
class AccuLog {
 public:
  void Add(T value) {
    std::lock_guard<Mutex> g(mx);
    T s;
    if (__builtin_add_overflow(sum, value, &s))
      s = value > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    sum = s;
    ++count;
  }
  void Clear() {
    std::lock_guard<Mutex> g(mx);
    sum = 0;
    count = 0;
  }
  T Sum() const {
    std::lock_guard<Mutex> g(mx);
    return sum;
  }
  uint32_t Count() const {
    std::lock_guard<Mutex> g(mx);
    return count;
  }
  // sum / count; 0 when count is 0.
  double RealMean() const {
    std::lock_guard<Mutex> g(mx);
    return count == 0 ? 0.0 : static_cast<double>(sum) / static_cast<double>(count);
  }

 private:
  mutable Mutex mx;
  T sum = 0;
  uint32_t count = 0;
};

// The monitor period in ms as the digital devices use it: ZelInputDevice::
// MonitorRate(), and 1 for a rate below 1 (never a division by zero).
int32_t DigMonitorPeriodMs();

// ---------------------------------------------------------------- devices

// One input bit. Signals: 3 "Value" (the bit, unit on/off), 4 "Mean" (share
// of monitor cycles with the bit set, percent), 5 "Accu" (time the bit was
// set, seconds, in tenths); writing 4 or 5 clears both. Parameters 1, 2: 0
// and 1. Status 1 while the port is not operational, else 0. On the monitor
// list from construction: each pass samples the bit and hands it to the
// mirror, when there is one. The port must outlive the device.
class ZelDigin : public ZelInputDevice {
 public:
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;

  ZelDigin(const dstr& name, Port& port, unsigned bit);
  ~ZelDigin() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  uint32_t Status() const override;
  void MonitorState() override;

  unsigned Bit() const { return bit; }

 private:
  Port& port;
  const uint16_t bit;
  AccuLog<int32_t> log;
};

// A field of input bits (at most 32) read as an unsigned number. Signals:
// 3 "Value" (unit integer); 4 and 5 report the integer unit and read as the
// base does. Parameters 1, 2: 0 and 2^width - 1. Status as ZelDigin. Joins
// the monitor list only with a mirror, and leaves it when the mirror goes.
class ZelInPort : public ZelInputDevice {
 public:
  static constexpr unsigned MaxWidth = 32;

  ZelInPort(const dstr& name, Port& port, unsigned first, unsigned width);
  ~ZelInPort() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  uint32_t Status() const override;
  void MonitorState() override;

  uint32_t Field() const;

 private:
  Port& port;
  const uint16_t first;
  const uint16_t width;
};

// One output bit, a timed on/off output (range 0 to 1). Signals: 3
// "SetPoint" reads the bit back from the port; 4 "Mean" (percent of monitor
// cycles with the output on), 5 "Accu" (on-time in seconds, in tenths);
// writing 4 or 5 clears both. Each monitor pass follows the port: a port
// that stops being operational sets blocking flag 0 (the output goes off),
// one that answers again clears it.
class ZelDigout : public ZelTrigDevice {
 public:
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;

  ZelDigout(const dstr& name, Port& port, unsigned bit);
  ~ZelDigout() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // 0 (and NaN) stays 0, anything else is 1.
  double RangeTrunc(double value) override;
  void MonitorState() override;
  void TrigNow(double value) override;

  unsigned Bit() const { return bit; }

 private:
  Port& port;
  const uint16_t bit;
  AccuLog<int32_t> log;
  std::atomic<int32_t> onTimeInc{0};  // ms per monitor cycle while on
};

// A field of output bits. Interlock modes (parameter 7 "InterLock"):
//   0: the field takes the value as a number (range 0 to 2^width - 1);
//   1: one-of-N: the value is the number (1 to width, then on through the
//      cascade) of the one output that is on, 0 none; "MaxVal" is the width
//      plus the cascade's "MaxVal";
//   2: the field takes a pattern with at most one bit set.
// A port wider than 16 bits is always in mode 1. In modes 1 and 2 a change
// from one non-zero value to another is put on the port only after the
// safety zone (parameter 8, ms), and the previous output goes off before
// the new one comes on; "DelayUp"/"DelayDown" are then 0 and not readable.
// Values out of range or breaking the interlock are refused with ZelElog
// error events 3214 (above "MaxVal"), 3215 (below "MinVal") or 3223
// (interlock), posted for the port's owner when it has one, and 0 goes on
// the port instead - also when a timed write fires after the range fell.
//
// Cascade: SetConnection(8, dev, 3) chains another output port behind this
// one (dev becomes mode 1 and is owned by this port with connection 2);
// GetConnection(2) reports it as "Cascade", signal 3. Signal 8 reads the
// cascade's signal 3. A cascade that would close a loop is refused.
class ZelOutPort : public ZelTrigDevice, public ZelDevEvent {
 public:
  static constexpr int kSigCascade = 8;
  static constexpr int kParInterLock = 7;
  static constexpr int kParSafetyZone = 8;
  static constexpr int kCascadeConn = 8;      // set with SetConnection
  static constexpr int kCascadeReport = 2;    // reported by GetConnection
  static constexpr int32_t kMaxSafetyZone = 200;

  ZelOutPort(const dstr& name, Port& port, unsigned first, unsigned width);
  // Releases the cascade and leaves the port it cascades, when any.
  ~ZelOutPort() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  bool Read(int sig, double* value) const override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  bool GetParam(int par, double* value) const override;
  bool DefParam(int par, double* def, double* min, double* max) const override;
  void DirectWrite(double value) override;
  // Interlock modes: a value outside the range (or a pattern of more than
  // one bit in mode 2) is refused at once with its error event; 0 and the
  // value requested last go on at time, another value after the safety
  // zone; a disabled port refuses.
  bool TrigWrite(double value, uint32_t time) override;
  // Interlock modes: TrigWrite at now (a direct change between two outputs
  // waits for the safety zone as well); mode 0: that of every output.
  bool DirectSet(double value) override;
  double RangeTrunc(double value) override;
  bool SetParam(int par, double value) override;
  void MonitorState() override;
  void TrigNow(double value) override;
  void OnParamChanged(const ZelDevice* dev, int par, double value) override;

  // True when dev's parameter 7 has this port's name for it (ignoring case,
  // at most 10 characters): dev is an output port.
  bool IsOutPort(ZelDevice* dev) const;
  // True when the owner holds this port as its cascade (connection 2) and
  // is an output port itself.
  bool IsCascaded() const;

  int32_t InterLock() const { return mode.load(std::memory_order_acquire); }
  uint32_t Applied() const { return applied.load(std::memory_order_acquire); }
  ZelDevice* Cascade() const { return cascade.load(std::memory_order_acquire); }
  unsigned First() const { return first; }
  unsigned Width() const { return width; }

 private:
  void SetInterLock(int32_t m);
  // "MaxVal" := width + the cascade's "MaxVal" (width without cascade),
  // reported to the observers.
  void CascadeMaxChanged(double cascadeMax);
  // The error event for the owner (or this port).
  void PostError(zelevent::QuickEvent code) const;
  bool FieldNonZero() const;

  Port& port;
  const uint16_t first;
  const uint16_t width;
  std::atomic<int32_t> safetyZone{0};
  std::atomic<uint32_t> applied{0};
  std::atomic<int32_t> mode;
  std::atomic<double> lastRequested{0.0};
  std::atomic<ZelDevice*> cascade{nullptr};
};

// ---------------------------------------------------------------- managers

// What the digital managers share: the port (owned), the name prefix, the
// port bits served, the words of names and the numbering offset, and the
// devices made (owned: destroyed with the manager, before the port). The
// destructor deletes the port: a manager that is ever destroyed must be
// given a port of its own, not one shared per register. Managers live
// until the process ends on the board; tests destroy theirs.
class ZelDigitalManager : public ZelFxDevManager {
 public:
  ~ZelDigitalManager() override;

  const FxPrefix& Prefix() const { return prefix; }
  Port& GetPort() const { return port; }
  unsigned FirstBit() const { return first; }
  unsigned LastBit() const { return last; }
  unsigned Count() const { return last - first + 1; }
  unsigned Offset() const { return offset; }
  // Empty cells before the first bit in the first row of the shells' bit
  // grid of 16 columns: the numbering offset modulo 16.
  unsigned DisplayOffset() const { return offset % 16; }
  const char* BitWord() const { return bitWord; }
  const char* PortWord() const { return portWord; }

  // The name of the bit first + index (width below 2) or of the field of
  // width bits from there.
  dstr MakeName(unsigned index, unsigned width) const;

  // Parses a name of this manager: true with the index of its first bit
  // and the width (1 for a single bit, last - first + 1 for a field). For
  // inputs a bit number must not be 0 and a field needs last above first;
  // for outputs last must not be below first.
  bool ParseName(const dstr& name, bool inputs, unsigned& index, unsigned& width) const;

 protected:
  // Does not join the manager list yet: the most-derived constructor does
  // (CtorFinalize), once the manager can answer look-ups.
  ZelDigitalManager(Port& port, unsigned first, unsigned count, const FxPrefix& prefix,
                    const char* bitWord, const char* portWord, unsigned offset);
  // Keeps a device made by the manager (under mx).
  void Keep(ZelDevice* dev) { devices.push_back(dev); }

  Mutex mx;  // devices, reservation map; held while a device is made

 private:
  Port& port;
  FxPrefix prefix;
  unsigned first;
  unsigned last;
  str_buf<16> bitWord;
  str_buf<16> portWord;
  unsigned offset;
  std::vector<ZelDevice*> devices;
};

// Manager of one digital input port.
class ZelDiginManager : public ZelDigitalManager {
 public:
  // Serves bits first to first + count - 1 of the port, which it owns from
  // now on. Joins the manager list ("Digin") and this class's list (newest
  // first).
  ZelDiginManager(Port& port, unsigned first, unsigned count, const FxPrefix& prefix,
                  const char* bitWord, const char* portWord, unsigned offset);
  // Destroys the devices it made, then the port (tests and shut-down only:
  // nothing may use them any more).
  ~ZelDiginManager() override;

  // The ZelDigin of bit first + index (width below 2) or the ZelInPort of
  // width bits from there; an existing device of that name unchanged; null
  // when out of range or wider than 32 bits.
  bool Allocate(unsigned index, unsigned width) override;
  ZelDevice* AllocateDevice(unsigned index, unsigned width);
  // Null for a name that is not this manager's (a field needs last above
  // first).
  ZelDevice* Create(const dstr& name) override;

  static ZelDiginManager* GetNext(const ZelDiginManager* previous);  // null gives the newest

 private:
  std::atomic<ZelDiginManager*> next{nullptr};
};

// Manager of one digital output port; each port bit goes to one device only
// and stays reserved for it.
class ZelDigoutManager : public ZelDigitalManager {
 public:
  ZelDigoutManager(Port& port, unsigned first, unsigned count, const FxPrefix& prefix,
                   unsigned offset, const char* bitWord, const char* portWord);
  ~ZelDigoutManager() override;

  // An existing device of the name first; else the bits are reserved (the
  // width must not exceed the manager's count, the bits must lie within
  // the manager and be free) and a ZelDigout or ZelOutPort is made. Null
  // otherwise.
  bool Allocate(unsigned index, unsigned width) override;
  ZelDevice* AllocateDevice(unsigned index, unsigned width);
  // Null for a name that is not this manager's or a field whose last
  // number is below its first.
  ZelDevice* Create(const dstr& name) override;

  // True when port bit b is reserved.
  bool Reserved(unsigned b);

  static ZelDigoutManager* GetNext(const ZelDigoutManager* previous);

 private:
  std::vector<uint32_t> reserved;  // bit b of the port: word b / 32, bit b % 32
  std::atomic<ZelDigoutManager*> next{nullptr};
};
