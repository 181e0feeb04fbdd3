// Host control over the virtual network with a second user-mode stack as the guest: the RPC
// framing (out-of-order answers, bad gob ending one connection), the query methods on files of a
// temporary home, the refusals the guest meets, and the watch-reference bookkeeping.
#include "vodu/vnet/services/hcontrol/hcontrol.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/log.h"
#include "pkg/tcpip/header/eth.h"
#include "vodu/coredir/coredir.h"
#include "vodu/fsnotify/fsnotify.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vnet/bridge/fake_swext.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/services/hcontrol/gob/rpc.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/testutil/guest_stack.h"

namespace vodu::vnet::services::hcsrv {
namespace {

namespace tcpip = pkg::tcpip;
using gob::Value;
using namespace std::chrono_literals;

Value Str(std::string s) { return Value::String(std::move(s)); }
Value None() { return Value(records::None()); }
// Fields are given by position, host first and guest second, in the order the ForwardSpec record
// type lists them.
Value Spec(std::string host, std::string guest) {
  return Value::Struct(records::ForwardSpec(), {Str(std::move(host)), Str(std::move(guest))});
}

// Each test gets a whole network in one process: the host side in net_ with the server on it, and
// guest_ as the machine that dials in. Callbacks the server would aim at the application append to
// the vectors below instead, where the tests read them back.
class HcontrolTest : public ::testing::Test {
 protected:
  // The order matters: the network must exist before the guest can take the VM end of its link,
  // and the server needs the network to listen on. The watch notifier is attached last, through
  // SetVmNotifier.
  void SetUp() override {
    base::DefaultLogger().SetSink(sink_);
    // The bridges get a fake switch extension in place of the real one, so the tests can ask
    // swext_ which router slots and bridges are in use.
    NetworkOptions with_bridges;
    with_bridges.bridges.swext = swext_;
    with_bridges.bridges.bridge_setting = [] { return true; };
    // An empty routing table: no route of this machine conflicts with the bridges' subnets.
    with_bridges.bridges.routing_table = [] {
      return base::Result<std::vector<bridge::RouteMessage>>(std::vector<bridge::RouteMessage>{});
    };
    base::Result<Started> st = StartUnixgramPair(1500, std::move(with_bridges));
    ASSERT_TRUE(st) << st.error().message();
    net_ = std::move(st->network);
    // The machine bridge's link and the VLAN router's, as the VM's network hands them over.
    for (int i = 0; i < 2; i++) {
      // Each round makes one datagram pair: sv[1] goes to the network as the link, sv[0] stays in
      // bridge_guest_ends_ so that the link's peer remains open for the whole test.
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
      bridge_guest_ends_.emplace_back(sv[0]);
      ASSERT_TRUE(net_->Bridges().AddHostBridgeFd(base::UniqueFd(sv[1])));
    }
    guest_ = std::make_unique<testutil::GuestStack>(std::move(st->vm_end));
    // Every path in these options lies below the temporary home, so no test touches the machine's
    // own time zone link or run directory.
    Options o;
    o.localtime = home_.path() + "/localtime";
    o.run_dir = home_.path() + "/run";
    ASSERT_EQ(mkdir(o.run_dir.c_str(), 0700), 0);
    o.notify = [this](const uitypes::Notification& n) -> base::Status {
      // A notification titled "slow" holds its answer back for 400 ms, which lets calls sent after
      // it overtake it. The wait comes before the lock, so other callbacks are not held up
      // meanwhile.
      if (n.Title == "slow") std::this_thread::sleep_for(400ms);
      base::MutexLock l(&mu_);
      notified_.push_back(n.Title + "|" + n.URL);
      return base::Ok();
    };
    o.post_ui_event = [this](const uitypes::UIEvent& e) {
      base::MutexLock l(&mu_);
      // The event is encoded again so that both event callbacks leave the same kind of entry, JSON
      // text, in events_.
      events_.push_back(uitypes::Encode(e));
    };
    o.post_ui_event_raw = [this](const std::string& s) {
      base::MutexLock l(&mu_);
      events_.push_back(s);
    };
    o.extra_ca_certs = [] {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{"PEM1", "PEM2"});
    };
    // Three sockets, with the configured one repeated as the preferred one; the query test checks
    // that they arrive under the right field names.
    o.agent_sockets = [] { return sshagent::AgentSockets{"/cfg.sock", "/env.sock", "/cfg.sock"}; };
    o.nfs.may_mount = [] { return false; };
    o.nfs.mountpoint = home_.path() + "/Tamsider";
    (void)mkdir(o.nfs.mountpoint.c_str(), 0755);
    // Copied now because the options are moved into the server on the next line, and the
    // forwarding test needs the directory to build its paths and messages.
    run_dir_ = o.run_dir;
    auto hc = ListenHcontrol(*net_, pellitonaddr::Services2IP4(), std::move(o));
    ASSERT_TRUE(hc) << hc.error().message();
    hc_ = std::move(*hc);
    fsnotify::VmNotifier::Options no;
    no.update_paths = [this](const std::vector<std::string>& p) -> base::Status {
      base::MutexLock l(&mu_);
      // With refuse_without_ set, a path list that lacks that path is refused, which imitates a
      // stream that breaks at one chosen step of a clear. Empty means that every list is accepted.
      if (!refuse_without_.empty() && std::find(p.begin(), p.end(), refuse_without_) == p.end()) {
        return base::Error(base::ErrorKind::kUnavailable, "stream gone");
      }
      // Reached only for an accepted list, so watched_ holds the last list that went through and
      // not one that was refused.
      watched_ = p;
      return base::Ok();
    };
    no.events = &events_q_;
    notifier_ = std::make_shared<fsnotify::VmNotifier>(std::move(no));
    hc_->SetVmNotifier(notifier_);
  }
  // The server closes first, while the network it listens on still exists; then the guest goes,
  // then the network. The log sink is taken off last, so messages from the shutdown still land in
  // it. The null checks cover a SetUp that stopped halfway.
  void TearDown() override {
    if (hc_) hc_->Close();
    guest_.reset();
    if (net_) net_->Close();
    base::DefaultLogger().SetSink(nullptr);
  }

