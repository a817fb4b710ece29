// Device access commands 0 and 258 on small in-test devices: requests and
// replies byte by byte, the index rule, name search, lists and their
// bounds, find-or-create, signal handles, and the firewall over them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Qal/qalcmd.h"
#include "Zel4/Qal/qaldevcmd.h"
#include "lib/core/sys/moduleinfo.h"
#include "tests/Zel4/DevTables/listed.h"
#include "tests/Zel4/Qal/fake_sender.h"

namespace {

using zeltest::Bytes;
using zeltest::FakeSender;
using zeltest::Req;

// Signals 3 "Value" (written and read) and 4 "Level" (read only); parameter
// 1 readable without defaults, 3 "Gain" in [0, 10]; connections 1 "Owner"
// and 2 "Source"; extra names 67 and 68.
class Tank : public ZelDevice {
 public:
  // The flag and the two counts passed after the name are fixed for every Tank; the find-or-create
  // test expects the 4 and the 3 back in its reply, the 3 under the comment "parameters".
  explicit Tank(const char* name) : ZelDevice(dstr(name), false, 4, 3) {}

  // Reads the public field, so a test can change the status that index 0 reads and that the list
  // replies carry.
  uint32_t Status() const override { return status; }
  // Every signal from 3 up reports unit 81, which the signal list shows as the byte after each
  // index; lower signals keep the base unit.
  int SignalUnit(int sig) const override { return sig >= 3 ? 81 : ZelDevice::SignalUnit(sig); }
  // Only 4, 67 and 68 get names here; the list test still shows "Value" for signal 3, so that name
  // comes from the base.
  const char* SignalName(int sig) const override {
    switch (sig) {
      case 4: return "Level";
      case 67: return "Extra67";
      case 68: return "Extra68";
      default: return ZelDevice::SignalName(sig);
    }
  }
  // Signal 3 returns the writable field and signal 4 a constant 0.5; any other index goes to the
  // base, whose refusal the read tests expect as an empty success.
  bool Read(int sig, double* v) const override {
    if (sig == 3 || sig == 4) {
      *v = sig == 3 ? value : 0.5;
      return true;
    }
    return ZelDevice::Read(sig, v);
  }
  // Only signal 3 accepts writes; each accepted write stores the value and time and bumps the
  // counter, which the tests use to prove that refused or malformed requests never reach the
  // device.
  bool Write(int sig, double v, uint32_t time) override {
    if (sig != 3) return false;
    value = v;
    writeTime = time;
    ++writes;
    return true;
  }
  // Unit 200 for parameter 3 shows in the signal list right after its marked index.
  int ParamUnit(int par) const override { return par == 3 ? 200 : ZelDevice::ParamUnit(par); }
  const char* ParamName(int par) const override {
    return par == 3 ? "Gain" : ZelDevice::ParamName(par);
  }
  // Parameter 1 always reads 0 and parameter 3 reads the gain field; parameter writes go through
  // SetParam and never touch the writes counter.
  bool GetParam(int par, double* v) const override {
    if (par == 1 || par == 3) {
      *v = par == 3 ? gain : 0.0;
      return true;
    }
    return ZelDevice::GetParam(par, v);
  }
  // Only parameter 3 has a default and a range (1, then 0 to 10); the list reply carries them
  // after its value, and the out-of-range write case depends on the range.
  bool DefParam(int par, double* def, double* min, double* max) const override {
    return par == 3 ? PutParamDef(def, min, max, 1.0, 0.0, 10.0) : false;
  }
  bool SetParam(int par, double v) override {
    if (par != 3) return false;
    gain = v;
    return true;
  }
  // Connection 1 exists only while owner is set; connection 2 always exists with no device behind
  // it, so the connection list has an entry with an empty device name.
  ZelDevice* GetConnection(int conn, const char** name, int* flags) override {
    if (conn == 1 && owner != nullptr) {
      *name = "Owner";
      *flags = 0x80;
      return owner;
    }
    if (conn == 2) {
      *name = "Source";
      *flags = 0x83;
      return nullptr;
    }
    return ZelDevice::GetConnection(conn, name, flags);
  }

