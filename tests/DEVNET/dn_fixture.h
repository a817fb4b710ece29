// Shared pieces of the DeviceNet object tests: a network node of the object
// tree for the length of a test, an object that records what it is asked,
// the stack side of the Identity object, and the manual clock with the
// alarm jobs dispatched by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "DEVNET/asc.h"
#include "DEVNET/connection.h"
#include "DEVNET/devnet.h"
#include "DEVNET/ucmm.h"
#include "DEVNET/dnparam.h"
#include "DEVNET/identity.h"
#include "OS/alarm.h"
#include "OS/clock.h"
#include "tests/support/proc_counts.h"

namespace dntest {

// A network of the tree. Each test takes its own number, so that tests of
// one program never see each other's objects.
class TestNetwork {
 public:
  explicit TestNetwork(uint16_t number) : node(number) { node.Insert(PTRLST::Root()); }
  uint16_t Number() const { return node.Number(); }
  PTRLST* Node() { return &node; }

 private:
  PTRLST node;
};

inline uint16_t NextNetworkNumber() {
  static uint16_t next = 100;
  return next++;
}

// Bytes as a vector, for comparisons with readable failures.
typedef std::vector<uint8_t> Bytes;

// An object whose services record their calls.
class RecordingObject : public ASC {
 public:
  using ASC::ASC;
  std::vector<std::string> calls;
  int produced = 0;
  int ackExpired = 0;

  DeviceNetResult GetAttributeSingle(uint8_t attribute, uint8_t* buffer, uint16_t* length) override {
    calls.push_back("get " + std::to_string(attribute));
    if (attribute != 7) return dn::kAttributeNotSupported;
    if (*length < 1) return dn::kReplyDataTooLarge;
    buffer[0] = 0x5A;
    *length = 1;
    return dn::kSuccess;
  }
  DeviceNetResult SetAttributeSingle(uint8_t attribute, uint8_t const*, uint16_t length) override {
    calls.push_back("set " + std::to_string(attribute) + " " + std::to_string(length));
    return dn::kSuccess;
  }
  DeviceNetResult Create(uint8_t const*, uint16_t length, uint16_t* instance, uint8_t* reply,
                         uint16_t* replyLength) override {
    calls.push_back("create " + std::to_string(length));
    *instance = 0x0102;
    if (*replyLength < 1) return dn::kReplyDataTooLarge;
    reply[0] = 0xEE;
    *replyLength = 1;
    return dn::kSuccess;
  }
  DeviceNetResult OtherServices(uint8_t service, uint8_t const*, uint16_t, uint8_t*, uint16_t* replyLength,
                                uint8_t* additional) override {
    calls.push_back("other " + std::to_string(service));
    *replyLength = 0;
    if (service == 0x4B) {
      *additional = 2;
      return dn::kObjectStateConflict;
    }
    return dn::kServiceNotSupported;
  }
  void AckTimerExpired() override { ++ackExpired; }
};

// The stack side of an Identity object: records what the object asks for.
class FakeStack : public IdentityStack {
 public:
  FakeStack(uint16_t network, DNParameter& params) : network(network), params(params) {}
  std::vector<std::string> calls;
  bool owned = false;

  uint16_t NetworkNumber() override { return network; }
  DNParameter& Parameters() override { return params; }
  bool Owned() override { return owned; }
  void DropReceiveIds() override { calls.push_back("drop ids"); }
  uint16_t ProducedIdOf(uint16_t instance) override { return instance == 1 ? 0x41B : 0; }
  void SendMode(uint16_t id) override { calls.push_back("send mode " + std::to_string(id)); }
  void CloseDown() override { calls.push_back("close down"); }
  void RestartDuplicateMacCheck() override { calls.push_back("dup mac check"); }
  void NetworkLedCheck() override { calls.push_back("led check"); }

 private:
  uint16_t network;
  DNParameter& params;
};

// Manual clock and alarm jobs run by hand.
class ManualTime : public ::testing::Test {
 protected:
  // Close to the wrap of the 32-bit ms clock.
  static constexpr uint32_t kStart = 0xFFFFF000u;
  void SetUp() override {
    AlarmJob::ManualDispatch(true);
    linuxHlpClockManual(true, static_cast<int64_t>(kStart) * 1000000);
  }
  void TearDown() override { linuxHlpClockManual(false); }
  // Moves the clock on ms by ms, running the due jobs of every level.
  static void Run(uint32_t ms) {
    for (uint32_t i = 0; i < ms; ++i) {
      linuxHlpClockAdvanceMs(1);
      for (AlarmJobPri l : {AlarmJobPriHi, AlarmJobPriMed, AlarmJobPriLo})
        AlarmTask::RunDue(l, linuxHlpClockMs());
    }
  }
};

// Runs call on a thread of its own on the manual clock, as two stacks on a
// bus need it: listen(ms) waits that long for a frame on the bus (true when
// one came); the clock moves on to the next waiting deadline only once
// quiet() has held over five listens in a row. Once the call has returned,
// the frames it sent that are still on their way are listened to as well
// (until a listen finds none, at most 64): a call may return on the reply
// to its last request before the listener has read that request off the
// bus.
// On a busy machine a thread with work in hand (a frame just taken off the
// bus, a reply being built) may wait longer than five listens for a CPU:
// the clock moves on only while every other thread of the process sleeps,
// or after two seconds of real time without a sleeping moment, so that a
// thread that never sleeps cannot hold a test up.
template <class F, class Listen, class Quiet>
auto PumpWhileQuiet(F call, Listen listen, Quiet quiet) -> decltype(call()) {
  auto done = std::async(std::launch::async, call);
  int still = 0;
  auto busySince = std::chrono::steady_clock::now();
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (listen()) {
      still = 0;
      continue;
    }
    if (!quiet() || ++still < 5) continue;
    auto const real = std::chrono::steady_clock::now();
    if (zeltest::OtherThreadsRunnable() && real - busySince < std::chrono::seconds(2)) continue;
    busySince = real;
    still = 0;
    int64_t due;
    if (!linuxHlpClockNextDeadline(&due)) continue;
    int64_t const now = clock_ns();
    linuxHlpClockAdvance(due > now ? due - now : 1000000);
  }
  for (int i = 0; i < 64 && listen(); ++i) {
  }
  return done.get();
}

// The message ids a stack holds in groups 1 to 3 (reserved ones left out).
inline unsigned IdsInUse(Devnet& stack) {
  static constexpr uint8_t kMessages[4] = {0, 16, 6, 5};
  unsigned n = 0;
  for (uint8_t g = 1; g <= 3; ++g)
    for (uint8_t m = 0; m < kMessages[g]; ++m)
      if (stack.Connections().Ucmm().MessageIdState(g, m) == UCMM::kAllocated) ++n;
  return n;
}

// Deletes the dynamic connections of a stack (instances from 6 on), as
// their watchdogs do when nothing came in their time; how many there were.
inline int DropDynamicConnections(Devnet& stack) {
  std::vector<CONNECTION_O*> found;
  {
    std::lock_guard<Mutex> lock(stack.Connections().ClassLock());
    for (uint16_t i = CONNECTION_C::kFirstDynamicInstance; i < 64; ++i)
      if (CONNECTION_O* c = stack.Connections().Connection(i)) found.push_back(c);
  }
  for (CONNECTION_O* c : found) stack.Connections().DeleteObject(c);
  return static_cast<int>(found.size());
}

}  // namespace dntest
