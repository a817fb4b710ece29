// Timers and timed jobs: trigger-list behaviour driven by hand (manual clock,
// manual dispatch), run-time overrun logs, safe destruction of running jobs,
// and the real timer and job threads end to end.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/locks.h"
#include "OS/threads.h"
#include "OS/log.h"
#include "tests/support/log_records.h"

namespace {

constexpr int kWaitMs = 10000;   // generous: loaded machines, sanitizers, qemu

// A one-shot event that threads wait for with a time-out.
class Event {
 public:
  void Set() {
    std::lock_guard<std::mutex> g(mx);
    done = true;
    cv.notify_all();
  }
  bool Wait(int ms = kWaitMs) {
    std::unique_lock<std::mutex> g(mx);
    return cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return done; });
  }
  bool IsSet() {
    std::lock_guard<std::mutex> g(mx);
    return done;
  }
  void Reset() {
    std::lock_guard<std::mutex> g(mx);
    done = false;
  }
 private:
  std::mutex mx;
  std::condition_variable cv;
  bool done = false;
};

// Thread-safe list of what happened, in order.
class Trace {
 public:
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(mx);
    items.push_back(std::move(s));
  }
  std::vector<std::string> Peek() {
    std::lock_guard<std::mutex> g(mx);
    return items;
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> g(mx);
    std::vector<std::string> out;
    out.swap(items);
    return out;
  }
 private:
  std::mutex mx;
  std::vector<std::string> items;
};

// Collects the records that the log thread hands to its sinks.
class LogCapture : public zeltest::LogRecords {
 public:
  // Waits for a record whose text contains needle; returns all records up to
  // and including it (empty when none came).
  std::vector<Rec> WaitFor(std::string const& needle) {
    if (!WaitCount(needle, 1, kWaitMs)) return {};
    std::vector<Rec> records = Records();
    for (size_t i = 0; i < records.size(); ++i)
      if (records[i].text.find(needle) != std::string::npos)
        return std::vector<Rec>(records.begin(), records.begin() + static_cast<long>(i + 1));
    return {};
  }
};

// A job whose body is given by the test. Its destructor stops it first, as
// every job whose body uses its own members must.
class FnJob : public AlarmJob {
 public:
  using Body = std::function<void(FnJob&)>;
  FnJob(AlarmJobPri level, char const* name, Trace* trace = nullptr, Body body = {})
      : AlarmJob(level, name), trace(trace), body(std::move(body)) {}
  ~FnJob() override { Cancel(0); }
  void StartJob() override {
    ++runs;
    if (trace) trace->Add(Name());
    if (body) body(*this);
  }
  Trace* trace;
  Body body;
  std::atomic<int> runs{0};
};

// ----------------------------------------------------------------------
// Timers on the real clock
// ----------------------------------------------------------------------

struct TimerProbe {
  std::atomic<int> count{0};
  std::atomic<bool> early{false};
  std::string thread;
  uint32_t due = 0;
  Event fired;
  static void Callback(void* arg) {
    auto* p = static_cast<TimerProbe*>(arg);
    if (static_cast<int32_t>(linuxHlpClockMs() - p->due) < 0) p->early = true;
    p->thread = linuxHlpTaskName(linuxHlpTaskCurrent());
    ++p->count;
    p->fired.Set();
  }
};

