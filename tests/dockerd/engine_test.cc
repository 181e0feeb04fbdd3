// The Docker client against a real engine (Debian's dockerd on a private socket).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/http/client.h"
#include "tests/dockerd/dockerd.h"
#include "vodu/dockerclient/client.h"

namespace vodu::dockerclient {
namespace {

using base::Status;
using tests::dockerd::Dockerd;
using tests::dockerd::FileReader;

// Must stay equal to kImageRepo, a colon and kImageTag: the import sends the two parts, while the
// lookups use the whole.
constexpr const char* kImage = "tams-test/bb:1";
constexpr const char* kImageRepo = "tams-test/bb";
constexpr const char* kImageTag = "1";

// The engine's own API version from "/_ping".
std::string EngineApiVersion(const std::string& sock) {
  // Asks the engine directly, without the client under test, so that the negotiated version can be
  // compared with an independent value. A failed request gives an empty string.
  base::http::Client c({.dial = base::http::UnixDialer(sock), .max_idle_conns = 0});
  auto resp = c.Do({.method = "GET", .url = "http://docker/_ping"});
  if (!resp) return "";
  return std::string((*resp)->header().Get("API-Version"));
}

// One engine serves the whole suite, and each test gets a new client. What a test leaves in the
// engine is visible to the tests after it, so they delete their own containers and volumes; the
// imported image may remain, as ImportImage can be repeated.
class Engine : public ::testing::Test {
 protected:
  // A failed start only records its reason here; SetUp turns it into a skip for each test.
  static void SetUpTestSuite() {
    auto d = Dockerd::Start();
    if (!d) {
      *skip_ = "the Docker engine cannot run here: " + d.error().message();
      return;
    }
    // Ownership passes to the static pointer, and TearDownTestSuite's delete is what stops the
    // engine.
    engine_ = d->release();
  }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }

  void SetUp() override {
    // The skip returns from SetUp before client_ is set, and the test body does not run.
    if (engine_ == nullptr) GTEST_SKIP() << *skip_;
    client_ = Client::NewWithUnixSocket(engine_->socket());
  }

  // Imports the busybox root file system as kImage (idempotent).
  void ImportImage() {
    auto tar = engine_->BusyboxRootfsTar();
    ASSERT_TRUE(tar) << tar.error().message();
    FileReader file(*tar);
    ASSERT_TRUE(file.ok());
    // With fromSrc=- the engine reads the tar from the request body. The repository name contains
    // a slash, hence the escaping.
    Status st = client_->Call("POST",
                              std::string("/images/create?fromSrc=-&repo=") +
                                  QueryEscape(kImageRepo) + "&tag=" + QueryEscape(kImageTag),
                              Body::Stream(file, file.size()));
    ASSERT_TRUE(st) << st.error().message();
  }

  static bool HasTag(const std::vector<ImageSummary>& images, const std::string& tag) {
    // An image can carry several tags or none, so each image's whole list is searched.
    return std::any_of(images.begin(), images.end(), [&](const ImageSummary& i) {
      return std::find(i.RepoTags.begin(), i.RepoTags.end(), tag) != i.RepoTags.end();
    });
  }

