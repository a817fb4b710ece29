// Stand-in transports for the endpoint and client-call tests: a server that
// keeps what it sends, and a server connection whose peer answers by a
// function of the request.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "OS/clock.h"
#include "Zel4/Qal/qalclient.h"
#include "Zel4/Qal/qalendpoint.h"
#include "tests/support/wait_until.h"
#include "OS/locks.h"

namespace qaltest {

using Bytes = std::vector<uint8_t>;

inline Bytes BytesOf(const QalData& m) { return Bytes(m.Buffer(), m.Buffer() + m.Length()); }

class FakeServer : public QalServer {
 public:
  explicit FakeServer(const char* port = "tst1") : QalServer(0), m_port(port) {
    FinalizeAddress("10.1.1.1");
  }
  ~FakeServer() override { StopMulticasts(); }
  const QalName& NetworkPort() const override { return m_port; }
  bool SendData(const QalData& m) override {
    std::lock_guard<Mutex> g(lock);
    mcasts.push_back(BytesOf(m));
    return true;
  }
  bool SendResponse(QalClientConnection& client, const QalData& reply) override {
    std::lock_guard<Mutex> g(lock);
    replies.push_back({client.Key1(), BytesOf(reply)});
    return true;
  }
  QalName MakeAddress(uint32_t key2) const override { return QalName("10.0.0.", static_cast<int>(key2)); }

  std::vector<std::pair<int32_t, Bytes>> Replies() {
    std::lock_guard<Mutex> g(lock);
    return replies;
  }
  std::vector<Bytes> Mcasts() {
    std::lock_guard<Mutex> g(lock);
    return mcasts;
  }

  QalName m_port;
  Mutex lock;
  std::vector<std::pair<int32_t, Bytes>> replies;
  std::vector<Bytes> mcasts;
};

// The peer's answer to a request: the bytes of the reply (empty: none).
using Answer = std::function<Bytes(const Bytes& request)>;

// The endpoint layer's hooks, set again for each test (the dispatch tests
// put the defaults back when they end).
inline void InstallHooks() {
  QalCmd::SetResponseHook(&QalDataReceiver::HandleIncoming);
  QalCmd::SetForwardHook(&AsyncReceiver::Forward);
}

class FakeConnection : public QalServerConnection {
 public:
  explicit FakeConnection(const char* address = "peer", Answer answer = nullptr)
      : m_answer(std::move(answer)) {
    InstallHooks();
    FinalizeAddress(address);
    ConnectionChanged(true);
  }
  const QalName& NetworkPort() const override { return m_port; }
  bool SendData(const QalData& m) override {
    // Counted until the answer has been delivered too.
    struct Busy {
      std::atomic<int>& n;
      explicit Busy(std::atomic<int>& n) : n(n) { ++n; }
      ~Busy() { --n; }
    } busy(sending);
    Bytes req = BytesOf(m);
    {
      std::lock_guard<Mutex> g(lock);
      requests.push_back(req);
    }
    if (refuse) return false;
    if (m_answer) {
      Bytes r = m_answer(req);
      if (!r.empty()) Deliver(r);
    }
    return true;
  }
  // The peer's message arriving as the transport passes it.
  void Deliver(Bytes bytes, bool multicast = false) {
    QalDataStatic m(bytes.data(), static_cast<uint32_t>(bytes.size()));
    ReceiveData(m, multicast);
  }
  std::vector<Bytes> Requests() {
    std::lock_guard<Mutex> g(lock);
    return requests;
  }
  // No send (and no delivery of its answer) is running.
  bool Idle() const { return sending.load() == 0; }

  QalName m_port{"fake"};
  Answer m_answer;
  bool refuse = false;
  Mutex lock;
  std::vector<Bytes> requests;
  std::atomic<int> sending{0};
};

// Returns once everything queued to both delegate workers before has run.
// Lost clients' clean-ups, which the workers run beside their queues, have
// ended too.
inline void DrainWorkers() {
  zeltest::WaitUntil([] { return QalClientConnection::LostPending() == 0; });
  for (bool high : {false, true}) {
    static std::atomic<int> done;
    done = 0;
    QalDelegate([](void*) { done = 1; }, nullptr, 0, high);
    zeltest::WaitUntil([] { return done.load() == 1; });
  }
}

// Switches the manual clock on for a test and off at its end.
struct ManualClock {
  ManualClock() { linuxHlpClockManual(true, 1000000000LL); }
  ~ManualClock() { linuxHlpClockManual(false); }
};

}  // namespace qaltest