// What users of the timers see, whichever way the timer thread is woken.
void CheckTimerBehaviour() {
  linuxHlpClockManual(false);
  uint32_t before = linuxHlpClockMs();
  TimerProbe a;
  alarm_t ha = nullptr;
  ASSERT_EQ(0, alarm_construct(&ha, &TimerProbe::Callback, &a));
  EXPECT_GE(static_cast<int32_t>(alarm_trig_time(ha) - before), 0) << "starts at creation time";
  EXPECT_FALSE(alarm_active(ha));

  // Armed far ahead, then re-armed near: the new time replaces the old one.
  a.due = linuxHlpClockMs() + 30;
  alarm_set(ha, a.due + 60000);
  alarm_set(ha, a.due);
  EXPECT_EQ(a.due, alarm_trig_time(ha));
  EXPECT_TRUE(alarm_active(ha));
  timespec left = alarm_rel_trig_time(ha);
  EXPECT_EQ(0, left.tv_sec);
  EXPECT_LE(left.tv_nsec, 30 * 1000000L);
  ASSERT_TRUE(a.fired.Wait(5000));
  EXPECT_FALSE(a.early.load()) << "a timer must not expire before its time";
  EXPECT_EQ("[timer-thread]", a.thread);
  EXPECT_FALSE(alarm_active(ha));
  left = alarm_rel_trig_time(ha);
  EXPECT_EQ(0, left.tv_sec + left.tv_nsec);

  // A time already past expires at once; a cancelled timer never does.
  TimerProbe past, cancelled;
  linuxHlpTimerEx* hp = linuxHlpTimerExCreate(&TimerProbe::Callback, &past);
  linuxHlpTimerEx* hc = linuxHlpTimerExCreate(&TimerProbe::Callback, &cancelled);
  uint32_t now = linuxHlpClockMs();
  linuxHlpTimerExSet(hc, now + 20);
  linuxHlpTimerExCancel(hc);
  EXPECT_FALSE(linuxHlpTimerExActive(hc));
  past.due = now - 1000;
  linuxHlpTimerExSet(hp, past.due);
  ASSERT_TRUE(past.fired.Wait());
  // Re-arm the first timer after the cancelled one's time and wait for it:
  // the cancelled one would have fired by then.
  a.fired.Reset();
  a.due = linuxHlpClockMs() + 60;
  alarm_set(ha, a.due);
  ASSERT_TRUE(a.fired.Wait());
  EXPECT_EQ(0, cancelled.count.load());
  EXPECT_EQ(2, a.count.load());
  EXPECT_EQ(1, past.count.load());

  linuxHlpTimerExDestroy(hp);
  linuxHlpTimerExDestroy(hc);
  alarm_destroy(ha);
}

// First in this file, so that a run of the whole program in one process can
// still choose the condition-variable form (each test runs alone under ctest).
TEST(AlarmTimer, FallbackWakeFormBehavesTheSame) {
  bool honoured = linuxHlpTimerExUseFallback();
  CheckTimerBehaviour();
  if (honoured) {
    EXPECT_FALSE(linuxHlpTimerExSignalMode());
  }
}

TEST(AlarmTimer, SignalWakeForm) {
  CheckTimerBehaviour();
  ::testing::Test::RecordProperty("signal_mode", linuxHlpTimerExSignalMode() ? 1 : 0);
}

// An Alarm whose Trig uses its own members stops itself in its destructor:
// that waits for a Trig already running.
class SlowAlarm : public Alarm {
 public:
  explicit SlowAlarm(Trace& trace) : trace(trace) {}
  ~SlowAlarm() override {
    Stop();
    trace.Add("stopped");
  }
  void Trig() override {
    entered.Set();
    release.Wait();
    member->push_back(1);
    trace.Add("trig end");
  }
  Trace& trace;
  Event entered, release;
  std::unique_ptr<std::vector<int>> member = std::make_unique<std::vector<int>>();
};

TEST(AlarmTimer, StopWaitsForRunningTrig) {
  linuxHlpClockManual(false);
  Trace trace;
  auto* alarm = new SlowAlarm(trace);
  alarm->Set(linuxHlpClockMs());
  ASSERT_TRUE(alarm->entered.Wait());
  std::atomic<bool> gone{false};
  std::thread killer([&] {
    delete alarm;
    gone = true;
  });
  // Give a wrong destructor the chance to run ahead of Trig.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(gone.load()) << "destruction must wait for the running Trig";
  alarm->release.Set();
  killer.join();
  EXPECT_EQ((std::vector<std::string>{"trig end", "stopped"}), trace.Take());
}

// ----------------------------------------------------------------------
// Timed jobs, dispatched by hand
// ----------------------------------------------------------------------

class AlarmJobManual : public ::testing::Test {
 protected:
  // 256 ms before the 32-bit ms clock wraps.
  static constexpr uint32_t kStart = 0xFFFFFF00u;
  void SetUp() override {
    AlarmJob::ManualDispatch(true);
    linuxHlpClockManual(true, static_cast<int64_t>(kStart) * 1000000);
  }
  void TearDown() override { linuxHlpClockManual(false); }
  static uint32_t Now() { return linuxHlpClockMs(); }
  // Moves the clock on and runs what became due on level.
  static int Step(AlarmJobPri level, uint32_t ms) {
    linuxHlpClockAdvanceMs(ms);
    return AlarmTask::RunDue(level, Now());
  }
  Trace trace;
};

