// Message queues.

#include "OS/mailbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/OS/os_test_util.h"
#include "tests/support/wait_until.h"

namespace {

using namespace ostest;
using zeltest::WaitUntil;

// ------------------------------------------------------------------ message queues

TEST(MailQueues, FullQueueOrderAndWrap) {
  mail_queue* q = mail_create(sizeof(uint32_t), 3);
  ASSERT_NE(q, nullptr);
  uint32_t v;
  // On an empty queue a receive with timeout 0 returns 2 at once; a send into the full 3-slot
  // queue returns the same code.
  EXPECT_EQ(mail_receive(q, &v, 0), 2);
  for (uint32_t i = 1; i <= 3; ++i) EXPECT_EQ(mail_send(q, &i, 0), 0);
  uint32_t extra = 99;
  EXPECT_EQ(mail_send(q, &extra, 0), 2);
  EXPECT_EQ(mail_msgcount(q), 3u);
  for (uint32_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(mail_receive(q, &v, 0), 0);
    EXPECT_EQ(v, i);
  }
  // Indices wrap around the ring.
  for (uint32_t round = 0; round < 5; ++round) {
    // Each round sends two and receives two, moving both ring positions on by two, so over five
    // rounds they wrap past the end of the 3-slot ring.
    uint32_t a = 10 * round + 1, b = 10 * round + 2;
    EXPECT_EQ(mail_send(q, &a, 0), 0);
    EXPECT_EQ(mail_send(q, &b, 0), 0);
    ASSERT_EQ(mail_receive(q, &v, 0), 0);
    EXPECT_EQ(v, a);
    ASSERT_EQ(mail_receive(q, &v, 0), 0);
    EXPECT_EQ(v, b);
  }
  EXPECT_EQ(mail_msgcount(q), 0u);
  mail_destroy(q);
}

TEST(MailQueues, BlockingReceiveAndSendAcrossThreads) {
  MailBox box(8, 2);
  std::vector<uint64_t> got;
  // The receiver takes exactly 50 messages with timeout -1, so the join returns only after every
  // send was received.
  std::thread rx([&] {
    uint64_t v;
    for (int i = 0; i < 50; ++i)
      if (box.Receive(&v, -1)) got.push_back(v);
  });
  for (uint64_t i = 0; i < 50; ++i) EXPECT_TRUE(box.Send(&i, -1));
  rx.join();
  ASSERT_EQ(got.size(), 50u);
  for (uint64_t i = 0; i < 50; ++i) EXPECT_EQ(got[i], i);
  uint64_t v = 0;
  // Once drained, a receive with a 20 ms timeout gives up and returns false.
  EXPECT_FALSE(box.Receive(&v, 20));
  EXPECT_EQ(box.Count(), 0u);
}

}  // namespace
