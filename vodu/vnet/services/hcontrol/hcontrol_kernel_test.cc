// Host control with the Linux kernel as the guest: a Go net/rpc client (gopeer/hcclient.go, the
// guest agent's view of every record) in a guest namespace calls every method on
// 198.19.248.201:8300; forwards it starts carry traffic; the refusals the guest meets; two calls
// on one connection answered out of order.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/http/socket.h"
#include "nlohmann/json.hpp"
#include "tests/guestlink/guest_link.h"
#include "vodu/fsnotify/fsnotify.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vnet/bridge/fake_swext.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/services/hcontrol/gob/gopeer/gopeer.h"
#include "vodu/vnet/services/hcontrol/hcontrol.h"
#include "vodu/vnet/testutil/shell.h"

namespace vodu::vnet::services::hcsrv {
namespace {

namespace addr = pellitonaddr;
using namespace std::chrono_literals;
using json = nlohmann::json;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;

class HcontrolKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = gopeer::BuildGo(TAMS_GOPEER_DIR "/hcclient.go", "hcclient");
    // Only kUnavailable skips the test; any other build error falls through to the assertion, so a
    // client that no longer compiles shows up as a failure.
    if (!exe && exe.error().Is(base::ErrorKind::kUnavailable)) {
      GTEST_SKIP() << exe.error().message();
    }
    ASSERT_TRUE(exe) << exe.error().message();
    client_ = *exe;
    auto ns = GuestNamespace::Create({.mtu = 1500,
                                      .vnet_header = false,
                                      .stack_mac = addr::kGatewayMAC,
                                      .guest_mac = addr::kGuestMAC,
                                      .static_neighbours = false});
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    // Only the forward test runs socat, but the check sits in the fixture, so a machine without it
    // skips both tests.
    if (ns->Exec("sh -c 'command -v socat >/dev/null'") != 0) GTEST_SKIP() << "socat missing";
    NetworkOptions with_bridges;
    with_bridges.bridges.swext = swext_;
    with_bridges.bridges.bridge_setting = [] { return true; };
    // An empty routing table: no route of this machine conflicts with the bridges' subnets.
    with_bridges.bridges.routing_table = [] {
      return base::Result<std::vector<bridge::RouteMessage>>(std::vector<bridge::RouteMessage>{});
    };
    // The MTU of 1500 is the same value the guest namespace was created with; change both
    // together.
    auto st = StartUnixgramPair(1500, std::move(with_bridges));
    ASSERT_TRUE(st) << st.error().message();
    net_ = std::move(st->network);
    // Each pass makes one datagram pair: the network takes sv[1], and the fixture keeps sv[0] open
    // so the network's end still has a peer. There are two pairs, as many as the bridges the
    // method table adds.
    for (int i = 0; i < 2; i++) {
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
      bridge_guest_ends_.emplace_back(sv[0]);
      ASSERT_TRUE(net_->Bridges().AddHostBridgeFd(base::UniqueFd(sv[1])));
    }
    // The namespace moves into the link here, so from now on it is reached through gl_->ns().
    gl_ = std::make_unique<GuestLink>(std::move(*ns), std::move(st->vm_end));
    run_dir_ = home_.path() + "/run";
    ASSERT_EQ(system(("mkdir -p " + run_dir_ + " " + home_.path() + "/.tamsider/ssh " +
                      home_.path() + "/.tamsider/config")
                         .c_str()),
              0);
    // The key file ends with a newline, while the GetSSHAuthorizedKeys row expects the same text
    // without it.
    vodu::testutil::WriteFile(home_.path() + "/.tamsider/ssh/id_ed25519.pub",
                              "ssh-ed25519 AAAAtest\n");
    // Section "user" and key "name" join with a dot, so the GetGitConfig row expects "user.name"
    // with the value "Test User".
    vodu::testutil::WriteFile(home_.path() + "/.gitconfig", "[user]\n\tname = Test User\n");
    Options o;
    o.run_dir = run_dir_;
    // The GetTimezone row expects "Asia/Tokyo", the part of the link's target after
    // /usr/share/zoneinfo/, so the answer does not depend on this machine's own zone.
    o.localtime = home_.path() + "/localtime";
    (void)symlink("/usr/share/zoneinfo/Asia/Tokyo", o.localtime.c_str());
    // A notification titled "slow" takes 500 ms, long enough for a Ping on the same connection to
    // be answered first. No row of the method table uses that title; the delay serves the
    // "overlap" entry.
    o.notify = [](const uitypes::Notification& n) -> base::Status {
      if (n.Title == "slow") std::this_thread::sleep_for(500ms);
      return base::Ok();
    };
    o.post_ui_event = [](const uitypes::UIEvent&) {};
    o.post_ui_event_raw = [](const std::string&) {};
    o.extra_ca_certs = [] {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{"PEM"});
    };
    // The three values are SshConfig, Env and Preferred in that order, as the GetSSHAgentSockets
    // row spells them out.
    o.agent_sockets = [] { return sshagent::AgentSockets{"", "/env.sock", "/env.sock"}; };
    o.nfs.may_mount = [] { return false; };
    // The mount point lies in the temporary home, away from the user's own folders. SetNfsPort is
    // not called in this fixture, and the OnNfsReady row expects the error for that state.
    o.nfs.mountpoint = home_.path() + "/Tamsider";
    (void)mkdir(o.nfs.mountpoint.c_str(), 0755);
    auto hc = ListenHcontrol(*net_, addr::Services2IP4(), std::move(o));
    ASSERT_TRUE(hc) << hc.error().message();
    hc_ = std::move(*hc);
    fsnotify::VmNotifier::Options no;
    no.events = &events_;
    notifier_ = std::make_shared<fsnotify::VmNotifier>(std::move(no));
    hc_->SetVmNotifier(notifier_);
  }
  // GoogleTest runs TearDown even after SetUp skipped or failed, so hc_ and net_ may still be null
  // here. The server closes first because the network must outlive it.
  void TearDown() override {
    if (hc_) hc_->Close();
    if (net_) net_->Close();
    gl_.reset();
  }

  // Runs the Go client with `calls` in the guest namespace; its output lines as JSON.
  std::vector<json> Client(const json& calls) {
    // The calls travel through a file on standard input, which spares quoting JSON for the shell.
    // Standard error is merged into the output, so a crash message from the client becomes a line
    // that is not JSON and is reported below.
    const std::string in = home_.path() + "/calls.json";
    std::ofstream(in) << calls.dump();
    std::string out = testutil::Output("ip netns exec " + gl_->ns().name() + " " + client_ +
                                       " 198.19.248.201:8300 < " + in + " 2>&1");
    std::vector<json> lines;
    size_t at = 0;
    while (at < out.size()) {
      size_t nl = out.find('\n', at);
      std::string line = out.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      // A last line without a newline still counts: for "{}\n{}" the first pass finds the newline
      // at 2 and moves to 3, the second finds none, takes the rest and moves to 5, the end.
      at = nl == std::string::npos ? out.size() : nl + 1;
      // With exceptions turned off, a parse error gives a discarded value. An empty line is
      // discarded as well and fails the test.
      json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "client said: " << line;
        continue;
      }
      lines.push_back(std::move(j));
    }
    return lines;
  }

  vodu::testutil::TempDir home_;
  // The initializer reads home_, so home_ must stay declared above this member.
  vodu::testutil::ScopedEnv home_env_{"HOME", home_.path()};
  std::string client_, run_dir_;
  // Shared with the network's bridge options, so the test can look at the recorded calls and
  // router slots after the guest has made its requests.
  std::shared_ptr<bridge::FakeSwext> swext_ = std::make_shared<bridge::FakeSwext>();
  std::vector<base::UniqueFd> bridge_guest_ends_;
  // Declared before hc_: members are destroyed in reverse order, so the server goes before the
  // network.
  std::unique_ptr<Network> net_;
  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<HcontrolServer> hc_;
  base::Queue<std::string> events_{0};
  std::shared_ptr<fsnotify::VmNotifier> notifier_;
};

