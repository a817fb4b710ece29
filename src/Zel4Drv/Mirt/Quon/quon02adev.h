// The high-voltage board device of the QUON-02B board (board type 35): the
// same device as the telegram board's (quon02dev.h, Quon02Core), whose DSP
// shares a dual-port RAM (quondpr.h) with the CPU instead of exchanging
// telegrams.
//
// Numbering: signals as the telegram board's up to 24, then 25 RtIndex,
// 26 RtTrig, and the telegram board's 25 .. 40 as 27 .. 42; parameters as
// there up to 40, no 41, 42 CanDebug, 43 SlpSupOff, 44 LogSet, 45 LogSpeed,
// 46 DisableWD, 47 SlopeFilter, 48 TuneCode. Tuning parameters (open under
// a service code): 32 .. 40 and 42 .. 47. Halt reasons: signals 21, 22, 23,
// 24, 27, 28, 29, 30, 31 on slots 17 .. 25.
//
// Contact: the DSP sets the alive word (126), the CPU clears it at every
// status check while no parameter write is going on (word 125 = 0);
// finding it still clear means lost contact: the DSP is put into reset,
// event 3203 with signal 31 (DspCommErr), halt slot 25 (DspCommErr's),
// ErrorNo 9, the error bits acknowledged. The check does not run again.
//
// Parameters go into the RAM while word 125 is 1. The limit words are the
// telegram board's interpolation sets word for word: set 1 words 1 .. 13 at
// RAM words 72 .. 84, set 2 words 1 .. 10 at 85 .. 94. Regulator factors are
// singles, low word first. SlopeFilter, LogSet, LogSpeed and DisableWD have
// no RAM word and are kept by the device.
//
// The control word (3) and the set-point words are edited under one lock of
// the device, so no thread leaves a half-edited command in the RAM.
#pragma once

#include "OS/locks.h"
#include "Zel4Drv/Bsp/fpgaarea.h"
#include "Zel4Drv/Mirt/Quon/quon02dev.h"
#include "Zel4Drv/Mirt/Quon/quondpr.h"

class Quon02ADevice : public Quon02Core {
 public:
  static constexpr int kSignalLast = 101;
  static constexpr int kParamLast = 48;
  // The CPU-board FPGA word of the cascade test output.
  static constexpr uint32_t kCascadeWord = 0x60;
  static constexpr uint32_t kCascadeBit = 0x1;
  static constexpr int kLostContactErrorNo = 9;
  static constexpr int kLostContactSlot = 25;

  // The RAM of the board. The bring-up calls it, with the RAM's region of
  // the CPU-board window (quondpr::kByteOffset), before the configuration
  // is loaded; Create and Quon02ACreator use it.
  static void SetDpr(const FpgaArea& dpr);
  static FpgaArea Dpr();

  // The single device of the process (a later call gives the first); null
  // while no RAM was set.
  static Quon02ADevice* Create(const dstr& name, int type);
  // A device over a given RAM (tests); runTask false leaves the task
  // unstarted, so Cycle is stepped by hand.
  Quon02ADevice(const dstr& name, int type, const FpgaArea& dpr, bool runTask = true);
  ~Quon02ADevice() override;

  static const ZelDeviceTables& ClassTables();
  const ZelDeviceTables& Tables() const override { return ClassTables(); }

 protected:
  bool ContactBegin() override;
  void ContactEnd() override;
  void EditCommand(CmdEdit const& e) override;
  uint16_t CommandBits() override { return Word(quondpr::kControl); }
  uint16_t CommandSetPoint() override { return Word(quondpr::kSetPoint); }
  void SendParameter1(quon02::BasicParams const& p) override;
  void SendController(quon02::ControllerParams const& p) override;
  void SendIpol(quon02::LimitPair const (&limits)[quon02::kLimits], uint16_t underVoltWord) override;
  void FetchState(bool* hvEnabled, bool* ramping) override;
  void StatusCheck() override;
  void CascadeOutput(bool on) override;
  int MeasureCascade(uint16_t* raw) override;
  bool ReadDsp(int logical, double* value, bool* ok) const override;

 private:
  uint16_t Word(unsigned w) const;
  void Put(unsigned w, uint16_t v) const { area.Write16(w, v); }
  void PutFloat(unsigned w, float v) const;
  void ParamWrite(bool on);
  void Acknowledge(uint16_t err, uint16_t err2);

  FpgaArea const area;
  Mutex ctlMx;    // control word and set-point words
  bool constructing = true;   // word 125 stays 1 until the construction ends
  // The status check's remembered error words and the contact check (task
  // thread).
  uint16_t lastErr = 0, lastErr2 = 0;
  bool commChecked = false;
};

// The creator of "QUIBCONTROLLER" entries on the QUON-02B board: the single
// device's configuration part (null when it cannot be made).
QuibCfgPart* Quon02ACreator(const dstr& name, int type);
