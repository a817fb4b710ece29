// The high-voltage controller board's tables and telegram computations.
#include "Zel4Drv/Mirt/Quon/quon02dev.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "OS/clock.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/file.h"

namespace quon02 {

// Indexed [limit][row][class]. Row 0 holds the 30 kV value and row 1 the 90 kV value; both serve
// as defaults. Row 2 is the upper bound DefParam gives each limit parameter.
const double kLimitTable[kLimits][3][kClasses] = {
    {{3, 3, 3, 2, 6}, {6, 6, 6, 4, 9}, {10, 10, 10, 10, 20}},                          // OverVolt kV
    {{10, 10, 20, 20, 20}, {20, 20, 30, 30, 30}, {100, 50, 50, 50, 50}},               // UnderVolt kV
    {{1100, 210, 155, 135, 250}, {1100, 210, 155, 135, 250}, {1100, 210, 155, 135, 250}},   // CurBuffer uA
    {{400, 40, 40, 40, 90}, {1000, 180, 120, 150, 190}, {1000, 200, 150, 200, 220}},   // CurLimit uA
    {{750, 75, 58, 58, 176}, {1250, 150, 160, 160, 235}, {2940, 294, 294, 235, 353}},  // SlpLimit uA/s
    {{9, 5, 2, 1.5, 3}, {9, 5, 2, 1.5, 3}, {10, 10, 2, 2, 3}},                         // TrafoCurr A
};

// A class outside 0 .. kClasses - 1 takes class 0's scale. Class 4 gives scale 2.
int ScaleIndex(int cls) {
  static const int kScale[kClasses] = {1, 1, 0, 0, 2};
  return cls >= 0 && cls < kClasses ? kScale[cls] : kScale[0];
}

// Linear in kV between the 30 kV and 90 kV values, and the line continues past 90. At or below 30
// kV, and for a NaN, the result is the 30 kV value. With 10 and 20, kV 60 gives 15.
double Interpolate(double at30, double at90, double kV) {
  if (!(kV > 30.0)) return at30;
  return at30 + (at90 - at30) * (kV - 30.0) / 60.0;
}

// Gives the DSP a line over the voltage axis. k is the counts of limit per count of voltage
// between 30 and 90 kV; the factor is k / 10 in Q15, and the offset is the line's value at 0 kV.
// With voltFs 100, q60kV is 19660 and q30kV is 9830; q30 1000 and q90 2000 give k about 0.0509, a
// factor about 166.7 and an offset of 500.
FactorOffset IpolFactorOffset(uint16_t q30, uint16_t q90, double voltFs) {
  double const q60kV = static_cast<int32_t>(60.0 / voltFs * 32767.0);
  double const q30kV = static_cast<int32_t>(30.0 / voltFs * 32767.0);
  // When 60 kV truncates to 0 counts, k is 0 rather than a division by zero.
  double const k = q60kV != 0 ? (static_cast<double>(q90) - q30) / q60kV : 0.0;
  return {Quon02Word(k / 10.0 * 32767.0), Quon02Word(q30 - k * q30kV)};
}

void FillIpolParameters(LimitPair const (&limits)[kLimits], int scale, QuonSpiTelegram* set1,
                        QuonSpiTelegram* set2) {
  // Each limit is converted to Q15 on its own full scale, in the limit table's order: two
  // voltages, two currents, the slope and the transformer current.
  double const fs[kLimits] = {kVoltFs[scale], kVoltFs[scale], kCurrFs[scale],
                              kCurrFs[scale], kSlopeFs[scale], kTrafoFs[scale]};
  uint16_t q30[kLimits];
  uint16_t q90[kLimits];
  for (int l = 0; l < kLimits; ++l) {
    q30[l] = Quon02Q15(limits[l].at30, fs[l]);
    q90[l] = Quon02Q15(limits[l].at90, fs[l]);
  }
  // Set 1: OverVolt, UnderVolt, CurBuffer in four words each.
  for (int l = 0; l < 3; ++l) {
    // The x axis of every line is the set-point voltage, so each factor and offset uses the
    // voltage full scale, for current limits too.
    FactorOffset const fo = IpolFactorOffset(q30[l], q90[l], kVoltFs[scale]);
    set1->words[1 + 4 * l] = q30[l];
    set1->words[2 + 4 * l] = q90[l];
    set1->words[3 + 4 * l] = fo.factor;
    set1->words[4 + 4 * l] = fo.offset;
  }
  // Set 2: CurLimit (four words), SlpLimit (two), TrafoCurr (four).
  FactorOffset const cur = IpolFactorOffset(q30[3], q90[3], kVoltFs[scale]);
  FactorOffset const trf = IpolFactorOffset(q30[5], q90[5], kVoltFs[scale]);
  set2->words[1] = q30[3];
  set2->words[2] = q90[3];
  set2->words[3] = cur.factor;
  set2->words[4] = cur.offset;
  set2->words[5] = q30[4];
  set2->words[6] = q90[4];
  set2->words[7] = q30[5];
  set2->words[8] = q90[5];
  set2->words[9] = trf.factor;
  set2->words[10] = trf.offset;
}

void FillParameter1(BasicParams const& p, int scale, QuonSpiTelegram* t) {
  double const vfs = kVoltFs[scale];
  t->words[1] = Quon02Q15(p.minVal, vfs);
  t->words[2] = Quon02Q15(p.maxVal, vfs);
  // Word 3 is 30 kV on the voltage scale, the lower end of the interpolation.
  t->words[3] = Quon02Q15(30.0, vfs);
  // The time constant's decay per millisecond, in Q15. tauPeriod 1 s gives exp(-0.001) times
  // 32767, about 32734. Zero or negative gives 0.
  t->words[4] = p.tauPeriod > 0 ? Quon02Word(std::exp(-1.0 / (p.tauPeriod * 1000.0)) * 32767.0) : 0;
  // Reads word 2, so it must come after it. The result is the maximum set-point word divided by
  // the ramp time in ms, times 8: word 2 at 32767 with rampLimit 2 s gives about 131.1.
  t->words[5] = p.rampLimit > 0 ? Quon02Word(t->words[2] / (p.rampLimit * 1000.0) * 8.0) : 0;
  t->words[6] = Quon02Word(p.regPhInMs);
  t->words[7] = Quon02Q15(p.underCurr, kCurrFs[scale]);
}

void FillControllerParam(ControllerParams const& p, QuonSpiTelegram* t) {
  // Word 1 is 0, and each regulator factor takes two words, so the singles start at words 2, 4, 6
  // and 8.
  t->words[1] = 0;
  Quon02PutFloat(t, 2, static_cast<float>(p.kp));
  Quon02PutFloat(t, 4, static_cast<float>(p.ti));
  Quon02PutFloat(t, 6, static_cast<float>(p.kpCurr));
  Quon02PutFloat(t, 8, static_cast<float>(p.tiCurr));
  t->words[10] = p.openLoop ? 1 : 0;
  t->words[11] = Quon02Word(p.maxDutyCycle);
  t->words[12] = p.disableLim ? 1 : 0;
  t->words[13] = Quon02Word(p.canDebug);
  t->words[14] = p.ignoreSlope ? 1 : 0;
  t->words[15] = p.slopeFilter ? 1 : 0;
}

// Tested from the top: above 1536 gives 1, 1024 .. 1536 gives 2, 417 .. 1023 gives 5, 288 .. 416
// gives 3, and below 288 gives 4. Raw 1200 gives 2. No reading gives 0, which callers use for a
// failed reading. The results are CascadeName's indices.
int ClassifyCascade(uint16_t raw) {
  if (raw > 1536) return 1;
  if (raw >= 1024) return 2;
  if (raw > 416) return 5;
  if (raw >= 288) return 3;
  return 4;
}

// Results 1, 4 and 5 always give a fault signal. Result 2 gives 38 for applicator types 0 .. 2,
// and result 3 gives 38 for types 3 and up. Result 0 and any other value give no fault.
int CascadeFaultSignal(int result, int applicatorType) {
  switch (result) {
    case 1: return 36;
    case 4: return 37;
    case 5: return 39;
    case 2: return applicatorType >= 0 && applicatorType <= 2 ? 38 : 0;
    case 3: return applicatorType >= 3 ? 38 : 0;
    default: return 0;
  }
}

// The count is the milliseconds divided by 16, plus one, truncated: durationMs 200 with no delay
// gives 13. A delay below 1 ms, including a time already past, adds nothing.
void StartBoost(BoostSlot* slot, int32_t delayMs) {
  double ms = slot->durationMs;
  if (delayMs >= 1) ms += delayMs;
  slot->count = static_cast<int>(ms * 0.0625 + 1.0);
}

// Each slot still counting adds its amount and counts down by one, so every call uses up a count.
// The sum is capped at the slope full scale. Base 100 with two counting slots of 50 gives 200, or
// 150 under a full scale of 150.
double AdjustSlopeLimit(double base, BoostSlot (&slots)[3], double slopeFs) {
  double sum = base;
  for (BoostSlot& s : slots) {
    if (s.count > 0) {
      sum += s.amount;
      --s.count;
    }
  }
  return sum > slopeFs ? slopeFs : sum;
}

// Fields in order: word, bit, name, event code, signal, halt slot (-1 for none), error number (0
// for none), on-only, and optionally idle state. Words 0 and 1 are the telegram board's two status
// words from FetchState.
const StatusRule kStatusRules[] = {
    {0, 14, "CurrLimInt", 3207, 12, 17, 1, false},
    {0, 13, "SlpLimInt", 3207, 13, 18, 2, false},
    {0, 12, "WDError", 3250, -1, 21, 5, false},
    {0, 11, "Low24Vel", 3208, 33, 22, 6, false},
    {0, 10, "Low24Vpow", 3208, 56, 23, 7, false, true},
    {0, 9, "LowNeg15V", 3208, 35, 22, 6, false},
    {0, 8, "LowPos15V", 3208, 34, 22, 6, false},
    {0, 7, "AninTooHi", 3207, 30, 22, 6, false},
    {0, 6, "OverVolt", 3209, 7, 20, 4, false},
    {0, 5, "UnderVolt", 3210, 7, 20, 4, false},
    {0, 4, "UVoltWarn", 3210, 7, -1, 0, true},
    {0, 2, "TrafoLimInt", 3207, 14, 19, 3, false},
    {0, 1, "T1T2dev", 3207, 28, 24, 8, false},
    {1, 15, "HVConnBrok", 3203, 31, 24, 8, false},
    {1, 13, "SparkOver", 3207, 32, 17, 1, false},
    {1, 11, "CalFailed", 3207, 40, 22, 6, false},
    {1, 8, "under-current", 3210, 12, 17, 1, false},
};
const int kStatusRuleCount = static_cast<int>(sizeof kStatusRules / sizeof kStatusRules[0]);

StatusResult CheckStatus(uint16_t oldStatus, uint16_t oldStatus2, uint16_t status, uint16_t status2,
                         bool setPointZero) {
  return CheckStatus(kStatusRules, kStatusRuleCount, oldStatus, oldStatus2, status, status2, setPointZero);
}

// The changes point into rules, so the rule table must outlive the result. Both tables in this
// file are static.
StatusResult CheckStatus(StatusRule const* rules, int count, uint16_t oldWord0, uint16_t oldWord1,
                         uint16_t word0, uint16_t word1, bool setPointZero) {
  StatusResult r{{}, -1, false};
  uint16_t const olds[2] = {oldWord0, oldWord1};
  uint16_t const news[2] = {word0, word1};
  for (int i = 0; i < count; ++i) {
    StatusRule const& rule = rules[i];
    uint16_t const mask = static_cast<uint16_t>(1u << rule.bit);
    bool const was = (olds[rule.word] & mask) != 0;
    bool const is = (news[rule.word] & mask) != 0;
    // Only bits that changed are handled. An on-only rule reports just its rise, as a warning. An
    // idle-state rule whose set point is 0 becomes a state change.
    if (was == is) continue;
    if (rule.onOnly && !is) continue;
    EventKind kind = EventKind::Error;
    if (rule.onOnly) kind = EventKind::Warning;
    if (rule.idleState && setPointZero) kind = EventKind::StateChange;
    r.changes.push_back({&rule, is, kind});
  }
  // The error number comes from the last change only, and only when that change is a rise with a
  // number. CurrLimInt (1) and OverVolt (4) rising together give 4. If the last change is a fall,
  // errorNo stays -1 and ackErr stays false.
  if (!r.changes.empty() && r.changes.back().on && r.changes.back().rule->errorNo != 0) {
    r.errorNo = r.changes.back().rule->errorNo;
    r.ackErr = true;
  }
  return r;
}

namespace {

// Returns false when there is no FPGA register window. TestCascade does not look at the result.
bool CascadeOutput(bool on) {
  zelplat::RegWindow* w = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
  if (w == nullptr) return false;
  return on ? w->SetBits32(kCascadeWord, kCascadeBit) : w->ClearBits32(kCascadeWord, kCascadeBit);
}

}  // namespace

// Sleeps in 16 ms steps and sends an alive telegram in each one: 200 ms gives 13 steps, about 208
// ms. Returns the number of telegrams that failed.
int AliveSleep(Quon02DspIf* dspIf, unsigned ms) {
  unsigned const n = ms / 16 + 1;
  int failed = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (!dspIf->SendAndCheckAliveTelegram()) ++failed;
    linuxHlpSleep(16);
  }
  return failed;
}

