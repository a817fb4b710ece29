// Instruction files: timed writes of SetTmSignal against the running time
// (stepped on the manual clock), lines passed over, the errors and their
// events, cancelling a wait, and cancels that arrive outside a run.
#include "Zel4/Sup/strelparser.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "OS/clock.h"
#include "Zel4/Dev/zeldevice.h"
#include "sup_events.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/wait_until.h"
#include "OS/locks.h"

namespace {

constexpr int64_t kStartMs = 7000000;

// A device that records its timed writes: signal, value, the time asked
// for and the clock when the write came.
class Recorder : public ZelDevice {
 public:
  struct Write_ {
    int sig;
    double value;
    uint32_t time;
    uint32_t at;
  };
  explicit Recorder(const char* name) : ZelDevice(dstr(name), false, 7, 3) { Publish(); }
  ~Recorder() override {
    Withdraw();
    Retire();
  }

  const char* SignalName(int sig) const override {
    static const char* const names[] = {"", "Enable", "Status", "Value", "SetPoint", "SetLimit", "Actual", "Mode"};
    return sig >= 1 && sig <= 7 ? names[sig] : ZelDevice::SignalName(sig);
  }
  bool Write(int sig, double value, uint32_t time) override {
    {
      std::lock_guard<Mutex> g(lock);
      writes.push_back({sig, value, time, linuxHlpClockMs()});
    }
    if (onWrite) onWrite();
    return accept;
  }
  std::vector<Write_> Writes() {
    std::lock_guard<Mutex> g(lock);
    return writes;
  }

  bool accept = true;
  std::function<void()> onWrite;

 private:
  Mutex lock;
  std::vector<Write_> writes;
};

class StrelParserTest : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    linuxHlpClockManual(true, kStartMs * 1000000);
  }
  void TearDown() override {
    linuxHlpClockManual(false);
    ScratchDirTest::TearDown();
  }
  std::string File(const std::string& text, const char* name = "seq.txt") {
    std::string path = dir + "/" + name;
    zeltest::WriteFile(path, text);
    return path;
  }
  uint32_t Now() const { return linuxHlpClockMs(); }

  // Runs the file on a thread; each time it waits in manual time, steps the
  // clock to the end of the wait and notes the wait's length (ms).
  bool Stepped(const std::string& path, std::vector<int64_t>* waits) {
    std::atomic<bool> done{false};
    bool result = false;
    std::thread t([&] {
      result = parser.Execute(path.c_str());
      done = true;
    });
    for (;;) {
      int64_t due = 0, now = 0;
      bool ok = zeltest::WaitUntil([&] {
        now = clock_ns();
        return done.load() || (linuxHlpClockNextDeadline(&due) && due > now);
      });
      if (!ok || done.load()) break;
      waits->push_back((due - now) / 1000000);
      linuxHlpClockAdvance(due - now);
    }
    t.join();
    return result;
  }

  Recorder valve{"Valve1"};
  StrelParser parser;
  suptest::EventCatcher events;
};

TEST_F(StrelParserTest, WritesAreHandedOverAheadOfTheRunningTime) {
  uint32_t const t0 = Now();
  std::string path = File(
      "! valve sequence\n"
      "\n"
      "MoveL p1, v100, fine, tool0;\n"
      "SetTmSignal \"Valve1/SetPoint\", 1, 0.5;\n"
      "   settmsignal \"Valve1\", 0, 0.2, \\WAIT; ! close it\n");
  std::vector<int64_t> waits;
  ASSERT_TRUE(Stepped(path, &waits));
  std::vector<Recorder::Write_> w = valve.Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].sig, 4);
  EXPECT_EQ(w[0].value, 1.0);
  EXPECT_EQ(w[0].time, t0 + 1500);
  EXPECT_EQ(w[0].at, t0 + 500);
  EXPECT_EQ(w[1].sig, 3);
  EXPECT_EQ(w[1].value, 0.0);
  EXPECT_EQ(w[1].time, t0 + 1700);
  EXPECT_EQ(w[1].at, t0 + 700);
  EXPECT_EQ(waits, (std::vector<int64_t>{500, 200, 1000}));
  EXPECT_EQ(Now(), t0 + 1700);   // returned at the second write's time
  EXPECT_EQ(parser.Time(), t0 + 1700);

  // A running time the parser fell behind is taken up again at now + 1000.
  linuxHlpClockAdvanceMs(5000);
  ASSERT_TRUE(parser.Execute(File("SetTmSignal Valve1/setl 2 0\n").c_str()));
  w = valve.Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[2].sig, 5);
  EXPECT_EQ(w[2].time, Now() + 1000);
  EXPECT_TRUE(events.Drain().empty());
}

