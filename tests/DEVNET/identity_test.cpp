// The Identity object: its attributes byte for byte, the state table with
// the module-status LEDs, the self test, and the Reset service through the
// stack and the board's reset chain (the simulated board only records the
// board reset).
//
// Expected values: the node parameters below are vendor 933 (0x03A5),
// device type 102 (0x0066), product code 13, revision 0x043C (4.60), serial
// 0x12345678; little-endian on the wire, so e.g. the vendor id is A5 03.
#include "DEVNET/identity.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/platform/platform.h"
#include "sysutil/USERCMD/reset.h"
#include "tests/DEVNET/dn_fixture.h"

using namespace dntest;

namespace {

class TestParams : public DNParameter {
 public:
  std::string name = "ZelApp";
  std::vector<std::string> calls;
  uint16_t VendorId() override { return kZelVendorId; }
  uint32_t SerialNumber() override { return 0x12345678; }
  uint16_t DeviceType() override { return DN_QAL_DEVICE; }
  uint16_t ProductCode() override { return 13; }
  uint8_t MajorRevision() override { return 0x043C >> 8; }
  uint8_t MinorRevision() override { return 0x043C & 0xFF; }
  char const* ProductName() override { return name.c_str(); }
  uint16_t ProductNameLength() override { return static_cast<uint16_t>(name.size()); }
  void Reset() override { calls.push_back("params reset"); }
  void Save() override { calls.push_back("params save"); }
};

std::vector<int> resetReasons;
void RecordReset(int reason) { resetReasons.push_back(reason); }

class IdentityTest : public ManualTime {
 protected:
  void SetUp() override {
    ManualTime::SetUp();
    static bool const installed = [] {
      ResetHandlerInstall(RecordReset, 0);
      BspResetEnable();
      return true;
    }();
    (void)installed;
    resetReasons.clear();
    zelplat::ClearRecorded();
  }

  TestNetwork net{NextNetworkNumber()};
  TestParams params;
  FakeStack stack{net.Number(), params};
  LED red, green;

