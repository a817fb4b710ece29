// The DeviceNet shell commands: "can" over a controller whose counters and
// filters the test sets, and "state", "who" and "devnet" between two nodes
// of the system on one simulated bus (both stacks in this process).
#include "DEVNET/dncmds.h"

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CAN/can.h"
#include "DEVNET/connection.h"
#include "DEVNET/devicenet.h"
#include "DEVNET/devnet.h"
#include "DEVNET/identity.h"
#include "OS/alarm.h"
#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "tests/DEVNET/dn_fixture.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/shell_line.h"
#include "tests/support/wait_until.h"

namespace dncmds_test {

using dntest::Bytes;

// A shell line made at run time, its result code and its whole output.
struct LineCase {
  std::string line;
  int code;
  std::string text;
};

void ExpectLines(std::initializer_list<LineCase> cases) {
  for (LineCase const& c : cases) {
    zeltest::MemOut out;
    EXPECT_EQ(zeltest::RunLine(c.line, nullptr, out.get()), c.code) << c.line;
    EXPECT_EQ(out.Text(), c.text) << c.line;
  }
}

// ------------------------------------------------------------------ devnet values

TEST(DevNetCmdValue, ValueWordsGiveTheirBytesLittleEndian) {
  struct Case {
    char const* word;
    bool ok;
    Bytes bytes;   // attribute 7, then the value
  };
  Case const cases[] = {
      {"0x0044", true, {7, 0x44, 0x00}},
      {"68", true, {7, 68}},
      {"0x44", true, {7, 0x44}},
      {"0x12345678", true, {7, 0x78, 0x56, 0x34, 0x12}},
      {"255", true, {7, 0xFF}},
      {"256", true, {7, 0x00, 0x01}},
      {"65535", true, {7, 0xFF, 0xFF}},
      {"65536", true, {7, 0x00, 0x00, 0x01, 0x00}},
      {"4294967295", true, {7, 0xFF, 0xFF, 0xFF, 0xFF}},
      // An odd number of hex digits is refused, never cut.
      {"0x044", false, {}},
      {"0x4", false, {}},
      // Three or more than four bytes have no attribute size.
      {"0x123456", false, {}},
      {"0x1234567890", false, {}},
      {"4294967296", false, {}},
      {"0x", false, {}},
      {"0x4G", false, {}},
      {"-1", false, {}},
      {"12ab", false, {}},
  };
  for (Case const& c : cases) {
    DevNetCmd::Attribute a;
    EXPECT_EQ(DevNetCmd::ParseValue(c.word, 7, &a), c.ok) << c.word;
    if (c.ok) {
      EXPECT_EQ(Bytes(a.buffer, a.buffer + a.length), c.bytes) << c.word;
    }
  }
}

// ------------------------------------------------------------------ node search answers

TEST(DmCb, AnswersGiveVendorAndSerialNumber) {
  struct Case {
    char const* what;
    Bytes frame;
    bool accepted;
    uint16_t vendor;
    uint32_t serial;
  };
  Case const cases[] = {
      {"response", {0x81, 0xA5, 0x03, 0x44, 0x33, 0x22, 0x11}, true, 0x03A5, 0x11223344},
      {"short answer", {0x04, 0x03, 0x02, 0x01}, true, dm_cb::kShortAnswerVendor, 0x01020304},
      {"request of another node", {0x01, 0xA5, 0x03, 0x44, 0x33, 0x22, 0x11}, false, dm_cb::kNoAnswer, 0},
      {"other length", {0x81, 0xA5, 0x03}, false, dm_cb::kNoAnswer, 0},
  };
  for (Case const& c : cases) {
    dm_cb answers;
    EXPECT_EQ(answers.Include(9, c.frame.data(), static_cast<uint8_t>(c.frame.size())), c.accepted) << c.what;
    EXPECT_EQ(answers.Vendor(9), c.vendor) << c.what;
    if (c.accepted) {
      EXPECT_EQ(answers.Serial(9), c.serial) << c.what;
    }
    EXPECT_EQ(answers.Vendor(8), dm_cb::kNoAnswer) << c.what;
  }
  // A later frame that is no answer clears what an earlier one gave.
  dm_cb answers;
  uint8_t const response[] = {0x81, 0xA5, 0x03, 1, 2, 3, 4};
  answers.Include(9, response, 7);
  answers.Include(9, response, 3);
  EXPECT_EQ(answers.Vendor(9), dm_cb::kNoAnswer);
}

// ------------------------------------------------------------------ can

// A controller that keeps some counters only, and a hardware filter that
// lets all ids through or none.
class FakeController final : public CAN_CONTROLLER {
 public:
  explicit FakeController(bool hardwareAll) : CAN_CONTROLLER("fake"), hardwareAll(hardwareAll) { Publish(); }
  void set_baudrate(CAN_BAUD_RATE) override {}
  bool Read(CAN_MESSAGE&, int32_t) override { return false; }
  bool Write(CAN_MESSAGE const&) override { return true; }
  void GetStatistics(CAN_STAT& s) override {
    s.interrupt_count = 7 * kept;
    s.rx_frames = 5 * kept;
    s.rx_lost = 0;
    s.tx_first = 3 * kept;
    s.tx_max_level = 2 * kept;
  }
  void ResetStatistics() override { kept = 0; }
  void DumpRegisters(FILE* f) override { fprintf(f, "regs of fake\n"); }
  bool is_receiving(uint32_t) override { return hardwareAll; }

