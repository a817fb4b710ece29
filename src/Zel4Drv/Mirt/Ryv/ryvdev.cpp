// The RYV board device: board words of the dual-port RAM, supervision and
// the calibration backup.
#include "Zel4Drv/Mirt/Ryv/ryvdev.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <mutex>

#include "OS/clock.h"
#include "OS/linuxhlp.h"
#include "OS/platform/platform.h"
#include "Zel4/Dev/zelelog.h"

using namespace ryvdpr;

namespace {

constexpr ZelSignalSpec kSignals[] = {
    {RyvDev::kSigSupplyPress, "SupplyPress", kUnitByRule, ZelAccess::Read},
    {RyvDev::kSigFlashErase, "FlashErase", kUnitOnOff, ZelAccess::ReadWrite},
    {RyvDev::kSigFlashSave, "FlashSave", kUnitOnOff, ZelAccess::ReadWrite},
    {7, "CalibMotor1", kUnitInteger, ZelAccess::ReadWrite},
    {8, "CalibMotor2", kUnitInteger, ZelAccess::ReadWrite},
    {9, "CalibMotor3", kUnitInteger, ZelAccess::ReadWrite},
    {RyvDev::kSigCalibEnable, "CalibEnable", kUnitOnOff, ZelAccess::ReadWrite},
    {RyvDev::kSigErrBits, "ErrBits", kUnitHexWord, ZelAccess::ReadWrite},
    {RyvDev::kSigRtIndex, "RtIndex", kUnitInteger, ZelAccess::Read},
    {RyvDev::kSigRtTrig, "RtTrig", kUnitOnOff, ZelAccess::ReadWrite},
    {RyvDev::kSigShutDown, "ShutDown", kUnitOnOff, ZelAccess::ReadWrite},
    {RyvDev::kSigWdCounter, "WdCounter", kUnitInteger, ZelAccess::ReadWrite},
    {RyvDev::kSigPowerOk, "PowerOk", kUnitOnOff, ZelAccess::ReadWrite},
};

constexpr double kBig = 1e100;
constexpr ZelParamSpec kParams[] = {
    {kParMinVal, "MinVal", kUnitByRule, 5.0, 0.0, 10.0, ZelRange::ByRule},
    {kParMaxVal, "MaxVal", kUnitByRule, 0.0, 0.0, 0.0, ZelRange::None},
    {RyvDev::kParUsUnits, "US-Units", kUnitOnOff, 0.0, 0.0, 1.0},
    {RyvDev::kParGain, "Gain", kUnitRealNumber, kBig, -kBig, kBig},
    {RyvDev::kParOffset, "Offset", kUnitRealNumber, kBig, -kBig, kBig},
    {RyvDev::kParTuneCode, "TuneCode", kUnitInteger, 180.0, -100000.0, 100000.0},
    {RyvDev::kParDisableWD, "DisableWD", kUnitOnOff, 0.0, 0.0, 1.0},
    {RyvDev::kParLogChannel, "LogChannel", kUnitInteger, 0.0, 0.0, 3.0},
    {RyvDev::kParLogSet, "LogSet", kUnitInteger, 0.0, 0.0, 22.0},
    {RyvDev::kParLogSpeed, "LogSpeed", kUnitInteger, 0.0, 0.0, 50.0},
    {RyvDev::kParRegInterval, "RegInterval", kUnitInteger, 1.0, 1.0, 10.0},
};

std::atomic<uint32_t> gDspWaitMs{RyvDev::kDefaultDspWaitMs};
std::atomic<RyvDev*> gInstance{nullptr};

Mutex& InstanceLock() {
  static Mutex mx;
  return mx;
}

Mutex& CalibDirLock() {
  static Mutex mx;
  return mx;
}
std::string& CalibDirRef() {
  // The system's configuration directory until the bring-up says otherwise.
  static std::string dir = zelplat::ConfigDir();
  return dir;
}

int32_t ToInt(double v) {
  if (!(v == v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// Makes the directory and its parents (mode 0755), without a shell.
void MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos < dir.size() && dir[pos] != '/') continue;
    const std::string part = dir.substr(0, pos);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
  }
}

// The backup file for writing: mode 0644, never through a link.
FILE* OpenBackupForWrite(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) close(fd);
  return f;
}

