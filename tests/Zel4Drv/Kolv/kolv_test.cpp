// The Kolv unit's frames, its manager's names and the receive step of the
// unit's link.
#include <cmath>
#include <cstring>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "CAN/can.h"
#include "OS/alarm.h"
#include "OS/linuxhlp.h"
#include "OS/log.h"
#include "Zel4Drv/Kolv/kolv.h"
#include "Zel4Drv/Kolv/kolvframes.h"
#include "Zel4Drv/Kolv/kolvmanager.h"
#include "tests/support/log_records.h"
#include "tests/support/wait_until.h"

namespace {

using namespace kolv;

std::vector<uint8_t> Bytes(const CAN_MESSAGE& m) { return std::vector<uint8_t>(m.data, m.data + m.length); }

CAN_MESSAGE Msg(uint32_t id, std::vector<uint8_t> data) {
  CAN_MESSAGE m;
  m.id = id;
  m.length = static_cast<uint8_t>(data.size());
  if (!data.empty()) memcpy(m.data, data.data(), data.size());
  return m;
}

TEST(KolvFrames, CommandsCarryTheirBytes) {
  struct Case {
    const char* what;
    CAN_MESSAGE m;
    uint32_t id;
    std::vector<uint8_t> bytes;
  };
  const uint16_t set[3] = {2500, 0xFFFF, 0};
  const uint8_t errors[6] = {1, 2, 3, 4, 5, 6};
  const Case cases[] = {
      {"reset", Message(kReset), 593, {0x20, 0x22}},
      {"initialise", Message(kInitialise), 593, {0x20, 0x28, 0x03, 0x00}},
      {"interval", IntervalFirst(16), 641, {0x00, 0x00, 16, 0x00}},
      {"interval rate", IntervalSecond(16), 641, {0x03, 0x00, 25}},
      {"regulation mode", RegulationMode(2, true), 641, {0x01, 0x00, 2, 1}},
      {"integration mode", IntegrationMode(1, 3), 593, {0x30, 0x00, 1, 3}},
      {"init status", ChannelInitStatus(0), 593, {0x10, 0x0A, 0}},
      {"acknowledge", AckErrors(errors), 593, {0x21, 0x24, 1, 2, 3, 4, 5, 6}},
      {"watchdog", Watchdog(), 611, {}},
      {"set values", SetValues(set), 353, {0xC4, 0x09, 0xFF, 0xFF, 0x00, 0x00}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.m.id, c.id) << c.what;
    EXPECT_EQ(Bytes(c.m), c.bytes) << c.what;
  }
}

TEST(KolvFrames, AReplyMustComeOnTheNextIdAndRepeatTheRequest) {
  const CAN_MESSAGE request = ChannelInitStatus(2);   // 593: 10 0A 02
  struct Case {
    CAN_MESSAGE reply;
    bool taken;
  };
  const Case cases[] = {
      {Msg(594, {0x10, 0x0A, 0x02, 0x01}), true},
      {Msg(594, {0x10, 0x0A}), true},                // compares the shorter length
      {Msg(594, {0x10, 0x0A, 0x01, 0x01}), false},   // another channel
      {Msg(595, {0x10, 0x0A, 0x02, 0x01}), false},
      {Msg(593, {0x10, 0x0A, 0x02, 0x01}), false},
      {Msg(642, {0x10, 0x0A, 0x02}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsReplyTo(request, c.reply), c.taken) << c.reply.id << " " << int(c.reply.data[2]);
}

TEST(KolvFrames, FramesTooShortForWhatTheyCarryAreBad) {
  struct Case {
    CAN_MESSAGE m;
    Frame kind;
  };
  const Case cases[] = {
      {Msg(112, {1, 2, 3, 4, 5, 6}), Frame::Sensors},
      {Msg(112, {1, 2, 3, 4}), Frame::Bad},
      {Msg(114, {1, 2, 3, 4, 5, 6}), Frame::DiffSensors},
      {Msg(128, {0, 0, 1, 0, 0, 0, 0, 0}), Frame::Errors},
      {Msg(128, {0, 0, 1}), Frame::Bad},
      {Msg(130, {1, 2, 3, 4, 5, 6, 7, 8}), Frame::Registers1},
      {Msg(132, {1, 2, 3, 4}), Frame::Bad},
      {Msg(594, {0x20, 0x25, 0xE8, 0x03, 0x58, 0x1B}), Frame::Pressure},
      {Msg(594, {0x20, 0x25, 0xE8, 0x03}), Frame::Bad},
      {Msg(594, {0x21, 0x00, 2, 0, 15, 0}), Frame::Reply},
      {Msg(642, {}), Frame::Reply},
      {Msg(626, {1}), Frame::Reply},
      {Msg(118, {1}), Frame::Ignored},
      {Msg(0x7F, {1, 2}), Frame::Bad},
  };
  for (const Case& c : cases) EXPECT_EQ(Classify(c.m), c.kind) << c.m.id << "/" << int(c.m.length);
}

TEST(KolvFrames, PressuresInBarAndPsi) {
  EXPECT_EQ(PressureToRaw(2.5, true), 2500);
  EXPECT_EQ(PressureToRaw(30.0, false), 2068);        // 30 psi, truncated
  EXPECT_DOUBLE_EQ(PressureFromRaw(2068, false), 2068 / 68.94757);
  EXPECT_DOUBLE_EQ(PressureFromRaw(-500, true), -0.5);
  // Beyond the word: the nearest end, also in psi; no number: 0.
  EXPECT_EQ(PressureToRaw(40.0, true), 32767);
  EXPECT_EQ(PressureToRaw(-40.0, true), -32768);
  EXPECT_EQ(PressureToRaw(1000.0, false), 32767);
  EXPECT_EQ(PressureToRaw(-1000.0, false), -32768);
  EXPECT_EQ(PressureToRaw(NAN, true), 0);
  EXPECT_DOUBLE_EQ(BarToUnit(8.0, false), 8000 / 68.94757);
  EXPECT_DOUBLE_EQ(TemperatureFromRaw(253, true), 25.3);
  EXPECT_DOUBLE_EQ(TemperatureFromRaw(100, false), 50.0);
  EXPECT_DOUBLE_EQ(VoltageFromRaw(2400), 24.0);
}

TEST(KolvFrames, UnitErrorBits) {
  uint8_t area[22] = {};
  EXPECT_EQ(LowestUnitError(area), -1);
  area[1] = 0x10;   // bit 12
  area[2] = 0x80;   // bit 23
  EXPECT_EQ(LowestUnitError(area), 12);
  EXPECT_STREQ(UnitErrorText(12), "ref sensor def");
  EXPECT_STREQ(UnitErrorText(23), "cal math err");
  EXPECT_STREQ(UnitErrorText(0), "undef");
  EXPECT_STREQ(UnitErrorText(24), "undef");
}

TEST(KolvManager, NamesOutsideTheRangesMakeNothing) {
  using Kind = KolvManager::Kind;
  struct Case {
    const char* name;
    unsigned port;
    bool ok;
    Kind kind;
    unsigned n;
  };
  const Case cases[] = {
      {"can2/Kolv1", 2, true, Kind::Unit, 0},
      {"CAN2/KOLV1", 2, true, Kind::Unit, 0},
      {"Kolv1", 2, true, Kind::Unit, 0},
      {"Kolv1/IP3", 2, true, Kind::Ip, 3},
      {"can2/Kolv1/PS1", 2, true, Kind::Ps, 1},
      {"can2/Kolv1/DPS2", 2, true, Kind::Dps, 2},
      {"can3/Kolv1/IP1", 3, true, Kind::Ip, 1},
      {"Kolv1", 3, false, Kind::Unit, 0},              // the port may be left out only for 2
      {"can3/Kolv1", 2, false, Kind::Unit, 0},
      {"can70000/Kolv1", 2, false, Kind::Unit, 0},
      {"can4294967298/Kolv1", 2, false, Kind::Unit, 0},   // 2 beyond 32 bits
      {"can/Kolv1", 2, false, Kind::Unit, 0},
      {"can2Kolv1", 2, false, Kind::Unit, 0},
      {"can2/Kolv12", 2, false, Kind::Unit, 0},
      {"can2/Kolv1/IP0", 2, false, Kind::Unit, 0},
      {"can2/Kolv1/IP4", 2, false, Kind::Unit, 0},
      {"can2/Kolv1/PS4", 2, false, Kind::Unit, 0},
      {"can2/Kolv1/DPS3", 2, false, Kind::Unit, 0},
      {"can2/Kolv1/IP1x", 2, false, Kind::Unit, 0},
      {"can2/Kolv1/IP", 2, false, Kind::Unit, 0},
      {"can2/Kolv1/IP99999999999", 2, false, Kind::Unit, 0},
      {"can2/Kolv1/", 2, false, Kind::Unit, 0},
  };
  for (const Case& c : cases) {
    Kind kind = Kind::Unit;
    unsigned n = 99;
    EXPECT_EQ(KolvManager::ParseName(c.name, c.port, "Kolv1", &kind, &n), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(kind, c.kind) << c.name;
      EXPECT_EQ(n, c.n) << c.name;
    }
  }
}

// A manager whose factory hands out no controller (another manager owns
// the second controller) makes nothing, and asks only once.
TEST(KolvManager, WithoutAControllerNothingIsMade) {
  static int asked = 0;
  KolvManager manager(7, "KolvN", [](LED**, LED**) -> CAN_CONTROLLER* {
    ++asked;
    return nullptr;
  });
  EXPECT_EQ(manager.Create(dstr("can7/KolvN")), nullptr);
  EXPECT_EQ(manager.Create(dstr("can7/KolvN/IP1")), nullptr);
  EXPECT_EQ(manager.Unit(), nullptr);
  EXPECT_EQ(asked, 1);
  ZelFxDevManager::ListRemove(&manager);
}

// A controller with nothing on it: reads wait until it is closed.
class QuietController : public CAN_CONTROLLER {
 public:
  QuietController() : CAN_CONTROLLER("quiet") { Publish(); }
  void set_baudrate(CAN_BAUD_RATE) override {}
  bool Read(CAN_MESSAGE&, int32_t timeoutMs) override {
    closed.Wait(timeoutMs < 0 ? 1000 : timeoutMs);
    return false;
  }
  bool Write(const CAN_MESSAGE&) override { return true; }
  void Close() override { closed.Signal(); }
  const char* ErrorMessage(uint8_t code) override { return code == CAN_ERROR_READ ? "read error" : "driver error"; }

 private:
  Semaphore closed{0, 1};
};

// What the link logs for records that are not frames: a time-out nothing;
// the five controller error frames after the link was lost nothing, the
// sixth its text; a controller that cannot read once.
TEST(KolvLink, TimeOutsAndTheFirstErrorFramesAreNotLogged) {
  zeltest::LogRecords log;
  log.Forget();
  QuietController controller;
  Kolv unit(dstr("can9/KolvT"), 9, "KolvT", controller, nullptr, nullptr);
  const CAN_MESSAGE driverError = Msg(CAN_PSEUDO_ERROR, {CAN_ERROR_DRIVER, 0x04});
  const CAN_MESSAGE readError = Msg(CAN_PSEUDO_ERROR, {CAN_ERROR_READ, 5});
  const CAN_MESSAGE sensors = Msg(112, {0xC4, 0x09, 0, 0, 0, 0});
  unit.Received(&sensors);             // online
  EXPECT_EQ(unit.CommState(), 1);
  for (int i = 0; i < 20; ++i) unit.Received(nullptr);   // an idle link
  EXPECT_EQ(unit.CommState(), 0);
  for (int i = 0; i < 5; ++i) unit.Received(&driverError);
  Log::Flush(10000);
  EXPECT_EQ(log.Count("Can#"), 0);
  unit.Received(&driverError);
  EXPECT_TRUE(log.WaitCount("driver error (4)", 1));
  for (int i = 0; i < 10; ++i) unit.Received(&readError);
  EXPECT_TRUE(log.WaitCount("read error (5)", 1));
  Log::Flush(10000);
  EXPECT_EQ(log.Count("read error (5)"), 1);
  // Frames again: the next failure is said again, once.
  unit.Received(&sensors);
  unit.Received(&readError);
  unit.Received(&readError);
  EXPECT_TRUE(log.WaitCount("read error (5)", 2));
  Log::Flush(10000);
  EXPECT_EQ(log.Count("read error (5)"), 2);
  EXPECT_EQ(unit.SensorRaw(false, 0), 0) << "sensor words kept after the link was lost";
}

TEST(KolvLink, FramesAreStoredOnlyWhenWhole) {
  QuietController controller;
  Kolv unit(dstr("can8/KolvS"), 8, "KolvS", controller, nullptr, nullptr);
  const CAN_MESSAGE whole = Msg(112, {0xC4, 0x09, 0x28, 0x0A, 0x8C, 0x0A});
  const CAN_MESSAGE shorter = Msg(112, {0x0F, 0x27, 0x0F, 0x27});
  const CAN_MESSAGE report = Msg(594, {0x20, 0x25, 0xE8, 0x03, 0x58, 0x1B});
  const CAN_MESSAGE shortReport = Msg(594, {0x20, 0x25, 0x0F, 0x27});
  unit.Received(&whole);
  unit.Received(&shorter);
  unit.Received(&report);
  unit.Received(&shortReport);
  EXPECT_EQ(unit.SensorRaw(false, 0), 2500);
  EXPECT_EQ(unit.SensorRaw(false, 2), 2700);
  double supply = 0.0;
  ASSERT_TRUE(unit.Read(Kolv::kSigSupplyPress, &supply));
  EXPECT_DOUBLE_EQ(supply, 6.0);
  // A read while the unit is not up is refused, not answered with 0.
  double temp = 0.0;
  EXPECT_FALSE(unit.Read(Kolv::kSigBoardTemp, &temp));
}

// A controller on which the unit answers each command late, after a stray
// reply that answers nothing asked.
class LateController : public QuietController {
 public:
  std::atomic<Kolv*> unit{nullptr};
  bool Write(const CAN_MESSAGE& m) override {
    // Only the temperature request (the link task's own reset goes by).
    if (m.id != 593 || m.data[0] != 0x10 || m.data[1] != 0x04 || unit == nullptr) return true;
    unit.load()->Dispatch(Msg(594, {0x55, 0x55, 1, 2}));
    CAN_MESSAGE answer = m;
    answer.id = 594;
    answer.length = 6;
    answer.data[2] = 253;   // 25.3 degrees
    answer.data[3] = 0;
    if (late.joinable()) late.join();
    late = std::thread([this, answer] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      unit.load()->Dispatch(answer);
    });
    return true;
  }
  // Waits for the late answer (before the unit goes).
  void Join() {
    if (late.joinable()) late.join();
  }
  ~LateController() override { Join(); }

 private:
  std::thread late;
};

TEST(KolvLink, AStrayReplyDoesNotFailTheCommand) {
  LateController controller;
  Kolv unit(dstr("can6/KolvL"), 6, "KolvL", controller, nullptr, nullptr);
  controller.unit = &unit;
  const CAN_MESSAGE sensors = Msg(112, {0, 0, 0, 0, 0, 0});
  unit.Received(&sensors);   // online
  double temp = 0.0;
  const bool read = unit.Read(Kolv::kSigBoardTemp, &temp);
  controller.Join();
  controller.unit = nullptr;
  EXPECT_TRUE(read);
  EXPECT_DOUBLE_EQ(temp, 25.3);
}

// A busy unit: it answers every command, each after a pause, from a
// thread of its own as the bus would, and counts them.
class SlowUnitController : public QuietController {
 public:
  explicit SlowUnitController(int delayMs) : delay(delayMs) {}
  ~SlowUnitController() override { Stop(); }
  std::atomic<Kolv*> unit{nullptr};
  std::atomic<int> commands{0};
  std::atomic<int> acks{0};
  std::atomic<int> setUps[3] = {};   // init status asked, by channel
  bool Write(const CAN_MESSAGE& m) override {
    if ((m.id != 593 && m.id != 641) || unit == nullptr) return true;
    // The pressure request is answered with a report, not as a command.
    if (m.id == 593 && m.data[0] == 0x20 && m.data[1] == 0x25) return true;
    ++commands;
    if (m.id == 593 && (m.data[1] == 0x24)) ++acks;
    if (m.id == 593 && m.data[0] == 0x10 && m.data[1] == 0x0A && m.data[2] < 3) ++setUps[m.data[2]];
    CAN_MESSAGE answer = m;
    answer.id = m.id + 1;
    std::lock_guard<Mutex> g(mx);
    answers.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), answer});
    return true;
  }
  // Ends the answering thread (before the unit goes).
  void Stop() {
    stop = true;
    if (answering.joinable()) answering.join();
  }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    CAN_MESSAGE answer;
  };
  const int delay;
  Mutex mx;
  std::vector<Due> answers;   // under mx, in the order they are due
  std::atomic<bool> stop{false};
  std::thread answering{[this] {
    while (!stop) {
      std::vector<CAN_MESSAGE> now;
      {
        std::lock_guard<Mutex> g(mx);
        while (!answers.empty() && answers.front().at <= std::chrono::steady_clock::now()) {
          now.push_back(answers.front().answer);
          answers.erase(answers.begin());
        }
      }
      for (const CAN_MESSAGE& a : now)
        if (Kolv* u = unit.load()) u->Dispatch(a);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }};
};

