#include "app/shell/keycase/keycase.h"

#include <gtest/gtest.h>

#include <map>

#include "base/jsonfield/jsonfield.h"

namespace app::shell::keycase {
namespace {

TEST(KeyCase, CamelToSnake) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"myURLProperty", "my_url_property"},
      {"userPassword", "user_password"},
      {"newName", "new_name"},
      {"memoryMib", "memory_mib"},
      {"docker.setContext", "docker.set_context"},
      {"k8s.exposeServices", "k8s.expose_services"},
      {"setup.useAdmin", "setup.use_admin"},
      {"adminSymlinkCommands", "admin_symlink_commands"},
      {"id", "id"},
      {"jsonrpc", "jsonrpc"},
      {"namespace", "namespace"},
      {"", ""},
      {"URL", "u_rl"},      // the first character never ends a word; no lower case after
      {"myURL", "my_url"},  // the same at the end
      {"URLValue", "u_rl_value"},
      {"a1B2", "a1_b2"},  // digits end no word
      {"already_snake", "already_snake"},
      {"x", "x"},
      {"X", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(camelToSnake(c.in), c.want);
  }
}

TEST(KeyCase, SnakeToCamel) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"user_password", "userPassword"},
      {"docker.set_context", "docker.setContext"},
      {"admin_symlink_commands", "adminSymlinkCommands"},
      {"memory_mib", "memoryMib"},
      {"network_proxy", "networkProxy"},
      {"new_daemon_pid", "newDaemonPid"},
      {"LayersSize", "LayersSize"},  // no underscore: unchanged, case and all
      {"currentMachines", "currentMachines"},
      {"__x_y__", "__xY__"},  // outer underscores stay
      {"_private", "_private"},
      {"a__b", "aB"},  // empty pieces dropped
      {"MEMORY_MIB", "memoryMib"},
      {"k8s.expose_services", "k8s.exposeServices"},
      {"___", "___"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(snakeToCamel(c.in), c.want);
  }
}

TEST(KeyCase, RoundTripOfTheRecordsKeys) {
  for (const char* k : {"memoryMib", "networkProxy", "mountHideShared", "dataDir",
                        "docker.setContext", "setup.useAdmin", "k8s.enable", "k8s.exposeServices",
                        "adminSymlinkCommands", "alertProfileChanged", "alertRequestAddPaths",
                        "userPassword", "newName", "stateReady", "newDaemonPid"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(snakeToCamel(camelToSnake(k)), k);
  }
}

TEST(KeyCase, KeyMapsSayWhenAKeyStays) {
  std::string out = "untouched";
  EXPECT_FALSE(CamelToSnakeKey("jsonrpc", &out));
  EXPECT_FALSE(SnakeToCamelKey("currentMachines", &out));
  EXPECT_FALSE(SnakeToCamelKey("_private", &out));
  EXPECT_EQ(out, "untouched");
  EXPECT_TRUE(CamelToSnakeKey("docker.setContext", &out));
  EXPECT_EQ(out, "docker.set_context");
  EXPECT_TRUE(SnakeToCamelKey("state_ready", &out));
  EXPECT_EQ(out, "stateReady");
}

// Labels are the user's: their keys survive the wire both ways.
struct Vol {
  std::string name;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> driverOpts;
};
TAMS_JSON_RECORD(Vol) {
  static const base::jsonfield::RecordTable& t = base::jsonfield::Table<Vol>("Vol")
                                                     .Field("name", &Vol::name)
                                                     .Field("labels", &Vol::labels)
                                                     .Field("driverOpts", &Vol::driverOpts)
                                                     .Build();
  return t;
}

TEST(KeyCase, RecordKeysConvertMapKeysDoNot) {
  Vol v{.name = "data",
        .labels = {{"appVersion", "2"}, {"com.docker.compose.project.working_dir", "/w"}},
        .driverOpts = {{"mountOpt", "x"}}};
  base::jsonfield::Json j = base::jsonfield::EncodeWithKeys(v, &CamelToSnakeKey);
  EXPECT_EQ(j.dump(), R"({"driver_opts":{"mountOpt":"x"},"labels":{"appVersion":"2",)"
                      R"("com.docker.compose.project.working_dir":"/w"},"name":"data"})");
  Vol back;
  ASSERT_TRUE(base::jsonfield::Unmarshal(
      j, back,
      {.rules = {.fold_case = false, .require_fields = true, .record_keys = &SnakeToCamelKey}}));
  EXPECT_EQ(back.labels, v.labels);
  EXPECT_EQ(back.driverOpts, v.driverOpts);
}

}  // namespace
}  // namespace app::shell::keycase
