// The Kubernetes records against real kubectl: fixtures put into the fake API server of the
// host's Kubernetes relay, listed by Debian's kubectl as JSON, and decoded by the records under
// the application's strict rules, to the same records as the fixtures themselves.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

#include "app/shell/keycase/keycase.h"
#include "app/state/k8s/records.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vnet/services/hcontrol/k8s/fake_cluster.h"

namespace app::k8s {
namespace {

namespace jf = base::jsonfield;
using vodu::vnet::services::k8s::testing::FakeCluster;

// The limit handed to every parse here: 16 * 1,048,576 = 16,777,216.
constexpr size_t kMax = 16 << 20;

// The two pods take different paths through statusText and totalRestarts. web-1 has one running
// container with 2 restarts, so its text falls back to the phase. job-1 has a terminated container
// ahead of a waiting one, so the first decides the text while the restarts add up as 0 + 7. Its
// empty spec also checks that the spec's fields may be missing.
const char* const kPods[] = {
    R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"web-1","namespace":"default",
        "uid":"3f2a6c1e-0000-4000-8000-000000000001","creationTimestamp":"2023-09-22T10:11:12Z",
        "labels":{"app":"web","app.kubernetes.io/name":"web"},
        "ownerReferences":[{"apiVersion":"apps/v1","kind":"ReplicaSet","name":"web-5d4f",
          "uid":"3f2a6c1e-0000-4000-8000-0000000000aa","controller":true}]},
      "spec":{"nodeName":"tams","serviceAccountName":"default",
        "tolerations":[{"key":"node.kubernetes.io/not-ready","operator":"Exists",
          "effect":"NoExecute","tolerationSeconds":300}]},
      "status":{"phase":"Running","podIP":"10.42.0.5","podIPs":[{"ip":"10.42.0.5"}],
        "startTime":"2023-09-22T10:11:12Z",
        "containerStatuses":[{"name":"web","ready":true,"restartCount":2,"image":"nginx:latest",
          "state":{"running":{"startedAt":"2023-09-22T10:11:13Z"}}}]}})",
    R"({"apiVersion":"v1","kind":"Pod","metadata":{"name":"job-1","namespace":"apps",
        "uid":"3f2a6c1e-0000-4000-8000-000000000002","creationTimestamp":"2023-09-22T11:00:00Z"},
      "spec":{},
      "status":{"phase":"Pending","containerStatuses":[
        {"name":"a","ready":false,"restartCount":0,"image":"busybox",
         "state":{"terminated":{"reason":"Completed","exitCode":0}}},
        {"name":"b","ready":false,"restartCount":7,"image":"busybox",
         "state":{"waiting":{"reason":"CrashLoopBackOff","message":"back-off"}}}]}})",
};

// One service for each way of being reached: headless without an address, NodePort whose node port
// 30080 differs from its port 8080, and LoadBalancer with a port that is https by name but not by
// number.
const char* const kServices[] = {
    R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"headless","namespace":"default",
        "uid":"4f2a6c1e-0000-4000-8000-000000000001","creationTimestamp":"2023-09-22T10:11:12Z"},
      "spec":{"type":"ClusterIP","clusterIP":"None","clusterIPs":["None"],
        "ports":[{"name":"http","protocol":"TCP","port":80,"targetPort":8080}],
        "selector":{"app":"web"}},"status":{"loadBalancer":{}}})",
    R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"nodeport","namespace":"default",
        "uid":"4f2a6c1e-0000-4000-8000-000000000002","creationTimestamp":"2023-09-22T10:11:12Z",
        "labels":{"app":"web"},"annotations":{"a.b/c":"d"}},
      "spec":{"type":"NodePort","clusterIP":"10.43.0.20","clusterIPs":["10.43.0.20"],
        "ipFamilies":["IPv4"],"ipFamilyPolicy":"SingleStack","sessionAffinity":"None",
        "ports":[{"name":"web","protocol":"TCP","port":8080,"nodePort":30080,"targetPort":80}]},
      "status":{"loadBalancer":{}}})",
    R"({"apiVersion":"v1","kind":"Service","metadata":{"name":"secure","namespace":"apps",
        "uid":"4f2a6c1e-0000-4000-8000-000000000003","creationTimestamp":"2023-09-22T10:11:12Z"},
      "spec":{"type":"LoadBalancer","clusterIP":"10.43.0.21",
        "ports":[{"name":"https","protocol":"TCP","port":8443,"nodePort":31443}]},
      "status":{"loadBalancer":{"ingress":[{"ip":"192.168.5.15"}]}}})",
};

// Runs a command and returns its output, or nothing after recording a test failure. Standard error
// is merged in so that the failure message shows it, which means a command whose output gets
// parsed must print nothing there on success.
std::optional<std::string> Shell(const std::string& cmd) {
  FILE* f = popen((cmd + " 2>&1").c_str(), "r");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The output is read to its end first, since a command blocked on a full pipe would never exit;
  // pclose then waits for it and gives its status.
  int status = pclose(f);
  // Covers death by a signal as well as a non-zero exit, including the status `timeout` gives when
  // the limit passes.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << cmd << " failed:\n" << out;
    return std::nullopt;
  }
  return out;
}

