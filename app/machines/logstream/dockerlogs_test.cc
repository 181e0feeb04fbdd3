/*
 * Checks the two choosing functions against tables of inputs and expected results. Each row
 * describes its case, and that text is printed when a check fails. The executables are given as
 * "D" for docker and "C" for compose, so a row that picks the wrong one is noticed.
 */
#include "app/machines/logstream/dockerlogs.h"

#include <gtest/gtest.h>

namespace app::logs {
namespace {

using actiontracker::DockerContainerId;

// The name gets the leading slash that the Docker API reports, so the table expects "/db" as the
// found name but "db" in the title.
docker::DKContainer C(std::string id, std::string name) {
  docker::DKContainer c;
  c.id = std::move(id);
  c.names = {"/" + name};
  c.state = "running";
  return c;
}

TEST(ChooseDockerLogs, Table) {
  // Two containers are called web, so a lookup by name has to choose; a1 comes first.
  const std::vector<docker::DKContainer> list = {C("a1", "web"), C("b2", "db"), C("c3", "web")};
  const std::vector<std::string> logs = {"logs", "-f", "-n", "5000"};
  // Copies the common arguments and adds the id last, the order in which ContainerStream builds
  // them.
  auto args = [&](std::string id) {
    auto a = logs;
    a.push_back(std::move(id));
    return a;
  };
  struct Case {
    const char* what;
    // A row that does not set standalone gets its default, true, and so expects a title.
    DockerLogsInput in;
    bool stream;
    std::vector<std::string> args;
    std::optional<std::string> title;
    // nullopt: the container was not found by its id. One found by id but without names would give
    // an empty string instead.
    std::optional<std::string> foundName;
  } cases[] = {
      {"by id",
       {.cid = DockerContainerId::Container("b2"), .dockerExe = "D"},
       true,
       args("b2"),
       "db \xE2\x80\x94 Logs",
       "/db"},
      {"by id wins over the last name",
       {.cid = DockerContainerId::Container("b2"), .lastContainerName = "/web", .dockerExe = "D"},
       true,
       args("b2"),
       "db \xE2\x80\x94 Logs",
       "/db"},
      {"re-created: found by its last name, the first in list order",
       {.cid = DockerContainerId::Container("gone"), .lastContainerName = "/web", .dockerExe = "D"},
       true,
       args("a1"),
       "web \xE2\x80\x94 Logs",
       std::nullopt},
      {"inside the compose window: no title",
       {.cid = DockerContainerId::Container("a1"), .standalone = false, .dockerExe = "D"},
       true,
       args("a1"),
       std::nullopt,
       "/web"},
      {"removed: the scene's title, not the gone container's name",
       {.cid = DockerContainerId::Container("gone"), .dockerExe = "D"},
       false,
       {},
       "Logs",
       std::nullopt},
      {"removed inside the compose window: no title",
       {.cid = DockerContainerId::Container("gone"), .standalone = false, .dockerExe = "D"},
       false,
       {},
       std::nullopt,
       std::nullopt},
      {"no id", {.dockerExe = "D"}, false, {}, "Logs", std::nullopt},
      {"all services unchecked",
       {.cid = DockerContainerId::Compose("p"),
        .standalone = false,
        .allDisabled = true,
        .composeExe = "C"},
       false,
       {},
       std::nullopt,
       std::nullopt},
      {"compose with services",
       {.cid = DockerContainerId::Compose("my_app"),
        .standalone = false,
        .extraComposeArgs = {"cache", "web"},
        .composeExe = "C"},
       true,
       {"-p", "my_app", "logs", "-f", "-n", "5000", "cache", "web"},
       std::nullopt,
       std::nullopt},
  };
  for (const Case& c : cases) {
    DockerLogsChoice got = ChooseDockerLogs(c.in, list);
    EXPECT_EQ(got.stream, c.stream) << c.what;
    EXPECT_EQ(got.args, c.args) << c.what;
    EXPECT_EQ(got.title, c.title) << c.what;
    EXPECT_EQ(got.foundName, c.foundName) << c.what;
    // Each row that streams has a cid for the comparison to read; the row without a cid expects no
    // stream.
    if (got.stream) {
      EXPECT_EQ(got.exe, c.in.cid->kind == DockerContainerId::Kind::kCompose ? "C" : "D") << c.what;
    }
  }
}

// The "All" view's services decided by names: a service with two containers, a service the
// project no longer has, and names that repeat.
TEST(ChooseComposeAllServices, Table) {
  struct Case {
    const char* what;
    std::vector<std::string> children;
    std::set<std::string> disabled;
    // An empty list has two meanings, told apart by allDisabled: every service when nothing is
    // unchecked, none when no child is left.
    std::vector<std::string> enabled;
    bool allDisabled;
  } cases[] = {
      {"nothing unchecked: every service", {"cache", "db", "web"}, {}, {}, false},
      {"one unchecked", {"cache", "db", "web"}, {"db"}, {"cache", "web"}, false},
      {"all unchecked", {"cache", "db", "web"}, {"cache", "db", "web"}, {}, true},
      {"a service of two containers, unchecked", {"db", "web", "web"}, {"db", "web"}, {}, true},
      {"a service of two containers named once", {"db", "web", "web"}, {"db"}, {"web"}, false},
      {"the unchecked service is gone", {}, {"web"}, {}, true},
      {"an unchecked name the project lacks", {"db"}, {"old"}, {"db"}, false},
      {"no children, nothing unchecked", {}, {}, {}, false},
  };
  for (const Case& c : cases) {
    // Comparing whole structs also checks the order of enabled, which follows the children and not
    // the sorted set.
    EXPECT_EQ(ChooseComposeAllServices(c.children, c.disabled),
              (ComposeAllServices{c.enabled, c.allDisabled}))
        << c.what;
  }
}

}  // namespace
}  // namespace app::logs