// The rows go out as one batch and depend on their order. Two AddFsnotifyRef calls allow two
// removals and the third fails. The bridges get 0 and 1; removing the second with its subnet but
// no gateway matches nothing, so bridge 1 is left for ClearDockerState to drop.
TEST_F(HcontrolKernelTest, GoClientCallsEveryMethod) {
  passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  std::string gecos = pw->pw_gecos ? pw->pw_gecos : "";
  // Keeps the text before the first comma: "Test User,Room 1" gives "Test User". Without a comma,
  // find returns npos and the whole field stays.
  gecos = gecos.substr(0, gecos.find(','));
  const json user = {{"Uid", pw->pw_uid},
                     {"Gid", pw->pw_gid},
                     {"Username", pw->pw_name},
                     {"Name", gecos},
                     {"HomeDir", pw->pw_dir},
                     // the service's SSH folder, under $HOME (not the account's home)
                     {"SshDir", home_.path() + "/.tamsider/ssh"}};
  const json none = json::object();
  struct Row {
    std::string method;
    json arg;
    json reply;         // null: an error is expected
    std::string error;  // the error text, or its beginning when it ends with a space
  } rows[] = {
      {"Ping", nullptr, none, ""},
      {"GetUser", nullptr, user, ""},
      {"GetTimezone", nullptr, "Asia/Tokyo", ""},
      {"GetSSHAuthorizedKeys", nullptr, "ssh-ed25519 AAAAtest", ""},
      {"GetSSHAgentSockets",
       nullptr,
       {{"SshConfig", ""}, {"Env", "/env.sock"}, {"Preferred", "/env.sock"}},
       ""},
      {"GetGitConfig", nullptr, {{"user.name", "Test User"}}, ""},
      {"GetDockerMachineConfig",
       nullptr,
       {{"DockerDaemonConfig", ""}, {"K8sEnable", false}, {"K8sExposeServices", false}},
       ""},
      {"GetDockerMachineConfig",
       nullptr,
       {{"DockerDaemonConfig", "{}"}, {"K8sEnable", false}, {"K8sExposeServices", false}},
       ""},
      {"GetExtraCaCertificates", nullptr, {"PEM"}, ""},
      {"GetInitConfig", nullptr, none, ""},
      {"Notify", {{"Title", "t"}, {"URL", "https://example.invalid/"}}, none, ""},
      {"Notify",
       {{"Title", "t"}, {"URL", "javascript:alert(1)"}},
       nullptr,
       "notification URL scheme not allowed: javascript"},
      {"OnUIEvent", "{\"vodu\":null,\"rada\":null,\"docker\":null,\"k8s\":null}", none, ""},
      {"OnUIEvent", "{\"vodu\":[]}", nullptr, "invalid UI event: "},
      {"AddFsnotifyRef", "/Users/a/src", none, ""},
      {"AddFsnotifyRef", "/Users/a/src", none, ""},
      {"RemoveFsnotifyRef", "/Users/a/src", none, ""},
      {"RemoveFsnotifyRef", "/Users/a/src", none, ""},
      {"RemoveFsnotifyRef", "/Users/a/src", nullptr, "path not tracked in hcontrol: /Users/a/src"},
      // Docker networks become VLAN bridges (on the recording stand-in for the native bridge):
      // the Go records' binary prefixes and addresses, both families.
      {"AddDockerBridge",
       {{"IP4Subnet", "10.251.79.0/24"},
        {"IP4Gateway", "10.251.79.1"},
        {"IP6Subnet", "fd4e:1a2b:3c4d:6::/64"},
        {"GuestInterfaceName", "br"}},
       0,
       ""},
      {"AddDockerBridge", {{"IP4Subnet", "10.251.80.0/24"}, {"IP4Gateway", "10.251.80.1"}}, 1, ""},
      {"RemoveDockerBridge",
       {{"IP4Subnet", "10.251.79.0/24"},
        {"IP4Gateway", "10.251.79.1"},
        {"IP6Subnet", "fd4e:1a2b:3c4d:6::/64"}},
       0,
       ""},
      {"RemoveDockerBridge",
       {{"IP4Subnet", "10.251.80.0/24"}},
       nullptr,
       "bridge does not exist for config {IP4Subnet:10.251.80.0/24 IP4Gateway:invalid IP "
       "IP6Subnet:invalid Prefix GuestInterfaceName:}"},
      {"ClearDockerState",
       {{"Async", true}, {"ExitEvent", {{"status", 1}, {"message", "x"}}}},
       none,
       ""},
      {"OnNfsReady", nullptr, nullptr, "nfs port forward not available"},
      {"OnK8sConfigReady", "{", nullptr, "parse new config: "},
      {"StartForward",
       {{"Host", "unix:/tmp/hc-elsewhere.sock"}, {"Guest", "tcp:80"}},
       nullptr,
       "unix forward must be in the run directory " + run_dir_ + ": /tmp/hc-elsewhere.sock"},
      {"StartForward",
       {{"Host", "tcp:0.0.0.0:18080"}, {"Guest", "tcp:80"}},
       nullptr,
       "tcp forward must listen on loopback: 0.0.0.0:18080"},
      {"StopForward",
       {{"Host", "unix:" + run_dir_ + "/docker.sock"}, {"Guest", "tcp:2375"}},
       nullptr,
       "forward not found: unix:" + run_dir_ + "/docker.sock"},
      {"NoSuchMethod", nullptr, nullptr, "rpc: can't find method hc.NoSuchMethod"},
  };
  // The service's own forward, which the guest must not stop.
  ASSERT_TRUE(net_->Forwards().StartForward({"unix:" + run_dir_ + "/docker.sock", "tcp:2375"}));
  json calls = json::array();
  for (const Row& r : rows) {
    // A null arg is left out of the call object rather than sent as a JSON null.
    json c = {{"method", r.method}};
    if (!r.arg.is_null()) c["arg"] = r.arg;
    calls.push_back(c);
  }
  // This is an instruction to the client, not an RPC method. It must stay last, because the order
  // check reads got.back().
  calls.push_back({{"method", "overlap"}});
  std::vector<json> got = Client(calls);
  // Must be fatal: the loop below indexes got by row number.
  ASSERT_EQ(got.size(), calls.size());
  for (size_t i = 0; i < std::size(rows); i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.method + " " + r.arg.dump());
    EXPECT_EQ(got[i]["method"], r.method);
    if (r.reply.is_null()) {
      std::string err = got[i]["error"];
      // An expected text ending in a space is compared as a prefix, since the rest comes from a
      // parser: for "parse new config: " only the first 18 characters count.
      if (!r.error.empty() && r.error.back() == ' ') {
        EXPECT_EQ(err.substr(0, r.error.size()), r.error);
      } else {
        EXPECT_EQ(err, r.error);
      }
    } else {
      EXPECT_EQ(got[i]["error"], "");
      EXPECT_EQ(got[i]["reply"], r.reply);
    }
  }
  // The two strings form a JSON array listing the calls in the order they were answered.
  EXPECT_EQ(got.back()["reply"], json({"hc.Ping", "hc.Notify"})) << "answered out of order";
  // The asynchronous ClearDockerState dropped the bridge the guest left.
  for (int i = 0; i < 500 && !swext_->RouterSlots().empty(); i++) {
    // Waits at most 500 times 10 ms, about 5 seconds. Running out of time is not a failure by
    // itself; the check after the loop decides.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(swext_->RouterSlots().empty());
  // One for each successful AddDockerBridge row, so the failed removal and the clearing added
  // none.
  EXPECT_EQ(swext_->CallsOf("AddBridge").size(), 2u);
}