int TestCascade(Quon02DspIf* dspIf) {
  CascadeOutput(true);
  AliveSleep(dspIf, 200);
  // If the analog request fails, the output is released at once and 0 is returned, with no second
  // wait.
  if (!dspIf->GetAnins()) {
    CascadeOutput(false);
    return 0;
  }
  // Word 1 of the analog answer is the reading that ClassifyCascade takes.
  uint16_t const raw = dspIf->Copy(Quon02DspIf::kAninAns).words[1];
  CascadeOutput(false);
  AliveSleep(dspIf, 200);
  return ClassifyCascade(raw);
}

bool CheckKey(const char* file, const char* key) {
  FILE* f = File::FindAndOpen(file, "r", nullptr);
  if (f == nullptr) return false;
  char word[64] = {};
  // Only the first whitespace-separated word is read, up to 63 characters.
  bool const read = fscanf(f, "%63s", word) == 1;
  fclose(f);
  // Only the first four characters are compared. A file that starts with "skip_testcascade", as
  // CascadeTestSkip writes it, matches the key "skip". A key shorter than four characters never
  // matches.
  return read && strlen(key) >= 4 && strncmp(word, key, 4) == 0;
}

bool CascadeTestSkip(bool write) {
  FILE* f = FOpenNoFollow("option.key", "w");
  if (f == nullptr) return false;
  // With write false nothing is written, so the result only tells whether the file could be opened
  // and closed.
  bool ok = !write || fputs("skip_testcascade\n", f) >= 0;
  ok = fclose(f) == 0 && ok;
  return ok;
}

bool PutDspIntoReset() {
  zelplat::RegWindow* w = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
  // Clears the release bit in the DSP reset word. Returns false when there is no register window
  // or when the clear fails.
  return w != nullptr && w->ClearBits32(kDspResetWord, kDspRelease);
}

}  // namespace quon02

// ================================================================ devices

#include <algorithm>
#include <cstdarg>
#include <type_traits>

#include "Zel4/Dev/zelelog.h"

