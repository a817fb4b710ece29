// Event log: typed argument lists, their packed form, delivery to
// subscribers and the subscriber list under concurrent change.
#include "OS/elog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/event_recorder.h"

namespace {

// Upper bound on every wait in the delivery tests (20 s), so a broken subscriber list makes a test
// fail instead of hanging it.
constexpr long kWaitMs = 20000;

// Variadic front ends for the va_list functions.
int FromArgs(TagVaList* list, unsigned max, char const* format, ...) {
  // va_start must name the last fixed parameter, format, and va_end follows the single call that
  // consumes the list; the count the callee returns is passed through unchanged.
  va_list args;
  va_start(args, format);
  int n = TagVaListFromVaList(list, max, format, args);
  va_end(args);
  return n;
}

// Same front end for packing; the result is the packed length in bytes, or -1 on failure as the
// later tests show.
int Pack(unsigned char* buffer, unsigned size, char const* format, ...) {
  va_list args;
  va_start(args, format);
  int n = TagVaListPackVaList(buffer, size, format, args);
  va_end(args);
  return n;
}

// ---------------------------------------------------------------- TagVaList

TEST(TagVaList, FromVaListTagsEachLetter) {
  TagVaList list[5];
  // Four letters with max 5 give four entries, so list[4] is left as it was.
  ASSERT_EQ(FromArgs(list, 5, "sidf", "abc", -7, 42, 2.5), 4);
  EXPECT_EQ(list[0].tag, 's');
  EXPECT_STREQ(list[0].value.s, "abc");
  EXPECT_EQ(list[1].tag, 'd');   // 'i' is stored as 'd'
  EXPECT_EQ(list[1].value.d, -7);
  EXPECT_EQ(list[2].tag, 'd');
  EXPECT_EQ(list[2].value.d, 42);
  EXPECT_EQ(list[3].tag, 'f');
  EXPECT_EQ(list[3].value.f, 2.5);
}

TEST(TagVaList, UnknownLetterKeepsTagZeroAndTakesNoArgument) {
  TagVaList list[5];
  // Three entries from two arguments: the unknown 'x' consumes none, so the second 'd' still reads
  // 2 instead of shifting.
  ASSERT_EQ(FromArgs(list, 5, "dxd", 1, 2), 3);
  EXPECT_EQ(list[0].tag, 'd');
  EXPECT_EQ(list[0].value.d, 1);
  EXPECT_EQ(list[1].tag, 0);
  EXPECT_EQ(list[2].tag, 'd');
  EXPECT_EQ(list[2].value.d, 2);
}

TEST(TagVaList, FromVaListStopsAtMax) {
  TagVaList list[6];
  // A sentinel just past max shows that no sixth entry is written although the format has six
  // letters.
  list[5].tag = 'z';
  EXPECT_EQ(FromArgs(list, 5, "dddddd", 1, 2, 3, 4, 5, 6), 5);
  EXPECT_EQ(list[4].value.d, 5);
  EXPECT_EQ(list[5].tag, 'z');   // untouched
  EXPECT_EQ(FromArgs(list, 5, ""), 0);
}

TEST(TagVaList, PackedLayout) {
  unsigned char buf[64];
  // Expected 10 bytes: the letters with their nul ("sd\0", 3), the string with its nul ("ab\0",
  // 3), then the 4-byte int.
  ASSERT_EQ(Pack(buf, sizeof buf, "sd", "ab", 5), 3 + 3 + 4);
  EXPECT_EQ(memcmp(buf, "sd\0ab\0", 6), 0);
  int32_t v;
  memcpy(&v, buf + 6, 4);
  EXPECT_EQ(v, 5);
  // Doubles take 8 bytes, unpadded.
  ASSERT_EQ(Pack(buf, sizeof buf, "if", 1, 0.25), 3 + 4 + 8);
  double f;
  // For "if", the letters take 3 bytes and the int 4, so the double starts at byte 7 with no
  // alignment padding.
  memcpy(&f, buf + 7, 8);
  EXPECT_EQ(f, 0.25);
}

TEST(TagVaList, PackRefusesUnknownLetters) {
  unsigned char buf[64];
  // One unknown letter fails the whole pack, even after a valid one.
  EXPECT_EQ(Pack(buf, sizeof buf, "dx", 1, 2), -1);
  EXPECT_EQ(Pack(buf, sizeof buf, "x"), -1);
}

// Packing never writes past the size given; a form that does not fit fails.
TEST(TagVaList, PackNeverWritesPastSize) {
  // 17 bytes in all: 3 for "sf\0", 6 for "hello\0" and 8 for the double.
  constexpr int kNeeded = 3 + 6 + 8;   // "sf\0" "hello\0" double
  for (unsigned size = 0; size <= kNeeded + 2; ++size) {
    SCOPED_TRACE(size);
    unsigned char buf[64];
    // Bytes beyond size keep 0xEE unless the pack writes past its limit.
    memset(buf, 0xEE, sizeof buf);
    int n = Pack(buf, size, "sf", "hello", 1.5);
    if (size < static_cast<unsigned>(kNeeded))
      EXPECT_EQ(n, -1);
    else
      EXPECT_EQ(n, kNeeded);
    // Checked on failed packs too, so a pack that gives up midway must not have written beyond
    // size.
    for (unsigned i = size; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 0xEE) << "byte " << i;
  }
}

TEST(TagVaList, FromPackedRebuildsTheList) {
  unsigned char buf[113];
  int len = Pack(buf, sizeof buf, "sifd", "text", -3, 1e-3, 9);
  ASSERT_GT(len, 0);
  TagVaList list[5];
  ASSERT_EQ(TagVaListFromPacked(list, 5, reinterpret_cast<char const*>(buf)), 4);
  EXPECT_EQ(list[0].tag, 's');
  EXPECT_STREQ(list[0].value.s, "text");
  // The string begins at offset 5 because "sifd\0" is 5 bytes; the entry points into buf rather
  // than into a copy, so buf must outlive the list.
  EXPECT_EQ(list[0].value.s, reinterpret_cast<char const*>(buf) + 5);   // points into the buffer
  EXPECT_EQ(list[1].tag, 'd');
  EXPECT_EQ(list[1].value.d, -3);
  EXPECT_EQ(list[2].tag, 'f');
  EXPECT_EQ(list[2].value.f, 1e-3);
  EXPECT_EQ(list[3].value.d, 9);
}

TEST(TagVaList, FromPackedLimits) {
  unsigned char buf[113];
  TagVaList list[5];
  auto packed = reinterpret_cast<char const*>(buf);
  // Exactly max arguments are accepted; one more is a full list.
  ASSERT_GT(Pack(buf, sizeof buf, "ddddd", 1, 2, 3, 4, 5), 0);
  // Too many entries gives -2, distinct from the -1 for a malformed form.
  EXPECT_EQ(TagVaListFromPacked(list, 5, packed), 5);
  ASSERT_GT(Pack(buf, sizeof buf, "dddddd", 1, 2, 3, 4, 5, 6), 0);
  EXPECT_EQ(TagVaListFromPacked(list, 5, packed), -2);
  // An unknown letter in a packed form.
  memcpy(buf, "dq\0\0\0\0\0", 7);
  // The letters "dq" contain the unknown 'q', so the form is refused with -1.
  EXPECT_EQ(TagVaListFromPacked(list, 5, packed), -1);
  // With its length known, a cut form is refused rather than over-read.
  int len = Pack(buf, sizeof buf, "sd", "abc", 7);
  // 11 bytes: "sd\0" is 3, "abc\0" is 4 and the int is 4.
  ASSERT_EQ(len, 3 + 4 + 4);
  EXPECT_EQ(TagVaListFromPacked(list, 5, packed, static_cast<unsigned>(len)), 2);
  // Cuts fall on empty input, inside the letters, inside the string, right after the string and
  // one byte short of the int; each must give -1.
  for (int cut : {0, 2, 5, 7, 10}) EXPECT_EQ(TagVaListFromPacked(list, 5, packed, cut), -1) << cut;
}

TEST(TagVaList, SPrintFWritesOneEntry) {
  TagVaList e;
  char buf[16];
  e.tag = 'd';
  e.value.d = -42;
  // The result counts the characters written, without the terminating nul.
  EXPECT_EQ(TagVaListSPrintF(buf, sizeof buf, e), 3);
  EXPECT_STREQ(buf, "-42");
  e.tag = 'f';
  e.value.f = 2.5;
  EXPECT_EQ(TagVaListSPrintF(buf, sizeof buf, e), 3);
  EXPECT_STREQ(buf, "2.5");
  e.tag = 's';
  e.value.s = "hello";
  EXPECT_EQ(TagVaListSPrintF(buf, sizeof buf, e), 5);
  EXPECT_STREQ(buf, "hello");
  // Cut to the buffer, always terminated.
  e.value.s = "a text much longer than the buffer";
  // A 16-byte buffer holds 15 characters plus the nul, and the result is what was written, not the
  // full length of the text.
  EXPECT_EQ(TagVaListSPrintF(buf, sizeof buf, e), 15);
  EXPECT_STREQ(buf, "a text much lon");
  e.tag = 0;
  strcpy(buf, "old");
  // An untagged entry still overwrites the buffer, leaving an empty string and a result of 0.
  EXPECT_EQ(TagVaListSPrintF(buf, sizeof buf, e), 0);
  EXPECT_STREQ(buf, "");
}

// ---------------------------------------------------------------- delivery

using Recorder = zeltest::EventRecorder;

// Each Recorder receives events from its construction on, so both see the one posted event.
TEST(Elog, ErrorReachesEverySubscriberWithTypedArguments) {
  Recorder a, b;
  Elog::Error(13, 3001, "ssi", "line too long", "node.cfg", 7);
  for (Recorder* r : {&a, &b}) {
    auto ev = r->Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].module, 13);
    EXPECT_EQ(ev[0].type, Elog::error);
    EXPECT_EQ(ev[0].code, 3001);
    EXPECT_EQ(ev[0].count, 3);
    // The 'i' argument arrives tagged 'd', and every argument is also recorded in its printed
    // form.
    EXPECT_EQ(ev[0].tags, (std::vector<char>{'s', 's', 'd'}));
    EXPECT_EQ(ev[0].args, (std::vector<std::string>{"line too long", "node.cfg", "7"}));
  }
}

