/*
 * Checks the migration's pure helpers directly and the Migrator against fake Docker engines, which
 * are HTTP servers inside the test process listening on unix sockets. A test fills a fake engine's
 * answer table, calls one step of the migrator, and then looks at the returned status, the
 * recorded requests or the captured log. Requests without an entry in the table get a 404, which
 * is how the tests provoke engine errors. Tests that need engines share a fixture that builds a
 * fresh source, destination and migrator for each test, so no state passes from one to the next.
 */
#include "rada/cmd/rovu/dmigrate/migrator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/http/server.h"
#include "base/http/socket.h"

namespace rovu::dmigrate {
namespace {

namespace fs = std::filesystem;
using base::Status;
using nlohmann::json;

// Gives the UTC time the stated number of seconds ago, in the form Docker reports: Now(3600) is an
// hour ago. The fixed nine-digit fraction makes the code under test parse fractions as well.
std::string Now(int64_t minus_seconds) {
  auto t = std::chrono::system_clock::now() - std::chrono::seconds(minus_seconds);
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  gmtime_r(&tt, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.123456789Z", &tm);
  return buf;
}

// A fake engine on a unix socket: GET answers from a table, other requests recorded.
class FakeEngine {
 public:
  // Each engine gets its own directory from mkdtemp, so several can run at once. The path stays
  // short because a unix socket address holds only about a hundred bytes.
  FakeEngine() {
    char tmpl[] = "/tmp/tdm-XXXXXX";
    dir_ = mkdtemp(tmpl);
    sock_ = dir_ + "/e.sock";
    server_ = std::make_unique<base::http::Server>(
        base::http::ServerOptions{},
        [this](base::http::ServerRequest& r, base::http::ResponseWriter& w) {
          (void)r.ReadBody();
          // The key is the method, a space and the path, for example "GET /networks"; Set and the
          // request counts in the tests must use the same form.
          std::string key = r.method() + " " + std::string(r.path());
          std::string body;
          {
            // The handler runs on the server's side while the test thread calls Set and Requests,
            // so the lock guards both the table and the record.
            std::lock_guard<std::mutex> l(mu_);
            // Recorded before the lookup, so a request that ends in 404 still counts.
            requests_.push_back(key);
            auto it = answers_.find(key);
            if (it == answers_.end()) {
              // The body has the shape of Docker's own error replies; the client's errors then
              // carry its message, as in "[Docker] no such thing".
              w.WriteHeader(404);
              (void)w.Write(R"({"message":"no such thing"})");
              return;
            }
            // Copied under the lock, so that the reply can be written after the lock is released
            // even if Set replaces the entry meanwhile.
            body = it->second;
          }
          w.header().Set("Content-Type", "application/json");
          (void)w.Write(body);
        });
    auto ln = base::http::ListenUnix(sock_);
    EXPECT_TRUE(ln.has_value());
    server_->Start(std::move(*ln));
    // Lets the engine pass a ping from the start, without each test having to set it.
    Set("GET /_ping", "OK");
  }
  // The server stops first, because its handler uses this object's table and lock, and the
  // socket's directory goes afterwards.
  ~FakeEngine() {
    server_->Shutdown();
    fs::remove_all(dir_);
  }
  // Replaces an earlier answer for the same key, so a test can change the engine's state between
  // two calls.
  void Set(const std::string& key, const std::string& body) {
    std::lock_guard<std::mutex> l(mu_);
    answers_[key] = body;
  }
  // Returns a copy, which stays stable while further requests are recorded.
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }
  const std::string& sock() const { return sock_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, sock_;
  std::mutex mu_;
  std::map<std::string, std::string> answers_;
  std::vector<std::string> requests_;
  // Declared last and so destroyed first, before the table, record and lock that its handler uses.
  std::unique_ptr<base::http::Server> server_;
};

// The diff decides what is carried over from the source's daemon settings, so it must hold just
// the leaves that differ.
TEST(DiffTest, AddsAndChangesOnly) {
  json ref = json::parse(kReferenceDaemonConfig);
  EXPECT_EQ(ref["builder"]["gc"]["defaultKeepStorage"], "20GB");
  EXPECT_TRUE(diffAddedChangedRecursive(ref, ref).empty());
  json src = ref;
  src["debug"] = true;
  src["builder"]["gc"]["defaultKeepStorage"] = "50GB";
  json want = {{"debug", true}, {"builder", {{"gc", {{"defaultKeepStorage", "50GB"}}}}}};
  // Only the changed leaf appears under builder and gc; the unchanged keys beside it are left out,
  // so a later merge cannot overwrite them in the target.
  EXPECT_EQ(diffAddedChangedRecursive(ref, src), want);
  // A type change counts; a key only the reference has does not.
  EXPECT_EQ(diffAddedChangedRecursive({{"experimental", false}}, {{"experimental", 0}}),
            json({{"experimental", 0}}));
  EXPECT_TRUE(diffAddedChangedRecursive({{"a", 1}}, json::object()).empty());
  // An object against a non-object compares with an empty object.
  EXPECT_EQ(diffAddedChangedRecursive({{"a", 1}}, {{"a", {{"b", 2}}}}), json({{"a", {{"b", 2}}}}));
}

// Covers the accepted forms and the near misses. 01:00:00.5+01:00 is midnight UTC once the offset
// is taken off, and the half second is dropped, which gives 0. Year 1 lies 719162 days before
// 1970, and 719162 * 86400 = 62135596800, hence the negative value. The refused rows have a space
// for the T, no zone, text after the zone, or nothing at all.
TEST(ParseTest, Times) {
  struct Case {
    const char* in;
    bool ok;
    int64_t want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"1970-01-01T01:00:00.5+01:00", true, 0},
      {"0001-01-01T00:00:00Z", true, -62135596800},
      {"2024-02-29T12:00:00.123456789Z", true, 1709208000},
      {"2024-02-29 12:00:00Z", false, 0},
      {"2024-02-29T12:00:00", false, 0},
      {"2024-02-29T12:00:00Zjunk", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseRFC3339(c.in);
    EXPECT_EQ(r.has_value(), c.ok);
    // The expected value is compared only for rows that should parse; testing r as well avoids
    // reading a failed result, since the check above does not stop the test.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

// The refused ids are each close to a good one: a digit short, upper-case hex, another algorithm,
// a semicolon in the last place, or a trailing newline, which a loose end-of-line match would let
// through. The last is a shell substitution, which matters because ids end up in agent scripts.
TEST(IdTest, Sha256Only) {
  std::string good = "sha256:" + std::string(64, 'a');
  EXPECT_TRUE(ValidImageID(good));
  for (std::string bad :
       {std::string("sha256:") + std::string(63, 'a'), "sha256:" + std::string(64, 'A'),
        "sha512:" + std::string(64, 'a'), "sha256:" + std::string(63, 'a') + ";", good + "\n",
        std::string("sha256:$(reboot)")}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ValidImageID(bad));
  }
}

// Both limits are hit: 0 and 1 cores would give -1 and 0 workers and are raised to 1, 3 gives 2, 6
// gives 5, and 64 is cut from 63 to 5.
TEST(PoolTest, WorkerCount) {
  struct Case {
    int pcpu, want;
  } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {6, 5}, {8, 5}, {64, 5}};
  for (const Case& c : cases) EXPECT_EQ(WorkerCount(c.pcpu), c.want) << c.pcpu;
}

// A valid overlay2 record to start from. UpperDir is the top layer and LowerDir lists the rest
// from the top down, so the directories run u, m, l. RootFS.Layers runs the other way, lowest
// first, so the id of zeros belongs to l and the id of twos to u.
vodu::dockerclient::FullImage ThreeLayers() {
  vodu::dockerclient::FullImage img;
  img.Id = "sha256:" + std::string(64, 'c');
  img.RepoTags = {"app:1"};
  img.GraphDriver = vodu::dockerclient::GraphDriverData{
      .Data = {{"UpperDir", "/var/lib/docker/overlay2/u/diff"},
               {"LowerDir", "/var/lib/docker/overlay2/m/diff:/var/lib/docker/overlay2/l/diff"}},
      .Name = "overlay2"};
  img.RootFS.Type = "layers";
  img.RootFS.Layers = {"sha256:" + std::string(64, '0'), "sha256:" + std::string(64, '1'),
                       "sha256:" + std::string(64, '2')};
  return img;
}

TEST(FastpathTest, ThreeLayersLowestFirst) {
  auto plan = PlanFastpath(ThreeLayers(), R"({"job_id":1})", "127.0.0.1", 4000);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  // Files are numbered from the top directory: u is layer0, m is layer1, l is layer2. The list is
  // then turned round, because a manifest names its lowest layer first.
  EXPECT_EQ(plan->layer_files,
            (std::vector<std::string>{"layer2.tar", "layer1.tar", "layer0.tar"}));
  const std::string& s = plan->script;
  // The lowest directory goes with the first layer id.
  EXPECT_NE(
      s.find("layer2.tar sha256:" + std::string(64, '0') + " /var/lib/docker/overlay2/l/diff"),
      std::string::npos)
      << s;
  EXPECT_NE(
      s.find("layer0.tar sha256:" + std::string(64, '2') + " /var/lib/docker/overlay2/u/diff"),
      std::string::npos);
  // With pipefail a failure anywhere in a pipeline fails the script, not just one in its last
  // command.
  EXPECT_TRUE(s.starts_with("\n\t\t\tset -eo pipefail\n\t\t\tmkdir -p /tmp/sha256:"));
  // The redirect to /dev/tcp is a feature of bash, not a real device; the host and port are the
  // ones passed to PlanFastpath.
  EXPECT_TRUE(s.ends_with("> /dev/tcp/127.0.0.1/4000\n\t\t"));
  // The request must reach the script as one single-quoted word, so that the shell leaves its
  // double quotes alone.
  EXPECT_NE(s.find("'{\"job_id\":1}'"), std::string::npos);
}

// Each case spoils one part of an otherwise valid record, so the refusal can have only one cause.
// The "dotdot" path begins with the overlay2 directory and ends in /diff, so a check of the two
// ends alone would accept it. In "toomany" three directories face two layer ids.
TEST(FastpathTest, HostileInputRefused) {
  struct Case {
    const char* name;
    std::function<void(vodu::dockerclient::FullImage&)> edit;
    const char* want;
  } cases[] = {
      {"id", [](auto& i) { i.Id = "sha256:x; rm -rf /"; }, "unsupported image ID"},
      {"layer", [](auto& i) { i.RootFS.Layers[1] = "sha256:$(id)"; }, "unsupported layer ID"},
      {"driver", [](auto& i) { i.GraphDriver->Name = "vfs"; }, "unsupported graph driver: vfs"},
      {"lower", [](auto& i) { i.GraphDriver->Data["LowerDir"] = "/etc/diff"; },
       "invalid lower dir: /etc/diff"},
      {"dotdot",
       [](auto& i) { i.GraphDriver->Data["UpperDir"] = "/var/lib/docker/overlay2/../../x/diff"; },
       "invalid lower dir"},
      {"upper", [](auto& i) { i.GraphDriver->Data.erase("UpperDir"); }, "missing lower/upper"},
      {"rootfs", [](auto& i) { i.RootFS.Layers.clear(); }, "unsupported rootfs type"},
      {"toomany", [](auto& i) { i.RootFS.Layers.pop_back(); }, "more directories than layers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = ThreeLayers();
    c.edit(img);
    auto plan = PlanFastpath(img, "{}", "127.0.0.1", 1);
    ASSERT_FALSE(plan.has_value());
    EXPECT_NE(plan.error().message().find(c.want), std::string::npos) << plan.error().message();
    // Each refusal must also carry the word "unsupported", including those whose expected text
    // lacks it, such as "invalid lower dir".
    EXPECT_NE(plan.error().message().find("unsupported"), std::string::npos);
  }
}

// The bytes the agent and the engine get.
TEST(RequestTextTest, Golden) {
  struct Case {
    std::string got, want;
  };
  const std::string img = "repo/agent@sha256:" + std::string(64, 'a');
  // Keys come out in alphabetical order, and an empty token leaves its key out altogether.
  // 18446744073709551615 is the largest 64-bit unsigned value; it would change if the job id
  // passed through a signed integer or a double. Quotes and newlines in the values must arrive
  // escaped, and empty lists must stay [] instead of turning into null.
  const Case kCases[] = {
      {SyncRequestText(7, "/var/lib/docker/volumes/v/_data", ""),
       R"({"dirs":["/var/lib/docker/volumes/v/_data"],"job_id":7})"},
      {SyncRequestText(18446744073709551615u, "/d \"q\"", "tok\n"),
       R"({"dirs":["/d \"q\""],"job_id":18446744073709551615,"token":"tok\n"})"},
      {SyncRequestText(0, "", "t"), R"({"dirs":[""],"job_id":0,"token":"t"})"},
      {FastpathManifestText({"app:1", "app:latest"}, {"layer1.tar", "layer0.tar"}),
       R"([{"Config":"config.json","Layers":["layer1.tar","layer0.tar"],)"
       R"("RepoTags":["app:1","app:latest"]}])"},
      {FastpathManifestText({}, {"layer0.tar"}),
       R"([{"Config":"config.json","Layers":["layer0.tar"],"RepoTags":[]}])"},
      {FastpathManifestText({}, {}), R"([{"Config":"config.json","Layers":[],"RepoTags":[]}])"},
      {AgentFallbackCreate(img, {"sleep", "1h"}, {"/a:/a:rshared", "/s:/s"}, {"BPF", "PERFMON"})
           .dump(),
       R"({"Cmd":["sleep","1h"],"HostConfig":{"AutoRemove":true,"Binds":["/a:/a:rshared","/s:/s"],)"
       R"("CapAdd":["ALL"],"CapDrop":["BPF","PERFMON"],"NetworkMode":"host","SecurityOpt":)"
       R"(["apparmor=unconfined","seccomp=unconfined","label=disable"]},"Image":")" +
           img + R"("})"},
      {AgentFallbackCreate(img, {}, {}, {}).dump(),
       R"({"Cmd":[],"HostConfig":{"AutoRemove":true,"Binds":[],"CapAdd":["ALL"],"CapDrop":[],)"
       R"("NetworkMode":"host","SecurityOpt":["apparmor=unconfined","seccomp=unconfined",)"
       R"("label=disable"]},"Image":")" +
           img + R"("})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// Four records go in and three come out, since the debug one is dropped. Each line must parse as
