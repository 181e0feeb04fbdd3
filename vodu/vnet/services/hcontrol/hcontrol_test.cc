// Host control over the virtual network with a second user-mode stack as the guest: the RPC
// framing (out-of-order answers, bad gob ending one connection), the query methods on files of a
// temporary home, the refusals the guest meets, and the watch-reference bookkeeping.
#include "vodu/vnet/services/hcontrol/hcontrol.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "base/log.h"
#include "vodu/fsnotify/fsnotify.h"
#include "vodu/testutil/testutil.h"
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
Value Spec(std::string host, std::string guest) {
  return Value::Struct(records::ForwardSpec(), {Str(std::move(host)), Str(std::move(guest))});
}

class HcontrolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::DefaultLogger().SetSink(sink_);
    base::Result<Started> st = StartUnixgramPair(1500);
    ASSERT_TRUE(st) << st.error().message();
    net_ = std::move(st->network);
    guest_ = std::make_unique<testutil::GuestStack>(std::move(st->vm_end));
    Options o;
    o.localtime = home_.path() + "/localtime";
    o.run_dir = home_.path() + "/run";
    ASSERT_EQ(mkdir(o.run_dir.c_str(), 0700), 0);
    o.notify = [this](const uitypes::Notification& n) -> base::Status {
      if (n.Title == "slow") std::this_thread::sleep_for(400ms);
      base::MutexLock l(&mu_);
      notified_.push_back(n.Title + "|" + n.URL);
      return base::Ok();
    };
    o.post_ui_event = [this](const uitypes::UIEvent& e) {
      base::MutexLock l(&mu_);
      events_.push_back(uitypes::Encode(e));
    };
    o.post_ui_event_raw = [this](const std::string& s) {
      base::MutexLock l(&mu_);
      events_.push_back(s);
    };
    o.extra_ca_certs = [] {
      return base::Result<std::vector<std::string>>(std::vector<std::string>{"PEM1", "PEM2"});
    };
    o.agent_sockets = [] { return sshagent::AgentSockets{"/cfg.sock", "/env.sock", "/cfg.sock"}; };
    o.nfs.may_mount = [] { return false; };
    o.nfs.mountpoint = home_.path() + "/Tamsider";
    (void)mkdir(o.nfs.mountpoint.c_str(), 0755);
    run_dir_ = o.run_dir;
    auto hc = ListenHcontrol(*net_, pellitonaddr::Services2IP4(), std::move(o));
    ASSERT_TRUE(hc) << hc.error().message();
    hc_ = std::move(*hc);
    fsnotify::VmNotifier::Options no;
    no.update_paths = [this](const std::vector<std::string>& p) -> base::Status {
      base::MutexLock l(&mu_);
      if (!refuse_without_.empty() && std::find(p.begin(), p.end(), refuse_without_) == p.end()) {
        return base::Error(base::ErrorKind::kUnavailable, "stream gone");
      }
      watched_ = p;
      return base::Ok();
    };
    no.events = &events_q_;
    notifier_ = std::make_shared<fsnotify::VmNotifier>(std::move(no));
    hc_->SetVmNotifier(notifier_);
  }
  void TearDown() override {
    if (hc_) hc_->Close();
    guest_.reset();
    if (net_) net_->Close();
    base::DefaultLogger().SetSink(nullptr);
  }

  base::Result<std::unique_ptr<stackconn::TCPConn>> Dial() {
    stackconn::Context ctx(guest_->get()->GetClock(), std::chrono::seconds(5));
    return stackconn::DialContextTCP(
        ctx, guest_->get(), tcpip::FullAddress{1, pellitonaddr::Services2IP4(), kHcontrolPort},
        0x0800);
  }

  // The text of a reply or error for compact expectations.
  static std::string Text(const base::Result<Value>& r) {
    if (!r) return "error: " + r.error().message();
    switch (r->kind()) {
      case gob::Kind::kString:
        return r->AsString();
      case gob::Kind::kInt:
        return std::to_string(r->AsInt());
      case gob::Kind::kStruct: {
        std::string out = r->type()->name + "{";
        if (!r->Elems().empty()) {
          for (size_t i = 0; i < r->Elems().size(); i++) {
            const Value& f = r->Elems()[i];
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
        for (const auto& [k, v] : r->Entries()) out += k.AsString() + "=" + v.AsString() + ";";
        return out;
      }
      default:
        return "?";
    }
  }
  std::string Run(const std::string& method, const Value& arg) {
    return Text(hc_->Call("hc." + method, arg));
  }

  vodu::testutil::TempDir home_;
  vodu::testutil::ScopedEnv home_env_{"HOME", home_.path()};
  std::shared_ptr<base::MemoryLogSink> sink_ = std::make_shared<base::MemoryLogSink>();
  std::unique_ptr<Network> net_;
  std::unique_ptr<testutil::GuestStack> guest_;
  std::unique_ptr<HcontrolServer> hc_;
  std::shared_ptr<fsnotify::VmNotifier> notifier_;
  base::Queue<std::string> events_q_{0};
  std::string run_dir_;
  base::Mutex mu_;
  std::vector<std::string> notified_ TAMS_GUARDED_BY(mu_);
  std::vector<std::string> events_ TAMS_GUARDED_BY(mu_);
  std::vector<std::string> watched_ TAMS_GUARDED_BY(mu_);
  std::string refuse_without_ TAMS_GUARDED_BY(mu_);
};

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
  EXPECT_TRUE(!r || *r == 0) << "the bad connection ends";

  gob::Encoder enc;
  std::string out;
  auto call = [&](const std::string& m, uint64_t seq, const Value& arg) {
    out += *enc.Encode(gob::ToValue(gob::RequestHeader{m, seq}));
    out += *enc.Encode(arg);
  };
  call("hc.Notify", 1,
       Value::Struct(records::Notification(), {Str("slow"), Str(""), Str(""), Value::Bool(false),
                                               Str("https://example.invalid/")}));
  call("hc.Ping", 2, None());
  call("hc.Nope", 3, None());
  call("Nope", 4, None());
  call("x.Ping", 5, None());
  call("hc.GetTimezone", 6, Value::Int(3));  // an argument of the wrong type
  ASSERT_TRUE((*good)->Write(out));
  gob::Decoder dec;
  gob::MessageReader in(**good, dec);
  (*good)->SetReadDeadline(base::http::Deadline::After(10s));
  std::map<uint64_t, std::string> errors;
  std::vector<uint64_t> order;
  for (int i = 0; i < 6; i++) {
    auto h = in.Next();
    ASSERT_TRUE(h) << h.error().message();
    auto rh = gob::ToResponse(*h);
    ASSERT_TRUE(rh);
    ASSERT_TRUE(in.Next());
    order.push_back(rh->Seq);
    errors[rh->Seq] = rh->Error;
  }
  EXPECT_EQ(order.back(), 1u) << "the slow call answers last";
  EXPECT_EQ(errors[1], "");
  EXPECT_EQ(errors[2], "");
  EXPECT_EQ(errors[3], "rpc: can't find method hc.Nope");
  EXPECT_EQ(errors[4], "rpc: service/method request ill-formed: Nope");
  EXPECT_EQ(errors[5], "rpc: can't find service x.Ping");
  EXPECT_EQ(errors[6], "gob: decoding into local type struct None{}, received remote type int");
  EXPECT_NE(sink_->text().find("hcontrol: connection ended"), std::string::npos);
}

