// The second DeviceNet network's manager: which names start the network,
// the "dn2" command's outputs and results, and the controller that the
// factory hands out once (to the pressure unit's manager or to this one).
#include "Dnext/devnet2.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CAN/can.h"
#include "DEVNET/devnet.h"
#include "DEVNET/timekeeper.h"
#include "tests/support/memstream.h"
#include "tests/support/scratch_dir.h"

namespace {

struct Shell {
  int result;
  std::string text;
};

Shell Dn2(Devnet2Manager& m, std::vector<char const*> args) {
  std::string line = "dn2";
  for (char const* a : args) line += std::string(" ") + a;
  std::vector<char> buf(line.begin(), line.end());
  buf.push_back('\0');
  TokenList words(buf.data());
  zeltest::MemOut out;
  int const r = m.Command(words, out.get());
  return {r, out.Text()};
}

TEST(Devnet2Names, OnlyNamesOfNetworkTwoWithAValidMacIdCount) {
  struct Case {
    char const* name;
    dn2::NameKind kind;
  };
  using K = dn2::NameKind;
  static const Case kCases[] = {
      {"can2", K::Manager},
      {"CAN2", K::Manager},
      {"can2/mac5/iDrive", K::Node},
      {"can2/mac0/DiPort1", K::Node},
      {"can2/MAC63/Anout1", K::Node},
      {"can2/mac64/Anout1", K::Other},          // MAC id out of range
      {"can2/mac4294967301/Anout1", K::Other},  // would wrap to 5 in 32 bits
      {"can3/mac5/iDrive", K::Other},           // another network
      {"can65538/mac5/iDrive", K::Other},       // would wrap to 2 in 16 bits
      {"can1/mac5/iDrive", K::Other},
      {"mac5/iDrive", K::Other},
      {"can2/mac5/", K::Other},
      {"can2/mac5", K::Other},
      {"can2/macx/iDrive", K::Other},
      {"can2/", K::Other},
      {"can2x", K::Other},
      {"can/mac5/iDrive", K::Other},
      {"", K::Other},
  };
  for (Case const& c : kCases) EXPECT_EQ(dn2::ParseName(c.name), c.kind) << c.name;
  EXPECT_EQ(dn2::ParseName(nullptr), K::Other);
}

int askedNone = 0;
CAN_CONTROLLER* TakenFactory(LED**, LED**) {
  ++askedNone;
  return nullptr;
}

int askedBus = 0;
std::string busDir;
CAN_CONTROLLER* BusFactory(LED** red, LED** green) {
  ++askedBus;
  *red = &LED::NoLed();
  *green = &LED::NoLed();
  return new CanSockContr(busDir.c_str());
}

// Before any network exists (these run first in this program, which makes
// no other stack).
TEST(Devnet2Command, OutputsAndResultsWithoutANetwork) {
  Devnet2Manager m(TakenFactory);
  struct Case {
    std::vector<char const*> args;
    char const* text;
    int result;
  };
  const Case kCases[] = {
      {{}, "Missing argument\n", 2},
      {{"stop"}, "Illegal argument 'stop'\n", 3},
      {{"start", "64"}, "Illegal argument '64'\n", 3},
      {{"start", "7x"}, "Illegal argument '7x'\n", 3},
      {{"iciserver"}, "Failed to setup Qal server on CAN2\n", 4},
      // Without network 1 a new stack would not be network 2: the
      // controller stays with the factory.
      {{"start", "7"}, "Failed to setup DeviceNet on CAN2 or CAN2 already in use\n", 4},
  };
  for (Case const& c : kCases) {
    Shell const s = Dn2(m, c.args);
    EXPECT_EQ(s.text, c.text) << (c.args.empty() ? "" : c.args[0]);
    EXPECT_EQ(s.result, c.result) << (c.args.empty() ? "" : c.args[0]);
  }
  EXPECT_EQ(askedNone, 0);
  EXPECT_EQ(m.Create(dstr("can2")), nullptr);   // no device outside Install
  EXPECT_EQ(Devnet::Find(2), nullptr);
}

// Network 1 on a bus of its own, then network 2: first by a manager whose
// factory was emptied by the pressure unit, then by one that gets the
// controller.
TEST(Devnet2Command, StartsOnceOnTheControllerOfWhoeverAskedFirst) {
  ScratchDir scratch{"zel_dn2_"};
  ASSERT_FALSE(scratch.path.empty());
  busDir = scratch.path + "/bus1";
  std::string const bus0 = scratch.path + "/bus0";
  // Network 1 and network 2 live for the process, as on the board.
  static auto* params1 = new IONodeDeviceNetParam(DN_QAL_DEVICE, 3, 13, 0x043C, "ZEL");
  static auto* can0 = new CanSockContr(bus0.c_str());
  static auto* net1 = new Devnet(*params1, *can0, -1, true, LED::NoLed(), LED::NoLed(), LED::NoLed(),
                                 LED::NoLed(), 1);
  ASSERT_EQ(net1->Number(), 1);

  static auto* taken = new Devnet2Manager(TakenFactory);
  Shell s = Dn2(*taken, {"start", "7"});
  EXPECT_EQ(s.text, "Failed to setup DeviceNet on CAN2 or CAN2 already in use\n");
  EXPECT_EQ(s.result, 4);
  EXPECT_EQ(askedNone, 1);
  s = Dn2(*taken, {"start"});
  EXPECT_EQ(s.result, 4);
  EXPECT_EQ(askedNone, 1);   // asked once only
  EXPECT_EQ(Devnet::Find(2), nullptr);

  static auto* owner = new Devnet2Manager(BusFactory);
  s = Dn2(*owner, {"start", "7"});
  EXPECT_EQ(s.text, "DeviceNet setup on CAN2 with Mac Id 7\n");
  EXPECT_EQ(s.result, 0);
  Devnet* net2 = Devnet::Find(2);
  ASSERT_NE(net2, nullptr);
  EXPECT_EQ(net2->Parameters().DeviceType(), 0);
  EXPECT_EQ(net2->Parameters().MACId(), 7);
  EXPECT_EQ(net2->Parameters().ProductCode(), 13);
  EXPECT_EQ(owner->MacId(), 7);
  TIME_KEEPER_O* keeper = TIME_KEEPER_O::Find(2);
  ASSERT_NE(keeper, nullptr);

  // Again, from either manager: already set up, nothing asked or changed.
  s = Dn2(*owner, {"start", "9"});
  EXPECT_EQ(s.text, "DeviceNet already setup on CAN2\n");
  EXPECT_EQ(s.result, 0);
  s = Dn2(*taken, {"start"});
  EXPECT_EQ(s.text, "DeviceNet already setup on CAN2\n");
  EXPECT_EQ(s.result, 0);
  EXPECT_EQ(askedBus, 1);
  EXPECT_EQ(Devnet::Find(2), net2);
  EXPECT_EQ(owner->MacId(), 7);
  // The MAC id of the running network stays: "MacId" written again with it
  // is taken, with another one refused.
  EXPECT_EQ(owner->StartDevnet2(7), 1);
  EXPECT_EQ(owner->StartDevnet2(9), 0);
  EXPECT_EQ(net2->Parameters().MACId(), 7);
  EXPECT_EQ(owner->MacId(), 7);

  s = Dn2(*owner, {"iciserver"});
  EXPECT_EQ(s.text, "Qal server setup on CAN2\n");
  EXPECT_EQ(s.result, 0);
  EXPECT_TRUE(owner->HasServer());
}

}  // namespace