// JSON on its own.
TEST(OutLogTest, JsonLinesSortedKeys) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  OutLog log(OutLog::Format::kJson, sink);
  log.Info("", {{"progress", 50.0}});
  log.Info("Migration started", {{"started", true}});
  log.Warn("fastpath failed: x");
  log.Debug("not shown");
  std::istringstream in(sink->text());
  std::vector<json> lines;
  for (std::string l; std::getline(in, l);) {
    lines.push_back(json::parse(l));
    // The order is checked in the raw text, because a parsed object no longer shows how the line
    // was written.
    EXPECT_LT(l.find("\"level\""), l.find("\"msg\""));
  }
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["progress"], 50.0);
  EXPECT_EQ(lines[0]["level"], "info");
  EXPECT_EQ(lines[1]["started"], true);
  EXPECT_EQ(lines[2]["level"], "warning");
  std::string t = lines[0]["time"];
  // A time without a fraction has 19 characters before its zone; "Z" makes 20 and an offset such
  // as "+01:00" makes 25.
  EXPECT_EQ(t.size() == 20 || t.size() == 25, true) << t;
}

// The engines are declared before the migrator, so they are destroyed after it and its clients
// never outlive the servers.
struct EngineFixture : ::testing::Test {
  FakeEngine src, dest;
  std::unique_ptr<Migrator> m;
  std::shared_ptr<base::MemoryLogSink> sink = std::make_shared<base::MemoryLogSink>();
  std::unique_ptr<OutLog> log;
  // The migrator keeps only a pointer to the log, so the fixture owns it. A failed assertion here
  // keeps the test body from running with a null migrator.
  void SetUp() override {
    auto r = NewMigratorWithUnixSockets(src.sock(), dest.sock());
    ASSERT_TRUE(r.has_value());
    m = std::move(*r);
    log = std::make_unique<OutLog>(OutLog::Format::kJson, sink);
    m->SetLog(log.get());
  }
  // Sets the detailed record of one container. Selection takes the start and finish times from
  // there, so each container a test lists needs one of these unless it is dropped earlier.
  void Container(const std::string& id, const std::string& started, const std::string& finished) {
    src.Set(
        "GET /containers/" + id + "/json",
        json({{"Id", id}, {"State", {{"StartedAt", started}, {"FinishedAt", finished}}}}).dump());
  }
};

