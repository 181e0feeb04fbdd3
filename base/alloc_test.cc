#include "base/alloc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(TrimPolicy, TrimsOnceAfterEachFallOfTheDropWhenItHasSettled) {
  struct Step {
    size_t in_use;
    bool trim;
  };
  // In MiB, drop 8: growth never trims; a fall of 8 below the highest does, once, at the first
  // look that fell by less than 2 since the one before; the highest starts again from there. So
  // does a settled fall of 2 below the last trim's figure (a burst that ended in two steps,
  // trimmed between them), but not a smaller one, nor one back to where a growth started.
  const Step steps[] = {{5, false},  {50, false}, {49, false}, {43, false}, {42, true},
                        {42, false}, {37, false}, {34, false}, {33, true},  {80, false},
                        {70, false}, {60, false}, {59, true},  {59, false}, {10, false},
                        {10, true},  {10, false}, {40, false}, {30, false}, {30, true},
                        {25, false}, {24, true},  {24, false}, {23, false}, {23, false},
                        {22, true},  {28, false}, {22, false}, {22, false}};
  TrimPolicy p(8);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.in_use);
    EXPECT_EQ(p.ShouldTrim(s.in_use), s.trim);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

TEST(FreedMemoryReturner, TrimsAfterABurstAndNotWhileIdle) {
  // A sanitizer's allocator keeps what is freed: glibc's figures do not see it.
  if (kSanitized) GTEST_SKIP() << "the sanitizer's allocator has figures of its own";
  auto r = FreedMemoryReturner::Start({.period = 20ms, .drop = size_t{8} << 20});
  std::this_thread::sleep_for(100ms);
  const uint64_t before = r->Trims();
  {
    // 32 MiB of small blocks, freed once the returner has looked at them (a task that a loaded
    // machine did not run while they were in use would never see the burst): more than the drop
    // falls out of use.
    std::vector<std::unique_ptr<char[]>> blocks;
    for (int i = 0; i < 32 * 1024; i++) blocks.emplace_back(new char[1024]());
    const uint64_t looked = r->Looks();
    const auto seen = std::chrono::steady_clock::now() + 10s;
    while (r->Looks() < looked + 2 && std::chrono::steady_clock::now() < seen) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(r->Looks(), looked + 2) << "the returner did not look in 10 s";
  }
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (r->Trims() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(r->Trims(), before);
  // Nothing more falls out of use: no trim again.
  std::this_thread::sleep_for(100ms);
  const uint64_t after = r->Trims();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(r->Trims(), after);
}

}  // namespace
}  // namespace base