 private:
  bool hardwareAll;
  uint32_t kept = 1;
};

TEST(CanCmd, StatisticsFiltersAndRegistersPerController) {
  DeviceNetCmdInit();
  ExpectLines({{"can stat", CMD_OK, "No CAN controllers found.\n"}});
  FakeController open(true);
  FakeController closed(false);
  for (uint32_t id = 0; id <= 16; ++id) closed.set_receive_id(id);
  open.set_receive_id(0x407);
  std::string const n = std::to_string(open.Number());
  std::string const m = std::to_string(closed.Number());
  std::string const head = "CAN Controller " + n + ", 'fake':\n";
  std::string const head2 = "CAN Controller " + m + ", 'fake':\n";
  ExpectLines({
      {"can", CMD_ILLEGAL_PARAM, "Usage: can stat | clear | accept | dump [<idx>]\n"},
      // Counters the controller does not keep print no line.
      {"can stat " + n, CMD_OK,
       head +
           "\tInterrupt count   : 7\n"
           "\tReceive:\n"
           "\t\tLost Frame count: 0\n"
           "\t\tFrame count     : 5\n"
           "\tTransmit:\n"
           "\t\tFrame count     : 3\n"
           "\t\tMax buffer level: 2\n"},
      {"can accept " + n, CMD_OK,
       head +
           "(software) accepts the following can id's:\n"
           " 407\n"
           "Software accepts    1 id's\n"
           "Hardware accepts 2032 id's\n"
           "Hardware filter efficiency : 0.00 %\n"},
      // A new line after every 16 ids; a hardware filter narrower than the
      // software's is an error.
      {"can accept " + m, CMD_OK,
       head2 +
           "(software) accepts the following can id's:\n"
           " 000 001 002 003 004 005 006 007 008 009 00A 00B 00C 00D 00E 00F\n"
           " 010\n"
           "Software accepts   17 id's\n"
           "Hardware accepts    0 id's\n"
           "Hardware filter efficiency : 100.84 %\n"
           "\n** Error : Illegal hardware filter detected !\n"},
      {"can dump " + n, CMD_OK, head + "Registers:\nregs of fake\n"},
      {"can clear " + n, CMD_OK, head + "\tstatistics cleared\n"},
      {"can stat " + n, CMD_OK,
       head +
           "\tInterrupt count   : 0\n\tReceive:\n\t\tLost Frame count: 0\n\t\tFrame count     : 0\n"
           "\tTransmit:\n\t\tFrame count     : 0\n\t\tMax buffer level: 0\n"},
      {"can load " + n, CMD_ILLEGAL_PARAM, head + "Unknown parameter: 'load'\n"},
      {"can stat 77", CMD_ILLEGAL_PARAM, "can controller 77 not found\n"},
  });
  // Without a number: every controller, newest first.
  zeltest::MemOut all;
  EXPECT_EQ(zeltest::RunLine("can dump", nullptr, all.get()), CMD_OK);
  EXPECT_EQ(all.Text(), head2 + "Registers:\nregs of fake\n" + head + "Registers:\nregs of fake\n");
}

// ------------------------------------------------------------------ two nodes

// An application object of node B whose attribute 5 keeps the bytes set.
class ValueObject final : public ASC {
 public:
  static constexpr uint16_t kClass = 0x64;
  using ASC::ASC;
  Bytes value{0x2A};
  Bytes lastSet;
  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override {
    if (attribute != 5) return dn::kAttributeNotSupported;
    if (*length < value.size()) return dn::kReplyDataTooLarge;
    std::copy(value.begin(), value.end(), buffer);
    *length = static_cast<uint16_t>(value.size());
    return dn::kSuccess;
  }
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const* data, uint16_t length) override {
    if (attribute != 5) return dn::kAttributeNotSupported;
    lastSet.assign(data, data + length);
    return dn::kSuccess;
  }
};

