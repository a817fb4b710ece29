// The stack set-up: network numbering, the objects of a network, the
// node's banner, the application-information object and the product names.
#include "DEVNET/devnet.h"

#include <cstdio>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "CAN/can.h"
#include "DEVNET/connection.h"
#include "DEVNET/devicenet.h"
#include "DEVNET/identity.h"
#include "OS/clock.h"
#include "OS/platform/platform.h"
#include "tests/DEVNET/dn_fixture.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"

namespace devnet_test {

using dntest::Bytes;

Bytes Get(ASC& object, uint8_t attribute, uint16_t room = 64) {
  uint8_t buf[64];
  uint16_t len = room;
  uint8_t general = 0, additional = dn::kNoAdditional;
  if (!object.execute(dn::kGetAttributeSingle, &attribute, 1, buf, &len, &general, &additional))
    return Bytes{0xEE, general};
  return Bytes(buf, buf + len);
}

// Stacks of this system's nodes on a bus of their own; the duplicate MAC id
// check waits on the manual clock, which the tests never step.
class DevnetTest : public dntest::ManualTime {
 protected:
  void SetUp() override {
    dntest::ManualTime::SetUp();
    ASSERT_FALSE(scratch.path.empty());
    bus = scratch.path + "/bus";
  }
  std::unique_ptr<Devnet> MakeStack(IONodeDeviceNetParam& params, std::unique_ptr<CanSockContr>& controller) {
    controller = std::make_unique<CanSockContr>(bus.c_str());
    return std::make_unique<Devnet>(params, *controller, -1, true, LED::NoLed(), LED::NoLed(), LED::NoLed(),
                                    LED::NoLed(), 1);
  }

  ScratchDir scratch{"zel_devnet_"};
  std::string bus;
  IONodeDeviceNetParam params1{DN_QAL_DEVICE, 3, 13, 0x043C, "ZEL"};
  IONodeDeviceNetParam params2{DN_QAL_DEVICE, 4, 13, 0x043C, "ZEL"};
};

TEST_F(DevnetTest, TheNextStackIsTheNextNetworkWithItsOwnObjects) {
  std::unique_ptr<CanSockContr> can1, can2;
  std::unique_ptr<Devnet> first = MakeStack(params1, can1);
  std::unique_ptr<Devnet> second = MakeStack(params2, can2);
  uint16_t const n = second->Number();
  EXPECT_EQ(n, first->Number() + 1);
  EXPECT_EQ(Devnet::Find(n), second.get());
  EXPECT_EQ(ASC::instance(n, dn::kIdentityClass, 1), &second->Identity());
  EXPECT_EQ(ASC::instance(n, dn::kDeviceNetClass, 1), static_cast<ASC*>(&second->DeviceNet()));
  EXPECT_EQ(ASC::instance(n, dn::kConnectionClass, 0), &second->Connections());
  EXPECT_NE(ASC::instance(n, dn::kDeviceNetClass, 0), nullptr);
  EXPECT_NE(ASC::instance(n, dn::kMessageRouterClass, 1), nullptr);
  EXPECT_EQ(second->Flags().stack_size, 3000u);
  EXPECT_EQ(second->Flags().read_timeout, -1);
  // A stack that is gone leaves nothing in the tree.
  second.reset();
  EXPECT_EQ(Devnet::Find(n), nullptr);
  EXPECT_EQ(PTRLST::find(1, n), nullptr);
  EXPECT_EQ(Devnet::Find(first->Number()), first.get());
}

TEST_F(DevnetTest, TheNodeParametersReachTheNetwork) {
  std::unique_ptr<CanSockContr> can;
  std::unique_ptr<Devnet> stack = MakeStack(params1, can);
  // Revision 0x043C is 4.60.
  EXPECT_EQ(Get(stack->Identity(), IDENTITY_O::kRevision), (Bytes{4, 60}));
  EXPECT_EQ(Get(stack->Identity(), IDENTITY_O::kProductCode), (Bytes{13, 0}));
  EXPECT_EQ(Get(stack->Identity(), IDENTITY_O::kDeviceType), (Bytes{102, 0}));
  EXPECT_EQ(Get(stack->DeviceNet(), 1), Bytes{3});
  // The MAC id of a node of the system is not set over the network.
  uint8_t request[] = {1, 9};
  uint8_t reply[8];
  uint16_t len = sizeof reply;
  uint8_t general = 0, additional = 0;
  EXPECT_FALSE(stack->DeviceNet().execute(dn::kSetAttributeSingle, request, 2, reply, &len, &general, &additional));
  EXPECT_EQ(general, dn::kAttributeNotSettable);
  EXPECT_EQ(params1.MACId(), 3);
}

TEST_F(DevnetTest, BannerLinesOfTheNode) {
  std::unique_ptr<CanSockContr> can1, can2;
  std::unique_ptr<Devnet> first = MakeStack(params1, can1);
  std::unique_ptr<Devnet> second = MakeStack(params2, can2);
  zeltest::MemOut out;
  IONodeDeviceNet(first->Number(), false, out.get());
  char serial[16];
  snprintf(serial, sizeof serial, "%.8lx", static_cast<unsigned long>(zelplat::Identity().serial));
  EXPECT_EQ(out.Text(), std::string("\tVendor       : 933 - ZEL\n"
                                    "\tProduct Code : 13 - ZEL\n"
                                    "\tDevice Type  : 102 - QAL (ZEL Comm Interface)\n"
                                    "\tSerial no    : ") +
                            serial +
                            "\n"
                            "\tMAC-ID       : 3\n"
                            "\tBaud Rate    : 2\n");
  // One application-information object per process: the second network
  // gets none.
  zeltest::MemOut out2;
  IONodeDeviceNet(second->Number(), false, out2.get());
  EXPECT_NE(out2.Text().find("\tMAC-ID       : 4\n"), std::string::npos);
  EXPECT_EQ(ASC::instance(second->Number(), 0x6E, 0), nullptr);
}

TEST(AppInfoClass, AttributeOneIsTheModuleName) {
  dntest::TestNetwork net(dntest::NextNetworkNumber());
  AppInfoClass info(net.Number());
  info.Publish();
  EXPECT_EQ(ASC::instance(net.Number(), 0x6E, 0), &info);
  EXPECT_EQ(Get(info, 1), (Bytes{'Z', 'e', 'l', 'A', 'p', 'p'}));
  EXPECT_EQ(Get(info, 1, 5), (Bytes{0xEE, dn::kReplyDataTooLarge}));
  EXPECT_EQ(Get(info, 2), (Bytes{0xEE, dn::kAttributeNotSupported}));
}

TEST(ProductCode, NamesOfTheSystemsModulesAndUnknownCodesInTheCallersBuffer) {
  char a[32], b[32];
  EXPECT_STREQ(Zereza_ProductCode(0, a, sizeof a), "Undefined");
  EXPECT_STREQ(Zereza_ProductCode(13, a, sizeof a), "ZEL");
  // Every code of the table has a name of its own.
  for (uint16_t code = 1; code < 29; ++code)
    EXPECT_EQ(std::string(Zereza_ProductCode(code, a, sizeof a)).find("Unknown"), std::string::npos) << code;
  // Two unknown codes at once do not overwrite each other.
  char const* x = Zereza_ProductCode(29, a, sizeof a);
  char const* y = Zereza_ProductCode(4000, b, sizeof b);
  EXPECT_STREQ(x, "Unknown (29)");
  EXPECT_STREQ(y, "Unknown (4000)");
  EXPECT_EQ(x, a);
  EXPECT_EQ(y, b);
}

}  // namespace devnet_test