TEST(Elog, TypesOfTheFrontEnds) {
  Recorder r;
  Elog::Warning(3, 7090, "f", 1.5);
  Elog::StateChange(3, 7100, "");
  TagVaList one[1];
  one[0].tag = 'd';
  one[0].value.d = 4;
  // Send takes a list that is already built, with no format to parse.
  Elog::Send(Elog::debug, 1, 2, 1, one);
  auto ev = r.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].type, Elog::warning);
  EXPECT_EQ(ev[0].args, std::vector<std::string>{"1.5"});
  EXPECT_EQ(ev[1].type, Elog::state_change);
  EXPECT_EQ(ev[1].count, 0);
  EXPECT_EQ(ev[2].type, Elog::debug);
  EXPECT_EQ(ev[2].module, 1);
  EXPECT_EQ(ev[2].args, std::vector<std::string>{"4"});
  EXPECT_STREQ(Elog::TypeText(1), "state_change");
  EXPECT_STREQ(Elog::TypeText(2), "warning");
  EXPECT_STREQ(Elog::TypeText(3), "error");
  EXPECT_STREQ(Elog::TypeText(4), "debug");
}

TEST(Elog, AtMostFiveArgumentsAreTaken) {
  Recorder r;
  // Six letters give five arguments, the most a posted event keeps.
  Elog::Error(1, 1, "dddddd", 1, 2, 3, 4, 5, 6);
  auto ev = r.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].count, 5);
}