uint32_t BlockSum(const uint16_t* block) {
  uint32_t sum = 0;
  for (unsigned i = 0; i < kCalibWords - 2; ++i) sum += block[i];
  return sum;
}

}  // namespace

// ================================================================ settings

uint32_t RyvDev::DspWaitMs() { return gDspWaitMs.load(std::memory_order_acquire); }
void RyvDev::SetDspWaitMs(uint32_t ms) { gDspWaitMs.store(ms, std::memory_order_release); }

std::string RyvDev::CalibDir() {
  std::lock_guard<Mutex> g(CalibDirLock());
  return CalibDirRef();
}
void RyvDev::SetCalibDir(const std::string& dir) {
  std::lock_guard<Mutex> g(CalibDirLock());
  CalibDirRef() = dir;
}
std::string RyvDev::CalibBackupPath() { return CalibDir() + "/calibBackup"; }

Mutex& RyvDev::DprLock() {
  static Mutex mx;
  return mx;
}
Mutex& RyvDev::CommandLock() {
  static Mutex mx;
  return mx;
}

// ================================================================ formats

uint16_t RyvDev::ToWord16(double v) {
  int32_t i = ToInt(v);
  if (i > 32767) i = 32767;
  if (i < -32768) i = -32768;
  return static_cast<uint16_t>(static_cast<int16_t>(i));
}

double RyvDev::ReadFix(const FpgaArea& area, unsigned w) {
  uint16_t lo = 0;
  uint16_t hi = 0;
  area.Read16(w, &lo);
  area.Read16(w + 1, &hi);
  const uint32_t raw = static_cast<uint32_t>(lo) | (static_cast<uint32_t>(hi) << 16);
  return static_cast<int32_t>(raw) / 65536.0;
}

void RyvDev::WriteFix(const FpgaArea& area, unsigned w, double v) {
  const uint32_t raw = static_cast<uint32_t>(ToInt(v * 65536.0));
  area.Write16(w, static_cast<uint16_t>(raw & 0xFFFFu));
  area.Write16(w + 1, static_cast<uint16_t>(raw >> 16));
}

// ================================================================ device

RyvDev* RyvDev::Instance(const FpgaArea& dpr) {
  std::lock_guard<Mutex> g(InstanceLock());
  RyvDev* dev = gInstance.load(std::memory_order_acquire);
  if (dev == nullptr) {
    dev = ZelDevice::Make<RyvDev>(dpr);
    gInstance.store(dev, std::memory_order_release);
  }
  return dev;
}

RyvDev* RyvDev::Existing() { return gInstance.load(std::memory_order_acquire); }

RyvDev::RyvDev(const FpgaArea& area, const char* name)
    : ZelInOutDevice(name, true, kSigPowerOk, kParRegInterval), dpr(area) {
  for (unsigned n = 1; n <= kChannels; ++n) {
    Put(ChannelWord(n, kChMode), 1);
    Put(ChannelWord(n, kChPosSet), 0);
    Put(ChannelWord(n, kChPressSet), 0);
    Put(ChannelWord(n, kChFlowSet), 0);
  }
  char buf[16];
  for (unsigned n = 1; n <= kChannels; ++n) {
    snprintf(buf, sizeof buf, "PSFail%u", n);
    psSlot[n - 1] = Negotiate(17, buf);
    snprintf(buf, sizeof buf, "DPSFail%u", n);
    dpsSlot[n - 1] = Negotiate(17, buf);
  }
  supplySlot = Negotiate(17, "SupplyPressure");
  criticalSlot = Negotiate(17, "CriticalError");
  Put(kCalibEnable, 0);
  Put(kLogChannel, 0);
  Put(kRegInterval, 1);
  Put(kWdCounter, 0);
  Put(kDisableWD, 1);
  SetPeriod(kCheckPeriodMs);
}

RyvDev::~RyvDev() {
  Unlist();
  RyvDev* self = this;
  gInstance.compare_exchange_strong(self, nullptr);
}

const ZelDeviceTables& RyvDev::ClassTables() {
  static const ZelDeviceTables tables{kSignals, kParams, &ZelInOutDevice::ClassTables()};
  return tables;
}

uint32_t RyvDev::Status() const {
  uint32_t s = ZelInOutDevice::Status();
  if (IsBlocked()) s |= 1u;
  return s;
}

