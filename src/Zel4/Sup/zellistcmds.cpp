// "zel" sub-commands for lists, tables and tuning: ld, map, task, tic, cff
// and cv.
#include "Zel4/Sup/zellistcmds.h"

#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "OS/clock.h"
#include "OS/elog.h"
#include "OS/log.h"
#include "OS/platform/platform.h"
#include "OS/threads.h"
#include "Zel4/Dev/alarmdevice.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Dev/zeltasks.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "Zel4/Dev/zelunit.h"
#include "Zel4/Sup/connect.h"
#include "Zel4/Sup/curveman.h"
#include "Zel4/Sup/linearcurve.h"
#include "Zel4/Sup/linkcfg.h"
#include "filters/filter.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/lang/lang_str.h"

namespace {

// The session a change came from, for the text log.
static const char* SessionText() { return UserCmd::SessionOrigin(); }

// Writes one change to the text log: what changed, then the session.
void LogChange(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogChange(const char* format, ...) {
  // Longer change texts are cut to 111 characters.
  char what[112];
  va_list args;
  va_start(args, format);
  vsnprintf(what, sizeof what, format, args);
  va_end(args);
  Log::Msg(Log::Info, "zel", "%s (session %s)", what, SessionText());
}

int MacId() { return zelplat::Identity().macid; }

// A device name as the lists show it: at most NameMax characters.
size_t NameLen(const char* name) { return strnlen(name, ZelDevice::NameMax); }

bool StartsWithNoCase(const char* text, const char* prefix) {
  return text != nullptr && _strnicmp(text, prefix, strlen(prefix)) == 0;
}

// Signal 3 of dev in its unit, "" when it does not read.
dstr ValueText(const ZelDevice& dev) {
  double v = 0.0;
  if (!dev.Read(3, &v)) return dstr("");
  return UnitFormat(v, dev.SignalUnit(3));
}

}  // namespace

// ================================================================== ld

ListCmd::ListCmd() : ZelCmd("ld", "ld - list all devices") {}

int ListCmd::Execute(TokenList& words, FILE*, FILE* out) {
  // Word 2 is the optional filter; when it is absent or "all", a compact grid of all names is
  // printed instead of a value table.
  const char* filter = words.Word(2);
  if (filter == nullptr || _stricmp(filter, "all") == 0) {
    fprintf(out, "board %d devices:\n", MacId());
    int count = 0;
    unsigned column = 0;
    for (ZelDevice* d = ZelDevice::FindNext(nullptr); d; d = ZelDevice::FindNext(d)) {
      const char* name = d->Name();
      int len = static_cast<int>(NameLen(name));
      // Cells are 19 columns per started 16 characters: a name of 10 characters takes 19, one of
      // 16 takes 38. Four 19-column cells make 76, so a fifth would pass 80 and starts a new row.
      unsigned cell = static_cast<unsigned>((len / 16 + 1) * 19);
      if (column > 0 && column + cell > 80) {
        fputc('\n', out);
        column = 0;
      }
      // The width is the cell minus 2 because the " -" prefix takes two columns.
      fprintf(out, " -%-*.*s", static_cast<int>(cell) - 2, len, name);
      column += cell;
      ++count;
    }
    fprintf(out, "\ntotally: %d\n", count);
    return 0;
  }

  // Table of the devices whose name contains the filter: the name column is
  // as wide as the longest such name plus 4, at least 10. One walk collects
  // them (devices leave the registry only at tear-down).
  std::vector<ZelDevice*> hits;
  int width = 10;
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d; d = ZelDevice::FindNext(d)) {
    const char* name = d->Name();
    // The match is case-sensitive, anywhere in the name.
    if (strstr(name, filter) == nullptr) continue;
    hits.push_back(d);
    int w = static_cast<int>(NameLen(name)) + 4;
    if (w > width) width = w;
  }
  fprintf(out, "%-*s|  Value\n", width, "    Name");
  for (int i = 0; i < width + 12; ++i) fputc('-', out);
  fputc('\n', out);
  for (ZelDevice* d : hits) {
    const char* name = d->Name();
    int len = static_cast<int>(NameLen(name));
    // The two leading spaces are taken from the width, so the "|" lines up with the heading's.
    fprintf(out, "  %-*.*s|  %s        \n", width - 2, len, name, ValueText(*d).c_str());
  }
  return 0;
}

ListCmd* ListCmdInit() {
  static ListCmd* const cmd = new ListCmd;
  return cmd;
}

// ================================================================== map