TEST(Elog, NewestSubscriberIsNotifiedFirst) {
  Recorder first;
  Recorder last;
  Elog::Error(1, 2, "");
  ASSERT_EQ(first.Events().size(), 1u);
  ASSERT_EQ(last.Events().size(), 1u);
  // A lower order means an earlier notification, so the later-constructed subscriber goes first.
  EXPECT_LT(last.Events()[0].order, first.Events()[0].order);
}

// Counts events of module 80.
class Counter : public ElogSubscriber {
 public:
  // The default base constructor subscribes at once; the Deferred one waits for Subscribe.
  Counter() = default;   // notified at once
  explicit Counter(Deferred d) : ElogSubscriber(d) {}
  // Unsubscribing in the derived destructor ends notifications before count is destroyed.
  ~Counter() override { Unsubscribe(); }
  void Notify(uint32_t, int module, int, int, int, TagVaList*) override {
    if (module == 80) ++count;
  }
  void SubscribeNow() { Subscribe(); }
  std::atomic<int> count{0};
};

TEST(Elog, DeferredSubscriberIsNotifiedOnlyAfterSubscribe) {
  // The braces pick the Deferred constructor, so this one starts unsubscribed.
  Counter deferred{ElogSubscriber::Deferred{}};
  Counter immediate;
  Elog::Error(80, 1, "");
  EXPECT_EQ(deferred.count.load(), 0);
  EXPECT_EQ(immediate.count.load(), 1);
  deferred.SubscribeNow();
  Elog::Error(80, 2, "");
  EXPECT_EQ(deferred.count.load(), 1);
  EXPECT_EQ(immediate.count.load(), 2);
}