// Runs the unit job as its level would, the supervision arming it every
// 100 ms, and the high level every hiEveryMs, until done() or seconds
// passed; before each pass each() runs. The longest pass of the unit job's
// level, in ms.
template <class Done, class Each>
double DriveJob(Kolv& unit, Done done, Each each, int hiEveryMs = 1, int seconds = 10) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  auto nextHi = Clock::now(), nextArm = Clock::now();
  double longest = 0.0;
  while (!done() && Clock::now() < end) {
    each();
    if (Clock::now() >= nextArm) {
      static_cast<AlarmJob&>(unit).Set(linuxHlpClockMs(), 1);
      nextArm = Clock::now() + std::chrono::milliseconds(Kolv::kCheckPeriodMs);
    }
    if (Clock::now() >= nextHi) {
      AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs());
      nextHi = Clock::now() + std::chrono::milliseconds(hiEveryMs);
    }
    const auto start = Clock::now();
    AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs());
    longest = std::max(longest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return longest;
}

// A unit that answers each command 95 ms late (the reply's wait is 100 ms),
// with error reports (unit bits, CAN registers, an init error on every
// channel) coming all the while: no run of the unit job waits for the
// unit, so none comes near the job's budget; the unit is still brought up,
// the errors acknowledged, and the channels flagged by the reports set up
// in turn with the errors.
TEST(KolvJob, ALateUnitHoldsNoRunAndTheStepsTakeTurns) {
  AlarmJob::ManualDispatch(true);
  SlowUnitController controller(95);
  Kolv unit(dstr("can5/KolvB"), 5, "KolvB", controller, nullptr, nullptr);
  KolvIp ip1(dstr("can5/KolvB/IP1"), unit, 1), ip2(dstr("can5/KolvB/IP2"), unit, 2),
      ip3(dstr("can5/KolvB/IP3"), unit, 3);
  KolvIp* ips[] = {&ip1, &ip2, &ip3};
  for (unsigned n = 1; n <= 3; ++n) unit.AttachIp(n, ips[n - 1]);
  controller.unit = &unit;
  const CAN_MESSAGE sensors = Msg(112, {0, 0, 0, 0, 0, 0});
  const CAN_MESSAGE errors = Msg(128, {0, 0, 0xFF, 0x3F, 0, 0x10, 0x10, 0x10});
  const CAN_MESSAGE registers = Msg(130, {1, 0, 2, 0, 3, 0, 4, 0});
  unit.Received(&sensors);   // online
  // The bring-up: the reporting interval, the initialisation, the version.
  double longest = DriveJob(unit, [&] { return unit.Ready(); }, [] {});
  EXPECT_TRUE(unit.Ready());
  EXPECT_GE(controller.commands.load(), 4);
  auto flagged = [&] { return ip1.NeedsInit() || ip2.NeedsInit() || ip3.NeedsInit(); };
  // The flood: a report every 10 ms for 3 s.
  auto reports = std::chrono::steady_clock::now();
  const auto floodEnd = reports + std::chrono::seconds(3);
  longest = std::max(longest, DriveJob(unit, [&] { return std::chrono::steady_clock::now() >= floodEnd; }, [&] {
    if (std::chrono::steady_clock::now() < reports) return;
    unit.Dispatch(errors);
    unit.Dispatch(registers);
    reports += std::chrono::milliseconds(10);
  }));
  for (int ch = 0; ch < 3; ++ch) EXPECT_GT(controller.setUps[ch].load(), 0) << "channel " << ch + 1 << " never set up in the flood";
  EXPECT_GE(controller.acks.load(), 2) << "the errors were never acknowledged";
  // The reports stop: what they flagged is acknowledged and set up.
  longest = std::max(longest, DriveJob(unit, [&] {
    double state = -1.0;
    return !flagged() && unit.Read(Kolv::kSigErrState, &state) && state == 0.0;
  }, [] {}));
  EXPECT_FALSE(flagged()) << "channels still waiting for their set-up";
  double state = -1.0;
  EXPECT_TRUE(unit.Read(Kolv::kSigErrState, &state));
  EXPECT_EQ(state, 0.0);
  EXPECT_LT(longest, static_cast<double>(Kolv::kJobBudgetMs)) << "a run of the unit job held its level";
  controller.unit = nullptr;
  controller.Stop();
  for (unsigned n = 1; n <= 3; ++n) unit.AttachIp(n, nullptr);
  AlarmJob::ManualDispatch(false);
}