namespace {

struct ChannelKind {
  const char* heading;
  const char* device;  // single channels "<device><n>"
  const char* group;   // channel groups "<group>(<a>-<b>)", null for none
};

// The order of this table is the order of the map listing.
constexpr ChannelKind kChannelKinds[] = {
    {"\nDigital inputs:\n", "Digin", "DiPort"},
    {"\nInterrupt Digins:\n", "IntDigin", nullptr},
    {"\nDigital outputs:\n", "Digout", "DoPort"},
    {"\nAnalogue inputs:\n", "Anin", nullptr},
    {"\nAnalogue outputs:\n", "Anout", nullptr},
    {"\nSinglePhase Encoder inputs:\n", "OnePhaseEnc", nullptr},
    {"\nTwoPhase Encoder inputs:\n", "TwoPhaseEnc", nullptr},
};

// The users of a channel device: every connection of every registered
// device (numbers from 2 while it gives a device or a name) that holds it.
void ListUsers(ZelDevice* channel, int indent, FILE* out) {
  bool any = false;
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d; d = ZelDevice::FindNext(d)) {
    // Connections are probed from number 2; ListChannels reads number 1 as the owner.
    for (int c = 2; c <= ZelDevice::ConnectionProbeLast; ++c) {
      const char* name = nullptr;
      int peer = 0;
      ZelDevice* used = d->GetConnection(c, &name, &peer);
      // The first connection that gives neither a device nor a name ends that device's probing.
      if (used == nullptr && (name == nullptr || name[0] == '\0')) break;
      if (used != channel) continue;
      // Each further user starts a new line, indented to the width of the channel label so the
      // users line up.
      if (any) fprintf(out, "\n%*s", indent, "");
      fprintf(out, "used by: '%s' as '%s'", d->Name(), name ? name : "");
      any = true;
    }
  }
  if (!any) fputs("no usage found", out);
}

void ListChannels(const ChannelKind& kind, FILE* out) {
  fputs(kind.heading, out);
  unsigned next = 1;
  for (;;) {
    // FindGroupableDevice is given the first channel number to look from and reports, through
    // first and last, what it found; last stays 0 for a single channel.
    unsigned first = next, last = 0;
    ZelDevice* dev = FindGroupableDevice(kind.device, kind.group, first, last);
    if (dev == nullptr) break;
    // fprintf returns the number of characters written, which becomes the indent for the user
    // lines; a negative error result is treated as 0.
    int indent = last != 0 ? fprintf(out, "    %u-%u) ", first, last) : fprintf(out, "    %u) ", first);
    ListUsers(dev, indent < 0 ? 0 : indent, out);
    const char* ownerName = nullptr;
    int peer = 0;
    if (ZelDevice* owner = dev->GetConnection(1, &ownerName, &peer))
      fprintf(out, " (owned by '%s')", owner->Name());
    fputc('\n', out);
    unsigned end = last != 0 ? last : first;
    // Stops before next = end + 1 could grow past the signed 32-bit range.
    if (end >= 0x7FFFFFFEu) break;
    next = end + 1;
  }
}

// A source signal's name as the listing shows it.
const char* SourceSignalName(const ZelDevice& dev, int sig) {
  return sig == 0 ? "Status" : dev.SignalName(sig);
}

}  // namespace

MapCmd::MapCmd() : ZelCmd("map", "map - generate i/o lists") {}

int MapCmd::Execute(TokenList&, FILE*, FILE* out) {
  static const char kStars[] = "***********************************************\n";  // 47
  const zelplat::BoardIdentity& id = zelplat::Identity();
  fputs(kStars, out);
  fprintf(out, "*     I/O allocation on '%s', MacId %d.\n", id.name.c_str(), id.macid);
  fputs(kStars, out);

  fputs("\n-------    Physical onboard I/O     ------\n", out);
  for (const ChannelKind& kind : kChannelKinds) ListChannels(kind, out);
  fputs("\n-------\n", out);

  fputs("\n-------    Cross Connections    ------\n", out);
  // Connection::None both starts the walk, since Next(None) gives the first source, and ends it.
  for (Connection::Source s = Connection::Next(Connection::None); !(s == Connection::None);
       s = Connection::Next(s)) {
    ZelDevice* src = s.Device();
    if (src == nullptr) continue;  // the source device is gone
    for (Connection::Target t = s.Next(Connection::None); !(t == Connection::None); t = s.Next(t)) {
      ZelDevice* dst = t.Device();
      if (dst == nullptr) continue;
      fprintf(out, "- from '%s:%s' --> to '%s:%s' [%s/%s]\n", src->Name(),
              SourceSignalName(*src, s.Signal()), dst->Name(), t.SignalName(), s.Kind(), t.Mode());
    }
  }

  fputs("\n-------    Signal Multicasts     ------\n", out);
  for (Connection::Source s = Connection::Next(Connection::None); !(s == Connection::None);
       s = Connection::Next(s)) {
    ZelDevice* src = s.Device();
    // Sources without a multicast id (0) are left out.
    if (src == nullptr || s.McastId() == 0) continue;
    fprintf(out, "- [0x%04x] : from '%s:%s'\t%s-Mode\n", static_cast<unsigned>(s.McastId()),
            src->Name(), SourceSignalName(*src, s.Signal()), s.Kind());
  }
  fputs("- [notice] : pass-through multicasts are not listed\n", out);
  return 0;
}

