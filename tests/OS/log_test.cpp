// Text log: record contents, the bounded queue and its drop report, sinks.
#include "OS/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OS/clock.h"
#include "OS/threads.h"
#include "OS/rtc.h"

namespace {

constexpr long kWaitMs = 20000;   // generous: loaded machines, ASan, qemu

struct Shown {
  timespec time;
  int severity;
  std::string source;
  std::string text;
  int order;   // global call order over all sinks
};

std::atomic<int> showOrder{0};

// Keeps every record it is shown.
class CaptureSink : public Log {
 public:
  // Attaches at the end of its constructor, after attachDelayMs.
  explicit CaptureSink(int attachDelayMs = 0) : Log(Deferred{}) {
    if (attachDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(attachDelayMs));
    Attach();
  }
  ~CaptureSink() override { Detach(); }
  void Show(timespec const& time, Severity severity, char const* source,
            char const* text) override {
    std::lock_guard<std::mutex> lk(m);
    shown.push_back({time, severity, source, text, showOrder.fetch_add(1)});
  }
  std::vector<Shown> Take() {
    std::lock_guard<std::mutex> lk(m);
    return shown;
  }
  // Records whose source is src, in order.
  std::vector<Shown> From(std::string const& src) {
    std::vector<Shown> out;
    for (auto& r : Take())
      if (r.source == src) out.push_back(r);
    return out;
  }

 private:
  std::mutex m;
  std::vector<Shown> shown;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Log::Flush(kWaitMs)); }
  CaptureSink sink;
};

TEST_F(LogTest, RecordCarriesSeverityTimeSourceAndText) {
  ASSERT_TRUE(Log::Msg(Log::Warning, "Runtime Profiling", "Timeout : %s : %s : %d", "AlarmJobLo",
                       "job", 5000));
  ASSERT_TRUE(logMessage(Log::Debug, "plain", "n=%u", 7u));
  ASSERT_TRUE(Log::Flush(kWaitMs));
  auto a = sink.From("Runtime Profiling");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].severity, Log::Warning);
  EXPECT_EQ(a[0].text, "Timeout : AlarmJobLo : job : 5000");
  auto b = sink.From("plain");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].severity, Log::Debug);
  EXPECT_EQ(b[0].text, "n=7");
}

TEST_F(LogTest, LongTextAndSourceAreCut) {
  std::string text(200, 'x');
  std::string source = "source-name-longer-than-thirty-one-chars";
  ASSERT_TRUE(Log::Msg(Log::Info, source.c_str(), "%s", text.c_str()));
  ASSERT_TRUE(Log::Flush(kWaitMs));
  auto r = sink.From(source.substr(0, 31));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, std::string(127, 'x'));
}

TEST_F(LogTest, SourceFromFileBaseNameAndLine) {
  struct {
    char const* file;
    int line;
    char const* source;
  } const cases[] = {
      {"dir\\sub/name.c", 12, "name.c(12)"},
      {"a/b/c\\d\\file.cpp", 7, "file.cpp(7)"},
      {"plain.c", 3, "plain.c(3)"},
      {"trailing/", 9, "(9)"},
      {"dir/a-file-name-that-is-much-too-long-for-a-source.cpp", 123,
       "a-file-name-that-is-much-too-lo"},
  };
  for (auto const& c : cases) ASSERT_TRUE(Log::Msg(Log::Error, c.file, c.line, "at %d", c.line));
  ASSERT_TRUE(Log::Flush(kWaitMs));
  for (auto const& c : cases) {
    auto r = sink.From(c.source);
    ASSERT_EQ(r.size(), 1u) << c.source;
    EXPECT_EQ(r[0].text, "at " + std::to_string(c.line));
  }
}

TEST_F(LogTest, MissingSourceOrFormatAndUnknownSeverity) {
  ASSERT_TRUE(logMessage(Log::Info, nullptr, "no source"));
  ASSERT_TRUE(logMessage(9, "sev9", "x"));
  ASSERT_TRUE(logMessage(-1, "sev-1", "y"));
  va_list none{};
  ASSERT_TRUE(logMessageEx(Log::Info, "nofmt", nullptr, none));
  ASSERT_TRUE(Log::Flush(kWaitMs));
  auto r = sink.From("");
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().text, "no source");
  ASSERT_EQ(sink.From("sev9").size(), 1u);
  EXPECT_EQ(sink.From("sev9")[0].severity, Log::Debug);
  EXPECT_EQ(sink.From("sev-1")[0].severity, Log::Debug);
  ASSERT_EQ(sink.From("nofmt").size(), 1u);
  EXPECT_EQ(sink.From("nofmt")[0].text, "");
}

