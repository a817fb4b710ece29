/*
 * Keeps the calibration methods, the records of their runs and the device handlers, each a list
 * guarded by the calibration mutex. A start picks a method for a device (by menu, name or
 * default), takes a record through CreateCal, opens the report file, runs CalInit with the mutex
 * released, then marks the record running. CalibJob then calls StepAll each period, which drives
 * each run through CalMore until CalEnd ends it. After every step the new report text is flushed
 * and handed to the progress subscribers.
 */
#include "Zel4/Calib/calibrator.h"

#include <cstdarg>

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "OS/clock.h"
#include "OS/rtc.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelpath.h"
#include "Zel4/Dev/zelunit.h"
#include "lib/core/sys/datafile.h"
#include "OS/locks.h"
#include "sysutil/USERCMD/cmdarg.h"

namespace {

// Methods and handlers are pushed at the front by their constructors, so the one made last is met
// first by every walk.
Calibrator* theMethods = nullptr;        // registry, newest first
Calibration* theRecords = nullptr;       // under the calibration mutex
Calibrator::Subscriber* theSubscribers = nullptr;   // under the mutex
DeviceHandler* theHandlers = nullptr;

char const* DevName(ZelDevice const* d) { return d ? d->Name() : ""; }

void Msg(FILE* out, char const* fmt, char const* arg) {
  if (out == nullptr) return;
  fprintf(out, fmt, arg);
}

}  // namespace

// Clock ms plus 100, wrapped to 32 bits: e.g. 4294967250 gives 54.
long CalSoon() { return static_cast<long>(static_cast<uint32_t>(linuxHlpClockMs() + 100u)); }

ZelDevice* CalOwner(ZelDevice* device) {
  if (device == nullptr) return nullptr;
  // The owner is whatever device sits on connection 1; null for a null device.
  return device->GetConnection(1, nullptr, nullptr);
}

// ---------------------------------------------------------------- arguments

double CalStartArg::Finish(char const* name, double v, double min, double max, ZelUnit unit) {
  // Clamps into [min, max]; a NaN fails both tests and becomes min. With min 0 and max 10, 12
  // gives 10 and -1 gives 0.
  if (v >= max)
    v = max;
  else if (!(v > min))
    v = min;
  // With a report open, the value is logged as the name padded to 10 and the formatted value cut
  // to 19 characters.
  if (report != nullptr) {
    dstr text = UnitFormat(v, unit);
    char cut[20];
    snprintf(cut, sizeof cut, "%s", text.c_str());
    fprintf(report, "%-10s: %s\n", name, cut);
  }
  return v;
}

double scanf_arg::Get(char const* name, double min, double max, double def, ZelUnit unit) {
  double v = def;
  // Once the input was dropped, the rest of the start takes the defaults
  // without asking.
  if (dropped) return Finish(name, v, min, max, unit);
  if (output != nullptr) {
    fprintf(output, "** %-10s [%g .. %g] {%g} = ", name, min, max, def);
    if (output != stdout) fputc(26, output);
  }
  if (input != nullptr) {
    // The number is taken as typed: a word that is no number, or a line
    // longer than the field, is refused and asked for again. An empty line
    // or the end of the input takes the default and drops the input for
    // the arguments that follow.
    bool taken = false;
    for (;;) {
      char line[12];
      // fgets with 11 takes at most 10 characters; a line that ends within them keeps its newline.
      if (fgets(line, 11, input) == nullptr) break;
      bool tooLong = false;
      // No newline was read: the next character (after one '\r') tells whether the line went on,
      // and the rest of the line is thrown away. So a 10-character number followed by a newline is
      // still taken.
      if (strchr(line, '\n') == nullptr) {
        int c = fgetc(input);
        if (c == '\r') c = fgetc(input);
        tooLong = c != EOF && c != '\n';
        while (c != EOF && c != '\n') c = fgetc(input);
      }
      char* p = line;
      while (*p == ' ' || *p == '\t') ++p;
      // Only the first word counts; text after a space or tab is ignored.
      p[strcspn(p, " \t\r\n")] = '\0';
      if (tooLong) {
        if (output != nullptr) fputs("line too long\n", output);
      } else if (*p == '\0') {
        break;
      } else if (cmdarg::Real(output, p, &v)) {
        taken = true;
        break;
      }
      if (output != nullptr) {
        fprintf(output, "** %-10s [%g .. %g] {%g} = ", name, min, max, def);
        if (output != stdout) fputc(26, output);
        fflush(output);
      }
    }
    // Leaving the loop without a number (empty line or end of input) stops the asking for this and
    // all later arguments.
    if (!taken) {
      input = nullptr;
      dropped = true;
      v = def;
    }
  } else if (output != nullptr) {
    // Without input, the default is shown as the answer.
    fprintf(output, "%g\n", def);
  }
  if (output != nullptr) fflush(output);
  return Finish(name, v, min, max, unit);
}

