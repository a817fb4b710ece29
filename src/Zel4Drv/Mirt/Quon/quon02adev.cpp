// The high-voltage board device of the QUON-02B board, on its dual-port RAM.
#include "Zel4Drv/Mirt/Quon/quon02adev.h"

#include <cstring>

#include "OS/clock.h"
#include "Zel4/Dev/zelelog.h"
#include "Zel4Drv/Bsp/mirtwin.h"

namespace qd = quondpr;

namespace quon02adev_impl {

using C = Quon02Core;

// Maps a logical signal number to this board's own number. RtIndex and RtTrig are tested first and
// go to 25 and 26. Logical 56 goes to 0, so Quon02BuildTables drops that row. Logical 25 .. 40
// move up by two, so 30 becomes 32, and every other number stays as it is.
int ASigOf(int logical) {
  if (logical == C::kSigRtIndex) return 25;
  if (logical == C::kSigRtTrig) return 26;
  if (logical == 56) return 0;
  if (logical >= 25 && logical <= 40) return logical + 2;
  return logical;
}
// Undoes ASigOf for an own number: 27 .. 42 move down by two, so 32 gives 30. Own 56, which no
// logical signal reaches on this board, gives -1.
int ASigLogical(int own) {
  if (own == 25) return C::kSigRtIndex;
  if (own == 26) return C::kSigRtTrig;
  if (own >= 27 && own <= 42) return own - 2;
  if (own == 56) return -1;
  return own;
}
// ResetDspOnError maps to 0, which drops it from this board's table. The slope-filter, tune-code,
// log and watchdog parameters move to 44 .. 48, and the rest keep their number.
int AParOf(int logical) {
  switch (logical) {
    case C::kParResetDspOnError: return 0;
    case C::kParSlopeFilter: return 47;
    case C::kParTuneCode: return 48;
    case C::kParLogSet: return 44;
    case C::kParLogSpeed: return 45;
    case C::kParDisableWD: return 46;
    default: return logical;
  }
}
// Own 41 has no logical parameter and gives -1. Own 44 .. 48 go back to their logical constants,
// and the rest keep their number.
int AParLogical(int own) {
  switch (own) {
    case 41: return -1;
    case 44: return C::kParLogSet;
    case 45: return C::kParLogSpeed;
    case 46: return C::kParDisableWD;
    case 47: return C::kParSlopeFilter;
    case 48: return C::kParTuneCode;
    default: return own;
  }
}

// Built once, on the first call. The final true is the variant's tuning1001 flag, which makes
// LogSet .. DisableWD tuning parameters in Quon02Core::TuningParam.
const C::Variant& DprVariant() {
  static const C::Variant v{"Quon02A Task", ASigOf, ASigLogical, AParOf, AParLogical,
                            Quon02ADevice::kSignalLast, Quon02ADevice::kParamLast, true};
  return v;
}

// The error and error2 bits (word 0: error, word 1: error2), with this
// board's signal numbers as event arguments.
const quon02::StatusRule kDprRules[] = {
    {0, 15, "CurrentLimInt", 3207, 12, 17, 1, false},
    {0, 14, "SlpLimitInt", 3207, 13, 18, 2, false},
    {0, 13, "Low24Vel", 3208, 35, 22, 6, false},
    {0, 12, "Low24Vpow", 3208, 29, 23, 7, false, true},
    {0, 11, "LowNeg15V", 3208, 37, 22, 6, false},
    {0, 10, "LowPos15V", 3208, 36, 22, 6, false},
    {0, 9, "AninTooHi", 3207, 32, 22, 6, false},
    {0, 8, "OverVoltage", 3209, 7, 20, 4, false},
    {0, 7, "UnderVoltage", 3210, 7, 20, 4, false},
    {0, 6, "UnderVoltageWarn", 3210, 7, -1, 0, true},
    {0, 5, "TrafoLimInt", 3207, 14, 19, 3, false},
    {0, 4, "T1T2Dev", 3207, 30, 24, 8, false},
    {1, 15, "HVConnBroken", 3203, 33, 24, 8, false},
    {1, 14, "HiCurrSparkOver", 3207, 34, 17, 1, false},
    {1, 13, "Watchdog", 3250, -1, 21, 5, false},
    {1, 12, "UnderCurr", 3210, 12, 17, 1, false},
};
constexpr int kDprRuleCount = static_cast<int>(sizeof kDprRules / sizeof kDprRules[0]);

// Guards gADpr, and also Create's check and store of gADevice as one step, so two concurrent
// callers cannot both make a device.
Mutex& ADprLock() {
  static Mutex mx;
  return mx;
}
FpgaArea gADpr;
// Only the device it points to clears it, through the destructor's compare-exchange. A device
// built directly with the constructor therefore leaves the registered one in place.
std::atomic<Quon02ADevice*> gADevice{nullptr};

}  // namespace quon02adev_impl

