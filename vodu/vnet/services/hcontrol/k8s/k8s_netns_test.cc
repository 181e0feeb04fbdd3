// The relay through the virtual network: the fake API server runs in a guest namespace (the
// Linux kernel as the guest, behind the user-mode stack), listening on the guest's port 6443.
// The relay reaches it with the network's DialGuestTCP, as the service does, whatever address
// the kubeconfig names; kubectl on the merged file reaches it through a host forward of a
// loopback port to the guest's 6443, the address the kubeconfig names.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/guestlink/guest_link.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/services/hcontrol/k8s/fake_cluster.h"
#include "vodu/vnet/services/hcontrol/k8s/k8s.h"
#include "vodu/vnet/stackconn/cancel.h"
#include "vodu/vnet/stackconn/tcp.h"

namespace vodu::vnet::services::k8s {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using testing::FakeCluster;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;

// The fake server's control listener. It shares the guest namespace and the wildcard address with
// the API on 6443, so the two ports must differ.
constexpr uint16_t kControlPort = 6444;

TEST(K8sThroughTheStackTest, WatchesAndDeletesReachTheGuestsApiServer) {
  if (system("command -v openssl >/dev/null && command -v python3 >/dev/null") != 0) {
    GTEST_SKIP() << "openssl or python3 not installed";
  }
  auto ns = GuestNamespace::Create({.stack_mac = pellitonaddr::kGatewayMAC,
                                    .guest_mac = pellitonaddr::kGuestMAC,
                                    .static_neighbours = false});
  if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
  // Copied now because `*ns` is moved into the GuestLink below, while the cluster's command prefix
  // still needs the name.
  std::string ns_name = ns->name();
  base::Result<Started> st = StartUnixgramPair(1500);
  ASSERT_TRUE(st) << st.error().message();
  std::unique_ptr<Network> net = std::move(st->network);
  auto gl = std::make_unique<GuestLink>(std::move(*ns), std::move(st->vm_end));

  // Connections into the guest, as the service makes them.
  Network* n = net.get();
  // Every port asked of `dial_guest`, checked at the end. The mutex is needed because the relay's
  // watches dial from their own tasks while the test thread dials too.
  std::vector<uint16_t> dialled;
  std::mutex dialled_mu;
  // Serves both the relay and the cluster's control channel, so both cross the user-mode stack.
  // The port is recorded before the dial, so failed attempts count as well.
  auto dial_guest = [n, &dialled, &dialled_mu](
                        uint16_t port,
                        base::http::Deadline) -> base::Result<std::unique_ptr<base::http::Stream>> {
    {
      std::lock_guard<std::mutex> l(dialled_mu);
      dialled.push_back(port);
    }
    stackconn::Context ctx;
    TAMS_ASSIGN_OR_RETURN(std::unique_ptr<stackconn::TCPConn> c, n->DialGuestTCPRetry(ctx, port));
    return std::unique_ptr<base::http::Stream>(std::move(c));
  };

  // The host forward kubectl goes through.
  base::Result<HostForward*> fwd = net->Forwards().StartForward({"tcp:127.0.0.1:0", "tcp:6443"});
  ASSERT_TRUE(fwd) << fwd.error().message();
  // Port 0 lets the system choose, so the forward has to be running before the cluster is made:
  // the kubeconfig's server URL carries the chosen port.
  std::string server = "https://127.0.0.1:" + std::to_string((*fwd)->Port());

  testutil::TempDir tmp;
  {
    // The inner block destroys the relay and the cluster while the network they dial through is
    // still open.
    FakeCluster cluster(
        {.exec_prefix = {"ip", "netns", "exec", ns_name},
         .api_address = "0.0.0.0:6443",
         .control_address = "0.0.0.0:" + std::to_string(kControlPort),
         .control_dial =
             [dial_guest](base::http::Deadline d) { return dial_guest(kControlPort, d); },
         .kubeconfig_server = server});
    ASSERT_TRUE(cluster.ok()) << "the fake API server did not start in the guest";

    // Declared before `k8s` so that they outlive it: the relay may post until its destructor has
    // stopped the watches.
    std::mutex mu;
    std::condition_variable cv;
    std::vector<json> events;
    K8sState k8s({.dial = dial_guest,
                  .kube_dir = tmp.path(),
                  .post_ui_event =
                      [&](const uitypes::UIEvent& e) {
                        std::lock_guard<std::mutex> l(mu);
                        events.push_back(*e.K8s);
                        cv.notify_all();
                      },
                  .set_context = [] { return true; }});
    ASSERT_TRUE(k8s.OnK8sConfigReady(cluster.GuestKubeconfig()));
    // Looks only at the newest event, since each one carries the whole pod list. With no event yet
    // it keeps waiting, so an absent pod needs a real report: for ("web-1", false), a list holding
    // just "through-the-stack" gives found == present.
    auto await_pod = [&](const std::string& name, bool present) {
      std::unique_lock<std::mutex> l(mu);
      return cv.wait_for(l, seconds(30), [&] {
        if (events.empty()) return false;
        bool found = false;
        for (const json& p : events.back()["currentPods"]) {
          found = found || p["metadata"]["name"] == name;
        }
        return found == present;
      });
    };
    EXPECT_TRUE(await_pod("web-1", true));
    // With the pod and service watches both open, the pod added next arrives as a watch event and
    // not as part of the first list.
    cluster.AwaitWatches(2);
    cluster.AddPod("default", "through-the-stack");
    EXPECT_TRUE(await_pod("through-the-stack", true));
    if (system("command -v kubectl >/dev/null") == 0) {
      std::string out = tmp.path() + "/kubectl.out";
      // HOME and KUBECONFIG keep kubectl off the real user's files. No --context is needed because
      // `set_context` returns true, which makes the merged entry current.
      std::string cmd = "HOME=" + tmp.path() + " KUBECONFIG=" + tmp.path() +
                        "/config timeout 60 kubectl get pods -A >" + out + " 2>&1";
      EXPECT_EQ(system(cmd.c_str()), 0) << testing::Slurp(out);
      EXPECT_NE(testing::Slurp(out).find("through-the-stack"), std::string::npos)
          << testing::Slurp(out);
    }
    ASSERT_TRUE(k8s.DeletePod("default", "web-1"));
    EXPECT_TRUE(await_pod("web-1", false));
    k8s.StopWatches();
  }
  std::lock_guard<std::mutex> l(dialled_mu);
  // kubectl's connections come in through the host forward, not `dial_guest`, so they are not in
  // this list.
  for (uint16_t p : dialled) EXPECT_TRUE(p == 6443 || p == kControlPort) << p;
  // The network closes first, while the link at its other end still exists.
  net->Close();
  gl.reset();
}

}  // namespace
}  // namespace vodu::vnet::services::k8s