  // The 4096 default is what the "status / 4096" case and the status field of the list replies
  // check.
  uint32_t status = 4096;
  // Read back by signal 3; the list reply's comment shows it as 4.5.
  double value = 4.5;
  double gain = 2.0;
  // A nonzero start value, so a write that stamps the current time visibly changes it.
  uint32_t writeTime = 12345;
  int writes = 0;
  // Not owned; the list test points it at a device that lives only inside that test and clears it
  // again.
  ZelDevice* owner = nullptr;
};

// A device whose names past 66 never end.
class Runaway : public Tank {
 public:
  using Tank::Tank;
  // For index 67 and above it formats a new name every time, so the extra-name walk never meets an
  // end and can only stop when the reply is full. The returned pointer is valid only until the
  // next call.
  const char* SignalName(int sig) const override {
    if (sig < 67) return Tank::SignalName(sig);
    snprintf(name, sizeof name, "Runaway-signal-%d", sig);
    return name;
  }
  // Mutable because SignalName is const but writes into it; every Runaway name fits in its 32
  // bytes.
  mutable char name[32];
};

// err is the handler's error text, or empty when it returned none. sent holds every message the
// handler sent during this run.
struct Outcome {
  std::string err;   // "" for success
  std::vector<Bytes> sent;
};

// The message wraps the caller's bytes without copying ownership, so request must outlive the
// call. pop_qalcmd drops the leading command value, leaving the handler only the body it gets from
// the dispatcher. Clearing the sender first means Sent reports this run alone, even with a shared
// sender. A caller passes its own sender to set the peer's address and port.
Outcome RunHandler(qal_err (*handler)(QalDataSender&, const QalData&), Bytes request,
            FakeSender* sender = nullptr) {
  FakeSender local;
  FakeSender& ep = sender != nullptr ? *sender : local;
  ep.Clear();
  QalDataStatic m(request.data(), static_cast<uint32_t>(request.size()));
  m.pop_qalcmd();
  qal_err const err = handler(ep, m);
  return {err.text() != nullptr ? err.text() : "", ep.Sent()};
}

// Pri drives the command 0 handler and Dev the command 258 handler; both use a fresh local sender.
Outcome Pri(const Req& r) { return RunHandler(&QalZelPriCmd::ExecuteRequest, r.bytes); }
Outcome Dev(const Req& r) { return RunHandler(&QalZelDevCmd::ExecuteRequest, r.bytes); }

// Both start with the 0x05 that RunHandler pops; Cmd0 adds a single 0 before the sub-command, and
// Cmd258 adds the two bytes 0xFF and 3.
Req Cmd0(uint8_t sub) { return Req().b(0x05).b(0).b(sub); }
Req Cmd258(uint8_t sub) { return Req().b(0x05).b(0xFF).b(3).b(sub); }

// TearDown resets every static hook a test may install, because later tests in the same process
// would otherwise run against lambdas that refer to that test's statics.
class DevCmd : public ::testing::Test {
 protected:
  void TearDown() override {
    ZelDevMap::SetAgentTest(nullptr);
    ZelDevMap::SetSubscribe(nullptr);
    DevCreatData::SetRemoteResolver(nullptr);
    DevCreatData::SetVirtualNodeLookup(nullptr);
  }
  // Each test gets a fresh device listed under "QdTank", which removes itself when the fixture is
  // destroyed.
  devtables::Listed<Tank> tank{"QdTank"};
};

// reply is compared only when err is empty; for a failing case nothing may be sent.
struct Case {
  const char* what;
  Req request;
  const char* err;   // "" success
  Bytes reply;       // when successful
};

// A success must send exactly one message equal to reply, and a failure must send nothing. That
// way an error reply and a data reply are never both sent.
void ExpectCases(const std::vector<Case>& cases, Outcome (*run)(const Req&)) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Outcome o = run(c.request);
    EXPECT_EQ(o.err, c.err);
    if (*c.err == 0)
      EXPECT_EQ(o.sent, (std::vector<Bytes>{c.reply}));
    else
      EXPECT_TRUE(o.sent.empty());
  }
}

TEST_F(DevCmd, ReadsByIndexAndByName) {
  // Device and signal names match without regard to case ("qdtank", "gain", "LEVEL"). Parameter 3
  // can be named marked (0x83) or plain (7), and plain 100 reads like signal 3. A marked index is
  // found up to 0x80|95 and not at 0x80|96. A refused read by index is an empty success, but by
  // names it is "false returned". The by-names form checks for a missing name before it looks up
  // the device.
  std::vector<Case> const cases = {
      {"status / 4096", Cmd0(0).s("QdTank").b(0), "", {0x05, 0x09}},
      {"signal 3", Cmd0(0).s("qdtank").b(3), "", {0x05, 0x50, 0x40, 0x90, 0x00, 0x00}},
      {"marked parameter 3", Cmd0(0).s("QdTank").b(0x83), "", {0x05, 0x0A}},
      {"plain index 7 is parameter 3", Cmd0(0).s("QdTank").b(7), "", {0x05, 0x0A}},
      {"plain 100 is a signal (base: as 3)", Cmd0(0).s("QdTank").b(100), "", {0x05, 0x50, 0x40, 0x90, 0x00, 0x00}},
      {"marked parameter past 99", Cmd0(0).s("QdTank").b(0x80 | 96), "signal not found", {}},
      {"marked parameter at 99", Cmd0(0).s("QdTank").b(0x80 | 95), "", {0x05}},
      {"refused read: empty success", Cmd0(0).s("QdTank").b(1), "", {0x05}},
      {"no device", Cmd0(0).s("QdNone").b(3), "device not found", {}},
      {"no index", Cmd0(0).s("QdTank"), "invalid request", {}},
      {"by names, parameter", Cmd0(3).s("QdTank").s("gain"), "", {0x05, 0x0A}},
      {"by names, signal", Cmd0(3).s("QdTank").s("LEVEL"), "", {0x05, 0x50, 0x3F, 0x00, 0x00, 0x00}},
      {"by names, unknown", Cmd0(3).s("QdTank").s("Nope"), "signal not found", {}},
      {"by names, refused", Cmd0(3).s("QdTank").s("Enable"), "false returned", {}},
      {"missing name before device", Cmd0(3).s("QdNone"), "missing signal name", {}},
      {"by names, no device", Cmd0(3).s("QdNone").s("Value"), "device not found", {}},
      {"sub 6", Cmd0(6), "cmd not found", {}},
      {"no sub", Req().b(0x05).b(0), "cmd not found", {}},
  };
  ExpectCases(cases, &Pri);
}

