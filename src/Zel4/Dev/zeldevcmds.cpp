// The device sub-commands of "zel": ws, wp, stat, sr and why.
#include "Zel4/Dev/zeldevcmds.h"

#include <poll.h>
#include <pthread.h>

#include <cfloat>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/log.h"
#include "OS/semaphore.h"
#include "OS/platform/platform.h"
#include "OS/threads.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zeloutput.h"
#include "Zel4/Dev/zelunit.h"
#include "Zel4/Sup/linearcurve.h"
#include "Zel4/Sup/linkcfg.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/lang/lang_str.h"
#include "sysutil/USERCMD/cmd_util.h"
#include "sysutil/USERCMD/cmdarg.h"
#include "sysutil/USERCMD/session.h"

// The shell session a change came from, for the text log: the only place
// that names it.
static const char* SessionText() { return UserCmd::SessionOrigin(); }

namespace {

constexpr unsigned kLoadPollMs = 100;   // "wp" look-up pause while a load runs
constexpr unsigned kProgressEvery = 15; // tries between "node" progress lines
constexpr char kSub = 0x1A;             // ends each progress step
// Longest chain "sr" and "why" follow through connections: a configuration
// that connects devices in a circle must not run the shell out of stack or
// for ever.
constexpr int kMaxDepth = ZelDevice::ChainMax;



bool SameText(const char* a, const char* b) { return a != nullptr && b != nullptr && _stricmp(a, b) == 0; }

// A signal or parameter number typed as a whole number, else 0 (the word
// is then a name).
int NumberOf(const char* word) {
  int n = 0;
  return cmdarg::IsWhole(word) && cmdarg::Whole(nullptr, word, &n) ? n : 0;
}

// Longest "ws" delay either way: a moment further ahead would read as past.
// A negative delay times the write in the past: it is due now (it applies at
// once, and a write to another node's device goes as "now").
constexpr int64_t kMaxDelayMs = INT32_MAX;

// The value (word 4) and the delay (word 5, 1000 ms when missing) of a "ws"
// line for signal sig; false with a message naming the word that is no
// number of the signal's kind.
bool WsArgs(ZelDevice* dev, int sig, TokenList& words, FILE* out, double* value, int64_t* delay) {
  if (!cmdarg::Value(out, words.Word(4), UnitIsWhole(static_cast<ZelUnit>(dev->SignalUnit(sig))), value)) return false;
  int64_t ms = 1000;
  if (words.Word(5) != nullptr && !cmdarg::Whole(out, words.Word(5), -kMaxDelayMs, kMaxDelayMs, &ms)) return false;
  *delay = ms;
  return true;
}

// Signal number from a number word, else by name among 1 to SignalLast; 0
// when none.
int SignalOf(ZelDevice* dev, const char* word) {
  int n = NumberOf(word);
  if (n != 0) return n;
  for (int s = 1; s <= dev->SignalLast(); ++s)
    if (SameText(dev->SignalName(s), word)) return s;
  return 0;
}

// Parameter number from a number word, else the first whose name begins
// with the word (ignoring case); 0 when none.
int ParamOf(ZelDevice* dev, const char* word) {
  int n = NumberOf(word);
  if (n != 0) return n;
  size_t len = strlen(word);
  for (int p = 1; p <= dev->ParamLast(); ++p) {
    const char* name = dev->ParamName(p);
    if (name != nullptr && _strnicmp(name, word, len) == 0) return p;
  }
  return 0;
}

// Waits (at most kDueWaitMs) until the timed jobs due now have run: a mark
// armed a millisecond after now on the level of the trigger jobs runs after
// every job due until now (jobs armed for one time run newest first, so a
// mark armed for now itself could overtake a write due in the same
// millisecond). It runs within milliseconds; the bound only keeps a stalled
// job thread from holding the shell, and is generous enough for a node
// whose processor is busy. Not while tests dispatch the jobs by hand.
constexpr long kDueWaitMs = 2000;

class DueMark : public AlarmJob {
 public:
  DueMark() : AlarmJob(AlarmJobPriHi, "zel ws mark") {}
  ~DueMark() override { Cancel(0); }
  void StartJob() override { ran.Signal(); }
  Semaphore ran{0, 1};
};

void WaitForDueJobs() {
  if (AlarmJob::IsManualDispatch()) return;
  DueMark mark;
  // A clock that tests step by hand may never reach the next millisecond.
  mark.Set(linuxHlpClockMs() + (linuxHlpClockIsManual() ? 0 : 1));
  mark.ran.Wait(kDueWaitMs);
}

void ShowSignals(ZelDevice* dev, FILE* out) {
  if (out == nullptr) return;
  fprintf(out, "%s signals:\n", dev->Name());
  fprintf(out, "      Status : 0x%8.8lX\n", static_cast<unsigned long>(dev->Status()));
  for (int s = 1; s <= dev->SignalLast(); ++s) {
    double v = 0.0;
    if (!dev->Read(s, &v)) continue;
    dstr text = UnitFormat(v, static_cast<ZelUnit>(dev->SignalUnit(s)));
    fprintf(out, "%4d) %-16s: %.31s \n", s, TextOr(dev->SignalName(s)), text.c_str());
  }
}

void ShowParams(ZelDevice* dev, FILE* out) {
  if (out == nullptr) return;
  fprintf(out, "%s params:\n", dev->Name());
  for (int p = 1; p <= dev->ParamLast(); ++p) {
    double v = 0.0;
    if (!dev->GetParam(p, &v)) continue;
    dstr text = UnitFormat(v, static_cast<ZelUnit>(dev->ParamUnit(p)));
    fprintf(out, "%4d) %-12s: %.31s\n", p, TextOr(dev->ParamName(p)), text.c_str());
  }
}

// True when input is waiting on the command's input: read into the
// stream's buffer already, or readable on its descriptor (also when it
// cannot be told: a stream without a descriptor).
bool InputWaiting(FILE* in) {
#ifdef __GLIBC__
  if (in->_IO_read_ptr < in->_IO_read_end) return true;
#endif
  int fd = fileno(in);
  if (fd < 0) return true;
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) != 0;
}

