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

}  // namespace
}  // namespace vodu::uitypes
