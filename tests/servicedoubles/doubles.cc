#include "tests/servicedoubles/doubles.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/http/socket.h"
#include "base/log.h"
#include "base/task.h"
#include "vodu/uitypes/uitypes.h"
#include "vodu/vnet/services/hcontrol/k8s/k8s.h"
#include "vodu/vnet/services/hcontrol/k8s/kubeconfig.h"
#include "vodu/vzf/uievent.h"

namespace tests::servicedoubles {
namespace {

using vodu::backend::MachineState;
namespace backend = vodu::backend;

std::string Env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

class DoubleMachine : public backend::VirtualMachine {
 public:
  DoubleMachine() : states_(1) {}

  base::Status Start() override {
    if (closed_) return base::Error(backend::kErrMachineClosed);
    Report({MachineState::kStarting, MachineState::kRunning});
    return base::Ok();
  }
  base::Status Stop() override {
    if (closed_) return base::Error(backend::kErrMachineClosed);
    bool expected = false;
    if (stopping_.compare_exchange_strong(expected, true)) {
      Report({MachineState::kStopping, MachineState::kStopped});
    }
    return base::Ok();
  }
  base::Result<base::UniqueFd> ConnectVsock(uint32_t port) override {
    if (closed_) return base::Error(backend::kErrMachineClosed);
    std::string path = Env("TAMS_TEST_GUEST_DIR") + "/port-" + std::to_string(port) + ".sock";
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
      return base::Error(base::ErrorKind::kInvalidArgument, "guest socket path too long");
    }
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return base::Error::FromErrno(errno, "socket");
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return base::Error::FromErrno(errno, "connect guest port " + std::to_string(port));
    }
    return fd;
  }
  void Close() override { closed_ = true; }
  backend::StateQueue& StateChan() override { return states_; }

 private:
  // Each state goes to the queue from its own task, waiting while the queue is full, as the
  // hypervisor bridge delivers them; the order is kept by sending them from one task.
  void Report(std::vector<MachineState> seq) {
    base::Go("machine state", "tests/machine", [this, seq] {
      for (MachineState s : seq) (void)states_.Send(s);
    });
  }

  backend::StateQueue states_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> stopping_{false};
};

// A forward: accepts on the host side and pumps each connection to a guest port.
class Forward {
 public:
  Forward(std::unique_ptr<base::http::Listener> ln, uint32_t guest_port,
          std::function<base::Result<base::UniqueFd>(uint32_t)> dial, uid_t uid, bool unix_socket)
      : ln_(std::move(ln)), port_(guest_port), dial_(std::move(dial)) {
    base::http::Listener* raw = ln_.get();
    base::Go("host forward " + raw->Address(), "vodu/vnet/forward", [raw, this, uid, unix_socket] {
      for (;;) {
        auto conn = raw->Accept();
        if (!conn) return;
        if (unix_socket) {
          auto who = base::http::PeerCredentials(**conn);
          if (!who || who->uid != uid) continue;  // another user: closed unanswered
        }
        std::shared_ptr<base::http::Stream> host(std::move(*conn));
        base::Result<base::UniqueFd> fd = dial_(port_);
        if (!fd) continue;
        std::shared_ptr<base::http::Stream> guest(
            base::http::StreamFromFd(std::move(*fd), "guest:" + std::to_string(port_)));
        Pump(host, guest);
        Pump(guest, host);
      }
    });
  }
  void Close() { ln_->Close(); }

 private:
  static void Pump(std::shared_ptr<base::http::Stream> from,
                   std::shared_ptr<base::http::Stream> to) {
    base::Go("forward pump", "vodu/vnet/forward", [from, to] {
      char buf[16384];
      for (;;) {
        base::Result<size_t> n = from->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        if (!to->Write(std::string_view(buf, *n))) break;
      }
      (void)to->CloseWrite();
    });
  }

  std::unique_ptr<base::http::Listener> ln_;
  uint32_t port_;
  std::function<base::Result<base::UniqueFd>(uint32_t)> dial_;
};