// "wp" waits for its device while a configuration load runs, unless it was
// typed on the console (standard input) or more input is waiting.
bool WaitForLoad(FILE* in) {
  return in != nullptr && in != stdin && CfgDomain::IsLoading() && !InputWaiting(in);
}

// Stops a chain through connections that runs too deep (a circle).
bool TooDeep(int depth, FILE* out) {
  if (depth < kMaxDepth) return false;
  ZelCmd::Print(out, "...\n");
  return true;
}

// ---------------------------------------------------------------- sr

// True when a connection after conn gives a device.
bool LaterDevice(ZelDevice* dev, int conn) {
  for (int c = conn + 1; c <= ZelDevice::ConnectionProbeLast; ++c) {
    const char* name = nullptr;
    int sig = 0;
    ZelDevice* peer = dev->GetConnection(c, &name, &sig);
    if (name == nullptr) return false;
    if (peer != nullptr) return true;
  }
  return false;
}

// One printing of a resource tree: the devices whose subtree has been
// shown, so a device that several others use (or a circle) is shown once.
struct TreeWalk {
  FILE* out;
  std::unordered_set<const ZelDevice*> shown;
  // True when the output has failed (the client has gone): the walk stops.
  bool Failed() const { return out != nullptr && ferror(out) != 0; }
};

// Marks the line of a device whose subtree is shown above already.
constexpr const char* kShownAbove = " (see above)";

