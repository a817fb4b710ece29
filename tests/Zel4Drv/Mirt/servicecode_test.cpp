// The service code of the board devices: the codes of the setting, and the
// opening that belongs to the session that gave the code.
#include "Zel4Drv/Mirt/servicecode.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "OS/requester.h"

namespace {

// A setting name of its own; the cases set it, and TearDown unsets it.
constexpr const char* kSetting = "ZEL_TEST_SERVICE_CODES";

// Codes are split by commas and whitespace, and a leading sign is accepted. Any token that is not
// a whole decimal number in range empties the whole list: "12ab", "0x10", "1.5", a lone "-" or
// 99999999999. A value of 0 is never listed, even when written.
TEST(ServiceCodeTest, CodesAreTheWholeNumbersOfTheSetting) {
  struct Case {
    const char* text;   // null: not set
    double value;
    bool listed;
  } const cases[] = {
      {nullptr, 6402, false},  {"", 6402, false},         {"6402", 6402, true},     {"6402", 6402.5, false},
      {"1234, 99", 99, true},  {"1234,99", 1234, true},   {" 12\t", 12, true},      {"1234, 99", 6402, false},
      {"-7", -7, true},        {"+5", 5, true},           {"0", 0, false},          {"0,5", 0, false},
      // Anything but whole numbers: no code at all.
      {"12ab", 12, false},     {"0x10", 0, false},        {"0x10", 16, false},      {"1.5", 1, false},
      {"6402,abc", 6402, false}, {"-", 0, false},         {"99999999999", 99999999999.0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ServiceCodeGate::Listed(c.text, c.value), c.listed) << (c.text ? c.text : "(unset)") << " " << c.value;
}

// GiveAs and OpenFor make who the current requester through RequesterScope for the duration of the
// call, so the gate sees that session as the caller.
class ServiceCodeGateTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv(kSetting); }
  bool GiveAs(Requester who, double code) {
    RequesterScope const as(who);
    return gate.Give(code);
  }
  bool OpenFor(Requester who) {
    RequesterScope const as(who);
    return gate.Open();
  }
  ServiceCodeGate gate{kSetting};
};

// A code is accepted only from a session that is admitted. The giver is open only when the setting
// lists the code. Opening belongs to that session alone and is lost when the same session is seen
// without trust.
TEST_F(ServiceCodeGateTest, OnlyAnAdmittedSessionGivesACodeAndOnlyItIsOpen) {
  struct Case {
    const char* name;
    const char* setting;   // null: not set
    bool admitted;         // a shell session or a trusted client
    bool hasSession;
    bool accepted;         // the write of the code
    bool open;             // for the giver afterwards
  } const cases[] = {
      {"shell session, no setting", nullptr, true, true, true, false},
      {"shell session, empty setting", "", true, true, true, false},
      {"shell session, setting", "4711", true, true, true, true},
      {"trusted client, setting", "4711", true, true, true, true},
      {"untrusted client, setting", "4711", false, true, false, false},
      {"untrusted client, no setting", nullptr, false, true, false, false},
      {"no session (start-up), setting", "4711", true, false, false, false},
  };
  for (const Case& c : cases) {
    if (c.setting)
      setenv(kSetting, c.setting, 1);
    else
      unsetenv(kSetting);
    // Session 0 is the start-up case with no session.
    Requester const who{c.hasSession ? Requester::NewSession() : 0, c.admitted};
    Requester const other{Requester::NewSession(), true};
    EXPECT_EQ(GiveAs(who, 4711), c.accepted) << c.name;
    EXPECT_EQ(OpenFor(who), c.open) << c.name;
    EXPECT_FALSE(OpenFor(other)) << c.name << ": open for another session";
    EXPECT_FALSE(OpenFor(Requester{})) << c.name << ": open for no session";
    // A session's opening is given up with its trust.
    EXPECT_FALSE(OpenFor(Requester{who.session, false})) << c.name;
  }
}

// "4711 815" lists two codes. An open session reads 1.0 from Shown, not its code. Giving 0 closes
// only b. Giving an unlisted 4712 closes a.
TEST_F(ServiceCodeGateTest, AnotherValueClosesForTheWritingSessionAlone) {
  setenv(kSetting, "4711 815", 1);
  Requester const a{Requester::NewSession(), true}, b{Requester::NewSession(), true};
  ASSERT_TRUE(GiveAs(a, 4711));
  ASSERT_TRUE(GiveAs(b, 815));
  ASSERT_TRUE(OpenFor(a) && OpenFor(b));
  {
    RequesterScope const as(a);
    EXPECT_EQ(gate.Shown(), 1.0);
  }
  ASSERT_TRUE(GiveAs(b, 0));
  EXPECT_FALSE(OpenFor(b));
  EXPECT_TRUE(OpenFor(a)) << "b's 0 closed a too";
  ASSERT_TRUE(GiveAs(a, 4712));
  EXPECT_FALSE(OpenFor(a));
  // A code taken out of the setting opens no more; the opening stays.
  ASSERT_TRUE(GiveAs(b, 815));
  setenv(kSetting, "4711", 1);
  // 815 is no longer listed, so the write is accepted but a stays closed, while b keeps the
  // opening it got before the setting changed.
  EXPECT_TRUE(GiveAs(a, 815));
  EXPECT_FALSE(OpenFor(a));
  EXPECT_TRUE(OpenFor(b));
}

// kHolders + 1 sessions each open at once after giving the code. Afterwards exactly kHolders are
// still open, so one earlier holder lost its place; which one is not checked.
TEST_F(ServiceCodeGateTest, AFurtherSessionTakesAPlaceWhenAllAreHeld) {
  setenv(kSetting, "4711", 1);
  std::vector<Requester> sessions;
  for (unsigned i = 0; i <= ServiceCodeGate::kHolders; ++i) {
    sessions.push_back(Requester{Requester::NewSession(), true});
    ASSERT_TRUE(GiveAs(sessions.back(), 4711));
    EXPECT_TRUE(OpenFor(sessions.back())) << i;
  }
  unsigned open = 0;
  for (Requester const& s : sessions) open += OpenFor(s) ? 1 : 0;
  EXPECT_EQ(open, ServiceCodeGate::kHolders);
}

}  // namespace