TEST_F(AlarmJobManual, RunsInTimeOrderLastArmedFirstAcrossTheWrap) {
  FnJob a(AlarmJobPriLo, "a", &trace), b(AlarmJobPriLo, "b", &trace), c(AlarmJobPriLo, "c", &trace),
      d(AlarmJobPriLo, "d", &trace), e(AlarmJobPriLo, "e", &trace);
  uint32_t t0 = Now();
  a.Set(t0 + 10);
  b.Set(t0 + 300);   // after the clock wraps to 0
  c.Set(t0 + 10);    // same time as a, armed later: runs first
  d.Set(t0 + 5);
  e.Set(t0 - 3);     // already past: due at once
  struct StepCase {
    uint32_t advance;
    std::vector<std::string> expect;
  } steps[] = {
      {0, {"e"}}, {4, {}}, {1, {"d"}}, {5, {"c", "a"}}, {289, {}}, {1, {"b"}}, {1000, {}},
  };
  for (auto const& s : steps) {
    Step(AlarmJobPriLo, s.advance);
    EXPECT_EQ(s.expect, trace.Take()) << "at +" << static_cast<int32_t>(Now() - t0);
  }
  EXPECT_LT(Now(), t0) << "the clock wrapped during the test";
}

// Jobs armed for due times made from delays (linuxHlpClockMsIn) across the
// wrap: every delay not ahead runs at the first dispatch, the others at their
// time; a job due a moment ago and still waiting for its dispatch runs before
// one armed meanwhile as far ahead as a time goes.
TEST_F(AlarmJobManual, DueTimesFromDelaysRunInOrderAtTheRangeEnds) {
  struct Case {
    char const* name;
    int64_t delay;
  } const cases[] = {
      {"min", -2147483648LL}, {"min+1", -2147483647}, {"min+2", -2147483646}, {"-2^30", -(1LL << 30)},
      {"-1", -1},             {"0", 0},               {"1", 1},              {"2^30", 1LL << 30},
      {"max", 2147483647},
  };
  std::vector<std::unique_ptr<FnJob>> jobs;
  uint32_t const t0 = Now();
  for (Case const& c : cases) {
    jobs.push_back(std::make_unique<FnJob>(AlarmJobPriLo, c.name, &trace));
    jobs.back()->Set(linuxHlpClockMsIn(c.delay));
  }
  linuxHlpClockAdvanceMs(3);   // the job thread comes late
  FnJob late(AlarmJobPriLo, "late", &trace);
  late.Set(t0 + 2);
  FnJob far(AlarmJobPriLo, "far", &trace);
  far.Set(linuxHlpClockMsIn(2147483647));
  struct StepCase {
    uint32_t to;   // ms after t0
    std::vector<std::string> expect;
  } const steps[] = {
      {3, {"0", "-1", "-2^30", "min+2", "min+1", "min", "1", "late"}},
      {1u << 30, {"2^30"}},
      {2147483646u, {}},
      {2147483647u, {"max"}},
      {2147483650u, {"far"}},
  };
  for (auto const& s : steps) {
    linuxHlpClockAdvanceMs(static_cast<int32_t>(t0 + s.to - Now()));
    AlarmTask::RunDue(AlarmJobPriLo, Now());
    EXPECT_EQ(s.expect, trace.Take()) << "at +" << s.to;
  }
}

TEST_F(AlarmJobManual, SetFlagKeepsOrReplacesAnArmedTime) {
  struct Case {
    uint32_t first, second;
    SetFlag flag;
    uint32_t runsAt;
  } cases[] = {
      {10, 20, 0, 20}, {20, 10, 0, 10}, {10, 20, 1, 10}, {20, 10, 5, 20},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << "->" << c.second << " flag " << c.flag);
    FnJob job(AlarmJobPriMed, "flag");
    uint32_t t0 = Now();
    job.Set(t0 + c.first);
    job.Set(t0 + c.second, c.flag);
    EXPECT_EQ(t0 + c.runsAt, job.TrigTime());
    EXPECT_EQ(0, Step(AlarmJobPriMed, c.runsAt - 1));
    EXPECT_TRUE(job.Armed());
    EXPECT_EQ(1, Step(AlarmJobPriMed, 1));
    EXPECT_FALSE(job.Armed());
    EXPECT_EQ(0, Step(AlarmJobPriMed, 100)) << "runs once only";
  }
}

