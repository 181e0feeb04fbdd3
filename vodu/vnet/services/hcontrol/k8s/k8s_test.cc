#include "vodu/vnet/services/hcontrol/k8s/k8s.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/http/client.h"
#include "base/http/socket.h"
#include "tests/support/wait.h"
#include "vodu/ids/ids.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vnet/services/hcontrol/k8s/fake_cluster.h"
#include "vodu/vnet/services/hcontrol/k8s/kubeconfig.h"
#include "vodu/vzf/uievent.h"

namespace vodu::vnet::services::k8s {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::Base64;
using testing::FakeCluster;
using testing::Slurp;
using tests::support::Scaled;

// The UI events posted, in order.
class Events {
 public:
  void Post(const uitypes::UIEvent& e) {
    std::lock_guard<std::mutex> l(mu_);
    ASSERT_TRUE(e.K8s.has_value());
    ASSERT_FALSE(e.Vodu || e.Rada || e.Docker);
    got_.push_back(*e.K8s);
    cv_.notify_all();
  }
  // The `n`th event (1-based), waiting for it up to 30 s, scaled (a loaded machine is slow).
  json Await(size_t n) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, Scaled(seconds(30)), [&] { return got_.size() >= n; });
    EXPECT_GE(got_.size(), n);
    return got_.size() >= n ? got_[n - 1] : json();
  }
  size_t count() {
    std::lock_guard<std::mutex> l(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> got_;
};

std::vector<std::string> PodNames(const json& k8s_event) {
  std::vector<std::string> out;
  for (const json& p : k8s_event["currentPods"]) {
    out.push_back(p["metadata"]["namespace"].get<std::string>() + "/" +
                  p["metadata"]["name"].get<std::string>());
  }
  return out;
}

// Waits up to 30 s (scaled) until the watch of `k8s` holds `n` pods.
void AwaitCachedPods(const K8sState& k8s, size_t n) {
  (void)tests::support::Eventually([&] { return k8s.PodsForTesting().size() >= n; }, seconds(30),
                                   milliseconds(20));
  EXPECT_EQ(k8s.PodsForTesting().size(), n);
}

class K8sStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v openssl >/dev/null && command -v python3 >/dev/null") != 0) {
      GTEST_SKIP() << "openssl or python3 not installed";
    }
    cluster_ = std::make_unique<FakeCluster>(FakeCluster::Options{});
    ASSERT_TRUE(cluster_->ok()) << "the fake API server did not start";
    kube_dir_ = tmp_.path() + "/kube";
    ASSERT_EQ(mkdir(kube_dir_.c_str(), 0700), 0);
  }

  K8sState::Options Opts() {
    return K8sState::Options{
        .dial = [this](uint16_t port, base::http::Deadline d)
            -> base::Result<std::unique_ptr<base::http::Stream>> {
          dialled_port_ = port;
          return base::http::DialTcp("127.0.0.1:" + std::to_string(cluster_->port()), d);
        },
        .kube_dir = kube_dir_,
        .post_ui_event = [this](const uitypes::UIEvent& e) { events_.Post(e); },
        .clock = &clock_,
        .set_context = [this] { return set_context_; },
    };
  }
  std::string ConfigPath() const { return kube_dir_ + "/config"; }

  testutil::TempDir tmp_;
  std::unique_ptr<FakeCluster> cluster_;
  std::string kube_dir_;
  base::FakeClock clock_;
  Events events_;
  std::atomic<int> dialled_port_{0};
  bool set_context_ = true;
};