// The items of kubectl's list, decoded, by "namespace/name"; each must equal the decoding of the
// fixture it came from.
template <class T>
std::map<std::string, T> Items(const std::string& list, const char* const* fixtures, size_t n) {
  // The list is parsed as a tree to filter it, then dumped to text again, because the record
  // decoders under test take text.
  std::map<std::string, T> out;
  base::Result<jf::Json> doc = jf::ParseText(list, kMax);
  EXPECT_TRUE(doc) << list;
  if (!doc) return out;
  // The fake server's own "kubernetes" service is a bare name and address (no uid, no creation
  // time, which a real API server always sets): not one of the fixtures.
  jf::Json list_items = jf::Json::array();
  for (const jf::Json& item : (*doc)["items"]) {
    if (item["metadata"]["namespace"] == "default" && item["metadata"]["name"] == "kubernetes") {
      continue;
    }
    list_items.push_back(item);
  }
  // Counted after the filter, so an object the fixtures do not explain is reported too; the
  // lookups further down would only notice missing ones.
  EXPECT_EQ(list_items.size(), n);
  std::vector<T> items;
  const std::string text = list_items.dump();
  base::Status st = jf::ParseDirect(text, items, kMax, {.rules = keycase::kReadRules});
  EXPECT_TRUE(st) << st.error().message() << "\n" << text;
  std::vector<T> alone;
  // TryParseDirect is checked separately and for success only; its records are not compared.
  EXPECT_TRUE(jf::TryParseDirect(text, alone, kMax, keycase::kReadRules));
  // The namespace is part of the key because names are unique only within one.
  for (const T& t : items) out[t.metadata.namespace_ + "/" + t.metadata.name] = t;
  for (size_t i = 0; i < n; ++i) {
    T want;
    // The fixture goes through Parse and the list through ParseDirect, so the comparison also
    // holds the two decoders to the same result.
    base::Status f = jf::Parse(fixtures[i], want, kMax, {.rules = keycase::kReadRules});
    EXPECT_TRUE(f) << f.error().message();
    auto it = out.find(want.metadata.namespace_ + "/" + want.metadata.name);
    EXPECT_NE(it, out.end()) << fixtures[i];
    // EXPECT_NE lets the loop go on, so the end iterator must be kept from being dereferenced.
    if (it != out.end()) {
      EXPECT_TRUE(it->second == want) << jf::EncodeText(it->second);
    }
  }
  return out;
}

TEST(KubectlLists, PodsAndServicesDecode) {
  // The shell's own lookup decides, so a machine without kubectl skips the test instead of failing
  // it.
  if (system("command -v kubectl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "kubectl is not installed (Debian package kubernetes-client)";
  }
  FakeCluster cluster({});
  ASSERT_TRUE(cluster.ok());
  // Parsing and dumping sends compact JSON without the line breaks of the raw strings.
  for (const char* p : kPods) cluster.Control("POST", "/objects/pods", jf::Json::parse(p).dump());
  for (const char* s : kServices) {
    cluster.Control("POST", "/objects/services", jf::Json::parse(s).dump());
  }
  // Holds the kubeconfig that both kubectl runs read, so it has to live to the end of the test.
  vodu::testutil::TempDir tmp;
  const std::string config = tmp.path() + "/kubeconfig";
  // The temporary stream is closed by the end of the statement, before kubectl opens the file.
  std::ofstream(config) << cluster.GuestKubeconfig();
  // Limits each run to 60 seconds, so an unanswered request fails the test instead of hanging it.
  const std::string kubectl = "timeout 60 kubectl --kubeconfig " + config + " ";

  auto pods_text = Shell(kubectl + "get pods -A -o json");
  ASSERT_TRUE(pods_text);
  auto pods = Items<K8SPod>(*pods_text, kPods, std::size(kPods));
  // Checked before the lookups below, because operator[] would add an empty record for a missing
  // key.
  ASSERT_EQ(pods.count("default/web-1"), 1u);
  ASSERT_EQ(pods.count("apps/job-1"), 1u);
  EXPECT_EQ(pods["default/web-1"].statusText(), "Running");
  EXPECT_EQ(pods["default/web-1"].totalRestarts(), 2);
  EXPECT_EQ(pods["apps/job-1"].statusText(), "Completed");
  EXPECT_EQ(pods["apps/job-1"].totalRestarts(), 7);

  auto services_text = Shell(kubectl + "get services -A -o json");
  ASSERT_TRUE(services_text);
  auto services = Items<K8SService>(*services_text, kServices, std::size(kServices));
  ASSERT_EQ(services.size(), std::size(kServices));
  // A cluster address of "None" suppresses both the address and the URL, even though port 80 would
  // otherwise count as a web port.
  EXPECT_EQ(services["default/headless"].address(), "");
  EXPECT_FALSE(services["default/headless"].webURL().has_value());
  const std::string nodeport = services["default/nodeport"].address();
  // Only the port is pinned: the node port 30080 must appear, not the service port 8080.
  EXPECT_TRUE(nodeport.ends_with(":30080")) << nodeport;
  std::optional<std::string> secure = services["apps/secure"].webURL();
  ASSERT_TRUE(secure);
  // Port 8443 is not the https default; the port's name alone selects the scheme.
  EXPECT_TRUE(secure->starts_with("https://")) << *secure;
}

}  // namespace
}  // namespace app::k8s
