#include "vodu/mem/mem.h"

#include <unistd.h>

#include <fstream>
#include <string>

#include "gtest/gtest.h"

namespace vodu::mem {
namespace {

// Cross-check with the kernel's own figure: MemTotal excludes reserved memory, so physical pages
// times page size is at least MemTotal and not far above it.
TEST(MemTest, PhysicalMemoryMatchesProcMeminfo) {
  std::ifstream f("/proc/meminfo");
  std::string key;
  uint64_t kib = 0;
  ASSERT_TRUE(f >> key >> kib);
  ASSERT_EQ(key, "MemTotal:");
  uint64_t total = kib * 1024;
  EXPECT_GE(PhysicalMemory(), total);
  EXPECT_LE(PhysicalMemory(), total + total / 4);
}

TEST(MemTest, LogicalCpusWithinOnlineCount) {
  EXPECT_GE(LogicalCPUs(), 1);
  EXPECT_LE(LogicalCPUs(), int(sysconf(_SC_NPROCESSORS_CONF)));
}

}  // namespace
}  // namespace vodu::mem
