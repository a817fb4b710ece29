// Frame record of the simulated CAN bus: the capture file's layout byte for
// byte, and the file a process writes while ZEL_SIM_CAN_PCAP names it.
//
// Expected bytes, worked out from the capture format: the file header is
// magic a1b2c3d4, version 2.4, time zone 0, accuracy 0, snapshot length
// 65535 (0x0000ffff), link type 227 (0xe3), each as 32 bits little-endian;
// a packet is seconds, microseconds, captured and original length 16, then
// the SocketCAN frame: the identifier with its flags big-endian, the length,
// three zero bytes and the eight data bytes.
#include "OS/platform/canport.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace {

using zelplat::CanFrame;
using zelplat::CanPort;
using zelplat::CanRecv;

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

TEST(CanPcap, HeaderAndRecordBytes) {
  uint8_t head[zelplat::kPcapHeaderSize];
  zelplat::EncodePcapHeader(head);
  const std::vector<uint8_t> wantHead = {0xd4, 0xc3, 0xb2, 0xa1, 2, 0, 4, 0, 0, 0, 0, 0,
                                         0,    0,    0,    0,    0xff, 0xff, 0, 0, 0xe3, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(head, head + sizeof head), wantHead);

  CanFrame f;
  f.id = zelplat::kCanEffFlag | 0x12345678;
  f.len = 3;
  f.data[0] = 0xA0, f.data[1] = 0xB1, f.data[2] = 0xC2;
  uint8_t rec[zelplat::kPcapRecordSize];
  ASSERT_TRUE(zelplat::EncodePcapRecord(f, 0x01020304, 999999, rec));
  const std::vector<uint8_t> wantRec = {
      0x04, 0x03, 0x02, 0x01, 0x3f, 0x42, 0x0f, 0x00, 16, 0, 0, 0, 16, 0, 0, 0,   // record header
      0x92, 0x34, 0x56, 0x78, 3, 0, 0, 0, 0xA0, 0xB1, 0xC2, 0, 0, 0, 0, 0};      // frame
  EXPECT_EQ(std::vector<uint8_t>(rec, rec + sizeof rec), wantRec);
  f.len = 9;
  EXPECT_FALSE(zelplat::EncodePcapRecord(f, 0, 0, rec));
}

// Unsets the setting and lets the next port end the record.
struct PcapSetting {
  explicit PcapSetting(const std::string& file) { setenv("ZEL_SIM_CAN_PCAP", file.c_str(), 1); }
  ~PcapSetting() { unsetenv("ZEL_SIM_CAN_PCAP"); }
};

TEST(CanPcap, RecordsWhatThisProcessSendsAndReceives) {
  ScratchDir scratch("zel_canpcap_");
  ASSERT_FALSE(scratch.path.empty());
  std::string bus = scratch.path + "/bus", file = scratch.path + "/bus.pcap";
  {
    PcapSetting setting(file);
    auto a = CanPort::Open(bus.c_str(), nullptr);
    auto b = CanPort::Open(bus.c_str(), nullptr);
    ASSERT_TRUE(a && b);
    CanFrame f1, f2, f3, got;
    f1.id = 0x123;
    f1.len = 2;
    f1.data[0] = 0x11, f1.data[1] = 0x22;
    f2.id = zelplat::kCanEffFlag | 0x1ABCDEF;
    f2.len = 8;
    for (int i = 0; i < 8; ++i) f2.data[i] = static_cast<uint8_t>(0xF0 + i);
    f3.id = 0x7FF;
    f3.len = 0;
    ASSERT_TRUE(a->Send(f1));                                // 1: sent
    ASSERT_EQ(b->Receive(&got, 5000), CanRecv::kFrame);      // 2: received
    ASSERT_TRUE(b->Send(f2));                                // 3: sent
    ASSERT_EQ(a->Receive(&got, 5000), CanRecv::kFrame);      // 4: received
    ASSERT_TRUE(zelplat::SimCanInjectError(*a, zelplat::kCanErrCrtl));
    ASSERT_EQ(a->Receive(&got, 5000), CanRecv::kFrame);      // 5: the error frame
    a->SetReceiveOwn(true);
    ASSERT_TRUE(a->Send(f3));                                // 6: sent
    ASSERT_EQ(a->Receive(&got, 5000), CanRecv::kFrame);      //    own echo: not again
    ASSERT_EQ(b->Receive(&got, 5000), CanRecv::kFrame);      // 7: received
  }
  CanPort::Open(bus.c_str(), nullptr);   // the setting is gone: the record ends

  std::string text = zeltest::ReadFile(file);
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  ASSERT_EQ(text.size(), zelplat::kPcapHeaderSize + 7 * zelplat::kPcapRecordSize);
  EXPECT_EQ(Le32(p), 0xA1B2C3D4u);
  EXPECT_EQ(p[4] | (p[5] << 8), 2);
  EXPECT_EQ(p[6] | (p[7] << 8), 4);
  EXPECT_EQ(Le32(p + 20), 227u);
  const uint32_t wantIds[] = {0x123, 0x123, 0x81ABCDEF, 0x81ABCDEF, 0x20000004, 0x7FF, 0x7FF};
  const uint8_t wantLens[] = {2, 2, 8, 8, 8, 0, 0};
  for (int i = 0; i < 7; ++i) {
    const uint8_t* r = p + zelplat::kPcapHeaderSize + i * zelplat::kPcapRecordSize;
    EXPECT_GT(Le32(r), 1600000000u) << i;   // seconds of the real-time clock
    EXPECT_LT(Le32(r + 4), 1000000u) << i;
    EXPECT_EQ(Le32(r + 8), 16u) << i;
    EXPECT_EQ(Le32(r + 12), 16u) << i;
    CanFrame f;
    ASSERT_TRUE(zelplat::DecodeCanFrame(r + 16, 16, &f)) << i;
    EXPECT_EQ(f.id, wantIds[i]) << i;
    EXPECT_EQ(f.len, wantLens[i]) << i;
  }
  EXPECT_EQ(p[zelplat::kPcapHeaderSize + 16 + 8], 0x11);                                // first data byte
  EXPECT_EQ(p[zelplat::kPcapHeaderSize + 2 * zelplat::kPcapRecordSize + 16 + 15], 0xF7);   // last of f2
}

}  // namespace
