/*
 * Checks the parser on literal text and the lookups against the real ssh client. The fixture puts
 * a temporary directory first in PATH, and WriteConfig places there a script named ssh that passes
 * a test configuration to /usr/bin/ssh. Each client test calls WriteConfig before its lookup,
 * since that creates both files.
 */
#include "vodu/util/sshconfig/sshconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "vodu/testutil/testutil.h"

namespace vodu::util::sshconfig {
namespace {

// "key " has a blank and so gives an entry with an empty value, while "identityagent" alone gives
// no entry.
TEST(ParseConfigTest, Lines) {
  struct Case {
    const char* name;
    const char* output;
    ConfigMap want;
  } cases[] = {
      {"empty", "", {}},
      {"one line, value with blanks", "identityagent /a b c\n", {{"identityagent", "/a b c"}}},
      {"key alone is skipped", "identityagent\nuser x\n", {{"user", "x"}}},
      {"later line wins", "port 22\nport 2222\n", {{"port", "2222"}}},
      {"no final newline", "hostname h", {{"hostname", "h"}}},
      {"empty lines", "\n\nuser u\n\n", {{"user", "u"}}},
      {"empty value", "key \n", {{"key", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseConfig(c.output), c.want);
  }
}

// OpenSSH's ssh reads the user's configuration from the password database's home, so the test
// puts a small "ssh" first in PATH that hands the real client a test file with -F.
class SshConfigTest : public ::testing::Test {
 protected:
  SshConfigTest() : path_("PATH", dir_.path() + ":" + std::string(getenv("PATH"))) {}
  // A skip in SetUp also keeps the test body from running.
  void SetUp() override {
    if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ssh (openssh-client)";
  }
  void WriteConfig(const std::string& text) {
    std::ofstream(dir_.path() + "/config") << text;
    std::string wrapper = dir_.path() + "/ssh";
    // The temporary stream closes at the end of the statement; a script still open for writing
    // could not be executed. exec lets the client take over the shell's process id, and "$@"
    // passes the arguments on unsplit.
    std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/ssh -F " << dir_.path()
                           << "/config \"$@\"\n";
    chmod(wrapper.c_str(), 0755);
  }

  // Declared before path_, because the new PATH is built from this directory's name.
  testutil::TempDir dir_;
  testutil::ScopedEnv path_;
};

TEST_F(SshConfigTest, RealClientComputesTheHostsSettings) {
  WriteConfig("Host tams\n  HostName 192.0.2.7\n  IdentityAgent \"~/agent dir/a.sock\"\n");
  auto m = ReadForHost("tams");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->at("hostname"), "192.0.2.7");
  ASSERT_TRUE(m->count("identityagent"));
  for (const char* key : {"IdentityAgent", "identityagent", "IDENTITYAGENT"}) {
    SCOPED_TRACE(key);
    auto v = ReadKeyForHost("tams", key);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(*v, m->at("identityagent"));
    // Only the tail is compared, so the test does not depend on how the client prints the "~". The
    // blank inside it shows that the value is not cut at its second word.
    EXPECT_NE(v->find("agent dir/a.sock"), std::string::npos) << *v;
  }
  // An unknown key is a success with an empty value, not an error.
  auto absent = ReadKeyForHost("tams", "NoSuchKey");
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, "");
}

TEST_F(SshConfigTest, BrokenConfigurationIsTheRunnersError) {
  WriteConfig("Host tams\n  NoSuchOption yes\n");
  auto m = ReadForHost("tams");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("run command '[ssh -G tams]': exit status 255; output: "),
            std::string::npos)
      << m.error().message();
}

TEST_F(SshConfigTest, HangingMatchExecHitsTheLimit) {
  // The client runs the exec command while it computes the settings, so the query itself would
  // take 60 s; kQueryLimit ends it after 5 s.
  WriteConfig("Match exec \"sleep 60\"\n  User nobody\n");
  auto start = std::chrono::steady_clock::now();
  auto m = ReadForHost("tams");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::ErrorKind::kTimeout)) << m.error().message();
  EXPECT_NE(m.error().message().find("killed after"), std::string::npos) << m.error().message();
  // The bound only separates "the limit worked" from "waited for sleep 60".
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(50));
}

}  // namespace
}  // namespace vodu::util::sshconfig
