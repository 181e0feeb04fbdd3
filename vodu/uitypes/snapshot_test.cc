#include "vodu/uitypes/snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "vodu/uitypes/uitypes.h"

namespace vodu::uitypes {
namespace {

using nlohmann::json;

struct Case {
  const char* name;
  std::vector<std::string> events;
  json rada, docker, k8s;
  bool ready;
};

TEST(Snapshot, KeepsTheLastWordOnEachList) {
  const std::string c1 = R"({"docker":{"currentContainers":[{"Id":"c1"}]}})";
  const std::string v1 = R"({"docker":{"currentVolumes":[{"Name":"v1"}]}})";
  const std::string exited = R"({"docker":{"exited":{"status":3,"message":"oom"}}})";
  const std::string m1 = R"({"rada":{"currentMachines":[{"id":"m1"}]}})";
  const std::string pods =
      R"({"k8s":{"currentPods":[{"n":1}],"currentServices":null,"stopped":false}})";
  const std::string k8sStop =
      R"({"k8s":{"currentPods":null,"currentServices":null,"stopped":true}})";
  const std::string ready = Encode(StateReadyEvent(vmconfig::Defaults()));
  const std::string pid = Encode(NewDaemonEvent(42));
  const std::vector<Case> cases = {
      {"nothing yet", {}, nullptr, nullptr, nullptr, false},
      {"one list", {c1}, nullptr, {{"currentContainers", {{{"Id", "c1"}}}}}, nullptr, false},
      {"lists add up",
       {c1, v1},
       nullptr,
       {{"currentContainers", {{{"Id", "c1"}}}}, {"currentVolumes", {{{"Name", "v1"}}}}},
       nullptr,
       false},
      {"a newer list replaces",
       {c1, R"({"docker":{"currentContainers":[]}})"},
       nullptr,
       {{"currentContainers", json::array()}},
       nullptr,
       false},
      {"null keeps the list",
       {c1, R"({"docker":{"currentContainers":null,"exited":null}})"},
       nullptr,
       {{"currentContainers", {{{"Id", "c1"}}}}},
       nullptr,
       false},
      {"exit forgets the lists, without its status",
       {c1, v1, exited},
       nullptr,
       {{"exited", {{"status", 0}}}},
       nullptr,
       false},
      {"a list after the exit",
       {c1, exited, v1},
       nullptr,
       {{"currentVolumes", {{{"Name", "v1"}}}}},
       nullptr,
       false},
      {"machines", {m1}, {{"currentMachines", {{{"id", "m1"}}}}}, nullptr, nullptr, false},
      {"kubernetes",
       {pods},
       nullptr,
       nullptr,
       {{"currentPods", {{{"n", 1}}}}, {"stopped", false}},
       false},
      {"kubernetes stopped", {pods, k8sStop}, nullptr, nullptr, {{"stopped", true}}, false},
      {"ready", {pid, ready}, nullptr, nullptr, nullptr, true},
      {"a new process is not ready", {ready, pid}, nullptr, nullptr, nullptr, false},
      {"not JSON, not an object, wrong types",
       {c1, "{\"docker\":", "[1,2]", R"({"docker":[1],"rada":7,"vodu":{"stateReady":"yes"}})"},
       nullptr,
       {{"currentContainers", {{{"Id", "c1"}}}}},
       nullptr,
       false},
      {"too deep",
       {c1, std::string(100000, '[') + std::string(100000, ']')},
       nullptr,
       {{"currentContainers", {{{"Id", "c1"}}}}},
       nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Snapshot s;
    for (const std::string& e : c.events) s.Merge(e);
    json want = {{"vodu", nullptr}, {"rada", c.rada}, {"docker", c.docker}, {"k8s", c.k8s}};
    EXPECT_EQ(s.Lists(), want);
    EXPECT_EQ(s.StateReady(), c.ready);
  }
}

// What Lists() answers is itself a UI event the service's own reader accepts.
TEST(Snapshot, ListsAreAUiEvent) {
  Snapshot s;
  s.Merge(R"({"docker":{"currentContainers":[],"currentImages":[]}})");
  s.Merge(R"({"docker":{"exited":{"status":1}}})");
  s.Merge(R"({"rada":{"currentMachines":[]}})");
  base::Result<UIEvent> ev = Decode(s.Lists().dump());
  ASSERT_TRUE(ev) << ev.error().message();
  ASSERT_TRUE(ev->Docker && ev->Docker->Exited);
  EXPECT_EQ(ev->Docker->Exited->Status, 0);
  EXPECT_FALSE(ev->Vodu);
}

TEST(Snapshot, MergesFromManyThreads) {
  Snapshot s;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&s, i] {
      for (int j = 0; j < 200; ++j) {
        s.Merge(R"({"docker":{"currentContainers":[)" + std::to_string(i * 1000 + j) + "]}}");
        (void)s.Lists();
      }
    });
  }
  for (auto& t : ts) t.join();
  json last = s.Lists()["docker"]["currentContainers"];
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0].get<int>() % 1000, 199);
}

}  // namespace
}  // namespace vodu::uitypes
