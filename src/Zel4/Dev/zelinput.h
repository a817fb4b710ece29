// Input devices: the monitor list run once per regulator cycle, the mirror
// output that follows an input, and hardware inputs with their refresh list
// and input filter.
//
// Lists walked by the regulator thread (monitor list, refresh list) change at
// run time from other threads. Joining and leaving take the monitor-list
// mutex; the passes walk without it over atomic links. A device that leaves
// keeps its forward link, so a pass standing on it goes on to the rest of the
// list, and a pass never calls a device that is off the list. A device is
// only freed once no pass that could still reach it is running: Retire
// (ZelDevice::Destroy) leaves the lists while the whole object stands (the
// base destructors leave them too).
#pragma once

#include <atomic>
#include <cstdint>

#include "Zel4/Dev/zeldevice.h"

class ZelInputDevice : public ZelDevice {
 public:
  ZelInputDevice(const dstr& name, bool fixed, int signalLast, int paramLast);
  ~ZelInputDevice() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;

  // Joins (appended at the end) or leaves the monitor list.
  virtual void EnableMonitor(bool on);
  // For a base constructor: joins the monitor list now, or, while the
  // device is being built, once Make has published the whole object: the monitor pass calls the device's own MonitorState
  // and must never see a half-built object.
  void EnableMonitorWhenWhole();
  void OnWhole() override;
  // Leaves the lists (LeaveLists) before the device is destroyed.
  void OnRetire() override;
  // Called once per monitor pass; the base leaves the monitor list.
  virtual void MonitorState();

  bool IsMonitored() const { return onMonitor.load(std::memory_order_acquire); }
  ZelDevice* Mirror() const;

  // One monitor pass (regulator thread): MonitorState of every listed device,
  // then the extra monitor hook.
  static void MonitorAll();
  static void SetMonitorRate(int32_t ms);
  static int32_t MonitorRate();
  static void SetExtraMonitor(void (*hook)());

  // Makes dev the output that follows this input's signal sig (null: none).
  // The new mirror must take this input as its owner (connection 1, peer
  // 0x80000003); the old one is released. Keeps the owner when dev already is
  // the mirror.
  bool InitMirror(ZelDevice* dev, ZelDevice*& mirror, int sig);

  // Leaves the handle table (Withdraw) and the monitor list and waits until
  // no pass still reaches this device. Run by Retire (ZelDevice::Destroy)
  // while the whole object stands; the base destructor runs it too.
  void LeaveLists();

 protected:
  ZelDevice* mirror = nullptr;  // read and written through std::atomic_ref

 private:
  friend class ZelMonitorList;
  std::atomic<ZelInputDevice*> monNext{nullptr};
  ZelInputDevice* monPrev = nullptr;  // back link while listed; under the list's mutex
  bool monitorWhenWhole = false;  // set and read by the constructing thread
  std::atomic<bool> onMonitor{false};
};

class ZelHwInputDevice : public ZelInputDevice {
 public:
  ZelHwInputDevice(const dstr& name, bool fixed, int signalLast, int paramLast);
  ~ZelHwInputDevice() override;

  bool Write(int sig, double value, uint32_t time) override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  void MonitorState() override;

  // Joins (at the head) or leaves the refresh list.
  virtual void EnableRefresh(bool on);
  // Reads the hardware once per cycle; the base leaves the refresh list.
  virtual void RefreshInput();

  bool IsRefreshed() const { return onRefresh.load(std::memory_order_acquire); }
  // The refresh partner; ZelDevice::DummyDevice when none (never null).
  ZelDevice* Partner() const;
  // The filter slot of signal 3 that the hardware value passes through:
  // derived classes feed samples with SampleReal and read RealValue.
  ZelFilter& InputFilter() { return filter; }
  const ZelFilter& InputFilter() const { return filter; }

  // First step of each regulator cycle: RefreshInput of every listed device.
  static void RefreshInputs();
  // Sample rate of every listed input filter and of inputs built later.
  static void SetRefreshRate(int32_t ms);
  static int32_t RefreshRate();

  // Leaves the refresh and monitor lists and waits for running passes: Run
  // by Retire; the base destructor runs it too.
  void LeaveLists();
  void OnRetire() override;

 private:
  friend class ZelRefreshList;
  std::atomic<ZelDevice*> partner;
  ZelFilter filter;
  std::atomic<ZelHwInputDevice*> refNext{nullptr};
  ZelHwInputDevice* refPrev = nullptr;  // back link while listed; under the list's mutex
  std::atomic<bool> onRefresh{false};
};
