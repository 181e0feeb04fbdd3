#include "pkg/refs/stack.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace pkg::refs {
namespace {

// Each a call site of its own that the optimizer keeps apart.
__attribute__((noinline)) const Stack* FromSiteA() {
  const Stack* s = RecordStack();
  asm volatile("" ::: "memory");
  return s;
}

__attribute__((noinline)) const Stack* FromSiteB() {
  const Stack* s = RecordStack();
  asm volatile("" ::: "memory");
  return s;
}

__attribute__((noinline)) const Stack* Deep(int n) {
  const Stack* s = n == 0 ? RecordStack() : Deep(n - 1);
  asm volatile("" ::: "memory");
  return s;
}

TEST(StackTest, EqualStacksShareOneListAndOthersDoNot) {
  std::vector<const Stack*> a;
  for (int i = 0; i < 3; i++) a.push_back(FromSiteA());
  EXPECT_EQ(a[0], a[1]);
  EXPECT_EQ(a[1], a[2]);
  const Stack* b = FromSiteB();
  EXPECT_NE(a[0], b);
  EXPECT_NE(*a[0], *b);
}

TEST(StackTest, EqualStacksFromManyThreadsShareOneList) {
  const Stack* want = FromSiteA();
  std::vector<const Stack*> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); i++) {
    threads.emplace_back([&got, i] { got[i] = FromSiteA(); });
  }
  for (auto& t : threads) t.join();
  // A thread's stack ends in the thread's start, not in the test: equal among themselves.
  for (const Stack* s : got) EXPECT_EQ(s, got[0]);
  EXPECT_NE(got[0], want);
}

TEST(StackTest, FormatNamesTheCallersFileLineAndFunction) {
  const int here = __LINE__ + 1;
  const Stack* s = FromSiteA();
  ASSERT_FALSE(s->empty());
  std::string text = FormatStack(*s);
  std::string first = text.substr(0, text.find('\n'));
  // The innermost frame is the caller of RecordStack: this file, the line of the call.
  EXPECT_NE(first.find("pkg/refs/stack_test.cc:14: "), std::string::npos) << text;
  EXPECT_NE(first.find("FromSiteA"), std::string::npos) << text;
  // A line per frame, each "file:line: function".
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  EXPECT_EQ(lines, s->size());
  // The next frame out is this test's body, at the line that called FromSiteA.
  std::string second =
      text.substr(first.size() + 1, text.find('\n', first.size() + 1) - first.size() - 1);
  EXPECT_NE(second.find("pkg/refs/stack_test.cc:" + std::to_string(here) + ": TestBody"),
            std::string::npos)
      << text;
}

TEST(StackTest, AtMostFortyFrames) {
  const Stack* deep = Deep(60);
  EXPECT_EQ(deep->size(), kMaxStackDepth);
  std::string text = FormatStack(*deep);
  EXPECT_NE(text.find("Deep"), std::string::npos) << text;
  EXPECT_LT(Deep(3)->size(), kMaxStackDepth);
}

TEST(StackTest, AnUnknownAddressReadsAsUnknown) {
  EXPECT_EQ(FormatStack({1}), "??:0: ??\n");
  EXPECT_EQ(FormatStack({}), "");
}

}  // namespace
}  // namespace pkg::refs