namespace quon02dev_impl {


// Seconds, as the generic controller shows its times.
constexpr ZelUnit kQuonSeconds = Accumulated(kUnitOnOff);
// The range bound of TuneCode.
constexpr double kQuonBig = 100000.0;

// What a parameter's write sends the DSP: the block the parameter belongs
// to (Range: the device's range follows too, then Parameter1).
enum class Kick { None, Param1, Range, Controller, Ipol };
using QC = Quon02Core;

// The rows, in logical numbers (a variant's own tables renumber them,
// Quon02BuildTables). They name the device's members: defined in the
// device's friend.
struct Rows {
  // Fields of the device's state: Get and Set run under stateMx.
  // A member of its own: on/off members hold value != 0.
  template <auto M>
  struct Plain {
    // Get and Set take no lock of their own; GetParam and SetParam call them under stateMx.
    static double Get(const QC& d) { return static_cast<double>(d.*M); }
    // A bool member takes any non-zero value as true. Other members take the value by plain
    // conversion.
    static void Set(QC& d, double v) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(d.*M)>, bool>)
        d.*M = v != 0.0;
      else
        d.*M = v;
    }
  };
  // A slope boost's amount, and its duration in seconds (kept in whole ms,
  // negative taken as 0).
  template <int I>
  struct BoostAmount {
    static double Get(const QC& d) { return d.boost[I].amount; }
    static void Set(QC& d, double v) { d.boost[I].amount = v; }
  };
  template <int I>
  struct BoostTime {
    static double Get(const QC& d) { return d.boost[I].durationMs / 1000.0; }
    // For example, 0.25 s is kept as 250 ms, and 0.0004 s rounds to 0.
    static void Set(QC& d, double v) { d.boost[I].durationMs = static_cast<uint32_t>(std::max(0.0, v) * 1000.0 + 0.5); }
  };
  // A limit's value at 30 kV or at 90 kV.
  template <int L, bool At90>
  struct Limit {
    static double Get(const QC& d) { return At90 ? d.limits[L].at90 : d.limits[L].at30; }
    static void Set(QC& d, double v) { (At90 ? d.limits[L].at90 : d.limits[L].at30) = v; }
  };

  // Parameter N (logical) kept in field F: a tuning parameter reads and is
  // written only for the session that gave the service code; a write sends
  // the DSP the block K and tells the change under the variant's number.
  template <int N, class F, Kick K>
  static bool GetParam(const ZelDevice& dev, double* value) {
    const QC& d = zelrow::As<QC>(dev);
    double v = 0.0;
    // Reading a tuning parameter while the service gate is closed yields 0 and fails, so the
    // stored value is not shown.
    if (d.TuningParam(N) && !d.serviceGate.Open()) {
      QC::PutValue(value, 0.0);
      return false;
    }
    {
      MutexLock lock(d.stateMx);
      // The value is read under stateMx and handed out after the lock is released.
      v = F::Get(d);
    }
    QC::PutValue(value, v);
    return true;
  }
  template <int N, class F, Kick K>
  static bool SetParam(ZelDevice& dev, double value) {
    QC& d = zelrow::As<QC>(dev);
    if (d.TuningParam(N) && !d.serviceGate.Open()) return false;
    double lo = 0.0, hi = 0.0;
    {
      MutexLock lock(d.stateMx);
      // The field and the range are read together under stateMx. SetRange, the kicks and the
      // notification run after the lock is released, because the kicks lock stateMx themselves.
      F::Set(d, value);
      lo = d.minVal;
      hi = d.maxVal;
    }
    if (K == Kick::Range) d.SetRange(lo, hi);
    // Without DSP contact the value is only kept; no block is sent.
    if (!d.noContact.load()) {
      if (K == Kick::Param1 || K == Kick::Range) d.KickParameters();
      if (K == Kick::Controller) d.KickController();
      if (K == Kick::Ipol) d.KickIpol();
    }
    // Listeners get the variant's own number. On the dual-port board, logical SlopeFilter is
    // reported as 47.
    d.NotifyParamChange(d.variant.parOf(N), value);
    return true;
  }
  template <int N, class F, Kick K>
  static constexpr ZelParamIo Field() {
    return {&GetParam<N, F, K>, &SetParam<N, F, K>};
  }
  template <int N, auto M, Kick K>
  static constexpr ZelParamIo Member() {
    return Field<N, Plain<M>, K>();
  }
  template <int N>
  static constexpr ZelParamIo LimitParam() {
    // The offset from kParLimitFirst picks the limit by halves and the point by parity. Offset 3
    // gives limit 1 at 90 kV; offset 4 gives limit 2 at 30 kV.
    return Field<N, Limit<(N - QC::kParLimitFirst) / 2, (N - QC::kParLimitFirst) % 2 == 1>, Kick::Ipol>();
  }

  // Signal N (logical) read from the DSP's words (the variant's); a halt
  // reason the variant does not read there reads as its halt slot.
  template <int N>
  static bool Dsp(const ZelDevice& dev, double* value) {
    const QC& d = zelrow::As<QC>(dev);
    bool ok = false;
    // A true result from ReadDsp means the variant handled the signal; ok then tells whether the
    // read succeeded.
    if (d.ReadDsp(N, value, &ok)) return ok;
    // Only halt reasons fall back to their halt slot, reading 1 while the slot is set and 0
    // otherwise. Any other signal fails.
    if (N < QC::kSigCurLimit || N > QC::kSigLastHalt) return false;
    QC::PutValue(value, d.HaltSet(QC::HaltSlotOf(N)) ? 1.0 : 0.0);
    return true;
  }
  // A write of a peak resets the DSP's peaks.
  static bool ResetPeaks(ZelDevice& dev, double, uint32_t) {
    QC& d = zelrow::As<QC>(dev);
    QC::CmdEdit on;
    // The reset-peak bit is set, held for 2 ms, then cleared, in two separate command edits.
    on.set = QC::kResetPeak;
    d.EditCommand(on);
    linuxHlpSleep(2);
    QC::CmdEdit off;
    off.clear = QC::kResetPeak;
    d.EditCommand(off);
    return true;
  }

  static const ZelParamSpec kParams[];
  static const ZelSignalSpec kSignals[];
};

constexpr ZelRange kByRule = ZelRange::ByRule, kFixed = ZelRange::Fixed;
constexpr ZelAccess kQR = ZelAccess::Read, kQRW = ZelAccess::ReadWrite;

// Parameters whose definition is by rule take it from the board's class
// (Quon02Core::DefParam); the others are fixed.
const ZelParamSpec Rows::kParams[] = {
    {kParMinVal, "MinVal", kUnitKilovolt, 0, 0, 0, kFixed, kQRW, Member<kParMinVal, &QC::minVal, Kick::Range>()},
    {kParMaxVal, "MaxVal", kUnitKilovolt, 0, 0, 0, kByRule, kQRW, Member<kParMaxVal, &QC::maxVal, Kick::Range>()},
    {7, "OverVolt30", kUnitKilovolt, 0, 0, 0, kByRule, kQRW, LimitParam<7>()},
    {8, "OverVolt90", kUnitKilovolt, 0, 0, 0, kByRule, kQRW, LimitParam<8>()},
    {9, "UnderVolt30", kUnitKilovolt, 0, 0, 0, kByRule, kQRW, LimitParam<9>()},
    {10, "UnderVolt90", kUnitKilovolt, 0, 0, 0, kByRule, kQRW, LimitParam<10>()},
    {11, "CurBuffer30", kUnitMicroamp, 0, 0, 0, kByRule, kQRW, LimitParam<11>()},
    {12, "CurBuffer90", kUnitMicroamp, 0, 0, 0, kByRule, kQRW, LimitParam<12>()},
    {13, "CurLimit30", kUnitMicroamp, 0, 0, 0, kByRule, kQRW, LimitParam<13>()},
    {14, "CurLimit90", kUnitMicroamp, 0, 0, 0, kByRule, kQRW, LimitParam<14>()},
    {15, "SlpLimit30", kUnitMicroampPerSec, 0, 0, 0, kByRule, kQRW, LimitParam<15>()},
    {16, "SlpLimit90", kUnitMicroampPerSec, 0, 0, 0, kByRule, kQRW, LimitParam<16>()},
    {17, "TrafoCurr30", kUnitAmpere, 0, 0, 0, kByRule, kQRW, LimitParam<17>()},
    {18, "TrafoCurr90", kUnitAmpere, 0, 0, 0, kByRule, kQRW, LimitParam<18>()},
    {QC::kParSlpBoost, "SlpBoost", kUnitMicroampPerSec, 0, 0, 0, kByRule, kQRW, Field<QC::kParSlpBoost, BoostAmount<0>, Kick::None>()},
    {QC::kParSlpBoostTm, "SlpBoostTm", kQuonSeconds, 0.1, 0, 1, kFixed, kQRW, Field<QC::kParSlpBoostTm, BoostTime<0>, Kick::None>()},
    {QC::kParSlpBPntUp, "SlpBPntUp", kUnitMicroampPerSec, 0, 0, 0, kByRule, kQRW, Field<QC::kParSlpBPntUp, BoostAmount<1>, Kick::None>()},
    {QC::kParSlpBPntUpTm, "SlpBPntUpTm", kQuonSeconds, 0.2, 0, 3, kFixed, kQRW, Field<QC::kParSlpBPntUpTm, BoostTime<1>, Kick::None>()},
    {QC::kParSlpBPntDn, "SlpBPntDn", kUnitMicroampPerSec, 0, 0, 0, kByRule, kQRW, Field<QC::kParSlpBPntDn, BoostAmount<2>, Kick::None>()},
    {QC::kParSlpBPntDnTm, "SlpBPntDnTm", kQuonSeconds, 0.2, 0, 3, kFixed, kQRW, Field<QC::kParSlpBPntDnTm, BoostTime<2>, Kick::None>()},
    {QC::kParRampLimit, "RampLimit", kQuonSeconds, 0, 0.1, 10, kByRule, kQRW, Member<QC::kParRampLimit, &QC::rampLimit, Kick::Param1>()},
    {QC::kParTauPeriod, "TauPeriod", kQuonSeconds, 0, 0.1, 10, kByRule, kQRW, Member<QC::kParTauPeriod, &QC::tauPeriod, Kick::Param1>()},
    {QC::kParUnderVoltLim, "UnderVoltLim", kUnitPercent, 100, 0, 100, kFixed, kQRW, Member<QC::kParUnderVoltLim, &QC::underVoltLim, Kick::Ipol>()},
    {QC::kParUnderCurrLim, "UnderCurrLim", kUnitMicroamp, 5, 0, 100, kFixed, kQRW, Member<QC::kParUnderCurrLim, &QC::underCurrLim, Kick::Param1>()},
    {QC::kParKp, "Kp", kUnitRealNumber, 0, 0, 100, kByRule, kQRW, Member<QC::kParKp, &QC::kp, Kick::Controller>()},
    {QC::kParTi, "Ti", kUnitRealNumber, 0, 0, 300, kByRule, kQRW, Member<QC::kParTi, &QC::ti, Kick::Controller>()},
    {QC::kParKpCurr, "KpCurr", kUnitRealNumber, 0, 0, 100, kByRule, kQRW, Member<QC::kParKpCurr, &QC::kpCurr, Kick::Controller>()},
    {QC::kParTiCurr, "TiCurr", kUnitRealNumber, 0, 0, 100, kByRule, kQRW, Member<QC::kParTiCurr, &QC::tiCurr, Kick::Controller>()},
    {QC::kParOpenLoop, "OpenLoop", kUnitOnOff, 0, 0, 1, kFixed, kQRW, Member<QC::kParOpenLoop, &QC::openLoop, Kick::Controller>()},
    {QC::kParMaxDutyCycle, "MaxDutyCycle", kUnitInteger, 45, 0, 100, kFixed, kQRW, Member<QC::kParMaxDutyCycle, &QC::maxDutyCycle, Kick::Controller>()},
    {QC::kParRegPhInTm, "RegPhInTm", kUnitMs, 20, 4, 1000, kFixed, kQRW, Member<QC::kParRegPhInTm, &QC::regPhInTm, Kick::Param1>()},
    {QC::kParSlopeFactor, "SlopeFactor", kUnitRealNumber, 0.306, 0.1, 1, kFixed, kQRW, Member<QC::kParSlopeFactor, &QC::slopeFactor, Kick::None>()},
    {QC::kParDisableLim, "DisableLim", kUnitOnOff, 0, 0, 1, kFixed, kQRW, Member<QC::kParDisableLim, &QC::disableLim, Kick::Controller>()},
    {QC::kParResetDspOnError, "ResetDspOnError", kUnitOnOff, 1, 0, 1, kFixed, kQRW, Member<QC::kParResetDspOnError, &QC::resetDspOnError, Kick::None>()},
    {QC::kParCanDebug, "CanDebug", kUnitInteger, 0, 0, 10, kFixed, kQRW, Member<QC::kParCanDebug, &QC::canDebug, Kick::Controller>()},
    {QC::kParSlpSupOff, "SlpSupOff", kUnitOnOff, 0, 0, 1, kFixed, kQRW, Member<QC::kParSlpSupOff, &QC::slpSupOff, Kick::Controller>()},
    {QC::kParSlopeFilter, "SlopeFilter", kUnitOnOff, 1, 0, 1, kFixed, kQRW, Member<QC::kParSlopeFilter, &QC::slopeFilter, Kick::Controller>()},
    // The writing session's service code: kept by the gate alone (never in
    // a readable value); reads 1 while the tuning parameters are open for
    // the reading session, else 0.
    {QC::kParTuneCode, "TuneCode", kUnitRealNumber, 180, -kQuonBig, kQuonBig, kFixed, ZelAccess::ReadCommand,
     {ZelGetBy<QC, [](const QC& d) { return d.serviceGate.Shown(); }>,
      ZelSetBy<QC, [](QC& d, double v) { return d.serviceGate.Give(v); }>}},
    {QC::kParLogSet, "LogSet", kUnitInteger, 0, 0, 22, kFixed, kQRW, Member<QC::kParLogSet, &QC::logSet, Kick::None>()},
    {QC::kParLogSpeed, "LogSpeed", kUnitInteger, 0, 0, 50, kFixed, kQRW, Member<QC::kParLogSpeed, &QC::logSpeed, Kick::None>()},
    {QC::kParDisableWD, "DisableWD", kUnitOnOff, 0, 0, 1, kFixed, kQRW, Member<QC::kParDisableWD, &QC::disableWD, Kick::None>()},
};