MapCmd* MapCmdInit() {
  static MapCmd* const cmd = new MapCmd;
  return cmd;
}

// ================================================================== task

namespace {

void PutMs(double ms, FILE* out) {
  // Precision shrinks as the value grows so the field stays five wide: 3.5 prints 3.500, 42 prints
  // 42.00, 250 prints 250.0, and 1500 prints as a whole number.
  if (ms < 10.0)
    fprintf(out, " %5.3f", ms);
  else if (ms < 100.0)
    fprintf(out, " %5.2f", ms);
  else if (ms < 1000.0)
    fprintf(out, " %5.1f", ms);
  else
    fprintf(out, "  %4.1u", static_cast<unsigned>(ms));
  fputs(" ms\n", out);
}

}  // namespace

StatCmd::StatCmd() : ZelCmd("task", "task [clear] - show key task statistics") {}

int StatCmd::Execute(TokenList& words, FILE*, FILE* out) {
  const char* w = words.Word(2);
  if (w != nullptr && _stricmp(w, "clear") == 0) {
    ZelTask::ClearStat();
    fputs("statistics cleared\n", out);
    return 0;
  }
  fputs("Zel main task(s) statistics\n", out);
  for (ZelTask* t = ZelTask::Next(nullptr); t; t = ZelTask::Next(t)) {
    Task* task = t->GetTask();
    fprintf(out, "\n%s:\n", task ? linuxHlpTaskName(task->ThreadId()) : "?");
    fputs("- scheduled every :", out);
    PutMs(static_cast<double>(t->Interval()), out);
    fputs("- best loop time  :", out);
    // Loop times are kept in thousandths of a ms; the interval is already in ms.
    PutMs(t->BestLoop() / 1000.0, out);
    fputs("- worst loop time :", out);
    PutMs(t->WorstLoop() / 1000.0, out);
    fputs("- loops missed    :", out);
    int32_t lost = t->LoopsLost();
    // A negative count means the task keeps no missed-loop count.
    if (lost < 0)
      fputs(" (N/A)\n", out);
    else
      fprintf(out, " %d\n", static_cast<int>(lost));
  }
  return 0;
}

StatCmd* StatCmdInit() {
  static StatCmd* const cmd = new StatCmd;
  return cmd;
}

// ================================================================== tic

namespace {

constexpr int kTicDigits = 10;

int SignalByName(const ZelDevice& dev, const char* name) {
  for (int s = 1; s <= dev.SignalLast(); ++s) {
    const char* n = dev.SignalName(s);
    if (n != nullptr && _stricmp(n, name) == 0) return s;
  }
  return 0;
}

int ParamByName(const ZelDevice& dev, const char* name) {
  for (int p = 1; p <= dev.ParamLast(); ++p) {
    const char* n = dev.ParamName(p);
    if (n != nullptr && _stricmp(n, name) == 0) return p;
  }
  return 0;
}

// How an event argument word is sent: 'd' an integer, 'f' a float, 's' a
// text. A number is made only of digits, at most one leading sign and at
// most one ".", with at least one digit.
char ArgKind(const char* w) {
  // Examples: "-12" is 'd', "+3.5" and ".5" are 'f', while "1.2.3", "-" and "abc" are 's'.
  if (w == nullptr) return 's';
  const char* p = w;
  if (*p == '+' || *p == '-') ++p;
  int digits = 0, dots = 0;
  for (; *p; ++p) {
    if (isdigit(static_cast<unsigned char>(*p)))
      ++digits;
    else if (*p == '.' && dots == 0)
      ++dots;
    else
      return 's';
  }
  if (digits == 0) return 's';
  return dots ? 'f' : 'd';
}

const char* EventTypeText(int type) {
  switch (type) {
    case 1: return "state-change";
    case 2: return "warning";
    case 3: return "error";
    default: return "(invalid)";
  }
}

int WordInt(const TokenList& words, uint32_t i, int missing) {
  const char* w = words.Word(i);
  return w ? atoi(w) : missing;
}

}  // namespace

ZelTicCmd::ZelTicCmd() : ZelCmd("tic", nullptr) {}

