/*
 * Pins down the key conversions in both directions, first on bare strings and then through the
 * record codec. The string tables show the splitting rules at their edges. The last test encodes
 * and decodes a record whose maps hold keys that either conversion would alter, to prove that just
 * the field names are converted.
 */
#include "app/shell/keycase/keycase.h"

#include <gtest/gtest.h>

#include <map>

#include "base/jsonfield/jsonfield.h"

namespace app::keycase {
namespace {

TEST(KeyCase, FromSnakeCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"memory_mib", "memoryMib"},
      {"network_proxy", "networkProxy"},
      {"docker.set_context", "docker.setContext"},
      {"setup.use_admin", "setup.useAdmin"},
      {"k8s.expose_services", "k8s.exposeServices"},
      {"admin_symlink_commands", "adminSymlinkCommands"},
      {"new_daemon_pid", "newDaemonPid"},
      {"stateReady", "stateReady"},       // no underscore: unchanged
      {"ImageID", "ImageID"},             // the engine's keys pass as they are
      {"_private_key_", "_privateKey_"},  // outer underscores stay
      {"__a__b__", "__aB__"},             // empty pieces dropped
      {"___", "___"},
      {"_", "_"},
      {"", ""},
      {"NETWORK_PROXY", "networkProxy"},  // first piece lower-cased, later ones capitalised
      {"a_bC_dE", "aBcDe"},
      {"x_\xC3\xA9t\xC3\xA9", "x\xC3\x89t\xC3\xA9"},  // Unicode case mapping: "x_été" -> "xÉté"
  };
  // In "__a__b__" the outer underscores are set aside, the inner "a__b" splits into "a", an empty
  // piece and "b", and the result is "__" + "a" + "B" + "__". In "a_bC_dE" the later pieces become
  // "Bc" and "De", so their inner capitals are lost.
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(FromSnakeCase(in), out);
  }
}

TEST(KeyCase, ToSnakeCase) {
  const std::pair<const char*, const char*> cases[] = {
      {"userPassword", "user_password"},
      {"newName", "new_name"},
      {"memoryMib", "memory_mib"},
      {"docker.setContext", "docker.set_context"},
      {"k8s.exposeServices", "k8s.expose_services"},
      {"myURLProperty", "my_url_property"},
      {"myURL", "my_url"},
      {"id", "id"},
      {"jsonrpc", "jsonrpc"},
      {"namespace", "namespace"},
      {"DriverOpts", "driver_opts"},
      {"Name", "name"},
      {"", ""},
  };
  // "myURLProperty" splits into "my", "URL" and "Property", because the P is followed by a
  // lower-case letter and starts its own word. In "myURL" the run reaches the end and stays one
  // word. A leading capital, as in "DriverOpts", opens the first word and adds no underscore.
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ToSnakeCase(in), out);
  }
}

// The round trip is not a general rule: "myURL" becomes "my_url" and returns as "myUrl". A
// configuration key with a run of capitals would fail here.
TEST(KeyCase, SnakeCaseOfTheConfigurationRoundTrips) {
  for (const char* k : {"memoryMib", "networkProxy", "mountHideShared", "dataDir",
                        "docker.setContext", "setup.useAdmin", "k8s.enable", "k8s.exposeServices",
                        "adminSymlinkCommands", "alertRequestAddPaths"}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(FromSnakeCase(ToSnakeCase(k)), k);
  }
}

// Labels are the user's: their keys survive the wire both ways.
struct Vol {
  std::string name;
  std::map<std::string, std::string> labels;
  std::map<std::string, std::string> driverOpts;
};
TAMS_JSON_RECORD(Vol) {
  // Fields are registered under their camelCase names; snake_case comes in through the key map
  // given to each call.
  static const base::jsonfield::RecordTable& t = base::jsonfield::Table<Vol>("Vol")
                                                     .Field("name", &Vol::name)
                                                     .Field("labels", &Vol::labels)
                                                     .Field("driverOpts", &Vol::driverOpts)
                                                     .Build();
  return t;
}

TEST(KeyCase, RecordKeysConvertMapKeysDoNot) {
  // Each map has a key that a conversion would change: "appVersion" and "mountOpt" on writing,
  // "working_dir" on reading.
  Vol v{.name = "data",
        .labels = {{"appVersion", "2"}, {"com.docker.compose.project.working_dir", "/w"}},
        .driverOpts = {{"mountOpt", "x"}}};
  base::jsonfield::Json j = base::jsonfield::EncodeWithKeys(v, &ToSnakeCaseMap);
  // The keys are expected in sorted order, not in the order of the record table.
  EXPECT_EQ(j.dump(), R"({"driver_opts":{"mountOpt":"x"},"labels":{"appVersion":"2",)"
                      R"("com.docker.compose.project.working_dir":"/w"},"name":"data"})");
  Vol back;
  // With require_fields set, decoding succeeds only if "driver_opts" is matched to driverOpts.
  ASSERT_TRUE(base::jsonfield::Unmarshal(
      j, back,
      {.rules = {.fold_case = false, .require_fields = true, .key_map = &FromSnakeCaseMap}}));
  EXPECT_EQ(back.labels, v.labels);
  EXPECT_EQ(back.driverOpts, v.driverOpts);
}

}  // namespace
}  // namespace app::keycase