// A device read while the unit job's command is in flight waits for that
// command and is answered; the job's command is answered too (each reply
// goes to the command it repeats).
TEST(KolvJob, AReadAndTheJobShareTheLink) {
  AlarmJob::ManualDispatch(true);
  SlowUnitController controller(30);
  Kolv unit(dstr("can5/KolvR"), 5, "KolvR", controller, nullptr, nullptr);
  controller.unit = &unit;
  const CAN_MESSAGE sensors = Msg(112, {0, 0, 0, 0, 0, 0});
  unit.Received(&sensors);   // online
  std::atomic<int> reads{0}, answered{0};
  zeltest::WhilePassesRun(
      [&] {
        double v = 0.0;
        ++reads;
        if (unit.Read(Kolv::kSigSupply3V, &v)) ++answered;
      },
      [&](auto) { DriveJob(unit, [&] { return unit.Ready() && reads.load() >= 10; }, [] {}); });
  EXPECT_TRUE(unit.Ready());
  EXPECT_EQ(answered.load(), reads.load());
  controller.unit = nullptr;
  controller.Stop();
  AlarmJob::ManualDispatch(false);
}

// A unit that answers every command at once; the words of IP1 that the
// frames 353 carried, in order. The first `refuse` frames 353 cannot be
// written.
class RecordingController : public QuietController {
 public:
  std::atomic<Kolv*> unit{nullptr};
  std::atomic<int> refuse{0};
  bool Write(const CAN_MESSAGE& m) override {
    if (m.id == 353 && m.length == 6) {
      if (refuse.fetch_sub(1) > 0) return false;
      std::lock_guard<Mutex> g(mx);
      ip1.push_back(static_cast<uint16_t>(m.data[0] | m.data[1] << 8));
    } else if ((m.id == 593 || m.id == 641) && unit != nullptr) {
      CAN_MESSAGE answer = m;
      answer.id = m.id + 1;
      unit.load()->Dispatch(answer);
    }
    return true;
  }
  std::vector<uint16_t> Ip1() {
    std::lock_guard<Mutex> g(mx);
    return ip1;
  }

