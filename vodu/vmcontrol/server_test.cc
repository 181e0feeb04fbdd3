#include "vodu/vmcontrol/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "vodu/uitypes/snapshot.h"
#include "vodu/uitypes/uitypes.h"
#include "vodu/vmconfig/vmconfig.h"

namespace vodu::vmcontrol {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RecordingDocker : public DockerCaller {
 public:
  base::Status Call(const std::string& method, const std::string& path, const json* body) override {
    calls.push_back(method + " " + path + (body ? " " + body->dump() : ""));
    return base::Ok();
  }
  std::vector<std::string> calls;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() {
    char tmpl[] = "/tmp/tvsXXXXXX";
    dir_ = mkdtemp(tmpl);
    docker_ = std::make_shared<RecordingDocker>();
    ServerDeps d;
    d.done = std::make_shared<base::Queue<base::Token>>(0);
    d.stop = std::make_shared<backend::StopQueue>(1);
    d.docker = docker_;
    d.setup = NewUnavailableHostSetup(dir_ + "/ssh");
    d.default_data_dir = dir_ + "/app/data";
    d.data_dir = [this]() -> base::Result<std::string> {
      if (!data_dir_error_.empty()) return base::Error(base::ErrorKind::kNotFound, data_dir_error_);
      return data_dir_;
    };
    done_ = d.done;
    stop_ = d.stop;
    server_ = std::make_unique<VmControlServer>(std::move(d));
  }
  ~ServerTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  void Touch(const std::string& p) {
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p) << "x";
  }

  std::string dir_;
  std::string data_dir_;
  std::string data_dir_error_;  // non-empty: the data directory cannot be had
  std::shared_ptr<RecordingDocker> docker_;
  std::shared_ptr<base::Queue<base::Token>> done_;
  std::shared_ptr<backend::StopQueue> stop_;
  std::unique_ptr<VmControlServer> server_;
};

TEST_F(ServerTest, MethodsInInterfaceOrder) {
  std::vector<std::string> names;
  for (const auto& [name, m] : server_->methods()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Ping",
                                             "GetStatus",
                                             "GetLists",
                                             "Stop",
                                             "ForceStop",
                                             "ResetData",
                                             "GetConfig",
                                             "SetConfig",
                                             "ResetConfig",
                                             "StartSetup",
                                             "SetDockerContext",
                                             "IsSshConfigWritable",
                                             "InternalReportEnv",
                                             "InternalSetDockerRemoteCtxAddr",
                                             "DockerContainerStart",
                                             "DockerContainerStop",
                                             "DockerContainerKill",
                                             "DockerContainerRestart",
                                             "DockerContainerPause",
                                             "DockerContainerUnpause",
                                             "DockerContainerDelete",
                                             "DockerVolumeCreate",
                                             "DockerVolumeDelete",
                                             "DockerImageDelete",
                                             "K8sPodDelete",
                                             "K8sServiceDelete",
                                             "GuiReportStarted"}));
}

// The status and lists of an application that cannot hear the UI events: what the service
// announced, the configuration redacted, and where its events go.
TEST(ServerLists, StatusAndListsFromTheEventsSent) {
  char tmpl[] = "/tmp/tvlXXXXXX";
  const std::string home = mkdtemp(tmpl);
  const char* old_home = getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  setenv("HOME", home.c_str(), 1);
  vmconfig::ResetForTesting();
  ASSERT_TRUE(vmconfig::Update(
      [](vmconfig::VmConfig& c) { c.NetworkProxy = "http://user:secret@proxy.test:3128"; }));
  uitypes::Snapshot snap;
  ServerDeps d;
  d.setup = NewUnavailableHostSetup(home + "/ssh");
  d.ui_lists = [&snap] { return snap.Lists(); };
  d.ui_state_ready = [&snap] { return snap.StateReady(); };
  VmControlServer server(std::move(d));

  struct Case {
    const char* bus;  // DBUS_SESSION_BUS_ADDRESS, null: unset
    std::string want;
  } cases[] = {{nullptr, ""}, {"unix:path=/run/user/1/bus", "unix:path=/run/user/1/bus"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    if (c.bus)
      setenv("DBUS_SESSION_BUS_ADDRESS", c.bus, 1);
    else
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    base::Result<json> st = server.CallForTesting("GetStatus", nullptr);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(*st, (json{{"pid", getpid()}, {"state_ready", false}, {"session_bus", c.want}}));
  }
  unsetenv("DBUS_SESSION_BUS_ADDRESS");

  snap.Merge(uitypes::Encode(uitypes::StateReadyEvent(vmconfig::Defaults())));
  snap.Merge(R"({"docker":{"currentContainers":[{"Id":"c1"}]}})");
  base::Result<json> st = server.CallForTesting("GetStatus", nullptr);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)["state_ready"], true);
  base::Result<json> lists = server.CallForTesting("GetLists", nullptr);
  ASSERT_TRUE(lists) << lists.error().message();
  EXPECT_EQ((*lists)["docker"]["currentContainers"][0]["Id"], "c1");
  EXPECT_TRUE((*lists)["rada"].is_null());
  EXPECT_EQ((*lists)["vodu"]["stateReady"], false);  // applying the lists starts no setup
  EXPECT_EQ(lists->dump().find("secret"), std::string::npos) << lists->dump();
  EXPECT_NE((*lists)["vodu"]["vmConfig"].dump().find("proxy.test"), std::string::npos);
  base::Result<uitypes::UIEvent> ev = uitypes::Decode(lists->dump());
  EXPECT_TRUE(ev) << ev.error().message();

  ServerDeps bare;
  bare.setup = NewUnavailableHostSetup(home + "/ssh");
  VmControlServer without(std::move(bare));
  base::Result<json> none = without.CallForTesting("GetLists", nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(base::ErrorKind::kUnavailable));

  vmconfig::ResetForTesting();
  setenv("HOME", saved_home.c_str(), 1);
  std::error_code ec;
  fs::remove_all(home, ec);
}