TEST_F(HcontrolTest, QueryMethodsReadTheHostsFiles) {
  const std::string ssh = home_.path() + "/.tamsider/ssh";
  ASSERT_EQ(system(("mkdir -p " + ssh + " " + home_.path() + "/.tamsider/config").c_str()), 0);
  vodu::testutil::WriteFile(ssh + "/id_ed25519.pub", "ssh-ed25519 AAAAkey me\n");
  vodu::testutil::WriteFile(home_.path() + "/.gitconfig",
                            "top = 1\r\n[user]\n  name = A # comment\n\temail=a@b\n[remote \"o\"]\n"
                            "url = x;y\n  [core]\nnot = header\nnoequals\n");
  ASSERT_EQ(symlink("/usr/share/zoneinfo/Europe/Berlin", (home_.path() + "/localtime").c_str()), 0);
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
      {"AddDockerBridge", Value(records::DockerBridgeConfig()),
       "error: docker bridges: not available in this build"},
      {"OnK8sConfigReady", Str("{"), "error: parse new config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    std::string got = Run(c.method, c.arg);
    if (c.want.rfind("error: ", 0) == 0) {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // The first GetSSHAuthorizedKeys left authorized_keys equal to the public key file.
  EXPECT_EQ(vodu::testutil::ReadFile(ssh + "/authorized_keys"), "ssh-ed25519 AAAAkey me\n");
  vodu::testutil::WriteFile(ssh + "/authorized_keys", "ssh-ed25519 BBBBother you\n\n");
  EXPECT_EQ(Run("GetSSHAuthorizedKeys", None()),
            "ssh-ed25519 AAAAkey me\n\nssh-ed25519 BBBBother you");
  // Another link target is the answer unchanged; no link is an error.
  ASSERT_EQ(unlink((home_.path() + "/localtime").c_str()), 0);
  ASSERT_EQ(symlink("/opt/zones/Mars", (home_.path() + "/localtime").c_str()), 0);
  EXPECT_EQ(Run("GetTimezone", None()), "/opt/zones/Mars");
  ASSERT_EQ(unlink((home_.path() + "/localtime").c_str()), 0);
  EXPECT_EQ(Run("GetTimezone", None()).rfind("error: readlink ", 0), 0u);
}

TEST_F(HcontrolTest, TheGuestMayNotReachBeyondWhatItIsGiven) {
  const std::string own = run_dir_ + "/vmcontrol.sock";
  vodu::testutil::WriteFile(own, "");
  ASSERT_TRUE(net_->StartForward({"tcp:127.0.0.1:0", "tcp:2375"}));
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
    if (c.want.back() == ' ') {
      EXPECT_EQ(got.substr(0, c.want.size()), c.want);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  base::MutexLock l(&mu_);
  EXPECT_EQ(notified_, (std::vector<std::string>{"ok|tamsider://logs"}));
  EXPECT_EQ(events_, (std::vector<std::string>{"{\"vodu\":null,\"rada\":null,\"docker\":null,"
                                               "\"k8s\":null}"}));
}

TEST_F(HcontrolTest, WatchReferencesCountAndAPartialClearForgetsWhatWentAway) {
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
    EXPECT_EQ(watched_, (std::vector<std::string>{"/a", "/b", "/c"}));
    refuse_without_ = "/c";
  }
  // The clear fails at "/c"; "/a" and "/b" were unwatched before and are forgotten, so a new
  // reference watches them again.
  Value async = Value::Struct(records::DockerExitInfo(), {Value::Bool(true)});
  EXPECT_EQ(Run("ClearDockerState", async), "error: update paths: stream gone");
  {
    base::MutexLock l(&mu_);
    refuse_without_.clear();
  }
  EXPECT_EQ(Run("AddFsnotifyRef", Str("/a")), "None{}");
  EXPECT_EQ(notifier_->Paths(), (std::vector<std::string>{"/a"}));
  // The next clear drops everything (a path the notifier already let go counts as gone) and
  // tells the application: the Docker member with the exit record, and Kubernetes stopped.
  Value with_exit = Value::Struct(
      records::DockerExitInfo(),
      {Value::Bool(false),
       Value::Struct(records::DockerExitInfo()->fields[1].type, {Value::Int(3), Str("gone")})});
  EXPECT_EQ(Run("ClearDockerState", with_exit), "None{}");
  EXPECT_TRUE(notifier_->Paths().empty());
  EXPECT_EQ(Run("RemoveFsnotifyRef", Str("/c")), "error: path not tracked in hcontrol: /c");
  EXPECT_EQ(Run("ClearDockerState", Value::Struct(records::DockerExitInfo(), {})), "None{}");
  base::MutexLock l(&mu_);
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0],
            "{\"vodu\":null,\"rada\":null,\"docker\":{\"currentContainers\":null,"
            "\"currentVolumes\":null,\"currentImages\":null,\"currentSystemDf\":null,"
            "\"exited\":{\"status\":3,\"message\":\"gone\"}},\"k8s\":{\"currentPods\":null,"
            "\"currentServices\":null,\"stopped\":true}}");
  EXPECT_NE(events_[1].find("\"exited\":null"), std::string::npos) << events_[1];
}

}  // namespace
}  // namespace vodu::vnet::services::hcsrv
