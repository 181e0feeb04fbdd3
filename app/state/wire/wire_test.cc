#include "app/state/wire/wire.h"

#include <gtest/gtest.h>

#include "app/shell/keycase/keycase.h"
#include "vodu/vmconfig/vmconfig.h"

namespace app::wire {
namespace {

namespace jf = base::jsonfield;

TEST(Wire, VmConfigReadsTheServiceFile) {
  vodu::vmconfig::VmConfig s = vodu::vmconfig::DefaultsFor(16ull << 30, 4);
  s.DockerSetContext = false;
  s.SetupUseAdmin = true;
  std::string text = jf::EncodeText(s);
  VmConfig c;
  ASSERT_TRUE(jf::Parse(text, c, 1 << 16, {.rules = keycase::kReadRules})) << text;
  EXPECT_EQ(c.memoryMib, s.MemoryMiB);
  EXPECT_EQ(c.cpu, 4u);
  EXPECT_FALSE(c.dockerSetContext);
  EXPECT_TRUE(c.setupUseAdmin);
  for (const char* key :
       {"memory_mib", "cpu", "rosetta", "network_proxy", "network_bridge", "mount_hide_shared",
        "docker.set_context", "setup.use_admin", "k8s.enable", "k8s.expose_services"}) {
    SCOPED_TRACE(key);
    jf::Json j = jf::Json::parse(text);
    ASSERT_TRUE(j.contains(key));
    j.erase(key);
    VmConfig m;
    EXPECT_FALSE(jf::Unmarshal(j, m, {.rules = keycase::kReadRules}));
  }
}

TEST(Wire, VmConfigEncodingAndEquality) {
  VmConfig c{.memoryMib = 4096, .cpu = 2, .networkProxy = "auto"};
  EXPECT_EQ(jf::EncodeOrdered(c).dump(),
            R"({"memoryMib":4096,"cpu":2,"rosetta":false,"networkProxy":"auto",)"
            R"("networkBridge":false,"mountHideShared":false,"docker.setContext":false,)"
            R"("setup.useAdmin":false,"k8s.enable":false,"k8s.exposeServices":false})");
  c.dataDir = "/d";
  EXPECT_EQ(jf::Encode(c)["dataDir"], "/d");
  VmConfig d = c;
  d.k8sExposeServices = true;
  EXPECT_NE(c, d);
}

TEST(Wire, SetupInfo) {
  SetupInfo s;
  ASSERT_TRUE(jf::Parse("{}", s, 1 << 16, {.rules = keycase::kReadRules}));
  EXPECT_EQ(s, SetupInfo{});
  EXPECT_EQ(jf::EncodeText(s), "{}");
  ASSERT_TRUE(jf::Parse(R"({"admin_symlink_commands":[{"src":"/a","dest":"/b"}],)"
                        R"("alert_profile_changed":"~/.profile","alert_request_add_paths":null})",
                        s, 1 << 16, {.rules = keycase::kReadRules}));
  EXPECT_EQ(s.alertProfileChanged, "~/.profile");
  EXPECT_EQ((*s.adminSymlinkCommands)[0].dest, "/b");
  EXPECT_FALSE(s.alertRequestAddPaths);
  K8sNameRequest k;
  EXPECT_FALSE(jf::Parse(R"({"name":"x"})", k, 1 << 16, {.rules = keycase::kReadRules}));
}

}  // namespace
}  // namespace app::wire