TEST_F(K8sStateTest, ChangesPostAtOnceAndOnceMoreAtTheEndOfThePeriod) {
  K8sState k8s(Opts());
  ASSERT_TRUE(k8s.OnK8sConfigReady(cluster_->GuestKubeconfig())) << "config";
  // The first lists: pods trigger a report at once, services during the window one more at
  // its end (or the other way round).
  json first = events_.Await(1);
  EXPECT_EQ(dialled_port_.load(), 6443);
  EXPECT_EQ(first["stopped"], false);
  cluster_->AwaitWatches(2);
  std::this_thread::sleep_for(milliseconds(200));
  EXPECT_EQ(events_.count(), 1u);
  clock_.Advance(milliseconds(250));
  json second = events_.Await(2);
  EXPECT_EQ(PodNames(second), (std::vector<std::string>{"default/web-1"}));
  ASSERT_EQ(second["currentServices"].size(), 1u);
  EXPECT_EQ(second["currentServices"][0]["metadata"]["name"], "kubernetes");

  // Five pod changes within the period: one report at once, one more when it ends.
  for (int i = 0; i < 5; ++i) cluster_->AddPod("apps", "job-" + std::to_string(i));
  AwaitCachedPods(k8s, 6);
  events_.Await(3);
  EXPECT_EQ(events_.count(), 3u);
  clock_.Advance(milliseconds(250));
  json last = events_.Await(4);
  EXPECT_EQ(PodNames(last),
            (std::vector<std::string>{"apps/job-0", "apps/job-1", "apps/job-2", "apps/job-3",
                                      "apps/job-4", "default/web-1"}));
  clock_.Advance(seconds(1));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(events_.count(), 4u);

  // A new application gets the lists at once.
  k8s.ReportGuiStarted();
  EXPECT_EQ(PodNames(events_.Await(5)), PodNames(last));
}

TEST_F(K8sStateTest, DeletesGoThroughTheClientAndStopKeepsIt) {
  K8sState k8s(Opts());
  base::Status before = k8s.DeletePod("default", "web-1");
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().message(), "kubernetes not running");
  EXPECT_EQ(k8s.DeleteService("default", "kubernetes").error().message(), "kubernetes not running");
  ASSERT_TRUE(k8s.OnK8sConfigReady(cluster_->GuestKubeconfig()));
  events_.Await(1);
  cluster_->AwaitWatches(2);

  ASSERT_TRUE(k8s.DeletePod("default", "web-1"));
  base::Status missing = k8s.DeletePod("default", "web-1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "pods \"web-1\" not found");
  EXPECT_TRUE(missing.error().Is(base::ErrorKind::kNotFound));
  EXPECT_EQ(k8s.DeletePod("default", "..").error().message(), "invalid name \"..\"");
  EXPECT_EQ(k8s.DeletePod("", "x").error().message(), "invalid namespace \"\"");
  // Names reach the server as one path segment each.
  EXPECT_EQ(k8s.DeletePod("default", "a/../../x").error().message(),
            "pods \"a/../../x\" not found");

  // Stopped watches post nothing, not even for a new application; deletes still work.
  k8s.StopWatches();
  size_t n = events_.count();
  cluster_->AddPod("default", "after-stop");
  k8s.ReportGuiStarted();
  clock_.Advance(seconds(1));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(events_.count(), n);
  EXPECT_TRUE(k8s.DeleteService("default", "kubernetes"));
}

TEST_F(K8sStateTest, StoppingIsPromptWhileTheServerIsSilent) {
  // A listener that never accepts: connections wait in its backlog, TLS handshakes never end.
  base::Result<std::unique_ptr<base::http::Listener>> silent = base::http::ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(silent) << silent.error().message();
  std::string address = (*silent)->Address();
  K8sState::Options o = Opts();
  o.dial = [address](uint16_t, base::http::Deadline d) { return base::http::DialTcp(address, d); };
  K8sState k8s(o);
  ASSERT_TRUE(k8s.OnK8sConfigReady(cluster_->GuestKubeconfig()));
  std::this_thread::sleep_for(milliseconds(300));  // both lists are waiting for the server
  auto start = std::chrono::steady_clock::now();
  k8s.StopWatches();
  // Well inside the 15 s that each request may take: 5 s, scaled for a slow host but never
  // so far that waiting out a request would pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            std::min<std::chrono::milliseconds>(Scaled(seconds(5)), seconds(10)));
  EXPECT_EQ(events_.count(), 0u);
}