int ZelTicCmd::Execute(TokenList& words, FILE*, FILE* out) {
  // Word 2 is the numeric sub-code; a non-number gives 0 through atoi.
  if (words.Count() < 3) return 1;
  const int code = atoi(words.Word(2));
  switch (code) {
    case 0:
    case 99:
      for (ZelDevice* d = ZelDevice::FindNext(nullptr); d; d = ZelDevice::FindNext(d)) {
        // Code 0 lists every device and 99 lists all but the fixed ones: name, last signal number
        // and last parameter number.
        if (code == 99 && d->IsFixedDevice()) continue;
        fprintf(out, "%s %d %d \n", d->Name(), d->SignalLast(), d->ParamLast());
      }
      return 0;
    case 5:
      if (words.Count() != 3) return 1;
      fprintf(out, "%ld\n", static_cast<long>(linuxHlpClockMs()));
      return 0;
    case 100: {
      std::atomic<bool>& mode = ZelTrigDevice::TrigMirrorDebugMode;
      bool on;
      if (const char* w = words.Word(3)) {
        on = atoi(w) > 0;
        mode.store(on, std::memory_order_release);
      } else {
        // Toggled in one step, so two sessions toggling at once both count.
        bool was = mode.load(std::memory_order_acquire);
        // The exchange fails when another session changed the mode in between; was then holds the
        // new value and the toggle is retried from it.
        while (!mode.compare_exchange_weak(was, !was, std::memory_order_acq_rel)) {
        }
        on = !was;
      }
      fprintf(out, "trig-debug is %s\n", on ? "enabled" : "disabled");
      return 0;
    }
    case 101: {
      const int type = WordInt(words, 3, -1);
      const int module = WordInt(words, 4, -1);
      const int ecode = WordInt(words, 5, -1);
      // Every slot is filled: missing words become empty texts, and count is one past the last
      // word given, so only the given arguments are sent.
      TagVaList args[Elog::kMaxArgs];
      int count = 0;
      for (uint32_t i = 0; i < Elog::kMaxArgs; ++i) {
        const char* w = words.Word(6 + i);
        if (w != nullptr) count = static_cast<int>(i) + 1;
        char kind = ArgKind(w);
        args[i].tag = kind;
        if (kind == 'd')
          args[i].value.d = static_cast<int32_t>(strtol(w, nullptr, 10));
        else if (kind == 'f')
          args[i].value.f = atof(w);
        else
          args[i].value.s = w ? w : "";
      }
      fprintf(out, "sending : type = %s : unit = %d : code = %d : argc = %d\n", EventTypeText(type),
              module, ecode, count);
      LogChange("tic event type %d module %d code %d argc %d", type, module, ecode, count);
      Elog::Send(static_cast<Elog::etype>(type), module, ecode, count, args);
      return 0;
    }
    case 102:
      if (words.Count() == 3) {
        // Code 102 alone lists the type names of the "ZEL" configuration domain; with any further
        // word it lists the fixed-device managers.
        CfgDomain* domain = CfgDomain::Find(dstr("ZEL"));
        unsigned n = domain ? domain->TypeCount() : 0;
        for (unsigned i = 0; i < n; ++i)
          if (CfgTypeBase* type = domain->FindType(i)) fprintf(out, "%s\n", type->Name());
      } else {
        for (ZelFxDevManager* m = ZelFxDevManager::Next(nullptr); m; m = ZelFxDevManager::Next(m))
          fprintf(out, "%s\n", m->Name());
      }
      return 0;
    case 1:
    case 2:
    case 4:
    case 6:
      break;
    default:
      return 1;
  }

  // The codes that name a device in word 3.
  const char* devName = words.Word(3);
  // From here, result 1 marks bad or missing words and 2 an unknown device.
  if (devName == nullptr) return 1;
  ZelDevice* dev = ZelDevice::FindExisting(devName);
  if (dev == nullptr) return 2;

  if (code == 1) {
    for (int s = 1; s <= dev->SignalLast(); ++s) {
      double v;
      // An unreadable signal still gets a line, so line k always belongs to signal k.
      if (dev->Read(s, &v))
        fprintf(out, "%s %d\n", dev->SignalName(s), dev->SignalUnit(s));
      else
        fputs("- 0\n", out);
    }
    for (int p = 1; p <= dev->ParamLast(); ++p) {
      double v;
      if (!dev->GetParam(p, &v)) {
        fputs("- 0 0 0 0\n", out);
        continue;
      }
      double def = 0.0, lo = 0.0, hi = 0.0;
      // Without defaults all three columns show 0.
      if (!dev->DefParam(p, &def, &lo, &hi)) def = lo = hi = 0.0;
      fprintf(out, "%s %d %.*g %.*g %.*g\n", dev->ParamName(p), dev->ParamUnit(p), kTicDigits, def,
              kTicDigits, lo, kTicDigits, hi);
    }
    return 0;
  }

  const char* item = words.Word(4);
  if (item == nullptr) return 1;
  if (code == 2 || code == 4) {
    // Names match case-insensitively; 0 means no match because numbering starts at 1.
    int n = code == 2 ? SignalByName(*dev, item) : ParamByName(*dev, item);
    if (n == 0) return 1;
    double v = 0.0;
    bool ok = code == 2 ? dev->Read(n, &v) : dev->GetParam(n, &v);
    if (ok)
      fprintf(out, "%.*g \n", kTicDigits, v);
    else
      fputs("x \n", out);
    return 0;
  }

  // 6: device, signal name, value, absolute time in ms.
  const char* valueWord = words.Word(5);
  const char* timeWord = words.Word(6);
  if (valueWord == nullptr || timeWord == nullptr) return 1;
  int sig = SignalByName(*dev, item);
  if (sig == 0) return 1;
  double value = atof(valueWord);
  uint32_t time = static_cast<uint32_t>(strtoul(timeWord, nullptr, 10));
  // Times in the past are refused, wrap-safe: with the clock at 1000, time 900 gives -100 and is
  // refused; with the clock at 0xFFFFFF00, time 0x10 gives +0x110 and is accepted.
  if (static_cast<int32_t>(time - linuxHlpClockMs()) < 0) return 1;
  if (!dev->Write(sig, value, time)) return 1;
  LogChange("tic write %s:%s = %g at %lu ms", dev->Name(), dev->SignalName(sig), value,
            static_cast<unsigned long>(time));
  return 0;
}

