/*
 * Tests the singly linked list's cursor and a string type's use as its element. push_back adds
 * values at the tail, Get reads the value under the cursor, and ToFirst and ToNext move the cursor
 * and report whether they could. Reading or stepping an empty list must end the process with an
 * assertion message.
 */
#include <gtest/gtest.h>

#include "lib/core/lang/dstr.h"
#include "lib/core/lang/slist.h"
#include "tests/support/scratch_dir.h"

namespace {

TEST(SList, AppendAndWalk) {
  SListDynamic<int> list;
  EXPECT_EQ(list.Count(), 0u);
  // On an empty list ToFirst returns false because there is no value to move to.
  EXPECT_FALSE(list.ToFirst());
  list.push_back(1);
  EXPECT_EQ(list.Get(), 1);  // the first value takes the cursor
  list.push_back(2);
  list.push_back(3);
  EXPECT_EQ(list.Count(), 3u);
  EXPECT_EQ(list.Get(), 1);  // later ones leave it where it is
  EXPECT_TRUE(list.ToNext());
  EXPECT_EQ(list.Get(), 2);
  EXPECT_TRUE(list.ToNext());
  EXPECT_EQ(list.Get(), 3);
  EXPECT_FALSE(list.ToNext());  // at the tail: stays
  EXPECT_EQ(list.Get(), 3);
  EXPECT_TRUE(list.ToFirst());
  EXPECT_EQ(list.Get(), 1);

  list.clear();
  EXPECT_EQ(list.Count(), 0u);
  // After clear, the next value takes the cursor again, as on a fresh list.
  list.push_back(9);
  EXPECT_EQ(list.Get(), 9);
}

TEST(SList, HoldsStringPointers) {
  dstr a("a");
  dstr b("b");
  SListDynamic<dstr*> list;
  list.push_back(&a);
  list.push_back(&b);
  list.ToNext();
  EXPECT_EQ(list.Get(), &b);
}

TEST(SListDeathTest, ReadingAnEmptyListIsFatal) {
  ScratchDir dir;
  SListDynamic<void*> list;
  // The child process enters the scratch directory before the failing call. The expected message
  // is a relative source path, the line number in parentheses, and the failed condition.
  EXPECT_DEATH(
      {
        dir.Enter();
        list.Get();
      },
      "\\.\\./core/lang.SList\\([0-9]+\\) : Assert \\(Count != 0\\) failed");
  EXPECT_DEATH(
      {
        dir.Enter();
        list.ToNext();
      },
      "Assert \\(Count != 0\\) failed");
  // A list emptied by clear asserts on Get just as a list that never held a value does.
  list.push_back(nullptr);
  list.clear();
  EXPECT_DEATH(
      {
        dir.Enter();
        list.Get();
      },
      "Assert \\(Count != 0\\) failed");
}

}  // namespace
