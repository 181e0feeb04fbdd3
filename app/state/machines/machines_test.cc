#include "app/state/machines/machines.h"

#include <gtest/gtest.h>

#include "app/shell/keycase/keycase.h"

namespace app::machines {
namespace {

namespace jf = base::jsonfield;

constexpr char kRecord[] =
    R"({"id":"m1","name":"arch","image":{"distro":"archlinux","version":"current","arch":"amd64",)"
    R"("variant":""},"config":{"isolated":true},"builtin":false,"state":"stopping"})";

TEST(Machines, RecordsReadStrictly) {
  ContainerRecord r;
  ASSERT_TRUE(jf::Parse(kRecord, r, 1 << 16, {.rules = keycase::kReadRules}));
  EXPECT_TRUE(r.isRunning());
  EXPECT_EQ(r.image.distro, "archlinux");
  for (const char* key : {"id", "name", "image", "config", "builtin", "state"}) {
    SCOPED_TRACE(key);
    jf::Json j = jf::Json::parse(kRecord);
    j.erase(key);
    ContainerRecord m;
    EXPECT_FALSE(jf::Unmarshal(j, m, {.rules = keycase::kReadRules}));
    j = jf::Json::parse(kRecord);
    j[key] = nullptr;
    EXPECT_FALSE(jf::Unmarshal(j, m, {.rules = keycase::kReadRules}));
  }
  const std::pair<const char*, bool> states[] = {{"creating", false}, {"starting", false},
                                                 {"running", true},   {"stopping", true},
                                                 {"stopped", false},  {"deleting", false}};
  for (const auto& [s, running] : states) {
    jf::Json j = jf::Json::parse(kRecord);
    j["state"] = s;
    ContainerRecord m;
    ASSERT_TRUE(jf::Unmarshal(j, m, {.rules = keycase::kReadRules}));
    EXPECT_EQ(m.isRunning(), running) << s;
    EXPECT_EQ(jf::Encode(m)["state"], s);
  }
  jf::Json j = jf::Json::parse(kRecord);
  j["state"] = "Running";
  EXPECT_FALSE(jf::Unmarshal(j, r, {.rules = keycase::kReadRules}));
}

TEST(Machines, RequestsAndEquality) {
  CreateRequest c{.name = "arch", .image = {"archlinux", "current", "amd64", ""}};
  jf::Json j = jf::Encode(c);
  EXPECT_FALSE(j.contains("userPassword"));
  EXPECT_EQ(j["image"]["variant"], "");
  CreateRequest back;
  ASSERT_TRUE(jf::Parse(R"({"name":"a","image":{"distro":"d","version":"v","arch":"x",)"
                        R"("variant":""},"user_password":"pw"})",
                        back, 1 << 16, {.rules = keycase::kReadRules}));
  EXPECT_EQ(back.userPassword, "pw");
  ContainerRenameRequest rn;
  ASSERT_TRUE(jf::Parse(std::string(R"({"container":)") + kRecord + R"(,"new_name":"b"})", rn,
                        1 << 16, {.rules = keycase::kReadRules}));
  EXPECT_EQ(rn.newName, "b");
  ContainerRecord a = rn.container, b = rn.container;
  EXPECT_EQ(a, b);
  b.image.arch = "arm64";
  EXPECT_NE(a, b);
  b = a;
  b.name = "caf\xC3\xA9";
  a.name = "cafe\xCC\x81";
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace app::machines
