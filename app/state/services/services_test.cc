// What each facade call puts on the wire and what it makes of the answer, against Python's
// http.server on a unix socket (app/shell/rpc/testdata/rpc_server.py) that logs every request
// body and answers from a table of results.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/state/services/rada.h"
#include "app/state/services/vmservice.h"
#include "tests/support/wait.h"
#include "vodu/testutil/testutil.h"

namespace app::services {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Kind = shell::rpc::RPCError::Kind;

// The wire form of the machine that Record() builds. Tests compare sent params with this and a
// decoded answer with Record(), so a field changed in one must change in the other. The state is
// text here and an enumerator there.
const json kRecord = {
    {"id", "01H"},
    {"name", "ubuntu"},
    {"image", {{"distro", "ubuntu"}, {"version", "noble"}, {"arch", "amd64"}, {"variant", ""}}},
    {"config", {{"isolated", false}}},
    {"builtin", false},
    {"state", "running"}};

machines::ContainerRecord Record() {
  return {.id = "01H",
          .name = "ubuntu",
          .image = {.distro = "ubuntu", .version = "noble", .arch = "amd64", .variant = ""},
          .config = {.isolated = false},
          .builtin = false,
          .state = machines::ContainerState::running};
}

// A test calls Serve() first: until then there is no server and `client_` is null. Each facade is
// then built by the test itself on `*client_`.
class Facades : public ::testing::Test {
 protected:
  void Serve(const json& answers) {
    // The table has to be on disk before the child starts, because the child is handed only its
    // path.
    vodu::testutil::WriteFile(dir_.path() + "/answers.json", answers.dump());
    server_.emplace(std::vector<std::string>{"/usr/bin/python3", TAMS_RPC_SERVER_PY, "--socket",
                                             sock(), "--log", log(), "--answers",
                                             dir_.path() + "/answers.json"});
    ASSERT_GT(server_->pid(), 0);
    // The spawned process needs time to create its socket, and a call made before that would fail
    // as a request error instead of testing the answer.
    ASSERT_TRUE(
        tests::support::Eventually([&] { return std::filesystem::exists(sock()); }, 5s, 10ms));
    client_ = std::make_unique<shell::rpc::JsonRPCClient>(sock());
  }
  std::string sock() const { return dir_.path() + "/s.sock"; }
  std::string log() const { return dir_.path() + "/log.jsonl"; }
  // The request bodies so far.
  std::vector<json> Requests() {
    // Rereads the whole log on each call, one JSON document per line. A log that doesn't exist yet
    // reads as empty text and gives no requests, so a count taken before the first call is 0.
    std::vector<json> out;
    std::istringstream in(vodu::testutil::ReadFile(log()).value_or(""));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }

  // The order matters: members are destroyed in reverse, so the client goes first, then the
  // server, and last the directory that holds their socket and log.
  vodu::testutil::TempDir dir_;
  std::optional<vodu::testutil::SpawnedChild> server_;
  std::unique_ptr<shell::rpc::JsonRPCClient> client_;
};

TEST_F(Facades, EveryCallSendsItsMethodAndParamsWithTheServicesKeys) {
  // The StartSetup answer includes `unknown_key` on purpose: a key the decoder doesn't know must
  // not make the call fail.
  Serve({{"StartSetup",
          {{"admin_symlink_commands", {{{"src", "/a"}, {"dest", "/usr/local/bin/a"}}}},
           {"admin_message", "m"},
           {"alert_profile_changed", "~/.zprofile"},
           {"alert_request_add_paths", {"/x/bin"}},
           {"unknown_key", 1}}},
         {"IsSshConfigWritable", true},
         {"Create", kRecord},
         // Answers without a result: null, or a value that the caller does not read.
         {"Stop", nullptr},
         {"GuiReportStarted", nullptr},
         {"ResetData", nullptr},
         {"SetConfig", nullptr},
         {"DockerContainerStart", "ignored"},
         {"DockerVolumeCreate", nullptr},
         {"K8sPodDelete", nullptr},
         {"ContainerStop", nullptr},
         {"ContainerRename", nullptr},
         {"InternalGuiReportStarted", nullptr}});
  // Both facades share one client on purpose, which is what lets the id check at the end cover
  // them together.
  VmService vm(*client_);
  RadaService rada(*client_);

  wire::VmConfig config{.memoryMib = 4096,
                        .cpu = 2,
                        .rosetta = false,
                        .networkProxy = "auto",
                        .networkBridge = true,
                        .mountHideShared = false,
                        .dataDir = std::nullopt,
                        .dockerSetContext = true,
                        .setupUseAdmin = false,
                        .k8sEnable = true,
                        .k8sExposeServices = false};
  // Eleven fields are set above but ten keys are expected: `dataDir` is nullopt and must be left
  // out, not sent as null. The dotted names are flat keys, not nested objects.
  const json config_wire = {{"memory_mib", 4096},         {"cpu", 2},
                            {"rosetta", false},           {"network_proxy", "auto"},
                            {"network_bridge", true},     {"mount_hide_shared", false},
                            {"docker.set_context", true}, {"setup.use_admin", false},
                            {"k8s.enable", true},         {"k8s.expose_services", false}};
  // Mixed-case map keys show that only field names are converted: `driverOpts` becomes
  // `driver_opts`, while `com.example.myLabel` and `o_Opt` must arrive exactly as written. The
  // unset driver must not appear.
  docker::DKVolumeCreateOptions vol{.name = "v1",
                                    .labels = docker::StringMap{{"com.example.myLabel", "x"}},
                                    .driver = std::nullopt,
                                    .driverOpts = docker::StringMap{{"o_Opt", "y"}}};

  struct Case {
    const char* method;
    // The calls return different result types, so each lambda reduces its own to a bool to fit one
    // table.
    std::function<bool()> call;  // true: succeeded
    json params;                 // null: no params member
  };
  // Filled by the lambdas while the table runs and checked after the loop. Each stays empty if its
  // call failed, which the later assertions would report.
  std::optional<wire::SetupInfo> setup;
  std::optional<bool> writable;
  std::optional<machines::ContainerRecord> created;
  const Case cases[] = {
      {"StartSetup",
       [&] {
         auto r = vm.startSetup();
         if (r) setup = *r;
         return r.has_value();
       },
       nullptr},
      {"Stop", [&] { return vm.stop().has_value(); }, nullptr},
      {"GuiReportStarted", [&] { return vm.guiReportStarted().has_value(); }, nullptr},
      {"SetConfig", [&] { return vm.setConfig(config).has_value(); }, config_wire},
      {"ResetData", [&] { return vm.resetData().has_value(); }, nullptr},
      {"IsSshConfigWritable",
       [&] {
         auto r = vm.isSshConfigWritable();
         if (r) writable = *r;
         return r.has_value();
       },
       nullptr},
      {"DockerContainerStart",
       [&] { return vm.dockerContainerStart({.id = "c1"}).has_value(); },
       {{"id", "c1"}}},
      {"DockerVolumeCreate",
       [&] { return vm.dockerVolumeCreate(vol).has_value(); },
       {{"name", "v1"},
        {"labels", {{"com.example.myLabel", "x"}}},
        {"driver_opts", {{"o_Opt", "y"}}}}},
      // The New Volume sheet's request: the name alone, nothing empty alongside it.
      {"DockerVolumeCreate",
       [&] { return vm.dockerVolumeCreate({.name = "data"}).has_value(); },
       {{"name", "data"}}},
      {"K8sPodDelete",
       [&] { return vm.k8sPodDelete({.namespace_ = "default", .name = "web"}).has_value(); },
       {{"namespace", "default"}, {"name", "web"}}},
      {"ContainerStop", [&] { return rada.containerStop(Record()).has_value(); }, kRecord},
      {"ContainerRename",
       [&] { return rada.containerRename({.container = Record(), .newName = "u2"}).has_value(); },
       {{"container", kRecord}, {"new_name", "u2"}}},
      {"Create",
       [&] {
         auto r = rada.create(
             {.name = "arch",
              .image = {
                  .distro = "archlinux", .version = "current", .arch = "amd64", .variant = ""}});
         if (r) created = *r;
         return r.has_value();
       },
       {{"name", "arch"},
        {"image",
         {{"distro", "archlinux"}, {"version", "current"}, {"arch", "amd64"}, {"variant", ""}}}}},
      {"InternalGuiReportStarted", [&] { return rada.internalGuiReportStarted().has_value(); },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Comparing counts shows that a call sends exactly one request. It also makes sure that
    // `reqs.back()` belongs to this case and isn't left from an earlier one, hence the ASSERT
    // before it is read.
    size_t before = Requests().size();
    EXPECT_TRUE(c.call());
    std::vector<json> reqs = Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const json& req = reqs.back();
    EXPECT_EQ(req["method"], c.method);
    EXPECT_EQ(req["jsonrpc"], "2.0");
    if (c.params.is_null()) {
      // Tests for the member itself, since a params member holding null would be a different
      // request from one without it.
      EXPECT_FALSE(req.contains("params")) << req.dump();
    } else {
      EXPECT_EQ(req["params"], c.params) << req.dump();
    }
  }
  // Ids count per client, across both facades.
  std::vector<json> reqs = Requests();
  // Ids start at 1, so index 0 holds 1. The first ten cases go through `vm` and take ids 1 to 10;
  // the last four go through `rada` and continue with 11 to 14 instead of starting again.
  for (size_t i = 0; i < reqs.size(); ++i) EXPECT_EQ(reqs[i]["id"], i + 1);

  ASSERT_TRUE(setup);
  ASSERT_TRUE(setup->adminSymlinkCommands);
  ASSERT_EQ(setup->adminSymlinkCommands->size(), 1u);
  EXPECT_EQ((*setup->adminSymlinkCommands)[0].dest, "/usr/local/bin/a");
  EXPECT_EQ(setup->adminMessage, "m");
  EXPECT_EQ(setup->alertProfileChanged, "~/.zprofile");
  EXPECT_EQ(setup->alertRequestAddPaths, std::vector<std::string>{"/x/bin"});
  // Compares the optional as a whole, so an empty one fails just as false does.
  EXPECT_EQ(writable, true);
  ASSERT_TRUE(created);
  // The request asked for "arch" but the table answers with the "ubuntu" record, so equality here
  // proves that the result is read from the answer and not echoed from the request.
  EXPECT_EQ(*created, Record());
}

TEST_F(Facades, FailuresReachTheCallerAsTheClientsKinds) {
  // Used only as the answer to ContainerStart, where a missing key must make no difference.
  json no_builtin = kRecord;
  no_builtin.erase("builtin");
  // K8sServiceDelete and InternalDeleteK8s must stay out of this table: their absence is what
  // makes them the unknown methods in the cases below.
  Serve({{"Create", nullptr},
         {"IsSshConfigWritable", "yes"},
         {"StartSetup", {{"alert_profile_changed", 7}}},
         {"InternalDockerFastDf", nullptr},
         {"ContainerStart", no_builtin}});
  VmService vm(*client_);
  RadaService rada(*client_);
  struct Case {
    const char* what;
    std::function<std::optional<shell::rpc::RPCError>()> call;
    Kind want;
  };
  // Generic because the result types differ. A success becomes nullopt, so a call that
  // unexpectedly succeeds fails the ASSERT in the loop.
  auto err = [](auto r) -> std::optional<shell::rpc::RPCError> {
    if (r) return std::nullopt;
    return r.error();
  };
  // A null answer to a call that needs a value is noResult, while a value of the wrong type is
  // decode: "yes" isn't taken as true, nor 7 as text. An error sent by the server itself is app.
  const Case cases[] = {
      {"Create answered null", [&] { return err(rada.create({.name = "a"})); }, Kind::noResult},
      {"a Bool answered with text", [&] { return err(vm.isSshConfigWritable()); }, Kind::decode},
      {"SetupInfo with a number for text", [&] { return err(vm.startSetup()); }, Kind::decode},
      {"disk usage answered null", [&] { return err(rada.internalDockerFastDf()); },
       Kind::noResult},
      {"an unknown method",
       [&] {
         return err(vm.k8sServiceDelete({"default", "s"}));
       },
       Kind::app},
      {"an unknown method without a result", [&] { return err(rada.internalDeleteK8s()); },
       Kind::app},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<shell::rpc::RPCError> e = c.call();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), c.want) << e->description();
  }
  // A result that a call without one does not read is ignored, whatever it holds.
  EXPECT_TRUE(rada.containerStart(Record()));
}

// Needs no fixture, as nothing creates the socket in this directory. The failure comes before any
// answer exists, so its kind must differ from those the server causes.
TEST(FacadesNoServer, ACallWithNoSocketFailsAsARequestError) {
  vodu::testutil::TempDir dir;
  // The short connect timeout limits how long the test can spend on connecting.
  shell::rpc::JsonRPCClient client(dir.path() + "/none.sock",
                                   {.connect_timeout = std::chrono::milliseconds(300)});
  RadaService rada(client);
  auto r = rada.internalGuiReportStarted();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::request) << r.error().description();
}

}  // namespace
}  // namespace app::services