TEST_F(StrelParserTest, FailingLineEndsTheFileWithItsError) {
  std::string const longTail(300, ' ');
  struct Case {
    std::string line;
    const char* error;   // null: runs
    bool refuse;         // the device refuses writes
  } const cases[] = {
      {"SetTmSignal \"Valve1\", 1;", "syntax error", false},
      {"SetTmSignal Valve1-x, 1, 0;", "syntax error", false},
      {"SetTmSignal " + std::string(33, 'V') + ", 1, 0;", "syntax error", false},
      {"SetTmSignal \"Nobody/Value\", 1, 0;", "path not found", false},
      {"SetTmSignal \"Valve1\\Bogus\", 1, 0;", "path not found", false},
      {"SetTmSignal \"Valve1\", 1, -1;", "time illegal", false},
      // A value or delay a float cannot hold never reaches the device.
      {"SetTmSignal \"Valve1\", nan, 0;", "syntax error", false},
      {"SetTmSignal \"Valve1\", -inf, 0;", "syntax error", false},
      {"SetTmSignal \"Valve1\", 1e39, 0;", "syntax error", false},
      {"SetTmSignal \"Valve1\", 4.5V, 0;", "syntax error", false},
      {"SetTmSignal \"Valve1\", 1, nan;", "syntax error", false},
      {"SetTmSignal \"Valve1\", 1.0000000000000000000000000000000000001, 0;", nullptr, false},
      {"SetTmSignal \"Valve1\", 1, 0;", "write error", true},
      {"SetTmSignal \"Valve1\", 1, 0" + longTail + ";", "syntax error", false},
      {"SetTmSignal \"Valve1\", 1, 0; !" + longTail, nullptr, false},
      {"NoSuchThing" + longTail, nullptr, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line.substr(0, 60));
    valve.accept = !k.refuse;
    size_t before = valve.Writes().size();
    std::string path = File("! head\n" + k.line + "\nSetTmSignal Valve1/Mode 9 0;\n");
    EXPECT_EQ(parser.Execute(path.c_str()), k.error == nullptr);
    std::vector<suptest::Event> ev = events.Drain();
    std::vector<Recorder::Write_> w = valve.Writes();
    if (k.error == nullptr) {
      EXPECT_TRUE(ev.empty());
      ASSERT_FALSE(w.empty());
      EXPECT_EQ(w.back().sig, 7);   // the line after ran
      continue;
    }
    EXPECT_EQ(w.size(), before + (k.refuse ? 1 : 0));   // nothing after the failing line
    ASSERT_EQ(suptest::EventCatcher::Codes(ev), std::vector<int>{ZelElog::FileLineWrong});
    EXPECT_EQ(ev[0].type, ZelElog::Error);
    EXPECT_EQ(ev[0].args, (std::vector<std::string>{path, "2", std::string("SetTmSignal : ") + k.error}));
  }

  EXPECT_FALSE(parser.Execute((dir + "/missing.txt").c_str()));
  std::vector<suptest::Event> ev = events.Drain();
  ASSERT_EQ(suptest::EventCatcher::Codes(ev), std::vector<int>{ZelElog::FileOpenFailed});
  EXPECT_EQ(ev[0].text, dir + "/missing.txt");
}

