// One-shot timers and timed jobs.
//
// Timers (linuxHlpTimerEx*, the alarm_ handle functions and the class Alarm)
// run a callback on the thread "[timer-thread]" when the monotonic clock
// reaches an absolute linuxHlpClockMs time.
//
// Timed jobs (AlarmJob) are armed for an absolute linuxHlpClockMs time on one
// of three levels; each level has its own job thread ("AlarmJobHi",
// "AlarmJobMed", "AlarmJobLo") that runs the due jobs' StartJob one after
// another and logs a run that takes longer than the level's limit (TimeIt).
//
// Tests switch the job service to manual dispatch (AlarmJob::ManualDispatch)
// and call AlarmTask::RunDue themselves, which runs the due jobs of a level
// exactly as the job thread does, on the calling thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "OS/linuxhlp.h"
#include "OS/task.h"

// ---------------------------------------------------------------- timers
struct linuxHlpTimerEx;
typedef void (*linuxHlpTimerFunc)(void* arg);

// Creates a disarmed timer whose expiry calls callback(arg) on the timer
// thread; the first call starts that thread. The trigger time starts as the
// creation time.
linuxHlpTimerEx* linuxHlpTimerExCreate(linuxHlpTimerFunc callback, void* arg);
// Arms the timer once for the absolute time ms (linuxHlpClockMs); a time
// already past expires at once. Re-arming replaces the earlier time.
void linuxHlpTimerExSet(linuxHlpTimerEx* rec, uint32_t ms);
// Disarms the timer (a callback already running is not waited for).
void linuxHlpTimerExCancel(linuxHlpTimerEx* rec);
// The time of the last arming (or the creation time).
uint32_t linuxHlpTimerExTrigTime(linuxHlpTimerEx* rec);
// Time left until expiry; zero when disarmed or expired.
timespec linuxHlpTimerExRelTrigTime(linuxHlpTimerEx* rec);
// True while time is left.
bool linuxHlpTimerExActive(linuxHlpTimerEx* rec);
// Deletes the timer. When its callback is running on the timer thread, waits
// until it has returned (unless called from that callback).
void linuxHlpTimerExDestroy(linuxHlpTimerEx* rec);
// Resolution of the monotonic clock in whole ms (0 when finer than 1 ms).
int linuxHlpTimerRes();

// The timer thread is woken by POSIX timers that signal it directly; where
// those are not available it waits on a condition variable with a monotonic
// deadline instead. Same behaviour either way.
// Asks for the condition-variable form; only honoured before the first timer
// exists (returns whether it was).
bool linuxHlpTimerExUseFallback();
// True when the running timer thread is woken by POSIX timer signals.
bool linuxHlpTimerExSignalMode();

// Handle form of the same timers.
typedef linuxHlpTimerEx* alarm_t;
int alarm_construct(alarm_t* handle, linuxHlpTimerFunc callback, void* arg);  // 0 done, 1 failed
void alarm_destroy(alarm_t handle);
void alarm_set(alarm_t handle, uint32_t ms);
void alarm_cancel(alarm_t handle);
uint32_t alarm_trig_time(alarm_t handle);
timespec alarm_rel_trig_time(alarm_t handle);
bool alarm_active(alarm_t handle);

// A timer whose expiry calls the virtual Trig on the timer thread.
// A derived class whose Trig uses its own members calls Stop() first thing in
// its destructor, so that no Trig is still running when those members go.
class Alarm {
 public:
  Alarm();
  virtual ~Alarm();
  Alarm(Alarm const&) = delete;
  Alarm& operator=(Alarm const&) = delete;

  virtual void Cancel();        // disarms
  virtual void Trig() = 0;      // runs on the timer thread at expiry

  void Set(uint32_t ms);        // arms for the absolute time ms
  bool Active() const;
  uint32_t TrigTime() const;
  timespec RelTrigTime() const;

 protected:
  // Disarms and waits until a running Trig has returned.
  void Stop();

 private:
  static void myTrig(void* self);
  linuxHlpTimerEx* timer = nullptr;
};

// ---------------------------------------------------------------- run-time check
// Measures a run against a limit and logs an overrun as a warning from
// "Runtime Profiling": "Timeout : <name1> : <name2> : <elapsed ms>".
class TimeIt {
 public:
  TimeIt(uint32_t limitMs, char const* name1, char const* name2 = "");
  ~TimeIt();   // check_it(linuxHlpClockMs())
  TimeIt(TimeIt const&) = delete;
  TimeIt& operator=(TimeIt const&) = delete;

  // Restarts the measurement at time now under a new second name.
  void Start(uint32_t now, char const* name2);
  // Logs when now - start exceeds the limit; true when it logged.
  bool check_it(uint32_t now);

  uint32_t Limit() const { return limit; }

 private:
  uint32_t limit;
  uint32_t start;
  char name1[32];
  char name2[32];
};

