#include "vodu/vmbackend/backends.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/http/socket.h"
#include "base/log.h"
#include "base/mutex.h"
#include "pkg/tcpip/stack/stack.h"
#include "vodu/conf/conf.h"
#include "vodu/crashreport/crashreport.h"
#include "vodu/errorx/errorx.h"
#include "vodu/fsnotify/fsnotify.h"
#include "vodu/osver/osver.h"
#include "vodu/vclient/sleepwake.h"
#include "vodu/vclient/vclient.h"
#include "vodu/vm/console.h"
#include "vodu/vm/disks.h"
#include "vodu/vmbackend/datawatch.h"
#include "vodu/vmbackend/machine.h"
#include "vodu/vmbackend/network.h"
#include "vodu/vmconfig/vmconfig.h"
#include "vodu/vzf/brnet.h"
#include "vodu/vzf/fsevents.h"
#include "vodu/vzf/machine.h"
#include "vodu/vzf/native/machine.h"
#include "vodu/vzf/uievent.h"

namespace vodu::vmbackend {
namespace {

// The guest's assets; an executable whose directory cannot be found refuses the start.
base::Result<std::string> AssetsDir() {
  base::Result<std::string> dir = conf::AssetsDir();
  if (!dir) return errorx::Refuse(dir.error().message());
  return dir;
}

constexpr const char* kMacAddressPrefix = "da:9b:d0:54:e0";
constexpr int kHostBridgeLinks = 2;
constexpr auto kAgentDialTimeout = std::chrono::seconds(10);

// The data directory; one that cannot be had refuses the start (the start-up steps pass a
// refusal through with its text) and is the error of a later step.
base::Result<std::string> DataDir() {
  base::Result<std::string> dir = conf::DataDir();
  if (!dir) return errorx::Refuse(dir.error().message());
  return dir;
}

base::Result<std::string> DataImg() {
  TAMS_ASSIGN_OR_RETURN(std::string dir, DataDir());
  return dir + "/data.img";
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A guest file in the assets directory (or, where `b64` allows, its base64 form beside it);
// kNotFound naming the file and where it was looked for when it is not there.
base::Status CheckAsset(const std::string& dir, const std::string& name, bool b64) {
  const std::string path = conf::CleanPath(dir + "/" + name);
  if (access(path.c_str(), R_OK) == 0) return base::Ok();
  if (b64 && access((path + ".b64").c_str(), R_OK) == 0) return base::Ok();
  return base::Error(base::ErrorKind::kNotFound, "guest asset " + name + " not found: looked for " +
                                                     path + (b64 ? " (or " + name + ".b64)" : "") +
                                                     "; scripts/start builds the guest there");
}

// A kernel panic, data corruption or kernel warning seen on the console, as a crash report: the
// message is the error's first line, the stack the kernel lines collected after the trigger.
void ReportKernelTrouble(const vm::KernelReport& r) {
  std::string kind = r.kind == "kernel warning: "    ? "kernel_warning"
                     : r.kind == "data corruption: " ? "data_corruption"
                                                     : "kernel_panic";
  std::string text = r.kind + r.text;
  crashreport::Capture({kind == "kernel_warning" ? "warning" : "fatal",
                        text.substr(0, text.find('\n')),
                        r.text,
                        {{"kind", kind}}});
}

// The guest-agent client (on the guest's TCP port 103, through the stack).
class AgentClient : public backend::GuestAgentClient {
 public:
  explicit AgentClient(std::shared_ptr<vclient::VClient> vc) : vc_(std::move(vc)) {}
  base::Status Post(std::string_view path) override { return vc_->Post(path); }
  base::Status StartBackground() override { return vc_->StartBackground(); }
  base::Status DoCheckin() override { return vc_->DoCheckin(); }
  void Close() override { vc_->Close(); }

 private:
  std::shared_ptr<vclient::VClient> vc_;
};

// The host-control object when there is no virtual network to serve on (a backend that was
// handed another network): the core's calls get a clear error instead of a missing object.
class OfflineHcontrol : public backend::HcontrolServer {
 public:
  void SetGuestAgent(std::shared_ptr<backend::GuestAgentClient>) override {}
  void SetVmNotifier(std::shared_ptr<backend::VmNotifier>) override {}
  void SetNfsPort(uint16_t) override {}
  base::Status InternalUnmountNfs() override { return base::Ok(); }
  base::Status K8sDeletePod(const std::string&, const std::string&) override {
    return base::Error(base::ErrorKind::kUnavailable, "kubernetes not running");
  }
  base::Status K8sDeleteService(const std::string&, const std::string&) override {
    return base::Error(base::ErrorKind::kUnavailable, "kubernetes not running");
  }
  void K8sReportGuiStarted() override {}
};

class ServiceBackends : public backend::Backends {
 public:
  base::Status PrepareDisks() override {
    TAMS_ASSIGN_OR_RETURN(const std::string assets, AssetsDir());
    TAMS_ASSIGN_OR_RETURN(const std::string data_dir, DataDir());
    // Every guest file start-up needs is looked for before anything is made from them, so that
    // a guest that was never built is one clear refusal, not a fault halfway through.
    TAMS_RETURN_IF_ERROR(CheckAsset(assets, "kernel", false));
    if (!FileExists(data_dir + "/data.img")) {
      TAMS_RETURN_IF_ERROR(CheckAsset(assets, "data.img.tar", true));
    }
    TAMS_RETURN_IF_ERROR(CheckAsset(assets, "swap.img.tar", true));
    return vm::PrepareDisks(assets, data_dir);
  }

  base::Status WaitDataLock() override {
    TAMS_ASSIGN_OR_RETURN(std::string img, DataImg());
    return vm::EnsureDataLock(img);
  }

  base::Result<backend::VmParts> CreateVm(std::shared_ptr<backend::TokenQueue> health,
                                          std::shared_ptr<backend::StopQueue> stop) override {
    base::Result<std::shared_ptr<const vmconfig::VmConfig>> loaded = vmconfig::Get();
    if (!loaded) return errorx::Refuse(loaded.error().message());
    std::shared_ptr<const vmconfig::VmConfig> cfg = std::move(*loaded);
    TAMS_ASSIGN_OR_RETURN(const std::string assets, AssetsDir());
    TAMS_ASSIGN_OR_RETURN(const std::string data_dir, DataDir());
    const std::string rootfs = assets + "/rootfs.img";
    const bool has_rootfs = FileExists(rootfs);
    const bool terminal = isatty(STDOUT_FILENO) == 1;

    vm::CmdlineOptions co;
    base::Result<uint64_t> disk = conf::DiskSize();
    if (!disk) return errorx::Refuse(disk.error().message());
    co.data_size_mib = *disk;
    co.host_major_version = osver::MajorNumber();
    co.rootfs = has_rootfs;
    co.console = 2;
    co.stdout_is_terminal = terminal;
    std::vector<std::string> words = vm::KernelCmdline(co);
    std::string cmdline;
    for (const std::string& w : words) {
      if (!cmdline.empty()) cmdline += ' ';
      cmdline += w;
    }
    base::LogDebug("cmdline", {{"cmdline", cmdline}});

    vzf::VzSpec spec;
    spec.Cpus = cfg->CPU;
    spec.Memory = cfg->MemoryMiB * 1048576ull;
    spec.Kernel = assets + "/kernel";
    spec.Cmdline = cmdline;
    spec.MacAddressPrefix = kMacAddressPrefix;
    spec.NetworkNat = false;
    spec.Rng = true;
    spec.Balloon = false;
    spec.Vsock = true;
    spec.Virtiofs = true;
    spec.Rosetta = cfg->Rosetta;
    spec.Sound = false;
    if (has_rootfs) spec.DiskRootfs = rootfs;
    spec.DiskData = data_dir + "/data.img";
    spec.DiskSwap = data_dir + "/swap.img";
    // The guest takes the NAT link's MTU from its device.
    spec.Mtu = kNatLinkMtu;

    // The files that go to the machine, in the order of the record: console input and output,
    // the network link, the bridge links. Until the machine takes them they are ours.
    std::vector<base::UniqueFd> files;
    base::UniqueFd in(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return base::Error::FromErrno(errno, "open /dev/null");
    const int in_fd = in.get();
    files.push_back(std::move(in));
    vm::ConsoleOptions console;
    console.stop = stop;
    console.health = health;
    base::Result<std::string> log_dir = conf::LogDir();
    if (!log_dir) return errorx::Refuse(log_dir.error().message());
    console.history_path = *log_dir + "/vodu.log";
    console.out_fd = STDOUT_FILENO;
    console.color = terminal;
    console.report = ReportKernelTrouble;
    base::Result<base::UniqueFd> out = vm::NewConsoleLogPipe(std::move(console));
    if (!out) return out.error().Wrap("console log pipe");
    spec.Console = vzf::ConsoleSpec{in_fd, out->get()};
    files.push_back(std::move(*out));

    vnet::NetworkOptions net_opts;
    net_opts.bridges.swext = vzf::NativeSwext();  // TAP devices for the host bridges
    base::Result<std::shared_ptr<LinkNetwork>> net =
        LinkNetwork::Create(kHostBridgeLinks, std::move(net_opts));
    if (!net) return net.error();
    for (base::UniqueFd& fd : (*net)->TakeGuestFds()) {
      spec.NetworkFds.push_back(fd.get());
      files.push_back(std::move(fd));
    }

    // The machine keeps its sockets in a directory under the user's runtime directory; one
    // that is named but missing is the session's set-up, said in one line.
    if (const char* rt = getenv("XDG_RUNTIME_DIR"); rt && *rt && access(rt, F_OK) != 0) {
      int err = errno;
      (*net)->Close();
      return base::Error::FromErrno(
          err, std::string("runtime directory ") + rt + " (XDG_RUNTIME_DIR) is not there");
    }
    vzf::native::SetGuestSocketPorts({kAgentPort, kNfsPort});
    base::Result<vzf::Machine::Created> created = vzf::Machine::NewMachine(std::move(files), spec);
    if (!created) {
      (*net)->Close();
      return created.error().Wrap("create machine");
    }
    if (created->rosetta_canceled) {
      base::LogInfo("user canceled Rosetta install, saving preference");
      TAMS_RETURN_IF_ERROR(vmconfig::Update([](vmconfig::VmConfig& c) { c.Rosetta = false; }));
    }
    backend::VmParts parts;
    parts.machine = BridgeMachine::Wrap(created->machine);
    parts.network = *net;
    {
      base::MutexLock l(&mu_);
      link_ = *net;
    }
    return parts;
  }

  base::Status FlushDisk() override {
    TAMS_ASSIGN_OR_RETURN(std::string img, DataImg());
    return vm::FlushDisk(img);
  }

  std::shared_ptr<backend::HcontrolServer> StartNetServices(backend::Network& network) override {
    std::shared_ptr<LinkNetwork> link = LinkFor(&network);
    std::shared_ptr<vnet::Network> net = link ? link->vnet() : nullptr;
    if (!net) {
      base::LogError("host services: no virtual network");
      return std::make_shared<OfflineHcontrol>();
    }
    std::unique_ptr<vnet::services::NetServices> svc = vnet::services::StartNetServices(*net);
    std::shared_ptr<backend::HcontrolServer> hc = svc->Hcontrol();
    link->SetServices(std::move(svc));
    return hc;
  }

  base::Result<std::shared_ptr<backend::GuestAgentClient>> NewGuestAgent(
      std::shared_ptr<backend::Network> network, std::shared_ptr<backend::VirtualMachine>,
      std::shared_ptr<backend::StopQueue>, std::shared_ptr<backend::TokenQueue> health) override {
    vclient::Options o;
    std::shared_ptr<LinkNetwork> link = LinkFor(network.get());
    if (!link) return base::Error(base::ErrorKind::kInternal, "guest agent: no virtual network");
    std::weak_ptr<vnet::Network> weak = link->vnet();
    o.dial = [weak](base::http::Deadline d) -> base::Result<std::unique_ptr<base::http::Stream>> {
      std::shared_ptr<vnet::Network> net = weak.lock();
      if (!net) return base::Error(base::ErrorKind::kClosed, "network closed");
      // Within the caller's deadline, at most the agent's dial limit.
      auto left = std::chrono::duration_cast<pkg::tcpip::Duration>(kAgentDialTimeout);
      if (!d.is_none()) {
        left = std::min(left, std::chrono::duration_cast<pkg::tcpip::Duration>(
                                  d.at() - base::http::Deadline::Clock::now()));
      }
      vnet::stackconn::Context ctx(net->Stack()->GetClock(), left);
      TAMS_ASSIGN_OR_RETURN(std::unique_ptr<vnet::stackconn::TCPConn> c,
                            net->DialGuestTCP(ctx, kAgentPort));
      return std::unique_ptr<base::http::Stream>(std::move(c));
    };
    TAMS_ASSIGN_OR_RETURN(o.data_img, DataImg());
    o.health = health;
    // Power events need logind on the system bus; without it the client runs on, and only the
    // wake reports are missing.
    base::Result<vclient::SleepWakeMonitor> power = vclient::MonitorSleepWake();
    if (power) {
      o.sleep_events = power->SleepChan;
      o.wake_events = power->WakeChan;
      o.asleep = vclient::Asleep;
    } else {
      base::LogError("sleep/wake monitor unavailable", {{"error", power.error().message()}});
    }
    TAMS_ASSIGN_OR_RETURN(std::shared_ptr<vclient::VClient> vc,
                          vclient::VClient::New(std::move(o)));
    return std::shared_ptr<backend::GuestAgentClient>(std::make_shared<AgentClient>(vc));
  }

  base::Result<std::shared_ptr<backend::VmNotifier>> NewVmNotifier(
      std::shared_ptr<backend::Network> network) override {
    std::shared_ptr<LinkNetwork> link = LinkFor(network.get());
    if (!link) return base::Error(base::ErrorKind::kInternal, "fsnotify: no virtual network");
    std::weak_ptr<vnet::Network> weak = link->vnet();
    base::Result<std::unique_ptr<vzf::FsVmNotifier>> made = vzf::FsVmNotifier::New();
    if (!made) return made.error().Wrap("create swext");
    std::shared_ptr<vzf::FsVmNotifier> streams = std::move(*made);
    fsnotify::VmNotifier::Options o;
    o.update_paths = [streams](const std::vector<std::string>& paths) {
      return streams->UpdatePaths(paths);
    };
    o.start_streams = [streams]() -> base::Status {
      (void)streams->Start();  // the watched list is still empty: nothing to report yet
      if (base::Status st = vzf::SwextFseventsMonitorDirs(); !st) {
        return st.error().Wrap("start dir monitor");
      }
      return base::Ok();
    };
    o.close_streams = [streams] { (void)streams->Close(); };
    o.dial = [weak](const vnet::stackconn::Context& ctx)
        -> base::Result<std::unique_ptr<base::http::Stream>> {
      std::shared_ptr<vnet::Network> net = weak.lock();
      if (!net) return base::Error(base::ErrorKind::kClosed, "network closed");
      TAMS_ASSIGN_OR_RETURN(std::unique_ptr<vnet::stackconn::TCPConn> c,
                            net->DialGuestTCPRetry(ctx, fsnotify::kGuestPort));
      return std::unique_ptr<base::http::Stream>(std::move(c));
    };
    return std::shared_ptr<backend::VmNotifier>(
        std::make_shared<fsnotify::VmNotifier>(std::move(o)));
  }

  void PostUiEvent(const uitypes::UIEvent& event) override { vzf::SwextIpcNotifyUIEvent(event); }

  base::Result<bool> ShowMenubarExtra() override {
    TAMS_ASSIGN_OR_RETURN(vzf::SwextUserSettings s, vzf::SwextDefaultsGetUserSettings());
    return s.ShowMenubarExtra;
  }

  // Stops the service when data.img is deleted (a rename is not a deletion).
  base::Status RunDataWatcher(std::shared_ptr<backend::StopQueue> stop,
                              std::function<base::Status()> uninstall_cleanup) override {
    TAMS_ASSIGN_OR_RETURN(std::string data_dir, DataDir());
    return WatchCriticalFiles(data_dir, *stop, uninstall_cleanup);
  }

 private:
  // The network CreateVm made, when `network` is that one; null for any other network.
  std::shared_ptr<LinkNetwork> LinkFor(const backend::Network* network) const
      TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock l(&mu_);
    std::shared_ptr<LinkNetwork> link = link_.lock();
    if (link == nullptr || network != link.get()) return nullptr;
    return link;
  }

  mutable base::Mutex mu_;
  // The concrete network of the machine CreateVm assembled last; its owner is the service.
  std::weak_ptr<LinkNetwork> link_ TAMS_GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<backend::Backends> NewServiceBackends() {
  return std::make_unique<ServiceBackends>();
}

}  // namespace vodu::vmbackend