TEST_F(DevCmd, WritesByIndexHandleAndName) {
  // Slot handles keep the signal in their low five bits, so a real handle is at least 32; the
  // handle test checks h & 31 == 0.
  QalSignalHandle const h = ZelDevMap::find_or_create(&tank);
  ASSERT_GE(h, 32);
  // The handle write ORs signal 3 into the handle's low bits. A time word after a parameter value
  // is accepted and has no effect. NaN is refused before any device call, and 31 and 65535 find no
  // device.
  std::vector<Case> const cases = {
      {"signal, no time", Cmd0(1).s("QdTank").b(3).x({0x0E}), "", {0x05}},
      {"refused signal", Cmd0(1).s("QdTank").b(4).x({0x0E}), "false returned", {}},
      {"parameter by index, time word ignored", Cmd0(1).s("QdTank").b(0x83).x({0x0D}).w(0x1235), "",
       {0x05}},
      {"parameter out of range", Cmd0(1).s("QdTank").b(7).x({0x18, 0x0B}), "false returned", {}},
      {"marked parameter past 99", Cmd0(1).s("QdTank").b(0xFF).x({0x0D}), "signal not found", {}},
      {"no value", Cmd0(1).s("QdTank").b(3), "invalid request", {}},
      {"NaN value", Cmd0(1).s("QdTank").b(3).x({0x50, 0x7F, 0xC0, 0, 0}), "invalid request", {}},
      {"by handle", Cmd0(2).w(static_cast<uint16_t>(h | 3)).x({0x0F}), "", {0x05}},
      {"handle 31", Cmd0(2).w(31).x({0x0F}), "device not found", {}},
      {"handle 65535", Cmd0(2).w(65535).x({0x0F}), "device not found", {}},
      {"by names, parameter", Cmd0(4).s("QdTank").s("Gain").x({0x0C}), "", {0x05}},
      {"by names, signal", Cmd0(4).s("QdTank").s("value").x({0x09}), "", {0x05}},
      {"by names, unknown", Cmd0(4).s("QdTank").s("Nope").x({0x09}), "signal not found", {}},
  };
  ExpectCases(cases, &Pri);
  // value and gain hold what the last accepted write to each left. The counter counts only the
  // three accepted writes to signal 3: the no-time case, the handle case and the by-names signal
  // case.
  EXPECT_EQ(tank.value, 1.0);
  EXPECT_EQ(tank.gain, 4.0);
  // No time word: now.
  EXPECT_LE(static_cast<uint32_t>(linuxHlpClockMs() - tank.writeTime), 5000u);
  EXPECT_EQ(tank.writes, 3);

  // Now also on a clock past its half turn, where a fixed time 0 would read
  // as 24 days ahead.
  linuxHlpClockManual(true, int64_t{0x80001000} * 1000000);
  Pri(Cmd0(1).s("QdTank").b(3).x({0x0F}));
  EXPECT_EQ(tank.writeTime, linuxHlpClockMs());
  linuxHlpClockManual(false);

  // A valid time word goes to the device as local time.
  Pri(Cmd0(1).s("QdTank").b(3).x({0x0E}).w(0x0001));
  // Only nonzero is required: the device gets the time word turned into local time, not the raw
  // word.
  EXPECT_NE(tank.writeTime, 0u);
}