double CalStartArgArray::Get(char const* name, double min, double max, double def, ZelUnit unit) {
  // The given values are used in order; once they run out, each later argument takes its default.
  // E.g. with two values and three arguments, the third gets def.
  double v = index < count ? values[index++] : def;
  return Finish(name, v, min, max, unit);
}

// ---------------------------------------------------------------- registry

Calibrator::Calibrator(char const* n) : name(n) {
  std::lock_guard<::Mutex> g(Mutex());
  next = theMethods;
  theMethods = this;
}

Calibrator::~Calibrator() {
  std::lock_guard<::Mutex> g(Mutex());
  // A method not in the registry leaves it unchanged.
  for (Calibrator** p = &theMethods; *p; p = &(*p)->next)
    if (*p == this) {
      *p = next;
      break;
    }
}

::Mutex& Calibrator::Mutex() {
  static ::Mutex mx;
  return mx;
}

Calibration* Calibrator::FirstRecord() { return theRecords; }

// Each step of a walk takes the mutex on its own, not for the whole walk.
Calibrator* Calibrator::FindNext(Calibrator const* prev) {
  std::lock_guard<::Mutex> g(Mutex());
  return prev == nullptr ? theMethods : prev->next;
}

bool Calibrator::CanCalibrate(ZelDevice const* device) const {
  // CalAble gets a throwaway record on the stack, so a probe adds nothing to the record list.
  Calibration probe;
  return device != nullptr && CalAble(device, &probe) != nullptr;
}

int Calibrator::FindHandlers(ZelDevice const& device) {
  int n = 0;
  for (Calibrator* c = FindNext(nullptr); c; c = FindNext(c))
    if (c->CanCalibrate(&device)) ++n;
  return n;
}

// The n-th method (counting from 1) able to calibrate the device, in registry order; n below 1 or
// above the number able gives null.
Calibrator* Calibrator::SelectHandler(ZelDevice const& device, int n) {
  if (n < 1) return nullptr;
  for (Calibrator* c = FindNext(nullptr); c; c = FindNext(c))
    if (c->CanCalibrate(&device) && --n == 0) return c;
  return nullptr;
}

Calibrator* Calibrator::SelectHandler(char const* name, ZelDevice const& device, FILE* in, FILE* out) {
  // The menu is used only with both streams and no name. One able method is taken without asking;
  // several are listed and the reply picks one by number.
  if (in != nullptr && out != nullptr && name == nullptr) {
    int n = FindHandlers(device);
    if (n == 0) return nullptr;
    int pick = 1;
    if (n > 1) {
      fprintf(out, "** there are %d calibrations available for '%s':\n**\n", n, device.Name());
      int i = 0;
      for (Calibrator* c = FindNext(nullptr); c; c = FindNext(c)) {
        if (!c->CanCalibrate(&device)) continue;
        char const* d = c->CalDescription();
        fprintf(out, "** %d) %s\n", ++i, d ? d : "- ? -");
      }
      fprintf(out, "**\n** select>");
      if (out != stdout) fputc(26, out);
      fflush(out);
      char line[34];
      pick = 0;
      if (fgets(line, 33, in) != nullptr) {
        line[strcspn(line, "\r\n")] = '\0';
        // A reply that is no whole number, or end of input, picks 0 and so no method; an
        // out-of-range number also gives none through SelectHandler.
        if (!cmdarg::Whole(out, line, &pick)) pick = 0;   // selects none
      }
    }
    Calibrator* chosen = SelectHandler(device, pick);
    char const* d = chosen ? chosen->CalDescription() : "no";
    fprintf(out, "**\n** %s method selected\n**\n", d ? d : "- ? -");
    fflush(out);
    return chosen;
  }
  // Without the menu, no name picks the first able unnamed method. A name picks the first able
  // method whose name it begins with, case ignored (method "ab" matches "ABc").
  for (Calibrator* c = FindNext(nullptr); c; c = FindNext(c)) {
    if (!c->CanCalibrate(&device)) continue;
    if (name == nullptr && c->name == nullptr) return c;
    if (name != nullptr && c->name != nullptr && strncasecmp(name, c->name, strlen(c->name)) == 0) return c;
  }
  return nullptr;
}