TEST_F(AlarmJobManual, SetOnAnotherLevelMovesTheJob) {
  FnJob job(AlarmJobPriHi, "mover");
  job.Set(Now() + 5);
  job.Set(AlarmJobPriLo, Now() + 5);
  EXPECT_EQ(AlarmJobPriLo, job.Level());
  EXPECT_EQ(0, Step(AlarmJobPriHi, 5));
  EXPECT_EQ(1, AlarmTask::RunDue(AlarmJobPriLo, Now()));
  // A negative level keeps the current one.
  job.Set(static_cast<AlarmJobPri>(-1), Now());
  EXPECT_EQ(AlarmJobPriLo, job.Level());
  EXPECT_EQ(1, AlarmTask::RunDue(AlarmJobPriLo, Now()));
}

TEST_F(AlarmJobManual, BodyRearmsItselfPeriodically) {
  FnJob job(AlarmJobPriMed, "periodic", &trace, [](FnJob& j) {
    if (j.runs < 3) j.Set(linuxHlpClockMs() + 100);
  });
  job.Set(Now() + 100);
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(0, Step(AlarmJobPriMed, 99)) << "run " << i << " not before its time";
    EXPECT_EQ(1, Step(AlarmJobPriMed, 1)) << "run " << i;
  }
  EXPECT_FALSE(job.Armed());
  EXPECT_EQ(0, Step(AlarmJobPriMed, 1000));
  EXPECT_EQ(3, job.runs.load());
}

TEST_F(AlarmJobManual, BodyThatCancelsItselfCannotRearm) {
  FnJob job(AlarmJobPriLo, "selfcancel", nullptr, [](FnJob& j) {
    j.Cancel(0);   // returns at once on the body's own thread
    EXPECT_EQ(2, j.RunState());
    j.Set(linuxHlpClockMs() + 10);
    EXPECT_FALSE(j.Armed());
  });
  job.Set(Now());
  EXPECT_EQ(1, AlarmTask::RunDue(AlarmJobPriLo, Now()));
  EXPECT_FALSE(job.Armed());
  EXPECT_EQ(0, job.RunState());
  EXPECT_EQ(0, Step(AlarmJobPriLo, 1000));
  // Idle again: it can be armed as usual.
  job.body = {};
  job.Set(Now() + 1);
  EXPECT_EQ(1, Step(AlarmJobPriLo, 1));
}

TEST_F(AlarmJobManual, CancelledJobsDoNotRun) {
  FnJob victim(AlarmJobPriHi, "victim", &trace);
  FnJob killer(AlarmJobPriHi, "killer", &trace, [&](FnJob&) { victim.Cancel(0); });
  FnJob idle(AlarmJobPriHi, "idle", &trace);
  uint32_t t = Now() + 10;
  victim.Set(t);
  killer.Set(t);   // same time, armed last: runs first and cancels victim
  idle.Set(t + 1);
  idle.Cancel(1);
  idle.Cancel(0);   // cancelling an unarmed job changes nothing
  EXPECT_EQ(1, Step(AlarmJobPriHi, 20));
  EXPECT_EQ(std::vector<std::string>{"killer"}, trace.Take());
  EXPECT_FALSE(victim.Armed());
  EXPECT_FALSE(idle.Armed());
}

TEST_F(AlarmJobManual, CurrentJobPriTellsTheDispatchingLevel) {
  for (int lv = 0; lv < AlarmTask::kLevels; ++lv) {
    auto level = static_cast<AlarmJobPri>(lv);
    int inside = -5, otherThread = -5;
    FnJob job(level, "pri", nullptr, [&](FnJob&) {
      inside = AlarmJob::CurrentJobPri();
      std::thread t([&] { otherThread = AlarmJob::CurrentJobPri(); });
      t.join();
    });
    job.Set(Now());
    EXPECT_EQ(1, AlarmTask::RunDue(level, Now()));
    EXPECT_EQ(lv, inside);
    EXPECT_EQ(-1, otherThread);
  }
  EXPECT_EQ(-1, AlarmJob::CurrentJobPri());
}

TEST_F(AlarmJobManual, OverrunOfTheLevelLimitIsLogged) {
  LogCapture log;
  FnJob lo(AlarmJobPriLo, "lo5000", nullptr, [](FnJob&) { linuxHlpClockAdvanceMs(5000); });
  FnJob hi5(AlarmJobPriHi, "hi5", nullptr, [](FnJob&) { linuxHlpClockAdvanceMs(5); });
  FnJob hi6(AlarmJobPriHi, "hi6", nullptr, [](FnJob&) { linuxHlpClockAdvanceMs(6); });
  lo.Set(Now());
  EXPECT_EQ(1, AlarmTask::RunDue(AlarmJobPriLo, Now()));
  auto got = log.WaitFor("lo5000");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ("Timeout : AlarmJobLo : lo5000 : 5000", got.back().text);
  EXPECT_EQ("Runtime Profiling", got.back().source);
  EXPECT_EQ(Log::Warning, got.back().sev);

  hi5.Set(Now());
  EXPECT_EQ(1, AlarmTask::RunDue(AlarmJobPriHi, Now()));
  hi6.Set(Now());
  EXPECT_EQ(1, AlarmTask::RunDue(AlarmJobPriHi, Now()));
  // Records arrive in order: had the 5 ms run logged, it would come first.
  got = log.WaitFor("hi6");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ("Timeout : AlarmJobHi : hi6 : 6", got.back().text);
  for (auto const& r : got) EXPECT_EQ(std::string::npos, r.text.find("hi5")) << r.text;
}