// A value or a time word cut short by the end of a write request is refused
// whole: a cut integer form must not pass as the readers' sentinel -1, nor
// a cut time word as a time.
TEST_F(DevCmd, CutValuesAndTimeWordsAreInvalidRequests) {
  // The handle form needs a slot handle, taken once for all three write heads.
  QalSignalHandle const h = ZelDevMap::find_or_create(&tank);
  ASSERT_GE(h, 32);
  // Every tagged number form, whole.
  std::vector<Bytes> const forms = {
      {0x09},                                       // 1 byte
      {0x17, 0xFF},                                 // 2 bytes
      {0x28, 0x00, 0x05},                           // 3 bytes
      {0x38, 0x00, 0x00, 0x05},                     // 4 bytes
      {0x40, 0x00, 0x00, 0x00, 0x05},               // 32-bit
      {0x50, 0x3F, 0x80, 0x00, 0x00},               // single
      {0x60, 0x3F, 0xF8, 0, 0, 0, 0, 0, 0},         // double
      {0x89},                                       // scaled forms
      {0x98, 0x10},
      {0xA8, 0x00, 0x10},
      {0xB8, 0x00, 0x00, 0x10},
      {0xC0, 0x00, 0x00, 0x10, 0x00},
  };
  // The three writes, each with the value bytes appended.
  std::vector<std::pair<const char*, Req>> const writes = {
      {"0/1", Cmd0(1).s("QdTank").b(3)},
      {"0/2", Cmd0(2).w(static_cast<uint16_t>(h | 3))},
      {"0/4", Cmd0(4).s("QdTank").s("Value")},
  };
  // Each head is tried with each whole form and then with every shortened form, for all three ways
  // of naming the signal.
  for (const auto& [what, head] : writes) {
    for (const Bytes& form : forms) {
      SCOPED_TRACE(std::string(what) + " " + ::testing::PrintToString(form));
      // Whole, with and without a time word: written.
      int writes = tank.writes;
      // The same form is sent twice, bare and with a time word; both must reach the device,
      // raising the counter by 2.
      EXPECT_EQ(Pri(Req(head).x(form)).err, "");
      EXPECT_EQ(Pri(Req(head).x(form).w(0x0001)).err, "");
      EXPECT_EQ(tank.writes, writes + 2);
      // Cut at every length, or followed by one byte of a time word: refused.
      for (size_t cut = 1; cut < form.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The cast gives the iterator offset its signed type.
        EXPECT_EQ(Pri(Req(head).x(Bytes(form.begin(), form.begin() + static_cast<long>(cut)))).err,
                  "invalid request");
      }
      // A single extra byte is only half a time word and must make the whole request invalid. The
      // counter check after it proves no refused request wrote anything.
      EXPECT_EQ(Pri(Req(head).x(form).b(0x12)).err, "invalid request");
      EXPECT_EQ(tank.writes, writes + 2);
    }
  }
}

TEST_F(DevCmd, HandlesAreStableAndDieWithTheirDevice) {
  // Asking again for the same device must return the same handle rather than a new slot.
  QalSignalHandle const h = ZelDevMap::find_or_create(&tank);
  EXPECT_EQ(h & 31, 0);
  EXPECT_EQ(ZelDevMap::find_or_create(&tank), h);
  int sig = -1;
  // find_existing splits a handle into its device and the signal in the low five bits: h|7 gives
  // this device and signal 7.
  EXPECT_EQ(ZelDevMap::find_existing(static_cast<QalSignalHandle>(h | 7), &sig), &tank);
  EXPECT_EQ(sig, 7);
  // 0 and 31 lie below the first slot handle, and 65535 is past the table.
  for (QalSignalHandle none : {0, 31, 65535}) EXPECT_EQ(ZelDevMap::find_existing(none), nullptr);
  QalSignalHandle gone;
  {
    devtables::Listed<Tank> brief("QdBrief");
    gone = ZelDevMap::find_or_create(&brief);
    ASSERT_NE(gone, h);
    EXPECT_EQ(ZelDevMap::find_existing(gone), &brief);
  }
  EXPECT_EQ(ZelDevMap::find_existing(gone), nullptr);
  EXPECT_EQ(Pri(Cmd0(2).w(gone).x({0x09})).err, "device not found");
  // A remote record's slot is no local device.
  int record = 0;
  // A remote record takes a slot of the same table but is never returned as a local device. It
  // stays reachable by remote() only until free_remote.
  QalSignalHandle const r = ZelDevMap::put_remote(&record);
  EXPECT_EQ(ZelDevMap::find_existing(r), nullptr);
  EXPECT_EQ(ZelDevMap::remote(r), &record);
  ZelDevMap::free_remote(r);
  EXPECT_EQ(ZelDevMap::remote(r), nullptr);
}

