// The device domain "ZEL", its load state and the name-cutting routines.
#include "Zel4/Dev/zeldomain.h"

#include <unistd.h>

#include <cctype>
#include <cstring>
#include <mutex>

#include "OS/exchandler.h"
#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "lib/core/lang/str_buf.h"
#include "lib/core/sys/file.h"
#include "sysutil/USERCMD/callcmd.h"
#include "OS/locks.h"

namespace {

// Wait state of the process: what managers wait for while a load runs.
struct WaitState {
  Mutex lock;         // guards everything below but the flags
  dstr waitingFor;         // what the last wait was for
  int lastMac = 0;         // MAC of the previous call
  bool haveLast = false;   // false: the next call prints a new header
  str_buf<64> lastWhat;    // wait text of the previous call
  uint32_t repeat = 0;     // repetitions of the same wait
};

WaitState& State() {
  static WaitState s;
  return s;
}

std::atomic<bool> waitActive{false};
std::atomic<FILE*> waitOut{nullptr};
std::atomic<ZelDomain::SupervisionSwitch> supervisionSwitch{nullptr};

// Repetitions of one wait after which the header is printed again.
constexpr uint32_t kRepeatHeader = 16;
// Repetitions after which the wait gets longer.
constexpr uint32_t kRepeatSlow = 9;
constexpr unsigned kSleepMs = 200;
constexpr unsigned kSleepSlowMs = 500;
// A Ctrl-C this recent ends the wait.
constexpr uint32_t kCtrlCWindowMs = 500;

FILE* WaitOut() {
  FILE* out = waitOut.load();
  return out != nullptr ? out : stdout;
}

// True when the signed distance from then to now is below window (a stamp
// in the future counts as not recent).
bool Recent(uint32_t now, uint32_t then, uint32_t window) {
  int32_t d = static_cast<int32_t>(now - then);
  return d >= 0 && static_cast<uint32_t>(d) < window;
}

}  // namespace

// ---------------------------------------------------------------- ZelDomain

ZelDomain::ZelDomain(void (*init)(ZelDomain*)) : CfgDomain("ZEL", kVersion, kMinor) {
  if (init != nullptr) init(this);
}

ZelDomain::~ZelDomain() = default;

bool ZelDomain::Loading() { return loading.load(); }

void ZelDomain::ResetWaitFor() {
  WaitState& s = State();
  std::lock_guard<Mutex> hold(s.lock);
  s.waitingFor = "";
}

dstr ZelDomain::WaitingFor() {
  WaitState& s = State();
  std::lock_guard<Mutex> hold(s.lock);
  return s.waitingFor;
}

void ZelDomain::EnterLoadState(bool on) {
  loading.store(on);
  SupervisionSwitch sw = supervisionSwitch.load();
  if (sw != nullptr) sw(!on);
  waitActive.store(on);

  ZelFxDevManager::SetTimeoutHandler(on ? &ZelDomain::WaitFunc : nullptr);

  uint32_t now = linuxHlpClockMs();
  CfgDomain::SetTimeout(on ? now + kLoadTimeoutMs : now);

  // Console: no echo while the configuration loads. The console driver of
  // the board is told as well; elsewhere the request simply fails.
  int fd = fileno(stdin);
  if (fd >= 0) {
    setmode(fd, 0);
    _setecho(fd, !on);
    long arg = on ? 200 : -1;
    (void)zelplat::DriverCall(fd, zelplat::DriverRequest::ConsoleLoadState, arg);
  }
}

void ZelDomain::RestartWait() { waitActive.store(true); }

void ZelDomain::SetWaitOutput(FILE* out) { waitOut.store(out); }


void ZelDomain::SetSupervisionSwitch(SupervisionSwitch sw) { supervisionSwitch.store(sw); }

bool ZelDomain::WaitFunc(int mac, const char* what) {
  if (!waitActive.load()) return false;
  if (what == nullptr) what = "";

  WaitState& s = State();
  FILE* out = WaitOut();
  uint32_t repeat = 0;
  {
    std::lock_guard<Mutex> hold(s.lock);
    str_buf<64> cut(what);
    if (s.haveLast && s.lastMac == mac && strcmp(s.lastWhat, cut) == 0) {
      fputs(".", out);
      fflush(out);
      if (++s.repeat >= kRepeatHeader) s.haveLast = false;
    } else {
      fprintf(out, "\n   wait for : %s ", what);
      if (mac > 0) fprintf(out, "(mac %d) ", mac & 255);
      fflush(out);
      s.lastMac = mac;
      s.lastWhat = cut;
      s.haveLast = true;
      s.repeat = 0;
    }
    repeat = s.repeat;
    s.waitingFor = what;
    if (mac > 0) s.waitingFor = s.waitingFor + " [mac " + (mac & 255) + "]";
  }

  // A node that answers for itself: no sleep, no time-out.
  if (mac / 256 == 1) return true;

  uint32_t now = linuxHlpClockMs();
  bool ctrlC = Recent(now, LastCtrlC(), kCtrlCWindowMs);
  bool timedOut = static_cast<int32_t>(now - CfgDomain::GetTimeout()) >= 0;
  if (ctrlC || timedOut) {
    ZelFxDevManager::SetTimeoutHandler(nullptr);
    waitActive.store(false);
    fputs(ctrlC ? " aborted" : " timeout", out);
    fflush(out);
    return false;
  }
  unsigned ms = repeat > kRepeatSlow ? kSleepSlowMs : kSleepMs;
  linuxHlpSleep(ms);
  return true;
}

// ---------------------------------------------------------------- createqaltopo

QalTopoCmd::QalTopoCmd() : UserCmd("createqaltopo", "") {}

int QalTopoCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  (void)words;
  return CallCmd::Run("topo.bat", in, out, false, true);
}

// ---------------------------------------------------------------- name cutting

int CutMask(const char*& cursor, const char* mask) {
  if (cursor == nullptr) return 0;
  const char* p = cursor;
  if (mask != nullptr) {
    for (; *mask != 0; ++mask, ++p) {
      if (*p == 0) return 0;
      if (tolower(static_cast<unsigned char>(*p)) != tolower(static_cast<unsigned char>(*mask)))
        return 0;
    }
  }
  cursor = p;
  return *p == 0 ? 2 : 1;
}

int CutLong(const char*& cursor, unsigned& value) {
  if (cursor == nullptr) return 0;
  const char* p = cursor;
  if (!isdigit(static_cast<unsigned char>(*p))) return 0;
  uint64_t v = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
    v = v * 10 + static_cast<unsigned>(*p - '0');
    if (v > 0xFFFFFFFFu) return 0;   // too large for a 32-bit number
  }
  value = static_cast<unsigned>(v);
  cursor = p;
  return *p == 0 ? 2 : 1;
}

int CutPort(const char*& cursor, unsigned& first, unsigned& last) {
  const char* p = cursor;
  unsigned a = 0;
  unsigned b = 0;
  if (CutMask(p, "(") != 1 || CutLong(p, a) != 1 || CutMask(p, "-") != 1 ||
      CutLong(p, b) != 1)
    return 0;
  int r = CutMask(p, ")");
  if (r == 0) return 0;
  first = a;
  last = b;
  cursor = p;
  return r;
}

dstr MakePath(const dstr& name) {
  if (strlen(name) == 0) return dstr("");
  return name + "/";
}

dstr MakePort(const dstr& prefix, unsigned first, unsigned count) {
  char buf[32];
  snprintf(buf, sizeof buf, "(%u-%u)", first, first + count - 1);
  return prefix + buf;
}
