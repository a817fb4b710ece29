// The domain event catcher of the tests: an event that another thread posts
// while the catcher's marker is under way must neither hold up Drain() nor
// be lost; it belongs to the next Drain().
#include "tests/Zel4/domain_events.h"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "OS/elog.h"

namespace {

// Posts one slow event from the delivering thread on the first delivery of
// code 3200 (the catcher's marker), as a file-watch reload or a timed job
// posting just after the marker would.
class LatePoster : public ElogSubscriber {
 public:
  LatePoster() : ElogSubscriber(Deferred{}) { Subscribe(); }
  ~LatePoster() override { Unsubscribe(); }
  void Notify(uint32_t, int module, int, int code, int, TagVaList*) override {
    if (module == kZelElogModule && code == ZelElog::TrigOvertaken && !posted.exchange(true))
      ZelElog::Send(ZelElog::Info, ZelElog::FileOpenFailed, "s", "late");
  }
  std::atomic<bool> posted{false};
};

}  // namespace

TEST(DomainEventCatcher, EventPostedAfterTheMarkerGoesToTheNextDrain) {
  domtest::EventCatcher events;
  LatePoster poster;
  ZelElog::Send(ZelElog::Info, ZelElog::FileOpenFailed, "s", "early");

  auto start = std::chrono::steady_clock::now();
  std::vector<domtest::Event> first = events.Drain();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(poster.posted);
  ASSERT_EQ(domtest::EventCatcher::Codes(first), std::vector<int>{3259});
  EXPECT_EQ(first[0].text, "early");

  std::vector<domtest::Event> second = events.Drain();
  ASSERT_EQ(domtest::EventCatcher::Codes(second), std::vector<int>{3259});
  EXPECT_EQ(second[0].text, "late");
  EXPECT_TRUE(events.Drain().empty());
}