TEST_F(ServerTest, StopMethodsAnswerOnlyWhenTheServiceExits) {
  struct Case {
    const char* method;
    types::StopType type;
  } cases[] = {{"Stop", types::StopType::kGraceful},
               {"ForceStop", types::StopType::kForce},
               {"ResetData", types::StopType::kForce}};
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (const Case& c : cases) {
    callers.emplace_back([&, c] {
      base::Result<json> r = server_->CallForTesting(c.method, nullptr);
      EXPECT_TRUE(r);
      ++answered;
    });
  }
  // Each request reaches the main loop's queue in turn (capacity 1: a second waits).
  std::vector<types::StopType> got;
  for (int i = 0; i < 3; ++i) {
    std::optional<types::StopRequest> r = stop_->Receive();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->reason, types::StopReason::kControlRequest);
    got.push_back(r->type);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answered, 0) << "no stop method may answer before the service exits";
  done_->Close();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered, 3);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<types::StopType>{types::StopType::kForce, types::StopType::kForce,
                                               types::StopType::kGraceful}));
}

TEST_F(ServerTest, ResetDataInAChosenDirectoryRemovesOnlyTheServicesFiles) {
  data_dir_ = dir_ + "/Users Stuff";
  for (const char* f :
       {"data.img", "swap.img", "README.txt", ".tamsider-test.2", "thesis.tex", "photos/1.jpg"}) {
    Touch(data_dir_ + "/" + f);
  }
  EXPECT_TRUE(server_->OnStop()) << "without ResetData the stop hook does nothing";
  EXPECT_TRUE(fs::exists(data_dir_ + "/data.img"));

  std::thread t([&] { EXPECT_TRUE(server_->CallForTesting("ResetData", nullptr)); });
  ASSERT_TRUE(stop_->Receive());
  EXPECT_TRUE(fs::exists(data_dir_ + "/data.img")) << "nothing is deleted before the stop";
  ASSERT_TRUE(server_->OnStop());
  std::vector<std::string> left;
  for (auto& e : fs::recursive_directory_iterator(data_dir_)) {
    left.push_back(fs::relative(e.path(), data_dir_).string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"photos", "photos/1.jpg", "thesis.tex"}));
  done_->Close();
  t.join();
}

TEST_F(ServerTest, ResetDataInTheDefaultDirectoryRemovesIt) {
  data_dir_ = dir_ + "/app/data";
  Touch(data_dir_ + "/data.img");
  Touch(data_dir_ + "/leftover");
  std::thread t([&] { EXPECT_TRUE(server_->CallForTesting("ResetData", nullptr)); });
  ASSERT_TRUE(stop_->Receive());
  ASSERT_TRUE(server_->OnStop());
  EXPECT_FALSE(fs::exists(data_dir_));
  done_->Close();
  t.join();
}

// A data directory that cannot be had at the stop is the stop hook's error; nothing is removed,
// and the service's default directory is not taken in its place.
TEST_F(ServerTest, ResetDataWithoutADataDirectoryIsTheStopHooksError) {
  Touch(dir_ + "/app/data/data.img");
  data_dir_error_ = "ensure directory: mkdir /ext/vm: Not a directory";
  std::thread t([&] { EXPECT_TRUE(server_->CallForTesting("ResetData", nullptr)); });
  ASSERT_TRUE(stop_->Receive());
  base::Status st = server_->OnStop();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), data_dir_error_);
  EXPECT_TRUE(fs::exists(dir_ + "/app/data/data.img"));
  done_->Close();
  t.join();
}