// Records are stamped with the time they were posted, not shown.
TEST_F(LogTest, ShownTimeIsThePostingTime) {
  linuxHlpClockManual(true, int64_t(7000) * 1000000000);
  RealTimeClock::SetState(RealTimeClock::Valid);
  int64_t posted = RealTimeClock::FromLocal(linuxHlpClockMs());
  ASSERT_TRUE(Log::Pause(true, kWaitMs));
  ASSERT_TRUE(Log::Msg(Log::Info, "stamp", "t"));
  linuxHlpClockAdvanceMs(5000);
  ASSERT_TRUE(Log::Pause(false));
  ASSERT_TRUE(Log::Flush(kWaitMs));
  linuxHlpClockManual(false);
  RealTimeClock::SetState(RealTimeClock::Invalid);
  auto r = sink.From("stamp");
  ASSERT_EQ(r.size(), 1u);
  int64_t shown = int64_t(r[0].time.tv_sec) * 1000000000 + r[0].time.tv_nsec;
  EXPECT_LE(std::llabs(shown - posted), 1);   // the lowest bit carries validity
  EXPECT_EQ(r[0].time.tv_nsec & 1, 1);
}

// While the log thread cannot run, 64 records queue and the rest are
// dropped without the posters waiting; right after the first of them is
// shown, the drop count follows as a record of its own.
TEST_F(LogTest, FullQueueDropsAndReportsTheCount) {
  ASSERT_TRUE(Log::Pause(true, kWaitMs));
  unsigned lostBefore = Log::Lost();
  int queued = 0, dropped = 0;
  for (int i = 0; i < 100; ++i) {
    if (Log::Msg(Log::Info, "burst", "#%d", i))
      ++queued;
    else
      ++dropped;
  }
  EXPECT_EQ(queued, 64);
  EXPECT_EQ(dropped, 36);
  EXPECT_EQ(Log::Lost() - lostBefore, 36u);
  ASSERT_TRUE(Log::Pause(false));
  ASSERT_TRUE(Log::Flush(kWaitMs));

  auto all = sink.Take();
  size_t first = 0;
  while (first < all.size() && all[first].source != "burst") ++first;
  ASSERT_LT(first + 1, all.size());
  EXPECT_EQ(all[first].text, "#0");
  EXPECT_EQ(all[first + 1].source, "LogTask");
  EXPECT_EQ(all[first + 1].severity, Log::Error);
  EXPECT_EQ(all[first + 1].text, "36 messages lost !");
  auto burst = sink.From("burst");
  ASSERT_EQ(burst.size(), 64u);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(burst[i].text, "#" + std::to_string(i));
  EXPECT_EQ(Log::Lost(), 0u);
  EXPECT_EQ(sink.From("LogTask").size(), 1u);
}

TEST_F(LogTest, NewestSinkIsShownFirst) {
  CaptureSink later;
  ASSERT_TRUE(Log::Msg(Log::Info, "order", "x"));
  ASSERT_TRUE(Log::Flush(kWaitMs));
  auto a = sink.From("order");
  auto b = later.From("order");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_LT(b[0].order, a[0].order);
}

// A sink made with Log() is shown records at once; one made Deferred only
// after Attach.
class DeferredSink : public Log {
 public:
  DeferredSink() : Log(Deferred{}) {}
  ~DeferredSink() override { Detach(); }
  void Show(timespec const&, Severity, char const* source, char const*) override {
    if (std::string(source) == "attach") ++count;
  }
  void AttachNow() { Attach(); }
  std::atomic<int> count{0};
};

class ImmediateSink : public Log {
 public:
  ~ImmediateSink() override { Detach(); }
  void Show(timespec const&, Severity, char const* source, char const*) override {
    if (std::string(source) == "attach") ++count;
  }
  std::atomic<int> count{0};
};