TEST_F(K8sStateTest, AVersionTooOldListsAgain) {
  K8sState k8s(Opts());
  ASSERT_TRUE(k8s.OnK8sConfigReady(cluster_->GuestKubeconfig()));
  events_.Await(1);
  cluster_->AwaitWatches(2);
  // The server forgets its history and ends the watches; the resumed watches get 410 and the
  // informers list again, seeing the pod added meanwhile.
  int lists = cluster_->Stats()["lists"]["pods"].get<int>();
  cluster_->Control("POST", "/compact");
  cluster_->AddPod("default", "after-compact");
  AwaitCachedPods(k8s, 2);
  EXPECT_GT(cluster_->Stats()["lists"]["pods"].get<int>(), lists);
  clock_.Advance(milliseconds(250));
  size_t n = events_.count();
  k8s.ReportGuiStarted();
  json now = events_.Await(n + 1);
  std::vector<std::string> names = PodNames(now);
  EXPECT_NE(std::find(names.begin(), names.end(), "default/after-compact"), names.end());
}

TEST_F(K8sStateTest, TheFileIsMergedAtomicallyWithMode0600) {
  std::string user =
      "apiVersion: v1\ncurrent-context: prod\nusers:\n- name: prod\n  user:\n"
      "    token: secret\n";
  testutil::WriteFile(ConfigPath(), user);
  chmod(ConfigPath().c_str(), 0644);
  set_context_ = false;
  K8sState k8s(Opts());
  ASSERT_TRUE(k8s.OnK8sConfigReady(cluster_->GuestKubeconfig()));
  struct stat st {};
  ASSERT_EQ(stat(ConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  base::Result<json> doc = ParseYaml(Slurp(ConfigPath()));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["current-context"], "prod");
  EXPECT_EQ((*doc)["users"][0], json::parse(R"({"name":"prod","user":{"token":"secret"}})"));
  EXPECT_EQ((*doc)["users"][1]["name"], "tamsider");
}

TEST_F(K8sStateTest, FailuresLeaveTheFileAndThePreviousClient) {
  K8sState k8s(Opts());
  ASSERT_TRUE(k8s.OnK8sConfigReady(cluster_->GuestKubeconfig()));
  events_.Await(1);
  std::string good = Slurp(ConfigPath());

  struct Case {
    const char* name;
    std::string user;  // written first; "<dir>" makes the file a directory
    std::string guest;
    std::string want;
    bool file_changes;
  };
  const Case cases[] = {
      {"guest text not YAML", good, "clusters: [\n", "parse new config: ", false},
      {"guest text a list", good, "- a\n", "parse new config: not a mapping", false},
      {"user file not YAML", "users: [\n", cluster_->GuestKubeconfig(),
       "parse old config: ", false},
      {"user file a directory", "<dir>", cluster_->GuestKubeconfig(),
       "read old config: " + ConfigPath() + ": not a regular file", false},
      {"user file a FIFO", "<fifo>", cluster_->GuestKubeconfig(),
       "read old config: " + ConfigPath() + ": not a regular file", false},
      {"no context in the guest text", good, "clusters: []\n",
       "load kubeconfig: no current context", true},
      {"bad client key", good,
       "clusters: [{name: a, cluster: {server: 'https://127.0.0.1:1'}}]\n"
       "users: [{name: a, user: {client-certificate-data: " +
           Base64(cluster_->Pem("cli.pem")) + ", client-key-data: " + Base64("junk") +
           "}}]\ncontexts: [{name: a, context: {}}]\ncurrent-context: a\n",
       "create k8s client: tls: load client key: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)system(("rm -rf " + ConfigPath()).c_str());
    if (c.user == "<dir>") {
      ASSERT_EQ(mkdir(ConfigPath().c_str(), 0700), 0);
    } else if (c.user == "<fifo>") {
      ASSERT_EQ(mkfifo(ConfigPath().c_str(), 0600), 0);
    } else {
      testutil::WriteFile(ConfigPath(), c.user);
    }
    base::Status st = k8s.OnK8sConfigReady(c.guest);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message().rfind(c.want, 0), 0u) << st.error().message();
    if (!c.file_changes && c.user[0] != '<') {
      EXPECT_EQ(Slurp(ConfigPath()), c.user);
    }
    // The previous client and watches go on.
    size_t n = events_.count();
    k8s.ReportGuiStarted();
    events_.Await(n + 1);
  }
  (void)system(("rm -rf " + ConfigPath()).c_str());
  ASSERT_TRUE(k8s.DeleteService("default", "kubernetes"));
}

TEST_F(K8sStateTest, ABearerTokenAlsoLogsIn) {
  cluster_.reset();
  cluster_ = std::make_unique<FakeCluster>(FakeCluster::Options{.token = "s3cret-token"});
  ASSERT_TRUE(cluster_->ok());
  K8sState k8s(Opts());
  ASSERT_TRUE(k8s.OnK8sConfigReady(cluster_->GuestKubeconfig(false, "s3cret-token")));
  events_.Await(1);
  cluster_->AwaitWatches(2);
  size_t n = events_.count();
  k8s.ReportGuiStarted();
  EXPECT_EQ(PodNames(events_.Await(n + 1)), (std::vector<std::string>{"default/web-1"}));
  json reqs = cluster_->Stats()["requests"];
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0]["auth"], "token");
  // The Host header names the configured server, not the dialled address.
  EXPECT_EQ(reqs[0]["host"], "127.0.0.1:" + std::to_string(cluster_->port()));
}