Calibrator* Calibrator::DefaultCalibrator(ZelDevice const* device) {
  if (device == nullptr) return nullptr;
  return SelectHandler(nullptr, *device, nullptr, nullptr);
}

// Reuses the first finished record of this method, whatever device it had. CalAble may return that
// record or make a new one; only a new one is linked at the front, in state kNew. Device and
// report are set afresh either way.
Calibration* Calibrator::CreateCal(ZelDevice& device, Calibrator& method) {
  std::lock_guard<::Mutex> g(Mutex());
  Calibration* reuse = nullptr;
  for (Calibration* r = theRecords; r; r = r->next)
    if (r->calibrator == &method && (r->state & Calibration::kFinished) != 0) {
      reuse = r;
      break;
    }
  Calibration* cal = method.CalAble(&device, reuse);
  if (cal == nullptr) return nullptr;
  if (cal != reuse) {
    cal->calibrator = &method;
    cal->next = theRecords;
    theRecords = cal;
    cal->state = Calibration::kNew;
  }
  cal->device = &device;
  cal->report = nullptr;
  return cal;
}

// ---------------------------------------------------------------- reports

bool Calibrator::ReportPath(char const* device, Calibrator const* method, char* buf, unsigned size) {
  // Both names become part of a file name, so each must pass SafeFileName.
  if (!SafeFileName(device)) return false;
  char const* mname = method ? method->name : nullptr;
  if (mname == nullptr) {
    // "<dev>-<name>.log" belongs to the named method on device <dev>: a
    // device whose own name ends that way would share its report.
    size_t dl = strlen(device);
    for (Calibrator* c = FindNext(nullptr); c; c = FindNext(c)) {
      if (c->name == nullptr) continue;
      size_t nl = strlen(c->name);
      // E.g. for a method named "x", device "pump-x" would write pump-x.log, the file of method x
      // on device "pump", so that device name is refused.
      if (dl > nl && device[dl - nl - 1] == '-' && strcasecmp(device + dl - nl, c->name) == 0) return false;
    }
  } else if (!SafeFileName(mname)) {
    return false;
  }
  dstr home = ZelPath::HomePath(ZelPath::Calibration);
  char path[kPathMax + 2];
  int n = mname ? snprintf(path, sizeof path, "%s%s-%s.log", home.c_str(), device, mname)
                : snprintf(path, sizeof path, "%s%s.log", home.c_str(), device);
  // A negative, over-long or truncated length is refused; path has room past kPathMax, so
  // truncation shows as n above kPathMax.
  if (n < 0 || static_cast<unsigned>(n) > kPathMax || static_cast<unsigned>(n) >= size) return false;
  memcpy(buf, path, static_cast<size_t>(n) + 1);
  return true;
}

namespace {

FILE* OpenPath(ZelDevice const* device, Calibrator const* method, char const* mode, FILE* out) {
  char path[Calibrator::kPathMax + 1];
  if (!Calibrator::ReportPath(DevName(device), method, path, sizeof path)) {
    // Msg ignores a null out, so callers without a stream get no message.
    Msg(out, "cannot open log-file: %s\n", DevName(device));
    return nullptr;
  }
  // The report is never written or read through a link.
  FILE* f = FOpenNoFollow(path, mode);
  if (f == nullptr) {
    // Something else than a regular file at the name is said so.
    std::string const shown =
        errno == kNotRegularFile ? std::string(path) + ": " + CreateFailure(kNotRegularFile, path) : path;
    Msg(out, "cannot open log-file: %s\n", shown.c_str());
  }
  return f;
}

}  // namespace

FILE* Calibrator::OpenReport(ZelDevice const* device, Calibrator const* method) {
  if (device == nullptr) return nullptr;
  // With no method given, the default method's report is opened read-only, without messages.
  if (method == nullptr) method = DefaultCalibrator(device);
  if (method == nullptr) return nullptr;
  return OpenPath(device, method, "r", nullptr);
}