// False when the output failed.
bool ShowTree(ZelDevice* dev, const std::string& prefix, TreeWalk& walk, int depth) {
  FILE* out = walk.out;
  ZelCmd::Print(out, "%s", dev->Name());
  double v = 0.0;
  uint32_t status = dev->Status();
  if (dev->Read(1, &v) && v == 0.0) {
    ZelCmd::Print(out, " (disabled)");
  } else if ((status & 0x3FFFFFDu) != 0) {
    ZelCmd::Print(out, " (unable)");
  } else if (dev->Read(3, &v)) {
    dstr text = UnitFormat(v, static_cast<ZelUnit>(dev->SignalUnit(3)));
    ZelCmd::Print(out, " (%.63s)", text.c_str());
  }
  const bool repeat = !walk.shown.insert(dev).second;
  if (repeat) ZelCmd::Print(out, "%s", kShownAbove);
  if (out != nullptr) terminal_ClearRestOfLine(out);
  ZelCmd::Print(out, "\n");
  if (walk.Failed()) return false;
  if (repeat || TooDeep(depth, out)) return !walk.Failed();
  for (int conn = 2; conn <= ZelDevice::ConnectionProbeLast; ++conn) {
    const char* name = nullptr;
    int sig = 0;
    ZelDevice* peer = dev->GetConnection(conn, &name, &sig);
    if (name == nullptr) break;
    if (peer == nullptr || sig == 0) continue;
    ZelCmd::Print(out, "%s%s%s: ", prefix.c_str(), (status & 1u) != 0 ? "+-><-" : "+----", name);
    int s = static_cast<int>(static_cast<uint32_t>(sig) & ~ZelDevice::ConnSide);
    if (s == 3) {
      if (!ShowTree(peer, prefix + (LaterDevice(dev, conn) ? "|    " : "     "), walk, depth + 1)) return false;
      continue;
    }
    ZelCmd::Print(out, "%s", peer->Name());
    if (peer->Read(s, &v)) {
      dstr text = UnitFormat(v, static_cast<ZelUnit>(peer->SignalUnit(s)));
      ZelCmd::Print(out, " - %s (%.63s)\n", TextOr(peer->SignalName(s)), text.c_str());
    } else {
      ZelCmd::Print(out, "?\n");
    }
    if (walk.Failed()) return false;
  }
  return true;
}

// ---------------------------------------------------------------- why

void Explain(ZelDevice* dev, FILE* out) {
  for (int depth = 0;; ++depth) {
    ZelCmd::Print(out, "'%s' ", dev->Name());
    if (TooDeep(depth, out)) return;
    uint32_t status = dev->Status();
    double v = 0.0;
    if (dev->Read(1, &v) && v == 0.0) {
      if (status == 0) {
        ZelCmd::Print(out, "is disabled\n");
        return;
      }
      ZelCmd::Print(out, "(disabled) ");
    }
    if ((status & 1u) != 0) {
      ZelCmd::Print(out, "is not connected\n");
      return;
    }
    int bit = 2;
    while (bit < 32 && (status & (1u << bit)) == 0) ++bit;
    if (bit <= 16) {
      const char* name = nullptr;
      ZelDevice* peer = dev->GetConnection(bit, &name, nullptr);
      ZelCmd::Print(out, "is unable because\n  %s: ", TextOr(name));
      if (peer == nullptr) {
        ZelCmd::Print(out, "(unknown)\n");
        return;
      }
      dev = peer;
      continue;
    }
    if (bit <= 25) {
      ZelCmd::Print(out, "is stopped by alarm: '%s'\n", TextOr(dev->SignalName(bit + 50)));
      return;
    }
    ZelCmd::Print(out, "has no problem");
    if (bit < 32) {
      ZelCmd::Print(out, ", but is not allowed %s setpoints by alarm: '%s'", bit <= 28 ? "positive" : "negative",
            TextOr(dev->SignalName(bit + 50)));
    } else if ((status & 2u) != 0) {
      ZelCmd::Print(out, ", but is locked");
      const char* name = nullptr;
      if (ZelDevice* owner = dev->GetConnection(1, &name, nullptr)) ZelCmd::Print(out, " by '%s'", owner->Name());
    }
    ZelCmd::Print(out, "\n");
    return;
  }
}

// ---------------------------------------------------------------- stat