int RyvDev::SignalUnit(int sig) const {
  if (sig == kSigSupplyPress) return PressUnit();
  return ZelInOutDevice::SignalUnit(sig);
}

int RyvDev::ParamUnit(int par) const {
  if (par == kParMinVal || par == kParMaxVal) return PressUnit();
  return ZelInOutDevice::ParamUnit(par);
}

bool RyvDev::DefParam(int par, double* def, double* min, double* max) const {
  if (par == kParMinVal) return PutParamDef(def, min, max, PressFromBar(5.0), 0.0, PressFromBar(10.0));
  return ZelInOutDevice::DefParam(par, def, min, max);
}

uint16_t RyvDev::Word(unsigned w) const {
  uint16_t v = 0;
  dpr.Read16(w, &v);
  return v;
}

bool RyvDev::ChannelDataWord(unsigned n, unsigned* word) {
  if (n < 1 || n > kChannels) return false;
  *word = ChannelWord(n, 0);
  return true;
}

FpgaArea RyvDev::GetRyvChannelData(unsigned n) const {
  unsigned w = 0;
  if (!ChannelDataWord(n, &w)) return FpgaArea{};
  return FpgaArea{dpr.win, dpr.WordOffset(w)};
}

bool RyvDev::PowerGood() const {
  uint32_t v = 0;
  return dpr.win != nullptr && dpr.win->Read32(ryvfpga::kPowerWord, &v) && (v & ryvfpga::kPowerGood) != 0;
}

bool RyvDev::Read(int sig, double* value) const {
  switch (sig) {
    case kSigSupplyPress: PutValue(value, PressFromDsp(Word(kSupplyPress))); return true;
    case kSigFlashErase: PutValue(value, Word(kFlashErase) == kRequest ? 1.0 : 0.0); return true;
    case kSigFlashSave: PutValue(value, Word(kFlashSave) == kRequest ? 1.0 : 0.0); return true;
    case 7:
    case 8:
    case 9: PutValue(value, Word(ChannelWord(static_cast<unsigned>(sig - 6), kChCalibState))); return true;
    case kSigCalibEnable: PutValue(value, Word(kCalibEnable)); return true;
    case kSigErrBits: PutValue(value, Word(kErrBits)); return true;
    case kSigRtIndex: PutValue(value, Word(kRtIndex)); return true;
    case kSigRtTrig: PutValue(value, Word(kRtTrig)); return true;
    case kSigShutDown: PutValue(value, ShutDownActive() ? 1.0 : 0.0); return true;
    case kSigWdCounter: PutValue(value, Word(kWdCounter)); return true;
    case kSigPowerOk: PutValue(value, PowerGood() ? 1.0 : 0.0); return true;
    default: return ZelInOutDevice::Read(sig, value);
  }
}

bool RyvDev::Write(int sig, double value, uint32_t time) {
  const bool on = value != 0.0;
  switch (sig) {
    case kSigFlashErase: Put(kFlashErase, kRequest); return true;
    case kSigFlashSave: Put(kFlashSave, kRequest); return true;
    case 7:
    case 8:
    case 9: Put(ChannelWord(static_cast<unsigned>(sig - 6), kChCalibStart), 1); return true;
    case kSigCalibEnable: Put(kCalibEnable, on ? 1 : 0); return true;
    case kSigErrBits: Put(kErrBits, 0); return true;
    case kSigRtTrig: StartRtLog(); return true;
    case kSigShutDown: {
      const bool was = shutDown.exchange(on, std::memory_order_acq_rel);
      ShutdownValves(on, kReasonNone);
      if (was && !on) Put(kCalibEnable, 0);
      return true;
    }
    case kSigWdCounter: Put(kWdCounter, static_cast<uint16_t>(ToInt(value))); return true;
    case kSigPowerOk:
      return dpr.win != nullptr && dpr.win->Modify32(ryvfpga::kPowerWord, 0, ryvfpga::kPowerRestart);
    default: return ZelInOutDevice::Write(sig, value, time);
  }
}

void RyvDev::StartRtLog() const {
  std::lock_guard<Mutex> g(DprLock());
  Put(kRtIndex, 0);
  Put(kRtTrig, 1);
}