 private:
  Mutex mx;
  std::vector<uint16_t> ip1;
};

// The set values of a channel's initialisation, 0 and then off, each reach
// the unit before the channel's own value (0, enabled) follows, although
// the trigger's job level runs only every 20 ms, as on a busy machine. A
// frame that could not be written fails the step, which the next run does
// again: no value counts as sent that did not leave.
TEST(KolvJob, EachSetValueOfAChannelsInitialisationLeavesHoweverLateTheTriggerRuns) {
  AlarmJob::ManualDispatch(true);
  for (const int refused : {0, 1, 2}) {
    SCOPED_TRACE(testing::Message() << refused << " frames 353 refused");
    RecordingController controller;
    controller.refuse = refused;
    Kolv unit(dstr("can3/KolvI"), 3, "KolvI", controller, nullptr, nullptr);
    KolvIp ip1(dstr("can3/KolvI/IP1"), unit, 1);
    unit.AttachIp(1, &ip1);
    controller.unit = &unit;
    const CAN_MESSAGE sensors = Msg(112, {0xC4, 0x09, 0, 0, 0, 0});
    unit.Received(&sensors);   // the unit answers
    DriveJob(unit, [&] { return unit.Ready() && !ip1.NeedsInit(); }, [] {}, 20);
    EXPECT_FALSE(ip1.NeedsInit());
    DriveJob(unit, [&] { return controller.Ip1().size() >= 3; }, [] {}, 20);
    EXPECT_EQ(controller.Ip1(), (std::vector<uint16_t>{0, kChannelOff, 0}));
    controller.unit = nullptr;
    unit.AttachIp(1, nullptr);
  }
  AlarmJob::ManualDispatch(false);
}