// Readers look slots up without the table's mutex while another thread
// takes new slots: a reader sees a slot empty or holding its device, never
// anything else.
TEST_F(DevCmd, HandlesReadWhileSlotsAreTaken) {
  // Forty devices are created but not listed; only find_or_create places them in slots.
  constexpr int N = 40;
  std::vector<ZelDevice::Owner<Tank>> devs;
  for (int i = 0; i < N; ++i) devs.push_back(ZelDevice::Owner<Tank>(ZelDevice::Make<Tank>(("QdRace" + std::to_string(i)).c_str())));
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (unsigned slot = 0; slot < ZelDevMap::Slots; ++slot) {
        // Slot 0 is handle 32, and each slot advances by 32 so the signal bits stay zero.
        QalSignalHandle const h = static_cast<QalSignalHandle>((slot + 1) << 5);
        ZelDevice* d = ZelDevMap::find_existing(h);
        // A nonempty slot must hold a device whose own handle is this one; anything else counts as
        // wrong.
        if (d != nullptr && ZelDevMap::find_or_create(d) != h) ++wrong;
      }
    }
  });
  std::vector<QalSignalHandle> handles;
  // The main thread takes the slots while the reader scans them.
  for (auto& d : devs) handles.push_back(ZelDevMap::find_or_create(d.get()));
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  // After the race, each handle still leads to the device it was given for.
  for (int i = 0; i < N; ++i) EXPECT_EQ(ZelDevMap::find_existing(handles[i]), devs[i].get());
}

TEST_F(DevCmd, ListsSignalsAndConnections) {
  devtables::Listed<Tank> boss("QdBoss");
  tank.owner = &boss;
  // Connection 1 is listed by its name, then the owner's device name, then a flag byte. Connection
  // 2 has an empty device name. The trailing 0x09 or 0x08 picks the first connection listed: 0x09
  // starts at Owner, 0x08 starts at Source.
  std::vector<Case> const cases = {
      {"signals and parameters", Cmd258(1).s("QdTank"), "",
       {0x05, 0x28, 0x10, 0x00,                                            // status 4096
        3, 81, 'V', 'a', 'l', 'u', 'e', 0, 0x50, 0x40, 0x90, 0, 0,        // 3 Value 4.5
        4, 81, 'L', 'e', 'v', 'e', 'l', 0, 0x50, 0x3F, 0, 0, 0,           // 4 Level 0.5
        0x81, 81, 'M', 'i', 'n', 'V', 'a', 'l', 0, 0x08,                  // parameter 1
        0x43, 200, 'G', 'a', 'i', 'n', 0, 0x0A, 0x09, 0x08, 0x18, 0x0A}},  // 3 with defaults
      {"connections from Owner", Cmd258(2).s("QdTank").x({0x09}), "",
       {0x05, 'O', 'w', 'n', 'e', 'r', 0, 'Q', 'd', 'B', 'o', 's', 's', 0, 0x00,
        'S', 'o', 'u', 'r', 'c', 'e', 0, 0, 0x03}},
      {"connections from 2", Cmd258(2).s("QdTank").x({0x08}), "",
       {0x05, 'S', 'o', 'u', 'r', 'c', 'e', 0, 0, 0x03}},
      {"no device", Cmd258(1).s("QdNone"), "device not found", {}},
      {"sub 6", Cmd258(6), "cmd not found", {}},
  };
  ExpectCases(cases, &Dev);
  // Without an owner connection 1 is still listed, with empty names.
  tank.owner = nullptr;
  // With no owner the entry for connection 1 has an empty name, an empty device name and a zero
  // flag byte.
  EXPECT_EQ(Dev(Cmd258(2).s("QdTank").x({0x09})).sent,
            (std::vector<Bytes>{{0x05, 0, 0, 0, 'S', 'o', 'u', 'r', 'c', 'e', 0, 0, 0x03}}));
}

TEST_F(DevCmd, ExtraNamesEndAtTheEndTextOrTheReplysRoom) {
  // After 67 and 68 the base gives no name for 69, so the list ends after exactly two names.
  EXPECT_EQ(Dev(Cmd258(3).s("QdTank")).sent,
            (std::vector<Bytes>{{0x05, 'E', 'x', 't', 'r', 'a', '6', '7', 0, 'E', 'x', 't', 'r', 'a',
                                 '6', '8', 0}}));
  devtables::Listed<Runaway> endless("QdRunaway");
  Outcome o = Dev(Cmd258(3).s("QdRunaway"));
  ASSERT_EQ(o.sent.size(), 1u);
  // Each Runaway name needs about 20 bytes with its terminator, fewer than 32. A walk that stops
  // only when the next name no longer fits therefore ends within 32 bytes of SmallSize.
  EXPECT_LE(o.sent[0].size(), QalData::SmallSize);
  EXPECT_GT(o.sent[0].size(), QalData::SmallSize - 32);
  // The last name is whole.
  EXPECT_EQ(o.sent[0].back(), 0);
}

