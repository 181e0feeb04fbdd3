#include "vodu/errorx/errorx.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

#include "gtest/gtest.h"

namespace vodu::errorx {
namespace {

std::string g_logged;
void Capture(const std::string& m) { g_logged = m; }

TEST(ErrorxTest, FatalfLogsThenUnwinds) {
  SetFatalLoggerForTesting(&Capture);
  try {
    Fatalf("vodu is already running (lock): busy");
    FAIL() << "Fatalf returned";
  } catch (const Refusal& r) {
    EXPECT_EQ(r.message(), "vodu is already running (lock): busy");
  }
  EXPECT_EQ(g_logged, "vodu is already running (lock): busy");
  SetFatalLoggerForTesting(nullptr);
}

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

// The process status tells a refusal (1) from a fault that goes on unwinding.
TEST(ErrorxTest, RecoverCliExitsOneOnlyForRefusal) {
  struct Case {
    bool refusal;
    int want_status;
  } cases[] = {{true, 1}, {false, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetFatalLoggerForTesting(&Capture);
      try {
        try {
          if (c.refusal) Fatalf("refused");
          throw std::runtime_error("fault");
        } catch (...) {
          RecoverCLI(std::current_exception());
        }
      } catch (const std::runtime_error&) {
        _exit(7);
      }
      _exit(0);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), c.want_status);
  }
}

}  // namespace
}  // namespace vodu::errorx