TEST_F(K8sStateTest, PodChangesReachTheApplicationsBus) {
  // The events as the application receives them: D-Bus signals on a private session bus,
  // posted by the bridge, seen by dbus-monitor.
  testutil::SessionBusMonitor bus(std::string("type='signal',interface='") +
                                  ids::kUiEventInterface + "'");
  if (!bus.ok()) GTEST_SKIP() << bus.why();
  K8sState::Options o = Opts();
  o.post_ui_event = [this](const uitypes::UIEvent& e) {
    vzf::SwextIpcNotifyUIEvent(e);
    events_.Post(e);
  };
  K8sState k8s(o);
  ASSERT_TRUE(k8s.OnK8sConfigReady(cluster_->GuestKubeconfig()));
  events_.Await(1);
  cluster_->AwaitWatches(2);
  clock_.Advance(milliseconds(250));  // the first window ends with the second list's report
  events_.Await(2);
  std::string seen = bus.ReadUntil("web-1", seconds(5));
  EXPECT_NE(seen.find("\"k8s\":{\"currentPods\":[{"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\"stopped\":false"), std::string::npos) << seen;

  // At once for the first change, then after 250 ms for the ones inside the window.
  cluster_->AddPod("default", "first-change");
  EXPECT_NE(bus.ReadUntil("first-change", seconds(5)).find("first-change"), std::string::npos);
  cluster_->AddPod("default", "in-the-window");
  AwaitCachedPods(k8s, 3);
  EXPECT_EQ(bus.ReadUntil("in-the-window", milliseconds(300)).find("in-the-window"),
            std::string::npos);
  clock_.Advance(milliseconds(250));
  EXPECT_NE(bus.ReadUntil("in-the-window", seconds(5)).find("in-the-window"), std::string::npos);
}