TEST_F(DevCmd, DeviceListSkipsProxiesAndContinuesAfterACut) {
  std::vector<ZelDevice::Owner<Tank>> devs;
  // Each name is 26 characters, so an entry takes 31 bytes with its four leading bytes and
  // terminator. Sixty entries cannot fit one reply, which forces cuts.
  for (int i = 0; i < 60; ++i) {
    char name[40];
    snprintf(name, sizeof name, "ZzQdList%02d-padding-padding", i);
    devs.push_back(ZelDevice::Owner<Tank>(ZelDevice::Make<Tank>(name)));
  }
  // The hook marks device 05 as a proxy, and the list must leave it out.
  ZelDevMap::SetAgentTest([](const ZelDevice* d) { return strcmp(d->Name(), "ZzQdList05-padding-padding") == 0; });
  // Walk from the first list device, continuing after each cut from the
  // last name received, as a client does.
  std::vector<std::string> names;
  // The reply lists the devices after the start device, never the start itself, so the start is
  // recorded by hand.
  std::string start = "ZzQdList00-padding-padding";
  names.push_back(start);
  int cuts = 0;
  // Five rounds are plenty for sixty entries; the loop ends early once a reply arrives without a
  // cut.
  for (int round = 0; round < 5; ++round) {
    Outcome o = Dev(Cmd258(0).s(start.c_str()));
    ASSERT_EQ(o.sent.size(), 1u);
    const Bytes& r = o.sent[0];
    ASSERT_LE(r.size(), QalData::SmallSize);
    size_t p = 1;
    bool cut = false;
    while (p < r.size()) {
      // A cut is a lone 2 as the reply's last byte; anything else must be the start of a device
      // entry.
      if (r[p] == 2 && p + 1 == r.size()) {
        cut = true;
        break;
      }
      ASSERT_EQ(r[p], 0);   // not fixed
      ASSERT_EQ(r[p + 1], 0x28);   // status 4096, 3-byte form
      // Skips the fixed byte and the three status bytes to reach the name.
      p += 4;
      std::string name(reinterpret_cast<const char*>(&r[p]));
      p += name.size() + 1;
      names.push_back(name);
    }
    if (!cut) break;
    ++cuts;
    // Continuing from the last name received works because the start device is not repeated.
    start = names.back();
  }
  EXPECT_GE(cuts, 1);
  // Each device once, the start device never repeated, the proxy never.
  std::vector<std::string> want;
  for (int i = 0; i < 60; ++i) {
    if (i == 5) continue;
    char name[40];
    snprintf(name, sizeof name, "ZzQdList%02d-padding-padding", i);
    want.push_back(name);
  }
  // Devices whose names sort after ZzQdList59 may also be listed, so only as many names as
  // expected are compared.
  names.resize(std::min(names.size(), want.size()));
  EXPECT_EQ(names, want);
}

TEST_F(DevCmd, FindOrCreateResolvesLocalDevicesAndUnknownNames) {
  devtables::Listed<Tank> routed("lan2/10.0.0.5/QdRouted");
  // The lookup gives virtual node 7 only for the routed device's port and address, and 0 for
  // anything else.
  DevCreatData::SetVirtualNodeLookup([](const char* port, const char* address) -> uint32_t {
    return strcmp(port, "lan2") == 0 && strcmp(address, "10.0.0.5") == 0 ? 7 : 0;
  });
  QalSignalHandle const h = ZelDevMap::find_or_create(&tank);
  Outcome o = Dev(Cmd258(4).s("qdtank").x({0x08}));
  // For a local device the reply carries its handle twice, then 4 and 3 from the constructor, then
  // no virtual node and no text.
  EXPECT_EQ(o.sent, (std::vector<Bytes>{{0x05, 0, static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h),
                                         static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h), 4, 3, 0,
                                         0}}));
  o = Dev(Cmd258(4).s("lan2/10.0.0.5/QdRouted").x({0x09}));
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(o.sent[0][7], 3);   // parameters
  EXPECT_EQ(o.sent[0][8], 7);   // virtual node
  EXPECT_EQ(o.sent[0][9], 0);   // same name: no text
  // A name no device bears stays unresolved.
  EXPECT_EQ(Dev(Cmd258(4).s("QdNobody").x({0x08})).sent,
            (std::vector<Bytes>{{0x05, 0, 0, 0, 0, 0, 0, 253, 0, 0}}));
  // A text that does not fit gives 255.
  DevCreatData::SetRemoteResolver([](DevCreatData&, const char*, DevCreatBuf* text) {
    if (text != nullptr) text->Append(std::string(79, 'x').c_str());
  });
  o = Dev(Cmd258(4).s("QdTank").x({0x09}));
  ASSERT_EQ(o.sent.size(), 1u);
  EXPECT_EQ(o.sent[0][7], 255);
}

