// The high-voltage controller board's tables and telegram computations.
#include "Zel4Drv/Mirt/quon02dev.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "OS/clock.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/file.h"

namespace quon02 {

// Indexed by limit (six rows, units as commented), then one of three sets, then class; each row
// holds five class values.
const double kLimitTable[kLimits][3][kClasses] = {
    {{3, 3, 3, 2, 6}, {6, 6, 6, 4, 9}, {10, 10, 10, 10, 20}},                          // OverVolt kV
    {{10, 10, 20, 20, 20}, {20, 20, 30, 30, 30}, {100, 50, 50, 50, 50}},               // UnderVolt kV
    {{1100, 210, 155, 135, 250}, {1100, 210, 155, 135, 250}, {1100, 210, 155, 135, 250}},   // CurBuffer uA
    {{400, 40, 40, 40, 90}, {1000, 180, 120, 150, 190}, {1000, 200, 150, 200, 220}},   // CurLimit uA
    {{750, 75, 58, 58, 176}, {1250, 150, 160, 160, 235}, {2940, 294, 294, 235, 353}},  // SlpLimit uA/s
    {{9, 5, 2, 1.5, 3}, {9, 5, 2, 1.5, 3}, {10, 10, 2, 2, 3}},                         // TrafoCurr A
};

// Classes 0..4 map to scale 1, 1, 0, 0, 2; any class out of range takes class 0's scale, 1.
int ScaleIndex(int cls) {
  static const int kScale[kClasses] = {1, 1, 0, 0, 2};
  return cls >= 0 && cls < kClasses ? kScale[cls] : kScale[0];
}

// Linear between 30 and 90 kV with no upper clamp. For example at30 = 10 and at90 = 20 give 15 at
// 60 kV and 25 at 120 kV. At or below 30 kV, and for NaN, the result is at30.
double Interpolate(double at30, double at90, double kV) {
  if (!(kV > 30.0)) return at30;
  return at30 + (at90 - at30) * (kV - 30.0) / 60.0;
}

// k is the Q15 rise of the limit per Q15 count of 60 kV, and the offset extrapolates the limit
// back to 0 kV. Worked example: voltFs 100 gives q60kV = 19660 and q30kV = 9830. With q30 = 1000
// and q90 = 3000, k ≈ 0.1017, the factor comes from about 333 and the offset from 0. A zero q60kV
// gives k = 0.
FactorOffset IpolFactorOffset(uint16_t q30, uint16_t q90, double voltFs) {
  double const q60kV = static_cast<int32_t>(60.0 / voltFs * 32767.0);
  double const q30kV = static_cast<int32_t>(30.0 / voltFs * 32767.0);
  double const k = q60kV != 0 ? (static_cast<double>(q90) - q30) / q60kV : 0.0;
  return {Quon02Word(k / 10.0 * 32767.0), Quon02Word(q30 - k * q30kV)};
}

// Each limit is quantised against its own full scale, but every factor and offset uses the voltage
// full scale, since the interpolation axis is kV. Word 0 of both telegrams is left as it was.
void FillIpolParameters(LimitPair const (&limits)[kLimits], int scale, QuonSpiTelegram* set1,
                        QuonSpiTelegram* set2) {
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

// Fills words 1..7. The ramp word is derived from the already quantised maximum in word 2. For
// example, words[2] = 16384 and rampLimit = 2 give 16384 / 2000 × 8 = 65.5 before Quon02Word. A
// tauPeriod or rampLimit of zero or below gives word 0.
void FillParameter1(BasicParams const& p, int scale, QuonSpiTelegram* t) {
  double const vfs = kVoltFs[scale];
  t->words[1] = Quon02Q15(p.minVal, vfs);
  t->words[2] = Quon02Q15(p.maxVal, vfs);
  t->words[3] = Quon02Q15(30.0, vfs);
  t->words[4] = p.tauPeriod > 0 ? Quon02Word(std::exp(-1.0 / (p.tauPeriod * 1000.0)) * 32767.0) : 0;
  t->words[5] = p.rampLimit > 0 ? Quon02Word(t->words[2] / (p.rampLimit * 1000.0) * 8.0) : 0;
  t->words[6] = Quon02Word(p.regPhInMs);
  t->words[7] = Quon02Q15(p.underCurr, kCurrFs[scale]);
}

// Each float takes its place at even words 2, 4, 6 and 8; flags are sent as 0 or 1.
void FillControllerParam(ControllerParams const& p, QuonSpiTelegram* t) {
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

// Bands: above 1536 gives 1, 1024..1536 gives 2, 417..1023 gives 5, 288..416 gives 3, and below
// 288 gives 4; 0 is never returned here.
int ClassifyCascade(uint16_t raw) {
  if (raw > 1536) return 1;
  if (raw >= 1024) return 2;
  if (raw > 416) return 5;
  if (raw >= 288) return 3;
  return 4;
}

// Results 2 and 3 count only for applicator types 0..2 and 3 and up respectively; any other
// pairing, and any other result, gives 0.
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

// Counts 16 ms steps (0.0625 = 1/16), plus one, truncated. For example duration 100 and delay 50
// give 150 × 0.0625 + 1 = 10.375, so 10. A delay below 1 is ignored.
void StartBoost(BoostSlot* slot, int32_t delayMs) {
  double ms = slot->durationMs;
  if (delayMs >= 1) ms += delayMs;
  slot->count = static_cast<int>(ms * 0.0625 + 1.0);
}

// Each call adds the amount of every slot still counting and uses up one of its steps, so a slot
// started with count 10 raises the next ten calls. The sum is capped at slopeFs but not bounded
// below.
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

// One rule per watched bit; word 0 or 1 selects status or status2. The table order is the order in
// which CheckStatus reports changes.
const StatusRule kStatusRules[] = {
    {0, 14, "CurrLimInt", 3207, 12, 17, 1, false},
    {0, 13, "SlpLimInt", 3207, 13, 18, 2, false},
    {0, 12, "WDError", 3250, -1, 21, 5, false},
    {0, 11, "Low24Vel", 3208, 33, 22, 6, false},
    {0, 10, "Low24Vpow", 3208, 56, 23, 7, false},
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

// Rules whose bit did not change are skipped, and onOnly rules report only turning on, as
// warnings. The error number is taken only from the last change in table order, and only when that
// change turns on with a non-zero number. For example, bit 14 of status newly set and nothing else
// yields one change and that rule's number, with ackErr set. No change yields an empty list, -1
// and false.
StatusResult CheckStatus(uint16_t oldStatus, uint16_t oldStatus2, uint16_t status, uint16_t status2,
                         bool setPointZero) {
  StatusResult r{{}, -1, false};
  uint16_t const olds[2] = {oldStatus, oldStatus2};
  uint16_t const news[2] = {status, status2};
  for (int i = 0; i < kStatusRuleCount; ++i) {
    StatusRule const& rule = kStatusRules[i];
    uint16_t const mask = static_cast<uint16_t>(1u << rule.bit);
    bool const was = (olds[rule.word] & mask) != 0;
    bool const is = (news[rule.word] & mask) != 0;
    if (was == is) continue;
    if (rule.onOnly && !is) continue;
    EventKind kind = EventKind::Error;
    if (rule.onOnly) kind = EventKind::Warning;
    if (rule.code == 3208 && rule.signal == 56 && setPointZero) kind = EventKind::StateChange;
    r.changes.push_back({&rule, is, kind});
  }
  if (!r.changes.empty() && r.changes.back().on && r.changes.back().rule->errorNo != 0) {
    r.errorNo = r.changes.back().rule->errorNo;
    r.ackErr = true;
  }
  return r;
}

namespace {

// Without the CPU-board window nothing is written and the result is false.
bool CascadeOutput(bool on) {
  zelplat::RegWindow* w = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
  if (w == nullptr) return false;
  return on ? w->SetBits32(kCascadeWord, kCascadeBit) : w->ClearBits32(kCascadeWord, kCascadeBit);
}

}  // namespace

// Sends ms / 16 + 1 alive telegrams 16 ms apart; for example 200 ms gives 13 rounds. Returns how
// many telegrams failed; ms = 0 still sends one.
int AliveSleep(Quon02DspIf* dspIf, unsigned ms) {
  unsigned const n = ms / 16 + 1;
  int failed = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (!dspIf->SendAndCheckAliveTelegram()) ++failed;
    linuxHlpSleep(16);
  }
  return failed;
}

// Returns 0 when the analogue inputs cannot be read; the output is switched off then without the
// second wait. Otherwise it returns 1..5 from word 1 of the answer, read before the output goes
// off.
int TestCascade(Quon02DspIf* dspIf) {
  CascadeOutput(true);
  AliveSleep(dspIf, 200);
  if (!dspIf->GetAnins()) {
    CascadeOutput(false);
    return 0;
  }
  uint16_t const raw = dspIf->Telegram(Quon02DspIf::kAninAns).words[1];
  CascadeOutput(false);
  AliveSleep(dspIf, 200);
  return ClassifyCascade(raw);
}

// Only the first four characters of the file's first word (at most 63 characters) are compared. A
// key shorter than four, a missing file or an empty one gives false.
bool CheckKey(const char* file, const char* key) {
  FILE* f = File::FindAndOpen(file, "r", nullptr);
  if (f == nullptr) return false;
  char word[64] = {};
  bool const read = fscanf(f, "%63s", word) == 1;
  fclose(f);
  return read && strlen(key) >= 4 && strncmp(word, key, 4) == 0;
}

// "w" empties the file, so with write false it is left empty. The result is true only when the
// write (if any) and the close both succeed.
bool CascadeTestSkip(bool write) {
  FILE* f = FOpenNoFollow("option.key", "w");
  if (f == nullptr) return false;
  bool ok = !write || fputs("skip_testcascade\n", f) >= 0;
  ok = fclose(f) == 0 && ok;
  return ok;
}

// False when the window is missing or clearing the release bit fails.
bool PutDspIntoReset() {
  zelplat::RegWindow* w = MirtFpgaInterface::Instance().GetMirtFpgaMemMap();
  return w != nullptr && w->ClearBits32(kDspResetWord, kDspRelease);
}

// An unset, empty or invalid setting falls back to the built-in list. A '-' is accepted too.
bool ServiceCodeOpen(double tuneCode) {
  const char* setting = getenv("ZEL_QUON_SERVICE_CODES");
  // Anything but whole numbers, commas and blanks is no valid setting.
  bool valid = setting != nullptr && *setting != '\0';
  for (const char* c = setting; valid && *c; ++c)
    valid = (*c >= '0' && *c <= '9') || *c == '-' || *c == ',' || *c == ' ' || *c == '\t';
  if (!valid) setting = "6402,473";
  const char* p = setting;
  // Parsing: strtol skips leading blanks itself, and anything it cannot parse (a comma, a lone
  // '-') is stepped over one character at a time. For example "12, 7" with tuneCode 7 tries 12,
  // skips the comma, then matches 7.
  while (*p) {
    char* end = nullptr;
    long const code = strtol(p, &end, 10);
    if (end == p) {
      ++p;   // a separator
      continue;
    }
    // The match is exact, so a tuneCode with a fraction never opens.
    if (static_cast<double>(code) == tuneCode) return true;
    p = end;
  }
  return false;
}

}  // namespace quon02
