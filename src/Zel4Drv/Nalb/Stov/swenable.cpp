// The software enable, the FPGA watchdog, the battery test and the LED
// board's status.
#include "Zel4Drv/Nalb/Stov/swenable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "OS/clock.h"
#include "OS/elog.h"
#include "OS/log.h"
#include "OS/platform/platform.h"
#include "Zel4/Dev/SysPort/sysport.h"
#include "Zel4/Dev/zelcodes.h"
#include "Zel4Drv/Bsp/mirtwin.h"
#include "Zel4Drv/Nalb/Stov/stovword.h"
#include "Zel4Drv/Nalb/Stov/swerror.h"
#include "lib/core/sys/datafile.h"
#include "lib/core/sys/filestamp.h"

namespace stov {

// 0 when the clock cannot be read or is before the epoch.
uint64_t WallSeconds() {
  timespec ts{};
  if (zelplat::OsClockGet(&ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec);
}

// ================================================================== software enable

namespace {

// The reasons in the order they are reported, with their events.
struct ReasonRow {
  // The reason's bit in the shared error word.
  uint16_t bit;
  // The event number reported through Elog::Error when the reason appears.
  int event;
};
constexpr ReasonRow kReasons[] = {
    {kSwExternal, 585}, {kSwFpgaCom, 586}, {kSwParlCom, 587}, {kSwMcOffline, 594}, {kSwManipulator, 589},
};
// ReportSwDetectedError looks only at these bits of the error word.
constexpr uint16_t kAllReasons = kSwExternal | kSwFpgaCom | kSwParlCom | kSwMcOffline | kSwManipulator;

// Signal number of "Enable"; SignalUnit keeps the base's unit for 3 to 5.
constexpr int kSigEnable = 3;
constexpr WORD kEnable1Bit = 8;     // ENABLE1 of "Safety/InPort2"
constexpr WORD kEnableChBit = 14;   // ENABLE_CH_OK of "Safety/InPort6"

// Null when no such device exists or it is not a SystemPort; the ports are looked up once, in the
// constructor, so a port made later stays null here.
SystemPort* FindPort(const char* name) { return dynamic_cast<SystemPort*>(ZelDevice::FindExisting(name)); }

// True while this reason does not stand, so the reason signals read 1 when all is well; the object
// is not consulted.
template <uint16_t Bit>
bool ReasonClear(const StovSwEnable&) {
  return (SwEnableErrorWord() & Bit) == 0;
}

}  // namespace

StovSwEnable::StovSwEnable()
    : ZelDevice("Safety/StovSw", true, 10, 0),
      out1(FindPort("Safety/OutPort1")),
      in2(FindPort("Safety/InPort2")),
      in6(FindPort("Safety/InPort6")) {}

StovSwEnable::~StovSwEnable() = default;

// Makes out1 the port the shared software-enable state drives, then applies the current state at
// once.
void StovSwEnable::OnWhole() {
  ZelDevice::OnWhole();
  if (out1 == nullptr) return;
  SetSwEnableOutPort(out1);
  ApplySwEnable();
}

void StovSwEnable::OnRetire() {
  // Clears the registration only while it still names out1, so a port registered elsewhere stays
  // in place.
  if (out1 != nullptr && SwEnableOutPort() == out1) SetSwEnableOutPort(nullptr);
  ZelDevice::OnRetire();
}

uint16_t StovSwEnable::SetSwEnableError(uint16_t bits, bool set) { return stov::SetSwEnableError(bits, set); }

// Signal "Enable" reads on only when the output bit is set and no reason stands.
bool StovSwEnable::EnableOut() const {
  return out1 != nullptr && out1->GetBit(kSwEnableBit) != 0 && SwEnableErrorWord() == 0;
}

bool StovSwEnable::Enable1() const {
  auto* p = static_cast<const SystemPort*>(in2);
  return p != nullptr && p->GetBit(kEnable1Bit) != 0 && SwEnableErrorWord() == 0;
}

bool StovSwEnable::EnableCh() const {
  auto* p = static_cast<const SystemPort*>(in6);
  return p != nullptr && p->GetBit(kEnableChBit) != 0 && SwEnableErrorWord() == 0;
}

const ZelDeviceTables& StovSwEnable::ClassTables() {
  using S = StovSwEnable;
  // Signal 3 is read and written; 4 and 5 read the inputs; 6 to 10 each read 1 while their reason
  // is clear.
  static constexpr ZelSignalSpec signals[] = {
      {kSigEnable, "Enable", kUnitOnOff, ZelAccess::ReadWrite,
       {ZelCall<&S::EnableOut>::Get, ZelWriteBy<S, [](S& s, double v) { return s.WriteEnable(v); }>}},
      {4, "Enable1", kUnitOnOff, ZelAccess::Read, {ZelCall<&S::Enable1>::Get}},
      {5, "EnableCh", kUnitOnOff, ZelAccess::Read, {ZelCall<&S::EnableCh>::Get}},
      {6, "External", kUnitBoolean, ZelAccess::Read, {ZelGetBy<S, ReasonClear<kSwExternal>>}},
      {7, "FpgaCom", kUnitBoolean, ZelAccess::Read, {ZelGetBy<S, ReasonClear<kSwFpgaCom>>}},
      {8, "ParlCom", kUnitBoolean, ZelAccess::Read, {ZelGetBy<S, ReasonClear<kSwParlCom>>}},
      {9, "McCom", kUnitBoolean, ZelAccess::Read, {ZelGetBy<S, ReasonClear<kSwMcOffline>>}},
      {10, "TirvCom", kUnitBoolean, ZelAccess::Read, {ZelGetBy<S, ReasonClear<kSwManipulator>>}},
  };
  // Signals not in this table are looked up in the base's tables.
  static const ZelDeviceTables tables{signals, {}, &ZelDevice::ClassTables()};
  return tables;
}

int StovSwEnable::SignalUnit(int sig) const {
  // Signals 3 to 5 keep the base's unit, every other signal reports boolean.
  if (sig >= 3 && sig <= 5) return ZelDevice::SignalUnit(sig);
  return kUnitBoolean;
}

// Writing 0 sets the External reason; any other value clears it. With FpgaCom still set, writing 1
// clears External but the output stays off. The write is always accepted.
bool StovSwEnable::WriteEnable(double value) {
  bool const on = value != 0.0;
  SetSwEnableError(kSwExternal, !on);
  // Granting goes through the one checked path: a reason set meanwhile by
  // another thread keeps the output off.
  if (on && out1 != nullptr && SwEnableErrorWord() == 0) ApplySwEnable();
  return true;
}

// Runs once per hub step. Word 0 applies the granted state; a word that has just become nonzero
// applies once, dropping the output; while it stays nonzero, the output is only applied again if
// it reads on.
void StovSwEnable::ControlSwEnable() {
  uint16_t const word = SwEnableErrorWord();
  if (word != 0 && lastWord.load(std::memory_order_acquire) != 0) {
    // The output was dropped when the reason came; should it read granted
    // again (nothing but this object may set it), it is dropped once more,
    // so that it stays off while any reason stands.
    if (out1 != nullptr && out1->GetBit(kSwEnableBit) != 0) ApplySwEnable();
    // ReportSwDetectedError compares against this stored word.
    lastWord.store(word, std::memory_order_release);
    return;
  }
  ApplySwEnable();
  lastWord.store(word, std::memory_order_release);
}

// With force, every standing reason is reported again, not only the new ones.
void StovSwEnable::ReportSwDetectedError(bool force) {
  uint16_t const word = SwEnableErrorWord() & kAllReasons;
  uint16_t mask = reported.load(std::memory_order_acquire);
  // Nothing new: the word is what the control step saw and every reason in
  // it has been reported. (A reason set between the report and the control
  // step of one hub step is still reported at the next step.)
  if (!force && word == lastWord.load(std::memory_order_acquire) && mask == word) return;
  // Word External|FpgaCom with mask External reports only event 586 and leaves both bits in the
  // mask; a reason that clears leaves the mask, so it is reported again when it returns.
  for (const ReasonRow& r : kReasons) {
    if ((word & r.bit) != 0) {
      if ((mask & r.bit) == 0 || force) Elog::Error(kSwEnableElogModule, r.event, "");
      mask = static_cast<uint16_t>(mask | r.bit);
    } else {
      mask = static_cast<uint16_t>(mask & ~r.bit);
    }
  }
  reported.store(mask, std::memory_order_release);
}

// ================================================================== FPGA watchdog

namespace {
// With the FPGA loaded, a silent watchdog word is blamed on the Parl link, otherwise on the FPGA
// link.
bool DefaultLoadedCheck() { return StovFpgaInterface::Instance().FpgaLoaded() != 0; }
// Atomic so the check can be replaced while the job runs; SetLoadedCheck with null restores this
// default.
std::atomic<bool (*)()> loadedCheck{&DefaultLoadedCheck};
}  // namespace

void FwWatchdog::SetLoadedCheck(bool (*check)()) { loadedCheck.store(check != nullptr ? check : &DefaultLoadedCheck); }

FwWatchdog::FwWatchdog(zelplat::RegWindow* win) : AlarmJob(AlarmJobPriMed, "FwWatchdog"), word(FpgaWord(win, kWord)) {}

FwWatchdog::~FwWatchdog() { Cancel(0); }

// The first check runs as soon as the alarm thread gets to it.
void FwWatchdog::Start() { Set(linuxHlpClockMs()); }

// Each period reads the reply to the last ask, then writes a new ask, so the next read sees the
// answer to this one. The miss count saturates at INT32_MAX; the reason is set once, on the miss
// that reaches kMissLimit.
void FwWatchdog::StartJob() {
  int32_t m = misses.load(std::memory_order_relaxed);
  if (word.Read() != kAnswer) {
    if (m < INT32_MAX) ++m;
    misses.store(m, std::memory_order_release);
    if (m == kMissLimit) SetSwEnableError(loadedCheck.load()() ? kSwParlCom : kSwFpgaCom, true);
  } else if (m >= kMissLimit) {
    misses.store(0, std::memory_order_release);
    SetSwEnableError(kSwFpgaCom | kSwParlCom, false);
  }
  word.Write(kAsk);
  Set(linuxHlpClockMs() + kPeriodMs);
}

// ================================================================== battery test

namespace {

// mkdir -p with mode 0755 (the start-up's creation mask is 0).
void MakeDirs(const std::string& dir) {
  // "/a/b" makes "/a" and then "/a/b"; mkdir errors, such as a directory that exists already, are
  // ignored.
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (!path.empty()) ::mkdir(path.c_str(), 0755);
  }
}

}  // namespace

// The directory of the due file is made once, at construction.
BatteryTest::BatteryTest(SystemPort* o, std::string d) : AlarmJob(AlarmJobPriLo, "BatteryTest"), out2(o), dir(std::move(d)) {
  MakeDirs(dir);
}

BatteryTest::~BatteryTest() { Cancel(0); }

// The first run comes one minute after start.
void BatteryTest::Start() { Set(linuxHlpClockMs() + 60000u); }

// The due file holds a decimal count of wall seconds; false when it is missing, empty, not a
// number or starts with '-'.
bool BatteryTest::ReadDue(uint64_t* due) const {
  std::string const path = DueFile();
  // A regular file only: a FIFO or a device would hold the job thread.
  int fd = OpenNoFollow(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  char buf[32] = {};
  // At most 31 bytes are read into the zeroed buffer, so it stays NUL-terminated for strtoull.
  ssize_t const n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long const v = std::strtoull(buf, &end, 10);
  if (end == buf || errno != 0 || buf[0] == '-') return false;
  *due = v;
  return true;
}

void BatteryTest::WriteDue(uint64_t due) const {
  char text[32];
  int const n = std::snprintf(text, sizeof text, "%" PRIu64 "\n", due);
  // A directory that cannot be written leaves the file as it was; the
  // pulse runs all the same.
  if (n > 0) ReplaceFile(DueFile().c_str(), text, static_cast<size_t>(n));
}

// A pulse left on is switched off and the next one waits a week. A due time a week or more ahead
// counts as due now unless a pulse has just ended. A missing, unreadable or past due time starts a
// pulse at once.
void BatteryTest::StartJob() {
  uint64_t wait = 0;
  bool pulseEnded = false;
  if (out2 != nullptr && out2->GetBit(kStartBit) != 0) {
    out2->SetBit(kStartBit, false);
    wait = kWeekS;
    pulseEnded = true;
    Log::Msg(Log::Debug, "BatteryTest", "Battery test pulse ended");
  }
  uint64_t const now = WallSeconds();
  uint64_t due = 0;
  if (ReadDue(&due) && due > now) {
    if (due - now > kWeekS - 1)
      wait = pulseEnded ? kWeekS : 0;
    else
      wait = due - now;
  }
  // A new pulse: output set, next due a week on, and the job returns after one second to switch it
  // off.
  if (wait == 0) {
    if (out2 != nullptr) out2->SetBit(kStartBit, true);
    WriteDue(now + kWeekS);
    Log::Msg(Log::Info, "BatteryTest", "Battery test started");
    lastWait.store(1, std::memory_order_release);
    Set(linuxHlpClockMs() + 1000u);
    return;
  }
  // Waits are cut to a day, so the due file is read again at least daily; three days ahead waits
  // 86400 s, 86400000 ms.
  if (wait > kDayS) wait = kDayS;
  lastWait.store(static_cast<uint32_t>(wait), std::memory_order_release);
  Set(linuxHlpClockMs() + static_cast<uint32_t>(wait) * 1000u);
}

// ================================================================== LED board

ChivStatus::ChivStatus(zelplat::RegWindow* w) : ZelDevice("ChivStatus", true, 11, 0), win(w) {}

ChivStatus::~ChivStatus() = default;

// Word i is FPGA word 104 + i; 0 when there is no window.
WORD ChivStatus::Word(unsigned i) const { return ReadFpgaWord(win, 104 + i); }

namespace {
template <unsigned I>
WORD ChivWord(const ChivStatus& c) {
  return c.Word(I);
}
}  // namespace

// Signal 4 + i reads word i, from 0 to 7, shown as a hex word.
const ZelDeviceTables& ChivStatus::ClassTables() {
  using C = ChivStatus;
  static constexpr ZelSignalSpec signals[] = {
      {4, "LED01_08", kUnitHexWord, ZelAccess::Read, {ZelGetBy<C, ChivWord<0>>}},
      {5, "LED09_16", kUnitHexWord, ZelAccess::Read, {ZelGetBy<C, ChivWord<1>>}},
      {6, "LED17_24", kUnitHexWord, ZelAccess::Read, {ZelGetBy<C, ChivWord<2>>}},
      {7, "LED25_32", kUnitHexWord, ZelAccess::Read, {ZelGetBy<C, ChivWord<3>>}},
      {8, "LED33_40", kUnitHexWord, ZelAccess::Read, {ZelGetBy<C, ChivWord<4>>}},
      {9, "LED41_48", kUnitHexWord, ZelAccess::Read, {ZelGetBy<C, ChivWord<5>>}},
      {10, "LED49_56", kUnitHexWord, ZelAccess::Read, {ZelGetBy<C, ChivWord<6>>}},
      {11, "LED57_64", kUnitHexWord, ZelAccess::Read, {ZelGetBy<C, ChivWord<7>>}},
  };
  // Only these numbers: nothing of the base's.
  static const ZelDeviceTables tables{signals, {}, nullptr};
  return tables;
}

}  // namespace stov
