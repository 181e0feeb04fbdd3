// The copy around the docker tool: what it runs, and what reaches the clipboard or the log.
#include "app/docker/runcmd/runcmd.h"

#include <gtest/gtest.h>

#include <optional>

namespace app::docker {
namespace {

using shell::process::ProcessResult;

// Each case hands a ready-made result to a fake runner, so no process starts. The runner records
// what it was asked to run and the two callbacks record what came out, and every case checks all
// five.
TEST(CopyRunCommand, RunsTheToolAndCopiesOnlyASuccess) {
  struct Case {
    const char* name;
    base::Result<ProcessResult> result;
    std::optional<std::string> clipboard;  // nullopt: left alone
    std::string log;
  } cases[] = {
      {"output copied unchanged", ProcessResult{"docker run \\\n  --name \"/a\" \\\n  \n", 0},
       "docker run \\\n  --name \"/a\" \\\n  \n", ""},
      {"empty output still replaces", ProcessResult{"", 0}, "", ""},
      {"non-zero status", ProcessResult{"Error: No such object: abc\n", 1}, std::nullopt,
       "Failed to get run command: exit status 1: Error: No such object: abc\n"},
      {"tool not started", base::Error(base::ErrorKind::kNotFound, "start /x/docker: missing"),
       std::nullopt, "Failed to get run command: start /x/docker: missing"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string exe;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Starts as nullopt so that copying an empty text, as the second case expects, can be told
    // from not copying at all.
    std::optional<std::string> clipboard;
    std::string log;
    CopyRunCommand(
        "/b/xbin/docker", "/h/.tamsider/run/docker.sock", "abc123",
        [&](const std::string& e, const std::vector<std::string>& a,
            const std::map<std::string, std::string>& v) {
          exe = e;
          args = a;
          env = v;
          return c.result;
        },
        [&](const std::string& text) { clipboard = text; },
        [&](const std::string& line) { log = line; });
    EXPECT_EQ(exe, "/b/xbin/docker");
    // The whole list is compared in order: the template is one argument and the id comes last as
    // its own.
    EXPECT_EQ(args, (std::vector<std::string>{"inspect", "--format", kRunTemplate, "abc123"}));
    EXPECT_EQ(env, (std::map<std::string, std::string>{
                       {"DOCKER_HOST", "unix:///h/.tamsider/run/docker.sock"}}));
    EXPECT_EQ(clipboard, c.clipboard);
    EXPECT_EQ(log, c.log);
  }
}

}  // namespace
}  // namespace app::docker