// The text of status bit b of dev after "%2d) %-5s -> "; false when the bit
// has no allocation (or, for a connection bit that is clear, no line).
bool StatusText(ZelDevice* dev, int b, uint32_t status, std::string& text) {
  const bool set = (status & (1u << b)) != 0;
  char buf[256];
  double v = 0.0;
  if (b == 0) {
    if (!dev->Read(2, &v)) return false;
    snprintf(buf, sizeof buf, "%sconnected to resources", set ? "not " : "");
    text = buf;
    return true;
  }
  if (b == 1) {
    ZelDevice* d = dev;
    if (!is_output_device(d)) return false;
    snprintf(buf, sizeof buf, "%sowned (locked) by someone else", set ? "" : "not ");
    text = buf;
    const char* name = nullptr;
    if (ZelDevice* owner = dev->GetConnection(1, &name, nullptr)) {
      snprintf(buf, sizeof buf, " : ('%s')", owner->Name());
      text += buf;
    }
    return true;
  }
  if (b <= 16) {
    const char* name = nullptr;
    int sig = 0;
    ZelDevice* peer = dev->GetConnection(b, &name, &sig);
    if (!set && (name == nullptr || sig == 0)) return false;
    snprintf(buf, sizeof buf, "resource '%s' ", TextOr(name));
    text = buf;
    if (peer != nullptr) {
      snprintf(buf, sizeof buf, "('%s') ", peer->Name());
      text += buf;
    }
    if (set && (status & 1u) != 0)
      text += "is disconnected";
    else
      text += set ? "has a problem" : "has no problem";
    return true;
  }
  const char* alarm = dev->SignalName(b + 50);
  const char* unused = dev->SignalName(100);
  if (alarm == nullptr || (unused != nullptr && strcmp(alarm, unused) == 0)) return false;
  snprintf(buf, sizeof buf, "alarm '%s' is %sactive", alarm, set ? "" : "not ");
  text = buf;
  return true;
}

// A word the sub-command does not take: named, nothing done.
int UnknownWord(const char* word, FILE* out) {
  return stdcmd::Unknown(out, word, CMD_DEVICE_FAILED);
}

}  // namespace

// ---------------------------------------------------------------- ws

SignalCmd::SignalCmd() : ZelCmd("ws", "<name> ws [<signal> <value>] - write signal") {}

int SignalCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (Quiet(words)) out = nullptr;
  if (words.Count() < 3) return CMD_NO_DEVICE;
  ZelDevice* dev = ZelDevice::FindExisting(words.Word(1));
  if (dev == nullptr) return CMD_NO_DEVICE;
  if (words.Count() < 5) {
    // A signal without a value is a write that lacks its value.
    const bool missing = words.Count() == 4;
    if (missing) ZelCmd::Print(out, "missing value\n");
    ShowSignals(dev, out);
    return missing ? CMD_DEVICE_MISSING_WORD : 0;
  }
  int result = CMD_DEVICE_FAILED;
  const char* word = words.Word(3);
  int sig = SignalOf(dev, word);
  double v = 0.0;
  double value = 0.0;
  int64_t delay = 0;
  if (sig == 0) {
    ZelCmd::Print(out, "signal '%s' not found\n", escaped_str(word).c_str());
  } else if (!dev->Read(sig, &v)) {
    ZelCmd::Print(out, "signal no. %d does not exist\n", sig);
  } else if (!WsArgs(dev, sig, words, out, &value, &delay)) {
    // refused as typed: nothing is written
  } else {
    const uint32_t time = linuxHlpClockMsIn(delay);
    ZelClampNote note(dev);
    // Done only when the device took the value and said nothing of a
    // refusal; a value due now is on before the listing shows it.
    if (dev->Write(sig, value, time) && note.Refusal() == nullptr) {
      if (static_cast<int32_t>(time - linuxHlpClockMs()) <= 0) WaitForDueJobs();
      Log::Msg(Log::Info, "zel", "ws %s signal %d (%s) = %g from %s", dev->Name(), sig,
               TextOr(dev->SignalName(sig)), value, SessionText());
      double to = 0.0;
      if (note.Clamped(&to)) {
        dstr text = UnitFormat(to, static_cast<ZelUnit>(dev->SignalUnit(sig)));
        ZelCmd::Print(out, "signal '%s' clamped to %.31s\n", TextOr(dev->SignalName(sig)), text.c_str());
      }
      result = 0;
    } else {
      const char* why = note.Refusal();
      ZelCmd::Print(out, "signal '%s' could not be set%s%s\n", TextOr(dev->SignalName(sig)), why != nullptr ? ": " : "",
                    why != nullptr ? why : "");
    }
  }
  ShowSignals(dev, out);
  return result;
}

// ---------------------------------------------------------------- wp

ParamCmd::ParamCmd() : ZelCmd("wp", "<name> wp [<param> <value>] - write parameter") {}

