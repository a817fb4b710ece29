// "zel tic": one step per operation code; the codes that name a device
// share finding it.
#include "Zel4/Dev/ticcmd.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>

#include "OS/clock.h"
#include "OS/elog.h"
#include "Zel4/Dev/zelcmdlog.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelfxdevmanager.h"
#include "Zel4/Dev/zeltrigdevice.h"
#include "lib/core/cfg/cfgdomain.h"
#include "lib/core/cfg/cfgtype.h"
#include "lib/core/lang/lang_str.h"
#include "Zel4/Dev/zelunit.h"
#include "sysutil/USERCMD/cmdarg.h"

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

// Word i as a whole number, missing when there is no word; false, with a
// message naming it, for a word that is no whole number.
bool WordInt(const TokenList& words, uint32_t i, int missing, int* value, FILE* out) {
  const char* w = words.Word(i);
  if (w == nullptr) {
    *value = missing;
    return true;
  }
  return cmdarg::Whole(out, w, value);
}

// 0 and 99: "name lastSignal lastParam" of every device (99: not the fixed
// ones).
int ListDevices(bool skipFixed, FILE* out) {
  for (ZelDevice* d = ZelDevice::FindNext(nullptr); d; d = ZelDevice::FindNext(d)) {
    if (skipFixed && d->IsFixedDevice()) continue;
    fprintf(out, "%s %d %d \n", d->Name(), d->SignalLast(), d->ParamLast());
  }
  return 0;
}

// 5: the monotonic ms clock; the line must have no further words.
int ShowClock(const TokenList& words, FILE* out) {
  if (words.Count() != 3) return 1;
  fprintf(out, "%ld\n", static_cast<long>(linuxHlpClockMs()));
  return 0;
}

// 100 [n]: sets the timed-output debug mode (n > 0 on), or toggles it.
int SetTrigDebug(const TokenList& words, FILE* out) {
  std::atomic<bool>& mode = ZelTrigDevice::TrigMirrorDebugMode;
  bool on;
  if (const char* w = words.Word(3)) {
    int n = 0;
    if (!cmdarg::Whole(out, w, &n)) return 1;
    on = n > 0;
    mode.store(on, std::memory_order_release);
  } else {
    // Toggled in one step, so two sessions toggling at once both count.
    bool was = mode.load(std::memory_order_acquire);
    while (!mode.compare_exchange_weak(was, !was, std::memory_order_acq_rel)) {
    }
    on = !was;
  }
  fprintf(out, "trig-debug is %s\n", on ? "enabled" : "disabled");
  return 0;
}

// 101 type module code [args]: posts an event with up to kMaxArgs
// arguments, each sent as an integer, a float or a text by its form.
int PostEvent(const TokenList& words, FILE* out) {
  int type = -1, module = -1, ecode = -1;
  if (!WordInt(words, 3, -1, &type, out) || !WordInt(words, 4, -1, &module, out) ||
      !WordInt(words, 5, -1, &ecode, out))
    return 1;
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
  ZelCmdLogChange("tic event type %d module %d code %d argc %d", type, module, ecode, count);
  Elog::Send(static_cast<Elog::etype>(type), module, ecode, count, args);
  return 0;
}

// 102 [x]: the keywords of the "ZEL" domain, or with a further word the
// fixed-device managers.
int ListKeywordsOrManagers(const TokenList& words, FILE* out) {
  if (words.Count() == 3) {
    CfgDomain* domain = CfgDomain::Find(dstr("ZEL"));
    unsigned n = domain ? domain->TypeCount() : 0;
    for (unsigned i = 0; i < n; ++i)
      if (CfgTypeBase* type = domain->FindType(i)) fprintf(out, "%s\n", type->Name());
  } else {
    for (ZelFxDevManager* m = ZelFxDevManager::Next(nullptr); m; m = ZelFxDevManager::Next(m))
      fprintf(out, "%s\n", m->Name());
  }
  return 0;
}