bool RyvDev::GetParam(int par, double* value) const {
  switch (par) {
    case kParMinVal: PutValue(value, PressFromBar(minSupplyBar.load(std::memory_order_acquire))); return true;
    case kParMaxVal: return false;
    case kParUsUnits: PutValue(value, UsUnits() ? 1.0 : 0.0); return true;
    case kParGain: PutValue(value, PressFromBar(ReadFix(dpr, ryvdpr::kGain))); return true;
    case kParOffset: PutValue(value, PressFromBar(ReadFix(dpr, ryvdpr::kOffset))); return true;
    case kParTuneCode: PutValue(value, serviceGate.Shown()); return true;
    case kParDisableWD: PutValue(value, Word(kDisableWD)); return ServiceResult(true);
    case kParLogChannel: PutValue(value, Word(kLogChannel)); return ServiceResult(true);
    case kParLogSet: PutValue(value, Word(kLogSet)); return ServiceResult(true);
    case kParLogSpeed: PutValue(value, Word(kLogSpeed)); return ServiceResult(true);
    case kParRegInterval: PutValue(value, Word(kRegInterval)); return ServiceResult(true);
    default: return ZelInOutDevice::GetParam(par, value);
  }
}

bool RyvDev::SetParam(int par, double value) {
  const int32_t v = ToInt(value);
  switch (par) {
    case kParMinVal: minSupplyBar.store(PressToBar(value), std::memory_order_release); return true;
    case kParUsUnits: usUnits.store(value != 0.0, std::memory_order_release); return true;
    case kParGain: WriteFix(dpr, ryvdpr::kGain, PressToBar(value)); return true;
    case kParOffset: WriteFix(dpr, ryvdpr::kOffset, PressToBar(value)); return true;
    case kParTuneCode: return serviceGate.Give(value);
    case kParDisableWD:
    case kParLogChannel:
    case kParLogSet:
    case kParLogSpeed:
    case kParRegInterval: return SetServiceParam(par, v);
    default: return ZelInOutDevice::SetParam(par, value);
  }
}

bool RyvDev::SetServiceParam(int par, int32_t v) {
  struct Service {
    int par;
    unsigned word;
    int32_t min, max;
  };
  static constexpr Service kService[] = {
      {kParDisableWD, kDisableWD, 0, 1},   {kParLogChannel, kLogChannel, 0, 3}, {kParLogSet, kLogSet, 0, 22},
      {kParLogSpeed, kLogSpeed, 0, 50},    {kParRegInterval, kRegInterval, 1, 10},
  };
  // Service parameters change the DSP's behaviour: only while the service
  // code is open.
  if (!ServiceOpen()) return false;
  for (const Service& s : kService) {
    if (s.par != par) continue;
    if (v < s.min || v > s.max) return false;
    std::lock_guard<Mutex> g(DprLock());
    Put(s.word, static_cast<uint16_t>(v));
    if (par == kParDisableWD) Put(kWdCounter, 0);
    return true;
  }
  return false;
}

// ================================================================ supervision

void RyvDev::ShutdownValves(bool on, int reason) {
  for (unsigned n = 1; n <= kChannels; ++n) {
    char name[16];
    snprintf(name, sizeof name, "ryv/v%u", n);
    auto* valve = dynamic_cast<RyvValveShutdown*>(ZelDevice::FindExisting(name));
    if (valve != nullptr)
      valve->ShutDown(on, reason);
    else
      Put(ChannelWord(n, kChMode), ryvdpr::kModeShut);
  }
  if (reason == kReasonSupply || !on) return;
  std::lock_guard<Mutex> g(actionMx);
  if (!actionPending) {
    actionPending = true;
    actionDue = linuxHlpClockMs() + kDelayedActionMs;
  }
}

void RyvDev::NotifyPress(int sensor, bool failed) {
  if (sensor >= 0 && sensor < static_cast<int>(kChannels))
    Notify(failed, psSlot[sensor]);
  else if (sensor >= static_cast<int>(kChannels) && sensor < static_cast<int>(2 * kChannels))
    Notify(failed, dpsSlot[sensor - static_cast<int>(kChannels)]);
}

void RyvDev::RaiseCritical(const char* text) {
  if (text != nullptr) ZelElog::Send(ZelElog::Error, ZelElog::NodeState, "s", text);
  Notify(true, criticalSlot);
}