  // The connection starts in the guest's stack, not on the host, so it crosses the virtual link as
  // a real guest's would. The five seconds run on the guest stack's own clock.
  base::Result<std::unique_ptr<stackconn::TCPConn>> Dial() {
    stackconn::Context ctx(guest_->get()->GetClock(), std::chrono::seconds(5));
    return stackconn::DialContextTCP(
        ctx, guest_->get(), tcpip::FullAddress{1, pellitonaddr::Services2IP4(), kHcontrolPort},
        tcpip::header::IPv4ProtocolNumber);
  }

  // The text of a reply or error for compact expectations.
  static std::string Text(const base::Result<Value>& r) {
    // Errors and values share one string form, so a table can hold either as its expected text. An
    // error reads "error: " and its message.
    if (!r) return "error: " + r.error().message();
    switch (r->kind()) {
      case gob::Kind::kString:
        return r->AsString();
      case gob::Kind::kInt:
        return std::to_string(r->AsInt());
      case gob::Kind::kStruct: {
        std::string out = r->type()->name + "{";
        // A struct value may carry no elements at all although its type has fields; it then prints
        // as the bare name and braces, such as "DockerExitInfo{}", and the loop must not index
        // into it.
        if (!r->Elems().empty()) {
          for (size_t i = 0; i < r->Elems().size(); i++) {
            const Value& f = r->Elems()[i];
            // Only string, bool and int fields are handled here; a struct with a nested record
            // needs another way of checking.
            out += (i ? " " : "") + r->type()->fields[i].name + "=" +
                   (f.kind() == gob::Kind::kString ? f.AsString()
                    : f.kind() == gob::Kind::kBool ? (f.AsBool() ? "true" : "false")
                                                   : std::to_string(f.AsInt()));
          }
        }
        return out + "}";
      }
      case gob::Kind::kSlice: {
        std::string out;
        for (const Value& e : r->Elems()) out += "[" + e.AsString() + "]";
        return out;
      }
      case gob::Kind::kMap: {
        std::string out;
        // Each entry ends in a semicolon, and so does the whole text. A value may hold a semicolon
        // itself, as the url in the git configuration case does.
        for (const auto& [k, v] : r->Entries()) out += k.AsString() + "=" + v.AsString() + ";";
        return out;
      }
      default:
        return "?";
    }
  }
  // Calls the method on the server object directly, without connection or gob framing, so a
  // failure here points at the method and not at the transport.
  std::string Run(const std::string& method, const Value& arg) {
    return Text(hc_->Call("hc." + method, arg));
  }

