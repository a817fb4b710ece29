// A reply target for handler tests: keeps the bytes of every message it is
// sent and every line it logs, and gives a peer address for the firewall
// (none: a caller on this node). Sends may come from several threads.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Zel4/Qal/qaldata.h"
#include "OS/locks.h"

namespace zeltest {

using Bytes = std::vector<uint8_t>;

class FakeSender : public QalDataSender {
 public:
  explicit FakeSender(const char* peerAddress = nullptr, const char* portName = "lan1")
      : port(portName) {
    if (peerAddress != nullptr) peer = std::make_unique<QalName>(peerAddress);
  }
  const QalName& NetworkPort() const override { return port; }
  const QalName* PeerAddress() const override { return peer.get(); }
  bool SendData(const QalData& m) override {
    std::lock_guard<Mutex> g(lock);
    sent.emplace_back(m.Buffer(), m.Buffer() + m.Length());
    return true;
  }
  void LogEvent(int, const char* format, ...) override __attribute__((format(printf, 3, 4))) {
    char text[160];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    std::lock_guard<Mutex> g(lock);
    logs.emplace_back(text);
  }
  std::vector<Bytes> Sent() {
    std::lock_guard<Mutex> g(lock);
    return sent;
  }
  std::vector<std::string> Logs() {
    std::lock_guard<Mutex> g(lock);
    return logs;
  }
  void Clear() {
    std::lock_guard<Mutex> g(lock);
    sent.clear();
    logs.clear();
  }

 private:
  QalName port;
  std::unique_ptr<QalName> peer;
  Mutex lock;
  std::vector<Bytes> sent;
  std::vector<std::string> logs;
};

// Request bytes built by parts: header, command number and arguments.
struct Req {
  Bytes bytes;
  Req& b(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Req& w(uint16_t v) {
    bytes.push_back(static_cast<uint8_t>(v >> 8));
    bytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Req& s(const char* text) {
    for (const char* p = text; *p; ++p) bytes.push_back(static_cast<uint8_t>(*p));
    bytes.push_back(0);
    return *this;
  }
  Req& x(std::initializer_list<uint8_t> raw) {
    bytes.insert(bytes.end(), raw);
    return *this;
  }
  Req& x(const Bytes& raw) {
    bytes.insert(bytes.end(), raw.begin(), raw.end());
    return *this;
  }
};

}  // namespace zeltest
