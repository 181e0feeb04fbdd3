#include "base/lru.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(LruCache, EvictsTheLeastRecentlyUsedAtCapacity) {
  std::vector<std::pair<int, std::string>> evicted;
  LruCache<int, std::string> cache(
      3, [&](const int& k, const std::string& v) { evicted.emplace_back(k, v); });
  EXPECT_FALSE(cache.Put(1, "a"));
  EXPECT_FALSE(cache.Put(2, "b"));
  EXPECT_FALSE(cache.Put(3, "c"));
  EXPECT_EQ(cache.Get(1), "a");   // 1 becomes the most recent: 2 is now the oldest
  EXPECT_EQ(cache.Peek(2), "b");  // a peek does not count as use
  EXPECT_TRUE(cache.Put(4, "d"));
  EXPECT_FALSE(cache.Contains(2));
  EXPECT_EQ(evicted, (std::vector<std::pair<int, std::string>>{{2, "b"}}));
  EXPECT_EQ(cache.Keys(), (std::vector<int>{4, 1, 3}));
  EXPECT_EQ(cache.size(), 3u);
}

TEST(LruCache, ReplacingAKeyRefreshesItWithoutEvicting) {
  LruCache<std::string, std::string> cache(2);
  cache.Put("10.0.0.1", "a.example.");
  cache.Put("10.0.0.2", "b.example.");
  EXPECT_FALSE(cache.Put("10.0.0.1", "c.example."));  // the later name wins
  EXPECT_TRUE(cache.Put("10.0.0.3", "d.example."));   // evicts .2, not the refreshed .1
  EXPECT_EQ(cache.Get("10.0.0.1"), "c.example.");
  EXPECT_EQ(cache.Get("10.0.0.2"), std::nullopt);
}

TEST(LruCache, HundredAndFirstEntryEvictsTheOldest) {
  LruCache<int, int> cache(100);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(cache.Put(i, i));
  cache.Get(0);
  EXPECT_TRUE(cache.Put(100, 100));
  EXPECT_TRUE(cache.Contains(0));
  EXPECT_FALSE(cache.Contains(1));
  EXPECT_EQ(cache.size(), 100u);
}

TEST(LruCache, RemoveClearAndZeroCapacity) {
  LruCache<int, int> cache(0);
  EXPECT_EQ(cache.capacity(), 1u);
  cache.Put(1, 1);
  EXPECT_TRUE(cache.Put(2, 2));
  EXPECT_TRUE(cache.Remove(2));
  EXPECT_FALSE(cache.Remove(2));
  cache.Put(3, 3);
  cache.Clear();
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_EQ(cache.Get(3), std::nullopt);
}

TEST(LruCache, ConcurrentUseKeepsTheBound) {
  LruCache<int, int> cache(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5000; ++i) {
        int k = (i * 7 + t) % 200;
        cache.Put(k, k);
        if (auto v = cache.Get((k + 3) % 200)) {
          EXPECT_EQ(*v, (k + 3) % 200);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_EQ(cache.Keys().size(), 64u);
}

}  // namespace
}  // namespace base
