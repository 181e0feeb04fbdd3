#include "app/state/crash/crash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/state/vm/vm.h"

namespace app::crash {
namespace {

TEST(CrashSinkTest, ReportsGoToTheGuiSpoolWithoutSecrets) {
  const std::string dir = ::testing::TempDir() + "/crash-" + std::to_string(getpid());
  std::filesystem::remove_all(dir);
  unsetenv("TAMS_CRASH_REPORT_ENDPOINT");
  auto sink = Sink::New(dir, "0.0.1");
  ASSERT_TRUE(sink) << sink.error().message();
  for (const std::string& s : vm::ProxySecrets("http://alice:pa55word@proxy.example:3128/")) {
    (*sink)->AddSecret(s);
  }
  state::VmError e = state::VmError::voduExit(
      ExitReason::Signal(9), "using proxy pa55word for alice\nhttp://bob:hunter2@h/ failed\n");
  (*sink)->Capture(e);
  std::vector<std::string> files;
  for (const auto& f : std::filesystem::directory_iterator(dir + "/crash-gui")) {
    files.push_back(f.path());
  }
  ASSERT_EQ(files.size(), 1u);
  std::ifstream in(files[0]);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string doc = ss.str();
  EXPECT_NE(doc.find("Stopped unexpectedly: killed (SIGKILL)"), std::string::npos) << doc;
  for (const char* secret : {"pa55word", "alice", "hunter2"}) {
    EXPECT_EQ(doc.find(secret), std::string::npos) << secret << " in " << doc;
  }
  EXPECT_EQ((*sink)->Redact("a pa55word b").find("pa55word"), std::string::npos);
  std::filesystem::remove_all(dir);
}

TEST(CrashSinkTest, ProxySecrets) {
  struct Case {
    std::string url;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {}},
      {"http://proxy:3128", {}},
      {"http://u:p@proxy:3128", {"p", "u"}},
      {"socks5://only-user@h", {"only-user"}},
      {"http://u:p%40x@h/path@not", {"p%40x", "u"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vm::ProxySecrets(c.url), c.want) << c.url;
  }
}

}  // namespace
}  // namespace app::crash