// 1 dev: "name unit" of every signal that reads ("- 0" otherwise), then
// "name unit default min max" of every parameter that reads ("- 0 0 0 0").
int DescribeDevice(ZelDevice& dev, FILE* out) {
  for (int s = 1; s <= dev.SignalLast(); ++s) {
    double v;
    if (dev.Read(s, &v))
      fprintf(out, "%s %d\n", dev.SignalName(s), dev.SignalUnit(s));
    else
      fputs("- 0\n", out);
  }
  for (int p = 1; p <= dev.ParamLast(); ++p) {
    double v;
    if (!dev.GetParam(p, &v)) {
      fputs("- 0 0 0 0\n", out);
      continue;
    }
    double def = 0.0, lo = 0.0, hi = 0.0;
    if (!dev.DefParam(p, &def, &lo, &hi)) def = lo = hi = 0.0;
    fprintf(out, "%s %d %.*g %.*g %.*g\n", dev.ParamName(p), dev.ParamUnit(p), kTicDigits, def,
            kTicDigits, lo, kTicDigits, hi);
  }
  return 0;
}

// 2 dev sig, 4 dev par: the value of the named signal or parameter ("x"
// when it does not read); an unknown name gives 1.
int ShowValue(ZelDevice& dev, bool param, const char* item, FILE* out) {
  int n = param ? ParamByName(dev, item) : SignalByName(dev, item);
  if (n == 0) return 1;
  double v = 0.0;
  bool ok = param ? dev.GetParam(n, &v) : dev.Read(n, &v);
  if (ok)
    fprintf(out, "%.*g \n", kTicDigits, v);
  else
    fputs("x \n", out);
  return 0;
}

// 6 dev sig value time: writes the named signal at the absolute ms time;
// a missing word, an unknown signal, a time already past or a refused
// write give 1.
int WriteAt(ZelDevice& dev, const char* item, const TokenList& words, FILE* out) {
  const char* valueWord = words.Word(5);
  const char* timeWord = words.Word(6);
  if (valueWord == nullptr || timeWord == nullptr) return 1;
  int sig = SignalByName(dev, item);
  if (sig == 0) return 1;
  double value = 0.0;
  uint32_t time = 0;
  if (!cmdarg::Value(out, valueWord, UnitIsWhole(static_cast<ZelUnit>(dev.SignalUnit(sig))), &value) ||
      !cmdarg::Whole(out, timeWord, &time))
    return 1;
  if (static_cast<int32_t>(time - linuxHlpClockMs()) < 0) return 1;
  if (!dev.Write(sig, value, time)) return 1;
  ZelCmdLogChange("tic write %s:%s = %g at %lu ms", dev.Name(), dev.SignalName(sig), value,
                  static_cast<unsigned long>(time));
  return 0;
}

// The codes that name a device in word 3 (and, but for 1, an item in
// word 4).
int DeviceRequest(int code, const TokenList& words, FILE* out) {
  const char* devName = words.Word(3);
  if (devName == nullptr) return 1;
  ZelDevice* dev = ZelDevice::FindExisting(devName);
  if (dev == nullptr) return 2;
  if (code == 1) return DescribeDevice(*dev, out);
  const char* item = words.Word(4);
  if (item == nullptr) return 1;
  if (code == 2 || code == 4) return ShowValue(*dev, code == 4, item, out);
  return WriteAt(*dev, item, words, out);
}

}  // namespace

ZelTicCmd::ZelTicCmd() : ZelCmd("tic", nullptr) {}

int ZelTicCmd::Execute(TokenList& words, FILE*, FILE* out) {
  if (words.Count() < 3) return 1;
  int code = 0;
  if (!cmdarg::Whole(out, words.Word(2), &code)) return 1;
  switch (code) {
    case 0:
    case 99:
      return ListDevices(code == 99, out);
    case 5:
      return ShowClock(words, out);
    case 100:
      return SetTrigDebug(words, out);
    case 101:
      return PostEvent(words, out);
    case 102:
      return ListKeywordsOrManagers(words, out);
    case 1:
    case 2:
    case 4:
    case 6:
      return DeviceRequest(code, words, out);
    default:
      return 1;
  }
}

ZelTicCmd* ZelTicCmdInit() {
  static ZelTicCmd* const cmd = new ZelTicCmd;
  return cmd;
}