  static Dockerd* engine_;
  static std::string* skip_;
  std::unique_ptr<Client> client_;
};

Dockerd* Engine::engine_ = nullptr;
// Allocated during static initialisation and not deleted, so it is valid before the suite's set-up
// and until the process ends.
std::string* Engine::skip_ = new std::string;

TEST_F(Engine, ListsAndNegotiatesTheApiVersion) {
  // The list calls come before the base URL is checked, so that check sees the client after real
  // requests.
  auto containers = client_->ListContainers(true);
  ASSERT_TRUE(containers) << containers.error().message();
  auto images = client_->ListImages();
  ASSERT_TRUE(images) << images.error().message();
  auto volumes = client_->ListVolumes();
  ASSERT_TRUE(volumes) << volumes.error().message();
  auto networks = client_->ListNetworks();
  ASSERT_TRUE(networks) << networks.error().message();
  // Without a bridge the engine has its "none" and "host" networks.
  for (const char* want : {"none", "host"}) {
    auto it = std::find_if(networks->begin(), networks->end(),
                           [&](const Network& n) { return n.Name == want; });
    ASSERT_NE(it, networks->end()) << want;
    EXPECT_FALSE(it->Identifier().empty());
    EXPECT_EQ(it->Scope, "local");
  }

  std::string engine = EngineApiVersion(engine_->socket());
  ASSERT_FALSE(engine.empty());
  // Expects the lower of the two versions. They are compared as text, which orders them correctly
  // only at equal length: "1.41" sorts before "1.43", but so does "1.10" before "1.9". The length
  // test limits this to versions of the form "1.41"; otherwise kApiVersion is expected.
  std::string want =
      engine < std::string(kApiVersion) && engine.size() == 4 ? engine : std::string(kApiVersion);
  EXPECT_EQ(client_->BaseURLForTesting(), "http://docker/v" + want);

  // The fixed prefix alone is what an older engine refuses.
  auto raw = Client::NewWithUnixSocket(engine_->socket(), /*versioned=*/false);
  ASSERT_TRUE(raw->ListNetworks());
  // Only an engine older than the client refuses the prefix, so with a matching or newer one there
  // is nothing to check. The unversioned client lets the test write the prefix into the path
  // itself.
  if (want != kApiVersion) {
    Status st = raw->CallDiscard("GET", "/v1.43/version");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "[Docker] client version 1.43 is too new. Maximum supported "
              "API version is " +
                  engine);
  }
}

TEST_F(Engine, CreatesAndDeletesAVolume) {
  // The label is set to show that options travel to the engine and come back in its answer, which
  // Call decodes into v.
  VolumeCreateOptions opts{.Name = "tams-vol-1", .Labels = {{"tams.test", "yes"}}};
  Volume v;
  Status st = client_->Call("POST", "/volumes/create", Body::Json(opts), &v);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(v.Name, "tams-vol-1");
  EXPECT_EQ(v.Driver, "local");
  EXPECT_EQ(v.Labels.at("tams.test"), "yes");
  EXPECT_EQ(v.Identifier(), "tams-vol-1");

  auto volumes = client_->ListVolumes();
  ASSERT_TRUE(volumes) << volumes.error().message();
  EXPECT_TRUE(std::any_of(volumes->begin(), volumes->end(),
                          [](const Volume& x) { return x.Name == "tams-vol-1"; }));

  // Options smuggled into a name reach the engine as part of the name.
  auto tricky = PathSegment("tams-vol-1?force=true");
  ASSERT_TRUE(tricky);
  // If the question mark were not escaped, the engine would read force=true as a query and delete
  // the real volume; the plain delete further down would then fail.
  st = client_->Call("DELETE", "/volumes/" + *tricky);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[Docker] get tams-vol-1?force=true: no such volume");
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kNotFound));

  ASSERT_TRUE(client_->Call("DELETE", "/volumes/tams-vol-1"));
  // Repeating the delete shows that the first one really removed the volume.
  st = client_->Call("DELETE", "/volumes/tams-vol-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[Docker] get tams-vol-1: no such volume");

  // The engine's own validation comes back as its message.
  st = client_->Call("POST", "/volumes/create", Body::Json(VolumeCreateOptions{.Name = "a b"}));
  ASSERT_FALSE(st);
  // Only the start is compared, because the rest is the engine's own wording.
  EXPECT_TRUE(st.error().message().starts_with("[Docker] create a b: ")) << st.error().message();
}

TEST_F(Engine, ImportsInspectsAndDeletesAnImage) {
  ImportImage();
  auto images = client_->ListImages();
  ASSERT_TRUE(images) << images.error().message();
  EXPECT_TRUE(HasTag(*images, kImage));

  // The reference contains a slash and a colon, so it goes through PathSegment before it is placed
  // between other parts of the path.
  auto ref = PathSegment(kImage);
  ASSERT_TRUE(ref);
  FullImage img;
  Status st = client_->Call("GET", "/images/" + *ref + "/json", Body(), &img);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(img.Identifier().starts_with("sha256:")) << img.Identifier();
  EXPECT_EQ(img.UserTag(), kImage);
  EXPECT_EQ(img.RootFS.Type, "layers");
  // An import turns one tar into a single layer.
  EXPECT_EQ(img.RootFS.Layers.size(), 1u);

  // The engine answers a delete with a list of what it untagged and deleted.
  st = client_->Call("DELETE", "/images/" + *ref + "?force=true");
  ASSERT_TRUE(st) << st.error().message();
  images = client_->ListImages();
  ASSERT_TRUE(images);
  EXPECT_FALSE(HasTag(*images, kImage));
  // The same request now has to fail, which shows that the reference is gone from the engine and
  // not just from the list.
  st = client_->Call("DELETE", "/images/" + *ref + "?force=true");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::string("[Docker] No such image: ") + kImage);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kNotFound));
}