// ---------------------------------------------------------------- timed jobs
enum AlarmJobPri : int { AlarmJobPriHi = 0, AlarmJobPriMed = 1, AlarmJobPriLo = 2 };
// Set: 0 re-arms an armed job for the new time; non-zero keeps an armed job as
// it is. Cancel: 0 also waits for a running body (and keeps it from re-arming
// itself); non-zero only disarms.
typedef int SetFlag;
typedef int CancelFlag;

class AlarmTask;
class AlarmTriggerQueue;

// Base of every timed job. StartJob runs on the job thread of the job's level
// when its time has come; it may re-arm (Set) or cancel any job, its own too.
//
// Destruction: a derived class whose StartJob uses its own members calls
// Cancel(0) first thing in its destructor; that waits for a running body and
// keeps it from re-arming. ~AlarmJob does the same as a last line of defence.
// Deleting a job from inside its own StartJob is allowed.
class AlarmJob {
 public:
  AlarmJob(AlarmJobPri level, char const* name);
  virtual ~AlarmJob();
  AlarmJob(AlarmJob const&) = delete;
  AlarmJob& operator=(AlarmJob const&) = delete;

  virtual void StartJob() = 0;

  // Arms for the absolute time (linuxHlpClockMs() plus a delay).
  void Set(uint32_t time, SetFlag flag = 0);
  // The same on another level, which becomes the job's level; a negative
  // level keeps the current one.
  void Set(AlarmJobPri level, uint32_t time, SetFlag flag = 0);
  void Cancel(CancelFlag flag = 0);

  bool Armed() const;
  int RunState() const;          // 0 idle, 1 running, 2 cancelled while running
  AlarmJobPri Level() const;
  // The time the job was last armed for. StartJob can take its dispatch
  // latency as linuxHlpClockUs() - TrigTime() * 1000u (both wrap together).
  uint32_t TrigTime() const;
  char const* Name() const { return name; }

  // Level of the job thread (or manual dispatch) calling, -1 elsewhere.
  static int CurrentJobPri();
  static void PrintTrigList(FILE* out, bool full);

  // What the job threads did, by level and job name (the jobs of one name
  // on one level counted together), since the start or ResetStats: runs,
  // the longest time between the starts of two runs, the longest run and
  // the longest wait of a run past the time it was due (us; a longer time
  // shows as UINT32_MAX, some 71.6 minutes). At most
  // kStatNames names a level; later names go uncounted.
  struct Stat {
    int level;
    char name[16];
    uint32_t runs;
    uint32_t maxGapUs;
    uint32_t maxRunUs;
    uint32_t maxLateUs;
  };
  static constexpr size_t kStatNames = 64;
  // Copies up to max entries to out; returns how many there are.
  static size_t Stats(Stat* out, size_t max);
  static void ResetStats();

  // Manual dispatch: no timer and no job thread dispatches; tests call
  // AlarmTask::RunDue. Switching it on when the job threads already exist
  // makes them idle (a body already running finishes first); switching it off
  // starts the threads if needed and arms the timers for the pending jobs.
  static void ManualDispatch(bool on);
  static bool IsManualDispatch();

 private:
  friend class AlarmTask;
  friend class AlarmTriggerQueue;

  bool armed = false;
  int runState = 0;
  uint32_t trigTime = 0;
  int64_t dueKey = 0;            // trigTime on the unwrapped ms clock, for the order
  // Place in the trigger queue of the level while armed (-1 when not), and
  // the arming count that orders jobs armed for the same time.
  int32_t queuePos = -1;
  uint64_t armSeq = 0;
  AlarmJobPri level;
  int runLevel = -1;             // level whose thread runs the body now
  // The place of the job's name in its level's statistics, good while the
  // level and its reset count are these.
  int statLevel = -1;
  uint32_t statEpoch = 0;
  size_t statSlot = 0;
  char name[16];
};

// The job thread of one level. The lists, run mutexes and run-time checks of
// the levels exist apart from these threads, so that RunDue can drive them.
class AlarmTask : public Task, public Alarm {
 public:
  static constexpr int kLevels = 3;

  // Runs every job of level that is due at now (trigger time not after now),
  // exactly as the level's job thread does, on the calling thread. Returns
  // the number of bodies run.
  static int RunDue(AlarmJobPri level, uint32_t now);
  // The process-wide recursive lock over all trigger lists and job fields.
  static Mutex& Access();
  static char const* LevelName(int level);     // thread name of the level
  static uint32_t LevelLimit(int level);       // run-time limit in ms

  void Main() override;
  void Trig() override;

 private:
  friend class AlarmJob;
  explicit AlarmTask(int level);
  ~AlarmTask() override;

  static int Dispatch(int level, uint32_t now, bool fromThread);
  static void ArmLevel(int level, uint32_t time);
  static void StartThreads();

  bool running = true;
  int level;
  Semaphore trigger{0, 1};
};