void RyvDev::CheckState(int32_t) {
  if (firstPass) {
    Put(kWdCounter, 0);
    Put(kDisableWD, 0);
    firstPass = false;
    return;
  }

  double press = 0.0;
  Read(kSigSupplyPress, &press);
  const double minimum = PressFromBar(minSupplyBar.load(std::memory_order_acquire));
  const bool low = minimum > 0.0 && press < minimum;
  if (low != supplyLow) {
    supplyLow = low;
    ShutdownValves(low, kReasonSupply);
    Notify(low, supplySlot);
    if (low) ZelElog::Send(ZelElog::Error, ZelElog::StatusFault2, this, kSigSupplyPress);
  }

  if (!WatchdogError() && Word(kDisableWD) == 0) {
    if (Word(kWdCounter) > kWdLimit) {
      wdError.store(true, std::memory_order_release);
      ShutdownValves(true, kReasonWatchdog);
      RaiseCritical("WatchdogError");
    } else {
      Put(kWdCounter, 0);
    }
  }

  const uint16_t err = Word(kErrBits);
  const uint16_t rose = static_cast<uint16_t>(err & ~lastErr);
  lastErr = err;
  if (rose & kErrMagic) RaiseCritical("Calib magic no");

  const bool failed = !PowerGood();
  if (failed && !powerFailed) {
    ZelElog::Send(ZelElog::Error, ZelElog::StatusFault2, this, kSigPowerOk);
    RaiseCritical(nullptr);
    if (dpr.win != nullptr) dpr.win->Modify32(ryvfpga::kDspResetWord, ryvfpga::kDspRun, 0);
  }
  powerFailed = failed;

  if (rose & kErrChecksum) RaiseCritical("Calib checksum");
  if (rose & kErrErased) RaiseCritical("Calib flash erased");
  if (rose & kErrIllegal) RaiseCritical("Calib illegal values");

  bool act = false;
  {
    std::lock_guard<Mutex> g(actionMx);
    if (actionPending && static_cast<int32_t>(linuxHlpClockMs() - actionDue) >= 0) {
      actionPending = false;
      act = true;
    }
  }
  if (act) Write(kSigCalibEnable, 1.0, 0);
}

// ================================================================ calibration

bool RyvDev::CheckCalibBlock(const uint16_t* block, FILE* out) {
  bool ok = true;
  if (block[0] != kMagicLow || block[1] != kMagicHigh) {
    if (out != nullptr) {
      const unsigned long is = (static_cast<unsigned long>(block[0]) << 16) | block[1];
      const unsigned long should = (static_cast<unsigned long>(kMagicLow) << 16) | kMagicHigh;
      fprintf(out, "magicnumber failed: is %lx, should be %lx\n", is, should);
    }
    ok = false;
  }
  const uint32_t sum = BlockSum(block);
  const uint32_t stored = static_cast<uint32_t>(block[kCalibWords - 2]) |
                          (static_cast<uint32_t>(block[kCalibWords - 1]) << 16);
  if (sum != stored) {
    if (out != nullptr)
      fprintf(out, "checksum failed: is %ld, should be %ld\n", static_cast<long>(static_cast<int32_t>(sum)),
              static_cast<long>(static_cast<int32_t>(stored)));
    ok = false;
  }
  return ok;
}

bool RyvDev::ReadBackup(uint16_t* block, FILE* out) {
  FILE* f = fopen(CalibBackupPath().c_str(), "r");
  if (f == nullptr) return false;
  unsigned n = 0;
  for (; n < kCalibWords; ++n) {
    unsigned v = 0;
    if (fscanf(f, "%04x\n", &v) != 1) break;
    block[n] = static_cast<uint16_t>(v);
  }
  fclose(f);
  if (n == kCalibWords) return true;
  if (out != nullptr) fprintf(out, "error at %d\n", static_cast<int>(n));
  return false;
}

bool RyvDev::WaitCleared(const FpgaArea& dpr, unsigned w, FILE* out) {
  const uint32_t start = linuxHlpClockMs();
  for (;;) {
    uint16_t v = 0xFFFF;
    if (dpr.Read16(w, &v) && v == 0) return true;
    if (linuxHlpClockMs() - start >= DspWaitMs()) break;
    linuxHlpSleep(1);
  }
  if (out != nullptr) fprintf(out, "DSP did not answer (word %u)\n", w);
  return false;
}