// Copies the report to out line by line. Answers 1 when the file opened, even with no out, and 0
// otherwise.
int Calibrator::Report(ZelDevice const* device, FILE* out) {
  FILE* f = OpenReport(device, nullptr);
  if (f == nullptr) return 0;
  char line[128];
  while (fgets(line, sizeof line, f) != nullptr)
    if (out) fputs(line, out);
  fclose(f);
  return 1;
}

// ---------------------------------------------------------------- progress

Calibrator::Subscriber* Calibrator::ProgressSubscribe(ProgressFn fn) {
  std::lock_guard<::Mutex> g(Mutex());
  auto* s = new Subscriber{fn, theSubscribers};
  theSubscribers = s;
  return s;
}

// False for a subscriber not in the list; a listed one is freed here.
bool Calibrator::ProgressUnsubscribe(Subscriber* s) {
  std::lock_guard<::Mutex> g(Mutex());
  for (Subscriber** p = &theSubscribers; *p; p = &(*p)->next)
    if (*p == s) {
      *p = s->next;
      delete s;
      return true;
    }
  return false;
}

void Calibrator::Notify(Calibration* cal, long offset) {
  std::lock_guard<::Mutex> g(Mutex());
  // What a step wrote is on disk at once: "report" and other readers of
  // the file see the run as far as it has come.
  if (cal->report != nullptr) fflush(cal->report);
  if (theSubscribers == nullptr) return;
  // Each subscriber reads the report from offset, where the step's text began, to its end;
  // clearerr drops the end-of-file mark its reading left.
  for (Subscriber* s = theSubscribers; s; s = s->next) {
    if (cal->report != nullptr) {
      fflush(cal->report);
      fseek(cal->report, offset, SEEK_SET);
    }
    s->fn(cal);
    if (cal->report != nullptr) clearerr(cal->report);
  }
  // Back at the end, so the next write appends.
  if (cal->report != nullptr) fseek(cal->report, 0, SEEK_END);
}

namespace {
// The report's length after a flush, which is the offset a step's text starts at; 0 with no file
// or when ftell fails.
long Offset(FILE* f) {
  if (f == nullptr) return 0;
  fflush(f);
  long o = ftell(f);
  return o < 0 ? 0 : o;
}
}  // namespace

// ---------------------------------------------------------------- start

int Calibrator::StartArgProbe(CalStartArg& args) {
  // Runs CalInit with the report cleared, so the arguments are checked but nothing is logged; the
  // record made stays in the list.
  std::lock_guard<::Mutex> g(Mutex());
  if (args.device == nullptr) return 0;
  Calibration* cal = CreateCal(*args.device, *this);
  if (cal == nullptr) return 0;
  FILE* keep = args.report;
  args.report = nullptr;
  int r = CalInit(args, cal) ? 1 : 0;
  args.report = keep;
  return r;
}

int Calibrator::StartCalibrate(CalStartArg& args, FILE* out) {
  std::unique_lock<::Mutex> g(Mutex());
  ZelDevice* dev = args.device;
  Calibration probe;
  // The same probe as CanCalibrate, so no record is taken for a method that cannot serve the
  // device.
  if (dev == nullptr || CalAble(dev, &probe) == nullptr) {
    Msg(out, "don't know how to calibrate '%s'\n", DevName(dev));
    return 0;
  }
  // Checked before a record is taken, so that a refused start leaves no
  // record of this device in front of the running one.
  for (Calibration* r = theRecords; r; r = r->next)
    if (r->device == dev && (r->state == Calibration::kRunning || r->state == Calibration::kStarting)) {
      Msg(out, "%s is already calibrating\n", dev->Name());
      return 0;
    }
  Calibration* cal = CreateCal(*dev, *this);
  if (cal == nullptr) {
    Msg(out, "don't know how to calibrate '%s'\n", DevName(dev));
    return 0;
  }
  const uint32_t st = dev->Status();
  // Status 0 and 2 start without a warning; any other status is warned about but does not stop the
  // start.
  if (st != 0 && st != 2)
    Msg(out, "warning: %s is disabled or stopped by supervision, calibration may fail\n", dev->Name());
  FILE* report = OpenPath(dev, this, "w+", out);
  if (report == nullptr) return 0;   // the record stays finished (or new)
  // The record is taken but not yet running: the job does not step it and
  // no other start, stop or reuse touches it while CalInit runs unlocked.
  cal->state = Calibration::kStarting;
  cal->report = report;
  cal->progress = 0.0;
  g.unlock();

  // The header gives the wall time and whether the real-time clock is valid; if localtime fails,
  // the time is left empty.
  char when[64] = "";
  timespec ts = RealTimeClock::TsNow();
  time_t secs = ts.tv_sec;
  tm local{};
  if (localtime_r(&secs, &local) != nullptr) strftime(when, sizeof when, "%a %b %d %Y - %H:%M:%S", &local);
  const bool synced = RealTimeClock::State() != RealTimeClock::Invalid;
  char const* desc = CalDescription();
  fprintf(report, "**\n** Time        : %s (%sSyncronized)\n** Calibration : %s\n** Device      : %s\n**\n", when,
          synced ? "" : "NOT ", desc ? desc : "", dev->Name());
  args.report = report;
  // args.report is set, so the values CalInit takes through Get are logged under the header.
  const bool ok = CalInit(args, cal);

  g.lock();
  // A failed init closes the file and marks the record failed and finished: CheckCal then says
  // error, and CreateCal may reuse the record.
  if (!ok) {
    Msg(out, "%s", "error initializing calibration\n");
    fclose(report);
    cal->report = nullptr;
    cal->state = Calibration::kFailed | Calibration::kFinished;
    args.report = nullptr;
    return 0;
  }
  cal->progress = 0.0;
  cal->state = Calibration::kRunning;
  // Subscribers get the whole report from offset 0, header included; the job is armed for its
  // first step one period later.
  Notify(cal, 0);
  Msg(out, "%s", "calibration in progress.\n");
  CalibJob::Instance().Set(linuxHlpClockMs() + CalibJob::kPeriodMs);
  return 1;
}