TEST_F(DevCmd, CreateAllowedOnlyAwayFromTheAskingPort) {
  // Static, because the resolver has to be a captureless lambda and still reach them.
  static FakeSender other(nullptr, "lan2"), same(nullptr, "lan1");
  static bool allowedOther, allowedSame;
  // A resolver that asks as the agent would while the request runs.
  DevCreatData::SetRemoteResolver([](DevCreatData&, const char*, DevCreatBuf*) {
    // While the request from port lan1 runs, creating is refused through a sender on lan1 and
    // allowed through one on lan2.
    allowedOther = QalZelDevCmd::CreateAllowed(other);
    allowedSame = QalZelDevCmd::CreateAllowed(same);
  });
  FakeSender asker(nullptr, "lan1");
  RunHandler(&QalZelDevCmd::ExecuteRequest, Cmd258(4).s("QdX").x({0x08}).bytes, &asker);
  EXPECT_TRUE(allowedOther);
  EXPECT_FALSE(allowedSame);
  // With no request running there is no asking port, so creating is allowed.
  EXPECT_TRUE(QalZelDevCmd::CreateAllowed(same));   // no request running
}

// A name is resolved through any server connection except one that leads
// back to the very node that asked (same port and address).
TEST_F(DevCmd, ResolveAllowedExceptBackToTheAskingNode) {
  struct Case {
    const char* address;
    const char* port;
    bool allowed;
  };
  static Case const cases[] = {
      {"10.0.0.7", "lan1", false},   // the asking node itself
      {"10.0.0.8", "lan1", true},    // another node on the asking port
      {"10.0.0.7", "lan2", true},    // that address on another port
  };
  // The static vectors are cleared first, since a repeated test would otherwise append to the
  // previous run's results.
  static std::vector<std::unique_ptr<FakeSender>> conns;
  static std::vector<bool> seen;
  conns.clear();
  seen.clear();
  for (const Case& c : cases) conns.push_back(std::make_unique<FakeSender>(c.address, c.port));
  DevCreatData::SetRemoteResolver([](DevCreatData&, const char*, DevCreatBuf*) {
    for (const auto& c : conns) seen.push_back(QalZelDevCmd::ResolveAllowed(*c));
  });
  FakeSender asker("10.0.0.7", "lan1");
  RunHandler(&QalZelDevCmd::ExecuteRequest, Cmd258(4).s("lan1/10.0.0.7/QdX").x({0x08}).bytes, &asker);
  // At least one entry per connection; the resolver may be called more than once during the
  // request.
  ASSERT_GE(seen.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(seen[i], cases[i].allowed) << cases[i].address << " on " << cases[i].port;
  // Outside a request even the asking node itself is allowed.
  EXPECT_TRUE(QalZelDevCmd::ResolveAllowed(*conns[0]));   // no request running
}

// The handle table shows in the pool listing once it has given a handle:
// its 2048 slots and those in use.
TEST_F(DevCmd, HandleTableIsListedAsAPool) {
  // Taking a handle first makes sure the table exists and appears in the pool walk.
  ASSERT_NE(ZelDevMap::find_or_create(&tank), 0);
  const FreeListDiag* pool = nullptr;
  for (const FreeListDiag* f = FreeListDiag::Next(nullptr); f != nullptr; f = FreeListDiag::Next(f))
    if (strcmp(f->Name(), "qal/devmap:handle-map") == 0) pool = f;
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->ElementSize(), 8);
  usage const u = pool->Usage();
  EXPECT_EQ(u.allocated, 2048u);
  // The pool's in-use count must agree with the table's own count of slots in use.
  EXPECT_EQ(u.inuse, ZelDevMap::Used());
  EXPECT_GE(u.inuse, 1u);
}

TEST_F(DevCmd, SubscribeGoesToTheSubscriptionLayer) {
  // With no subscription hook installed, subscribing fails as "invalid client".
  EXPECT_EQ(Dev(Cmd258(5).w(0x0023).b(0x83)).err, "invalid client");
  static int seenSignal;
  static bool seenOn;
  ZelDevMap::SetSubscribe([](QalDataSender&, QalSignalHandle h, int sig, bool on) -> qal_err {
    seenSignal = sig;
    seenOn = on;
    return h == 0x20 ? nullptr : "unknown handle";
  });
  // The high bit of the last byte turns the subscription on and the low bits give the signal: 0x83
  // reaches the hook as signal 3, on.
  EXPECT_EQ(Dev(Cmd258(5).w(0x0020).b(0x83)).sent, (std::vector<Bytes>{{0x05}}));
  EXPECT_EQ(seenSignal, 3);
  EXPECT_TRUE(seenOn);
  // 0x03 turns it off. The hook's error for an unknown handle comes back as the request's error.
  EXPECT_EQ(Dev(Cmd258(5).w(0x0040).b(0x03)).err, "unknown handle");
  EXPECT_FALSE(seenOn);
}

