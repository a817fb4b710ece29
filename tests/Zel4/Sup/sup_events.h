// Domain events for the curve tests: runs the domain event log and collects
// what it delivers. Drain() returns the events posted so far (a marker event
// posted last and waited for proves everything before it went through).
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Zel4/Dev/zeldevice.h"
#include "Zel4/Dev/zelelog.h"
#include "tests/support/event_recorder.h"
#include "tests/support/wait_until.h"

namespace suptest {

struct Event {
  int type;
  int code;
  std::vector<std::string> args;
};

class EventCatcher {
 public:
  EventCatcher() : elog(0), marker(ZelDevice::CtorDelay("sup-marker"), false, 3, 2) { Drain(); }

  std::vector<Event> Drain() {
    ZelElog::ClearRecent();
    ZelElog::Send(ZelElog::Debug, ZelElog::TrigOvertaken, &marker, 3);
    bool seen = zeltest::WaitUntil([&] {
      std::vector<zeltest::ElogEvent> got = rec.Events();
      return !got.empty() && IsMarker(got.back());
    });
    EXPECT_TRUE(seen) << "event log delivered nothing";
    std::vector<Event> out;
    for (zeltest::ElogEvent const& e : rec.Take())
      if (!IsMarker(e)) out.push_back({e.type, e.code, e.args});
    return out;
  }
  static std::vector<int> Codes(std::vector<Event> const& ev) {
    std::vector<int> c;
    for (Event const& e : ev) c.push_back(e.code);
    return c;
  }

 private:
  static bool IsMarker(zeltest::ElogEvent const& e) { return !e.args.empty() && e.args[0] == "sup-marker"; }
  ZelElog elog;
  ZelDevice marker;
  zeltest::EventRecorder rec{zeltest::EventRecorder::Module(kZelElogModule)};
};

}  // namespace suptest
