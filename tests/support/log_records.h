// A text-log sink for tests: keeps every record shown and lets a test wait
// for the ones it expects (the log is delivered by its own thread).
#pragma once

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "OS/log.h"
#include "OS/locks.h"

namespace zeltest {

class LogRecords {
 public:
  using Severity = Log::Severity;
  struct Rec {
    Severity sev;
    std::string source;
    std::string text;
  };

  LogRecords() = default;
  LogRecords(LogRecords const&) = delete;
  LogRecords& operator=(LogRecords const&) = delete;

  // Records whose text contains part.
  int Count(std::string const& part) {
    std::lock_guard<Mutex> g(lock);
    return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](Rec const& r) {
      return r.text.find(part) != std::string::npos;
    }));
  }
  bool WaitCount(std::string const& part, int n, int timeoutMs = 10000) {
    return Wait([&] { return Count(part) >= n; }, timeoutMs);
  }
  // Waits until a record from source with exactly this text was shown.
  bool WaitFor(std::string const& source, std::string const& text, int timeoutMs = 10000) {
    return Wait(
        [&] {
          std::lock_guard<Mutex> g(lock);
          return std::any_of(seen.begin(), seen.end(),
                             [&](Rec const& r) { return r.source == source && r.text == text; });
        },
        timeoutMs);
  }
  // Forgets every record so far, after those already posted were shown
  // (records of earlier tests are not the caller's).
  void Forget() {
    Log::Flush(10000);
    std::lock_guard<Mutex> g(lock);
    seen.clear();
  }
  // The records so far (all, or those from source).
  std::vector<Rec> Records() {
    std::lock_guard<Mutex> g(lock);
    return seen;
  }
  std::vector<Rec> From(std::string const& source) {
    std::vector<Rec> out;
    for (Rec const& r : Records())
      if (r.source == source) out.push_back(r);
    return out;
  }
  std::string All() {
    std::lock_guard<Mutex> g(lock);
    std::string s;
    for (auto const& r : seen) s += r.source + ": " + r.text + "\n";
    return s;
  }

  Mutex lock;
  std::vector<Rec> seen;

 private:
  // The sink itself is final: it joins the log's sink list only when it is
  // whole and leaves it before any part is gone, so the log thread never
  // calls Show on a half-built or half-destroyed object (as it would on a
  // class derived from a sink that attaches in its own constructor).
  class Sink final : public Log {
   public:
    explicit Sink(LogRecords& r) : Log(Deferred{}), to(r) { Attach(); }
    ~Sink() override { Detach(); }
    void Show(timespec const&, Severity sev, char const* source, char const* text) override {
      std::lock_guard<Mutex> g(to.lock);
      to.seen.push_back({sev, source, text});
    }

   private:
    LogRecords& to;
  };
  Sink sink{*this};   // last: made after the records, gone before them

 private:
  // Checks at least once, then every 10 ms until the time-out.
  template <class F>
  static bool Wait(F done, int timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
};

}  // namespace zeltest
