/*
 * Feeds small JSON documents through the record reader and checks what pods and services derive
 * from them, and which documents are refused. Two builders wrap a fragment in an otherwise valid
 * document, so a table row shows just the part that matters to its case. They report a failed read
 * themselves, while the decoding tests call the reader directly because they expect some reads to
 * fail. The tests share no state.
 */
#include "app/state/k8s/records.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "app/shell/keycase/keycase.h"

namespace app::k8s {
namespace {

namespace jf = base::jsonfield;

// Hands the status back instead of asserting, so that a caller can expect either outcome. The key
// rules are the ones the header's usage example passes.
template <class T>
base::Status Read(std::string_view text, T& out) {
  return jf::Parse(text, out, 1 << 20, {.rules = keycase::kReadRules});
}

// `statuses` is the raw JSON of the container list. An empty text leaves the key out, which is a
// different input from "[]", a list that is present but has no entries; both must fall back to the
// phase. A failed read is recorded without stopping the test, since a fatal assertion can't be
// used in a function that returns a value.
K8SPod PodWith(std::string_view statuses) {
  K8SPod p;
  std::string doc = R"({"metadata":{"name":"p","namespace":"n","uid":"u",)"
                    R"("creationTimestamp":"2023-09-22T10:11:12Z"},"spec":{},)"
                    R"("status":{"phase":"Pending")";
  if (!statuses.empty()) doc += std::string(R"(,"containerStatuses":)") + std::string(statuses);
  // Closes the status object and then the document, both left open above so that the list could be
  // added.
  doc += "}}";
  base::Status st = Read(doc, p);
  EXPECT_TRUE(st) << st.error().message();
  return p;
}

TEST(K8sPods, StatusTextAndRestarts) {
  // Containers are taken in list order: a running one is passed over, and the first waiting or
  // terminated one decides, so "Error" in the first beats "X" in the second. A state without a
  // reason gives "Waiting" or "Terminated". When one container has both states, waiting wins ("W"
  // over "T"). An entry with no state leaves the phase, "Pending".
  const std::pair<const char*, const char*> cases[] = {
      {"", "Pending"},
      {"[]", "Pending"},
      {R"([{"state":{"running":{}}},{"state":{"waiting":{"reason":"CrashLoopBackOff"}}}])",
       "CrashLoopBackOff"},
      {R"([{"state":{"waiting":{}}}])", "Waiting"},
      {R"([{"state":{"terminated":{"reason":"Completed"}}}])", "Completed"},
      {R"([{"state":{"terminated":{}}}])", "Terminated"},
      {R"([{"state":{"terminated":{"reason":"Error"}}},{"state":{"waiting":{"reason":"X"}}}])",
       "Error"},
      {R"([{"name":"a"}])", "Pending"},
      {R"([{"state":{"waiting":{"reason":"W"},"terminated":{"reason":"T"}}}])", "W"},
  };
  for (const auto& [statuses, want] : cases) {
    SCOPED_TRACE(statuses);
    EXPECT_EQ(PodWith(statuses).statusText(), want);
  }
  // The middle container has no count and adds nothing: 2 + 0 + 3 = 5.
  EXPECT_EQ(PodWith(R"([{"restartCount":2},{},{"restartCount":3}])").totalRestarts(), 5);
  EXPECT_EQ(PodWith("").totalRestarts(), 0);
}

TEST(K8sPods, DecodingEdgeCases) {
  K8SPod p;
  // The creation time is the one required key left out here, so the refusal can be put down to it.
  EXPECT_FALSE(Read(R"({"metadata":{"name":"p","namespace":"n","uid":"u"},"spec":{},)"
                    R"("status":{"phase":"Running"}})",
                    p));
  // Fatal on failure, because the checks below dereference optionals that a failed read may leave
  // empty. The field `op` is filled from the key "operator"; a key spelled "op" is not one the
  // record names.
  ASSERT_TRUE(Read(R"({"metadata":{"name":"p","namespace":"n","uid":"u",)"
                   R"("creationTimestamp":"2023-09-22T10:11:12Z"},)"
                   R"("spec":{"tolerations":[{"operator":"Exists","op":"ignored"}]},)"
                   R"("status":{"phase":"Running","containerStatuses":[{"lastState":{}}]}})",
                   p));
  EXPECT_EQ((*p.spec.tolerations)[0].op, "Exists");
  // An empty object reads as a present, empty map, not as an absent field.
  EXPECT_TRUE((*p.status.containerStatuses)[0].lastState->empty());
  // Being optional excuses a missing key, not a wrong type: a priority given as text fails the
  // whole pod.
  EXPECT_FALSE(Read(R"({"metadata":{"name":"p","namespace":"n","uid":"u",)"
                    R"("creationTimestamp":"2023-09-22T10:11:12Z"},"spec":{"priority":"1"},)"
                    R"("status":{"phase":"Running"}})",
                    p));
}

// `type` is placed between quotes as it stands, while `ports` is a raw JSON array. An empty
// `ports` or `cluster_ip` leaves its key out.
K8SService Svc(std::string_view type, std::string_view ports, std::string_view cluster_ip = "") {
  std::string doc = R"({"metadata":{"name":"s","namespace":"n","uid":"u",)"
                    R"("creationTimestamp":"2023-09-22T10:11:12Z"},"spec":{"type":")" +
                    std::string(type) + "\"";
  if (!cluster_ip.empty()) doc += R"(,"clusterIP":")" + std::string(cluster_ip) + "\"";
  if (!ports.empty()) doc += R"(,"ports":)" + std::string(ports);
  doc += R"(},"status":{}})";
  K8SService s;
  base::Status st = Read(doc, s);
  EXPECT_TRUE(st) << st.error().message();
  return s;
}