ZelTicCmd* ZelTicCmdInit() {
  static ZelTicCmd* const cmd = new ZelTicCmd;
  return cmd;
}

// ================================================================== cff

namespace {

// The first registered filter that uses the set; null when none.
DigitalFilter* FilterOf(const DigitalCoeff* set) {
  // Only the first filter using the set is found; ShowCoeff walks them all.
  for (DigitalFilter* f = DigitalFilter::GetNext(nullptr); f; f = DigitalFilter::GetNext(f))
    if (f->GetCoeff() == set) return f;
  return nullptr;
}

const char* FilterName(const DigitalFilter* f) { return f->Name() ? f->Name() : "-"; }

// The filter through which the set is tuned: it must be in use with a
// positive sample rate. Null after writing why not.
DigitalFilter* TuningFilter(const DigitalCoeff* set, FILE* out) {
  DigitalFilter* f = FilterOf(set);
  if (f == nullptr) {
    fputs("** coeff not used by any filter **\n", out);
    return nullptr;
  }
  FilterUser* user = f->GetUser();
  if (user == nullptr) {
    fprintf(out, "** filter (%s) not in use **\n", FilterName(f));
    return nullptr;
  }
  // The pid and lp tuning below needs the user's sample rate, so a rate of zero or less refuses.
  if (user->SampleRate() <= 0) {
    fprintf(out, "** samplerate (%s) undefined **\n", user->Path().c_str());
    return nullptr;
  }
  return f;
}

void ShowCoeff(DigitalCoeff* set, bool changed, FILE* out) {
  const char* name = set->Name() ? set->Name() : "coeffs";
  fprintf(out, "%s parameters for %s:\n", "current", name);
  // Factor names are read from index 0 up to the first null.
  for (int i = 0;; ++i) {
    const char* fn = set->FactorName(i);
    if (fn == nullptr) break;
    fprintf(out, "%-8s -> %g\n", fn, static_cast<double>(set->GetFactor(i)));
  }
  fputs("used by following filters:\n", out);
  for (DigitalFilter* f = DigitalFilter::GetNext(nullptr); f; f = DigitalFilter::GetNext(f)) {
    if (f->GetCoeff() != set) continue;
    fputs(FilterName(f), out);
    double lo, hi;
    if (f->GetLimits(&lo, &hi)) fprintf(out, " [range %g - %g]", lo, hi);
    if (FilterUser* user = f->GetUser())
      fprintf(out, " (used by %s @%ld ms)\n", user->Path().c_str(),
              static_cast<long>(user->SampleRate()));
    else
      fputs(" : unused !!\n", out);
    // The filter takes the changed values.
    if (changed) f->SetCoeff(set);
  }
}

const char* SetName(const DigitalCoeff* set) { return set->Name() ? set->Name() : "coeffs"; }

// A factor set through the shell: observers are told, the change logged.
bool SetFactorLogged(DigitalCoeff& set, int i, float v) {
  // A false result also stops the in-order loop in Execute at the first factor the set refuses.
  if (!DigitalCoeff::SetFactor(set, i, v)) return false;
  const char* fn = set.FactorName(i);
  LogChange("cff %s factor %s = %g", SetName(&set), fn ? fn : "?", static_cast<double>(v));
  return true;
}

bool StartsWithLetter(const char* w) { return isalpha(static_cast<unsigned char>(w[0])) != 0; }

}  // namespace

