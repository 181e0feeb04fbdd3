// The facades against the real service entry with its test doubles (vodu_testd copied as `vodu`
// into a temporary installation and home) and the guest's machine-manager stand-in, started as
// the application starts the service: its UI events on a private session bus, its control
// methods through VmService and the machine manager's through RadaService.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/shell/process/process.h"
#include "app/shell/uievents/uievents.h"
#include "app/shell/watch/watch.h"
#include "app/state/services/rada.h"
#include "app/state/services/vmservice.h"
#include "app/state/uievent/decoder.h"
#include "tests/support/wait.h"
#include "vodu/ids/ids.h"
#include "vodu/testutil/testutil.h"

namespace app::services {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::uievents::Broadcast;
using shell::uievents::DaemonManager;

std::string LoginShell() {
  struct passwd* pw = getpwuid(getuid());
  return pw && pw->pw_shell ? fs::path(pw->pw_shell).filename().string() : "";
}

class ServiceFacade : public ::testing::Test {
 protected:
  ServiceFacade()
      : home_("HOME", dir_.path()),
        tmp_("TMPDIR", dir_.path() + "/tmp"),
        guest_("TAMS_TEST_GUEST_DIR", dir_.path() + "/g"),
        exe_("TAMS_VODU_EXE", dir_.path() + "/bundle/vodu"),
        fixed_("TAMS_TEST_NO_FIXED_TCP_FORWARDS", "1"),
        events_file_("TAMS_TEST_UI_EVENTS", dir_.path() + "/events.jsonl") {
    for (const char* d : {"/tmp", "/g", "/bundle", "/state"})
      fs::create_directories(dir_.path() + d);
    fs::copy_file(TAMS_VODU_TESTD, vodu());
    // The installation's command-line tools beside the service, as the build lays them out.
    fs::create_directory_symlink(fs::path(TAMS_VODU_TESTD).parent_path() / "bin",
                                 dir_.path() + "/bundle/bin");
  }
  ~ServiceFacade() override {
    if (vm_ && pid_ > 0 && kill(pid_, 0) == 0) {
      (void)vm_->stop();
      for (int i = 0; i < 1000 && kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(10ms);
    }
  }

  std::string vodu() const { return dir_.path() + "/bundle/vodu"; }
  std::string run(const std::string& f) const { return dir_.path() + "/.tamsider/run/" + f; }

  // Starts the machine manager, the reader on a private bus and the service, and waits for the
  // service's first two documents.
  void Start() {
    if (LoginShell() != "bash") GTEST_SKIP() << "the login shell is not bash";
    bus_.emplace(std::string("type='signal',interface='") + vodu::ids::kUiEventInterface + "'");
    if (!bus_->ok()) GTEST_SKIP() << bus_->why();
    mm_.emplace(std::vector<std::string>{"/usr/bin/python3", TAMS_MACHINEMGR_PY, "--rpc-socket",
                                         dir_.path() + "/g/port-8000.sock", "--ssh-port", "0",
                                         "--state", dir_.path() + "/state", "--simulated-engine"});
    ASSERT_GT(mm_->pid(), 0);
    // Listening before the service starts, as the guest's manager is once the guest is up.
    const std::string mm_sock = dir_.path() + "/g/port-8000.sock";
    ASSERT_TRUE(tests::support::Eventually([&] { return fs::exists(mm_sock); }, 10s, 10ms))
        << "the machine manager did not start";
    dm_ = std::make_unique<DaemonManager>(shell::uievents::DaemonManagerOptions{
        .voduExe = vodu(),
        .exitFile = dir_.path() + "/.tamsider/log/vodu.exit",
        .log =
            [this](const std::string& l) {
              std::lock_guard<std::mutex> g(mu_);
              log_.push_back(l);
            },
    });
    decoder_ = std::make_unique<UIEventDecoder>(*dm_, [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu_);
      log_.push_back(l);
    });
    subs_.push_back(decoder_->uiEvents.subscribe([this](const UIEvent& e) {
      std::lock_guard<std::mutex> g(mu_);
      events_.push_back(e);
    }));
    err_subs_.push_back(decoder_->uiEventErrors.subscribe([this](const base::Error& e) {
      std::lock_guard<std::mutex> g(mu_);
      errors_.push_back(e.message());
    }));
    ASSERT_TRUE(dm_->subscribeUIEvents());
    {
      shell::watch::SubreaperScope reaper;
      auto out = shell::process::runProcessChecked(vodu(), {"spawn-daemon"}, {}, {.timeout = 60s});
      ASSERT_TRUE(out) << out.error().text();
      pid_ = static_cast<pid_t>(std::stol(*out));
    }
    ASSERT_GT(pid_, 0);
    dm_->watchPid(pid_, [](shell::watch::ExitReason) {});
    vm_client_ = std::make_unique<shell::rpc::JsonRPCClient>(run(vodu::ids::kControlSocket));
    vm_ = std::make_unique<VmService>(*vm_client_);
    rada_client_ =
        std::make_unique<shell::rpc::JsonRPCClient>(run(vodu::ids::kMachineManagerSocket));
    rada_ = std::make_unique<RadaService>(*rada_client_);

    std::optional<UIEvent> born =
        WaitFor([&](const UIEvent& e) { return e.vodu && e.vodu->newDaemonPid == pid_; });
    ASSERT_TRUE(born) << Dump();
    EXPECT_FALSE(born->vodu->stateReady);
    std::optional<UIEvent> ready =
        WaitFor([](const UIEvent& e) { return e.vodu && e.vodu->stateReady; });
    ASSERT_TRUE(ready) << Dump();
    ASSERT_TRUE(ready->vodu->vmConfig) << "the ready event carries the configuration";
    config_ = *ready->vodu->vmConfig;
  }

