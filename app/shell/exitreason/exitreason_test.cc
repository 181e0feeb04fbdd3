#include "app/shell/exitreason/exitreason.h"

#include <gtest/gtest.h>

namespace app {
namespace {

TEST(ExitReasonText, FromRealWaitStatuses) {
  struct {
    int wait_status;
    const char* text;
  } const cases[] = {
      {0, "status 0"},
      {1 << 8, "failed to start"},
      {2 << 8, "fatal error"},
      {101 << 8, "kernel panic"},
      {103 << 8, "VM not responding"},
      {104 << 8, "data is corrupted"},
      {3 << 8, "status 3"},
      {9, "killed (SIGKILL)"},
      {15, "signal 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ExitReason::FromWaitStatus(c.wait_status).Text(), c.text);
  }
  EXPECT_EQ(ExitReason::Unknown().Text(), "unknown status");
}

}  // namespace
}  // namespace app