class TwoNodes : public dntest::ManualTime {
 protected:
  void SetUp() override {
    dntest::ManualTime::SetUp();
    DeviceNetCmdInit();
    ASSERT_FALSE(scratch.path.empty());
    std::string const bus = scratch.path + "/bus";
    canA = std::make_unique<CanSockContr>(bus.c_str());
    canB = std::make_unique<CanSockContr>(bus.c_str());
    a = std::make_unique<Devnet>(paramsA, *canA, -1, true, LED::NoLed(), LED::NoLed(), LED::NoLed(),
                                 LED::NoLed(), 1);
    b = std::make_unique<Devnet>(paramsB, *canB, -1, true, LED::NoLed(), LED::NoLed(), LED::NoLed(),
                                 LED::NoLed(), 1);
    A = std::to_string(a->Number());
    B = std::to_string(b->Number());
  }
  void TearDown() override {
    CloseIdleConnection();
    b.reset();
    a.reset();
    canB.reset();
    canA.reset();
    dntest::ManualTime::TearDown();
  }

  // Steps the manual clock from deadline to deadline until both nodes are
  // on line, then leaves it: explicit messages wait on real time. Timed
  // jobs still run only when the test runs them.
  void GoOnLine() {
    auto online = [&](Devnet& s) {
      return s.DeviceNet().OnLine() && s.Connections().Link().NetworkState() != NETWORK_NOT_ON_LINE;
    };
    ASSERT_TRUE(zeltest::WaitUntil([&] {
      if (online(*a) && online(*b)) return true;
      int64_t ns;
      if (linuxHlpClockNextDeadline(&ns) && ns > clock_ns()) linuxHlpClockAdvance(ns - clock_ns());
      return false;
    }));
    linuxHlpClockManual(false);
  }
  // The "devnet" connection's idle time has passed.
  void CloseIdleConnection() { AlarmTask::RunDue(AlarmJobPriLo, linuxHlpClockMs() + IdleExpConn::kIdleCloseMs); }
  // The dynamic connections of a node (instances from 6 on).
  int DynamicConnections(Devnet& s) {
    std::lock_guard<Mutex> lock(s.Connections().ClassLock());
    int n = 0;
    for (uint16_t i = CONNECTION_C::kFirstDynamicInstance; i < 64; ++i) n += s.Connections().Connection(i) != nullptr;
    return n;
  }
  static std::string Run(std::string const& line, int* code = nullptr) {
    zeltest::MemOut out;
    int r = zeltest::RunLine(line, nullptr, out.get());
    if (code) *code = r;
    return out.Text();
  }

  ScratchDir scratch{"zel_dncmds_"};
  IONodeDeviceNetParam paramsA{DN_QAL_DEVICE, 3, 13, 0x043C, "ZEL"};
  IONodeDeviceNetParam paramsB{DN_QAL_DEVICE, 4, 2, 0x0105, "ZEL-B"};
  std::unique_ptr<CanSockContr> canA, canB;
  std::unique_ptr<Devnet> a, b;
  std::string A, B;
};