// Runs one inventory through both modes. Each entry is there for one rule, and the expected lists
// below show which entries each mode keeps.
TEST_F(EngineFixture, Selection) {
  // Docker reports this time for something that has not happened, such as the start of a container
  // that never ran.
  const std::string zero = "0001-01-01T00:00:00Z";
  engineManifest mf;
  auto c = [](std::string id, std::string image_id, int64_t created) {
    ContainerSummary s;
    s.Id = id;
    s.ImageID = image_id;
    s.Created = created;
    return s;
  };
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto recent = c("recent", "sha256:img-used", now - 86400);
  // Only the NetworkID of mynet is filled in; it ties this container to the network with the id
  // net1.
  recent.NetworkSettings = vodu::dockerclient::SummaryNetworkSettings{
      .Networks = {{"bridge", {}}, {"mynet", {.NetworkID = "net1"}}}};
  recent.Mounts = {{.Type = "volume", .Name = "data", .Driver = "local"}};
  // Last active an hour ago, so it is kept without the all option.
  Container("recent", Now(86400), Now(3600));
  // Started and finished 31 days ago, which is too old without the all option.
  auto old = c("old", "sha256:img-old", now - 40 * 86400);
  Container("old", Now(31 * 86400), Now(31 * 86400));
  // Never ran, so its creation time decides: 60 seconds ago is recent enough, while the 40 days of
  // the next one are not.
  auto fresh_never = c("never", "sha256:img-never", now - 60);
  Container("never", zero, zero);
  auto old_never = c("oldnever", "sha256:x", now - 40 * 86400);
  Container("oldnever", zero, zero);
  // Carries the Kubernetes label, so it is left out without the all option although it started
  // seconds ago.
  auto pod = c("pod", "sha256:x", now);
  pod.Labels = {{std::string(kK8sPodLabel), "default"}};
  Container("pod", Now(10), zero);
  // Recent as well, but its one network uses the overlay driver, and without the all option it is
  // dropped.
  auto orphan = c("orphan", "sha256:x", now);
  orphan.NetworkSettings =
      vodu::dockerclient::SummaryNetworkSettings{.Networks = {{"overlaynet", {}}}};
  Container("orphan", Now(10), zero);
  // Recognised by its image name and left out in both modes, so the migration's own helper is not
  // copied.
  auto agent = c("agent", "sha256:x", now);
  agent.Image = std::string(kAgentImageName);
  mf.Containers = {recent, old, fresh_never, old_never, pod, orphan, agent};
  auto net = [](std::string name, std::string id, std::string driver) {
    Network n;
    n.Name = name;
    n.Id = id;
    n.Driver = driver;
    n.Scope = "local";
    return n;
  };
  mf.Networks = {net("bridge", "b", "bridge"), net("host", "h", "host"),
                 net("mynet", "net1", "bridge"), net("unused", "net2", "bridge"),
                 net("overlaynet", "o", "overlay")};
  auto vol = [](std::string name, std::map<std::string, std::string> labels) {
    Volume v;
    v.Name = name;
    v.Driver = "local";
    v.Scope = "local";
    v.Labels = labels;
    return v;
  };
  mf.Volumes = {vol("data", {}), vol("anon", {{std::string(kAnonymousVolumeLabel), ""}}),
                vol("named", {})};
  auto img = [](std::string id, std::vector<std::string> tags, std::vector<std::string> digests) {
    ImageSummary i;
    i.Id = id;
    i.RepoTags = tags;
    i.RepoDigests = digests;
    return i;
  };
  mf.Images = {img("sha256:img-used", {"registry/x:1"}, {"registry/x@sha256:1"}),
               img("sha256:img-old", {"local:1"}, {}),
               img("sha256:pulled", {"pulled:1"}, {"pulled@sha256:2"}),
               img("sha256:none", {"<none>:<none>"}, {"<none>@<none>"}),
               img("sha256:agent", {std::string(kAgentImageName)}, {})};

  auto sel = m->Select(mf, /*all=*/false);
  ASSERT_TRUE(sel.has_value()) << sel.error().message();
  std::vector<std::string> ids;
  for (auto& x : sel->containers) ids.push_back(x.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"recent", "never"}));
  ASSERT_EQ(sel->networks.size(), 1u);
  EXPECT_EQ(sel->networks[0].Name, "mynet");
  std::vector<std::string> vols;
  for (auto& x : sel->volumes) vols.push_back(x.Name);
  // "data" is mounted by a selected container and "named" has a name of its own; "anon" is
  // anonymous and unused, so it stays behind.
  EXPECT_EQ(vols, (std::vector<std::string>{"data", "named"}));
  EXPECT_EQ(sel->volume_users["data"].size(), 1u);
  std::vector<std::string> imgs;
  for (auto& x : sel->images) imgs.push_back(x.Id);
  EXPECT_EQ(imgs, (std::vector<std::string>{"sha256:img-used", "sha256:img-old"}));

  auto all = m->Select(mf, /*all=*/true);
  ASSERT_TRUE(all.has_value());
  ids.clear();
  for (auto& x : all->containers) ids.push_back(x.Id);
  EXPECT_EQ(ids, (std::vector<std::string>{"recent", "old", "never", "oldnever", "pod", "orphan"}));
  // These are mynet and unused: bridge and host are built in, and the overlay network is not
  // carried over even with the all option.
  EXPECT_EQ(all->networks.size(), 2u);
  EXPECT_EQ(all->volumes.size(), 3u);
  // Everything but the agent image.
  EXPECT_EQ(all->images.size(), 4u);
}

