// Sub-command dispatch by a family's table: which reply goes out for each
// reply policy, that a failed handler's reply is never sent, and that every
// reply the dispatcher makes goes back to the pool whatever the outcome.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "Zel4/Qal/qalsubcmd.h"
#include "tests/Zel4/Qal/fake_sender.h"

namespace {

using zeltest::Bytes;
using zeltest::FakeSender;
using zeltest::Req;

const char* const Refused = "refused";

// Sub 1: appends the byte behind the sub-command and its own byte 0x11.
qal_err Echo(QalSubCall& c) {
  uint8_t const arg = c.request.get_byte(c.pos);
  c.reply->append("bb", unsigned{arg}, 0x11u);
  return nullptr;
}
// Sub 2: a status handler is given no reply to write.
qal_err Status(QalSubCall& c) { return c.reply == nullptr ? nullptr : qal_err("reply given"); }
// Sub 3: answers by itself with a message of its own.
qal_err Own(QalSubCall& c) {
  if (c.reply != nullptr) return "reply given";
  QalDataBuf<4> own(c.request.Header());
  own.append("b", 0x33u);
  own.SendTo(c.sender);
  return nullptr;
}
// Sub 4: fails after writing into the reply.
qal_err Fails(QalSubCall& c) {
  c.reply->append("b", 0x44u);
  return Refused;
}

constexpr QalSubCmd Table[] = {
    {1, QalReply::Values, &Echo},
    {2, QalReply::Status, &Status},
    {3, QalReply::None, &Own},
    {4, QalReply::Values, &Fails},
};

class RefusingSender : public FakeSender {
 public:
  bool SendData(const QalData&) override { return false; }
};

struct Case {
  const char* name;
  Bytes request;   // header byte, then the body (no command number)
  const char* error;   // expected result, null for success
  Bytes sent;      // expected message sent, empty for none
};

TEST(QalSubDispatch, RepliesByRowPolicy) {
  const Case cases[] = {
      {"values", Req().b(0x05).b(1).b(0x7A).bytes, nullptr, {0x05, 0x7A, 0x11}},
      {"status", Req().b(0x06).b(2).bytes, nullptr, {0x06}},
      {"handler answers", Req().b(0x07).b(3).bytes, nullptr, {0x07, 0x33}},
      {"handler fails", Req().b(0x08).b(4).bytes, Refused, {}},
      {"no reply wanted", Req().b(0x80).b(1).b(0x7A).bytes, nullptr, {}},
      {"unknown sub", Req().b(0x09).b(9).bytes, "cmd not found", {}},
      {"no sub byte", Req().b(0x0A).bytes, "cmd not found", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t total = 0, before = 0, after = 0;
    QalData::Usage(total, before);
    FakeSender sender;
    Bytes bytes = c.request;
    QalDataStatic request(bytes.data(), static_cast<uint32_t>(bytes.size()));
    qal_err const err = QalSubDispatch(Table, sender, request);
    EXPECT_STREQ(err.text(), c.error);
    std::vector<Bytes> const sent = sender.Sent();
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0], c.sent);
    }
    QalData::Usage(total, after);
    EXPECT_EQ(after, before);
  }
}

TEST(QalSubDispatch, RefusedSendIsATransmissionFailure) {
  RefusingSender sender;
  Bytes bytes = Req().b(0x05).b(1).b(0).bytes;
  QalDataStatic request(bytes.data(), static_cast<uint32_t>(bytes.size()));
  uint32_t total = 0, before = 0, after = 0;
  QalData::Usage(total, before);
  EXPECT_STREQ(QalSubDispatch(Table, sender, request).text(), "cmd transmission failed");
  QalData::Usage(total, after);
  EXPECT_EQ(after, before);
}

// The value a write carries: only a finite number is one; zero is taken
// without its sign, and the read position moves behind the value.
TEST(QalReadValue, TakesFiniteNumbersOnly) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    const char* format;
    double value;
    bool taken;
  } const cases[] = {
      {"double", "d", 0.5, true},       {"integer", "i", 7.0, true},    {"single", "f", 0.25, true},
      {"minus zero", "d", -0.0, true},  {"inf", "d", inf, false},       {"-inf", "d", -inf, false},
      {"single -inf", "f", -inf, false}, {"nan", "d", std::nan(""), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QalDataBuf<32> m(0);
    if (c.format[0] == 'i')
      m.append("i", static_cast<int32_t>(c.value));
    else if (c.format[0] == 'f')
      m.append("f", c.value);
    else
      m.append("d", c.value);
    m.append("b", 0x5Au);
    uint32_t pos = m.ReadPos();
    double v = 1.0;
    ASSERT_EQ(QalReadValue(m, pos, v), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(v, c.value);
    EXPECT_FALSE(std::signbit(v));
    uint8_t behind = 0;
    EXPECT_TRUE(m.read(pos, "b", &behind));
    EXPECT_EQ(behind, 0x5Au);
  }
  // Missing: nothing behind the position.
  QalDataBuf<4> empty(0);
  uint32_t pos = empty.ReadPos();
  double v = 0;
  EXPECT_FALSE(QalReadValue(empty, pos, v));
}

}  // namespace
