// The stop-deadlock filter against the tasks that the service's virtual network really runs
// (the NAT link's stack, its relays and the bridge links), dumped by base with the symbols of an
// executable linked like the service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/task.h"
#include "vodu/stopper/stopper.h"
#include "vodu/vmbackend/network.h"

namespace vodu::stopper {
namespace {

std::vector<std::string> Blocks(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find("\n\n", pos);
    out.push_back(text.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 2;
  }
  return out;
}

TEST(StopDeadlockReport, KeepsTheNetworksOwnTasksAndDropsTheStacks) {
  base::ScopedTaskRegistration main_task("main", "vodu");
  base::Result<std::shared_ptr<vmbackend::LinkNetwork>> net = vmbackend::LinkNetwork::Create(2);
  ASSERT_TRUE(net) << net.error().message();

  std::string dump = base::DumpTaskStacks({.max_bytes = kStackDumpBytes});
  std::string kept = FilterStacks(dump);
  SCOPED_TRACE(dump);
  ASSERT_FALSE(kept.empty());
  std::vector<std::string> names;
  for (const std::string& b : Blocks(kept)) {
    std::string header = b.substr(0, b.find('\n'));
    SCOPED_TRACE(header);
    EXPECT_NE(header.find("[vodu/vnet/"), std::string::npos);
    EXPECT_EQ(b.find("pelliton"), std::string::npos);
    EXPECT_EQ(b.find("dglink"), std::string::npos);
    size_t q = header.find('"');
    names.push_back(header.substr(q + 1, header.find('"', q + 1) - q - 1));
  }
  // The network's relays are in the report.
  for (const char* want : {"tcp relay 0", "udp relay"}) {
    SCOPED_TRACE(want);
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end());
  }
  // The stack's own tasks and the link reader are in the dump, and left out of the report.
  for (const char* dropped : {"\"pelliton tcp processor\"", "\"dglink reader\"", "\"main\""}) {
    SCOPED_TRACE(dropped);
    EXPECT_NE(dump.find(dropped), std::string::npos);
    EXPECT_EQ(kept.find(dropped), std::string::npos);
  }
  (*net)->Close();
}

}  // namespace
}  // namespace vodu::stopper