// A peak's write resets the peaks (a command); Connect re-arms a blocked
// device.
constexpr ZelAccess kQRC = ZelAccess::ReadCommand;
const ZelSignalSpec Rows::kSignals[] = {
    {kSigConnect, "Connect", kUnitBoolean, ZelAccess::Command, {nullptr, ZelWriteBy<QC, [](QC& d, double v) {
       // Writing 0 does nothing and fails. A blocked device (status bit 0) has its halt cleared
       // and its monitor re-enabled. The write succeeds only if the device is no longer blocked
       // afterwards.
       if (v == 0.0) return false;
       if (d.Status() & 1u) {
         d.Notify(false, 0);
         d.EnableMonitor(true);
       }
       return (d.Status() & 1u) == 0;
     }>}},
    {QC::kSigSetPoint, "SetPoint", kUnitKilovolt, kQRW, {&Dsp<QC::kSigSetPoint>}},
    // Not kept: reads 0 and fails.
    {QC::kSigMean, "Mean", kUnitKilovolt, kQR, {ZelGetBy<QC, [](const QC&, double* v) {
       QC::PutValue(v, 0.0);
       return false;
     }>}},
    {QC::kSigSlpPeak, "SlpPeak", kUnitMicroampPerSec, kQRC, {&Dsp<QC::kSigSlpPeak>, &ResetPeaks}},
    {QC::kSigSlpPeakB, "SlpPeakB", kUnitMicroampPerSec, kQRC, {&Dsp<QC::kSigSlpPeakB>, &ResetPeaks}},
    {QC::kSigActual, "Actual", kUnitKilovolt, kQR, {&Dsp<QC::kSigActual>}},
    {QC::kSigOutput, "Output", kUnitPercent, kQR, {&Dsp<QC::kSigOutput>}},
    {QC::kSigCurrent, "Current", kUnitMicroamp, kQR, {&Dsp<QC::kSigCurrent>}},
    {QC::kSigSlope, "Slope", kUnitMicroampPerSec, kQRC, {&Dsp<QC::kSigSlope>, &ResetPeaks}},
    {QC::kSigTrafoCur, "TrafoCur", kUnitAmpere, kQR, {&Dsp<QC::kSigTrafoCur>}},
    {QC::kSigCurrentPeak, "CurrentPeak", kUnitMicroamp, kQRC, {&Dsp<QC::kSigCurrentPeak>, &ResetPeaks}},
    {QC::kSigCurMode, "CurMode", kUnitOnOff, kQR, {&Dsp<QC::kSigCurMode>}},
    // Only 0 is written: it clears the error number.
    {QC::kSigErrorNo, "ErrorNo", kUnitInteger, kQRW, {ZelGetBy<QC, [](const QC& d) { return d.ErrorNo(); }>,
                                                      ZelWriteBy<QC, [](QC& d, double v) {
                                                        if (v != 0.0) return false;
                                                        d.errorNo.store(0);
                                                        return true;
                                                      }>}},
    {QC::kSigOverVoltLim, "OverVoltLim", kUnitKilovolt, kQR, {&Dsp<QC::kSigOverVoltLim>}},
    {QC::kSigUnderVoltLimit, "UnderVoltLimit", kUnitKilovolt, kQR, {&Dsp<QC::kSigUnderVoltLimit>}},
    {QC::kSigCurBuffLim, "CurBuffLim", kUnitMicroamp, kQR, {&Dsp<QC::kSigCurBuffLim>}},
    {QC::kSigCurLimit, "CurLimit", kUnitMicroamp, kQR, {&Dsp<QC::kSigCurLimit>}},
    // The slope limit in force (with the boosts), as the device works it out.
    {QC::kSigSlopeLimit, "SlopeLimit", kUnitMicroampPerSec, kQR, {ZelCall<&QC::SlopeLimitInForce>::Get}},
    {QC::kSigTrafoLimit, "TrafoLimit", kUnitAmpere, kQR, {&Dsp<QC::kSigTrafoLimit>}},
    {24, "Deviation", kNoUnit, kQR, {&Dsp<24>}}, {25, "Watchdog", kNoUnit, kQR, {&Dsp<25>}},
    {26, "InternVoltErr", kNoUnit, kQR, {&Dsp<26>}}, {27, "24V_pow", kNoUnit, kQR, {&Dsp<27>}},
    {28, "CascadeFault", kNoUnit, kQR, {&Dsp<28>}}, {29, "DspCommErr", kNoUnit, kQR, {&Dsp<29>}},
    {30, "AninHi", kNoUnit, kQR, {&Dsp<30>}}, {31, "cable", kNoUnit, kQR, {&Dsp<31>}},
    {32, "SparkOver", kNoUnit, kQR, {&Dsp<32>}}, {33, "24V_el", kNoUnit, kQR, {&Dsp<33>}},
    {34, "15V", kNoUnit, kQR, {&Dsp<34>}}, {35, "neg15V", kNoUnit, kQR, {&Dsp<35>}},
    {36, "CascadeNotConn", kNoUnit, kQR, {&Dsp<36>}}, {37, "CascadeOrCableShorted", kNoUnit, kQR, {&Dsp<37>}},
    {38, "CascadeCfgMismatch", kNoUnit, kQR, {&Dsp<38>}}, {39, "CascadeUnknown", kNoUnit, kQR, {&Dsp<39>}},
    {40, "AninCalibrationFailed", kNoUnit, kQR, {&Dsp<40>}},
    // The telegram board's second number of 24V_pow.
    {56, "24V_pow", kNoUnit, kQR, {&Dsp<QC::kSig24VPow>}},
    // Starts the boost of a set point moving up (or down), at the write's time.
    {QC::kSigBoostPoint, "BoostPoint", kUnitKilovolt, ZelAccess::Write, {nullptr, [](ZelDevice& dev, double v, uint32_t time) {
       QC& d = zelrow::As<QC>(dev);
       // The write's time minus now, in ms. Casting the unsigned difference to int32 makes a past
       // time negative, and StartBoost ignores a negative delay.
       int32_t const delay = static_cast<int32_t>(time - linuxHlpClockMs());
       MutexLock lock(d.stateMx);
       // A point above the last one starts slot 1; any other point, including an equal one, starts
       // slot 2. Going from 30 to 40 kV with the write 100 ms ahead gives slot 1, at its default
       // 200 ms, a count of 19.
       quon02::StartBoost(&d.boost[v > d.boostPoint ? 1 : 2], delay);
       d.boostPoint = v;
       return true;
     }}},
    {QC::kSigRtIndex, "RtIndex", kUnitInteger, kQR, {&Dsp<QC::kSigRtIndex>}},
    {QC::kSigRtTrig, "RtTrig", kUnitInteger, kQR, {&Dsp<QC::kSigRtTrig>}},
};