// An answering unit is brought up by the supervision's next pass whatever
// was looked up: the unit alone or a sensor (no channel), or a channel.
// Once it is up with nothing left to do, the supervision leaves the job be.
TEST(KolvJob, AnAnsweringUnitIsBroughtUpWhateverChannelsItHas) {
  AlarmJob::ManualDispatch(true);
  for (const bool withChannel : {false, true}) {
    SCOPED_TRACE(withChannel ? "with IP1" : "without a channel");
    SlowUnitController controller(25);
    Kolv unit(dstr("can4/KolvU"), 4, "KolvU", controller, nullptr, nullptr);
    KolvIp ip1(dstr("can4/KolvU/IP1"), unit, 1);
    if (withChannel) unit.AttachIp(1, &ip1);
    controller.unit = &unit;
    const CAN_MESSAGE sensors = Msg(112, {0xC4, 0x09, 0, 0, 0, 0});
    unit.Received(&sensors);   // the unit answers
    unit.CheckState(Kolv::kCheckPeriodMs);
    EXPECT_TRUE(unit.Armed()) << "the unit job was not armed for an answering unit";
    // The bring-up, then the channel's set-up, each reply arming the job
    // again; then the supervision's passes find nothing left to do.
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < end && (!unit.Ready() || (withChannel && ip1.NeedsInit()) || unit.Armed())) {
      AlarmTask::RunDue(AlarmJobPriHi, linuxHlpClockMs());
      AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs());
      if (!unit.Armed()) unit.CheckState(Kolv::kCheckPeriodMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(unit.Ready());
    EXPECT_TRUE(unit.Connected());
    EXPECT_FALSE(withChannel && ip1.NeedsInit());
    EXPECT_FALSE(unit.Armed()) << "the job armed with nothing to do";
    controller.unit = nullptr;
    controller.Stop();
    unit.AttachIp(1, nullptr);
  }
  AlarmJob::ManualDispatch(false);
}