TEST_F(ServerTest, DockerIdsCannotChangeTheEndpoint) {
  struct Case {
    const char* method;
    const char* id;
    const char* want;  // nullptr: refused as invalid params, nothing sent
  } cases[] = {
      {"DockerContainerDelete",
       "c1?v=true&x=", "DELETE /containers/c1%3Fv%3Dtrue%26x%3D?force=true"},
      {"DockerContainerStart", "../../images/x", nullptr},
      {"DockerContainerStart", "", nullptr},
      {"DockerVolumeDelete", "..", nullptr},
      {"DockerVolumeDelete", "v/../x", nullptr},
      {"DockerImageDelete", "ghcr.io/o/app:1.0@sha256:ab",
       "DELETE /images/ghcr.io/o/app:1.0@sha256:ab?force=true"},
      {"DockerImageDelete", "x#frag", "DELETE /images/x%23frag?force=true"},
      {"DockerImageDelete", "a/../../containers/c1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    docker_->calls.clear();
    base::Result<json> r = server_->CallForTesting(c.method, json{{"id", c.id}});
    if (c.want == nullptr) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument)) << r.error().message();
      EXPECT_TRUE(docker_->calls.empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(docker_->calls.size(), 1u);
    EXPECT_EQ(docker_->calls[0], c.want);
  }
}

