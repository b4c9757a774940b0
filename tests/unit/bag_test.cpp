/*
 * Checks that ConcurrentBag hands back each added item exactly once, whichever thread added it.
 * TakeAll drains a bag on the calling thread and Sorted removes the order, so the tests compare
 * contents alone. Adding threads are joined before draining starts, because TakeAll stops at the
 * first failed TryTake.
 */
#include "parallel/bag.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace trovik::parallel {
namespace {

std::vector<int> TakeAll(ConcurrentBag<int>& bag) {
  std::vector<int> taken;
  int item = 0;
  while (bag.TryTake(item)) taken.push_back(item);
  return taken;
}

std::vector<int> Sorted(std::vector<int> items) {
  std::sort(items.begin(), items.end());
  return items;
}

// No order is promised, only that a thread with a list of its own takes, once that is empty,
// what other threads added, and takes nothing twice.
TEST(ConcurrentBag, AThreadTakesItsOwnItemsAndThenTheOthers) {
  ConcurrentBag<int> bag;
  bag.Add(1);
  bag.Add(2);
  // Joined at once, so its items must outlive the thread that added them.
  std::thread([&] {
    bag.Add(10);
    bag.Add(11);
  }).join();
  std::thread([&] {
    bag.Add(20);
    bag.Add(21);
  }).join();
  bag.Add(3);
  EXPECT_EQ(Sorted(TakeAll(bag)), (std::vector<int>{1, 2, 3, 10, 11, 20, 21}));
  int item = 0;
  EXPECT_FALSE(bag.TryTake(item));
}

TEST(ConcurrentBag, ThreadWithoutAListTakesFromOthers) {
  ConcurrentBag<int> bag;
  bag.Add(1);
  bag.Add(2);
  std::vector<int> taken;
  std::thread([&] { taken = TakeAll(bag); }).join();
  EXPECT_EQ(Sorted(taken), (std::vector<int>{1, 2}));
}

TEST(ConcurrentBag, EveryConcurrentAddIsTakenOnce) {
  ConcurrentBag<int> bag;
  constexpr int kThreads = 8;
  constexpr int kPerThread = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bag, t] {
      // Ranges do not overlap: thread 2 adds 10000 to 14999.
      for (int i = 0; i < kPerThread; ++i) bag.Add(t * kPerThread + i);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<int> taken = TakeAll(bag);
  std::sort(taken.begin(), taken.end());
  // Checked first, so the loop cannot index past a short result; after sorting, a lost or repeated
  // item breaks taken[i] == i.
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(kThreads * kPerThread));
  for (int i = 0; i < kThreads * kPerThread; ++i) ASSERT_EQ(taken[i], i);
}

TEST(ConcurrentBag, BagsDoNotShareLists) {
  std::vector<int> first;
  {
    ConcurrentBag<int> a;
    a.Add(1);
    first = TakeAll(a);
  }
  // The same thread used a, so nothing it remembers for a may pass for b's.
  ConcurrentBag<int> b;  // may reuse a's address
  int item = 0;
  EXPECT_FALSE(b.TryTake(item));
  b.Add(2);
  EXPECT_EQ(TakeAll(b), std::vector<int>{2});
  EXPECT_EQ(first, std::vector<int>{1});
}

}  // namespace
}  // namespace trovik::parallel