// The statistics that "task" shows: jobs of one name on one level counted
// together, across the wrap of the ms clock.
TEST_F(AlarmJobManual, StatsCountRunsGapsRunTimesAndLatenessByName) {
  AlarmJob::ResetStats();
  FnJob a(AlarmJobPriMed, "statA", nullptr, [](FnJob&) { linuxHlpClockAdvanceMs(7); });
  FnJob b(AlarmJobPriMed, "statA");
  FnJob c(AlarmJobPriLo, "statC");
  a.Set(Now());
  Step(AlarmJobPriMed, 3);     // 3 ms late, runs 7 ms
  b.Set(Now());
  Step(AlarmJobPriMed, 300);   // 300 ms late, past the wrap; 307 ms after a's start
  c.Set(Now());
  Step(AlarmJobPriLo, 0);
  auto find = [](char const* name) {
    AlarmJob::Stat stats[2 * AlarmJob::kStatNames];
    size_t const n = std::min(AlarmJob::Stats(stats, 2 * AlarmJob::kStatNames), 2 * AlarmJob::kStatNames);
    for (size_t i = 0; i < n; ++i)
      if (std::string(stats[i].name) == name) return stats[i];
    return AlarmJob::Stat{-1, "", 0, 0, 0, 0};
  };
  AlarmJob::Stat const sa = find("statA");
  EXPECT_EQ(AlarmJobPriMed, sa.level);
  EXPECT_EQ(2u, sa.runs);
  EXPECT_EQ(307000u, sa.maxGapUs);
  EXPECT_EQ(7000u, sa.maxRunUs);
  EXPECT_EQ(300000u, sa.maxLateUs);
  AlarmJob::Stat const sc = find("statC");
  EXPECT_EQ(AlarmJobPriLo, sc.level);
  EXPECT_EQ(1u, sc.runs);
  EXPECT_EQ(0u, sc.maxLateUs);
  AlarmJob::ResetStats();
  EXPECT_EQ(-1, find("statA").level);
}

// Times past the reach of the 32-bit us clock (71.6 minutes) show as the
// most the figures hold, not as what is left after the wrap.
TEST_F(AlarmJobManual, StatsOfLongGapsAndLateRunsStopAtTheirMost) {
  auto find = [] {
    AlarmJob::Stat stats[2 * AlarmJob::kStatNames];
    size_t const n = std::min(AlarmJob::Stats(stats, 2 * AlarmJob::kStatNames), 2 * AlarmJob::kStatNames);
    for (size_t i = 0; i < n; ++i)
      if (std::string(stats[i].name) == "statLong") return stats[i];
    return AlarmJob::Stat{-1, "", 0, 0, 0, 0};
  };
  AlarmJob::ResetStats();
  FnJob a(AlarmJobPriLo, "statLong");
  a.Set(Now());
  Step(AlarmJobPriLo, 0);
  a.Set(Now() + 1000);
  Step(AlarmJobPriLo, 72 * 60 * 1000);   // 72 min after the first run, 71 min 59 s late
  AlarmJob::Stat s = find();
  EXPECT_EQ(2u, s.runs);
  EXPECT_EQ(UINT32_MAX, s.maxGapUs);
  EXPECT_EQ(UINT32_MAX, s.maxLateUs);
  // Late by 40 min: more than half the us clock's range, not "early".
  AlarmJob::ResetStats();
  a.Set(Now());
  Step(AlarmJobPriLo, 40 * 60 * 1000);
  s = find();
  EXPECT_EQ(1u, s.runs);
  EXPECT_EQ(40u * 60 * 1000 * 1000, s.maxLateUs);
  AlarmJob::ResetStats();
}