// One unreadable time fails the whole selection instead of silently dropping that container.
TEST_F(EngineFixture, BadTimeEndsSelection) {
  engineManifest mf;
  ContainerSummary s;
  s.Id = "bad";
  mf.Containers = {s};
  Container("bad", "yesterday", "0001-01-01T00:00:00Z");
  auto sel = m->Select(mf, false);
  ASSERT_FALSE(sel.has_value());
  EXPECT_TRUE(sel.error().message().starts_with("parse startedAt: ")) << sel.error().message();
}

// The error names the first kind found. The rows with two kinds present fix the order: images come
// before containers, and containers before volumes. The networks that Docker creates itself do not
// count, so the first row passes.
TEST_F(EngineFixture, DestinationCheck) {
  struct Case {
    const char* images;
    const char* containers;
    const char* volumes;
    const char* networks;
    const char* want;  // "" = passes
  } cases[] = {
      {"[]", "[]", R"({"Volumes":[]})",
       R"([{"Name":"bridge","Scope":"local","Driver":"bridge"},{"Name":"host","Scope":"local","Driver":"host"},{"Name":"none","Scope":"local","Driver":"null"}])",
       ""},
      {"[]", "[]", R"({"Volumes":[]})", R"([{"Name":"mine","Scope":"local","Driver":"bridge"}])",
       "networks"},
      {R"([{"Id":"sha256:a"}])", R"([{"Id":"c"}])", R"({"Volumes":[]})", "[]", "images"},
      {"[]", R"([{"Id":"c"}])", R"({"Volumes":[{"Name":"v"}]})", "[]", "containers"},
      {"[]", "[]", R"({"Volumes":[{"Name":"v"}]})", "[]", "volumes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The destination client uses a fixed API version, so its paths carry a prefix; the keys for
    // the source have none.
    dest.Set("GET /v1.43/images/json", c.images);
    dest.Set("GET /v1.43/containers/json", c.containers);
    dest.Set("GET /v1.43/volumes", c.volumes);
    dest.Set("GET /v1.43/networks", c.networks);
    Status st = m->checkDestEntities();
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
}

TEST_F(EngineFixture, DaemonConfig) {
  std::string dir = src.dir();
  Services s;
  s.docker_json = dir + "/docker.json";
  // No machine manager is set, which is what makes the restart fail later in this test.
  m->SetServices(s);
  // Missing: the same as the reference; equal: nothing written either.
  EXPECT_TRUE(m->migrateDaemonConfig(dir + "/missing.json").has_value());
  {
    // The inner scope closes the file, so its contents are on disk before the migrator reads them.
    std::ofstream f(dir + "/daemon.json");
    f << kReferenceDaemonConfig;
  }
  EXPECT_TRUE(m->migrateDaemonConfig(dir + "/daemon.json").has_value());
  // Covers both calls above, as the file would remain if either had written it.
  EXPECT_FALSE(fs::exists(s.docker_json));
  // A difference is merged into the existing settings, the old copy kept; without a machine
  // manager the restart fails after the write.
  {
    std::ofstream f(dir + "/daemon.json");
    json j = json::parse(kReferenceDaemonConfig);
    j["debug"] = true;
    j["builder"]["gc"]["defaultKeepStorage"] = "50GB";
    f << j.dump();
    std::ofstream d(s.docker_json);
    // The target has its own value for gc.enabled. The diff holds only debug and
    // defaultKeepStorage, so the merge must leave this value and the mirror list as they are.
    d << R"({"registry-mirrors":["https://m.example"],"builder":{"gc":{"enabled":false}}})";
  }
  Status st = m->migrateDaemonConfig(dir + "/daemon.json");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("get docker machine: "));
  std::ifstream f(s.docker_json);
  json got = json::parse(f);
  json want = {{"registry-mirrors", {"https://m.example"}},
               {"debug", true},
               {"builder", {{"gc", {{"enabled", false}, {"defaultKeepStorage", "50GB"}}}}}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(fs::exists(s.docker_json + ".bak"));
  // Broken source settings end the step.
  {
    std::ofstream b(dir + "/daemon.json");
    b << "{nope";
  }
  st = m->migrateDaemonConfig(dir + "/daemon.json");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("unmarshal src config: "));
  EXPECT_DOUBLE_EQ(m->Progress(), 0.0);  // no total set outside MigrateAll
}

TEST_F(EngineFixture, PauseRefsReadFreshStateAndRollBackFailures) {
  ContainerSummary a;
  a.Id = "a";
  a.State = "exited";  // listed as stopped, running now
  // The summary says exited and this record says running; the pause must follow this one.
  src.Set("GET /containers/a/json", R"({"Id":"a","State":{"Running":true,"Paused":false}})");
  // The pause fails (no answer for it): the count rolls back, the next try pauses again.
  Status st = m->incContainerPauseRef(a);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("pause container: "));
  src.Set("POST /containers/a/pause", "");
  src.Set("POST /containers/a/unpause", "");
  ASSERT_TRUE(m->incContainerPauseRef(a).has_value());
  ASSERT_TRUE(m->incContainerPauseRef(a).has_value());
  m->decContainerPauseRef(a);
  // Works on one copy of the record, because begin and end taken from two separate copies would
  // not belong together.
  auto count = [&](const std::string& k) {
    auto r = src.Requests();
    return std::count(r.begin(), r.end(), k);
  };
  // One request is the failed attempt and one the success; the second reference only raised the
  // count from 1 to 2.
  EXPECT_EQ(count("POST /containers/a/pause"), 2);
  EXPECT_EQ(count("POST /containers/a/unpause"), 0);
  // The count drops from 1 to 0 here, and only the last release unpauses the container.
  m->decContainerPauseRef(a);
  EXPECT_EQ(count("POST /containers/a/unpause"), 1);
  // A container that is not running is neither paused nor unpaused.
  ContainerSummary b;
  b.Id = "b";
  src.Set("GET /containers/b/json", R"({"Id":"b","State":{"Running":false}})");
  ASSERT_TRUE(m->incContainerPauseRef(b).has_value());
  m->decContainerPauseRef(b);
  EXPECT_EQ(count("POST /containers/b/pause") + count("POST /containers/b/unpause"), 0);
}