  std::optional<UIEvent> WaitFor(const std::function<bool(const UIEvent&)>& pred,
                                 std::chrono::milliseconds d = 60s) {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> g(mu_);
        for (const UIEvent& e : events_) {
          if (pred(e)) return e;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  std::string Dump() {
    std::lock_guard<std::mutex> g(mu_);
    std::string s = std::to_string(events_.size()) + " events; log:";
    for (const std::string& l : log_) s += "\n" + l;
    for (const std::string& e : errors_) s += "\nerror: " + e;
    return s;
  }

  vodu::testutil::TempDir dir_;
  vodu::testutil::ScopedEnv home_, tmp_, guest_, exe_, fixed_, events_file_;
  std::optional<vodu::testutil::SessionBusMonitor> bus_;
  std::optional<vodu::testutil::SpawnedChild> mm_;
  std::unique_ptr<DaemonManager> dm_;
  std::unique_ptr<UIEventDecoder> decoder_;
  std::vector<Broadcast<UIEvent>::Subscription> subs_;
  std::vector<Broadcast<base::Error>::Subscription> err_subs_;
  std::unique_ptr<shell::rpc::JsonRPCClient> vm_client_, rada_client_;
  std::unique_ptr<VmService> vm_;
  std::unique_ptr<RadaService> rada_;
  pid_t pid_ = -1;
  wire::VmConfig config_;

  std::mutex mu_;
  std::vector<UIEvent> events_;
  std::vector<std::string> errors_, log_;
};

TEST_F(ServiceFacade, TheServicesDocumentsSetupConfigurationAndMachines) {
  Start();
  if (IsSkipped() || HasFatalFailure()) return;

  // Host setup in a bash home whose login PATH has none of our folders: the profile line.
  const std::string profile_before =
      vodu::testutil::ReadFile(dir_.path() + "/.profile").value_or("");
  shell::rpc::RpcResult<wire::SetupInfo> info = vm_->startSetup();
  ASSERT_TRUE(info) << info.error().description();
  EXPECT_EQ(info->alertProfileChanged, "~/.profile");
  EXPECT_EQ(info->adminSymlinkCommands, std::nullopt);
  EXPECT_EQ(info->alertRequestAddPaths, std::nullopt);
  std::string profile = vodu::testutil::ReadFile(dir_.path() + "/.profile").value_or("");
  EXPECT_NE(profile, profile_before);
  EXPECT_NE(profile.find("source ~/.tamsider/shell/init.bash"), std::string::npos) << profile;

  // The configuration goes out whole with the service's keys, and comes back as the third
  // document.
  wire::VmConfig want = config_;
  // The service holds the processor count to the CPUs it may run on: on a host (or under an
  // affinity mask) of one CPU, 1 is the only count it keeps.
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  if (cpus >= 2) want.cpu = config_.cpu == 2 ? 1 : 2;
  want.k8sExposeServices = !config_.k8sExposeServices;
  want.dockerSetContext = !config_.dockerSetContext;
  ASSERT_TRUE(vm_->setConfig(want));
  std::optional<UIEvent> changed = WaitFor([&](const UIEvent& e) {
    return e.vodu && !e.vodu->stateReady && !e.vodu->newDaemonPid && e.vodu->vmConfig &&
           *e.vodu->vmConfig == want;
  });
  ASSERT_TRUE(changed) << Dump();
  // A configuration the service does not accept is its error, passed on.
  wire::VmConfig bad = want;
  bad.memoryMib = 1;
  shell::rpc::RpcResult<void> refused = vm_->setConfig(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), shell::rpc::RPCError::Kind::app)
      << refused.error().description();
  EXPECT_NE(refused.error().description().find("memory must be at least"), std::string::npos)
      << refused.error().description();

  auto writable = vm_->isSshConfigWritable();
  ASSERT_TRUE(writable) << writable.error().description();
  EXPECT_TRUE(vm_->guiReportStarted());

  // The machine manager, through the service's forward of its socket.
  shell::rpc::RpcResult<void> reported = rada_->internalGuiReportStarted();
  ASSERT_TRUE(reported) << reported.error().description();
  auto made = rada_->create(
      {.name = "arch",
       .image = {.distro = "archlinux", .version = "current", .arch = "amd64", .variant = ""}});
  ASSERT_TRUE(made) << made.error().description();
  EXPECT_EQ(made->name, "arch");
  EXPECT_EQ(made->image.distro, "archlinux");
  EXPECT_EQ(made->image.version, "current");
  EXPECT_TRUE(rada_->containerStop(*made));
  EXPECT_TRUE(rada_->containerRename({.container = *made, .newName = "arch2"}));
  auto twice = rada_->create({.name = "arch2", .image = made->image});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), shell::rpc::RPCError::Kind::app);
  EXPECT_NE(twice.error().description().find("already exists"), std::string::npos)
      << twice.error().description();
  EXPECT_TRUE(rada_->internalDeleteK8s());
  // No Docker engine in this guest: the manager's own error.
  auto df = rada_->internalDockerFastDf();
  ASSERT_FALSE(df);
  EXPECT_EQ(df.error().kind(), shell::rpc::RPCError::Kind::app) << df.error().description();

  std::string dump = Dump();
  std::lock_guard<std::mutex> g(mu_);
  EXPECT_TRUE(errors_.empty()) << dump;
  // Every document of the service's was taken as the service's.
  for (const std::string& l : log_) {
    EXPECT_EQ(l.find("Notification is missing data"), std::string::npos) << l;
    EXPECT_EQ(l.find("Failed to decode notification"), std::string::npos) << l;
  }
}

TEST_F(ServiceFacade, SetupInABashHomeWithItsBinOnTheLoginPathLeavesNothingToDo) {
  fs::create_directories(dir_.path() + "/bin");
  vodu::testutil::WriteFile(dir_.path() + "/.profile", "PATH=\"$HOME/bin:$PATH\"\nexport PATH\n");
  Start();
  if (IsSkipped() || HasFatalFailure()) return;
  shell::rpc::RpcResult<wire::SetupInfo> info = vm_->startSetup();
  ASSERT_TRUE(info) << info.error().description();
  EXPECT_EQ(*info, wire::SetupInfo{});
  // Setup did run (not "already done"): the tools were linked into ~/bin.
  EXPECT_TRUE(fs::is_symlink(dir_.path() + "/bin/tamsctl"));
}

}  // namespace
}  // namespace app::services
