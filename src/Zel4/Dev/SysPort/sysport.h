// A 16-bit digital port of the board shown as one device: the whole port as
// signal 3 and up to 16 named bits as signals 4 to 19. The device can mirror
// the whole port and single named bits to other devices, and it logs the
// changes of its named bits to the text log ("<device>/<bit> changed to
// <0|1>", source "SystemPort", debug severity).
//
// Threads:
// - MonitorState runs on the regulator thread while the device is on the
//   monitor list (logging on, or any mirror). It alone touches the last seen
//   port value (an atomic word, read by SetParam).
// - StartJob (the log job) runs on the low job thread. The last logged value
//   is touched only under the log lock, which the log job holds for its whole
//   run and SetParam(1) holds while it restarts logging from the last seen
//   value; the regulator never takes that lock.
// - Read, Write, DirectWrite, TrigWrite, SetParam, SetConnection: shell,
//   protocol workers, configuration. "LogEnable" and "StopFilter" are
//   atomic words.
// - Port access goes through the port, which serialises its own writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "OS/alarm.h"
#include "Zel4/Dev/zelinput.h"
#include "lib/util/sup/port.h"
#include "OS/locks.h"

class SystemPort : public ZelInputDevice, public AlarmJob {
 public:
  // Bits of the port.
  static constexpr WORD SysPortSize = 16;

  // A fixed device with 19 signals and 3 parameters, not on the monitor list.
  // The port is not owned and must outlive the device. bitNames points to 16
  // texts (null for a bit without a name), or is null for no names at all;
  // the pointers are copied, the texts must outlive the device.
  SystemPort(const dstr& name, Port& port, const char* const* bitNames);
  ~SystemPort() override;
  // Cancels the port's job, then leaves the lists.
  void OnRetire() override;

  // The device's name (the job's name is "SystemPort").
  using ZelInputDevice::Name;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Signal 3 unit 204; every other signal unit 84 (a bit's).
  int SignalUnit(int sig) const override;
  // 4 + i: the name of bit i when it has one; else those of ZelInputDevice.
  const char* SignalName(int sig) const override;
  // Signal 3 is the whole port (a value of 0 to 65535, its integer part;
  // any other is refused: WriteWord), parameters 1 "LogEnable", 2 "StopFilter"
  // (the integer part as the mask of bits not logged), 3 "LogInterval"
  // (defined only): rows of the table.
  // 4 + i: sets bit i (any of the 16 bits) to value != 0.
  bool Write(int sig, double value, uint32_t time) override;
  // 4 + i of a named bit: 0 or 1.
  bool Read(int sig, double* value) const override;
  // The set point of the port is the whole port: a direct or timed write
  // (the protocol's owner writes) is a write of signal 3, with its checks;
  // a refused direct write says so on the ZelClampNote of the one who asked.
  void DirectWrite(double value) override;
  bool TrigWrite(double value, uint32_t time) override;
  // A mirror request for signal 4 + i of a named bit with peer signal 3
  // installs the mirror of that bit; everything else as ZelInputDevice.
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  // Mirrors the changes of the port; arms the log job when logging is on.
  void MonitorState() override;
  // Logs the named bits that changed since the last logged value.
  void StartJob() override;

  // Forwarded to the port. Bits and fields must lie inside the 16 bits.
  Port& GetPort() const { return port; }
  WORD GetBit(WORD idx) const;
  WORD GetAt(WORD idx, WORD len) const;
  void SetBit(WORD idx, bool on);
  void SetAt(WORD idx, WORD len, WORD value);
  // A write of signal 3: the integer part of a value of 0 to 65535 as the
  // port word; another value is refused (ZelClampNote) and changes nothing.
  bool WriteWord(double value);

  bool LogEnabled() const { return logEnable.load(std::memory_order_acquire); }
  WORD StopFilter() const { return stopFilter.load(std::memory_order_acquire); }

 private:
  static constexpr int kFirstBitSignal = 4;
  // Bit of signal sig when it is a bit signal (4 to 19), else -1.
  static int BitOf(int sig);
  const char* BitName(int bit) const;
  ZelDevice* BitMirror(int bit) const;
  bool AnyMirror() const;
  // Logging on or off, restarted from the last seen value; the device is on
  // the monitor list while logging is on or any mirror exists.
  void SetLogging(bool on);

  Port& port;
  const char* bitNames[SysPortSize] = {};
  // The bit mirrors, made (all null) with the first one; entries are read
  // and written through std::atomic_ref (InitMirror), never freed before the
  // device.
  std::atomic<ZelDevice**> bitMirrors{nullptr};
  Mutex mirrorMx;  // making the array and installing bit mirrors
  std::atomic<WORD> lastSeen{0};
  Mutex logMx;     // lastLogged
  WORD lastLogged = 0;
  std::atomic<bool> logEnable{false};
  std::atomic<WORD> stopFilter{0};
};