int ParamCmd::Execute(TokenList& words, FILE* in, FILE* out) {
  if (Quiet(words)) out = nullptr;
  ZelDevice* dev = nullptr;
  if (words.Count() > 2) {
    const char* name = words.Word(1);
    dev = ZelDevice::FindExistingLean(name);
    bool waited = false;
    char progress = ' ';
    for (unsigned tries = 0; dev == nullptr && WaitForLoad(in); ++tries) {
      if (out != nullptr) {
        if (tries % kProgressEvery == 0) {
          fprintf(out, "\rnode %d", zelplat::Identity().macid);
          progress = progress == ' ' ? '.' : ' ';
        }
        fputc(progress, out);
        fputc(kSub, out);
        fflush(out);
      }
      linuxHlpSleep(kLoadPollMs);
      waited = true;
      dev = ZelDevice::FindExistingLean(name);
    }
    if (waited) ZelCmd::Print(out, " - device%s found\n", dev != nullptr ? "" : " not");
  }
  if (dev == nullptr) return ZelLcExecute(words.Word(1), words.Word(3), words.Word(4), out);
  if (words.Count() < 4) {
    ShowParams(dev, out);
    return 0;
  }
  if (words.Count() == 4) {
    // A parameter without its value.
    cmdarg::Refusal(out, NumWord::Missing, nullptr, false);
    return CMD_DEVICE_MISSING_WORD;
  }
  const char* word = words.Word(3);
  int par = ParamOf(dev, word);
  double cur = 0.0, def = 0.0, min = 0.0, max = 0.0;
  if (par == 0) {
    ZelCmd::Print(out, "param '%s' not found\n", escaped_str(word).c_str());
  } else if (!dev->GetParam(par, &cur)) {
    ZelCmd::Print(out, "param no. %d does not exist\n\n", par);
  } else if (!dev->DefParam(par, &def, &min, &max)) {
    ZelCmd::Print(out, "param '%s' is not settable\n\n", TextOr(dev->ParamName(par)));
  } else {
    double value = 0.0;
    ZelUnit unit = static_cast<ZelUnit>(dev->ParamUnit(par));
    if (!cmdarg::Value(out, words.Word(4), UnitIsWhole(unit), &value)) {
      // refused as typed: nothing is set
    } else if (!dev->ParamRange(par, &min, &max) || !dev->ParamInRange(par, value)) {
      ZelCmd::Print(out, "param '%s'- value out of range\nminimum: %s\nmaximum: %s\n\n", TextOr(dev->ParamName(par)),
            UnitFormat(min, unit).c_str(), UnitFormat(max, unit).c_str());
    } else if (!ZelDevice::SetParam(dev, par, value)) {
      ZelCmd::Print(out, "error setting param '%s'\n", TextOr(dev->ParamName(par)));
    } else {
      if (dev->ParamSecret(par))
        Log::Msg(Log::Info, "zel", "wp %s param %d (%s) = (secret) from %s", dev->Name(), par,
                 TextOr(dev->ParamName(par)), SessionText());
      else
        Log::Msg(Log::Info, "zel", "wp %s param %d (%s) = %g from %s", dev->Name(), par,
                 TextOr(dev->ParamName(par)), value, SessionText());
      ShowParams(dev, out);
      return 0;
    }
  }
  ShowParams(dev, out);
  return CMD_DEVICE_FAILED;
}