TEST_F(AlarmJobManual, TimeItChecksOnRequestAndOnDestruction) {
  LogCapture log;
  {
    TimeIt t(10, "outer", "timeit-a");
    EXPECT_FALSE(t.check_it(Now() + 10));
    EXPECT_TRUE(t.check_it(Now() + 11));
    t.Start(Now(), "timeit-b");
    linuxHlpClockAdvanceMs(12);
  }
  auto got = log.WaitFor("timeit-b");
  ASSERT_FALSE(got.empty());
  EXPECT_EQ("Timeout : outer : timeit-b : 12", got.back().text);
  int a = 0;
  for (auto const& r : got) a += r.text.find("timeit-a") != std::string::npos;
  EXPECT_EQ(1, a) << "one record for the overrun seen on request";
}

// A job destroyed while its body runs on another thread: destruction must wait
// for the body before the job's members (or the job itself) go away. Checked
// with the derived class stopping itself first, and with only the base class
// doing it (the body then uses nothing of the derived part).
class GatedJob : public AlarmJob {
 public:
  GatedJob(bool stopsFirst, Trace& trace)
      : AlarmJob(AlarmJobPriLo, "gated"), stopsFirst(stopsFirst), trace(trace) {}
  ~GatedJob() override {
    if (stopsFirst) {
      Cancel(0);
      trace.Add("derived stopped");
    }
  }
  void StartJob() override {
    // Without the derived class stopping first, the body may use nothing of
    // the derived part once it has been released.
    bool usesMembers = stopsFirst;
    Trace& t = trace;
    std::shared_ptr<Event> gate = release;
    entered.Set();
    gate->Wait();
    if (usesMembers) member->push_back(1);
    t.Add("body end");
  }
  bool stopsFirst;
  Trace& trace;
  Event entered;
  std::shared_ptr<Event> release = std::make_shared<Event>();
  std::unique_ptr<std::vector<int>> member = std::make_unique<std::vector<int>>();
};

TEST_F(AlarmJobManual, DestroyingARunningJobWaitsForItsBody) {
  for (bool stopsFirst : {true, false}) {
    SCOPED_TRACE(stopsFirst ? "derived class stops first" : "base class only");
    auto* job = new GatedJob(stopsFirst, trace);
    std::shared_ptr<Event> release = job->release;
    job->Set(Now());
    std::thread runner([] { AlarmTask::RunDue(AlarmJobPriLo, linuxHlpClockMs()); });
    ASSERT_TRUE(job->entered.Wait());
    std::atomic<bool> gone{false};
    std::thread deleter([&] {
      delete job;
      trace.Add("deleted");
      gone = true;
    });
    // Give a wrong destructor the chance to run ahead of the body.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(gone.load());
    {
      // The dispatch loop needs the lock once more after the body; until it
      // has it, the job must count as running, so no destructor gets past
      // its Cancel(0).
      MutexLock hold(AlarmTask::Access());
      release->Set();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_EQ(std::vector<std::string>{"body end"}, trace.Peek());
    }
    deleter.join();
    runner.join();
    std::vector<std::string> expect{"body end"};
    if (stopsFirst) expect.push_back("derived stopped");
    expect.push_back("deleted");
    EXPECT_EQ(expect, trace.Take());
  }
}

class SelfDeletingJob : public AlarmJob {
 public:
  explicit SelfDeletingJob(Trace& trace) : AlarmJob(AlarmJobPriMed, "once"), trace(trace) {}
  ~SelfDeletingJob() override { Cancel(0); }
  void StartJob() override {
    trace.Add(Name());
    delete this;
  }
  Trace& trace;
};

TEST_F(AlarmJobManual, JobMayDeleteItselfInItsBody) {
  auto* once = new SelfDeletingJob(trace);
  FnJob after(AlarmJobPriMed, "after", &trace);
  uint32_t t = Now() + 1;
  after.Set(t);
  once->Set(t);   // armed last: runs first
  EXPECT_EQ(2, Step(AlarmJobPriMed, 1));
  EXPECT_EQ((std::vector<std::string>{"once", "after"}), trace.Take());
}

