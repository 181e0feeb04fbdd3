#include "vodu/uitypes/uitypes.h"

#include "gtest/gtest.h"

namespace vodu::uitypes {
namespace {

TEST(UIEventTest, NewDaemonDocumentHasExactlyFourMembers) {
  EXPECT_EQ(Encode(NewDaemonEvent(4242)),
            R"({"vodu":{"newDaemonPid":4242,"stateReady":false,"vmConfig":null},)"
            R"("rada":null,"docker":null,"k8s":null})");
  EXPECT_EQ(Encode(UIEvent{}), R"({"vodu":null,"rada":null,"docker":null,"k8s":null})");
}

TEST(UIEventTest, DockerExitedDocument) {
  struct Case {
    std::string message;
    std::string want_exited;
  } cases[] = {
      {"", R"("exited":{"status":137})"},
      {"OOM", R"("exited":{"status":137,"message":"OOM"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::string got = Encode(DockerExitedEvent(137, c.message));
    EXPECT_EQ(got, std::string(R"({"vodu":null,"rada":null,"docker":{"currentContainers":null,)") +
                       R"("currentVolumes":null,"currentImages":null,"currentSystemDf":null,)" +
                       c.want_exited +
                       R"(},"k8s":{"currentPods":null,"currentServices":null,"stopped":true}})");
  }
}

TEST(UIEventTest, ConfigIsRedactedAndKeepsFileKeys) {
  vmconfig::VmConfig c = vmconfig::DefaultsFor(16ull << 30, 8);
  c.NetworkProxy = "http://alice:s3cret@proxy.example:3128";
  std::string ready = Encode(StateReadyEvent(c));
  EXPECT_EQ(ready.find("s3cret"), std::string::npos) << ready;
  auto j = nlohmann::json::parse(ready);
  EXPECT_EQ(j["vodu"]["stateReady"], true);
  EXPECT_TRUE(j["vodu"]["newDaemonPid"].is_null());
  EXPECT_EQ(j["vodu"]["vmConfig"]["network_proxy"], "http://xxxxx@proxy.example:3128");
  EXPECT_EQ(j["vodu"]["vmConfig"]["memory_mib"], 5461);
  EXPECT_EQ(j["vodu"]["vmConfig"]["docker.set_context"], true);
  EXPECT_FALSE(j["vodu"]["vmConfig"].contains("data_dir"));
  EXPECT_EQ(nlohmann::json::parse(Encode(ConfigChangedEvent(c)))["vodu"]["stateReady"], false);
}

TEST(UIEventTest, DecodeRoundTripsAndRelaysGuestJsonUnchanged) {
  UIEvent e;
  e.Rada = RadaEvent{nlohmann::json::parse(R"([{"id":"01H","name":"deb","state":"running"}])")};
  DockerEvent d;
  d.CurrentContainers = nlohmann::json::parse(R"([{"Id":"c1","Names":["/web"]}])");
  d.Exited = ExitEvent{1, "failed"};
  e.Docker = d;
  e.K8s = nlohmann::json::parse(R"({"currentPods":[],"stopped":false})");
  e.Vodu = VoduEvent{7, false, vmconfig::DefaultsFor(8ull << 30, 2)};
  auto back = Decode(Encode(e));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(Encode(*back), Encode(e));
  EXPECT_EQ(back->Rada->CurrentMachines->at(0)["name"], "deb");
  EXPECT_EQ(back->Vodu->VmConfig->MemoryMiB, 2730u);

  struct Bad {
    std::string text;
    const char* error;
  } bad[] = {
      {std::string(1'000'000, '{'),
       "ui event: json: arrays and objects nest deeper than 512 levels"},
      {"[]", "ui event: not a JSON object"},
      {R"({"vodu":{"newDaemonPid":"x"}})", "ui event: bad vodu.newDaemonPid"},
      {R"({"docker":{"exited":{"status":true}}})", "ui event: bad docker.exited.status"},
      {R"({"vodu":{"vmConfig":{"cpu":"many"}}})", "ui event: bad vodu.vmConfig"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text.substr(0, 80));
    auto r = Decode(b.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), b.error);
  }
}

TEST(UIEventTest, FullDocumentBytesAndDecodeTexts) {
  UIEvent e;
  vmconfig::VmConfig c = vmconfig::DefaultsFor(8ull << 30, 2);
  c.NetworkProxy = "http://u:p@proxy.example:3128";
  c.DataDir = "/data";
  e.Vodu = VoduEvent{7, true, c};
  e.Rada = RadaEvent{nlohmann::json::parse(R"([{"id":"01H","name":"deb","state":"running"}])")};
  DockerEvent d;
  d.CurrentContainers = nlohmann::json::parse(R"([{"Names":["/web"],"Id":"c1"}])");
  d.CurrentVolumes = nlohmann::json::parse("[]");
  d.CurrentSystemDf = nlohmann::json::parse(R"({"LayersSize":1})");
  d.Exited = ExitEvent{1, "failed"};
  e.Docker = d;
  e.K8s = nlohmann::json::parse(R"({"stopped":false,"currentPods":[]})");
  const char* want =
      R"({"vodu":{"newDaemonPid":7,"stateReady":true,"vmConfig":{"cpu":2,"data_dir":"/data","docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":2730,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"http://xxxxx@proxy.example:3128","rosetta":true,"setup.use_admin":true}},"rada":{"currentMachines":[{"id":"01H","name":"deb","state":"running"}]},"docker":{"currentContainers":[{"Id":"c1","Names":["/web"]}],"currentVolumes":[],"currentImages":null,"currentSystemDf":{"LayersSize":1},"exited":{"status":1,"message":"failed"}},"k8s":{"currentPods":[],"stopped":false}})";
  EXPECT_EQ(Encode(e), want);
  // What the service writes reads back under the strict rules too (the application's reading).
  UIEvent strict;
  base::Status st = base::jsonfield::Unmarshal(nlohmann::json::parse(want), strict,
                                               {.rules = base::jsonfield::kStrict});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(Encode(strict), want);
  nlohmann::json no_cpu = nlohmann::json::parse(want);
  no_cpu["vodu"]["vmConfig"].erase("cpu");
  st = base::jsonfield::Unmarshal(no_cpu, strict, {.rules = base::jsonfield::kStrict});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: vodu.vmConfig.cpu: missing");

  struct Case {
    const char* text;
    const char* error;  // "" for none
    const char* back;   // the event decoded, encoded again
  } cases[] = {
      // A pid beyond int64 was once read as -1; it is refused now.
      {R"({"vodu":{"newDaemonPid":18446744073709551615}})", "ui event: bad vodu.newDaemonPid", ""},
      {R"({"vodu":[]})", "ui event: bad vodu", R"()"},
      {R"({"Vodu":{"newDaemonPid":"x"}})", "",
       R"({"vodu":null,"rada":null,"docker":null,"k8s":null})"},
      {R"({"vodu":{"vmConfig":{"CPU":"x"}}})", "ui event: bad vodu.vmConfig", R"()"},
      {R"({"vodu":{"vmConfig":{"CPU":3}},"docker":{"exited":{"message":5}}})",
       "ui event: bad docker.exited.message", R"()"},
      {R"({"docker":{"exited":[]}})", "ui event: bad docker.exited", R"()"},
      {R"({"rada":{"currentMachines":7}})", "",
       R"({"vodu":null,"rada":{"currentMachines":7},"docker":null,"k8s":null})"},
      {R"(null)", "ui event: not a JSON object", R"()"},
      {R"({"vodu":{"stateReady":null,"newDaemonPid":null}})", "",
       R"({"vodu":{"newDaemonPid":null,"stateReady":false,"vmConfig":null},"rada":null,"docker":null,"k8s":null})"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    base::Result<UIEvent> r = Decode(k.text);
    if (*k.error != 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), k.error);
      EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument));
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(Encode(*r), k.back);
  }
}

}  // namespace
}  // namespace vodu::uitypes