class DoubleNetwork : public backend::Network {
 public:
  base::Result<uint16_t> StartForward(const backend::ForwardSpec& spec) override {
    auto colon = spec.guest.find(':');
    if (colon == std::string::npos) {
      return base::Error(base::ErrorKind::kInvalidArgument, "bad guest spec " + spec.guest);
    }
    uint32_t port = static_cast<uint32_t>(std::stoul(spec.guest.substr(colon + 1)));
    std::unique_ptr<base::http::Listener> ln;
    bool unix_socket = false;
    uint16_t local_port = 0;
    if (spec.host.rfind("unix:", 0) == 0) {
      auto r = base::http::ListenUnix(spec.host.substr(5), 0600);
      if (!r) return r.error();
      ln = std::move(*r);
      unix_socket = true;
    } else if (spec.host.rfind("tcp:", 0) == 0) {
      std::string addr = spec.host.substr(4);
      if (Env("TAMS_TEST_NO_FIXED_TCP_FORWARDS") == "1" && addr.find(":0") == std::string::npos) {
        return base::Error(base::ErrorKind::kUnavailable, "fixed TCP forwards disabled in test");
      }
      auto r = base::http::ListenTcp(addr);
      if (!r) return r.error();
      ln = std::move(*r);
      std::string a = ln->Address();
      local_port = static_cast<uint16_t>(std::stoul(a.substr(a.rfind(':') + 1)));
    } else {
      return base::Error(base::ErrorKind::kInvalidArgument, "bad host spec " + spec.host);
    }
    std::lock_guard<std::mutex> lock(mu_);
    forwards_.push_back(std::make_unique<Forward>(
        std::move(ln), port, [this](uint32_t p) { return Dial(p); }, geteuid(), unix_socket));
    return local_port;
  }
  void SetVsockDialer(std::function<base::Result<base::UniqueFd>(uint32_t)> dial) override {
    std::lock_guard<std::mutex> lock(mu_);
    dial_ = std::move(dial);
  }
  base::Status RefreshProxy() override { return base::Ok(); }
  void MonitorHostBridgeRoutes() override {}
  void MonitorHostBridgeSetting() override {}
  base::Status CreateRadaMachineHostBridge() override { return base::Ok(); }
  base::Status EnsureRadaMachineHostBridge() override { return base::Ok(); }
  // The one counter of the double: the forwards it opened.
  std::string StatsText() override {
    std::lock_guard<std::mutex> lock(mu_);
    return "forwards " + std::to_string(forwards_.size()) + "\n";
  }
  bool SetDockerRemoteCtxAddr(const std::string& addr) override {
    std::lock_guard<std::mutex> lock(mu_);
    remote_ctx_addr_ = addr;
    return true;
  }
  void Close() override {
    if (Env("TAMS_TEST_HANG_NETWORK_CLOSE") == "1") {
      for (;;) pause();
    }
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& f : forwards_) f->Close();
  }

 private:
  base::Result<base::UniqueFd> Dial(uint32_t port) {
    std::function<base::Result<base::UniqueFd>(uint32_t)> d;
    {
      std::lock_guard<std::mutex> lock(mu_);
      d = dial_;
    }
    if (!d) return base::Error(base::ErrorKind::kUnavailable, "no dialer");
    return d(port);
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Forward>> forwards_;
  std::function<base::Result<base::UniqueFd>(uint32_t)> dial_;
  std::string remote_ctx_addr_;
};

class DoubleAgent : public backend::GuestAgentClient {
 public:
  explicit DoubleAgent(std::shared_ptr<backend::VirtualMachine> vm) : vm_(std::move(vm)) {}
  base::Status Post(std::string_view path) override {
    if (Env("TAMS_TEST_AGENT_HANG") == "1") {
      // A guest agent that never answers (the real client gives up after 60 s).
      std::this_thread::sleep_for(std::chrono::seconds(60));
      return base::Error(base::ErrorKind::kTimeout, "guest agent timed out");
    }
    if (Env("TAMS_TEST_AGENT_FAIL") == "1") {
      return base::Error(base::ErrorKind::kUnavailable, "dial guest: connection refused");
    }
    if (path == "sys/shutdown") return vm_->Stop();  // the guest powers itself off
    return base::Error(base::ErrorKind::kNotFound, "404 page not found");
  }
  base::Status StartBackground() override { return base::Ok(); }
  void Close() override {}

 private:
  std::shared_ptr<backend::VirtualMachine> vm_;
};

