// "task": the thread and cyclic-task table, clearing the statistics, and
// back-traces of a thread chosen by name.
#include <unistd.h>

#include <atomic>
// g++ 12 reports uninitialised members inside <regex> at -O2 (a false alarm
// in the standard library).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/semaphore.h"
#include "OS/threads.h"
#include "OS/task.h"
#include "tests/support/wait_until.h"
#include "tests/sysutil/USERCMD/cmd_test_util.h"

using namespace cmdtest;

namespace {

// Waits on a semaphore until told to end; status "semwait".
class Waiter : public Task {
 public:
  Waiter(char const* name, int pri) : Task(name, pri, 16000) { ReleaseStart(); }
  ~Waiter() override {
    done.Signal();
    WaitFinished();
  }
  // Main blocks on done until the destructor signals it, and the destructor waits for the thread
  // to end, so the thread never outlives the object.
  void Main() override { done.Wait(); }
  Semaphore done{0, 1};
};

// Sleeps in short naps without telling the thread records; its status stays
// "running" (shown as "runable" to other threads).
class Napper : public Task {
 public:
  Napper(char const* name, int pri) : Task(name, pri, 16000) { ReleaseStart(); }
  ~Napper() override {
    // The flag is set before WaitFinished; Main sees it within about one 2 ms nap and returns.
    stop = true;
    WaitFinished();
  }
  void Main() override {
    while (!stop) usleep(2000);
  }
  std::atomic<bool> stop{false};
};

class Cycler : public CyclicTask {
 public:
  Cycler(char const* name, long period) : CyclicTask(name, 3, period, 16000) { ReleaseStart(); }
  // Stop is called here, before the cycles counter is destroyed.
  ~Cycler() override { Stop(); }
  // Counted so the test can wait until cycle statistics exist.
  void DoCycle() override { ++cycles; }
  std::atomic<int> cycles{0};
};

using zeltest::Lines;
std::string LineOf(std::string const& text, std::string const& start) { return zeltest::LineStarting(text, start); }

class TaskTest : public ::testing::Test {
 protected:
  void SetUp() override { InitCommands(); }
};

TEST_F(TaskTest, TableOfThreadsAndCyclicTasks) {
  Waiter waiter("zcWaiter", 5);
  Napper napper("zcNapper", 40);   // above this thread: cannot be running now
  Cycler c1("zcCycle8", 8), c2("zcCycle50", 50), c3("zcCycle500", 500), c4("zcCycle1000", 1000);
  // The test waits until the waiter really blocks, so its row reads "semwait" and not a start-up
  // state.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return std::string(linuxHlpTaskStatusGet(waiter.ThreadId())) == "semwait"; }));
  // More than one cycle must have run, so the cyclic table has measured values to show.
  ASSERT_TRUE(zeltest::WaitUntil([&] { return c1.cycles > 1; }));

  Result r = RunText("task");
  EXPECT_EQ(r.code, CMD_OK);
  std::string const head =
      "Cpu Utilization\n\n"
      "              |    |             | time  | per-  | stack    | stack | stack\n"
      "task:         | pr | status      | [sec] | cent  | top      | alloc | used\n" +
      std::string(76, '-') + "\n";
  // rfind(head, 0) == 0 means the text begins with the whole header.
  EXPECT_EQ(r.text.rfind(head, 0), 0u) << r.text;

  // " %5.3f |", " %5.2f |", " %5.1f |" or "  %4.1u |" as the value grows.
  std::string const number = " ([0-9]\\.[0-9]{3}|[0-9]{2}\\.[0-9]{2}|[0-9]{3}\\.[0-9]| [0-9]{4,}) \\|";
  // The stack columns of these threads are expected as this fixed text.
  std::string const stack = " 00000000 \\|  2222 \\|  1111 ";
  std::string w = LineOf(r.text, "zcWaiter      |");
  EXPECT_TRUE(std::regex_match(w, std::regex("zcWaiter      \\|  5 \\| semwait     \\|" + number + number + stack)))
      << w;
  std::string n = LineOf(r.text, "zcNapper      |");
  EXPECT_TRUE(std::regex_match(n, std::regex("zcNapper      \\| 40 \\| runable  \\(\\?\\)\\|" + number + number + stack)))
      << n;

  std::string const cyclicHead =
      "\n              | sched | worst | best  | fault\n"
      "cyclictask:   |  [ms] | cycle | cycle | count\n" +
      std::string(45, '-') + "\n";
  EXPECT_TRUE(Contains(r.text, cyclicHead)) << r.text;
  struct Period {
    char const* name;
    char const* shown;
  } const periods[] = {
      {"zcCycle8      |", "  8.000 |"},
      {"zcCycle50     |", "  50.00 |"},
      {"zcCycle500    |", "  500.0 |"},
      {"zcCycle1000   |", "   1000 |"},
  };
  // Search only from the cyclic table's header on, so LineOf finds each cyclic task's row there,
  // not a same-named row above it.
  std::string const cyclic = r.text.substr(r.text.find(cyclicHead));
  for (Period const& p : periods) {
    std::string l = LineOf(cyclic, p.name);
    // Column 15 follows the 14-character name field and its '|'. For "zcCycle8", l.substr(15, 8)
    // must equal " 8.000 |", which is the shown text with its first space dropped.
    EXPECT_EQ(l.substr(15, 8), std::string(p.shown).substr(1)) << l;
    EXPECT_TRUE(std::regex_match(l.substr(15), std::regex(number + number + number + " +[0-9]+"))) << l;
  }
  EXPECT_TRUE(Contains(r.text, "\nprocess cpu usage = ")) << r.text;
  // The output ends with an empty line.
  EXPECT_EQ(r.text.substr(r.text.size() - 2), "\n\n");

  Result reset = RunText("task reset");
  EXPECT_EQ(reset.code, CMD_OK);
  EXPECT_EQ(reset.text, "Statistics cleared\n");
}

TEST_F(TaskTest, StackTraceOfOneThreadChosenByName) {
  Waiter one("zcTraceOne", 2);
  Waiter two("zcTraceTwo", 3);

  Result none = RunText("task st zcNobody*");
  EXPECT_EQ(none.code, CMD_OK);
  EXPECT_EQ(none.text, "no task matching 'zcNobody*' found\n");

  // Several: the numbered list, the question, and an answer read from the
  // session's input that chooses none of them.
  for (char const* bad : {"3\n", "0\n", "x\n", ""}) {
    In answer(bad);
    Out out;
    EXPECT_EQ(Exec("task st zcTrace*", out.get(), answer.get()), CMD_OK);
    std::vector<std::string> lines = Lines(out.Text());
    // Four lines: the heading, two numbered tasks, and the prompt, which has no line end, so the
    // error follows it on the same line.
    ASSERT_EQ(lines.size(), 4u) << out.Text();
    EXPECT_EQ(lines[0], "multiple tasks matches 'zcTrace*'");
    std::smatch m;
    // The two tasks may be listed in either order, so each number's name is read and its priority
    // checked against that name.
    std::regex item("([12])\\) (zcTrace(One|Two)) \\(pri = ([23])\\)");
    std::string names[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(std::regex_match(lines[1 + i], m, item)) << lines[1 + i];
      EXPECT_EQ(m[1], std::to_string(i + 1));
      names[i] = m[2];
      EXPECT_EQ(m[4], names[i] == "zcTraceOne" ? "2" : "3");
    }
    EXPECT_NE(names[0], names[1]);
    EXPECT_EQ(lines[3], "please input task number:selection error") << bad;
  }

  // The user-mode emulator cannot take back-traces of other threads.
  if (getenv("ZEL_UNDER_QEMU")) return;
  // The upper-case name still matches, and a single match is traced at once without asking.
  Result single = RunText("task st ZCTRACEONE");   // case ignored
  EXPECT_EQ(single.code, CMD_OK);
  EXPECT_EQ(single.text.rfind("\nPrinting stack-trace of task 'zcTraceOne'\n\n", 0), 0u) << single.text;
  EXPECT_GT(single.text.size(), 45u);

  In answer("2\n");
  Out out;
  EXPECT_EQ(Exec("task st zcTrace*", out.get(), answer.get()), CMD_OK);
  std::vector<std::string> lines = Lines(out.Text());
  ASSERT_GE(lines.size(), 6u) << out.Text();
  // Both names have 10 characters: after "N) ", substr(3, 10) is exactly the name listed second.
  std::string second = lines[2].substr(3, 10);
  EXPECT_EQ(lines[3], "please input task number:");
  EXPECT_EQ(lines[4], "Printing stack-trace of task '" + second + "'") << out.Text();
}

}  // namespace