TEST_F(TwoNodes, StateShowsModuleNetworkAndConnectionStates) {
  std::string const offline = "Module Status (MS) : Standby\nNetwork Status (NS) : Offline\n";
  EXPECT_EQ(Run("state"), "\nDevicenet #" + A + " status\n" + offline + "\nDevicenet #" + B + " status\n" + offline);
  EXPECT_EQ(Run("who"), "Executing Who from Devicenet #" + A + " ..\nI am not Online\n" +
                            "Executing Who from Devicenet #" + B + " ..\nI am not Online\n");
  GoOnLine();
  a->Identity().SetOperational();
  b->Identity().SetMajorRecoverableFault();
  // A "devnet" request leaves an explicit connection open on both nodes.
  ASSERT_EQ(Run("devnet " + A + " 4 1 1 1"), " -> 0x03a5 (933)\n");
  std::string const conn = "ConnectionObject[6] state is : established\n";
  EXPECT_EQ(Run("state"), "\nDevicenet #" + A + " status\nModule Status (MS) : Operational\n" +
                              "Network Status (NS) : Connected\n" + conn + "\nDevicenet #" + B +
                              " status\nModule Status (MS) : Recoverable fault\n" +
                              "Network Status (NS) : Connected\n" + conn);
}

TEST_F(TwoNodes, WhoListsTheOtherNodesWithTheirIdentity) {
  GoOnLine();
  char serial[16];
  snprintf(serial, sizeof serial, "%.8lx", static_cast<unsigned long>(zelplat::Identity().serial));
  std::string const answerOfB = "- Product Vendor: ZEL\n- Serial Number : " + std::string(serial) + "\n";
  char codeB[32], codeA[32];
  std::string const nodeB = "\nNode with Mac Id 4:\n";
  std::string const nodeA = "\nNode with Mac Id 3:\n";
  std::string const idB = std::string("- Device Type   : QAL (ZEL Comm Interface)\n- Product Code  : ") +
                          Zereza_ProductCode(2, codeB, sizeof codeB) +
                          "\n- Version Number: 1.5\n- Product Name  : ZEL-B\n";
  std::string const idA = std::string("- Device Type   : QAL (ZEL Comm Interface)\n- Product Code  : ") +
                          Zereza_ProductCode(13, codeA, sizeof codeA) +
                          "\n- Version Number: 4.60\n- Product Name  : ZEL\n";
  std::string const answerOfA = answerOfB;   // one board serial in this process
  int code = -1;
  EXPECT_EQ(Run("who dm", &code), "Executing Who from Devicenet #" + A + " ..\n" + nodeB + answerOfB + idB +
                                      "My own Mac Id is 3\nFound 1 other node(s)\n" + "Executing Who from Devicenet #" +
                                      B + " ..\n" + nodeA + answerOfA + idA +
                                      "My own Mac Id is 4\nFound 1 other node(s)\n");
  EXPECT_EQ(code, CMD_OK);
  // Without "dm" the node search collects no answers: no vendor or serial
  // number lines.
  EXPECT_EQ(Run("who"), "Executing Who from Devicenet #" + A + " ..\n" + nodeB + idB +
                            "My own Mac Id is 3\nFound 1 other node(s)\n" + "Executing Who from Devicenet #" + B +
                            " ..\n" + nodeA + idA + "My own Mac Id is 4\nFound 1 other node(s)\n");
  // Every connection that "who" opened is closed again.
  EXPECT_TRUE(zeltest::WaitUntil([&] { return DynamicConnections(*a) == 0 && DynamicConnections(*b) == 0; }));
}