// A watch event nested a million levels deep (2 MB, well inside the size bound of a watch line)
// is refused as a bad event; the watch starts again and later changes still arrive.
TEST_F(K8sStateTest, ADeeplyNestedWatchEventIsRefusedAndTheWatchGoesOn) {
  K8sState k8s(Opts());
  ASSERT_TRUE(k8s.OnK8sConfigReady(cluster_->GuestKubeconfig()));
  cluster_->AwaitWatches(2);
  const size_t before = k8s.PodsForTesting().size();
  const int watches = cluster_->Stats()["watches"].get<int>();
  const size_t depth = 1000000;
  cluster_->Control("POST", "/raw/pods",
                    R"({"metadata":{"namespace":"default","name":"deep"},"spec":)" +
                        std::string(depth, '[') + std::string(depth, ']') + "}");
  // The refused event ends that watch; the informer lists and watches again.
  cluster_->AwaitWatches(watches + 1);
  cluster_->AddPod("default", "after-deep");
  AwaitCachedPods(k8s, before + 1);
  for (const json& pod : k8s.PodsForTesting()) EXPECT_NE(pod["metadata"]["name"], "deep");
}

// kubectl, a real client of the merged file and of the fake server.
class KubectlTest : public K8sStateTest {
 protected:
  void SetUp() override {
    if (system("command -v kubectl >/dev/null") != 0) GTEST_SKIP() << "kubectl not installed";
    K8sStateTest::SetUp();
  }
  // Runs kubectl on the merged file; standard output (standard error appended on failure).
  std::string Kubectl(const std::string& args, const std::string& config = "") {
    std::string out = tmp_.path() + "/kubectl.out";
    std::string cmd = "HOME=" + tmp_.path() +
                      " KUBECONFIG=" + (config.empty() ? ConfigPath() : config) +
                      " timeout 60 kubectl " + args + " >" + out + " 2>" + out + ".err";
    int rc = system(cmd.c_str());
    std::string text = Slurp(out);
    if (rc != 0) text += "[failed: " + Slurp(out + ".err") + "]";
    return text;
  }
};

TEST_F(KubectlTest, ReadsTheMergedFileAndListsPodsThroughTheServer) {
  // The user's own file: a cluster with certificate data, a context and a user.
  std::string user =
      "apiVersion: v1\nkind: Config\ncurrent-context: prod\nclusters:\n"
      "- name: prod\n  cluster:\n    server: https://k8s.example.test\n"
      "    certificate-authority-data: " +
      Base64(cluster_->Pem("ca.pem")) +
      "\ncontexts:\n- name: prod\n  context: {cluster: prod, user: admin, "
      "namespace: default}\nusers:\n- name: admin\n  user:\n"
      "    client-certificate-data: " +
      Base64(cluster_->Pem("cli.pem")) +
      "\n    client-key-data: " + Base64(cluster_->Pem("cli.key")) + "\n";
  std::string original = tmp_.path() + "/original";
  testutil::WriteFile(original, user);
  testutil::WriteFile(ConfigPath(), user);
  json before = json::parse(Kubectl("config view --raw -o json", original), nullptr, false);
  ASSERT_TRUE(before.is_object());

  for (bool set_context : {false, true}) {
    SCOPED_TRACE(set_context);
    set_context_ = set_context;
    K8sState k8s(Opts());
    ASSERT_TRUE(k8s.OnK8sConfigReady(cluster_->GuestKubeconfig()));
    json after = json::parse(Kubectl("config view --raw -o json"), nullptr, false);
    ASSERT_TRUE(after.is_object());
    // The user's entries byte for byte, the product's entries after them.
    for (const char* list : {"clusters", "contexts", "users"}) {
      ASSERT_EQ(after[list].size(), 2u) << list;
      EXPECT_EQ(after[list][0], before[list][0]) << list;
      EXPECT_EQ(after[list][1]["name"], "tamsider") << list;
    }
    EXPECT_EQ(after["contexts"][1]["context"]["namespace"], "default");
    EXPECT_EQ(Kubectl("config current-context"), set_context ? "tamsider\n" : "prod\n");
  }
  std::string pods = Kubectl("--context tamsider get pods -A");
  EXPECT_NE(pods.find("web-1"), std::string::npos) << pods;
  EXPECT_NE(pods.find("default"), std::string::npos) << pods;
}

}  // namespace
}  // namespace vodu::vnet::services::k8s