// The cascade result names of the shell's information.
const char* CascadeName(int r) {
  static const char* const names[] = {"read_err", "not connected", "small", "large", "shorted", "unknown"};
  // Index 0 is the failed reading. Results outside 0 .. 5 read "unknown".
  return r >= 0 && r <= 5 ? names[r] : "unknown";
}
const char* TypeShortName(int t) {
  static const char* const names[] = {"TMWA", "TB40", "TMSO", "TB33", "TG33", "GLON", "VASK",
                                      "TB21", "TG21", "TB35", "TG19", "WMHF", "TBHF", "DRAVN"};
  return t >= 0 && t < 14 ? names[t] : "unknown";
}

}  // namespace quon02dev_impl

using quon02dev_impl::CascadeName;
using quon02dev_impl::Rows;
using quon02dev_impl::TypeShortName;

// Builds the own tables of a variant from the logical ones.
void Quon02BuildTables(int (*sigOf)(int), int (*parOf)(int), std::vector<ZelSignalSpec>* sigs,
                       std::vector<ZelParamSpec>* pars) {
  // Each row is copied, so the logical tables stay unchanged. A row whose mapped number is 0 is
  // left out, such as row 56 on the dual-port board or RtIndex on the telegram board.
  for (ZelSignalSpec s : Rows::kSignals) {
    s.num = sigOf(s.num);
    if (s.num != 0) sigs->push_back(s);
  }
  for (ZelParamSpec p : Rows::kParams) {
    p.num = parOf(p.num);
    if (p.num != 0) pars->push_back(p);
  }
}

Quon02Core::Quon02Core(const dstr& name, int type, Variant const& v, bool rt)
    : QuonBase(type),
      ZelTrigDevice(name, true, v.signalLast, v.paramLast),
      Task(v.taskName, 30, 1000),
      variant(v),
      scale(quon02::ScaleIndex(Class())),
      cfgPart(*this, type),
      runTask(rt) {
  int const cls = Class();
  // Each limit starts at its class's 30 kV and 90 kV values from rows 0 and 1 of the table.
  for (int l = 0; l < quon02::kLimits; ++l) limits[l] = {quon02::kLimitTable[l][0][cls], quon02::kLimitTable[l][1][cls]};
  // The boost amounts start at a fifth of mIpol_par's value for the class, the same default
  // DefParam gives them. The ramp boost lasts 100 ms and the two set-point boosts 200 ms each.
  double const boostAmount = mIpol_par[SlpLimit][2][cls] / 5.0;
  boost[0] = {boostAmount, 100, 0};
  boost[1] = {boostAmount, 200, 0};
  boost[2] = {boostAmount, 200, 0};
  // Matches DefParam: class 3 tops out at 60 kV, every other class at 90 kV.
  maxVal = cls == 3 ? 60.0 : 90.0;
  rampLimit = mDef_param[1][cls];
  tauPeriod = mDef_param[0][cls];
  kp = quon02::kRegDefaults[scale].kp;
  ti = quon02::kRegDefaults[scale].ti;
  kpCurr = quon02::kRegDefaults[scale].kpCurr;
  tiCurr = quon02::kRegDefaults[scale].tiCurr;
  // Until the first cycle or set point, the slope limit in force is the 30 kV value.
  slopeLimit = limits[SlpLimit].at30;
  SetRange(minVal, maxVal);
}

void Quon02Core::OnWhole() {
  ZelTrigDevice::OnWhole();
  // The order matters. Contact is tried first, then the halt slots are negotiated, and the blocks
  // are sent only with contact. ContactEnd runs in either case, so the dual-port board's
  // parameter-write word is released.
  bool const contact = ContactBegin();
  // Halt reasons 21 .. 29 on slots 17 .. 25, in that order.
  for (int s = kSigCurLimit; s <= kSigLastHalt; ++s) {
    const char* name = SignalName(variant.sigOf(s));
    // Each halt reason must land on the slot HaltSlotOf gives it. Any other slot is reported as a
    // self-blocking error, with the variant's signal number.
    int const slot = Negotiate(17, name);
    if (slot != HaltSlotOf(s)) ZelElog::Send(ZelElog::Error, ZelElog::SelfBlocked, this, variant.sigOf(s));
  }
  if (contact) SendAll();
  ContactEnd();
  SetCurrent(this);
  // Without contact, neither the task nor the monitor starts. noContact stays set, which also
  // stops later parameter writes from sending blocks.
  if (!contact) {
    noContact.store(true);
    NoContactReport();
    return;
  }
  if (runTask) {
    taskReleased.store(true);
    ReleaseStart();
  }
  EnableMonitor(true);
}

void Quon02Core::OnRetire() {
  // The exchange makes the retirement run only once, whether it comes from Destroy or from the
  // destructor.
  if (retired.exchange(true)) return;
  EnableMonitor(false);
  // stop is set before the semaphore is signalled, so Main sees it when it wakes and leaves.
  // WaitFinished then waits for the task before the base class retires.
  stop.store(true);
  sem.Signal();
  WaitFinished();
  ZelTrigDevice::OnRetire();
  if (QuonHvDevice::Current() == this) SetCurrent(nullptr);
}

// Destroy has retired the device already; a device deleted without it is
// retired here, the last line of defence.
Quon02Core::~Quon02Core() { Retire(); }

uint32_t Quon02Core::Status() const {
  uint32_t s = ZelTrigDevice::Status();
  // Bit 0 marks a blocked device; the Connect signal tests it.
  if (IsBlocked()) s |= 1u;
  return s;
}

// Each monitor tick wakes Main for one Cycle.
void Quon02Core::MonitorState() { sem.Signal(); }

void Quon02Core::Main() {
  while (!stop.load()) {
    sem.Wait();
    if (stop.load()) break;
    Cycle();
  }
}

bool Quon02Core::SetPointZero() const {
  MutexLock lock(stateMx);
  return setPoint == 0.0;
}

double Quon02Core::SlopeFactor() const {
  MutexLock lock(stateMx);
  return slopeFactor;
}

uint16_t Quon02Core::SlopeWordLocked() const {
  // The caller must hold stateMx. The slope limit times 0.17 goes to Q15 on the current full scale
  // and is then scaled by the slope factor. Limit 100, full scale 1000 and factor 0.306 give 557
  // times 0.306, about 170; ReadDsp turns 170 back into about 99.7.
  return Quon02Word(static_cast<double>(Quon02Q15(slopeLimit * 0.17, Ifs())) * slopeFactor);
}