TEST_F(Engine, RunContainerReportsAFailedPull) {
  // A registry on a loopback port where nothing listens: the pull fails without leaving the
  // machine, and nothing is created after it.
  auto before = client_->ListContainers(true);
  ASSERT_TRUE(before);
  // The first part of the name holds a port, so the engine takes it as the registry's address.
  // Being loopback, it is contacted directly and not through the proxy set in Start.
  auto id = client_->RunContainer(ContainerCreateRequest{.Image = "127.0.0.1:9/tams/none:1"});
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("pull image: ")) << id.error().message();
  EXPECT_NE(id.error().message().find("127.0.0.1:9"), std::string::npos) << id.error().message();
  auto after = client_->ListContainers(true);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
}

TEST_F(Engine, ContainerLifecycleExecAndLogs) {
  ImportImage();
  // The shell is process 1 of the container, where a SIGTERM without a handler is ignored; without
  // the trap, the stop below would wait its 10 seconds and end in a kill. A shell runs a trap only
  // after the current foreground command ends, so the short sleep bounds that delay to about 0.1
  // s. The network mode is "none" because this engine runs without a bridge.
  ContainerCreateRequest req{
      .Image = kImage,
      .Cmd = {"sh", "-c", "echo started; trap 'exit 0' TERM; while :; do sleep 0.1; done"},
      .HostConfig = ContainerHostConfig{.NetworkMode = "none"},
  };
  ContainerCreateResponse created;
  // The fixed name lets the later checks expect "/tams-c1", as the engine reports names with a
  // leading slash. It also means that a leftover container of this name would make the create
  // fail.
  Status st = client_->Call("POST", "/containers/create?name=tams-c1", Body::Json(req), &created);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(created.Id.empty());
  auto id = PathSegment(created.Id);
  ASSERT_TRUE(id);

  st = client_->Call("POST", "/containers/" + *id + "/start");
  ASSERT_TRUE(st) << st.error().message();
  // Starting a running container is answered with 304: success.
  ASSERT_TRUE(client_->Call("POST", "/containers/" + *id + "/start"));

  // With false only running containers are listed, so finding it here already shows that the start
  // took effect.
  auto running = client_->ListContainers(false);
  ASSERT_TRUE(running) << running.error().message();
  auto it = std::find_if(running->begin(), running->end(),
                         [&](const ContainerSummary& c) { return c.Id == created.Id; });
  ASSERT_NE(it, running->end());
  EXPECT_EQ(it->State, "running");
  EXPECT_EQ(it->Names, StringList{"/tams-c1"});
  EXPECT_EQ(it->Image, kImage);
  EXPECT_EQ(it->HostConfig.NetworkMode, "none");

  auto inspect = client_->InspectContainer(created.Id);
  ASSERT_TRUE(inspect) << inspect.error().message();
  ASSERT_TRUE(inspect->State.has_value());
  EXPECT_TRUE(inspect->State->Running);
  EXPECT_GT(inspect->State->Pid, 0);
  EXPECT_EQ(inspect->Name, "/tams-c1");
  ASSERT_TRUE(inspect->Config.has_value());
  EXPECT_EQ(inspect->Config->Cmd[0], "sh");
  EXPECT_EQ(inspect->HostConfig["NetworkMode"], "none");

  auto out = client_->Exec(
      created.Id, ContainerExecCreateRequest{
                      .AttachStdout = true, .AttachStderr = true, .Cmd = {"echo", "hello"}});
  ASSERT_TRUE(out) << out.error().message();
  // The exact comparison also shows that no stream framing is left in the text.
  EXPECT_EQ(*out, "hello\n");

  // Both streams end up in the output; the exit status fails the call.
  out = client_->Exec(created.Id, ContainerExecCreateRequest{
                                      .AttachStdout = true,
                                      .AttachStderr = true,
                                      .Cmd = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_FALSE(out);
  const std::string& msg = out.error().message();
  EXPECT_TRUE(msg.starts_with("exec exit code: 3; output: ")) << msg;
  EXPECT_NE(msg.find("out\n"), std::string::npos) << msg;
  EXPECT_NE(msg.find("err\n"), std::string::npos) << msg;
  // The order of the two streams is not fixed, so each is searched for separately. The length then
  // rules out extra bytes: 27 for the prefix plus 4 for "out\n" and 4 for "err\n" make 35.
  EXPECT_EQ(msg.size(), std::string("exec exit code: 3; output: out\nerr\n").size());

  // The log stream is multiplexed like the exec stream.
  auto logs = client_->StreamRead("GET", "/containers/" + *id + "/logs?stdout=1&stderr=1");
  ASSERT_TRUE(logs) << logs.error().message();
  std::string text;
  ASSERT_TRUE(Demultiplex(**logs, text));
  // The log holds the output of the container's main process only, so the text printed by the two
  // exec calls must not appear.
  EXPECT_EQ(text, "started\n");

  st = client_->Call("POST", "/containers/" + *id + "/stop?t=10");
  ASSERT_TRUE(st) << st.error().message();
  // A second stop is answered with 304: success.
  ASSERT_TRUE(client_->Call("POST", "/containers/" + *id + "/stop?t=10"));
  inspect = client_->InspectContainer(created.Id);
  ASSERT_TRUE(inspect);
  EXPECT_FALSE(inspect->State->Running);
  // Exit code 0 shows that the trap handled SIGTERM; a kill after the timeout would have given
  // 137.
  EXPECT_EQ(inspect->State->ExitCode, 0);

  st = client_->KillContainer(created.Id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("kill container: [Docker] Cannot kill container: "))
      << st.error().message();
  // The container still exists, so killing it while stopped is a conflict with its state and not a
  // missing object.
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kFailedPrecondition));

  ASSERT_TRUE(client_->Call("DELETE", "/containers/" + *id + "?force=true"));
  // The error names the full id, because that is what the request asked for.
  auto gone = client_->InspectContainer(created.Id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "get container: [Docker] No such container: " + created.Id);
}