int Calibrator::Start(ZelDevice* device, FILE* in, FILE* out) {
  if (device == nullptr) return 0;
  Calibrator* m = SelectHandler(nullptr, *device, in, out);
  if (m == nullptr) return 0;
  scanf_arg args(device, in, out);
  // StartCalibrate gets no stream here, so its refusals are not printed.
  return m->StartCalibrate(args, nullptr);
}

int Calibrator::Start(CalStartArg& args, char const* name, FILE* out) {
  if (args.device == nullptr) return 0;
  Calibrator* m = SelectHandler(name, *args.device, nullptr, out);
  if (m == nullptr) return 0;
  return m->StartCalibrate(args, nullptr);
}

// ---------------------------------------------------------------- stop, check

int Calibrator::Stop(ZelDevice const* device, FILE* out) {
  // Only a running record is aborted; one still starting is not found. It is marked failed but not
  // finished, so the job's next StepAll ends it through CalEnd with ok false.
  std::lock_guard<::Mutex> g(Mutex());
  if (out) fprintf(out, "calibration ");
  for (Calibration* r = theRecords; r; r = r->next) {
    if (r->device != device || r->state != Calibration::kRunning) continue;
    r->state = Calibration::kFailed;
    long offset = Offset(r->report);
    if (r->report) fprintf(r->report, "aborted\n");
    Notify(r, offset);
    if (out) fprintf(out, "aborted\n");
    return 1;
  }
  if (out) fprintf(out, "not found\n");
  return 0;
}

int Calibrator::CheckCal(ZelDevice const* device, FILE* out) {
  std::lock_guard<::Mutex> g(Mutex());
  // A run of the device (another method's finished record may lie before
  // it) decides first.
  for (Calibration* r = theRecords; r; r = r->next)
    if (r->device == device && (r->state == Calibration::kRunning || r->state == Calibration::kStarting)) {
      if (out) fputs("calibrating\n", out);
      return 1;
    }
  for (Calibration* r = theRecords; r; r = r->next) {
    if (r->device != device) continue;
    // The newest record of the device decides. With kFinished masked off, a failed run reads error
    // and one that ended well reads idle.
    const uint32_t s = r->state & ~Calibration::kFinished;
    char const* t = "idle\n";
    if (s == Calibration::kRunning || s == Calibration::kStarting)
      t = "calibrating\n";
    else if (s == Calibration::kFailed)
      t = "error\n";
    if (out) fputs(t, out);
    return 1;
  }
  if (out) fputs("idle\n", out);
  // 0 only when the device has no record at all.
  return 0;
}

// ---------------------------------------------------------------- stepping