TEST_F(StrelParserTest, CancelEndsAWaitAtOnce) {
  std::string path = File("SetTmSignal \"Valve1\", 1, 30;\nSetTmSignal \"Valve1\", 0, 0;\n");
  std::atomic<bool> done{false};
  bool result = true;
  std::thread t([&] {
    result = parser.Execute(path.c_str());
    done = true;
  });
  int64_t due = 0;
  ASSERT_TRUE(zeltest::WaitUntil([&] { return linuxHlpClockNextDeadline(&due); }));
  EXPECT_EQ((due - clock_ns()) / 1000000, 30000);
  parser.Cancel();   // the manual clock stands still: only the cancel ends the wait
  EXPECT_TRUE(zeltest::WaitUntil([&] { return done.load(); }, 5));
  t.join();
  EXPECT_FALSE(result);
  EXPECT_TRUE(valve.Writes().empty());
  std::vector<suptest::Event> ev = events.Drain();
  ASSERT_EQ(suptest::EventCatcher::Codes(ev), std::vector<int>{ZelElog::FileLineWrong});
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{path, "1", "SetTmSignal : cancelled"}));
}

TEST_F(StrelParserTest, CancelOutsideARunIsDropped) {
  std::string waits = File("SetTmSignal \"Valve1\", 1, 0.3;\n", "waits.txt");
  std::vector<int64_t> w;

  // Before any run.
  parser.Cancel();
  ASSERT_TRUE(Stepped(waits, &w));

  // During a run, after its last wait: it ends with that run.
  valve.onWrite = [this] { parser.Cancel(); };
  ASSERT_TRUE(parser.Execute(File("SetTmSignal \"Valve1\", 2, 0;\n").c_str()));
  valve.onWrite = nullptr;
  linuxHlpClockAdvanceMs(5000);
  w.clear();
  ASSERT_TRUE(Stepped(waits, &w));
  EXPECT_EQ(w, std::vector<int64_t>{300});
  EXPECT_EQ(valve.Writes().size(), 3u);
  EXPECT_TRUE(events.Drain().empty());
}

// An instruction of the test's own: names match on 16 characters ignoring
// case; it gets the text up to ";" without the comment.
class Echo : public Instruction {
 public:
  Echo() : Instruction("EchoArguments16c") { Register(this); }
  ~Echo() override { Unregister(this); }
  const char* Run(char* arguments, uint32_t&, Semaphore&) override {
    seen.push_back(arguments);
    return std::string(arguments).find("fail") != std::string::npos ? "refused" : nullptr;
  }
  std::vector<std::string> seen;
};

TEST_F(StrelParserTest, OwnInstructionsJoinTheList) {
  Echo echo;
  EXPECT_EQ(Instruction::Find("echoarguments16C"), &echo);
  EXPECT_EQ(Instruction::Find("settmsignal"), &SetTmSignal::Instance());
  EXPECT_EQ(Instruction::Find("EchoArguments16"), nullptr);
  std::string path = File("ECHOARGUMENTS16CXYZ a, \"b\" ; c ! d;\nechoarguments16c fail;\nechoarguments16c never;\n");
  EXPECT_FALSE(parser.Execute(path.c_str()));
  EXPECT_EQ(echo.seen, (std::vector<std::string>{"a, \"b\" ", "fail"}));
  std::vector<suptest::Event> ev = events.Drain();
  ASSERT_EQ(suptest::EventCatcher::Codes(ev), std::vector<int>{ZelElog::FileLineWrong});
  EXPECT_EQ(ev[0].args, (std::vector<std::string>{path, "2", "EchoArguments16c : refused"}));
}

// Parsers made on several threads at once register SetTmSignal once.
TEST(StrelParserStart, FirstParsersRegisterSetTmSignalOnce) {
  std::vector<std::thread> t;
  for (int i = 0; i < 4; ++i) t.emplace_back([] { StrelParser p; });
  for (std::thread& x : t) x.join();
  StrelParser p;
  Instruction* found = Instruction::Find("SetTmSignal");
  ASSERT_EQ(found, &SetTmSignal::Instance());
  Instruction::Unregister(found);   // in the list once: gone after one removal
  EXPECT_EQ(Instruction::Find("SetTmSignal"), nullptr);
  Instruction::Register(found);
}

}  // namespace
