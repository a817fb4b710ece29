// Calibrations: slow, stepwise runs that drive one device through set
// points, watch its answers, write a readable report and, on success, store
// what they learned in the device's data.
//
// - Calibrator: one object per method, made once at start-up and never
//   destroyed; the global registry runs from the newest to the oldest.
// - Calibration: the record of one run. Records are never freed; a finished
//   record of a method is reused by the next run of that method.
// - CalibJob: the timed job on the low job level ("CalibJob") that steps
//   every running record every 100 ms. Its mutex (the calibration mutex)
//   guards the record list and every record's state.
// - CalStartArg and its sources: where a method's start arguments come from
//   (a console, values pushed by a front end).
// - DeviceHandler: the chain through which a method applies a set point or
//   switches paint on a device it may not write directly (one handler per
//   kind of owning device). A handler is a class derived from DeviceHandler
//   in a file of its own in this folder, answering -1 for every device whose
//   owner is not of its kind; one instance is created at start-up, after the
//   methods (CalibratorsInit, regcal.h). The handler created last is asked
//   first.
//
// States of a record: kNew (0x8001, also a successful end), kRunning (0),
// kComplete (1, set by a method's CalMore), kFailed (2, CalMore false or
// stopped), kStarting (0x4000: taken by a start that is still opening the
// report and running CalInit; never stepped, never stopped, never reused),
// and bit kFinished (0x8000: report closed).
//
// Threads: CalInit runs on the front end's thread without the calibration
// mutex (the record is kStarting meanwhile); CalMore and CalEnd run on the
// low job thread under the mutex and must not wait: a method that needs
// finer timing runs its own timed job and keeps its own lock for what that
// job shares with CalMore (lock order: calibration mutex, then the method's).
// Progress callbacks run under the mutex and must not block.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>

#include "OS/alarm.h"
#include "Zel4/Dev/zelcodes.h"
#include "lib/core/lang/dstr.h"
#include "OS/locks.h"

class ZelDevice;
class Calibrator;

struct Calibration {
  static constexpr uint32_t kRunning = 0;
  static constexpr uint32_t kComplete = 1;
  static constexpr uint32_t kFailed = 2;
  static constexpr uint32_t kStarting = 0x4000;
  static constexpr uint32_t kFinished = 0x8000;
  static constexpr uint32_t kNew = 0x8001;

  virtual ~Calibration() = default;

  uint32_t state = kNew;
  double progress = 0.0;
  ZelDevice* device = nullptr;
  FILE* report = nullptr;
  Calibrator* calibrator = nullptr;
  Calibration* next = nullptr;
};

// Writes printf-style text to the calibration's report; nothing when it
// has none (a probe of the start arguments, or a closed report).
void CalPut(Calibration* cal, char const* fmt, ...) __attribute__((format(printf, 2, 3)));

// Source of start arguments. Get returns the value to use, clamped to
// [min, max]; with a report set, each value is written to it as
// "%-10s: %s\n" (name, value in its unit).
class CalStartArg {
 public:
  explicit CalStartArg(ZelDevice* dev) : device(dev) {}
  virtual double Get(char const* name, double min, double max, double def, ZelUnit unit) = 0;
  virtual ~CalStartArg() = default;

  ZelDevice* device;
  FILE* report = nullptr;

 protected:
  // Clamps and writes the report line.
  double Finish(char const* name, double v, double min, double max, ZelUnit unit);
};

// Console source: prompts on out and reads a line from in (none: takes the
// default and prints it). An input line without a digit, or the end of the
// input, drops the input for every later argument of this start.
class scanf_arg : public CalStartArg {
 public:
  scanf_arg(ZelDevice* dev, FILE* in, FILE* out) : CalStartArg(dev), input(in), output(out) {}
  double Get(char const* name, double min, double max, double def, ZelUnit unit) override;

  FILE* input;
  FILE* output;

 private:
  bool dropped = false;
};

// Values pushed by a front end, handed out in order; the default once all
// are used. At most kMax values; more are ignored.
class CalStartArgArray : public CalStartArg {
 public:
  static constexpr unsigned kMax = 10;
  explicit CalStartArgArray(ZelDevice& dev) : CalStartArg(&dev) {}
  void push(double v) {
    if (count < kMax) values[count++] = v;
  }
  double Get(char const* name, double min, double max, double def, ZelUnit unit) override;
  unsigned Count() const { return count; }

 private:
  double values[kMax] = {};
  unsigned count = 0;
  unsigned index = 0;
};

class Calibrator {
 public:
  using ProgressFn = void (*)(Calibration const*);
  struct Subscriber {
    ProgressFn fn;
    Subscriber* next;
  };