int ZelLcExecute(const char* curveName, const char* param, const char* value, FILE* out) {
  if (curveName == nullptr) return CMD_NO_DEVICE;
  CfgDomain* domain = CfgDomain::Find(dstr("ZEL"));
  if (domain == nullptr) return CMD_NO_DEVICE;
  LinearCurve* curve = NamedCfgType<LinearCurve>::Find(domain, dstr(curveName));
  if (curve == nullptr) return CMD_NO_DEVICE;
  if (param != nullptr && value == nullptr) {
    // A parameter without its value.
    cmdarg::Refusal(out, NumWord::Missing, nullptr, false);
    return CMD_DEVICE_MISSING_WORD;
  }
  if (param != nullptr) {
    int number = NumberOf(param);
    int index = number - 1;
    if (number == 0) {
      bool found = false;
      for (int i = 0; !found && LinearCurve::ParamName(i) != nullptr; ++i)
        if (SameText(LinearCurve::ParamName(i), param)) {
          index = i;
          found = true;
        }
      if (!found) {
        ZelCmd::Print(out, "%s\n", "param not found!");
        return CMD_DEVICE_FAILED;
      }
    }
    if (value != nullptr) {
      double v = 0.0;
      if (!cmdarg::Real(out, value, &v, -FLT_MAX, FLT_MAX)) return CMD_DEVICE_FAILED;
      if (const char* error = curve->ParamSet(index, v)) {
        ZelCmd::Print(out, "%s\n", error);
        return CMD_DEVICE_FAILED;
      }
      Log::Msg(Log::Info, "zel", "wp curve %s param %d (%s) = %g from %s", curveName, index + 1,
               TextOr(LinearCurve::ParamName(index)), v, SessionText());
    }
  }
  ZelCmd::Print(out, "%s params:\n", curveName);
  double v = 0.0;
  for (int i = 0; curve->ParamGet(i, &v) == nullptr; ++i)
    ZelCmd::Print(out, "%4d) %-8s: %g\n", i + 1, TextOr(LinearCurve::ParamName(i)), v);
  return 0;
}

// ---------------------------------------------------------------- stat

StatusCmd::StatusCmd() : ZelCmd("stat", "<name> stat - explain status fields") {}

int StatusCmd::Execute(TokenList& words, FILE*, FILE* out) {
  ZelDevice* dev = ZelDevice::FindExisting(words.Word(1));
  if (dev == nullptr) return CMD_NO_DEVICE;
  if (words.Word(3) != nullptr) return UnknownWord(words.Word(3), out);
  ZelCmd::Print(out, "'%s' status bit allocation:\n", dev->Name());
  uint32_t status = dev->Status();
  for (int b = 0; b < 32; ++b) {
    const bool set = (status & (1u << b)) != 0;
    std::string text;
    if (StatusText(dev, b, status, text)) {
      ZelCmd::Print(out, "%2d) %-5s -> %s\n", b, set ? "true" : "false", text.c_str());
    } else if (set) {
      ZelCmd::Print(out, " ** bit %2d ** unknown usage!\n", b);
    }
  }
  return 0;
}

// ---------------------------------------------------------------- sr

ShowTreeCmd::ShowTreeCmd() : ZelCmd("sr", "<name> sr - show resource tree") {}

int ShowTreeCmd::Execute(TokenList& words, FILE*, FILE* out) {
  ZelDevice* dev = ZelDevice::FindExisting(words.Word(1));
  if (dev == nullptr) return CMD_NO_DEVICE;
  if (words.Word(3) != nullptr) return UnknownWord(words.Word(3), out);
  TreeWalk walk{out, {}};
  return ShowTree(dev, "  ", walk, 0) ? 0 : CMD_DEVICE_FAILED;
}

// ---------------------------------------------------------------- why

WhyCmd::WhyCmd() : ZelCmd("why", "<name> why - generate problem description") {}

int WhyCmd::Execute(TokenList& words, FILE*, FILE* out) {
  ZelDevice* dev = ZelDevice::FindExisting(words.Word(1));
  if (dev == nullptr) return CMD_NO_DEVICE;
  if (words.Word(3) != nullptr) return UnknownWord(words.Word(3), out);
  Explain(dev, out);
  return 0;
}

// ---------------------------------------------------------------- creating

SignalCmd* SignalCmdInit() {
  static SignalCmd* const cmd = new SignalCmd;
  return cmd;
}

ParamCmd* ParamCmdInit() {
  static ParamCmd* const cmd = new ParamCmd;
  return cmd;
}

StatusCmd* StatusCmdInit() {
  static StatusCmd* const cmd = new StatusCmd;
  return cmd;
}

ShowTreeCmd* ShowTreeCmdInit() {
  static ShowTreeCmd* const cmd = new ShowTreeCmd;
  return cmd;
}

WhyCmd* WhyCmdInit() {
  static WhyCmd* const cmd = new WhyCmd;
  return cmd;
}