TEST_F(LogTest, DeferredSinkIsShownRecordsOnlyAfterAttach) {
  DeferredSink deferred;
  ImmediateSink immediate;
  ASSERT_TRUE(Log::Msg(Log::Info, "attach", "1"));
  ASSERT_TRUE(Log::Flush(kWaitMs));
  EXPECT_EQ(deferred.count.load(), 0);
  EXPECT_EQ(immediate.count.load(), 1);
  deferred.AttachNow();
  ASSERT_TRUE(Log::Msg(Log::Info, "attach", "2"));
  ASSERT_TRUE(Log::Flush(kWaitMs));
  EXPECT_EQ(deferred.count.load(), 1);
  EXPECT_EQ(immediate.count.load(), 2);
}

bool LogThreadRuns() {
  for (pthread_t t = linuxHlpTaskNext(0); t; t = linuxHlpTaskNext(t))
    if (std::string(linuxHlpTaskName(t)) == "LogTask") return true;
  return false;
}

// Records posted before any sink wait in the queue for the first sink that
// can be shown them, also when that sink was made Deferred.
TEST(LogStart, RecordsBeforeTheFirstSinkReachIt) {
  if (LogThreadRuns()) GTEST_SKIP() << "needs a process in which no sink exists yet";
  ASSERT_TRUE(Log::Msg(Log::Info, "early", "before any sink"));
  CaptureSink first(100);   // takes its time before it attaches
  ASSERT_TRUE(Log::Flush(kWaitMs));
  auto r = first.From("early");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "before any sink");
}

// A sink whose Show blocks: posters go on, and destroying the sink waits
// for the Show in progress; no Show reaches it afterwards.
class GateSink : public Log {
 public:
  GateSink() : Log(Deferred{}) { Attach(); }
  ~GateSink() override {
    Detach();
    destroyed = true;
  }
  void Show(timespec const&, Severity, char const* source, char const*) override {
    if (std::string(source) != "gate") return;
    std::unique_lock<std::mutex> lk(m);
    inShow = true;
    cv.notify_all();
    cv.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return open; });
    inShow = false;
  }
  bool WaitInShow() {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return inShow; });
  }

  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool inShow = false;
  std::atomic<bool> destroyed{false};
};

TEST_F(LogTest, DestroyingASinkWaitsForItsShow) {
  auto* gate = new GateSink;
  ASSERT_TRUE(Log::Msg(Log::Info, "gate", "1"));
  ASSERT_TRUE(gate->WaitInShow());
  // The blocked sink does not block posters.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(Log::Msg(Log::Info, "other", "%d", i));
  std::atomic<bool> deleted{false};
  std::thread killer([&] {
    delete gate;
    deleted = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(deleted.load());   // still inside Show
  // Open the gate: the Show returns, then the destructor completes.
  {
    std::lock_guard<std::mutex> lk(gate->m);
    gate->open = true;
    gate->cv.notify_all();
  }
  killer.join();
  EXPECT_TRUE(deleted.load());
  ASSERT_TRUE(Log::Msg(Log::Info, "gate", "2"));
  ASSERT_TRUE(Log::Flush(kWaitMs));
  EXPECT_EQ(sink.From("other").size(), 10u);
  EXPECT_EQ(sink.From("gate").size(), 2u);
}

// Many threads post at once; every record arrives whole and in each
// thread's own order.
TEST_F(LogTest, ConcurrentPostersKeepTheirOrder) {
  constexpr int kThreads = 4, kEach = 12;   // 48 records: fit the queue
  ASSERT_TRUE(Log::Pause(true, kWaitMs));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kEach; ++i)
        EXPECT_TRUE(Log::Msg(Log::Info, "conc", "%d:%d", t, i));
    });
  for (auto& th : threads) th.join();
  ASSERT_TRUE(Log::Pause(false));
  ASSERT_TRUE(Log::Flush(kWaitMs));
  auto r = sink.From("conc");
  ASSERT_EQ(r.size(), size_t(kThreads * kEach));
  int next[kThreads] = {};
  for (auto const& rec : r) {
    int t = -1, i = -1;
    ASSERT_EQ(sscanf(rec.text.c_str(), "%d:%d", &t, &i), 2);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);
  }
}

}  // namespace