float CoeffCmd::ValueRule(const char* word, float base) {
  if (word == nullptr) return base;
  float v = static_cast<float>(atof(word));
  // A change in percent needs a base to take the percentage of; against a
  // zero base the word is the new value.
  if ((word[0] == '+' || word[0] == '-') && base != 0.0f) return base * (1.0f + v / 100.0f);
  return v;
}

CoeffCmd::CoeffCmd() : ZelCmd("cff", "<name> cff [<factor> ..] | [pid ..] | [lp ..]") {}

int CoeffCmd::Execute(TokenList& words, FILE*, FILE* out) {
  // Word 1 names the coefficient set; "cff" there with nothing after it lists the named sets of
  // this node.
  const char* selector = words.Word(1);
  if (selector == nullptr) return 2;
  if (words.Count() == 2 && _stricmp(selector, "cff") == 0) {
    fprintf(out, "node %d filter coefficients:\n", MacId());
    for (DigitalCoeff* c = DigitalCoeff::GetNext(nullptr); c; c = DigitalCoeff::GetNext(c))
      if (c->Name()) fprintf(out, "%s\n", c->Name());
    return 0;
  }
  DigitalCoeff* set = nullptr;
  for (DigitalCoeff* c = DigitalCoeff::GetNext(nullptr); c && !set; c = DigitalCoeff::GetNext(c))
    if (StartsWithNoCase(c->Name(), selector)) set = c;
  if (set == nullptr) return 2;

  bool changed = false;
  const char* w3 = words.Word(3);
  if (w3 == nullptr) {
    // show only
  } else if (_stricmp(w3, "pid") == 0) {
    if (DigitalFilter* f = TuningFilter(set, out)) {
      const char* w4 = words.Word(4);
      // A swap is done before the fetch, so the factors shown afterwards are the swapped ones.
      if (w4 != nullptr && _stricmp(w4, "swap") == 0) {
        if (flt_util_pid_swap(f)) {
          changed = true;
          LogChange("cff %s pid swap", SetName(set));
        }
      }
      float kp, ti, td;
      if (!flt_util_pid_fetch(f, &kp, &ti, &td)) {
        fputs("** failed fetching pid factors **\n", out);
      } else {
        bool ok = true;
        // Missing words keep the fetched factor through ValueRule; a signed word changes it in
        // percent.
        if (w4 != nullptr && _stricmp(w4, "swap") != 0) {
          kp = ValueRule(w4, kp);
          ti = ValueRule(words.Word(5), ti);
          td = ValueRule(words.Word(6), td);
          ok = flt_util_pid_apply(f, kp, ti, td, -1.0f);
          if (ok) {
            changed = true;
            LogChange("cff %s pid kp %g ti %g td %g", SetName(set), static_cast<double>(kp),
                      static_cast<double>(ti), static_cast<double>(td));
          } else {
            fprintf(out, "** failed setting pid factors ** (%g, %g, %g)\n", static_cast<double>(kp),
                    static_cast<double>(ti), static_cast<double>(td));
          }
        }
        // Shown after a plain fetch or after a successful apply; a failed apply has already
        // printed its values.
        if (ok) {
          fprintf(out, "%s pid factors:\n", SetName(set));
          fprintf(out, "kp = %g\n", static_cast<double>(kp));
          fprintf(out, "ti = %g [sec]\n", static_cast<double>(ti));
          fprintf(out, "td = %g [sec]\n", static_cast<double>(td));
        }
      }
    }
  } else if (_stricmp(w3, "lp") == 0) {
    if (DigitalFilter* f = TuningFilter(set, out)) {
      // A base of 0 makes a signed cut-off word absolute; zeta and order fall back to the given
      // defaults when their words are missing, and the order is truncated to an integer.
      float fc = ValueRule(words.Word(4), 0.0f);
      float zeta = ValueRule(words.Word(5), 0.70710677f);
      int order = static_cast<int>(ValueRule(words.Word(6), 2.0f));
      bool ok = flt_util_lowpass_apply(f, fc, zeta, order);
      if (ok) {
        changed = true;
        LogChange("cff %s lowpass fc %g zeta %g order %d", SetName(set), static_cast<double>(fc),
                  static_cast<double>(zeta), order);
      }
      fprintf(out, "** lowpass generation %s **\n", ok ? "succeeded" : "failed");
    }
  } else if (StartsWithLetter(w3)) {
    if (const char* w4 = words.Word(4)) {
      int index = -1;
      // The search ends at the first factor whose name begins with word 3, or at the end of the
      // names.
      for (int i = 0; index < 0; ++i) {
        const char* fn = set->FactorName(i);
        if (fn == nullptr) break;
        if (StartsWithNoCase(fn, w3)) index = i;
      }
      // The same message is printed when the factor is found but the set refuses the value.
      if (index >= 0 && SetFactorLogged(*set, index, static_cast<float>(atof(w4))))
        changed = true;
      else
        fprintf(out, "could not find factor '%s'\n", w3);
    }
  } else {
    // Factors 0, 1, ... from words 3, 4, ... in order, up to the first the
    // set does not take.
    for (uint32_t i = 3; i < words.Count(); ++i) {
      if (!SetFactorLogged(*set, static_cast<int>(i - 3), static_cast<float>(atof(words.Word(i)))))
        break;
      changed = true;
    }
  }
  // The set is always shown; after a change every filter using it also takes the new values.
  ShowCoeff(set, changed, out);
  return 0;
}