class DoubleNotifier : public backend::VmNotifier {
 public:
  base::Status Run() override {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return base::Ok();
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Appends one line to $TAMS_TEST_UI_EVENTS (the file the existing tests read).
void AppendUiEventLine(const std::string& line) {
  static std::mutex mu;
  std::string path = Env("TAMS_TEST_UI_EVENTS");
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(mu);
  std::ofstream(path, std::ios::app) << line << "\n";
}

// Where the guest's stand-ins post UI events under the test rig, as the guest's programs call
// host control's OnUIEvent: one JSON document per line on $TAMS_TEST_GUEST_DIR/hcontrol-ui.sock.
// A document the service's own reader accepts is posted as it came (through the bridge's raw
// post, as OnUIEvent does); any other is logged and dropped. Only the service's own user may
// connect; a line longer than kMaxLine ends its connection, and at most kMaxConns connections
// are served at once.
class UiEventSocket {
 public:
  static constexpr size_t kMaxLine = 64u << 20;
  static constexpr int kMaxConns = 8;

  static std::shared_ptr<UiEventSocket> Start() {
    std::string dir = Env("TAMS_TEST_GUEST_DIR");
    if (dir.empty()) return nullptr;
    const std::string path = dir + "/hcontrol-ui.sock";
    RemoveStaleSocket(path);
    auto ln = base::http::ListenUnix(path, 0600);
    if (!ln) {
      base::LogError("UI event socket", {{"error", ln.error().message()}});
      return nullptr;
    }
    auto self = std::shared_ptr<UiEventSocket>(new UiEventSocket(std::move(*ln)));
    base::Go("test UI event socket", "tests/servicedoubles", [self] { self->AcceptLoop(self); });
    return self;
  }
  void Close() { ln_->Close(); }

 private:
  explicit UiEventSocket(std::unique_ptr<base::http::Listener> ln) : ln_(std::move(ln)) {}

  // A service killed with SIGKILL leaves its socket file behind, on which the next one's listen
  // would fail: the file goes when it is a socket that no process listens on (a live listener
  // keeps it and the listen fails as before).
  static void RemoveStaleSocket(const std::string& path) {
    struct stat st {};
    sockaddr_un addr{};
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) ||
        path.size() >= sizeof addr.sun_path) {
      return;
    }
    base::UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return;
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
        errno == ECONNREFUSED) {
      unlink(path.c_str());
    }
  }

  void AcceptLoop(const std::shared_ptr<UiEventSocket>& self) {
    const uid_t uid = geteuid();
    for (;;) {
      auto conn = ln_->Accept();
      if (!conn) return;
      auto who = base::http::PeerCredentials(**conn);
      if (!who || who->uid != uid) continue;  // another user: closed unanswered
      if (conns_.fetch_add(1) >= kMaxConns) {
        conns_.fetch_sub(1);
        continue;
      }
      std::shared_ptr<base::http::Stream> c(std::move(*conn));
      base::Go("test UI event reader", "tests/servicedoubles", [self, c] {
        Serve(*c);
        self->conns_.fetch_sub(1);
      });
    }
  }

  static void Post(const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    if (base::Result<vodu::uitypes::UIEvent> ev = vodu::uitypes::Decode(line); !ev) {
      base::LogError("invalid UI event", {{"error", ev.error().message()}});
      return;
    }
    vodu::vzf::SwextIpcNotifyUIEventRaw(line);
    AppendUiEventLine(line);
  }

  static void Serve(base::http::Stream& c) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      base::Result<size_t> n = c.Read(chunk, sizeof chunk);
      if (!n || *n == 0) break;
      buf.append(chunk, *n);
      size_t start = 0;
      for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        Post(buf.substr(start, nl - start));
      }
      buf.erase(0, start);
      if (buf.size() > kMaxLine) {
        base::LogError("UI event line too long", {{"limit", std::to_string(kMaxLine)}});
        return;
      }
    }
    Post(buf);  // a last document without its line break
  }

  std::unique_ptr<base::http::Listener> ln_;
  std::atomic<int> conns_{0};
};

// As the shipped service posts a UI event (a signal on the session bus, which the application
// reads), and, for tests that read events without a bus, as a line in $TAMS_TEST_UI_EVENTS.
void PostDoubleUiEvent(const vodu::uitypes::UIEvent& event) {
  vodu::vzf::SwextIpcNotifyUIEvent(event);
  AppendUiEventLine(vodu::uitypes::Encode(event));
}

namespace k8s = vodu::vnet::services::k8s;

// Under the rig, the guest's cluster is the fake API server named by the kubeconfig in
// $TAMS_TEST_K8S_KUBECONFIG (what the guest agent would send): the real Kubernetes relay gets
// that config as from the guest (merged into ~/.kube/config, context "tamsider"), and its
// client dials the server's own loopback address in place of the guest's port 6443. Null
// without the variable, or when the file is unusable (logged).
std::shared_ptr<k8s::K8sState> StartDoubleK8s() {
  std::string path = Env("TAMS_TEST_K8S_KUBECONFIG");
  if (path.empty()) return nullptr;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  base::Result<nlohmann::json> doc = k8s::ParseYaml(text);
  base::Result<k8s::ClusterAccess> access =
      doc ? k8s::ClusterAccessFromConfig(*doc) : base::Result<k8s::ClusterAccess>(doc.error());
  const std::string scheme = "https://";
  if (!access || access->server.rfind(scheme, 0) != 0) {
    base::LogError(
        "test kubeconfig unusable",
        {{"path", path}, {"error", access ? "server not https" : access.error().message()}});
    return nullptr;
  }
  std::string address = access->server.substr(scheme.size());
  if (size_t slash = address.find('/'); slash != std::string::npos) address.resize(slash);
  auto state = std::make_shared<k8s::K8sState>(k8s::K8sState::Options{
      .dial = [address](uint16_t,
                        base::http::Deadline d) { return base::http::DialTcp(address, d); },
      .post_ui_event = PostDoubleUiEvent});
  // As the guest agent's report arrives: after start-up, on a task of its own.
  base::Go("test kubernetes config", "tests/servicedoubles", [state, text] {
    if (base::Status st = state->OnK8sConfigReady(text); !st) {
      base::LogError("test kubernetes config", {{"error", st.error().message()}});
    }
  });
  return state;
}