TEST(K8sServices, AddressesAndWebUrls) {
  struct Case {
    const char* name;
    K8SService s;
    std::string address;
    std::optional<std::string> url, label;
    bool web, exposed;
  };
  // A string rather than the char array, so that the rows can join it to literals with `+`.
  const std::string lb = kClusterDomain;
  const Case cases[] = {
      {"cluster ip http",
       Svc("ClusterIP", R"([{"protocol":"TCP","port":80,"name":"http"}])", "10.43.0.10"),
       "10.43.0.10:80", "http://10.43.0.10", "10.43.0.10", true, false},
      {"no cluster ip, no ports", Svc("ClusterIP", ""), "localhost", std::nullopt, std::nullopt,
       false, false},
      // A NodePort service is reached on its node port.
      {"node port", Svc("NodePort", R"([{"protocol":"TCP","port":80,"nodePort":30080}])"),
       "localhost:30080", "http://localhost:30080", "localhost:30080", true, true},
      {"node port, no web port",
       Svc("NodePort", R"([{"protocol":"TCP","port":8080,"nodePort":30443}])"), "localhost:30443",
       std::nullopt, std::nullopt, false, true},
      {"load balancer 80", Svc("LoadBalancer", R"([{"protocol":"TCP","port":80}])"), lb + ":80",
       "http://" + lb, "*." + lb, true, true},
      {"load balancer 8080 http",
       Svc("LoadBalancer", R"([{"protocol":"TCP","port":8080,"name":"http"}])"), lb + ":8080",
       "http://" + lb + ":8080", lb + ":8080", true, true},
      {"load balancer 443",
       Svc("LoadBalancer", R"([{"protocol":"TCP","port":443,"nodePort":31443}])"), lb + ":443",
       "https://" + lb, "*." + lb, true, true},
      {"udp first",
       Svc("ClusterIP", R"([{"protocol":"UDP","port":53},{"protocol":"TCP","port":443}])",
           "10.0.0.1"),
       "10.0.0.1:53", "https://10.0.0.1", "10.0.0.1", true, false},
      {"https app protocol wins",
       Svc("ClusterIP",
           R"([{"protocol":"TCP","port":8080,"appProtocol":"http"},)"
           R"({"protocol":"TCP","port":8443,"appProtocol":"https"}])",
           "10.0.0.1"),
       "10.0.0.1:8080", "https://10.0.0.1:8443", "10.0.0.1:8443", true, false},
      {"no protocol", Svc("ClusterIP", R"([{"port":80}])", "10.0.0.1"), "10.0.0.1:80", std::nullopt,
       std::nullopt, false, false},
      // A port named "https" is opened over https.
      {"named https",
       Svc("ClusterIP", R"([{"protocol":"TCP","port":8443,"name":"https"}])", "10.0.0.1"),
       "10.0.0.1:8443", "https://10.0.0.1:8443", "10.0.0.1:8443", true, false},
      {"external name", Svc("ExternalName", R"([{"protocol":"TCP","port":80}])"), "localhost:80",
       "http://localhost", "localhost", false, false},
      // A headless service has no address of its own.
      {"headless", Svc("ClusterIP", R"([{"protocol":"TCP","port":80}])", "None"), "", std::nullopt,
       std::nullopt, false, false},
      {"unknown type kept", Svc("Headless", R"([{"protocol":"TCP","port":80}])", "10.0.0.3"),
       "10.0.0.3:80", "http://10.0.0.3", "10.0.0.3", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.s.address(), c.address);
    EXPECT_EQ(c.s.webURL(), c.url);
    EXPECT_EQ(c.s.webURLLabel(), c.label);
    EXPECT_EQ(c.s.isWebService(), c.web);
    EXPECT_EQ(c.s.isExposedOnHost(), c.exposed);
  }
  // The port itself qualifies; it is the ExternalName type that keeps such a service from counting
  // as a web service.
  EXPECT_TRUE(Svc("ExternalName", R"([{"protocol":"TCP","port":80}])").hasWebPort());
}

TEST(K8sServices, DecodingEdgeCases) {
  K8SService s;
  // The service type has no default when reading: an empty spec fails.
  EXPECT_FALSE(Read(R"({"metadata":{"name":"s","namespace":"n","uid":"u",)"
                    R"("creationTimestamp":"2023-09-22T10:11:12Z"},"spec":{},"status":{}})",
                    s));
  EXPECT_FALSE(Read(R"({"metadata":{"name":"s","namespace":"n","uid":"u",)"
                    R"("creationTimestamp":"2023-09-22T10:11:12Z"},)"
                    R"("spec":{"type":"ClusterIP","ports":[{"protocol":"TCP"}]},"status":{}})",
                    s));
  // Identity covers protocol and port alone, so a differing name and node port leave it at
  // "TCP-80", while equality still tells the two apart.
  K8SServicePort p{.name = "a", .proto = "TCP", .port = 80, .nodePort = 1};
  K8SServicePort q{.name = "b", .proto = "TCP", .port = 80};
  EXPECT_EQ(p.identity(), q.identity());
  EXPECT_EQ(p.identity(), "TCP-80");
  EXPECT_NE(p, q);
}

}  // namespace
}  // namespace app::k8s