TEST_F(AlarmJobManual, CancelAtTheHeadInTheMiddleOrAtTheEnd) {
  struct Case {
    char const* cancel;
    std::vector<std::string> expect;
  } const cases[] = {
      {"a", {"b", "c", "d", "e"}},
      {"c", {"a", "b", "d", "e"}},
      {"e", {"a", "b", "c", "d"}},
      {"d", {"a", "b", "c", "e"}},   // one of two armed for the same time
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.cancel);
    std::vector<std::unique_ptr<FnJob>> jobs;
    for (char const* n : {"a", "b", "c", "d", "e"}) jobs.push_back(std::make_unique<FnJob>(AlarmJobPriHi, n, &trace));
    uint32_t const t = Now();
    // e and d share a time; d is armed last and runs first.
    uint32_t const at[] = {t + 1, t + 2, t + 3, t + 4, t + 4};
    for (int i : {0, 1, 2, 4, 3}) jobs[static_cast<size_t>(i)]->Set(at[i]);
    jobs[static_cast<size_t>(c.cancel[0] - 'a')]->Cancel(1);
    EXPECT_EQ(4, Step(AlarmJobPriHi, 10));
    EXPECT_EQ(c.expect, trace.Take());
  }
}

TEST_F(AlarmJobManual, BodyArmsJobsForNowAndLaterInThePassItRunsIn) {
  FnJob z(AlarmJobPriHi, "z", &trace), y(AlarmJobPriHi, "y", &trace);
  FnJob x(AlarmJobPriHi, "x", &trace, [&](FnJob& self) {
    if (self.runs == 1) {
      y.Set(linuxHlpClockMs());        // due now: runs next, before z
      self.Set(linuxHlpClockMs() + 1); // itself again, later
    }
  });
  uint32_t const t = Now() + 5;
  y.Set(t + 50);
  z.Set(t);
  x.Set(t);   // armed last: first of the two at t
  EXPECT_EQ(3, Step(AlarmJobPriHi, 5));
  EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), trace.Take());
  EXPECT_EQ(1, Step(AlarmJobPriHi, 1));
  EXPECT_EQ(std::vector<std::string>{"x"}, trace.Take());
  EXPECT_EQ(0, Step(AlarmJobPriHi, 100)) << "y was re-armed for now, not left at its old time";
}

// Many jobs armed, re-armed and cancelled at random against a plain list
// kept the way the trigger order is defined: by time (compared by the sign
// of the difference, across the wrap of the clock), the job armed last first
// among equal times.
TEST_F(AlarmJobManual, OrderMatchesASortedListUnderRandomArmingAndCancelling) {
  constexpr int kJobs = 60;
  struct Model {
    int job;
    uint32_t time;
  };
  std::vector<Model> model;
  auto modelFind = [&](int j) {
    for (size_t i = 0; i < model.size(); ++i)
      if (model[i].job == j) return static_cast<long>(i);
    return -1L;
  };
  std::vector<std::unique_ptr<FnJob>> jobs;
  std::vector<std::string> names;
  for (int i = 0; i < kJobs; ++i) {
    names.push_back("j" + std::to_string(i));
    jobs.push_back(std::make_unique<FnJob>(AlarmJobPriMed, names.back().c_str(), &trace));
  }
  uint32_t seed = 12345;
  auto rnd = [&](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  uint32_t const start = Now();
  for (int op = 0; op < 6000; ++op) {
    int const j = static_cast<int>(rnd(kJobs));
    uint32_t const r = rnd(10);
    if (r < 5) {
      uint32_t const time = Now() + rnd(24) - 4;   // ties, the past, the near future
      SetFlag const flag = rnd(4) == 0 ? 1 : 0;
      jobs[static_cast<size_t>(j)]->Set(time, flag);
      long const at = modelFind(j);
      if (at >= 0 && flag != 0) continue;
      if (at >= 0) model.erase(model.begin() + at);
      size_t i = 0;
      while (i < model.size() && static_cast<int32_t>(time - model[i].time) > 0) ++i;
      model.insert(model.begin() + static_cast<long>(i), Model{j, time});
    } else if (r < 7) {
      jobs[static_cast<size_t>(j)]->Cancel(static_cast<CancelFlag>(rnd(2)));
      long const at = modelFind(j);
      if (at >= 0) model.erase(model.begin() + at);
    } else {
      Step(AlarmJobPriMed, rnd(4));
      std::vector<std::string> expect;
      while (!model.empty() && static_cast<int32_t>(model.front().time - Now()) <= 0) {
        expect.push_back(names[static_cast<size_t>(model.front().job)]);
        model.erase(model.begin());
      }
      ASSERT_EQ(expect, trace.Take()) << "op " << op;
    }
  }
  for (int j = 0; j < kJobs; ++j) {
    long const at = modelFind(j);
    EXPECT_EQ(at >= 0, jobs[static_cast<size_t>(j)]->Armed()) << names[static_cast<size_t>(j)];
    if (at >= 0) {
      EXPECT_EQ(model[static_cast<size_t>(at)].time, jobs[static_cast<size_t>(j)]->TrigTime());
    }
  }
  EXPECT_LT(Now(), start) << "the clock wrapped during the test";
}

std::string Listing(bool full) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  AlarmJob::PrintTrigList(f, full);
  std::fclose(f);
  std::string s(buf, len);
  std::free(buf);
  return s;
}