  Bytes Get(IDENTITY_O& id, Bytes request, uint16_t room, uint8_t* status) {
    uint8_t reply[64];
    uint16_t len = room;
    uint8_t general = 1, additional = 0xFF;
    bool ok = id.execute(dn::kGetAttributeSingle, request.data(), static_cast<uint16_t>(request.size()), reply,
                         &len, &general, &additional);
    *status = ok ? 0 : general;
    return ok ? Bytes(reply, reply + len) : Bytes();
  }
  uint8_t ResetRequest(IDENTITY_O& id, Bytes request, uint16_t requester) {
    uint8_t reply[8];
    uint16_t len = sizeof reply;
    uint8_t general = static_cast<uint8_t>(requester), additional = 0xFF;
    bool ok = id.execute(dn::kReset, request.data(), static_cast<uint16_t>(request.size()), reply, &len, &general,
                         &additional);
    if (ok) {
      EXPECT_EQ(len, 0);
    }
    return ok ? 0 : general;
  }
  // The LED pair: 'r'/'g' steady on, 'R'/'G' flashing, '-' both off.
  std::string Leds() const {
    if (red.Mode() == LED::ModePulse) return "R";
    if (green.Mode() == LED::ModePulse) return "G";
    if (red.State() && !green.State()) return "r";
    if (green.State() && !red.State()) return "g";
    if (!red.State() && !green.State()) return "-";
    return "?";
  }
};

TEST_F(IdentityTest, AttributesByteForByte) {
  IDENTITY_O id(stack, red, green);
  id.Publish();
  id.SetConfigured();
  stack.owned = true;
  struct Case {
    Bytes request;
    uint16_t room;
    uint8_t status;
    Bytes reply;
  } const cases[] = {
      {{1}, 64, 0, {0xA5, 0x03}},
      {{2}, 64, 0, {102, 0}},
      {{3}, 64, 0, {13, 0}},
      {{4}, 64, 0, {4, 60}},
      {{5}, 64, 0, {0x05, 0x00}},   // configured and owned
      {{6}, 64, 0, {0x78, 0x56, 0x34, 0x12}},
      {{7}, 64, 0, {6, 'Z', 'e', 'l', 'A', 'p', 'p'}},
      {{7}, 6, 0, {}},              // too small a buffer: empty
      {{8}, 64, 0, {IDENTITY_O::kStandby}},
      {{9}, 64, dn::kAttributeNotSupported, {}},
      {{}, 64, dn::kNotEnoughData, {}},
      {{1, 0}, 64, dn::kTooMuchData, {}},
      {{6}, 3, dn::kReplyDataTooLarge, {}},
  };
  for (Case const& c : cases) {
    uint8_t status = 0xEE;
    Bytes got = Get(id, c.request, c.room, &status);
    EXPECT_EQ(status, c.status) << (c.request.empty() ? -1 : c.request[0]);
    EXPECT_EQ(got, c.reply) << (c.request.empty() ? -1 : c.request[0]);
  }

  // A name longer than a short string holds is cut at 255 characters.
  params.name.assign(300, 'n');
  uint8_t status = 0;
  Bytes got = Get(id, {7}, 64, &status);
  EXPECT_TRUE(got.empty());
  uint8_t big[400];
  uint16_t len = sizeof big;
  ASSERT_EQ(id.GetAttributeSingle(7, big, &len), dn::kSuccess);
  EXPECT_EQ(big[0], 255);
  EXPECT_EQ(len, 256);

  // The class object: revision 1, other services not supported.
  ASC* cls = ASC::instance(net.Number(), dn::kIdentityClass, 0);
  ASSERT_NE(cls, nullptr);
  uint8_t reply[4];
  uint16_t rl = sizeof reply;
  uint8_t general = 0, additional = 0xFF;
  uint8_t const one = 1;
  ASSERT_TRUE(cls->execute(dn::kGetAttributeSingle, &one, 1, reply, &rl, &general, &additional));
  EXPECT_EQ(Bytes(reply, reply + rl), (Bytes{1, 0}));
  EXPECT_FALSE(cls->execute(dn::kReset, nullptr, 0, reply, &rl, &general, &additional));
  EXPECT_EQ(general, dn::kServiceNotSupported);
}

TEST_F(IdentityTest, StatesFollowTheTableAndShowTheirLedPatterns) {
  IDENTITY_O id(stack, red, green);
  id.Publish();
  EXPECT_EQ(id.State(), IDENTITY_O::kStandby);
  EXPECT_EQ(Leds(), "G");
  EXPECT_EQ(id.InstanceNo(), 1);

  id.SetOperational();
  EXPECT_EQ(id.State(), IDENTITY_O::kOperational);
  EXPECT_EQ(Leds(), "g");
  id.SetOperational();   // nothing changes
  EXPECT_EQ(Leds(), "g");

  id.SetMajorRecoverableFault();
  EXPECT_EQ(id.State(), IDENTITY_O::kMajorRecoverableFault);
  EXPECT_EQ(id.Status() & IDENTITY_O::kMajorRecoverable, IDENTITY_O::kMajorRecoverable);
  EXPECT_EQ(Leds(), "R");
  id.SetOperational();   // not out of a fault
  EXPECT_EQ(id.State(), IDENTITY_O::kMajorRecoverableFault);
  id.FaultCorrected();
  EXPECT_EQ(id.State(), IDENTITY_O::kStandby);
  EXPECT_EQ(id.Status() & IDENTITY_O::kMajorRecoverable, 0);
  EXPECT_EQ(Leds(), "G");

  id.SetMinorRecoverableFault();
  id.SetMinorUnrecoverableFault();
  id.SetMajorUnrecoverableFault();
  EXPECT_EQ(id.State(), IDENTITY_O::kMajorUnrecoverableFault);
  EXPECT_EQ(id.Status(), IDENTITY_O::kMinorRecoverable | IDENTITY_O::kMinorUnrecoverable |
                             IDENTITY_O::kMajorUnrecoverable);
  EXPECT_EQ(Leds(), "r");
  id.FaultCorrected();   // does not leave an unrecoverable fault
  EXPECT_EQ(id.State(), IDENTITY_O::kMajorUnrecoverableFault);
  EXPECT_EQ(id.Status(), IDENTITY_O::kMinorUnrecoverable | IDENTITY_O::kMajorUnrecoverable);
  EXPECT_EQ(Leds(), "r");

  // A second Identity object of the network takes the next number.
  LED r2, g2;
  IDENTITY_O second(stack, r2, g2);
  EXPECT_EQ(second.InstanceNo(), 2);
}

TEST_F(IdentityTest, ResetRunsTheResetChainAfterTheReplyAndThenTheSelfTest) {
  IDENTITY_O id(stack, red, green);
  id.Publish();
  RecordingObject other(net.Number(), 0x64, 1);
  other.Publish();
  id.SetOperational();
  id.SetConfigured();

  EXPECT_EQ(ResetRequest(id, {2}, 1), dn::kInvalidParameter);
  EXPECT_EQ(ResetRequest(id, {0, 0}, 1), dn::kTooMuchData);
  EXPECT_FALSE(id.ResetPending());
  EXPECT_TRUE(stack.calls.empty());

  // Type 1 from the explicit connection (instance 1, produced id 0x41B).
  EXPECT_EQ(ResetRequest(id, {1}, 1), 0);
  EXPECT_TRUE(id.ResetPending());
  EXPECT_EQ(stack.calls, (std::vector<std::string>{"drop ids", "send mode 1051"}));
  EXPECT_EQ(ResetRequest(id, {}, 1), 0);   // accepted, no effect while pending
  EXPECT_EQ(stack.calls.size(), 2u);

  Run(IDENTITY_O::kResetLeadMs - 1);
  EXPECT_TRUE(resetReasons.empty());   // the reply leaves first
  Run(1);
  EXPECT_EQ(stack.calls, (std::vector<std::string>{"drop ids", "send mode 1051", "close down", "dup mac check",
                                                   "led check"}));
  EXPECT_EQ(params.calls, (std::vector<std::string>{"params reset"}));
  EXPECT_EQ(resetReasons, (std::vector<int>{1}));
  std::vector<std::string> rec = zelplat::Recorded();
  EXPECT_EQ(std::count(rec.begin(), rec.end(), "system reboot -f"), 1);
  EXPECT_FALSE(id.ResetPending());

  // Self test: green, red, then the pattern of the state (which stays).
  EXPECT_EQ(id.Status(), 0);
  EXPECT_EQ(Leds(), "g");
  Run(IDENTITY_O::kSelfTestStepMs);
  EXPECT_EQ(Leds(), "r");
  Run(IDENTITY_O::kSelfTestStepMs);
  EXPECT_EQ(Leds(), "g");
  EXPECT_EQ(id.State(), IDENTITY_O::kOperational);

  // Type 0 (the default) keeps the parameters; the requester without a
  // produced id leaves the controller unrestricted.
  stack.calls.clear();
  params.calls.clear();
  EXPECT_EQ(ResetRequest(id, {}, 9), 0);
  Run(IDENTITY_O::kResetLeadMs);
  EXPECT_EQ(stack.calls.at(1), "send mode 0");
  EXPECT_EQ(params.calls, (std::vector<std::string>{"params save"}));
  EXPECT_EQ(resetReasons, (std::vector<int>{1, 0}));
}

}  // namespace