  // Joins the registry at its front. name may be null (a nameless method);
  // it must outlive the method (a literal).
  explicit Calibrator(char const* name);
  virtual ~Calibrator();
  Calibrator(Calibrator const&) = delete;
  Calibrator& operator=(Calibrator const&) = delete;

  virtual char const* CalDescription() const = 0;
  // Null: this method cannot calibrate the device. Otherwise cal when it is
  // non-null (a question only), else a new record of the method's own kind.
  virtual Calibration* CalAble(ZelDevice const* device, Calibration* cal) const = 0;
  // Reads the arguments; with args.report set also prepares the device.
  // False: the start fails (the method has undone what it changed).
  virtual bool CalInit(CalStartArg& args, Calibration* cal) = 0;
  // Restores the device; ok tells success. Job thread, mutex held.
  virtual void CalEnd(Calibration* cal, bool ok) = 0;
  // One step; false fails the run, state kComplete ends it. Job thread,
  // mutex held.
  virtual bool CalMore(Calibration* cal) = 0;

  char const* Name() const { return name; }

  static Calibrator* FindNext(Calibrator const* prev);
  bool CanCalibrate(ZelDevice const* device) const;
  static int FindHandlers(ZelDevice const& device);
  static Calibrator* SelectHandler(ZelDevice const& device, int n);
  static Calibrator* SelectHandler(char const* name, ZelDevice const& device, FILE* in, FILE* out);
  static Calibrator* DefaultCalibrator(ZelDevice const* device);
  // A record for the device (a reused finished one or a new one); null when
  // the method refuses the device. Caller holds the mutex.
  static Calibration* CreateCal(ZelDevice& device, Calibrator& method);

  int StartArgProbe(CalStartArg& args);
  // Runs the start (messages to out when not null); 1 started, 0 failed.
  int StartCalibrate(CalStartArg& args, FILE* out);
  static int Start(ZelDevice* device, FILE* in, FILE* out);
  static int Start(CalStartArg& args, char const* name, FILE* out);
  static int Stop(ZelDevice const* device, FILE* out);
  static int CheckCal(ZelDevice const* device, FILE* out);
  static int Report(ZelDevice const* device, FILE* out);
  // The report of the method (the device's default one when null) opened
  // for reading; null when none.
  static FILE* OpenReport(ZelDevice const* device, Calibrator const* method);
  // The report path of (device, method): the calibration home, the device
  // name, "-" and the method's name when it has one, ".log". False when the
  // name is no safe file name (SafeFileName), could merge with the
  // report of another (device, method) pair, or does not fit kPathMax.
  static constexpr unsigned kPathMax = 63;
  static bool ReportPath(char const* device, Calibrator const* method, char* buf, unsigned size);

  static Subscriber* ProgressSubscribe(ProgressFn fn);
  // Removes a subscriber (tests); true when it was listed.
  static bool ProgressUnsubscribe(Subscriber* s);

  // The calibration mutex.
  static ::Mutex& Mutex();
  // The record list's head (mutex held).
  static Calibration* FirstRecord();

 private:
  friend class CalibJob;
  static void Notify(Calibration* cal, long offset);
  static void Step(Calibration* cal);
  static bool StepAll();
  Calibrator* next = nullptr;
  char const* name;
};

// The stepping job: StartJob steps every record that is running, complete
// or failed and re-arms itself at now + 100 ms while any is unfinished.
class CalibJob : public AlarmJob {
 public:
  static constexpr uint32_t kPeriodMs = 100;
  CalibJob();
  ~CalibJob() override;
  void StartJob() override;
  static CalibJob& Instance();
};

// Applies set points and paint to devices through their owners.
// ApplyValue/ApplyPaint answer -1 (not this handler's device), 1 (done) or
// anything else (failed). The time is an absolute monotonic time in ms.
class DeviceHandler {
 public:
  DeviceHandler();
  virtual ~DeviceHandler();
  DeviceHandler(DeviceHandler const&) = delete;
  DeviceHandler& operator=(DeviceHandler const&) = delete;

  virtual int ApplyValue(ZelDevice* device, double value, long time) = 0;
  // Base: a device driven by its owner (status exactly 2) hands the paint to
  // the owner; otherwise -1.
  virtual int ApplyPaint(ZelDevice* device, double value, long time);

  // Signal 3 of a device free to write, else of the owner chain through the
  // handlers; true on success.
  static bool SetValue(ZelDevice* device, double value, long time);
  static bool SetPaint(ZelDevice* device, double value, long time);
  static DeviceHandler* First();
  DeviceHandler* Next() const { return next; }

  // Deepest owner chain followed (a loop of owners ends as a failure).
  static constexpr int kMaxDepth = 16;

 private:
  DeviceHandler* next = nullptr;
};

// The owner of a device (its connection 1), null when none.
ZelDevice* CalOwner(ZelDevice* device);
// Now + 100 ms: the time methods give their set points.
long CalSoon();