// A unit that answers every command at once but the temperature request,
// which it answers only once asked to.
class SilentReadController : public QuietController {
 public:
  std::atomic<Kolv*> unit{nullptr};
  std::atomic<bool> answerReads{false};
  std::atomic<int> readsSent{0};
  bool Write(const CAN_MESSAGE& m) override {
    if ((m.id != 593 && m.id != 641) || unit == nullptr) return true;
    if (m.id == 593 && m.data[0] == 0x20 && m.data[1] == 0x25) return true;
    const bool read = m.id == 593 && m.data[0] == 0x10 && m.data[1] == 0x04;
    if (read) ++readsSent;
    if (read && !answerReads) return true;
    CAN_MESSAGE answer = m;
    answer.id = m.id + 1;
    unit.load()->Dispatch(answer);
    return true;
  }
};

// The unit job finds a read holding the slot and waits for it; the channel
// it was to set up goes meanwhile, so its work ends without a command.
// Later reads are not held back by a wish of the job that is gone.
TEST(KolvJob, AChannelGoneWhileTheJobWaitsForTheSlotHoldsNoLaterRead) {
  AlarmJob::ManualDispatch(true);
  linuxHlpClockManual(true, clock_ns());
  SilentReadController controller;
  {
    Kolv unit(dstr("can7/KolvG"), 7, "KolvG", controller, nullptr, nullptr);
    KolvIp ip1(dstr("can7/KolvG/IP1"), unit, 1);
    controller.unit = &unit;
    AlarmJob& job = unit;
    const CAN_MESSAGE sensors = Msg(112, {0xC4, 0x09, 0, 0, 0, 0});
    unit.Received(&sensors);   // the unit answers
    job.Set(linuxHlpClockMs());
    AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs());
    ASSERT_TRUE(unit.Ready());
    unit.AttachIp(1, &ip1);
    // A read in flight, unanswered; the job wants the slot for IP1's set-up.
    std::atomic<bool> first{true};
    std::thread reader([&] {
      double temp = 0.0;
      first = unit.Read(Kolv::kSigBoardTemp, &temp);
    });
    ASSERT_TRUE(zeltest::WaitUntil([&] { return controller.readsSent.load() == 1; }));
    job.Set(linuxHlpClockMs());
    AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs());
    unit.AttachIp(1, nullptr);
    // The read's wait runs out; the job runs and finds its channel gone.
    linuxHlpClockAdvanceMs(kReplyWaitMs + 1);
    reader.join();
    EXPECT_FALSE(first.load());
    AlarmTask::RunDue(AlarmJobPriMed, linuxHlpClockMs());
    // The next read is sent and answered, without a wait in between.
    controller.answerReads = true;
    std::atomic<bool> done{false}, second{false};
    std::thread later([&] {
      double temp = 0.0;
      second = unit.Read(Kolv::kSigBoardTemp, &temp);
      done = true;
    });
    for (int ms = 0; ms < 1000 && !done.load(); ++ms) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      linuxHlpClockAdvanceMs(1);
    }
    later.join();
    EXPECT_TRUE(second.load());
    EXPECT_EQ(controller.readsSent.load(), 2) << "the later read was held back";
    controller.unit = nullptr;
  }
  linuxHlpClockManual(false);
  AlarmJob::ManualDispatch(false);
}

}  // namespace