using quon02adev_impl::AParOf;
using quon02adev_impl::ASigOf;
using quon02adev_impl::ADprLock;
using quon02adev_impl::DprVariant;
using quon02adev_impl::gADevice;
using quon02adev_impl::gADpr;
using quon02adev_impl::kDprRuleCount;
using quon02adev_impl::kDprRules;

void Quon02ADevice::SetDpr(const FpgaArea& dpr) {
  MutexLock lock(ADprLock());
  gADpr = dpr;
}

FpgaArea Quon02ADevice::Dpr() {
  MutexLock lock(ADprLock());
  return gADpr;
}

Quon02ADevice* Quon02ADevice::Create(const dstr& name, int type) {
  MutexLock lock(ADprLock());
  Quon02ADevice* dev = gADevice.load();
  // While no RAM area has been set, no device is made and null is returned. Once a device exists,
  // the name and type of later calls are not used.
  if (dev == nullptr && gADpr) {
    dev = ZelDevice::Make<Quon02ADevice>(name, type, gADpr);
    gADevice.store(dev);
  }
  return dev;
}

QuibCfgPart* Quon02ACreator(const dstr& name, int type) {
  Quon02ADevice* dev = Quon02ADevice::Create(name, type);
  return dev != nullptr ? &dev->CfgPart() : nullptr;
}

Quon02ADevice::Quon02ADevice(const dstr& name, int type, const FpgaArea& dpr, bool runTask)
    : Quon02Core(name, type, DprVariant(), runTask), area(dpr) {}

Quon02ADevice::~Quon02ADevice() {
  Quon02ADevice* self = this;
  gADevice.compare_exchange_strong(self, nullptr);
}

// The vectors are function statics kept next to the tables. The lambda fills them once, on the
// first call.
const ZelDeviceTables& Quon02ADevice::ClassTables() {
  static std::vector<ZelSignalSpec> sigs;
  static std::vector<ZelParamSpec> pars;
  static const ZelDeviceTables tables = [] {
    Quon02BuildTables(ASigOf, AParOf, &sigs, &pars);
    return ZelDeviceTables{sigs, pars, &ZelTrigDevice::ClassTables()};
  }();
  return tables;
}

uint16_t Quon02ADevice::Word(unsigned w) const {
  uint16_t v = 0;
  area.Read16(w, &v);
  return v;
}

// The float's bit pattern goes out low half first. For example 1.0f, bits 0x3F800000, writes
// 0x0000 to w and 0x3F80 to w + 1.
void Quon02ADevice::PutFloat(unsigned w, float v) const {
  uint32_t bits = 0;
  memcpy(&bits, &v, sizeof bits);
  Put(w, static_cast<uint16_t>(bits & 0xFFFF));
  Put(w + 1, static_cast<uint16_t>(bits >> 16));
}

bool Quon02ADevice::ContactBegin() {
  {
    // Clearing the init-done bit is a read-modify-write of the control word, so it takes the same
    // lock as EditCommand.
    MutexLock lock(ctlMx);
    Put(qd::kControl, static_cast<uint16_t>(Word(qd::kControl) & ~qd::kCtlInitParDone));
  }
  // Word 125 stays 1 from here until ContactEnd, so the contact test in StatusCheck stays idle
  // while SendAll fills the RAM. The result is always true, so OnWhole always sends the
  // parameters.
  Put(qd::kAlive, 0);
  Put(qd::kParamWrite, 1);
  return true;
}

void Quon02ADevice::ContactEnd() {
  // From here on ParamWrite raises and drops word 125 around each block. Before this point it left
  // the word at 1.
  constructing = false;
  // The alive word is set to 1 so the first status check finds it set and clears it, rather than
  // reading 0 and reporting lost contact at once.
  Put(qd::kAlive, 1);
  Put(qd::kParamWrite, 0);
}

void Quon02ADevice::ParamWrite(bool on) {
  if (!constructing) Put(qd::kParamWrite, on ? 1 : 0);
}