void Quon02Core::Cycle() {
  bool hvEnabled = false, ramping = false;
  // The state is fetched first: ramping feeds the ramp boost, and hvEnabled feeds the high-voltage
  // change below.
  FetchState(&hvEnabled, &ramping);
  CmdEdit e;
  {
    MutexLock lock(stateMx);
    if (!slpSupOff) {
      // While rampBoost holds, slot 0 is restarted every cycle, so it keeps counting until the
      // ramp ends. Then rampBoost drops and the slot runs down.
      if (rampBoost) {
        quon02::StartBoost(&boost[0], 0);
        if (lastRamping && !ramping) rampBoost = false;
      }
      // The limit in force is the slope limit interpolated at the set point, plus each counting
      // boost. AdjustSlopeLimit also counts the boosts down.
      slopeLimit = quon02::AdjustSlopeLimit(quon02::Interpolate(limits[SlpLimit].at30, limits[SlpLimit].at90, setPoint), boost,
                                    quon02::kSlopeFs[scale]);
      // The boost bit is set while any slot still counts and cleared otherwise. With slpSupOff
      // none of this happens, and no slope word goes out.
      bool counting = false;
      for (quon02::BoostSlot const& b : boost) counting = counting || b.count > 0;
      (counting ? e.set : e.clear) |= kBoost;
    }
    lastRamping = ramping;
  }
  // No alive check runs while the DSP has been put into reset with ResetDspOnError on, nor while
  // there is no contact.
  if (!(dspInReset.load() && ResetOnError()) && !noContact.load()) {
    bool const ok = AliveCheck();
    bool fire = false;
    {
      MutexLock lock(stateMx);
      if (!ok) {
        // The failure count stops at kAliveLimit, and each good check takes one off. So only
        // failures that outnumber good checks by kAliveLimit reach the limit.
        if (aliveFail < kAliveLimit) ++aliveFail;
      } else if (aliveFail > 0) {
        --aliveFail;
      }
      // AliveLost sets dspInReset, so the loss fires only once.
      fire = aliveFail >= kAliveLimit && !dspInReset.load();
    }
    if (fire) AliveLost();
  }
  {
    bool changed = false;
    {
      MutexLock lock(stateMx);
      changed = hvEnabled != hvOn;
      hvOn = hvEnabled;
    }
    if (changed) {
      // When the high voltage goes off, the command's set point is forced to 0.
      if (!hvEnabled) {
        e.hasSetPoint = true;
        e.setPoint = 0;
      }
      HvChanged(hvEnabled);
    }
  }
  bool passed = false;
  bool runTest = false;
  bool logEvents = false;
  {
    MutexLock lock(stateMx);
    passed = cascadePassed;
    if (!passed) {
      // Starting at 500, the first test runs in the second cycle, then
      // every 502 cycles.
      if (cascadeCounter > kCascadeRetryCycles) {
        runTest = true;
        // Events are logged only if the previous test found no fault, so a lasting fault is logged
        // once.
        logEvents = !cascadeFault;
        cascadeCounter = 0;
      } else {
        ++cascadeCounter;
      }
    }
  }
  // Status checks run only once the cascade test has passed. Until then the reset-peak bit is
  // never cleared here.
  if (passed) {
    StatusCheck();
    e.clear |= kResetPeak;
  } else if (runTest && DoCascadeTest(logEvents)) {
    e.set |= kInitParams | kResetPeak;
    // EditCommand applies clear after set, so both bits are taken out of clear to keep them set.
    e.clear &= static_cast<uint16_t>(~(kInitParams | kResetPeak));
  }
  {
    // The slope word of the slope limit in force when the command goes
    // out: a set point written meanwhile has recomputed it.
    MutexLock cmd(cmdMx);
    {
      // TrigNow takes the locks in the same order, cmdMx then stateMx.
      MutexLock lock(stateMx);
      e.hasSlope = !slpSupOff;
      e.slope = SlopeWordLocked();
    }
    EditCommand(e);
  }
  // Counts completed cycles.
  cycles.fetch_add(1);
}

bool Quon02Core::ResetOnError() const {
  MutexLock lock(stateMx);
  return resetDspOnError;
}

void Quon02Core::AliveLost() {
  LostContact(kSigDspCommErr, quon02::kLostContactHaltSlot, nullptr);
  // The DSP is reset only with ResetDspOnError on. dspInReset is set either way, which stops Cycle
  // from firing again.
  if (ResetOnError()) quon02::PutDspIntoReset();
  fputs("FATAL ERROR: putting DSP into reset due to aliveTelegram failed\n", stdout);
  fflush(stdout);
  dspInReset.store(true);
}

void Quon02Core::LostContact(int eventSignal, int haltSlot, const char* message) {
  // The event carries the variant's signal number, and the halt slot is set. A message, if given,
  // goes to stdout.
  ZelElog::Send(ZelElog::Error, ZelElog::SelfBlocked, this, VariantSig(eventSignal));
  Notify(true, haltSlot);
  if (message != nullptr) {
    fputs(message, stdout);
    fflush(stdout);
  }
}

bool Quon02Core::CascadePassed() const {
  MutexLock lock(stateMx);
  return cascadePassed;
}

int Quon02Core::AliveFailures() const {
  MutexLock lock(stateMx);
  return aliveFail;
}

double Quon02Core::SlopeLimitInForce() const {
  MutexLock lock(stateMx);
  return slopeLimit;
}

int Quon02Core::BoostCount(int slot) const {
  MutexLock lock(stateMx);
  // A slot outside 0 .. 2 gives 0.
  return slot >= 0 && slot < 3 ? boost[slot].count : 0;
}

double Quon02Core::LimitNow(int l) const {
  MutexLock lock(stateMx);
  return l >= 0 && l < quon02::kLimits ? quon02::Interpolate(limits[l].at30, limits[l].at90, setPoint) : 0.0;
}

void Quon02Core::TrigNow(double kV) {
  // A non-zero set point clears the error number.
  if (kV != 0.0) errorNo.store(0);
  CmdEdit e;
  MutexLock cmd(cmdMx);
  {
    MutexLock lock(stateMx);
    // A rising set point gives the ramp boost three counts and starts rampBoost, which Cycle keeps
    // renewing until the ramp ends. A zero set point stops it. The AdjustSlopeLimit call below
    // uses one count at once.
    if (kV > setPoint) {
      boost[0].count = 3;
      rampBoost = true;
    }
    if (kV == 0.0) rampBoost = false;
    setPoint = kV;
    slopeLimit = quon02::AdjustSlopeLimit(quon02::Interpolate(limits[SlpLimit].at30, limits[SlpLimit].at90, setPoint), boost,
                                  quon02::kSlopeFs[scale]);
    e.hasSetPoint = true;
    // The set point in Q15 on the voltage scale.
    e.setPoint = Quon02Q15(kV, Vfs());
    e.hasSlope = true;
    e.slope = SlopeWordLocked();
  }
  EditCommand(e);
}

bool Quon02Core::TuningParam(int logical) const {
  // Every variant treats the logical range Kp .. SlopeFilter as tuning parameters. A variant with
  // tuning1001 adds LogSet .. DisableWD.
  if (logical >= kParKp && logical <= kParSlopeFilter) return true;
  return variant.tuning1001 && logical >= kParLogSet && logical <= kParDisableWD;
}

// The definitions that follow the board's class: MaxVal, the limits, the
// boost amounts, the ramp times and the regulator's factors.
bool Quon02Core::DefParam(int par, double* def, double* min, double* max) const {
  // par is the board's own number. Rows with a fixed definition go to the base class.
  ZelParamSpec const* row = Tables().FindParam(par);
  if (row == nullptr || row->range != ZelRange::ByRule) return ZelTrigDevice::DefParam(par, def, min, max);
  int const logical = variant.parLogical(par);
  int const cls = Class();
  double d = 0.0, lo = row->min, hi = row->max;
  switch (logical) {
    // MaxVal's default and bound are 60 kV for class 3 and 90 kV otherwise, with a minimum of 10.
    case kParMaxVal: d = hi = cls == 3 ? 60.0 : 90.0, lo = 10.0; break;
    case kParSlpBoost:
    case kParSlpBPntUp:
    // The boosts' bound comes from mIpol_par, with a default of a fifth of it and a minimum of 0.
    case kParSlpBPntDn: hi = mIpol_par[SlpLimit][2][cls], d = hi / 5.0, lo = 0.0; break;
    case kParRampLimit: d = mDef_param[1][cls]; break;
    case kParTauPeriod: d = mDef_param[0][cls]; break;
    case kParKp: d = quon02::kRegDefaults[scale].kp; break;
    case kParTi: d = quon02::kRegDefaults[scale].ti; break;
    case kParKpCurr: d = quon02::kRegDefaults[scale].kpCurr; break;
    case kParTiCurr: d = quon02::kRegDefaults[scale].tiCurr; break;
    default: {
      // A limit: its value at 30 kV or at 90 kV up to the class's maximum.
      if (logical < kParLimitFirst || logical > kParLimitLast) return false;
      int const limit = (logical - kParLimitFirst) / 2;
      // The default comes from table row 0 or 1 and the bound from row 2. OverVolt90 in class 1
      // defaults to 6 with bound 10.
      d = quon02::kLimitTable[limit][(logical - kParLimitFirst) % 2][cls], lo = 0.0, hi = quon02::kLimitTable[limit][2][cls];
    }
  }
  return PutParamDef(def, min, max, d, lo, hi);
}

