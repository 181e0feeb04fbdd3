/*
 * Runs the credential-store repair on real config.json files in a temporary directory and compares
 * the resulting bytes. The first three tests pass the search path to FixCredsStoreFile directly,
 * so the PATH of the machine running them does not matter; the last goes through
 * FixDockerCredsStore and the environment.
 */
#include "vodu/dockerconf/dockerconf.h"

#include <sys/stat.h>

#include "gtest/gtest.h"
#include "vodu/coredir/coredir.h"
#include "vodu/testutil/testutil.h"

namespace vodu::dockerconf {
namespace {

class DockerconfTest : public testing::Test {
 protected:
  std::string Config() const { return dir_.path() + "/config.json"; }
  testutil::TempDir dir_;
  testutil::TempDir bin_;
};

TEST_F(DockerconfTest, DesktopWithoutHelperIsRepaired) {
  testutil::WriteFile(Config(),
                      R"({"credsStore":"desktop","auths":{"registry.example":{"auth":"c2VjcmV0"}},)"
                      R"("currentContext":"tamsider"})");
  // Set after the write, so that the stat below compares with a known mode.
  chmod(Config().c_str(), 0600);
  ASSERT_TRUE(FixCredsStoreFile(Config(), bin_.path()));
  EXPECT_EQ(testutil::ReadFile(Config()).value_or(""),
            "{\n  \"auths\": {\n    \"registry.example\": {\n      \"auth\": \"c2VjcmV0\"\n"
            "    }\n  },\n  \"credsStore\": \"secretservice\",\n  \"currentContext\": "
            "\"tamsider\"\n}");
  struct stat st;
  ASSERT_EQ(stat(Config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "registry credentials must not become world-readable";
}

TEST_F(DockerconfTest, LeftAloneUnlessNeeded) {
  struct Case {
    std::string text;
    bool helper_installed;
  } cases[] = {
      {R"({"credsStore":"osxkeychain"})", false},
      {R"({"auths":{}})", false},
      {R"({"credsStore":"desktop"})", true},
      {R"({"credsStore":"Desktop"})", false},
  };
  std::string helper = bin_.path() + "/docker-credential-desktop";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testutil::WriteFile(Config(), c.text);
    // bin_ lasts for the whole test. Without this, the helper of the third case would still be
    // there for "Desktop", which could then pass because of the helper and not because of its
    // spelling.
    unlink(helper.c_str());
    if (c.helper_installed) {
      testutil::WriteFile(helper, "#!/bin/sh\n");
      chmod(helper.c_str(), 0755);
    }
    // The first entry does not exist, so the search has to go on to the second to find the helper.
    ASSERT_TRUE(FixCredsStoreFile(Config(), "/nonexistent:" + bin_.path()));
    EXPECT_EQ(testutil::ReadFile(Config()).value_or(""), c.text) << "the file must be untouched";
  }
  EXPECT_TRUE(FixCredsStoreFile(dir_.path() + "/missing.json", ""));
}

TEST_F(DockerconfTest, UndecodableFileIsAnError) {
  testutil::WriteFile(Config(), "{credsStore");
  EXPECT_FALSE(FixCredsStoreFile(Config(), ""));
  EXPECT_EQ(testutil::ReadFile(Config()).value_or(""), "{credsStore");
}

TEST_F(DockerconfTest, UsesTheUsersDockerDirectory) {
  testutil::ScopedEnv dc("DOCKER_CONFIG", dir_.path());
  // bin_ is empty, so a helper installed on the test machine cannot be found and the repair must
  // happen.
  testutil::ScopedEnv path("PATH", bin_.path());
  coredir::ResetForTesting();
  testutil::WriteFile(Config(), R"({"credsStore":"desktop"})");
  ASSERT_TRUE(FixDockerCredsStore());
  EXPECT_EQ(testutil::ReadFile(Config()).value_or(""), "{\n  \"credsStore\": \"secretservice\"\n}");
}

}  // namespace
}  // namespace vodu::dockerconf
