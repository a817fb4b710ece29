#include "Zel4Drv/Nalb/Stov/mcconn.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "Zel4/Dev/SysPort/sysport.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4Drv/Nalb/Stov/swerror.h"
#include "lib/util/sup/port.h"
#include "tests/Zel4/Qal/qal_fakes.h"

namespace {

using stov::McQalConnection;
using stov::MonitorDevice;

// An endpoint of a peer address that is never listed and never raises
// events of its own.
class PeerEndpoint : public QalEndpoint {
 public:
  explicit PeerEndpoint(const char* address) : QalEndpoint(EP_CLIENT_CONNECTION) { m_address = QalName(address); }
  const QalName& NetworkPort() const override { return m_address; }
  bool SendData(const QalData&) override { return true; }
};

WORD in1 = 0;
WORD out1 = 0;

class McConnTest : public ::testing::Test {
 protected:
  McConnTest() {
    setenv("ZEL_MC_ADDRESS", "10.1.2.3", 1);
    McQalConnection::ReloadAddress();
    stov::SetSwEnableError(0xFFFF, false);
    QalCmd::EnableFirewall(false);
    in1 = out1 = 0;
  }
  ~McConnTest() override {
    unsetenv("ZEL_MC_ADDRESS");
    McQalConnection::ReloadAddress();
    stov::SetSwEnableError(0xFFFF, false);
    QalCmd::EnableFirewall(false);
  }
  ZelDevice::Held<SystemPort> inPort{"Safety/InPort1", *HwDoRwPort::FindOrCreate(RegWord(&in1)), nullptr};
  ZelDevice::Held<SystemPort> outPort{"Safety/OutPort1", *HwDoRwPort::FindOrCreate(RegWord(&out1)), nullptr};
};

TEST_F(McConnTest, TheMainComputerComingAndGoingClearsAndSetsReasonEight) {
  PeerEndpoint mc("10.1.2.3");
  PeerEndpoint other("10.1.2.4");
  stov::SetSwEnableError(stov::kSwMcOffline, true);
  McQalConnection::EventCallback(mc, EP_ONLINE);
  EXPECT_EQ(stov::SwEnableErrorWord(), 0);
  ASSERT_NE(McQalConnection::Monitor(), nullptr) << "the first event makes the monitor";
  McQalConnection::EventCallback(other, EP_OFFLINE);
  EXPECT_EQ(stov::SwEnableErrorWord(), 0) << "another peer";
  McQalConnection::EventCallback(mc, EP_CREATED);
  McQalConnection::EventCallback(mc, EP_REMOVED);
  EXPECT_EQ(stov::SwEnableErrorWord(), 0);
  McQalConnection::EventCallback(mc, EP_OFFLINE);
  EXPECT_EQ(stov::SwEnableErrorWord(), stov::kSwMcOffline);
  EXPECT_EQ(McQalConnection::Monitor()->Server(), nullptr);
  // The monitor outlives this test's ports: no pass may read them.
  McQalConnection::Monitor()->EnableMonitor(false);
}

// The main computer's address on two ports of a server (the main computer
// came back from a new port before its old one was forgotten, or another
// sender uses its address): its reason is set once the last of them has
// gone off line, not when the first goes.
TEST_F(McConnTest, ReasonEightWaitsForTheLastClientOfTheAddress) {
  setenv("ZEL_MC_ADDRESS", "10.0.0.7", 1);
  McQalConnection::ReloadAddress();
  qaltest::FakeServer server("mc1");
  QalClientConnection* old = server.ConnectClient(4000, 7);
  QalClientConnection* now = server.ConnectClient(4001, 7);
  ASSERT_NE(old, nullptr);
  ASSERT_NE(now, nullptr);
  stov::SetSwEnableError(stov::kSwMcOffline, true);
  McQalConnection::EventCallback(*old, EP_ONLINE);
  McQalConnection::EventCallback(*now, EP_ONLINE);
  EXPECT_EQ(stov::SwEnableErrorWord(), 0);
  server.ForgetClient(*old, 0);
  McQalConnection::EventCallback(*old, EP_OFFLINE);
  EXPECT_EQ(stov::SwEnableErrorWord(), 0) << "another client of the address is on line";
  EXPECT_EQ(McQalConnection::Monitor()->Server(), &server);
  server.ForgetClient(*now, 0);
  McQalConnection::EventCallback(*now, EP_OFFLINE);
  EXPECT_EQ(stov::SwEnableErrorWord(), stov::kSwMcOffline);
  EXPECT_EQ(McQalConnection::Monitor()->Server(), nullptr);
  McQalConnection::Monitor()->EnableMonitor(false);
  qaltest::DrainWorkers();
  qaltest::DrainWorkers();
}

TEST_F(McConnTest, TheAddressIsASettingWithTheFixedAddressAsDefault) {
  EXPECT_EQ(McQalConnection::Address(), 0x0A010203u);
  unsetenv("ZEL_MC_ADDRESS");
  McQalConnection::ReloadAddress();
  EXPECT_EQ(McQalConnection::Address(), FireWall::MainComputerA);
  setenv("ZEL_MC_ADDRESS", "not an address", 1);
  McQalConnection::ReloadAddress();
  EXPECT_EQ(McQalConnection::Address(), FireWall::MainComputerA);
}

TEST_F(McConnTest, LeavingAutomaticModeSwitchesTheFirewallOn) {
  ZelDevice::Owner<MonitorDevice> mon(ZelDevice::Make<MonitorDevice>());
  struct Case {
    WORD in, out;
    bool firewall;
  };
  const Case cases[] = {
      {0x0000, 0x0000, true},  {0x0060, 0x4000, false}, {0x0020, 0x4000, true},  {0x0060, 0x4000, false},
      {0x0060, 0x0000, true},  {0x0040, 0x4000, true},  {0xFFFF, 0xFFFF, false},
  };
  for (const Case& c : cases) {
    in1 = c.in;
    out1 = c.out;
    mon->MonitorState();
    EXPECT_EQ(FireWall::Enabled(), c.firewall) << c.in << " " << c.out;
    EXPECT_EQ(mon->AutoMode(), !c.firewall);
  }
  // Only a change of mode switches: a firewall switched by hand stays.
  QalCmd::EnableFirewall(true);
  mon->MonitorState();
  EXPECT_TRUE(FireWall::Enabled());
}

}  // namespace