bool RyvDev::CreateCalibBackUp(const FpgaArea& dpr, bool forceRead, FILE* out) {
  MakeDirs(CalibDir());
  const uint32_t start = linuxHlpClockMs();
  std::lock_guard<Mutex> cmd(CommandLock());

  if (forceRead) {
    if (out != nullptr) fprintf(out, "read flash ");
    dpr.Write16(kReadFlash, 1);
    if (!WaitCleared(dpr, kReadFlash, out)) return false;
  }
  {
    std::lock_guard<Mutex> g(DprLock());
    dpr.Write16(kLogChannel, 1);
    dpr.Write16(kLogSet, kCmdReadFlash);
    dpr.Write16(kRtIndex, 0);
    dpr.Write16(kRtTrig, 1);
  }
  if (!WaitCleared(dpr, kRtTrig, out)) return false;

  uint16_t block[kCalibWords] = {};
  for (unsigned i = 0; i < kCalibWords; ++i) dpr.Read16(kCalib + i, &block[i]);
  if (out != nullptr) {
    fprintf(out, "read flash %lu ms\n", static_cast<unsigned long>(linuxHlpClockMs() - start));
    fprintf(out, "calibdata size %u \n", kCalibWords);
    for (unsigned i = 0; i < kCalibWords; ++i) fprintf(out, "%04x ", block[i]);
    fprintf(out, "\n");
  }
  uint16_t err = 0;
  dpr.Read16(kErrBits, &err);
  if (err & kErrCalibMask) {
    if (out != nullptr) fprintf(out, " calibflash data not valid!\n");
    return false;
  }

  uint16_t backup[kCalibWords] = {};
  const bool have = ReadBackup(backup, out);
  if (out != nullptr) fprintf(out, "ReadBackup returned %s\n", have ? "true" : "false");
  if (have) {
    bool equal = true;
    for (unsigned i = 0; i < kCalibWords; ++i) {
      if (block[i] != backup[i]) {
        if (out != nullptr) fprintf(out, "%u: new: %04x, backup %04x\n", i, block[i], backup[i]);
        equal = false;
        break;
      }
    }
    if (out != nullptr) fprintf(out, "compare: equal %s\n", equal ? "yes" : "no");
    if (equal) return true;
  }

  if (!CheckCalibBlock(block, out)) {
    if (out != nullptr) fprintf(out, "Calib data not valid, new backup file not saved\n");
    return false;
  }
  if (out != nullptr) fprintf(out, "writing new backup\n");
  FILE* f = OpenBackupForWrite(CalibBackupPath());
  if (f == nullptr) {
    if (out != nullptr) fprintf(out, "Backup file could not be saved\n");
    return false;
  }
  for (unsigned i = 0; i < kCalibWords; ++i) fprintf(f, "%04x ", block[i]);
  const bool written = fclose(f) == 0;
  if (!written) {
    if (out != nullptr) fprintf(out, "Backup file could not be saved\n");
    return false;
  }
  if (out != nullptr) fprintf(out, "Backup file saved\n");
  return true;
}

bool RyvDev::InstallCalibBackUp(const FpgaArea& dpr, FILE* out) {
  uint16_t block[kCalibWords] = {};
  if (!ReadBackup(block, out) || !CheckCalibBlock(block, out)) {
    if (out != nullptr) fprintf(out, "backup file not valid\n");
    return false;
  }
  std::lock_guard<Mutex> cmd(CommandLock());
  {
    std::lock_guard<Mutex> g(DprLock());
    dpr.Write16(kLogSet, kCmdWriteFlash);
    dpr.Write16(kLogChannel, 1);
    dpr.Write16(kRtIndex, 0);
    dpr.Write16(kRtTrig, 0);
    for (unsigned i = 0; i < kCalibWords; ++i) dpr.Write16(kCalib + i, block[i]);
    dpr.Write16(kRtTrig, 1);
  }
  if (!WaitCleared(dpr, kRtTrig, out)) return false;
  dpr.Write16(kInstall, kRequest);
  if (out != nullptr) fprintf(out, "backup file installed\n");
  return true;
}