// The reference has a name and a tag but no digest, and a tag can be moved to another image.
TEST_F(EngineFixture, AgentMustBePinned) {
  Services s;
  s.agent_image = std::string(kAgentImageName);
  m->SetServices(s);
  Status st = m->startAgent();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("not pinned"), std::string::npos);
  // The refusal comes before any contact with the source engine, so nothing has been pulled or
  // created.
  EXPECT_TRUE(src.Requests().empty());
}

TEST_F(EngineFixture, HostileImageIdRefused) {
  // An engine that reports an id with shell syntax: neither the fast path nor the fallback
  // passes it on.
  const std::string bad = "sha256:$(touch /tmp/x)";
  src.Set("GET /images/" + bad + "/json",
          json({{"Id", bad}, {"GraphDriver", {{"Name", "overlay2"}}}}).dump());
  ImageSummary img;
  img.Id = bad;
  Status st = m->migrateOneImage(img, bad);
  ASSERT_FALSE(st.has_value());
  // The returned error comes from the fallback; the fast path's own failure is only logged, as the
  // next check shows.
  EXPECT_NE(st.error().message().find("invalid image id"), std::string::npos)
      << st.error().message();
  EXPECT_NE(sink->text().find("fastpath failed: "), std::string::npos);
  // Creating or starting a container is a POST in Docker's API, so the absence of one shows that
  // no script with this id was run.
  for (const std::string& r : src.Requests()) EXPECT_FALSE(r.starts_with("POST")) << r;
}