  vodu::testutil::TempDir home_;
  // The initializer reads home_.path(), so home_ must stay declared before this member.
  vodu::testutil::ScopedEnv home_env_{"HOME", home_.path()};
  std::shared_ptr<bridge::FakeSwext> swext_ = std::make_shared<bridge::FakeSwext>();
  // Held only to keep the descriptors open; nothing reads from or writes to them.
  std::vector<base::UniqueFd> bridge_guest_ends_;
  std::shared_ptr<base::MemoryLogSink> sink_ = std::make_shared<base::MemoryLogSink>();
  std::unique_ptr<Network> net_;
  std::unique_ptr<testutil::GuestStack> guest_;
  std::unique_ptr<HcontrolServer> hc_;
  std::shared_ptr<fsnotify::VmNotifier> notifier_;
  base::Queue<std::string> events_q_{0};
  std::string run_dir_;
  // The callbacks take this lock because RPC calls are answered concurrently, so they can run
  // while the test's own thread reads the vectors.
  base::Mutex mu_;
  std::vector<std::string> notified_ TAMS_GUARDED_BY(mu_);
  std::vector<std::string> events_ TAMS_GUARDED_BY(mu_);
  std::vector<std::string> watched_ TAMS_GUARDED_BY(mu_);
  std::string refuse_without_ TAMS_GUARDED_BY(mu_);
};

// Two connections are open at once: one is broken with bytes that are not gob, the other then
// sends six calls and must still get all six answers. Answers are matched to calls by sequence
// number, since their order is not fixed.
TEST_F(HcontrolTest, RpcAnswersOutOfOrderAndBadGobEndsOnlyItsConnection) {
  auto bad = Dial();
  ASSERT_TRUE(bad) << bad.error().message();
  auto good = Dial();
  ASSERT_TRUE(good) << good.error().message();

  // Garbage where a gob stream belongs: the server closes that connection.
  ASSERT_TRUE((*bad)->Write(std::string("\x05\xff\x81\x07\x07\x07", 6)));
  (*bad)->SetReadDeadline(base::http::Deadline::After(5s));
  char c;
  auto r = (*bad)->Read(&c, 1);
  // The end may show as a read error or as a read of zero bytes; both count.
  EXPECT_TRUE(!r || *r == 0) << "the bad connection ends";

  // One encoder serves the whole connection: gob sends a type's definition once per stream, so
  // later messages rely on what earlier ones defined.
  gob::Encoder enc;
  std::string out;
  // A request is two gob messages, the header with method and sequence number and then the
  // argument. An argument must follow even for a method that does not exist.
  auto call = [&](const std::string& m, uint64_t seq, const Value& arg) {
    out += *enc.Encode(gob::ToValue(gob::RequestHeader{m, seq}));
    out += *enc.Encode(arg);
  };
  // The slow call goes first, so if the server answered strictly in order, sequence number 1 would
  // come back first and the order check below would fail.
  call("hc.Notify", 1,
       Value::Struct(records::Notification(), {Str("slow"), Str(""), Str(""), Value::Bool(false),
                                               Str("https://example.invalid/")}));
  call("hc.Ping", 2, None());
  call("hc.Nope", 3, None());
  call("Nope", 4, None());
  call("x.Ping", 5, None());
  call("hc.GetTimezone", 6, Value::Int(3));  // an argument of the wrong type
  // All six requests travel in one write, so the server has the later ones at hand while the first
  // still sleeps.
  ASSERT_TRUE((*good)->Write(out));
  gob::Decoder dec;
  gob::MessageReader in(**good, dec);
  (*good)->SetReadDeadline(base::http::Deadline::After(10s));
  std::map<uint64_t, std::string> errors;
  std::vector<uint64_t> order;
  // Each answer is a header and a body. The body is read and dropped even when the header carries
  // an error, or the next round would take it for a header.
  for (int i = 0; i < 6; i++) {
    auto h = in.Next();
    ASSERT_TRUE(h) << h.error().message();
    auto rh = gob::ToResponse(*h);
    ASSERT_TRUE(rh);
    ASSERT_TRUE(in.Next());
    order.push_back(rh->Seq);
    errors[rh->Seq] = rh->Error;
  }
  // Only the last place is checked; the five quick calls may finish in any order among themselves.
  EXPECT_EQ(order.back(), 1u) << "the slow call answers last";
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(errors[2], "");
  EXPECT_EQ(errors[3], "rpc: can't find method hc.Nope");
  EXPECT_EQ(errors[4], "rpc: service/method request ill-formed: Nope");
  EXPECT_EQ(errors[5], "rpc: can't find service x.Ping");
  // The wrong argument type fails this call alone: its error comes back under number 6 and the
  // connection goes on.
  EXPECT_EQ(errors[6], "gob: decoding into local type struct None{}, received remote type int");
  // The broken connection leaves a line in the log, which the sink installed in SetUp has
  // collected.
  EXPECT_NE(sink_->text().find("hcontrol: connection ended"), std::string::npos);
}

TEST_F(HcontrolTest, QueryMethodsReadTheHostsFiles) {
  const std::string ssh = home_.path() + "/.tamsider/ssh";
  ASSERT_EQ(system(("mkdir -p " + ssh + " " + home_.path() + "/.tamsider/config").c_str()), 0);
  vodu::testutil::WriteFile(ssh + "/id_ed25519.pub", "ssh-ed25519 AAAAkey me\n");
  // Each line is a parsing case. "top" stands before any section, so its key becomes ".top", and
  // its carriage return is dropped. The text after # goes, but the semicolon in "x;y" stays. The
  // indented "[core]" opens no section, so "not" still belongs to the remote "o", and "noequals"
  // yields no entry.
  vodu::testutil::WriteFile(home_.path() + "/.gitconfig",
                            "top = 1\r\n[user]\n  name = A # comment\n\temail=a@b\n[remote \"o\"]\n"
                            "url = x;y\n  [core]\nnot = header\nnoequals\n");
  // The answer is the part of the link's target after "zoneinfo/", here "Europe/Berlin".
  ASSERT_EQ(symlink("/usr/share/zoneinfo/Europe/Berlin", (home_.path() + "/localtime").c_str()), 0);
  // The rows run in order on one server, and that matters for the method listed twice: the first
  // GetDockerMachineConfig reports an empty daemon configuration, the second reports "{}".
  struct Case {
    const char* method;
    Value arg;
    std::string want;
  } cases[] = {
      {"Ping", None(), "None{}"},
      {"GetTimezone", None(), "Europe/Berlin"},
      {"GetSSHAuthorizedKeys", None(), "ssh-ed25519 AAAAkey me"},
      {"GetSSHAgentSockets", None(),
       "SSHAgentSockets{SshConfig=/cfg.sock Env=/env.sock Preferred=/cfg.sock}"},
      {"GetGitConfig", None(),
       ".top=1;remote \"o\".not=header;remote \"o\".url=x;y;user.email=a@b;user.name=A;"},
      {"GetDockerMachineConfig", None(),
       "DockerMachineConfig{DockerDaemonConfig= K8sEnable=false K8sExposeServices=false}"},
      {"GetDockerMachineConfig", None(),
       "DockerMachineConfig{DockerDaemonConfig={} K8sEnable=false K8sExposeServices=false}"},
      {"GetExtraCaCertificates", None(), "[PEM1][PEM2]"},
      {"GetInitConfig", None(), "InitConfig{}"},
      {"OnK8sConfigReady", Str("{"), "error: parse new config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::string got = Run(c.method, c.arg);
    // An expected error is compared as a prefix, because the JSON parser's own wording follows it.
    if (c.want.rfind("error: ", 0) == 0) {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // The first GetSSHAuthorizedKeys left authorized_keys equal to the public key file.
  EXPECT_EQ(vodu::testutil::ReadFile(ssh + "/authorized_keys"), "ssh-ed25519 AAAAkey me\n");
  // Now the file holds a different key. The answer puts the public key first, then a blank line,
  // then the file's text without its trailing newlines.
  vodu::testutil::WriteFile(ssh + "/authorized_keys", "ssh-ed25519 BBBBother you\n\n");
  EXPECT_EQ(Run("GetSSHAuthorizedKeys", None()),
            "ssh-ed25519 AAAAkey me\n\nssh-ed25519 BBBBother you");
  // Another link target is the answer unchanged; no link is an error.
  ASSERT_EQ(unlink((home_.path() + "/localtime").c_str()), 0);
  // This target has no "zoneinfo/" part to cut at, so the whole path is returned.
  ASSERT_EQ(symlink("/opt/zones/Mars", (home_.path() + "/localtime").c_str()), 0);
  EXPECT_EQ(Run("GetTimezone", None()), "/opt/zones/Mars");
  ASSERT_EQ(unlink((home_.path() + "/localtime").c_str()), 0);
  // Searching at position 0 only makes this a prefix check; the path and the system's error text
  // after it are left open.
  EXPECT_EQ(Run("GetTimezone", None()).rfind("error: readlink ", 0), 0u);
}

// Every refusal is paired with something close to it that is allowed: a loopback listener, a
// notification with a permitted scheme, a well-formed event. A rule that refused everything would
// fail here too.
TEST_F(HcontrolTest, TheGuestMayNotReachBeyondWhatItIsGiven) {
  const std::string own = run_dir_ + "/vmcontrol.sock";
  // A file already lies at this path, so a unix forward to it is refused although the path is
  // inside the run directory.
  vodu::testutil::WriteFile(own, "");
  // This forward is started on the network itself and not through the server. The StopForward row
  // with the same spec must answer "forward not found", because the guest may stop only forwards
  // it started through this service.
  ASSERT_TRUE(net_->Forwards().StartForward({"tcp:127.0.0.1:0", "tcp:2375"}));
  // The second row's path begins with the run directory as text but leaves it through "..", so a
  // plain prefix comparison would let it pass. The pair on [::1] shows that a forward the guest
  // did start can be stopped by the same spec.
  struct Case {
    const char* method;
    Value arg;
    std::string want;
  } cases[] = {
      {"StartForward", Spec("unix:/tmp/elsewhere.sock", "tcp:80"),
       "error: unix forward must be in the run directory " + run_dir_ + ": /tmp/elsewhere.sock"},
      {"StartForward", Spec("unix:" + run_dir_ + "/../x.sock", "tcp:80"),
       "error: unix forward must be in the run directory " + run_dir_ + ": " + run_dir_ +
           "/../x.sock"},
      {"StartForward", Spec("unix:" + own, "tcp:80"),
       "error: unix forward path already exists: " + own},
      {"StartForward", Spec("tcp:0.0.0.0:8080", "tcp:80"),
       "error: tcp forward must listen on loopback: 0.0.0.0:8080"},
      {"StartForward", Spec("udp:[::]:53", "udp:53"),
       "error: udp forward must listen on loopback: [::]:53"},
      {"StopForward", Spec("tcp:127.0.0.1:0", "tcp:2375"),
       "error: forward not found: tcp:127.0.0.1:0"},
      {"StartForward", Spec("tcp:[::1]:0", "tcp:80"), "None{}"},
      {"StopForward", Spec("tcp:[::1]:0", "tcp:80"), "None{}"},
      {"Notify",
       Value::Struct(records::Notification(),
                     {Str("t"), Str(""), Str(""), Value::Bool(true), Str("file:///etc/passwd")}),
       "error: notification URL scheme not allowed: file"},
      {"Notify",
       Value::Struct(records::Notification(),
                     {Str("ok"), Str(""), Str(""), Value::Bool(true), Str("tamsider://logs")}),
       "None{}"},
      {"OnUIEvent", Str("{\"vodu\": 3}"), "error: invalid UI event: "},
      {"OnUIEvent", Str("not json"), "error: invalid UI event: "},
      {"OnUIEvent", Str("{\"vodu\":null,\"rada\":null,\"docker\":null,\"k8s\":null}"), "None{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " +
                 Text(c.arg.Field("Host") ? *c.arg.Field("Host") : Str(c.arg.AsString())));
    std::string got = Run(c.method, c.arg);
    // An expectation ending in a space is only the start of the message, with the parser's own
    // words after it.
    if (c.want.back() == ' ') {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // One notification and one event got through; the refused ones never reached the callbacks.
  base::MutexLock l(&mu_);
  EXPECT_EQ(notified_, (std::vector<std::string>{"ok|tamsider://logs"}));
  EXPECT_EQ(events_, (std::vector<std::string>{"{\"vodu\":null,\"rada\":null,\"docker\":null,"
                                               "\"k8s\":null}"}));
}

// Without a given run directory the service's own is used; one that cannot be made (a file
// where the application directory belongs) is the forward request's error, and the server
// answers on.
TEST_F(HcontrolTest, AServiceRunDirectoryThatCannotBeMadeIsTheForwardsError) {
  // The reset here and the one at the end keep the directories coredir remembers from passing
  // between this test and the others.
  vodu::coredir::ResetForTesting();
  // An ordinary file takes the place of the directory, so mkdir fails even for a user who may
  // write everywhere.
  vodu::testutil::WriteFile(home_.path() + "/.tamsider", "a file");
  // run_dir is left unset on purpose; that makes the server fall back to the service's own
  // directory below ".tamsider".
  Options o;
  o.nfs.may_mount = [] { return false; };
  o.nfs.mountpoint = home_.path() + "/Tamsider";
  // This second server is called directly and never listens, so it does not compete with the
  // fixture's for the address and port.
  std::unique_ptr<HcontrolServer> hc = NewHcontrol(*net_, std::move(o));
  const std::string sock = home_.path() + "/.tamsider/run/x.sock";
  // The request is made twice, because a failed attempt must leave nothing behind that changes the
  // answer to the next one.
  for (int i = 0; i < 2; i++) {
    std::string got = Text(hc->Call("hc.StartForward", Spec("unix:" + sock, "tcp:80")));
    EXPECT_TRUE(got.starts_with("error: ensure directory: mkdir " + home_.path() + "/.tamsider: "))
        << got;
  }
  EXPECT_EQ(Text(hc->Call("hc.StartForward", Spec("tcp:127.0.0.1:0", "tcp:80"))), "None{}")
      << "a forward that needs no run directory is started";
  EXPECT_EQ(Text(hc->Call("hc.StopForward", Spec("tcp:127.0.0.1:0", "tcp:80"))), "None{}");
  vodu::coredir::ResetForTesting();
}

TEST_F(HcontrolTest, WatchReferencesCountAndAPartialClearForgetsWhatWentAway) {
  // The count for "/p" goes 1, 2, 1, 0, so the third removal finds nothing to remove. Afterwards
  // "/a" and "/b" hold one reference each and "/c" holds two.
  struct Step {
    const char* method;
    const char* path;
    std::string want;
  } steps[] = {
      {"AddFsnotifyRef", "/p", "None{}"},
      {"AddFsnotifyRef", "/p", "None{}"},
      {"RemoveFsnotifyRef", "/p", "None{}"},
      {"RemoveFsnotifyRef", "/p", "None{}"},
      {"RemoveFsnotifyRef", "/p", "error: path not tracked in hcontrol: /p"},
      {"AddFsnotifyRef", "/a", "None{}"},
      {"AddFsnotifyRef", "/b", "None{}"},
      {"AddFsnotifyRef", "/c", "None{}"},
      {"AddFsnotifyRef", "/c", "None{}"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.method) + " " + s.path);
    EXPECT_EQ(Run(s.method, Str(s.path)), s.want);
  }
  {
    base::MutexLock l(&mu_);
    // "/c" appears once although it has two references: the notifier is given paths, not counts,
    // and "/p" left the list with its last reference.
    EXPECT_EQ(watched_, (std::vector<std::string>{"/a", "/b", "/c"}));
    // From here on, a path list without "/c" is refused.
    refuse_without_ = "/c";
  }
  // The clear fails at "/c"; "/a" and "/b" were unwatched before and are forgotten, so a new
  // reference watches them again.
  Value async = Value::Struct(records::DockerExitInfo(), {Value::Bool(true)});
  // The lists sent are {/b, /c}, then {/c}, then the empty one, which is refused. The error
  // reaches the caller although the clear is asynchronous, so the watches are dropped before the
  // call answers.
  EXPECT_EQ(Run("ClearDockerState", async), "error: update paths: stream gone");
  {
    base::MutexLock l(&mu_);
    // Must be lifted before the next step, whose list {/a} has no "/c" in it and would be refused.
    refuse_without_.clear();
  }
  EXPECT_EQ(Run("AddFsnotifyRef", Str("/a")), "None{}");
  // "/c" is missing here: the notifier let go of it although the update was refused, while the
  // server still had it on its own books.
  EXPECT_EQ(notifier_->Paths(), (std::vector<std::string>{"/a"}));
  // The next clear drops everything (a path the notifier already let go counts as gone) and
  // tells the application: the Docker member with the exit record, and Kubernetes stopped.
  Value with_exit = Value::Struct(
      records::DockerExitInfo(),
      {Value::Bool(false),
       Value::Struct(records::DockerExitInfo()->fields[1].type, {Value::Int(3), Str("gone")})});
  EXPECT_EQ(Run("ClearDockerState", with_exit), "None{}");
  EXPECT_TRUE(notifier_->Paths().empty());
  // Both references to "/c" went with the clear at once, so not even one removal is left to make.
  EXPECT_EQ(Run("RemoveFsnotifyRef", Str("/c")), "error: path not tracked in hcontrol: /c");
  EXPECT_EQ(Run("ClearDockerState", Value::Struct(records::DockerExitInfo(), {})), "None{}");
  base::MutexLock l(&mu_);
  // Two events for three clears: the one that failed told the application nothing.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0],
            "{\"vodu\":null,\"rada\":null,\"docker\":{\"currentContainers\":null,"
            "\"currentVolumes\":null,\"currentImages\":null,\"currentSystemDf\":null,"
            "\"exited\":{\"status\":3,\"message\":\"gone\"}},\"k8s\":{\"currentPods\":null,"
            "\"currentServices\":null,\"stopped\":true}}");
  // The last clear carried no exit record, so its event says null where the other has a status and
  // message.
  EXPECT_NE(events_[1].find("\"exited\":null"), std::string::npos) << events_[1];
}

// A Docker network's record as the guest's machine manager sends it: addresses as bytes, a
// prefix as its address and one byte of length.
std::string Bytes(std::initializer_list<int> b) {
  std::string out;
  // Each number becomes one byte, also those above 127: 0xfd is stored as the single byte 253.
  for (int x : b) out.push_back(static_cast<char>(x));
  return out;
}
Value BridgeConfig(std::string subnet4, std::string gateway4, std::string subnet6,
                   std::string name) {
  // The three addresses are opaque byte strings to gob, so each must be wrapped in the extern type
  // of its own field; their content is checked only by the server.
  const gob::TypeRef& t = records::DockerBridgeConfig();
  return Value::Struct(t, {Value::Extern(t->fields[0].type, std::move(subnet4)),
                           Value::Extern(t->fields[1].type, std::move(gateway4)),
                           Value::Extern(t->fields[2].type, std::move(subnet6)), Str(name)});
}

// The bridge calls answer with the slot number of the VLAN router, and the fake switch extension
// then shows what was really set up in that slot.
TEST_F(HcontrolTest, DockerBridgesBecomeVlanBridgesAndClearingDropsThem) {
  const std::string net_a = Bytes({10, 251, 77, 0, 24}), gw_a = Bytes({10, 251, 77, 1});
  const std::string v6_a =
      Bytes({0xfd, 0x4e, 0x1a, 0x2b, 0x3c, 0x4d, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, 64});
  const std::string net_b = Bytes({10, 251, 78, 0, 24}), gw_b = Bytes({10, 251, 78, 1});
  const std::string text_a =
      "{IP4Subnet:10.251.77.0/24 IP4Gateway:10.251.77.1 IP6Subnet:fd4e:1a2b:3c4d:5::/64 "
      "GuestInterfaceName:}";
  // The rows build on each other: slots 0 and 1 are taken, then 0 is freed. The single byte 0xff
  // counts as no IPv6 subnet. In the malformed rows the last byte is always the length, so {10, 0,
  // 24} is reported as 2 address bytes; 33 and 129 exceed the 32 and 128 bits an address has.
  struct Step {
    const char* method;
    Value arg;
    std::string want;
  } steps[] = {
      {"AddDockerBridge", BridgeConfig(net_a, gw_a, v6_a, "br-a"), "0"},
      // Another interface name is the same network.
      {"AddDockerBridge", BridgeConfig(net_a, gw_a, v6_a, "br-b"),
       "error: bridge already exists for config " + text_a},
      {"AddDockerBridge", BridgeConfig(net_b, gw_b, Bytes({0xff}), "br-c"), "1"},
      {"RemoveDockerBridge", BridgeConfig(net_a, gw_a, v6_a, "br-a"), "0"},
      {"RemoveDockerBridge", BridgeConfig(net_a, gw_a, v6_a, "br-a"),
       "error: bridge does not exist for config " + text_a},
      // Malformed records never reach the network.
      {"AddDockerBridge", BridgeConfig(Bytes({10, 0, 24}), "", "", "x"),
       "error: invalid IP4Subnet: 2 bytes"},
      {"AddDockerBridge", BridgeConfig(Bytes({10, 0, 0, 0, 33}), "", "", "x"),
       "error: invalid IP4Subnet: length 33"},
      {"AddDockerBridge", BridgeConfig("", Bytes({10, 0, 0}), "", "x"),
       "error: invalid IP4Gateway: 3 bytes"},
      {"AddDockerBridge", BridgeConfig("", "", net_a, "x"), "error: invalid IP6Subnet: 4 bytes"},
      {"AddDockerBridge",
       BridgeConfig("", "", Bytes({0xfd, 0x4e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 129}),
                    "x"),
       "error: invalid IP6Subnet: length 129"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(std::string(st.method) + " -> " + st.want);
    EXPECT_EQ(Run(st.method, st.arg), st.want);
  }
  // The one left is in slot 1, with the host's address of its subnet.
  std::map<int, std::string> slots = swext_->RouterSlots();
  ASSERT_EQ(slots.size(), 1u);
  ASSERT_EQ(slots.count(1), 1u);
  EXPECT_NE(slots[1].find(R"("ip4Address":"10.251.78.0","ip4Mask":"255.255.255.0")"),
            std::string::npos)
      << slots[1];
  EXPECT_EQ(slots[1].find("ip6Address"), std::string::npos) << slots[1];
  // The freed slot 0 is given out again although slot 1 is still in use.
  EXPECT_EQ(Run("AddDockerBridge", BridgeConfig(net_a, gw_a, v6_a, "br-a")), "0");
  slots = swext_->RouterSlots();
  // In the IPv6 /64 the host takes the last address but one, ending in fffe.
  EXPECT_NE(slots[0].find(R"("ip6Address":"fd4e:1a2b:3c4d:5:ffff:ffff:ffff:fffe")"),
            std::string::npos)
      << slots[0];
  // The first eight bytes of the subnet in decimal: 0xfd is 253, 0x4e is 78, and so on to the
  // final 0 and 5.
  EXPECT_NE(slots[0].find(R"("ndpReplyPrefix":[253,78,26,43,60,77,0,5])"), std::string::npos)
      << slots[0];

  // A plain clear drops the VLAN bridges and keeps the machine's host bridge.
  ASSERT_TRUE(net_->Bridges().CreateRadaMachineHostBridge());
  // Both VLAN slots are in use at this point, yet only one bridge is counted here: the slots of
  // the router are kept apart from it.
  ASSERT_EQ(swext_->OpenBrnets().size(), 1u);
  EXPECT_EQ(Run("ClearDockerState", Value::Struct(records::DockerExitInfo(), {})), "None{}");
  EXPECT_TRUE(swext_->RouterSlots().empty());
  EXPECT_EQ(swext_->OpenBrnets().size(), 1u);
  // Slot 0 again, and no complaint about a duplicate, so the clear also forgot the network's
  // configuration.
  EXPECT_EQ(Run("AddDockerBridge", BridgeConfig(net_a, gw_a, v6_a, "br-a")), "0");
  // An asynchronous one answers at once and drops the machine's host bridge as well.
  Value async = Value::Struct(records::DockerExitInfo(), {Value::Bool(true)});
  EXPECT_EQ(Run("ClearDockerState", async), "None{}");
  // The call answers before the bridges are gone, so the test polls, for 500 rounds of 10 ms or
  // about five seconds at most.
  for (int i = 0; i < 500 && !swext_->OpenBrnets().empty(); i++) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(swext_->OpenBrnets().empty());
  // The loop waits for the host bridge alone; the VLAN bridges must be gone by then as well.
  EXPECT_TRUE(swext_->RouterSlots().empty());
  // Bridges are gone from the network's books too: the same network can come back.
  EXPECT_EQ(Run("AddDockerBridge", BridgeConfig(net_a, gw_a, v6_a, "br-a")), "0");
}

}  // namespace
}  // namespace vodu::vnet::services::hcsrv