TEST_F(Engine, KillRunningContainer) {
  ImportImage();
  // No name is given, so the engine picks one and this test cannot collide with another
  // container's name.
  ContainerCreateRequest req{.Image = kImage,
                             .Cmd = {"sleep", "60"},
                             .HostConfig = ContainerHostConfig{.NetworkMode = "none"}};
  ContainerCreateResponse created;
  ASSERT_TRUE(client_->Call("POST", "/containers/create", Body::Json(req), &created));
  auto id = PathSegment(created.Id);
  ASSERT_TRUE(id);
  ASSERT_TRUE(client_->Call("POST", "/containers/" + *id + "/start"));
  Status st = client_->KillContainer(created.Id);
  ASSERT_TRUE(st) << st.error().message();
  // The signal is sent at once; the container's end follows.
  base::Result<ContainerJSON> inspect = client_->InspectContainer(created.Id);
  // Bounds the wait to 300 rounds of 50 ms, about 15 s. A failed inspect also ends the loop and is
  // then caught by the assertion after it.
  for (int i = 0; i < 300 && inspect && inspect->State->Running; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    inspect = client_->InspectContainer(created.Id);
  }
  ASSERT_TRUE(inspect);
  EXPECT_FALSE(inspect->State->Running);
  // 137 is 128 plus 9, the number of SIGKILL, so the container ended by the signal and not because
  // its sleep ran out, which would give 0.
  EXPECT_EQ(inspect->State->ExitCode, 137);
  ASSERT_TRUE(client_->Call("DELETE", "/containers/" + *id + "?force=true"));
}

}  // namespace
}  // namespace vodu::dockerclient
