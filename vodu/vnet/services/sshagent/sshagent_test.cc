#include "vodu/vnet/services/sshagent/sshagent.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/log.h"
#include "vodu/testutil/testutil.h"

namespace vodu::vnet::services::sshagent {
namespace {

TEST(ChooseAgentSocketsTest, Table) {
  struct Case {
    const char* name;
    const char* configured;
    const char* env;
    AgentSockets want;
  } cases[] = {
      {"quoted ~/ wins over the environment",
       "\"~/x/agent.sock\"",
       "/run/a.sock",
       {"/home/u/x/agent.sock", "/run/a.sock", "/home/u/x/agent.sock"}},
      {"nothing configured, absolute env", "", "/run/a.sock", {"", "/run/a.sock", "/run/a.sock"}},
      {"relative env does not count", "", "a.sock", {"", "", ""}},
      {"no ~ expansion elsewhere", "/x/~/y", "", {"/x/~/y", "", "/x/~/y"}},
      {"~user is not expanded", "~other/s", "", {"~other/s", "", "~other/s"}},
      {"only quotes", "\"\"", "/e", {"", "/e", "/e"}},
      {"several quotes at each end", "\"\"/s\"\"", "", {"/s", "", "/s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The defaulted comparison covers all three fields, so each row also pins the values that were
    // not preferred.
    EXPECT_EQ(ChooseAgentSockets(c.configured, c.env, "/home/u"), c.want);
  }
}

// The real ssh client with a test configuration (a wrapper first in PATH adds -F).
class GetAgentSocketsTest : public ::testing::Test {
 protected:
  // dir_ is declared before path_, so its path exists when PATH is built from it. Destruction runs
  // in reverse, which restores the environment before the directory goes.
  GetAgentSocketsTest()
      : path_("PATH", dir_.path() + ":" + std::string(getenv("PATH"))),
        sock_("SSH_AUTH_SOCK", "/run/env-agent.sock") {}
  void WriteConfig(const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is written out before
    // ssh reads it. Each call replaces the previous configuration.
    std::ofstream(dir_.path() + "/config") << text;
    std::string wrapper = dir_.path() + "/ssh";
    std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/ssh -F " << dir_.path()
                           << "/config \"$@\"\n";
    chmod(wrapper.c_str(), 0755);
  }
  testutil::TempDir dir_;
  testutil::ScopedEnv path_;
  testutil::ScopedEnv sock_;
};

TEST_F(GetAgentSocketsTest, IdentityAgentOfTheAliasWins) {
  if (access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ssh (openssh-client)";
  WriteConfig("Host tams\n  IdentityAgent \"/tmp/agent dir/a.sock\"\nHost *\n  User x\n");
  AgentSockets s = GetAgentSockets();
  EXPECT_EQ(s.SshConfig, "/tmp/agent dir/a.sock");
  EXPECT_EQ(s.Env, "/run/env-agent.sock");
  EXPECT_EQ(s.Preferred, "/tmp/agent dir/a.sock");
  // A quoted "~/" value: ssh itself expands it (with the password database's home).
  WriteConfig("Host tams\n  IdentityAgent \"~/.agent/a.sock\"\n");
  s = GetAgentSockets();
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(s.SshConfig, std::string(pw->pw_dir) + "/.agent/a.sock");
  EXPECT_EQ(s.Preferred, s.SshConfig);
  // No block matches the alias now, so nothing is configured and the environment's socket is
  // preferred.
  WriteConfig("Host other\n  IdentityAgent /tmp/o.sock\n");
  s = GetAgentSockets();
  EXPECT_EQ(s.SshConfig, "");
  EXPECT_EQ(s.Preferred, "/run/env-agent.sock");
}

TEST_F(GetAgentSocketsTest, FailedQueryIsOneWarningAndTheEnvironment) {
  struct Case {
    const char* name;
    std::string wrapper;
  } cases[] = {
      {"client missing", ""},
      {"query that hangs", "#!/bin/sh\nexec /bin/sleep 60\n"},
  };
  auto sink = std::make_shared<base::MemoryLogSink>();
  // The default logger is shared by the whole process, so the stderr sink is put back at the end.
  // The checks in the loop are EXPECTs, which do not return early, so that line is reached.
  base::DefaultLogger().SetSink(sink);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink->Clear();
    std::string wrapper = dir_.path() + "/ssh";
    // Removes the script of an earlier case; in the first case there is nothing to remove and the
    // failure does not matter.
    unlink(wrapper.c_str());
    // This hides the system's ssh too, which is what makes the client missing in the first case.
    // The scripts therefore name /bin/sh and /bin/sleep in full.
    testutil::ScopedEnv path("PATH", dir_.path());  // only the test's directory
    if (!c.wrapper.empty()) {
      std::ofstream(wrapper) << c.wrapper;
      chmod(wrapper.c_str(), 0755);
    }
    AgentSockets s = GetAgentSockets();
    EXPECT_EQ(s, (AgentSockets{"", "/run/env-agent.sock", "/run/env-agent.sock"}));
    std::string text = sink->text();
    EXPECT_NE(text.find("WARN  failed to read ssh config"), std::string::npos) << text;
    // The sink is cleared for each case, so the count shows that one failed query logs exactly one
    // line.
    EXPECT_EQ(sink->lines().size(), 1u) << text;
  }
  base::DefaultLogger().SetSink(base::StderrLogSink());
}

}  // namespace
}  // namespace vodu::vnet::services::sshagent
