// The Message Router: explicit request bodies built by hand in each body
// format reach the addressed object, and responses and error responses are
// built as the protocol has them (service | 0x80 and the reply; or 0x94,
// general status, additional status).
#include "DEVNET/msgrtr.h"

#include <gtest/gtest.h>

#include "tests/DEVNET/dn_fixture.h"

using namespace dntest;

namespace {

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override { router.Publish(); }

  Bytes Route(uint8_t format, Bytes request, uint16_t room = 64, uint16_t connection = 1) {
    uint8_t reply[256];
    uint16_t len = room;
    router.execute(format, request.data(), static_cast<uint16_t>(request.size()), reply, &len, connection);
    return Bytes(reply, reply + len);
  }

  TestNetwork net{NextNetworkNumber()};
  MSGRTR router{net.Number()};
};

TEST_F(RouterTest, RequestsInEachBodyFormatReachTheAddressedObject) {
  RecordingObject wide(net.Number(), 0x164, 0x102);
  RecordingObject narrow(net.Number(), 0x64, 1);
  wide.Publish();
  narrow.Publish();
  struct Case {
    uint8_t format;
    Bytes request;
    Bytes response;
    RecordingObject* reached;
  } const cases[] = {
      {0, {0x0E, 0x64, 0x01, 0x07}, {0x8E, 0x5A}, &narrow},
      {1, {0x0E, 0x64, 0x01, 0x00, 0x07}, {0x8E, 0x5A}, &narrow},
      {2, {0x0E, 0x64, 0x01, 0x02, 0x01, 0x07}, {0x8E, 0x5A}, &wide},
      {3, {0x0E, 0x64, 0x00, 0x01, 0x07}, {0x8E, 0x5A}, &narrow},
      {0, {0x10, 0x64, 0x01, 0x03, 0xAA}, {0x90}, &narrow},   // set: empty reply
      {0, {0x0E, 0x64, 0x01, 0x09}, {0x94, 0x14, 0xFF}, &narrow},
      {0, {0x4B, 0x64, 0x01}, {0x94, 0x0C, 0x02}, &narrow},   // additional code passes
      {0, {0x08, 0x64, 0x01}, {0x88, 0x02, 0x01, 0xEE}, &narrow},
  };
  for (Case const& c : cases) {
    wide.calls.clear();
    narrow.calls.clear();
    EXPECT_EQ(Route(c.format, c.request), c.response) << "format " << int(c.format);
    EXPECT_EQ(c.reached->calls.size(), 1u) << "format " << int(c.format);
    EXPECT_EQ(router.get_msg_body_format(), c.format);
  }
}

TEST_F(RouterTest, ShortRequestsAndMissingObjectsAreAnsweredWithErrors) {
  struct Case {
    uint8_t format;
    Bytes request;
    Bytes response;
  } const cases[] = {
      {0, {0x0E, 0x64}, {0x94, 0x13, 0xFF}},          // header is 3 bytes
      {1, {0x0E, 0x64, 0x01}, {0x94, 0x13, 0xFF}},
      {2, {0x0E, 0x64, 0x00, 0x01}, {0x94, 0x13, 0xFF}},
      {3, {}, {0x94, 0x13, 0xFF}},
      {0, {0x0E, 0x64, 0x01, 0x01}, {0x94, 0x16, 0xFF}},  // no class 0x64
      {0, {0x0E, 0x00, 0x00, 0x01}, {0x94, 0x16, 0xFF}},  // class 0 is nothing
  };
  for (Case const& c : cases)
    EXPECT_EQ(Route(c.format, c.request), c.response) << "format " << int(c.format) << " " << c.request.size();
}

TEST_F(RouterTest, FindNextOnAMissingInstanceContinuesAfterIt) {
  DNClass cls(net.Number(), 0x64, 1);
  cls.Publish();
  RecordingObject i1(net.Number(), 0x64, 1), i2(net.Number(), 0x64, 2), i5(net.Number(), 0x64, 5);
  for (RecordingObject* o : {&i1, &i2, &i5}) o->Publish();
  // Instance 3 is missing: the search runs on instance 2 and lists 5.
  EXPECT_EQ(Route(0, {0x11, 0x64, 0x03, 0x09}), (Bytes{0x91, 1, 5, 0}));
  // Below the first instance: on the class object, from the first.
  DNClass other(net.Number(), 0x65, 1);
  other.Publish();
  RecordingObject j4(net.Number(), 0x65, 4);
  j4.Publish();
  EXPECT_EQ(Route(0, {0x11, 0x65, 0x02, 0x09}), (Bytes{0x91, 1, 4, 0}));
  // Other services on the missing instance, and no class at all.
  EXPECT_EQ(Route(0, {0x0E, 0x64, 0x03, 0x01}), (Bytes{0x94, 0x16, 0xFF}));
  EXPECT_EQ(Route(0, {0x11, 0x66, 0x03, 0x09}), (Bytes{0x94, 0x16, 0xFF}));
}

TEST_F(RouterTest, TheRouterClassAndReplyRoom) {
  EXPECT_EQ(Route(0, {0x0E, 0x02, 0x00, 0x01}), (Bytes{0x8E, 0x01, 0x00}));
  EXPECT_EQ(Route(0, {0x0E, 0x02, 0x00, 0x02}), (Bytes{0x94, 0x14, 0xFF}));
  EXPECT_EQ(Route(0, {0x0E, 0x02, 0x00}), (Bytes{0x94, 0x13, 0xFF}));
  EXPECT_EQ(Route(0, {0x01, 0x02, 0x00}), (Bytes{0x94, 0x08, 0xFF}));
  // The router's instance answers like a plain object.
  EXPECT_EQ(Route(0, {0x0E, 0x02, 0x01, 0x01}), (Bytes{0x94, 0x08, 0xFF}));
  // A reply that does not fit after the service byte.
  DNClass cls(net.Number(), 0x70, 1);
  cls.Publish();
  EXPECT_EQ(Route(0, {0x11, 0x70, 0x00, 0x09}, 3), (Bytes{0x94, 0x11, 0xFF}));
  EXPECT_EQ(Route(0, {0x11, 0x70, 0x00, 0x00}, 3), (Bytes{0x91, 0x00}));
}

// A hand-built request that resets the node reaches the Identity object with
// the requesting connection's instance.
TEST_F(RouterTest, ResetReachesTheIdentityObjectWithTheRequester) {
  DNParameter params;
  FakeStack stack(net.Number(), params);
  LED red, green;
  AlarmJob::ManualDispatch(true);
  {
    IDENTITY_O id(stack, red, green);
    id.Publish();
    EXPECT_EQ(Route(0, {0x05, 0x01, 0x01, 0x02}, 64, 1), (Bytes{0x94, 0x20, 0xFF}));
    EXPECT_EQ(Route(0, {0x05, 0x01, 0x01}, 64, 1), (Bytes{0x85}));
    EXPECT_EQ(stack.calls, (std::vector<std::string>{"drop ids", "send mode 1051"}));
    EXPECT_EQ(Route(0, {0x0E, 0x01, 0x01, 0x08}), (Bytes{0x8E, IDENTITY_O::kStandby}));
    // Leaves without running the reset: its job is cancelled.
  }
  EXPECT_EQ(stack.calls.size(), 2u);
}

}  // namespace
