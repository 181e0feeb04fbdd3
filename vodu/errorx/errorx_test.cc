#include "vodu/errorx/errorx.h"

#include <sys/wait.h>
#include <unistd.h>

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