// Name is a number where a string belongs. The mismatch must come back as an ordinary error for
// this container, not as an exception that ends the whole run.
TEST_F(EngineFixture, ContainerRecordOfWrongShapeFailsThatContainer) {
  src.Set("GET /containers/c/json", R"({"Id":"c","Name":7,"Config":{}})");
  ContainerSummary c;
  c.Id = "c";
  Status st = m->migrateOneContainer(c, "c");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("get src container: ")) << st.error().message();
}

// Each row answers one more request than the row before, which fixes the order of the inventory:
// images, containers, networks, volumes. The error must name the step that failed.
TEST_F(EngineFixture, InventoryFailuresEndTheRun) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> answers;
    const char* want;
  } cases[] = {
      {{}, "enumerate src: get images: [Docker] no such thing"},
      {{{"GET /images/json", "[]"}}, "enumerate src: get containers: [Docker] no such thing"},
      {{{"GET /images/json", "[]"}, {"GET /containers/json", "[]"}},
       "enumerate src: get networks: [Docker] no such thing"},
      {{{"GET /images/json", "[]"}, {"GET /containers/json", "[]"}, {"GET /networks", "[]"}},
       "enumerate src: get volumes: [Docker] no such thing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A new engine for each row, so answers set by an earlier row cannot hide the failure.
    FakeEngine e;
    for (const auto& [k, v] : c.answers) e.Set(k, v);
    auto mig = NewMigratorWithUnixSockets(e.sock(), dest.sock());
    ASSERT_TRUE(mig.has_value());
    (*mig)->SetLog(log.get());
    int calls = 0;
    Services s;
    s.set_remote_ctx_addr = [&](const std::string&) {
      ++calls;
      return base::Ok();
    };
    (*mig)->SetServices(s);
    Status st = (*mig)->MigrateAll({});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
    // The inventory must succeed before the run changes anything through the service, so the hook
    // has not been called.
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
}  // namespace rovu::dmigrate