class DoubleHcontrol : public backend::HcontrolServer {
 public:
  DoubleHcontrol() : ui_(UiEventSocket::Start()), k8s_(StartDoubleK8s()) {}
  ~DoubleHcontrol() override {
    if (ui_) ui_->Close();
    if (k8s_) k8s_->StopWatches();
  }
  void SetGuestAgent(std::shared_ptr<backend::GuestAgentClient>) override {}
  void SetVmNotifier(std::shared_ptr<backend::VmNotifier>) override {}
  void SetNfsPort(uint16_t) override {}
  base::Status InternalUnmountNfs() override { return base::Ok(); }
  base::Status K8sDeletePod(const std::string& ns, const std::string& name) override {
    if (!k8s_) return base::Error(base::ErrorKind::kUnavailable, "kubernetes not running");
    return k8s_->DeletePod(ns, name);
  }
  base::Status K8sDeleteService(const std::string& ns, const std::string& name) override {
    if (!k8s_) return base::Error(base::ErrorKind::kUnavailable, "kubernetes not running");
    return k8s_->DeleteService(ns, name);
  }
  void K8sReportGuiStarted() override {
    if (k8s_) k8s_->ReportGuiStarted();
  }

 private:
  std::shared_ptr<UiEventSocket> ui_;
  std::shared_ptr<k8s::K8sState> k8s_;
};

class DoubleBackends : public backend::Backends {
 public:
  base::Status PrepareDisks() override { return base::Ok(); }
  base::Status WaitDataLock() override { return base::Ok(); }
  base::Result<backend::VmParts> CreateVm(std::shared_ptr<backend::TokenQueue>,
                                          std::shared_ptr<backend::StopQueue>) override {
    backend::VmParts p;
    p.machine = std::make_shared<DoubleMachine>();
    p.network = std::make_shared<DoubleNetwork>();
    return p;
  }
  base::Status FlushDisk() override { return base::Ok(); }
  std::shared_ptr<backend::HcontrolServer> StartNetServices(backend::Network&) override {
    return std::make_shared<DoubleHcontrol>();
  }
  base::Result<std::shared_ptr<backend::GuestAgentClient>> NewGuestAgent(
      std::shared_ptr<backend::Network>, std::shared_ptr<backend::VirtualMachine> machine,
      std::shared_ptr<backend::StopQueue>, std::shared_ptr<backend::TokenQueue>) override {
    return std::shared_ptr<backend::GuestAgentClient>(std::make_shared<DoubleAgent>(machine));
  }
  base::Result<std::shared_ptr<backend::VmNotifier>> NewVmNotifier(
      std::shared_ptr<backend::Network>) override {
    return std::shared_ptr<backend::VmNotifier>(std::make_shared<DoubleNotifier>());
  }
  void PostUiEvent(const vodu::uitypes::UIEvent& event) override { PostDoubleUiEvent(event); }
  // TAMS_TEST_SHOW_APP: "1" asks for the application to be opened, "error" fails the read.
  base::Result<bool> ShowMenubarExtra() override {
    std::string v = Env("TAMS_TEST_SHOW_APP");
    if (v == "error") return base::Error(base::ErrorKind::kInvalidArgument, "settings unreadable");
    return v == "1";
  }
  base::Status RunDataWatcher(std::shared_ptr<backend::StopQueue> stop,
                              std::function<base::Status()>) override {
    // A fault in a task beside the main loop.
    if (Env("TAMS_TEST_TASK_FAULT") == "1") throw std::runtime_error("injected fault");
    std::string path = Env("TAMS_TEST_STOP_REASON_FILE");
    if (path.empty()) return base::Ok();
    for (;;) {
      std::ifstream in(path);
      int reason = 0;
      if (in >> reason) {
        (void)stop->Send(
            {vodu::types::StopType::kForce, static_cast<vodu::types::StopReason>(reason)});
        return base::Ok();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

}  // namespace

std::unique_ptr<backend::Backends> NewDoubleBackends() {
  return std::make_unique<DoubleBackends>();
}

}  // namespace tests::servicedoubles