// Only TuneCode is secret, judged by its logical number.
bool Quon02Core::ParamSecret(int par) const { return variant.parLogical(par) == kParTuneCode; }

void Quon02Core::KickParameters() {
  quon02::BasicParams p;
  {
    MutexLock lock(stateMx);
    // The values are snapshotted under stateMx, and the send runs under paramMx alone. Blocks from
    // concurrent kicks therefore do not interleave, and board access does not hold the state lock.
    p = {minVal, maxVal, tauPeriod, rampLimit, regPhInTm, underCurrLim};
  }
  MutexLock lock(paramMx);
  SendParameter1(p);
}

void Quon02Core::KickController() {
  quon02::ControllerParams p;
  {
    MutexLock lock(stateMx);
    p = {kp, ti, kpCurr, tiCurr, openLoop, maxDutyCycle, disableLim, canDebug, slpSupOff, slopeFilter};
  }
  MutexLock lock(paramMx);
  SendController(p);
}

void Quon02Core::KickIpol() {
  quon02::LimitPair l[quon02::kLimits];
  uint16_t uv = 0;
  {
    MutexLock lock(stateMx);
    std::copy(std::begin(limits), std::end(limits), std::begin(l));
    // The under-voltage percentage as a Q15 fraction: 50 gives about 16384.
    uv = Quon02Word(underVoltLim / 100.0 * 32767.0);
  }
  MutexLock lock(paramMx);
  SendIpol(l, uv);
}

void Quon02Core::SendAll() {
  // Parameter1 goes first, then the controller block, then the interpolation sets.
  KickParameters();
  KickController();
  KickIpol();
}

bool Quon02Core::DoCascadeTest(bool logEvents) {
  int result = 0;
  uint16_t raw = 0;
  int faultSig = 0;
  // The skip key makes the test count as passed without measuring.
  bool skipped = quon02::CheckKey("option.key", "skip");
  if (skipped) {
    fputs("Warning: Testcascade option is skipped\n", stdout);
    fflush(stdout);
  } else {
    result = MeasureCascade(&raw);
    // A negative type index is taken as 0.
    faultSig = quon02::CascadeFaultSignal(result, TypeIndex() >= 0 ? TypeIndex() : 0);
  }
  bool const fault = faultSig != 0;
  {
    MutexLock lock(stateMx);
    if (!skipped) {
      cascadeResult = result;
      cascadeRaw = raw;
    }
    cascadeFault = fault;
    // A failed reading (0) decides nothing: the test runs again.
    cascadePassed = !fault && (skipped || result != 0);
  }
  if (fault && logEvents) ZelElog::Send(ZelElog::Error, ZelElog::BlockNoDevice, this, VariantSig(faultSig));
  // Each test sets or clears the cascade-fault halt slot, whatever logEvents says.
  Notify(fault, HaltSlotOf(kSigCascadeFault));
  return CascadePassed();
}

int Quon02Core::TestCascade() {
  uint16_t raw = 0;
  // Measures outside the schedule. The result is kept for DumpCascadeInfo, but cascadePassed is
  // left unchanged.
  int const r = MeasureCascade(&raw);
  MutexLock lock(stateMx);
  cascadeResult = r;
  cascadeRaw = raw;
  return r;
}

void Quon02Core::DumpCascadeInfo(FILE* out, bool debug) {
  if (out == nullptr) out = stdout;
  if (debug) {
    // The ranges printed in hex are ClassifyCascade's thresholds.
    fprintf(out, "0x0000 - 0x%04x : shorted cascade\n", 288);
    fprintf(out, "0x%04x - 0x%04x : 2or4A\n", 288, 416);
    fprintf(out, "0x%04x - 0x%04x : unknown cascade\n", 416, 1024);
    fprintf(out, "0x%04x - 0x%04x : 10A\n", 1024, 1536);
    fprintf(out, "0x%04x - 0x0fff : cascade not connected\n", 1536);
  }
  int r = 0;
  unsigned raw = 0;
  {
    MutexLock lock(stateMx);
    r = cascadeResult;
    raw = cascadeRaw;
  }
  fprintf(out, "measured value    : 0x%04x\n", raw);
  fprintf(out, "configured cascade: %s\n", TypeShortName(TypeIndex()));
  fprintf(out, "connnected cascade: %s (%d)\n", CascadeName(r), r);
}

void Quon02Core::DspCommStatus(FILE* out) {
  if (out == nullptr) out = stdout;
  // A DSP in reset is reported ahead of a failed boot.
  if (dspInReset.load())
    fputs("watchdog failed\n", out);
  else if (noContact.load())
    fputs("dsp boot failed\n", out);
  else
    fputs("Ok\n", out);
}

void Quon02Core::ApplyStatus(quon02::StatusResult const& r) {
  for (quon02::StatusChange const& c : r.changes) {
    quon02::StatusRule const& rule = *c.rule;
    // Only a rise logs an event, and its type follows the change's kind.
    if (c.on) {
      ZelElog::Type const type = c.kind == quon02::EventKind::Warning       ? ZelElog::Warning
                                 : c.kind == quon02::EventKind::StateChange ? ZelElog::Info
                                                                    : ZelElog::Error;
      // A rule without a signal (-1) logs a node-state event instead.
      if (rule.signal < 0)
        ZelElog::Send(type, ZelElog::NodeState, "s", "WatchdogError");
      else
        ZelElog::Send(type, static_cast<ZelElog::QuickEvent>(rule.code), this, rule.signal);
    }
    // The halt slot follows the bit: set on a rise, cleared on a fall.
    if (rule.haltSlot >= 0) Notify(c.on, rule.haltSlot);
  }
  // A result without an error number keeps the stored one.
  if (r.errorNo > 0) errorNo.store(r.errorNo);
}

// ---------------------------------------------------------------- telegram board

namespace quon02dev_impl {

int Same(int n) { return n; }
int TelegramSig(int logical) {
  // RtIndex and RtTrig map to 0, so the telegram board's table leaves them out.
  return logical == Quon02Core::kSigRtIndex || logical == Quon02Core::kSigRtTrig ? 0 : logical;
}
// LogSet and every parameter after it are dropped; the rest keep their number.
int TelegramPar(int logical) { return logical >= Quon02Core::kParLogSet ? 0 : logical; }
// The telegram table keeps its second 24V_pow row at 56, which maps back to the logical
// kSig24VPow.
int TelegramSigLogical(int own) { return own == 56 ? Quon02Core::kSig24VPow : own; }

const Quon02Core::Variant& TelegramVariant();

std::atomic<Quon02Device*> gDevice{nullptr};

Mutex& CreateLock() {
  static Mutex mx;
  return mx;
}

}  // namespace quon02dev_impl

using quon02dev_impl::CreateLock;
using quon02dev_impl::TelegramPar;
using quon02dev_impl::TelegramSig;
using quon02dev_impl::TelegramVariant;
using quon02dev_impl::gDevice;

Quon02Device::Quon02Device(const dstr& name, int type, Quon02DspIf* dspIf, bool runTask)
    : Quon02Core(name, type, TelegramVariant(), runTask), dsp(dspIf) {}

Quon02Device::~Quon02Device() {
  Quon02Device* self = this;
  // Clears gDevice only if it still points to this device.
  gDevice.compare_exchange_strong(self, nullptr);
}

const ZelDeviceTables& Quon02Device::ClassTables() {
  static std::vector<ZelSignalSpec> sigs;
  static std::vector<ZelParamSpec> pars;
  static const ZelDeviceTables tables = [] {
    Quon02BuildTables(TelegramSig, TelegramPar, &sigs, &pars);
    return ZelDeviceTables{sigs, pars, &ZelTrigDevice::ClassTables()};
  }();
  return tables;
}

Quon02Device* Quon02Device::Create(const dstr& name, int type) {
  MutexLock lock(CreateLock());
  Quon02Device* dev = gDevice.load();
  if (dev == nullptr) {
    // Unlike the dual-port board, this has no precondition: the first call makes the device with
    // the interface from Quon02DspIf::Create.
    dev = ZelDevice::Make<Quon02Device>(name, type, Quon02DspIf::Create());
    gDevice.store(dev);
  }
  return dev;
}