// A subscriber that, inside Notify, posts again and removes another one.
class Meddler : public ElogSubscriber {
 public:
  ~Meddler() override { Unsubscribe(); }
  void Notify(uint32_t, int module, int, int, int, TagVaList*) override {
    if (module != 50) return;
    // victim was constructed before the meddler, so it comes after it in the newest-first order
    // and is deleted before its own turn in this delivery.
    delete victim;   // the subscriber after this one in the list
    victim = nullptr;
    // The nested post is delivered in full inside this Notify, before the outer delivery goes on.
    Elog::Warning(51, 1, "");   // nested delivery
  }
  ElogSubscriber* victim = nullptr;
};

TEST(Elog, NotifyMayPostAgainAndRemoveTheNextSubscriber) {
  Recorder oldest;
  // Allocated on the heap so the meddler can delete it from inside Notify.
  auto* victim = new Recorder;
  Meddler meddler;
  meddler.victim = victim;
  Elog::Error(50, 1, "");
  auto ev = oldest.Events();
  // The nested event reaches the oldest one first, then the outer one; the
  // removed subscriber is skipped (ASan would report a touch of it).
  ASSERT_EQ(ev.size(), 2u);
  // The oldest subscriber's turn in the outer delivery comes after the meddler's Notify, where the
  // nested event was already delivered.
  EXPECT_EQ(ev[0].module, 51);
  EXPECT_EQ(ev[1].module, 50);
}

// A subscriber whose Notify blocks until released.
class GateSubscriber : public ElogSubscriber {
 public:
  // Subscribing only in the body keeps a post from another thread from reaching Notify before m
  // and cv exist, since a base class is constructed before the members.
  GateSubscriber() : ElogSubscriber(Deferred{}) { Subscribe(); }
  ~GateSubscriber() override { Unsubscribe(); }
  void Notify(uint32_t, int module, int, int, int, TagVaList*) override {
    if (module != 60) return;
    std::unique_lock<std::mutex> lk(m);
    inNotify = true;
    cv.notify_all();
    // The predicate guards against spurious wakeups; the timeout ends a stuck test.
    cv.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return open; });
    inNotify = false;
  }
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  bool inNotify = false;
};

TEST(Elog, DestroyingASubscriberWaitsForItsNotifyInAnotherThread) {
  auto* gate = new GateSubscriber;
  std::thread poster([] { Elog::Error(60, 1, ""); });
  {
    std::unique_lock<std::mutex> lk(gate->m);
    // The delete may start only once the poster is known to be blocked inside this Notify.
    ASSERT_TRUE(gate->cv.wait_for(lk, std::chrono::milliseconds(kWaitMs),
                                  [&] { return gate->inNotify; }));
  }
  std::atomic<bool> deleted{false};
  std::thread killer([&] {
    delete gate;
    deleted = true;
  });
  // Gives the killer time to reach the delete; deleted still false shows the destructor is blocked
  // on the running Notify.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(deleted.load());   // its Notify still runs
  {
    // gate is still alive here, because its destructor cannot finish before Notify returns.
    std::lock_guard<std::mutex> lk(gate->m);
    gate->open = true;
    gate->cv.notify_all();
  }
  killer.join();
  poster.join();
  EXPECT_TRUE(deleted.load());
}

// Subscribers come and go while another thread posts all the time.
TEST(Elog, SubscribersComeAndGoWhileEventsArePosted) {
  Recorder steady;
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::thread poster([&] {
    while (!stop.load()) {
      // The code is the running count, so the steady recorder should see the codes 0, 1, 2 and so
      // on in order.
      Elog::Warning(70, posted.load(), "sd", "churn", posted.load());
      posted.fetch_add(1);
    }
  });
  // Short-lived subscribers are added and removed 2000 times while delivery runs in the other
  // thread.
  for (int i = 0; i < 2000; ++i) {
    auto* r = new Recorder;
    if (i % 3 == 0) std::this_thread::yield();
    delete r;
  }
  // Let a few more events go through before stopping.
  int seen = posted.load();
  while (posted.load() < seen + 10) std::this_thread::yield();
  stop = true;
  poster.join();
  auto ev = steady.Events();
  // Every posted event reaches the steady subscriber exactly once and in order, whatever the churn
  // around it.
  ASSERT_EQ(ev.size(), static_cast<size_t>(posted.load()));
  for (size_t i = 0; i < ev.size(); ++i) ASSERT_EQ(ev[i].code, static_cast<int>(i));
}

}  // namespace