void Calibrator::Step(Calibration* cal) {
  // ok stays true only when CalMore succeeded and itself moved the record out of kRunning. A
  // record already not running (aborted by Stop) ends with ok false.
  bool ok = false;
  if (cal->state == Calibration::kRunning) {
    long offset = Offset(cal->report);
    ok = cal->calibrator->CalMore(cal);
    if (!ok) cal->state = Calibration::kFailed;
    Notify(cal, offset);
    // Still running: this step is done, and the job comes back next period.
    if (cal->state == Calibration::kRunning) return;
  }
  long offset = Offset(cal->report);
  cal->calibrator->CalEnd(cal, ok);
  if (ok) cal->progress = 100.0;
  Notify(cal, offset);
  if (cal->report != nullptr) fclose(cal->report);
  cal->report = nullptr;
  // StepAll skips finished records, and CreateCal may reuse them.
  cal->state |= Calibration::kFinished;
}

bool Calibrator::StepAll() {
  std::lock_guard<::Mutex> g(Mutex());
  bool more = false;
  for (Calibration* r = theRecords; r; r = r->next) {
    // A starting record belongs to StartCalibrate while CalInit runs; every other unfinished
    // record is stepped.
    if ((r->state & (Calibration::kFinished | Calibration::kStarting)) != 0) continue;
    Step(r);
  }
  // True while any record is unfinished, a starting one included, so the job keeps itself armed.
  for (Calibration* r = theRecords; r; r = r->next)
    if ((r->state & Calibration::kFinished) == 0) more = true;
  return more;
}

CalibJob::CalibJob() : AlarmJob(AlarmJobPriLo, "CalibJob") {}
CalibJob::~CalibJob() { Cancel(0); }

void CalibJob::StartJob() {
  // Re-arms one period later only while runs remain; a new start arms the job again.
  if (Calibrator::StepAll()) Set(linuxHlpClockMs() + kPeriodMs);
}

CalibJob& CalibJob::Instance() {
  static CalibJob* job = new CalibJob;   // lives as long as the process
  return *job;
}

// ---------------------------------------------------------------- handlers

DeviceHandler::DeviceHandler() {
  std::lock_guard<::Mutex> g(Calibrator::Mutex());
  next = theHandlers;
  theHandlers = this;
}

DeviceHandler::~DeviceHandler() {
  std::lock_guard<::Mutex> g(Calibrator::Mutex());
  for (DeviceHandler** p = &theHandlers; *p; p = &(*p)->next)
    if (*p == this) {
      *p = next;
      break;
    }
}

DeviceHandler* DeviceHandler::First() { return theHandlers; }

int DeviceHandler::ApplyPaint(ZelDevice* device, double value, long time) {
  // A status-2 device passes paint to its owner through SetPaint, which asks every handler again
  // for that owner; -1 for any other status or a device without owner.
  if (device == nullptr || device->Status() != 2) return -1;
  ZelDevice* owner = CalOwner(device);
  if (owner == nullptr) return -1;
  return SetPaint(owner, value, time) ? 1 : 0;
}

bool DeviceHandler::SetValue(ZelDevice* device, double value, long time) {
  // Walks up the owner chain for at most kMaxDepth devices. Status 0 is written directly on signal
  // 3, and a status without bit 2 refuses. Otherwise the first handler not answering -1 decides,
  // and when none does, the owner is tried next.
  for (int depth = 0; device != nullptr && depth < kMaxDepth; ++depth) {
    const uint32_t st = device->Status();
    if (st == 0) return device->Write(3, value, static_cast<uint32_t>(time));
    if ((st & 2u) == 0) return false;
    for (DeviceHandler* h = First(); h; h = h->next) {
      int r = h->ApplyValue(device, value, time);
      if (r != -1) return r == 1;
    }
    device = CalOwner(device);
  }
  return false;
}

bool DeviceHandler::SetPaint(ZelDevice* device, double value, long time) {
  // The depth is kept per thread because ApplyPaint may call SetPaint again for the owner; at
  // kMaxDepth the chain stops with false.
  static thread_local int depth = 0;
  if (device == nullptr || depth >= kMaxDepth) return false;
  ++depth;
  bool done = false;
  for (DeviceHandler* h = First(); h; h = h->next) {
    int r = h->ApplyPaint(device, value, time);
    if (r != -1) {
      done = r == 1;
      break;
    }
  }
  --depth;
  return done;
}

void CalPut(Calibration* cal, char const* fmt, ...) {
  // Does nothing when the record has no report open.
  if (cal->report == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  vfprintf(cal->report, fmt, ap);
  va_end(ap);
}