TEST_F(AlarmJobManual, TrigListShowsEachLevelAndItsJobs) {
  FnJob p1(AlarmJobPriLo, "p1"), p2(AlarmJobPriLo, "p2");
  p2.Set(Now() + 20);
  p1.Set(Now() + 10);
  std::string full = Listing(true);
  EXPECT_EQ(0u, full.find("\n*** Warning ; this listing WILL affect (delay) pending AlarmJobs! ***\n"));
  size_t hi = full.find("\nTrig list for task AlarmJobHi:\n");
  size_t med = full.find("\nTrig list for task AlarmJobMed:\n");
  size_t lo = full.find("\nTrig list for task AlarmJobLo:\n");
  ASSERT_NE(std::string::npos, lo);
  EXPECT_LT(hi, med);
  EXPECT_LT(med, lo);
  size_t l1 = full.find("Delta time   10 State 0 Armed 1 Name p1\n");
  size_t l2 = full.find("Delta time   20 State 0 Armed 1 Name p2\n");
  ASSERT_NE(std::string::npos, l1);
  ASSERT_NE(std::string::npos, l2);
  EXPECT_LT(lo, l1);
  EXPECT_LT(l1, l2);
  EXPECT_NE(std::string::npos, full.find("Remaining trig time (s): 0.010000000\n", lo));

  std::string brief = Listing(false);
  EXPECT_EQ(std::string::npos, brief.find("Warning"));
  EXPECT_EQ(std::string::npos, brief.find("Name p1"));
  EXPECT_NE(std::string::npos, brief.find("\nTrig list for task AlarmJobLo:\n"));
}

// ----------------------------------------------------------------------
// Timed jobs on the real job threads
// ----------------------------------------------------------------------

class AlarmJobThreads : public ::testing::Test {
 protected:
  void SetUp() override {
    linuxHlpClockManual(false);
    AlarmJob::ManualDispatch(false);
  }
};

TEST_F(AlarmJobThreads, JobRunsOnItsLevelThreadAtItsTime) {
  struct Seen {
    std::string thread;
    int pri = -5;
    int32_t lateMs = -1;
    int32_t latencyUs = -1;
    Event done;
  } med, hi;
  auto record = [](Seen& s) {
    return [&s](FnJob& j) {
      s.latencyUs = static_cast<int32_t>(linuxHlpClockUs() - j.TrigTime() * 1000u);
      s.lateMs = static_cast<int32_t>(linuxHlpClockMs() - j.TrigTime());
      s.thread = linuxHlpTaskName(linuxHlpTaskCurrent());
      s.pri = AlarmJob::CurrentJobPri();
      s.done.Set();
    };
  };
  FnJob m(AlarmJobPriMed, "e2e-med", nullptr, record(med));
  FnJob h(AlarmJobPriHi, "e2e-hi", nullptr, record(hi));
  m.Set(linuxHlpClockMs() + 20);
  h.Set(linuxHlpClockMs() - 50);   // past: runs at once
  ASSERT_TRUE(med.done.Wait());
  ASSERT_TRUE(hi.done.Wait());
  EXPECT_EQ("AlarmJobMed", med.thread);
  EXPECT_EQ(1, med.pri);
  EXPECT_GE(med.lateMs, 0) << "a job must not run before its time";
  EXPECT_GE(med.latencyUs, 0);
  EXPECT_EQ("AlarmJobHi", hi.thread);
  EXPECT_EQ(0, hi.pri);
}

TEST_F(AlarmJobThreads, PeriodicJobAndCancelFromAnotherThread) {
  Event third;
  FnJob job(AlarmJobPriLo, "e2e-periodic", nullptr, [&](FnJob& j) {
    if (j.runs == 3) third.Set();
    j.Set(linuxHlpClockMs() + 5);
  });
  job.Set(linuxHlpClockMs() + 5);
  ASSERT_TRUE(third.Wait());
  job.Cancel(0);   // waits for a running body and keeps it from re-arming
  EXPECT_FALSE(job.Armed());
  EXPECT_EQ(0, job.RunState());
  int runs = job.runs;
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(runs, job.runs.load());
}

}  // namespace
