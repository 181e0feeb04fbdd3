// The control server's Docker methods against a real engine (Debian's dockerd on a private
// socket, which speaks an older API version than the client starts with): each method is called
// with the parameters the desktop application sends, and its effect is read back from the engine.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/fd.h"
#include "tests/dockerd/dockerd.h"
#include "vodu/dockerclient/client.h"
#include "vodu/vmcontrol/server.h"

namespace vodu::vmcontrol {
namespace {

using dockerclient::Body;
using dockerclient::Client;
using nlohmann::json;
using tests::dockerd::Dockerd;
using tests::dockerd::FileReader;

constexpr const char* kImage = "tams-test/ctl:1";

class ControlEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto d = Dockerd::Start();
    if (!d) {
      *skip_ = "the Docker engine cannot run here: " + d.error().message();
      return;
    }
    engine_ = d->release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    if (engine_ == nullptr) GTEST_SKIP() << *skip_;
    client_ = Client::NewWithUnixSocket(engine_->socket());
    ServerDeps d;
    d.done = std::make_shared<base::Queue<base::Token>>(0);
    d.stop = std::make_shared<backend::StopQueue>(1);
    // The service's own caller, as start-up builds it on its docker.sock forward.
    d.docker = NewDockerSocketCaller(engine_->socket());
    d.setup = NewUnavailableHostSetup();
    server_ = std::make_unique<VmControlServer>(std::move(d));
  }

  void ImportImage() {
    auto tar = engine_->BusyboxRootfsTar();
    ASSERT_TRUE(tar) << tar.error().message();
    FileReader file(*tar);
    ASSERT_TRUE(file.ok());
    base::Status st = client_->Call("POST", "/images/create?fromSrc=-&repo=tams-test/ctl&tag=1",
                                    Body::Stream(file, file.size()));
    ASSERT_TRUE(st) << st.error().message();
  }

  // Calls a control method; the error text, or "" on success (whose result must be null).
  std::string Call(const std::string& method, const json& params) {
    base::Result<json> r = server_->CallForTesting(method, params);
    if (!r) return r.error().message();
    EXPECT_TRUE(r->is_null()) << r->dump();
    return "";
  }

  dockerclient::ContainerState State(const std::string& id) {
    auto inspect = client_->InspectContainer(id);
    EXPECT_TRUE(inspect) << inspect.error().message();
    if (!inspect || !inspect->State) return {};
    return *inspect->State;
  }