// Through the dispatcher with the firewall on: untrusted peers only read.
TEST_F(DevCmd, FirewallBlocksStateChangesOfUntrustedPeers) {
  QalZelPriCmd::Install();
  QalZelDevCmd::Install();
  // The one trusted host is the peer of the last case; every other case comes from an untrusted
  // peer.
  FireWall::SetTrustedHosts(0x0A090901, 0);
  QalCmd::EnableFirewall(true);
  struct FwCase {
    const char* what;
    const char* peer;
    Req request;
    bool runs;
  } const cases[] = {
      {"read", "10.1.2.3", Req().b(0x05).b(0).b(0).s("QdTank").b(3), true},
      {"write", "10.1.2.3", Req().b(0x05).b(0).b(1).s("QdTank").b(3).x({0x0B}), false},
      {"write by handle", "10.1.2.3", Req().b(0x05).b(0).b(2).w(0x20).x({0x0B}), false},
      {"write by names", "10.1.2.3", Req().b(0x05).b(0).b(4).s("QdTank").s("Value").x({0x0B}), false},
      {"signal list", "10.1.2.3", Cmd258(1).s("QdTank"), true},
      {"find or create", "10.1.2.3", Cmd258(4).s("QdTank").x({0x08}), false},
      {"subscribe", "10.1.2.3", Cmd258(5).w(0x20).b(0x83), false},
      {"write from a trusted host", "10.9.9.1", Req().b(0x05).b(0).b(1).s("QdTank").b(3).x({0x0B}), true},
  };
  for (const FwCase& c : cases) {
    SCOPED_TRACE(c.what);
    FakeSender ep(c.peer);
    Bytes bytes = c.request.bytes;
    QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
    qal_cmd const cmd = m.pop_qalcmd();
    // Run here (priority 2) so the outcome is seen at once.
    QalCmd::HandleIncoming(2, static_cast<int>(cmd), ep, m);
    std::vector<Bytes> sent = ep.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0] == (Bytes{0x85, 0x01}), !c.runs);
    EXPECT_EQ(ep.Logs().empty(), c.runs);
  }
  // Reset so that later tests run without the firewall and without a trusted host.
  QalCmd::EnableFirewall(false);
  FireWall::SetTrustedHosts(0, 0);
}

TEST(QalTrusted, ListSettingIsParsedStrictly) {
  struct Case {
    const char* text;
    bool ok;
  } const cases[] = {
      {"10.0.0.1,10.0.0.2,127.0.0.1", true}, {"10.0.0.9", true},  {"", false},
      {"10.0.0.1,", false},                   {"10.0.0.1,,10.0.0.2", false},
      {"host.example", false},                {"0.0.0.0", false},
      {"1.1.1.1,1.1.1.2,1.1.1.3,1.1.1.4,1.1.1.5,1.1.1.6,1.1.1.7,1.1.1.8,1.1.1.9", false},
  };
  // A refused list leaves the last accepted one in place.
  for (const Case& c : cases) EXPECT_EQ(FireWall::SetTrustedList(c.text), c.ok) << c.text;
  // The last accepted list holds: only 10.0.0.9 (loopback is not added).
  EXPECT_TRUE(FireWall::Trusted(FakeSender("10.0.0.9")));
  EXPECT_FALSE(FireWall::Trusted(FakeSender("127.0.0.1")));
  EXPECT_FALSE(FireWall::Trusted(FakeSender("not an address")));
  // A peer without an address is trusted.
  EXPECT_TRUE(FireWall::Trusted(FakeSender(nullptr)));
  FireWall::SetTrustedHosts(0, 0);
  // Clearing the hosts trusts loopback again.
  EXPECT_TRUE(FireWall::Trusted(FakeSender("127.0.0.1")));
}

TEST(QalTrusted, SettingGivesTheListElseTheMainComputerAndLoopback) {
  struct Case {
    const char* setting;   // null: unset
    std::vector<const char*> trusted, untrusted;
  } const cases[] = {
      {nullptr, {"172.16.0.1", "172.16.1.1", "127.0.0.1"}, {"172.16.0.2", "10.0.0.1"}},
      {"10.0.0.1,10.0.0.2", {"10.0.0.1", "10.0.0.2"}, {"127.0.0.1", "172.16.0.1"}},
      {"10.0.0.1;10.0.0.2", {"172.16.0.1", "127.0.0.1"}, {"10.0.0.1"}},   // unusable: default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting != nullptr ? c.setting : "unset");
    if (c.setting != nullptr)
      setenv("ZEL_QAL_TRUSTED", c.setting, 1);
    else
      unsetenv("ZEL_QAL_TRUSTED");
    // The setting is read only when this is called, so each case sets the variable first.
    FireWall::LoadTrustedSetting();
    for (const char* a : c.trusted) EXPECT_TRUE(FireWall::Trusted(FakeSender(a))) << a;
    for (const char* a : c.untrusted) EXPECT_FALSE(FireWall::Trusted(FakeSender(a))) << a;
  }
  // The variable and the hosts are both reset, so later tests do not inherit the last case's list.
  unsetenv("ZEL_QAL_TRUSTED");
  FireWall::SetTrustedHosts(0, 0);
}

}  // namespace
