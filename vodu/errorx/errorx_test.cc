#include "vodu/errorx/errorx.h"

#include <string>

#include "gtest/gtest.h"

namespace vodu::errorx {
namespace {

std::string g_logged;
void Capture(const std::string& m) { g_logged = m; }

// A returned refusal keeps its exact text, stays recognisable through contexts, and is logged at
// fatal level only when the main task reports it.
TEST(ErrorxTest, ReturnedRefusalIsTaggedAndLoggedOnRequest) {
  SetFatalLoggerForTesting(&Capture);
  g_logged.clear();
  base::Error refused = Refuse("vodu is already running (socket)");
  EXPECT_EQ(g_logged, "");
  EXPECT_EQ(refused.message(), "vodu is already running (socket)");
  EXPECT_TRUE(refused.Is(base::ErrorKind::kFailedPrecondition));
  struct Case {
    const char* name;
    base::Error err;
    bool refusal;
  } cases[] = {
      {"plain", refused, true},
      {"wrapped", refused.Wrap("start"), true},
      {"fault", base::Error(base::ErrorKind::kFailedPrecondition, "create run dir: x"), false},
      {"errno", base::Error::FromErrno(ENOENT, "open lock file"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsRefusal(c.err), c.refusal);
  }
  LogRefusal(refused);
  EXPECT_EQ(g_logged, "vodu is already running (socket)");
  SetFatalLoggerForTesting(nullptr);
}

}  // namespace
}  // namespace vodu::errorx