// What a connection to `path` (unix) or `port` (loopback TCP) reads first.
std::string Greeting(const std::string& unix_path, uint16_t port) {
  // An empty path selects TCP, so callers pass either a path and 0 or "" and a port. A failed dial
  // comes back as text starting with "dial: ", which lets the caller test that a forward is gone.
  base::Result<std::unique_ptr<base::http::Stream>> c =
      unix_path.empty() ? base::http::DialTcp("127.0.0.1:" + std::to_string(port))
                        : base::http::DialUnix(unix_path);
  if (!c) return "dial: " + c.error().message();
  (*c)->SetReadDeadline(base::http::Deadline::After(5s));
  std::string out;
  char buf[64];
  for (;;) {
    // A stream may deliver the greeting in pieces, so reading goes on until the peer closes. An
    // error, such as the deadline passing, also ends the loop and returns what has arrived.
    auto n = (*c)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_F(HcontrolKernelTest, ForwardsTheGuestStartsCarryTraffic) {
  // A guest service that greets every connection.
  testutil::Output("ip netns exec " + gl_->ns().name() +
                   " sh -c 'socat TCP-LISTEN:7000,fork,reuseaddr SYSTEM:\"echo hello-guest\" "
                   ">/dev/null 2>&1 & echo $! > " +
                   home_.path() + "/socat.pid'");
  // socat was started in the background and the shell returned at once; without this wait a
  // forward could dial port 7000 before anything listens there.
  ASSERT_TRUE(gl_->ns().WaitListening("tcp", 7000));
  const std::string sock = run_dir_ + "/guest.sock";
  const uint16_t port = vodu::testutil::FreeTcpPort();
  const std::string tcp = "tcp:127.0.0.1:" + std::to_string(port);
  // The third call repeats the first, so it meets the socket file that the first one created.
  std::vector<json> got = Client(json::array(
      {{{"method", "StartForward"}, {"arg", {{"Host", "unix:" + sock}, {"Guest", "tcp:7000"}}}},
       {{"method", "StartForward"}, {"arg", {{"Host", tcp}, {"Guest", "tcp:7000"}}}},
       {{"method", "StartForward"}, {"arg", {{"Host", "unix:" + sock}, {"Guest", "tcp:7000"}}}}}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["error"], "");
  EXPECT_EQ(got[1]["error"], "");
  EXPECT_EQ(got[2]["error"], "unix forward path already exists: " + sock);
  // Read after the refused duplicate, so it also shows that the refusal left the first forward
  // working.
  EXPECT_EQ(Greeting(sock, 0), "hello-guest\n");
  EXPECT_EQ(Greeting("", port), "hello-guest\n");

  // This is a new client process and so a new connection: the guest can stop forwards that an
  // earlier connection started.
  got = Client(json::array(
      {{{"method", "StopForward"}, {"arg", {{"Host", "unix:" + sock}, {"Guest", "tcp:7000"}}}},
       {{"method", "StopForward"}, {"arg", {{"Host", tcp}, {"Guest", "tcp:7000"}}}}}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["error"], "");
  EXPECT_EQ(got[1]["error"], "");
  // rfind with position 0 matches only at the start, so this means the dial itself must fail, not
  // merely return no greeting.
  EXPECT_EQ(Greeting("", port).rfind("dial: ", 0), 0u);
  EXPECT_NE(access(sock.c_str(), F_OK), 0) << "the socket file goes with the forward";
  // The background socat does not end with the shell that started it, so it is killed through the
  // process ID that shell wrote.
  auto pid = vodu::testutil::ReadFile(home_.path() + "/socat.pid");
  if (pid) (void)system(("kill " + *pid).c_str());
}

}  // namespace
}  // namespace vodu::vnet::services::hcsrv