// The parameters as the desktop application sends them (its keys converted to snake case), as
// the command-line tool sends them (the interface's own keys) and as Docker's own records spell
// them: each reaches the engine or the Kubernetes client with the same meaning.
TEST_F(ServerTest, ParametersAsEveryClientSpellsThem) {
  struct Case {
    const char* method;
    json params;
    const char* want;  // the engine call
  } cases[] = {
      // The application: IDRequest {id}, DKVolumeCreateOptions {name, labels, driver,
      // driverOpts} after the key conversion.
      {"DockerContainerStart", json{{"id", "c1"}}, "POST /containers/c1/start"},
      {"DockerContainerStop", json{{"id", "c1"}}, "POST /containers/c1/stop"},
      {"DockerContainerKill", json{{"id", "c1"}}, "POST /containers/c1/kill"},
      {"DockerContainerRestart", json{{"id", "c1"}}, "POST /containers/c1/restart"},
      {"DockerContainerPause", json{{"id", "c1"}}, "POST /containers/c1/pause"},
      {"DockerContainerUnpause", json{{"id", "c1"}}, "POST /containers/c1/unpause"},
      {"DockerContainerDelete", json{{"id", "c1"}}, "DELETE /containers/c1?force=true"},
      {"DockerVolumeDelete", json{{"id", "v1"}}, "DELETE /volumes/v1"},
      {"DockerImageDelete", json{{"id", "sha256:0123"}}, "DELETE /images/sha256:0123?force=true"},
      {"DockerVolumeCreate", json{{"name", "v1"}}, R"(POST /volumes/create {"Name":"v1"})"},
      {"DockerVolumeCreate",
       json{{"name", "v2"},
            {"labels", {{"com.example.team", "web"}}},
            {"driver", "local"},
            {"driver_opts", {{"type", "tmpfs"}, {"device", "tmpfs"}}}},
       R"(POST /volumes/create {"Driver":"local","DriverOpts":{"device":"tmpfs","type":"tmpfs"},)"
       R"("Labels":{"com.example.team":"web"},"Name":"v2"})"},
      // Docker's own spelling, and keys in any letter case.
      {"DockerVolumeCreate",
       json{{"Name", "v3"},
            {"Labels", {{"a", "b"}}},
            {"Driver", "local"},
            {"DriverOpts", {{"o", "size=1m"}}}},
       R"(POST /volumes/create {"Driver":"local","DriverOpts":{"o":"size=1m"},)"
       R"("Labels":{"a":"b"},"Name":"v3"})"},
      {"DockerVolumeCreate", json{{"NAME", "v4"}, {"driverOpts", {{"o", "x"}}}},
       R"(POST /volumes/create {"DriverOpts":{"o":"x"},"Name":"v4"})"},
      {"DockerContainerStop", json{{"ID", "c2"}}, "POST /containers/c2/stop"},
      // Empty members are left out; no params at all is an anonymous volume.
      {"DockerVolumeCreate",
       json{{"name", ""}, {"labels", json::object()}, {"driver_opts", nullptr}},
       "POST /volumes/create {}"},
      {"DockerVolumeCreate", nullptr, "POST /volumes/create {}"},
      // The exact key wins over one that matches only without regard to case.
      {"DockerVolumeCreate", json{{"NAME", "loose"}, {"Name", "exact"}},
       R"(POST /volumes/create {"Name":"exact"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    docker_->calls.clear();
    base::Result<json> r = server_->CallForTesting(c.method, c.params);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is_null());
    ASSERT_EQ(docker_->calls.size(), 1u);
    EXPECT_EQ(docker_->calls[0], c.want);
  }
  // Without Kubernetes the Kubernetes methods say so.
  for (const char* m : {"K8sPodDelete", "K8sServiceDelete"}) {
    SCOPED_TRACE(m);
    base::Result<json> r = server_->CallForTesting(m, json{{"namespace", "ns"}, {"name", "p"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "kubernetes not running");
  }
}

// The Kubernetes client sees the namespace and name however the client spelled the keys.
class RecordingHcontrol : public backend::HcontrolServer {
 public:
  void SetGuestAgent(std::shared_ptr<backend::GuestAgentClient>) override {}
  void SetVmNotifier(std::shared_ptr<backend::VmNotifier>) override {}
  void SetNfsPort(uint16_t) override {}
  base::Status InternalUnmountNfs() override { return base::Ok(); }
  base::Status K8sDeletePod(const std::string& ns, const std::string& name) override {
    calls.push_back("pod " + ns + "/" + name);
    return base::Ok();
  }
  base::Status K8sDeleteService(const std::string& ns, const std::string& name) override {
    calls.push_back("service " + ns + "/" + name);
    return base::Ok();
  }
  void K8sReportGuiStarted() override { calls.push_back("gui started"); }
  std::vector<std::string> calls;
};

TEST(ServerK8s, NamespaceAndNameInEverySpelling) {
  auto hc = std::make_shared<RecordingHcontrol>();
  ServerDeps d;
  d.done = std::make_shared<base::Queue<base::Token>>(0);
  d.stop = std::make_shared<backend::StopQueue>(1);
  d.docker = std::make_shared<RecordingDocker>();
  d.setup = NewUnavailableHostSetup();
  d.hcontrol = hc;
  VmControlServer server(std::move(d));
  struct Case {
    const char* method;
    json params;
    const char* want;
  } cases[] = {
      {"K8sPodDelete", json{{"namespace", "kube-system"}, {"name", "coredns-1"}},
       "pod kube-system/coredns-1"},
      {"K8sServiceDelete", json{{"namespace", "default"}, {"name", "web"}}, "service default/web"},
      {"K8sPodDelete", json{{"Namespace", "a"}, {"NAME", "b"}}, "pod a/b"},
      {"K8sServiceDelete", json{{"name", "only-name"}}, "service /only-name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    hc->calls.clear();
    base::Result<json> r = server.CallForTesting(c.method, c.params);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(hc->calls.size(), 1u);
    EXPECT_EQ(hc->calls[0], c.want);
  }
  hc->calls.clear();
  ASSERT_TRUE(server.CallForTesting("GuiReportStarted", nullptr));
  EXPECT_EQ(hc->calls, std::vector<std::string>{"gui started"});
}

TEST_F(ServerTest, WrongParameterTypesAreRefused) {
  struct Case {
    const char* method;
    json params;
  } cases[] = {
      {"DockerContainerStop", json{{"id", 1}}},
      {"DockerContainerStop", json::array({"x"})},
      {"K8sPodDelete", json{{"namespace", true}, {"name", "p"}}},
      {"InternalReportEnv", json{{"environ", {1, 2}}}},
      {"DockerVolumeCreate", json{{"Labels", "x"}}},
      {"DockerVolumeCreate", json{{"name", 1}}},
      {"DockerVolumeCreate", json{{"driver_opts", {{"o", 1}}}}},
      {"DockerVolumeCreate", json::array({"v1"})},
      {"InternalSetDockerRemoteCtxAddr", json{{"addr", json::object()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params.dump());
    base::Result<json> r = server_->CallForTesting(c.method, c.params);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument)) << r.error().message();
  }
  EXPECT_TRUE(docker_->calls.empty());
}

TEST_F(ServerTest, ReportEnvWithoutPendingRequestFails) {
  base::Result<json> r =
      server_->CallForTesting("InternalReportEnv", json{{"environ", {"PATH=/bin"}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no active env report request");
}

}  // namespace
}  // namespace vodu::vmcontrol