  // Waits (bounded) until the container's running state is `running`.
  bool WaitRunning(const std::string& id, bool running) {
    for (int i = 0; i < 200; ++i) {
      if (State(id).Running == running) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static Dockerd* engine_;
  static std::string* skip_;
  std::unique_ptr<Client> client_;
  std::unique_ptr<VmControlServer> server_;
};

Dockerd* ControlEngine::engine_ = nullptr;
std::string* ControlEngine::skip_ = new std::string;

TEST_F(ControlEngine, ContainerMethodsDriveTheContainer) {
  ImportImage();
  dockerclient::ContainerCreateRequest req{
      .Image = kImage,
      .Cmd = {"sh", "-c", "trap 'exit 0' TERM; while :; do sleep 0.1; done"},
      .HostConfig = dockerclient::ContainerHostConfig{.NetworkMode = "none"},
  };
  dockerclient::ContainerCreateResponse created;
  base::Status st =
      client_->Call("POST", "/containers/create?name=tams-ctl-1", Body::Json(req), &created);
  ASSERT_TRUE(st) << st.error().message();
  const json by_name{{"id", "tams-ctl-1"}};
  const json by_id{{"id", created.Id}};

  ASSERT_EQ(Call("DockerContainerStart", by_name), "");
  ASSERT_TRUE(WaitRunning(created.Id, true));
  // Starting a running container: the engine answers 304, which is success.
  EXPECT_EQ(Call("DockerContainerStart", by_id), "");

  ASSERT_EQ(Call("DockerContainerPause", by_id), "");
  EXPECT_TRUE(State(created.Id).Paused);
  ASSERT_EQ(Call("DockerContainerUnpause", by_id), "");
  EXPECT_FALSE(State(created.Id).Paused);

  std::string started = State(created.Id).StartedAt;
  ASSERT_EQ(Call("DockerContainerRestart", by_id), "");
  ASSERT_TRUE(WaitRunning(created.Id, true));
  EXPECT_NE(State(created.Id).StartedAt, started) << "the restart started it anew";

  ASSERT_EQ(Call("DockerContainerStop", by_id), "");
  EXPECT_FALSE(State(created.Id).Running);
  EXPECT_EQ(State(created.Id).ExitCode, 0) << "stopped by its TERM trap";
  // Stopping a stopped container: 304 again.
  EXPECT_EQ(Call("DockerContainerStop", by_id), "");
  // Killing a stopped one is the engine's error, relayed with its message.
  std::string kill = Call("DockerContainerKill", by_id);
  EXPECT_TRUE(kill.starts_with("[Docker] ") && kill.find("is not running") != std::string::npos)
      << kill;

  ASSERT_EQ(Call("DockerContainerStart", by_id), "");
  ASSERT_TRUE(WaitRunning(created.Id, true));
  ASSERT_EQ(Call("DockerContainerKill", by_id), "");
  ASSERT_TRUE(WaitRunning(created.Id, false));
  EXPECT_EQ(State(created.Id).ExitCode, 137);

  ASSERT_EQ(Call("DockerContainerStart", by_id), "");
  // Delete forces: a running container goes too.
  ASSERT_EQ(Call("DockerContainerDelete", by_id), "");
  auto gone = client_->InspectContainer(created.Id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(Call("DockerContainerDelete", by_name), "[Docker] No such container: tams-ctl-1");
  // An id that carries options of its own names a container that does not exist.
  EXPECT_EQ(Call("DockerContainerDelete", json{{"id", "tams-ctl-1?v=true"}}),
            "[Docker] No such container: tams-ctl-1?v=true");

  // The image reference keeps its "/": the engine finds the repository path.
  ASSERT_EQ(Call("DockerImageDelete", json{{"id", kImage}}), "");
  auto images = client_->ListImages();
  ASSERT_TRUE(images) << images.error().message();
  for (const auto& i : *images) {
    EXPECT_EQ(std::find(i.RepoTags.begin(), i.RepoTags.end(), kImage), i.RepoTags.end());
  }
  EXPECT_EQ(Call("DockerImageDelete", json{{"id", kImage}}),
            std::string("[Docker] No such image: ") + kImage);
}

TEST_F(ControlEngine, VolumeMethodsTakeTheApplicationsKeys) {
  // The new-volume sheet fills only the name; the full record has every member, its keys in
  // snake case.
  ASSERT_EQ(Call("DockerVolumeCreate", json{{"name", "tams-ctl-v1"}}), "");
  ASSERT_EQ(Call("DockerVolumeCreate",
                 json{{"name", "tams-ctl-v2"},
                      {"labels", {{"tams.test", "yes"}}},
                      {"driver", "local"},
                      {"driver_opts", {{"type", "tmpfs"}, {"device", "tmpfs"}, {"o", "size=1m"}}}}),
            "");
  auto volumes = client_->ListVolumes();
  ASSERT_TRUE(volumes) << volumes.error().message();
  auto find = [&](const std::string& name) {
    return std::find_if(volumes->begin(), volumes->end(),
                        [&](const dockerclient::Volume& v) { return v.Name == name; });
  };
  ASSERT_NE(find("tams-ctl-v1"), volumes->end());
  auto v2 = find("tams-ctl-v2");
  ASSERT_NE(v2, volumes->end());
  EXPECT_EQ(v2->Driver, "local");
  EXPECT_EQ(v2->Labels.at("tams.test"), "yes");
  EXPECT_EQ(v2->Options.at("type"), "tmpfs");
  EXPECT_EQ(v2->Options.at("o"), "size=1m");

  // The engine's own validation comes back as its message.
  std::string bad = Call("DockerVolumeCreate", json{{"name", "a b"}});
  EXPECT_TRUE(bad.starts_with("[Docker] create a b: ")) << bad;

  for (const char* name : {"tams-ctl-v1", "tams-ctl-v2"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(Call("DockerVolumeDelete", json{{"id", name}}), "");
    EXPECT_EQ(Call("DockerVolumeDelete", json{{"id", name}}),
              std::string("[Docker] get ") + name + ": no such volume");
  }
}

}  // namespace
}  // namespace vodu::vmcontrol
