// Domain events in tests: runs the domain event log and collects what it
// delivers of the domain's module. Drain() returns the events posted so far:
// a marker event posted last and waited for proves that everything before it
// went through. Other threads (file watches, timed jobs) may post while the
// marker travels; what they post after it is delivered after it and is kept
// for the next Drain().
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zel4/Dev/zelcodes.h"
#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelelog.h"
#include "tests/support/event_recorder.h"
#include "tests/support/wait_until.h"

namespace domtest {

struct Event {
  int type;
  int code;
  std::string text;               // the first argument when it is a text
  std::vector<std::string> args;  // every argument as text
};

class EventCatcher {
 public:
  EventCatcher() : elog(0), marker(kMarker, false, 3, 2) {
    ZelElog::ClearRecent();
    Drain();   // events queued by earlier tests without a catcher
  }

  std::vector<Event> Drain() {
    ZelElog::ClearRecent();
    ZelElog::Send(ZelElog::Debug, ZelElog::TrigOvertaken, &marker, 3);
    bool seen = zeltest::WaitUntil([&] {
      for (zeltest::ElogEvent const& e : rec.Events())
        if (Text(e) == kMarker) return true;
      return false;
    });
    EXPECT_TRUE(seen) << "event log delivered nothing";
    std::vector<Event> out;
    out.swap(later);
    bool afterMarker = false;
    for (zeltest::ElogEvent const& e : rec.Take()) {
      if (Text(e) == kMarker) {
        afterMarker = true;
        continue;
      }
      (afterMarker ? later : out).push_back({e.type, e.code, Text(e), e.args});
    }
    ZelElog::ClearRecent();
    return out;
  }

  static std::vector<int> Codes(std::vector<Event> const& ev) {
    std::vector<int> c;
    for (Event const& e : ev) c.push_back(e.code);
    return c;
  }

 private:
  static constexpr char const* kMarker = "domain-events-marker";
  static std::string Text(zeltest::ElogEvent const& e) {
    return !e.tags.empty() && e.tags[0] == 's' ? e.args[0] : "";
  }

  ZelElog elog;
  ZelDevice marker;
  zeltest::EventRecorder rec{zeltest::EventRecorder::Module(kZelElogModule)};
  std::vector<Event> later;   // delivered after the last marker
};

}  // namespace domtest
