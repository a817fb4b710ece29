// Remote I/O nodes: device names, the product name, the point counts and
// the analog channels' scaling over a plain byte port.
//
// Expected numbers worked out by hand from the scaling rules:
//   input  lo 0, hi 10:   0xFFFF -> 10 x 65535 / 65535 = 10; 0x8000 -> 10 x
//                         32768 / 65535 = 5.0000763
//   input  lo -10, hi 10: 0xFFFF is -1 -> 20 x -1 / 65535 = -0.00030518;
//                         0x7FFF -> 20 x 32767 / 65535 = 9.9998474
//   input  lo 2, hi 10:   0xFFFF -> 8 (no offset is added)
//   output lo -10, hi 10: -10 -> -32768 (0x8000); 10 -> 32767 (0x7FFF);
//                         5 -> 16383.5 -> 16383 (0x3FFF); -5 -> -16384
//                         (0xC000); 11 -> 36043.7 saturates to 0x7FFF;
//                         -11 -> -36044.8 saturates to 0x8000
//   output lo 0, hi 10:   5 -> 32767.5 -> 0x7FFF; 10 -> 0xFFFF; 12 saturates
//                         to 0xFFFF; -1 saturates to 0
//   output lo 2, hi 10:   6 -> 4 x 65535 / 8 = 32767.5 -> 0x7FFF
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Dnext/Zov/zovanalog.h"
#include "Dnext/Zov/zovio.h"
#include "Dnext/Zov/zovname.h"