void Quon02ADevice::EditCommand(CmdEdit const& e) {
  MutexLock lock(ctlMx);
  if (e.hasSetPoint) Put(qd::kSetPoint, e.setPoint);
  if (e.hasSlope) Put(qd::kSlpLimSetP, e.slope);
  // Clear is applied after set, so a bit in both ends up cleared. For example, control 0x0005 with
  // set 0x0002 and clear 0x0004 becomes 0x0003.
  Put(qd::kControl, static_cast<uint16_t>((Word(qd::kControl) | e.set) & ~e.clear));
}

void Quon02ADevice::SendParameter1(quon02::BasicParams const& p) {
  QuonSpiTelegram t;
  // Only telegram words 7, 4 and 5 (under-current, tau factor, ramp step) have a RAM word here.
  // The other words the fill computes are not written.
  quon02::FillParameter1(p, ScaleIx(), &t);
  ParamWrite(true);
  Put(qd::kUnderCurr, t.words[7]);
  Put(qd::kTauFac, t.words[4]);
  Put(qd::kRampStep, t.words[5]);
  ParamWrite(false);
}

void Quon02ADevice::SendController(quon02::ControllerParams const& p) {
  ParamWrite(true);
  PutFloat(qd::kKp, static_cast<float>(p.kp));
  PutFloat(qd::kTi, static_cast<float>(p.ti));
  PutFloat(qd::kKpCurr, static_cast<float>(p.kpCurr));
  PutFloat(qd::kTiCurr, static_cast<float>(p.tiCurr));
  Put(qd::kOpenLoop, p.openLoop ? 1 : 0);
  Put(qd::kMaxDutyCycle, Quon02Word(p.maxDutyCycle));
  Put(qd::kDisableLim, p.disableLim ? 1 : 0);
  Put(qd::kCanDebug, Quon02Word(p.canDebug));
  Put(qd::kIgnoreSlope, p.ignoreSlope ? 1 : 0);
  ParamWrite(false);
}

void Quon02ADevice::SendIpol(quon02::LimitPair const (&l)[quon02::kLimits], uint16_t underVoltWord) {
  QuonSpiTelegram set1, set2;
  quon02::FillIpolParameters(l, ScaleIx(), &set1, &set2);
  // FillIpolParameters fills words 1 .. 12 of set 1, so word 13 is free to carry the under-voltage
  // word.
  set1.words[13] = underVoltWord;
  ParamWrite(true);
  // Set 1 word i lands at RAM word kOVolt30 - 1 + i, so word 1 goes to kOVolt30. Set 2 is placed
  // the same way from kCurLim30.
  for (unsigned i = 1; i <= 13; ++i) Put(qd::kOVolt30 - 1 + i, set1.words[i]);
  for (unsigned i = 1; i <= 10; ++i) Put(qd::kCurLim30 - 1 + i, set2.words[i]);
  ParamWrite(false);
}

void Quon02ADevice::FetchState(bool* hvEnabled, bool* ramping) {
  uint16_t const st = Word(qd::kStatus);
  *hvEnabled = (st & qd::kStHVEnabled) != 0;
  *ramping = (st & qd::kStRamping) != 0;
}

void Quon02ADevice::Acknowledge(uint16_t err, uint16_t err2) {
  // Bits already pending in an acknowledge word are kept. A zero argument writes nothing.
  if (err != 0) Put(qd::kErrorAck, static_cast<uint16_t>(Word(qd::kErrorAck) | err));
  if (err2 != 0) Put(qd::kError2Ack, static_cast<uint16_t>(Word(qd::kError2Ack) | err2));
}

void Quon02ADevice::StatusCheck() {
  // The contact test runs only while word 125 is 0. The DSP must have set the alive word since the
  // last check, and this check clears it again for the next round.
  if (!commChecked && Word(qd::kParamWrite) == 0) {
    if (Word(qd::kAlive) != 0) {
      Put(qd::kAlive, 0);
    } else {
      commChecked = true;   // lost: the check does not run again
      quon02::PutDspIntoReset();
      LostContact(kSigDspCommErr, kLostContactSlot, nullptr);
      SetErrorNo(kLostContactErrorNo);
      Acknowledge(Word(qd::kError), Word(qd::kError2));
      dspInReset.store(true);
    }
  }
  uint16_t const err = Word(qd::kError), err2 = Word(qd::kError2);
  // Only bits that changed since the last check produce changes. lastErr and lastErr2 are updated
  // afterwards, so each change is handled once.
  quon02::StatusResult const r = quon02::CheckStatus(kDprRules, kDprRuleCount, lastErr, lastErr2, err, err2, SetPointZero());
  ApplyStatus(r);
  uint16_t ack = 0, ack2 = 0;
  for (quon02::StatusChange const& c : r.changes)
    if (c.on) (c.rule->word == 0 ? ack : ack2) |= static_cast<uint16_t>(1u << c.rule->bit);
  Acknowledge(ack, ack2);
  lastErr = err;
  lastErr2 = err2;
}