CoeffCmd* CoeffCmdInit() {
  static CoeffCmd* const cmd = new CoeffCmd;
  return cmd;
}

// ================================================================== cv

namespace {

CurveCmd::RegulatorKind NoRegulatorKnown(const ZelDevice&) { return CurveCmd::NoRegulator; }

// Until a test is installed every device counts as having no regulator, so cv shows no curve
// pairs.
std::atomic<CurveCmd::RegulatorTest> gRegulatorTest{NoRegulatorKnown};

// A curve of the store that exists (held and not deleted); null otherwise.
XyCurve* LiveCurve(const CurveMan& store, unsigned n) {
  // Slots past the store and deleted slots give null without asking the store for the curve.
  if (n >= store.Count() || store.SlotState(n) == CurveMan::Deleted) return nullptr;
  return store.FindExisting(n);
}

bool IsNumber(const char* w) {
  // Only plain digits count, with no sign or point, so "del" needs a clean curve number.
  if (w == nullptr || *w == '\0') return false;
  for (const char* p = w; *p; ++p)
    if (!isdigit(static_cast<unsigned char>(*p))) return false;
  return true;
}

// The factor and offset of a linear curve; null when there is none of that
// name in the "ZEL" domain.
LinearCurve* FindLinearCurve(const char* name) {
  CfgDomain* domain = CfgDomain::Find(dstr("ZEL"));
  return domain ? NamedCfgType<LinearCurve>::Find(domain, dstr(name)) : nullptr;
}

void ShowLinearCurve(const char* name, const LinearCurve& lc, FILE* out) {
  double factor = 0.0, offset = 0.0;
  // Parameter 1 is the factor and parameter 0 the offset, the same numbering ParamSet uses in
  // Execute.
  lc.ParamGet(1, &factor);
  lc.ParamGet(0, &offset);
  fprintf(out, "%s factor: %g  offset: %g\n", name, factor, offset);
}

void ShowCurvePair(const ZelDevice& dev, CurveCmd::RegulatorKind kind, unsigned n, const XyCurve& a,
                   const XyCurve& b, FILE* out) {
  if (kind == CurveCmd::BellSpeed)
    fprintf(out, "curve %-5u zero   load    diff. diff.\n", n);
  else
    fprintf(out, "curve %-5u calib. dynam.  diff. diff.\n", n);
  // GetConnection is called on a non-const device, hence the cast.
  ZelDevice& d = const_cast<ZelDevice&>(dev);
  const char* connName = nullptr;
  int peer = 0;
  ZelDevice* output = d.GetConnection(2, &connName, &peer);
  dstr xUnit = UnitText(dev.ParamUnit(1));
  // The Y unit is that of signal 3 of the device on connection 2; without that device it stays
  // empty.
  dstr yUnit = output ? UnitText(output->SignalUnit(3)) : dstr("");
  fprintf(out, "pnt  %6s %6s %6s %6s    %%  \n", xUnit.c_str(), yUnit.c_str(), yUnit.c_str(),
          yUnit.c_str());
  unsigned size = a.GetSize();
  // With one point or none the step is taken as 0.
  double step = size > 1 ? a.GetStep() : 0.0;
  for (unsigned i = 0; i < size; ++i) {
    double x = a.GetMinX() + step * i;
    double y1 = a.GetPoint(i, true);
    double y2 = b.LookUp(x);
    double diff = y2 - y1;
    fprintf(out, "%3u) %6.1f %6.2f %6.2f %6.2f", i + 1, x, y1, y2, diff);
    // The percentage is diff over the first curve's Y: y1 4 and y2 5 give 25.0. Both zero print
    // 0.0, and y1 zero alone prints inf.
    if (y1 == 0.0 && y2 == 0.0)
      fputs("   0.0\n", out);
    else if (y1 == 0.0)
      fputs("   inf\n", out);
    else
      fprintf(out, "%6.1f\n", diff / y1 * 100.0);
  }
}

}  // namespace