namespace zov_test {

// ---------------------------------------------------------------- names

TEST(ZovNames, NodeNamesAreParsedAndCheckedPerNetwork) {
  struct Case {
    const char* name;
    uint16_t network;
    bool ok;
    uint8_t mac;
    const char* device;
  } const cases[] = {
      {"mac12/Anout1", 1, true, 12, "Anout1"},
      {"can1/mac12/Anout1", 1, true, 12, "Anout1"},
      {"CAN1/MAC12/anout1", 1, true, 12, "anout1"},
      {"can2/mac9/DiPort0-7", 2, true, 9, "DiPort0-7"},
      {"mac5/Digout3", 1, true, 5, "Digout3"},
      {"mac5/Digin2", 1, true, 5, "Digin2"},
      {"mac5/DoPort0-7", 1, true, 5, "DoPort0-7"},
      {"mac63/Anin1", 1, true, 63, "Anin1"},
      {"mac0/Anin1", 1, true, 0, "Anin1"},
      // another network's name
      {"can2/mac9/DiPort0-7", 1, false, 0, nullptr},
      {"mac9/DiPort0-7", 2, false, 0, nullptr},
      {"can0/mac9/Anin1", 1, false, 0, nullptr},
      {"can99999/mac5/Anin1", 1, false, 0, nullptr},
      {"can/mac5/Anin1", 1, false, 0, nullptr},
      {"can1mac5/Anin1", 1, false, 0, nullptr},
      // MAC ids outside 0..63 and malformed numbers
      {"mac64/Anin1", 1, false, 0, nullptr},
      {"mac255/Anin1", 1, false, 0, nullptr},
      {"mac1234/Anin1", 1, false, 0, nullptr},
      {"mac-1/Anin1", 1, false, 0, nullptr},
      {"mac012/Anin1", 1, false, 0, nullptr},
      {"mac/Anin1", 1, false, 0, nullptr},
      // no device word, or nothing after it
      {"mac5/Anout", 1, false, 0, nullptr},
      {"mac5/Foo1", 1, false, 0, nullptr},
      {"mac5", 1, false, 0, nullptr},
      {"mac5/", 1, false, 0, nullptr},
      {"Anout1", 1, false, 0, nullptr},
      {"", 1, false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " on network " + std::to_string(c.network));
    zov::NodeName n;
    ASSERT_EQ(zov::ParseNodeName(c.name, c.network, &n), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(n.network, c.network);
    EXPECT_EQ(n.mac, c.mac);
    EXPECT_STREQ(n.device, c.device);
  }
}

// A node's product name is a short string of the node's: at most 31
// characters are kept and nothing is written past the buffer, whatever the
// length byte says.
TEST(ZovNames, ProductNameIsCutToItsBuffer) {
  struct Case {
    std::string data;  // length byte included
    const char* expected;
  } const cases[] = {
      {std::string(1, '\x28') + std::string(40, 'A'), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
      {std::string(1, '\xFF') + std::string(40, 'B'), "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB"},
      {std::string(1, '\x0A') + "short", "short"},
      {std::string(1, '\x06') + "IO\x01" "16x", "IO?16x"},
      {std::string(1, '\x00'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    char out[zov::kProductNameMax + 1 + 8];
    std::memset(out, '#', sizeof out);
    ASSERT_TRUE(zov::ProductName(reinterpret_cast<const uint8_t*>(c.data.data()),
                                 static_cast<uint16_t>(c.data.size()), out));
    EXPECT_STREQ(out, c.expected);
    for (unsigned i = zov::kProductNameMax + 1; i < sizeof out; ++i) EXPECT_EQ(out[i], '#') << i;
  }
  char out[zov::kProductNameMax + 1] = "kept";
  EXPECT_FALSE(zov::ProductName(nullptr, 0, out));
  EXPECT_STREQ(out, "kept");
}

// ---------------------------------------------------------------- point counts

TEST(ZovCounts, ReportedCountsAreLimitedToTheImages) {
  using R = ZovIo::Reported;
  struct Case {
    const char* what;
    uint16_t in, out;
    R reported;
    unsigned ao, ai, dout, din;
  } const cases[] = {
      {"all fit", 4, 4, R{true, true, true, true, 1, 1, 16, 16}, 1, 1, 16, 16},
      {"too many analog outputs", 4, 4, R{true, false, false, false, 3, 0, 0, 0}, 2, 0, 0, 32},
      {"digital beyond the analog words", 2, 4, R{true, true, true, true, 1, 0, 40, 20}, 1, 0, 16, 16},
      {"missing digital takes its limit without analog", 2, 3, R{false, false, false, false, 0, 0, 0, 0}, 0, 0, 24,
       16},
      {"missing digital stays 0 beside analog", 4, 4, R{true, true, false, false, 1, 1, 0, 0}, 1, 1, 0, 0},
      {"no image gives nothing", 0, 0, R{true, true, true, true, 2, 2, 8, 8}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZovIo::Layout l;
    l.inputSize = c.in;
    l.outputSize = c.out;
    ZovIo::LimitCounts(7, c.reported, &l);
    EXPECT_EQ(l.anOut, c.ao);
    EXPECT_EQ(l.anIn, c.ai);
    EXPECT_EQ(l.digOut, c.dout);
    EXPECT_EQ(l.digIn, c.din);
  }
}

// ---------------------------------------------------------------- scaling

TEST(ZovScaling, InputWordsScaleByRange) {
  struct Case {
    uint16_t word;
    double lo, hi, value;
  } const cases[] = {
      {0xFFFF, 0.0, 10.0, 10.0},     {0x8000, 0.0, 10.0, 5.0000763},  {0x0000, 0.0, 10.0, 0.0},
      {0xFFFF, -10.0, 10.0, -0.00030518}, {0x7FFF, -10.0, 10.0, 9.9998474}, {0x8000, -10.0, 10.0, -10.000153},
      {0xFFFF, 2.0, 10.0, 8.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << std::hex << c.word << " " << c.lo << ".." << c.hi);
    EXPECT_NEAR(zov::InputValue(c.word, c.lo, c.hi), c.value, 1e-6);
  }
}

TEST(ZovScaling, OutputWordsScaleAndSaturate) {
  struct Case {
    double value, lo, hi;
    uint16_t word;
  } const cases[] = {
      {-10.0, -10.0, 10.0, 0x8000}, {10.0, -10.0, 10.0, 0x7FFF}, {5.0, -10.0, 10.0, 0x3FFF},
      {-5.0, -10.0, 10.0, 0xC000},  {0.0, -10.0, 10.0, 0x0000},  {11.0, -10.0, 10.0, 0x7FFF},
      {-11.0, -10.0, 10.0, 0x8000}, {5.0, 0.0, 10.0, 0x7FFF},    {10.0, 0.0, 10.0, 0xFFFF},
      {12.0, 0.0, 10.0, 0xFFFF},    {-1.0, 0.0, 10.0, 0x0000},   {6.0, 2.0, 10.0, 0x7FFF},
      {std::numeric_limits<double>::quiet_NaN(), -10.0, 10.0, 0x0000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.value << " in " << c.lo << ".." << c.hi);
    EXPECT_EQ(zov::OutputWord(c.value, c.lo, c.hi), c.word);
  }
}

// ---------------------------------------------------------------- channels

// A node's image without the node: a byte port whose connection state the
// test sets.
struct Bytes {
  uint8_t b[8] = {};
};
class TestPort : private Bytes, public BytePort {
 public:
  TestPort() : BytePort(Bytes::b, sizeof Bytes::b) {}
  bool Operational() const override { return up; }
  uint16_t Word(unsigned i) const { return static_cast<uint16_t>(Bytes::b[2 * i] | Bytes::b[2 * i + 1] << 8); }
  void SetWord(unsigned i, uint16_t w) {
    Bytes::b[2 * i] = static_cast<uint8_t>(w);
    Bytes::b[2 * i + 1] = static_cast<uint8_t>(w >> 8);
  }
  bool up = true;
};

double Signal(ZelDevice* d, int sig) {
  double v = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(d->Read(sig, &v)) << d->Name() << " signal " << sig;
  return v;
}

class ZovChannels : public ::testing::Test {
 protected:
  TestPort inPort, outPort;
  FxPrefix prefix{"mac12", "can1/mac12"};
  std::unique_ptr<ZovAnalogManager> in = std::make_unique<ZovAnalogManager>(prefix, false, 2, inPort);
  std::unique_ptr<ZovAnalogManager> out = std::make_unique<ZovAnalogManager>(prefix, true, 2, outPort);
};

TEST_F(ZovChannels, ManagersMakeTheirChannelsByEitherPrefix) {
  ZelDevice* a = out->Create("mac12/Anout1");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a->Name(), "mac12/Anout1");
  EXPECT_EQ(out->Create("can1/mac12/Anout1"), a);
  ZelDevice* b = out->Create("can1/mac12/Anout2");
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->Name(), "mac12/Anout2");
  for (const char* bad : {"mac12/Anout3", "mac12/Anout0", "mac12/Anout01", "mac13/Anout1", "mac12/Anin1",
                          "mac12/Anout1x", "can2/mac12/Anout1", "mac12Anout1"})
    EXPECT_EQ(out->Create(bad), nullptr) << bad;
  ZelDevice* i = in->Create("mac12/Anin2");
  ASSERT_NE(i, nullptr);
  EXPECT_STREQ(i->Name(), "mac12/Anin2");
  EXPECT_EQ(in->Create("mac12/Anout1"), nullptr);
}

TEST_F(ZovChannels, OutputWritesItsWordWithTheRange) {
  ZelDevice* a = out->Create("mac12/Anout2");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->SetParam(kParMinVal, -10.0));
  a->DirectWrite(-10.0);
  EXPECT_EQ(outPort.Word(1), 0x8000);
  EXPECT_EQ(outPort.Word(0), 0x0000);
  a->DirectWrite(10.0);
  EXPECT_EQ(outPort.Word(1), 0x7FFF);
  EXPECT_EQ(Signal(a, 3), 10.0);
  // Without the poll connection the port is not written (the port's own
  // rule; the test port here is a plain one) and the channel says so.
  outPort.up = false;
  EXPECT_EQ(Signal(a, kSigConnect), 0.0);
  EXPECT_EQ(a->Status(), 1u);
  outPort.up = true;
  EXPECT_EQ(Signal(a, kSigConnect), 1.0);
  EXPECT_EQ(a->Status(), 0u);
}

TEST_F(ZovChannels, InputReadsItsWordWithTheRange) {
  auto* i = dynamic_cast<ZovAnin*>(in->Create("mac12/Anin2"));
  ASSERT_NE(i, nullptr);
  inPort.SetWord(1, 0xFFFF);
  i->RefreshInput();
  EXPECT_NEAR(Signal(i, 3), 10.0, 1e-9);
  ASSERT_TRUE(i->SetParam(kParMinVal, -10.0));
  i->RefreshInput();
  EXPECT_NEAR(Signal(i, 3), -0.00030518, 1e-6);
}

TEST_F(ZovChannels, RangeParametersFollowTheUnit) {
  ZelDevice* a = out->Create("mac12/Anout1");
  ZelDevice* i = in->Create("mac12/Anin1");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(i, nullptr);
  struct Case {
    ZelDevice* dev;
    int currentPar;
  } const devs[] = {{a, ZelAnout::kParCurrent}, {i, ZelAnin::kParCurrent}};
  for (const Case& c : devs) {
    SCOPED_TRACE(c.dev->Name());
    double v = 0.0;
    ASSERT_TRUE(c.dev->GetParam(kParMaxVal, &v));
    EXPECT_EQ(v, 10.0);
    EXPECT_FALSE(c.dev->SetParam(kParMaxVal, 15.0));
    ASSERT_TRUE(c.dev->GetParam(kParMaxVal, &v));
    EXPECT_EQ(v, 10.0);
    EXPECT_FALSE(c.dev->SetParam(kParMinVal, -10.5));
    EXPECT_FALSE(c.dev->SetParam(kParMinVal, 10.0));  // not below MaxVal
    EXPECT_TRUE(c.dev->SetParam(kParMinVal, -10.0));
    EXPECT_TRUE(c.dev->SetParam(c.currentPar, 1.0));
    EXPECT_TRUE(c.dev->SetParam(kParMaxVal, 15.0));
    EXPECT_FALSE(c.dev->SetParam(kParMaxVal, 20.5));
    EXPECT_FALSE(c.dev->SetParam(kParMaxVal, -10.0));  // not above MinVal
  }
  // An output's MaxVal must be above 0, and a MinVal above 0 becomes its
  // remembered output.
  EXPECT_TRUE(a->SetParam(kParMaxVal, 5.0));
  EXPECT_FALSE(a->SetParam(kParMaxVal, -2.0));
  EXPECT_TRUE(a->SetParam(kParMinVal, 2.0));
  EXPECT_EQ(dynamic_cast<ZovAnout*>(a)->OutputValue(), 2.0);
}

}  // namespace zov_test

// The change-of-state fallbacks produce from what the node's poll connection
// names: a path that lacks class, instance or attribute is not used.
TEST(ZovCos, PollSourcePathMustNameClassInstanceAndAttribute) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    ASC::path want;
  };
  Case const cases[] = {
      {{0x20, 0x04, 0x24, 0x65, 0x30, 0x03}, true, ASC::path(4, 0x65, 3)},
      {{0x21, 0x6B, 0x00, 0x25, 0x34, 0x12, 0x30, 0x64}, true, ASC::path(0x6B, 0x1234, 100)},
      {{0x20, 0x04, 0x24, 0x65}, false, {}},
      {{0x20, 0x04, 0x30, 0x03}, false, {}},
      {{}, false, {}},
      {{0x20, 0x04, 0x24}, false, {}},
      {{0x20, 0x04, 0x24, 0x65, 0x30, 0x03, 0x91}, false, {}},
  };
  for (Case const& c : cases) {
    ASC::path p(1, 1, 1);
    EXPECT_EQ(ZovIo::PollSourcePath(c.bytes.data(), static_cast<uint16_t>(c.bytes.size()), &p), c.ok);
    if (c.ok) {
      EXPECT_EQ(p, c.want);
    }
  }
}