TEST_F(TwoNodes, DevnetReadsAndWritesAnAttributeOfAnotherNode) {
  ValueObject object(b->Number(), ValueObject::kClass, 1);
  object.Publish();
  GoOnLine();
  std::string const target = "devnet " + A + " 4 100 1 5 ";
  struct SetCase {
    char const* value;
    Bytes sent;
  };
  SetCase const sets[] = {
      {"0x0044", {0x44, 0x00}},
      {"68", {68}},
      {"0x12345678", {0x78, 0x56, 0x34, 0x12}},
      {"70000", {0x70, 0x11, 0x01, 0x00}},
  };
  for (SetCase const& c : sets) {
    int code = -1;
    EXPECT_EQ(Run(target + c.value, &code), "") << c.value;
    EXPECT_EQ(code, CMD_OK) << c.value;
    EXPECT_EQ(object.lastSet, c.sent) << c.value;
  }
  struct GetCase {
    Bytes value;
    char const* text;
  };
  GetCase const gets[] = {
      {{0x2A}, " -> 0x2a (42)\n"},
      {{0x44, 0x00}, " -> 0x0044 (68)\n"},
      {{0x04, 0x03, 0x02, 0xF1}, " -> 0xf1020304 (4043440900)\n"},
      {{1, 2, 3}, "unexpected reply size\n"},
      {Bytes(20, 7), "unexpected reply size\n"},
  };
  for (GetCase const& c : gets) {
    object.value = c.value;
    EXPECT_EQ(Run("devnet " + A + " 0x4 0x64 1 5"), c.text);
  }
  // One connection serves every request; it is closed once it has been
  // idle for its time.
  EXPECT_EQ(DynamicConnections(*b), 1);
  CloseIdleConnection();
  EXPECT_TRUE(zeltest::WaitUntil([&] { return DynamicConnections(*a) == 0 && DynamicConnections(*b) == 0; }));
  // The next request opens it again.
  EXPECT_EQ(Run("devnet " + A + " 4 100 1 5"), "unexpected reply size\n");
  EXPECT_EQ(DynamicConnections(*b), 1);
}

TEST_F(TwoNodes, DevnetOpensANewConnectionWhenItsLocalConnectionHasGone) {
  GoOnLine();
  ASSERT_EQ(Run("devnet " + A + " 4 1 1 1"), " -> 0x03a5 (933)\n");
  // The local end of the open connection is deleted, as its watchdog does
  // when no answer came in its time.
  ASSERT_EQ(dntest::DropDynamicConnections(*a), 1);
  // The next request finds the connection stale and opens a new one.
  int code = -1;
  EXPECT_EQ(Run("devnet " + A + " 4 1 1 1", &code), " -> 0x03a5 (933)\n");
  EXPECT_EQ(code, CMD_OK);
  EXPECT_EQ(DynamicConnections(*a), 1);
}

TEST_F(TwoNodes, DevnetErrors) {
  GoOnLine();
  ExpectLines({
      {"devnet", CMD_ILLEGAL_PARAM,
       "Usage: devnet <dnetid> <macid> [reset] | [<clsid> <inst> <attr> [<value>]]\n"},
      {"devnet " + A, CMD_FAILED, "missing argument\n"},
      {"devnet " + A + " 4 1 1", CMD_FAILED, "missing argument\n"},
      {"devnet " + A + " 4 1 x 1", CMD_FAILED, "missing argument\n"},
      {"devnet " + A + " 64 1 1 1", CMD_FAILED, "missing argument\n"},
      {"devnet " + A + " 4 1 1 1 0x123", CMD_FAILED, "unexpected value format\n"},
      {"devnet 999 4 1 1 1", CMD_FAILED, "non-existing devnet number\n"},
      // An error reply closes the connection at once.
      {"devnet " + A + " 4 1 1 99", CMD_FAILED, "transmission failed\n"},
      {"devnet " + A + " 9 1 1 1", CMD_FAILED, "open explicit failed\n"},
      {"devnet reset 999", CMD_ILLEGAL_PARAM, "Devicenet not found\n"},
  });
  EXPECT_TRUE(zeltest::WaitUntil([&] { return DynamicConnections(*a) == 0 && DynamicConnections(*b) == 0; }));
}

TEST_F(TwoNodes, DevnetResetsAnotherNodeOrALocalNetwork) {
  GoOnLine();
  int code = -1;
  EXPECT_EQ(Run("devnet " + A + " 4 reset", &code), "");
  EXPECT_EQ(code, CMD_OK);
  EXPECT_TRUE(b->Identity().ResetPending());
  EXPECT_FALSE(a->Identity().ResetPending());
  EXPECT_EQ(Run("devnet reset " + A), "Resetting Devicenet #" + A + "\n");
  EXPECT_TRUE(a->Identity().ResetPending());
}

}  // namespace dncmds_test
