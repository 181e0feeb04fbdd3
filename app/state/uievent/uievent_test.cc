#include "app/state/uievent/uievent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vodu/uitypes/uitypes.h"
#include "vodu/vmconfig/vmconfig.h"

namespace app {
namespace {

namespace ut = vodu::uitypes;

// The application's configuration record holds what the service's did.
void ExpectSameConfig(const vodu::vmconfig::VmConfig& s, const wire::VmConfig& a) {
  EXPECT_EQ(a.memoryMib, s.MemoryMiB);
  EXPECT_EQ(static_cast<int64_t>(a.cpu), s.CPU);
  EXPECT_EQ(a.rosetta, s.Rosetta);
  EXPECT_EQ(a.networkProxy, s.NetworkProxy);
  EXPECT_EQ(a.networkBridge, s.NetworkBridge);
  EXPECT_EQ(a.mountHideShared, s.MountHideShared);
  EXPECT_EQ(a.dataDir.value_or(""), s.DataDir);
  EXPECT_EQ(a.dockerSetContext, s.DockerSetContext);
  EXPECT_EQ(a.setupUseAdmin, s.SetupUseAdmin);
  EXPECT_EQ(a.k8sEnable, s.K8sEnable);
  EXPECT_EQ(a.k8sExposeServices, s.K8sExposeServices);
}

vodu::vmconfig::VmConfig SampleConfig() {
  vodu::vmconfig::VmConfig c = vodu::vmconfig::DefaultsFor(24ull << 30, 8);
  c.NetworkProxy = "http://user:secret@proxy.example:3128";
  c.DataDir = "/home/u/Tamsider data";
  c.DockerSetContext = false;
  c.SetupUseAdmin = false;
  c.K8sEnable = true;
  c.K8sExposeServices = true;
  c.MountHideShared = true;
  return c;
}

TEST(DecodeUIEvent, EveryServiceDocumentDecodesToTheSameValues) {
  {
    SCOPED_TRACE("NewDaemonEvent");
    std::string doc = ut::Encode(ut::NewDaemonEvent(4242));
    base::Result<UIEvent> e = DecodeUIEvent(doc);
    ASSERT_TRUE(e) << e.error().message() << "\n" << doc;
    ASSERT_TRUE(e->vodu);
    EXPECT_EQ(e->vodu->newDaemonPid, 4242);
    EXPECT_FALSE(e->vodu->stateReady);
    EXPECT_FALSE(e->vodu->vmConfig);
    EXPECT_FALSE(e->rada || e->docker || e->k8s);
  }
  for (bool ready : {true, false}) {
    SCOPED_TRACE(ready ? "StateReadyEvent" : "ConfigChangedEvent");
    vodu::vmconfig::VmConfig c = SampleConfig();
    ut::UIEvent sent = ready ? ut::StateReadyEvent(c) : ut::ConfigChangedEvent(c);
    std::string doc = ut::Encode(sent);
    base::Result<UIEvent> e = DecodeUIEvent(doc);
    ASSERT_TRUE(e) << e.error().message() << "\n" << doc;
    ASSERT_TRUE(e->vodu);
    EXPECT_EQ(e->vodu->stateReady, sent.Vodu->StateReady);
    EXPECT_EQ(e->vodu->newDaemonPid, sent.Vodu->NewDaemonPid);
    ASSERT_TRUE(e->vodu->vmConfig);
    // The service sends its configuration redacted: the proxy password never arrives.
    ExpectSameConfig(sent.Vodu->VmConfig->Redacted(), *e->vodu->vmConfig);
    EXPECT_EQ(e->vodu->vmConfig->networkProxy.find("secret"), std::string::npos);
  }
  {
    SCOPED_TRACE("DockerExitedEvent");
    std::string doc = ut::Encode(ut::DockerExitedEvent(137, "engine died"));
    base::Result<UIEvent> e = DecodeUIEvent(doc);
    ASSERT_TRUE(e) << e.error().message() << "\n" << doc;
    ASSERT_TRUE(e->docker && e->docker->exited);
    EXPECT_EQ(e->docker->exited->status, 137);
    EXPECT_EQ(e->docker->exited->message, "engine died");
    EXPECT_FALSE(e->docker->currentContainers);
    // An empty message is left out by the service and reads as none.
    base::Result<UIEvent> quiet = DecodeUIEvent(ut::Encode(ut::DockerExitedEvent(0, "")));
    ASSERT_TRUE(quiet);
    EXPECT_FALSE(quiet->docker->exited->message);
  }
}

constexpr char kMachine[] =
    R"({"id":"m1","name":"ubuntu","image":{"distro":"ubuntu","version":"lunar","arch":"amd64",)"
    R"("variant":""},"config":{"isolated":false},"builtin":false,"state":"running"})";

constexpr char kPod[] =
    R"({"metadata":{"name":"web-0","namespace":"default","uid":"u1",)"
    R"("creationTimestamp":"2023-09-22T10:11:12Z","labels":{"app_name":"web"}},)"
    R"("spec":{"nodeName":"tams"},"status":{"phase":"Running"}})";

struct Case {
  const char* name;
  std::string doc;
  bool ok;
};

TEST(DecodeUIEvent, EdgeCasesOfTheDocument) {
  const Case cases[] = {
      {"empty object", "{}", true},
      {"all members null", R"({"vodu":null,"rada":null,"docker":null,"k8s":null})", true},
      {"vodu without stateReady", R"({"vodu":{"newDaemonPid":5}})", false},
      {"vodu with stateReady false", R"({"vodu":{"newDaemonPid":5,"stateReady":false}})", true},
      {"stateReady null", R"({"vodu":{"stateReady":null}})", false},
      {"stateReady of the wrong type", R"({"vodu":{"stateReady":1}})", false},
      {"snake-case keys", R"({"vodu":{"new_daemon_pid":5,"state_ready":true}})", true},
      {"k8s without stopped", R"({"k8s":{"currentPods":[]}})", false},
      {"k8s with stopped", R"({"k8s":{"stopped":true}})", true},
      {"exited without status", R"({"docker":{"exited":{"message":"x"}}})", false},
      {"unknown keys at every level",
       std::string(R"({"extra":1,"rada":{"more":[1],"currentMachines":[)") + kMachine +
           R"(]},"vodu":{"stateReady":true,"x":{}}})",
       true},
      {"machine without builtin",
       R"({"rada":{"currentMachines":[{"id":"m","name":"n","image":{"distro":"d","version":"v",)"
       R"("arch":"a","variant":""},"config":{"isolated":true},"state":"running"}]}})",
       false},
      {"machine state outside the six",
       std::string(R"({"rada":{"currentMachines":[)") +
           std::string(kMachine).replace(std::string(kMachine).find("running"), 7, "paused") +
           "]}}",
       false},
      {"pod date with whole seconds",
       std::string(R"({"k8s":{"stopped":false,"currentPods":[)") + kPod + "]}}", true},
      {"pod date with fractional seconds",
       std::string(R"({"k8s":{"stopped":false,"currentPods":[)") +
           std::string(kPod).replace(std::string(kPod).find("12Z"), 3, "12.5Z") + "]}}",
       false},
      {"pod without creationTimestamp",
       R"({"k8s":{"stopped":false,"currentPods":[{"metadata":{"name":"a","namespace":"b",)"
       R"("uid":"c"},"spec":{},"status":{"phase":"Pending"}}]}})",
       false},
      {"a top level that is no object", "[]", false},
      {"not JSON", "{\"vodu\":", false},
      {"a negative pid", R"({"vodu":{"newDaemonPid":-1,"stateReady":true}})", true},
      {"a pid beyond 64 bits",
       R"({"vodu":{"newDaemonPid":18446744073709551616,"stateReady":true}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<UIEvent> e = DecodeUIEvent(c.doc);
    EXPECT_EQ(static_cast<bool>(e), c.ok) << (e ? "decoded" : e.error().message());
    if (!e) {
      EXPECT_EQ(e.error().kind(), base::ErrorKind::kProtocol);
    }
  }
}

TEST(DecodeUIEvent, NullAndMissingMembersAreTheSame) {
  base::Result<UIEvent> a = DecodeUIEvent(R"({"docker":null})");
  base::Result<UIEvent> b = DecodeUIEvent("{}");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_FALSE(a->docker);
}

TEST(DecodeUIEvent, SnakeCaseKeysReadAsTheirCamelCaseFields) {
  base::Result<UIEvent> e = DecodeUIEvent(R"({"vodu":{"new_daemon_pid":77,"state_ready":true}})");
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->vodu->newDaemonPid, 77);
  EXPECT_TRUE(e->vodu->stateReady);
}

TEST(DecodeUIEvent, MapKeysAreNeverConverted) {
  std::string doc = std::string(R"({"k8s":{"stopped":false,"current_pods":[)") + kPod + "]}}";
  base::Result<UIEvent> e = DecodeUIEvent(doc);
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_TRUE(e->k8s->currentPods);
  const auto& labels = *(*e->k8s->currentPods)[0].metadata.labels;
  EXPECT_EQ(labels.count("app_name"), 1u);
  EXPECT_EQ(labels.count("appName"), 0u);
}

TEST(DecodeUIEvent, ErrorsNameTheFieldThatFailed) {
  base::Result<UIEvent> e = DecodeUIEvent(R"({"k8s":{"currentPods":[]}})");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("stopped"), std::string::npos) << e.error().message();
  e = DecodeUIEvent(std::string(R"({"k8s":{"stopped":false,"currentPods":[)") +
                    std::string(kPod).replace(std::string(kPod).find("12Z"), 3, "12.5Z") + "]}}");
  ASSERT_FALSE(e);
  EXPECT_NE(e.error().message().find("creationTimestamp"), std::string::npos)
      << e.error().message();
}

TEST(DecodeUIEvent, RefusesDocumentsBeyondItsLimits) {
  std::string deep(100000, '[');
  base::Result<UIEvent> e = DecodeUIEvent("{\"vodu\":" + deep);
  EXPECT_FALSE(e);
  std::string nested = "{\"extra\":" + std::string(600, '[') + std::string(600, ']') + "}";
  EXPECT_FALSE(DecodeUIEvent(nested));
}

// A document with n pods and n machines whose pod `bad` (if any) has a fractional date.
std::string LongDocument(int n, int bad) {
  std::string pods, machines;
  for (int i = 0; i < n; ++i) {
    std::string pod = kPod;
    pod.replace(pod.find("web-0"), 5, "web-" + std::to_string(i) + ",]}\\\"");
    if (i == bad) pod.replace(pod.find("12Z"), 3, "12.5Z");
    pods += (i ? "," : "") + pod;
    machines += (i ? "," : "") + std::string(kMachine);
  }
  return R"({"rada":{"currentMachines":[)" + machines +
         R"(]},"k8s":{"stopped":false,"current_pods":[)" + pods + "]}}";
}

TEST(DecodeUIEvent, ListsReadOnThePoolAsOnOneThread) {
  // The pool with parts of a few elements, of one element, and as DecodeUIEvent cuts them
  // (these lists are shorter than one part: read in place).
  const base::jsonfield::ParallelOptions on_pool[] = {
      {&UIEventDecodePool(), 1}, {&UIEventDecodePool(), 600}, {&UIEventDecodePool(), 1u << 30}};
  for (int bad : {-1, 0, 57, 199}) {
    SCOPED_TRACE("bad pod " + std::to_string(bad));
    const std::string doc = LongDocument(200, bad);
    base::Result<UIEvent> alone = DecodeUIEvent(doc, {});
    EXPECT_EQ(static_cast<bool>(alone), bad < 0);
    for (const base::jsonfield::ParallelOptions& o : on_pool) {
      base::Result<UIEvent> split = DecodeUIEvent(doc, o);
      ASSERT_EQ(static_cast<bool>(split), static_cast<bool>(alone));
      if (alone) {
        EXPECT_EQ(*split, *alone);
        ASSERT_EQ(split->k8s->currentPods->size(), 200u);
        EXPECT_EQ((*split->k8s->currentPods)[199].metadata.name, "web-199,]}\"");
        EXPECT_EQ(split->rada->currentMachines->size(), 200u);
      } else {
        // The error of a bad part is the whole document's, with its path.
        EXPECT_EQ(split.error().message(), alone.error().message());
        EXPECT_NE(split.error().message().find("currentPods[" + std::to_string(bad) +
                                               "].metadata.creationTimestamp"),
                  std::string::npos)
            << split.error().message();
      }
    }
    base::Result<UIEvent> usual = DecodeUIEvent(doc);
    ASSERT_EQ(static_cast<bool>(usual), static_cast<bool>(alone));
    if (alone) {
      EXPECT_EQ(*usual, *alone);
    }
  }
  // Several readers share the pool at once.
  const std::string doc = LongDocument(300, -1);
  base::Result<UIEvent> want = DecodeUIEvent(doc, {});
  ASSERT_TRUE(want);
  std::vector<std::thread> readers;
  std::atomic<int> same{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        base::Result<UIEvent> got = DecodeUIEvent(doc, {&UIEventDecodePool(), 100});
        if (got && *got == *want) same.fetch_add(1);
      }
    });
  }
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(same.load(), 20);
}

}  // namespace
}  // namespace app