void Quon02ADevice::CascadeOutput(bool on) {
  zelplat::RegWindow* w = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
  if (w == nullptr) return;
  if (on)
    w->SetBits32(kCascadeWord, kCascadeBit);
  else
    w->ClearBits32(kCascadeWord, kCascadeBit);
}

int Quon02ADevice::MeasureCascade(uint16_t* raw) {
  CascadeOutput(true);
  // The output is held for 200 ms before the reading and released 200 ms before the result is
  // classified, so a measurement takes at least 400 ms.
  linuxHlpSleep(200);
  *raw = static_cast<uint16_t>(qd::AdcRaw(Word(qd::kCascadeAdc)));
  CascadeOutput(false);
  linuxHlpSleep(200);
  return quon02::ClassifyCascade(*raw);
}

bool Quon02ADevice::ReadDsp(int logical, double* value, bool* ok) const {
  double const vfs = Vfs(), ifs = Ifs();
  // Reverses Quon02Core::SlopeWordLocked: the raw word is scaled to the current full scale, then
  // divided by the slope factor times 0.17 that the slope word was multiplied by.
  auto slope = [&](unsigned w) { return Word(w) * ifs / 32767.0 / (SlopeFactor() * 0.17); };
  auto adc = [&](unsigned w) { return static_cast<double>(qd::AdcRaw(Word(w))); };
  double v = 0.0;
  *ok = true;
  switch (logical) {
    // Values are Q15 against the full scale: with a voltage full scale of 60, word 16384 reads
    // about 30.0. The actual-voltage and current words are read as signed.
    case kSigSetPoint: v = Word(qd::kSetPoint) * vfs / 32767.0; break;
    case kSigActual: v = static_cast<int16_t>(Word(qd::kActVoltQ15)) * vfs / 32767.0; break;
    case kSigOutput: v = Word(qd::kOutPwm) * 100.0 / 32767.0; break;
    case kSigCurrent: v = static_cast<int16_t>(Word(qd::kActCurrent)) * ifs / 32767.0; break;
    case kSigSlope: v = slope(qd::kSlpAct); break;
    case kSigSlpPeak: v = slope(qd::kSlopePeak); break;
    case kSigSlpPeakB: v = slope(qd::kSlopePeakB); break;
    case kSigCurMode: v = (Word(qd::kStatus) & qd::kStCurrentBuffering) != 0 ? 1.0 : 0.0; break;
    // Transformer current: the mean of the two transformer inputs (gain 5
    // A per 3 V of a 12-bit reading). Current peak: the output current
    // input (12 bits of the current full scale).
    case kSigTrafoCur: v = static_cast<unsigned>((adc(257) + adc(258)) / 2) * 3.0 / 4095.0 * 5.0; break;
    case kSigCurrentPeak: v = adc(qd::kCascadeAdc) * ifs / 4095.0; break;
    case kSigOverVoltLim: v = Word(qd::kOverVoltAct) * vfs / 32767.0; break;
    case kSigUnderVoltLimit: v = Word(qd::kUnderVoltAct) * vfs / 32767.0; break;
    case kSigCurBuffLim: v = Word(qd::kCurBufferAct) * ifs / 32767.0; break;
    case kSigCurLimit: v = Word(qd::kCurBufferAct + 1) * ifs / 32767.0; break;
    case kSigTrafoLimit: v = Word(qd::kTrCurrAct) * Tfs() / 32767.0; break;
    case kSigRtIndex: v = Word(qd::kRtIndex); break;
    case kSigRtTrig: v = Word(qd::kRtTrig); break;
    case kSigWatchdog: v = Word(qd::kAlive); break;
    // Signals not read here return false, so Rows::Dsp reads a halt reason's halt slot instead.
    default: return false;
  }
  PutValue(value, v);
  return true;
}