QuibCfgPart* Quib02Creator(const dstr& name, int type) {
  Quon02Device* dev = Quon02Device::Create(name, type);
  return dev != nullptr ? &dev->CfgPart() : nullptr;
}

bool Quon02Device::ContactBegin() {
  // Before the first contact, the command telegram's set point is zeroed and its init bit cleared.
  dsp->EditCommand([](QuonSpiTelegram& t) {
    t.words[Quon02DspIf::kCmdSetPoint] = 0;
    t.words[Quon02DspIf::kCmdBits] &= static_cast<uint16_t>(~Quon02DspIf::kCmdInitParams);
  });
  // Tries up to kContactTries reads, 1 ms apart, printing a dot for each failure. On success the
  // full scales go to the DSP truncated to whole numbers.
  for (int i = 0; i < kContactTries; ++i) {
    if (dsp->ReadDefault(false)) {
      dsp->SetScales(static_cast<uint32_t>(Ifs()), static_cast<uint32_t>(Vfs()));
      return true;
    }
    fputs(".", stdout);
    fflush(stdout);
    linuxHlpSleep(1);
  }
  return false;
}

void Quon02Device::NoContactReport() {
  LostContact(kSigDspCommErr, quon02::kLostContactHaltSlot, "FATAL ERROR: Failed to establish contact with DSP\n");
}

void Quon02Device::EditCommand(CmdEdit const& e) {
  dsp->EditCommand([&e](QuonSpiTelegram& t) {
    if (e.hasSetPoint) t.words[Quon02DspIf::kCmdSetPoint] = e.setPoint;
    if (e.hasSlope) t.words[Quon02DspIf::kCmdSlpLimSetP] = e.slope;
    // Clear wins over set, as on the dual-port board.
    t.words[Quon02DspIf::kCmdBits] = static_cast<uint16_t>((t.words[Quon02DspIf::kCmdBits] | e.set) & ~e.clear);
  });
}

uint16_t Quon02Device::CommandBits() { return dsp->CommandCopy().words[Quon02DspIf::kCmdBits]; }
uint16_t Quon02Device::CommandSetPoint() { return dsp->CommandCopy().words[Quon02DspIf::kCmdSetPoint]; }

void Quon02Device::SendParameter1(quon02::BasicParams const& p) {
  quon02::FillParameter1(p, ScaleIx(), &dsp->Telegram(Quon02DspIf::kParam1Req));
  dsp->SetParam1();
}

void Quon02Device::SendController(quon02::ControllerParams const& p) {
  quon02::FillControllerParam(p, &dsp->Telegram(Quon02DspIf::kCtrlReq));
  dsp->SetControllerParam();
}

void Quon02Device::SendIpol(quon02::LimitPair const (&l)[quon02::kLimits], uint16_t underVoltWord) {
  QuonSpiTelegram& set1 = dsp->Telegram(Quon02DspIf::kIpolPar1Req);
  quon02::FillIpolParameters(l, ScaleIx(), &set1, &dsp->Telegram(Quon02DspIf::kIpolPar2Req));
  set1.words[13] = underVoltWord;
  dsp->SetIpolPar1();
  dsp->SetIpolPar2();
}

void Quon02Device::FetchState(bool* hvEnabled, bool* ramping) {
  // On CRC errors the link is resynchronised and the status cleared before the actual telegram is
  // copied.
  dsp->ReadDefault(true);
  if (dsp->CrcErrCnt() != 0) {
    dsp->Resync();
    dsp->ClearStatus();
  }
  QuonSpiTelegram const a = dsp->Copy(Quon02DspIf::kActual);
  // The status words are kept for StatusCheck, which compares them with the previous ones.
  status.store(a.words[2]);
  status2.store(a.words[3]);
  *hvEnabled = (a.words[2] & 0x8000) != 0;
  *ramping = (a.words[3] & 0x4000) != 0;
}

bool Quon02Device::AliveCheck() { return dsp->SendAndCheckAliveTelegram(); }

void Quon02Device::HvChanged(bool on) { dsp->SetHvOn(on); }

void Quon02Device::StatusCheck() {
  uint16_t const s = status.load(), s2 = status2.load();
  quon02::StatusResult const r = quon02::CheckStatus(lastStatus, lastStatus2, s, s2, SetPointZero());
  ApplyStatus(r);
  CmdEdit e;
  // An acknowledgment is requested when CheckStatus found a rising error number.
  if (r.ackErr) e.set |= kAckErr;
  lastStatus = s;
  lastStatus2 = s2;
  // While bit 0x1000 of status2 is set, the acknowledgment bit is withdrawn and cleared instead.
  if (s2 & 0x1000) {
    e.set &= static_cast<uint16_t>(~kAckErr);
    e.clear |= kAckErr;
  }
  // The command is edited only when there is a bit to change.
  if (e.set != 0 || e.clear != 0) EditCommand(e);
}

void Quon02Device::CascadeOutput(bool on) {
  zelplat::RegWindow* w = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
  if (w == nullptr) return;
  if (on)
    w->SetBits32(quon02::kCascadeWord, quon02::kCascadeBit);
  else
    w->ClearBits32(quon02::kCascadeWord, quon02::kCascadeBit);
}

int Quon02Device::MeasureCascade(uint16_t* raw) {
  int const r = quon02::TestCascade(dsp);
  *raw = r != 0 ? dsp->Copy(Quon02DspIf::kAninAns).words[1] : 0;
  return r;
}

bool Quon02Device::ReadDsp(int logical, double* value, bool* ok) const {
  // A single copy of the actual telegram serves every word read here, so all values come from the
  // same telegram.
  QuonSpiTelegram const a = dsp->Copy(Quon02DspIf::kActual);
  double const vfs = Vfs(), ifs = Ifs();
  auto slope = [&](unsigned w) { return a.words[w] * ifs / 32767.0 / (SlopeFactor() * 0.17); };
  double v = 0.0;
  *ok = true;
  switch (logical) {
    case kSigSetPoint: v = a.words[4] * vfs / 32767.0; break;
    // Actual voltage and current are signed and scaled over 4095 here, unlike the dual-port
    // board's 32767.
    case kSigActual: v = static_cast<int16_t>(a.words[5]) * vfs / 4095.0; break;
    case kSigOutput: v = a.words[1] * 100.0 / 32767.0; break;
    case kSigCurrent: v = static_cast<int16_t>(a.words[6]) * ifs / 4095.0; break;
    case kSigCurrentPeak: v = static_cast<int16_t>(a.words[7]) * ifs / 4095.0; break;
    case kSigSlope: v = slope(8); break;
    case kSigSlpPeak: v = slope(9); break;
    case kSigSlpPeakB: v = slope(10); break;
    case kSigCurMode: v = (a.words[2] & 0x0008) != 0 ? 1.0 : 0.0; break;
    case kSigTrafoCur:
      // A failed request leaves ok false and the value 0, so Rows::Dsp then returns false.
      if (!dsp->GetAnins()) {
        *ok = false;
        break;
      }
      {
        QuonSpiTelegram const m = dsp->Copy(Quon02DspIf::kAninAns);
        // The mean of words 4 and 5: readings 2000 and 2100 give 2050, and 2050 × 3 / 4095 × 5 is
        // about 7.51.
        unsigned const mean = (static_cast<unsigned>(m.words[4]) + m.words[5]) / 2;
        v = mean * 3.0 / 4095.0 * 5.0;
      }
      break;
    case kSigOverVoltLim:
    case kSigUnderVoltLimit:
    case kSigCurBuffLim:
    case kSigCurLimit:
    case kSigTrafoLimit: {
      // Word 5 of the interpolation answer is not read here.
      if (!dsp->GetIpolAct()) {
        *ok = false;
        break;
      }
      QuonSpiTelegram const t = dsp->Copy(Quon02DspIf::kIpolActAns);
      if (logical == kSigOverVoltLim) v = t.words[1] * vfs / 32767.0;
      if (logical == kSigUnderVoltLimit) v = t.words[2] * vfs / 32767.0;
      if (logical == kSigCurBuffLim) v = t.words[3] * ifs / 32767.0;
      if (logical == kSigCurLimit) v = t.words[4] * ifs / 32767.0;
      if (logical == kSigTrafoLimit) v = t.words[6] * Tfs() / 32767.0;
      break;
    }
    default:
      return false;
  }
  PutValue(value, v);
  return true;
}

namespace quon02dev_impl {
const Quon02Core::Variant& TelegramVariant() {
  // The final false keeps LogSet .. DisableWD from being tuning parameters on this board.
  static const Quon02Core::Variant v{"QuonStatus Task", TelegramSig, TelegramSigLogical, TelegramPar, Same,
                                     Quon02Device::kSignalLast, Quon02Device::kParamLast, false};
  return v;
}
}  // namespace