CurveCmd::CurveCmd() : ZelCmd("cv", "<name> cv [list] | <no> [del] | [update] | [<factor> <offset>]") {}

void CurveCmd::SetRegulatorTest(RegulatorTest test) {
  // Null restores the default, so Regulator never calls a null test.
  gRegulatorTest.store(test ? test : NoRegulatorKnown, std::memory_order_release);
}

CurveCmd::RegulatorKind CurveCmd::Regulator(const ZelDevice& dev) {
  return gRegulatorTest.load(std::memory_order_acquire)(dev);
}

int CurveCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Count() < 3) {
    fputs("missing argument\n", out);
    return 1;
  }
  const char* name = words.Word(1);

  // Linear curves are tried first: 3 words show one, and 5 words set factor and offset, then show
  // it; any other count falls through to the curve stores.
  if (LinearCurve* lc = FindLinearCurve(name)) {
    if (words.Count() == 5) {
      double factor = atof(words.Word(3));
      double offset = atof(words.Word(4));
      if (const char* err = lc->ParamSet(1, factor)) {
        fprintf(out, "%s\n", err);
        return 1;
      }
      if (const char* err = lc->ParamSet(0, offset)) {
        fprintf(out, "%s\n", err);
        // The factor is already set when the offset is refused, so the log records just the
        // factor.
        LogChange("cv %s factor %g", name, factor);
        return 1;
      }
      LogChange("cv %s factor %g offset %g", name, factor, offset);
    }
    if (words.Count() == 3 || words.Count() == 5) {
      ShowLinearCurve(name, *lc, out);
      return 0;
    }
  }

  CurveMan* store = CurveMan::Find(name);
  if (store == nullptr) {
    ZelDevice* dev = ZelDevice::FindExisting(name);
    // An unknown name gives 2; a device without curves gives 1.
    if (dev == nullptr) return 2;
    fprintf(out, "device %s does not have curves\n", dev->Name());
    return 1;
  }
  const ZelDevice& dev = store->Device();
  const char* w3 = words.Word(3);

  // Saving runs before the regulator check, so it works for any device with a store.
  if (w3 != nullptr && _stricmp(w3, "update") == 0) {
    store->UpdateAll();
    LogChange("cv %s curves saved", dev.Name());
    return 0;
  }

  RegulatorKind kind = Regulator(dev);
  if (kind != FeedForward && kind != BellSpeed) {
    fputs("error\n", out);
    return 1;
  }

  // Curve numbers: 0 to kPairedNumbers - 1, each shown beside its partner
  // n + kPairedNumbers; the store holds both halves.
  constexpr unsigned kNumbers = CurveMan::kPairedNumbers;
  if (w3 != nullptr && _stricmp(w3, "list") == 0) {
    fprintf(out, "%s curves:\n", dev.Name());
    dstr unit = UnitText(dev.ParamUnit(1));
    for (unsigned n = 0; n < kNumbers; ++n) {
      XyCurve* c = LiveCurve(*store, n);
      if (c == nullptr) continue;
      fprintf(out, "no. %u : range %6.1f -> %6.1f (%s)\n", n, c->GetMinX(), c->GetMaxX(),
              unit.c_str());
    }
    return 0;
  }

  const char* w4 = words.Word(4);
  if (IsNumber(w3) && w4 != nullptr && _stricmp(w4, "del") == 0) {
    unsigned n = static_cast<unsigned>(strtoul(w3, nullptr, 10));
    if (!store->Delete(n)) return 1;
    LogChange("cv %s curve %u deleted", dev.Name(), n);
    return 0;
  }

  unsigned n = 0;
  if (w3 != nullptr) {
    n = static_cast<unsigned>(strtoul(w3, nullptr, 10));
  } else {
    double v = 0.0;
    // Without a curve number word the number is read from signal 9. The range check keeps the
    // conversion defined, and a failed read or a value outside the range leaves 0.
    if (dev.Read(9, &v) && v >= 0.0 && v < 4294967296.0) n = static_cast<unsigned>(v);
  }
  XyCurve* a = n < kNumbers ? LiveCurve(*store, n) : nullptr;
  // A curve is shown only when both it and its partner exist.
  XyCurve* b = n < kNumbers ? LiveCurve(*store, n + kNumbers) : nullptr;
  if (a == nullptr || b == nullptr) {
    fprintf(out, "curve %u not found\n", n);
    return 1;
  }
  ShowCurvePair(dev, kind, n, *a, *b, out);
  return 0;
}

CurveCmd* CurveCmdInit() {
  static CurveCmd* const cmd = new CurveCmd;
  return cmd;
}
