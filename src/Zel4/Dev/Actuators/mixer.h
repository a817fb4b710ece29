// Two ways to mix two paint components.
//
// Mixer: an actuator on component A that splits its flow set point into the
// two component set points by the mixing ratio r (share A = r / (r + 1),
// share B = 1 - A; r < 0: component A alone) and drives both outputs at
// once. Its "MaxVal" is the largest total that keeps both components within
// their own maxima.
//
// PulseMixer: volumetric mixing. It opens valve A and valve B alternately
// and counts each component on its own flow meter ("Accu"), switching when
// the component's portion of each "MixVolume" has flowed, so every volume
// holds the two components in the set ratio. The switching runs in the
// monitor pass (regulator thread).
//
// Threads: as the actuator's (actuator.h): writes, reads and parameters from
// any thread; each class's fields are guarded by a mutex of its own that is
// never held while another device is called. The component, valve and
// meter devices are not owned and must outlive the mixer.
#pragma once

#include <cstdint>
#include <mutex>

#include "Zel4/Dev/Actuators/actuator.h"
#include "Zel4/Dev/zeloutput.h"
#include "lib/core/cfg/cfgtemplates.h"
#include "OS/locks.h"

class Mixer : public Actuator {
 public:
  static constexpr int kSignalLast = 13;
  static constexpr int kParamLast = 14;
  static constexpr int kSigMixRatio = 12;
  static constexpr int kSigMixActual = 13;
  static constexpr int kConnCompA = 2;
  static constexpr int kConnCompB = 4;
  static constexpr int kFlagCompA = 2;
  static constexpr int kFlagCompB = 4;

  // An actuator on compA (its signal 3 unit); connects compB; ratio 1.
  Mixer(const dstr& name, ZelDevice& compA, ZelDevice& compB);
  // Releases component B (the actuator releases A).
  ~Mixer() override;

  // The device when its signal 12 is named by the mixer's "MixRatio" text.
  static Mixer* SafeCast(ZelDevice* dev);

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // The set point and its alias: the sum of the components'.
  bool Read(int sig, double* value) const override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // The parameters the mixer's table leaves without a definition (the
  // components' delays, the step response) have none, whatever the
  // actuator would work out.
  bool DefParam(int par, double* def, double* min, double* max) const override;
  // CompA gets v x A, then (when it took it) CompB v x B; a refused B
  // closes A at once. A refused share is a refusal of the mixer
  // (ZelClampNote).
  void TrigSet(double value, uint32_t time) override;
  // Both components directly, through their own checks (DirectSet), in the
  // same order and with the same refusals as TrigSet; nothing while the
  // mixer is disabled. A value outside ["MinVal", "MaxVal"] (the range
  // moved at run time) is reported and clamped; the node goes on.
  void DirectWrite(double value) override;
  double RangeTrunc(double value) override;
  // Component maxima: the mixer's "MaxVal" follows.
  void OnParamChanged(const ZelDevice* dev, int par, double value) override;

  ZelDevice* CompB() const;
  // Shares of the two components (A + B = 1).
  double ShareA() const;
  double ShareB() const;

 private:
  bool ConnectCompB(ZelDevice* dev, int sig);
  bool WriteConnectBoth(bool want);
  // A write of Mean or Accu split between the components by the shares.
  bool WriteBoth(int sig, double value, uint32_t time);
  void RecomputeMax();

  mutable Mutex mmx;
  ZelDevice* compB = &ZelDevice::DummyDevice;
  double maxA = 0.0, maxB = 0.0;
  double shareA = 0.5, shareB = 0.5;
};

class PulseMixer : public ZelInOutDevice {
 public:
  static constexpr int kSignalLast = 10;
  static constexpr int kParamLast = 8;
  static constexpr int kSigMean = 4;
  static constexpr int kSigAccu = 5;
  static constexpr int kSigMixRatio = 8;
  static constexpr int kSigMixActualRaw = 9;
  static constexpr int kSigMixActual = 10;
  static constexpr int kParMixVolume = 7;
  static constexpr int kParMixUpdateRate = 8;
  static constexpr int kConnActualA = 2;
  static constexpr int kConnActualB = 3;
  static constexpr int kConnCompA = 4;
  static constexpr int kConnCompB = 5;
  static constexpr int kFlagDisconnected = 0;
  static constexpr int kFlagCompA = 4;
  static constexpr int kFlagCompB = 5;

  // Connects the meters and valves (a refused one leaves its connection's
  // blocking flag set), takes the valves, joins the monitor list and sets
  // "MixVolume" to 100. A null compA means none (the dummy device).
  PulseMixer(const dstr& name, ZelDevice* compA, ZelDevice& compB, ZelDevice& actualA, ZelDevice& actualB);
  ~PulseMixer() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }
  // Disabling (1 "Enable" 0) closes the valves too; the rest from the rows.
  bool Write(int sig, double value, uint32_t time) override;
  bool SetConnection(int conn, ZelDevice* dev, int peerConn) override;
  ZelDevice* GetConnection(int conn, const char** name, int* peerConn) override;
  // 0 closes both valves (when connected); other values do nothing.
  void DirectWrite(double value) override;
  // The value is the meters' flow, no set point: a write of 0 (close the
  // valves) is taken, any other is refused (ZelClampNote) on every path.
  bool AdmitSetPoint(double value, double* v) override;

  // One monitor pass: while connected and enabled, the mirror and DoMixing.
  void MonitorState() override;
  // Reads both meters and opens the valve of the component due.
  void DoMixing();
  // Restarts the mix from the meters' present counts.
  void MixHasChanged();
  void CloseValvesIfConnected();

  ZelDevice* Device(int conn) const;
  bool DosingA() const;

 private:
  bool ReadAccu(double* a, double* b) const;
  // Signal sig of both meters together.
  bool ReadMeters(int sig, double* value) const;
  bool WriteConnect(bool want);
  bool Connected() const { return (Flags() & (1u << kFlagDisconnected)) == 0; }

  mutable Mutex pmx;
  double ratio = 1.0;
  double volume = 100.0;
  double portionA = 50.0;
  double mixActual = -1.0;
  double lastM = 0.0, updA = 0.0, updB = 0.0;
  bool haveLast = false;
  double lastA = 0.0, lastB = 0.0;
  double goalA = 0.0, goalB = 0.0;
  unsigned history = 0;         // goal switches recorded, at most 2
  double histA[2] = {0, 0}, histB[2] = {0, 0};
  bool dosingA = true;
  bool hold = false;
  int32_t updateRate = 1;
  ZelDevice* compA = &ZelDevice::DummyDevice;
  ZelDevice* compB = &ZelDevice::DummyDevice;
  ZelDevice* actualA = &ZelDevice::DummyDevice;
  ZelDevice* actualB = &ZelDevice::DummyDevice;
};

// "MIXER": name, use_compa, use_compb (devices, required: "dev not found").
template <> const char* const CfgType<Mixer>::TypeName;
template <> Mixer* CfgType<Mixer>::Create() const;
template <> bool CfgType<Mixer>::Recall(Mixer* obj) const;

// "PULSEMIXER": name, use_compa (optional device), use_compb,
// use_compa_actual, use_compb_actual (devices, required).
template <> const char* const CfgType<PulseMixer>::TypeName;
template <> PulseMixer* CfgType<PulseMixer>::Create() const;
template <> bool CfgType<PulseMixer>::Recall(PulseMixer* obj) const;
