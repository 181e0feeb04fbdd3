// The service mode: start-up in a fixed order, the main loop over the machine's state and the
// stop requests, and the clean-ups in reverse order under the stop deadline.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task.h"
#include "platform/vz/accel.h"
#include "vodu/app/app.h"
#include "vodu/app/bridgesoff.h"
#include "vodu/app/guiapp.h"
#include "vodu/app/migrate.h"
#include "vodu/appver/appver.h"
#include "vodu/atomicfile/atomicfile.h"
#include "vodu/conf/conf.h"
#include "vodu/coredir/coredir.h"
#include "vodu/crashreport/crashreport.h"
#include "vodu/errorx/errorx.h"
#include "vodu/flock/flock.h"
#include "vodu/guihelper/guihelper.h"
#include "vodu/hostsetup/hostsetup.h"
#include "vodu/hostsetup/publicssh.h"
#include "vodu/ids/ids.h"
#include "vodu/osver/osver.h"
#include "vodu/stopper/stopper.h"
#include "vodu/util/run.h"
#include "vodu/vmclient/vmclient.h"
#include "vodu/vmconfig/vmconfig.h"
#include "vodu/vmconfig/vmstate.h"
#include "vodu/vmcontrol/server.h"
#include "vodu/vnet/statsfile/statsfile.h"
#include "vodu/vzf/privhelper.h"
#include "vodu/vzf/uievent.h"

namespace vodu::app {
namespace {

using backend::ForwardSpec;
using backend::MachineState;
using nlohmann::json;
using types::StopReason;
using types::StopRequest;
namespace fs = std::filesystem;

constexpr const char* kArea = "vodu";
constexpr std::chrono::seconds kHandoffLockWait{10};

struct Flags {
  std::string build_id;
  bool launchd = false;
  bool handoff = false;
};

// Flags in the single-dash style ("-build-id X", "-build-id=X", "-handoff", "-handoff=false");
// two dashes are accepted too. An unknown flag is a fault (an error that is not a refusal).
base::Result<Flags> ParseFlags(int argc, char** argv) {
  Flags f;
  if (argc <= 2) return f;
  auto fault = [](std::string message) {
    return base::Error(base::ErrorKind::kInvalidArgument, std::move(message));
  };
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') return fault("flag provided but not understood: " + a);
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // A boolean flag: present alone is true, otherwise its value spelled as a boolean.
    auto boolean = [&](bool* out) -> base::Status {
      if (!value) {
        *out = true;
        return base::Ok();
      }
      const std::string& v = *value;
      if (v == "true" || v == "1" || v == "t" || v == "TRUE" || v == "True") {
        *out = true;
      } else if (v == "false" || v == "0" || v == "f" || v == "FALSE" || v == "False") {
        *out = false;
      } else {
        return fault("invalid boolean value \"" + v + "\" for -" + name);
      }
      return base::Ok();
    };
    if (name == "build-id") {
      if (!value) {
        if (i + 1 >= argc) return fault("flag needs an argument: -build-id");
        value = argv[++i];
      }
      f.build_id = *value;
    } else if (name == "launchd") {
      TAMS_RETURN_IF_ERROR(boolean(&f.launchd));
    } else if (name == "handoff") {
      TAMS_RETURN_IF_ERROR(boolean(&f.handoff));
    } else {
      return fault("flag provided but not defined: -" + name);
    }
  }
  return f;
}

// The group whose members count as administrators: Debian's "sudo" group.
gid_t AdminGid() {
  if (struct group* g = getgrnam("sudo")) return g->gr_gid;
  return 80;
}

// Runs `fn`, logging "<name> failed" with its error.
// The status file `running` and whether its clean-up has removed it.
struct StatusFile {
  std::string path;
  base::Mutex mu;
  bool removed TAMS_GUARDED_BY(mu) = false;
};

void RunLoggingFailure(const std::string& name, const std::function<base::Status()>& fn) {
  base::Status st = fn();
  if (!st) base::LogError(name + " failed", {{"error", st.error().message()}});
}

// Starts `fn` as the named task, which logs "<name> failed" with its error.
void GoLoggingFailure(const std::string& name, std::function<base::Status()> fn) {
  base::Go(name, kArea, [name, fn = std::move(fn)] { RunLoggingFailure(name, fn); });
}

// A machine bridge whose TAP nobody may make (no CAP_NET_ADMIN, no privileged helper answering):
// the bridges stay off, and the user hears once per run how to get them. The notification goes
// out in a task of its own.
base::Status NoteBridgesOff(base::Status st) {
  static BridgesOffNotice* notice = new BridgesOffNotice(
      conf::ExecutableDir().value_or("/opt/tamsider/libexec") + "/" + ids::kPrivHelperLabel,
      [](const std::string& title, const std::string& text) {
        GoLoggingFailure("host bridges notification", [title, text] {
          return guihelper::Notify(title, text, "", /*silent=*/false, "");
        });
        return base::Ok();
      });
  return notice->Note(std::move(st));
}

// The first line of a report's text, for its message.
std::string FirstLine(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

// Crash reporting: the endpoint (with its project key) is a setting of the deployment; none is
// built in, and without one the reports stay in the spool under the log directory. A log
// directory that cannot be made refuses the start.
base::Status InitCrashReporting() {
  base::Result<std::string> log_dir = conf::LogDir();
  if (!log_dir) return errorx::Refuse(log_dir.error().message());
  crashreport::Options o;
  if (const char* e = getenv("TAMS_CRASH_REPORT_ENDPOINT")) o.endpoint = e;
  const base::Result<appver::Version>& version = appver::Get();
  if (!version) return errorx::Refuse(version.error().message());
  o.release = version->Short;
  o.spool_dir = *log_dir + "/crash";
  if (base::Status st = crashreport::Init(std::move(o)); !st) {
    base::LogError("failed to init crash reporting", {{"error", st.error().message()}});
  }
  return base::Ok();
}

void ReportFault(std::string_view task, std::string_view what) {
  std::string text = std::string(what);
  crashreport::Capture({"fatal",
                        "fault: " + FirstLine(text),
                        base::DumpTaskStacks(),
                        {{"kind", "fault"}, {"task", std::string(task)}}});
}

// The service's last word, for an application that did not start it and so gets no wait status
// from the kernel: {"pid":N,"status":S} in log/vodu.exit, replaced whole, after the clean-ups.
void WriteExitRecord(int status) {
  try {
    base::Result<std::string> log_dir = conf::LogDir();
    if (!log_dir) {
      base::LogWarn("failed to write exit record", {{"error", log_dir.error().message()}});
      return;
    }
    std::string path = *log_dir + "/vodu.exit";
    std::string text =
        "{\"pid\":" + std::to_string(getpid()) + ",\"status\":" + std::to_string(status) + "}";
    if (base::Status st = atomicfile::WriteFile(path, text, 0644); !st) {
      base::LogWarn("failed to write exit record", {{"error", st.error().message()}});
    }
  } catch (const std::exception& e) {
    base::LogWarn("failed to write exit record", {{"error", e.what()}});
  }
}

// The stop-deadlock report: the virtual network's task stacks on standard error and in a crash
// report (report and flush within 2 s together), status 1.
[[noreturn]] void ReportStopDeadlock(std::string_view hanging) {
  base::LogError("deferred cleanup timed out, exiting", {{"cleanup", std::string(hanging)}});
  base::StackDumpOptions opts;
  opts.max_bytes = stopper::kStackDumpBytes;
  std::string dump = base::DumpTaskStacks(opts);
  stopper::StopDeadlockError err{stopper::FilterStacks(dump)};
  std::string line = err.Text() + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
  fflush(stderr);
  auto report_until = std::chrono::steady_clock::now() + crashreport::kFlushLimit;
  crashreport::Capture({"fatal",
                        FirstLine(err.Text()),
                        err.stack,
                        {{"kind", "stop_deadlock"}, {"cleanup", std::string(hanging)}}});
  (void)crashreport::Flush(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
      report_until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration(0))));
  WriteExitRecord(types::kExitStopDeadline);
  fflush(stdout);
  _exit(types::kExitStopDeadline);
}

class Service {
 public:
  Service(int argc, char** argv, backend::Backends& b) : argc_(argc), argv_(argv), b_(b) {}

  // Starts up, runs until the machine stops, and cleans up; returns the process status.
  int Run();

 private:
  // Start-up in its fixed order. A refusal to start is an error tagged by errorx::Refuse; any
  // other error is a fault. The clean-ups of what started are registered as it goes.
  base::Status Start();
  // The clean-ups registered so far, then status 1.
  int EndRefused();
  // The fault reported (log, crash report, trace on standard error), the clean-ups, then the
  // status of the last stop reason or 2.
  int EndFaulted(const std::string& what);
  // Waits for the machine's states and the stop requests until the machine stops.
  void RunUntilStopped();
  // Turns SIGTERM, SIGINT and SIGQUIT into stop requests.
  void WatchSignals();
  // The three forwards the service needs (a refusal when one fails), the optional ones, and the
  // NFS port.
  base::Status StartForwards(const std::string& run_dir);
  void RunCleanups();

  int argc_;
  char** argv_;
  backend::Backends& b_;
  base::CleanupStack cleanups_;
  bool deadline_armed_ = false;
  std::atomic<int> last_reason_{-1};

  flock::File lock_;
  std::shared_ptr<base::Queue<base::Token>> done_;
  std::shared_ptr<backend::StopQueue> stop_;
  std::shared_ptr<backend::TokenQueue> health_;
  base::Queue<base::Token> stop_failed_{1};
  backend::VmParts vm_;
  std::shared_ptr<backend::HcontrolServer> hcontrol_;
  std::shared_ptr<backend::GuestAgentClient> agent_;
  // The network's counters in the log directory (log/netstats.txt), for the diagnostic report.
  std::unique_ptr<vnet::StatsFile> net_stats_;
  std::shared_ptr<backend::VmNotifier> notifier_;
  std::shared_ptr<vmcontrol::VmControlServer> server_;
};

int Service::Run() {
  base::ScopedTaskRegistration main_task("main", kArea);
  base::Status started;
  try {
    started = Start();
    if (started) RunUntilStopped();
  } catch (const std::exception& e) {
    return EndFaulted(e.what());
  }
  if (!started) {
    if (!errorx::IsRefusal(started.error())) return EndFaulted(started.error().message());
    errorx::LogRefusal(started.error());
    return EndRefused();
  }
  cleanups_.RunWithDeadline(stopper::kCleanupDeadline, ReportStopDeadlock);
  fflush(stdout);
  int r = last_reason_.load();
  return r > 4 ? types::ExitStatusForReason(static_cast<StopReason>(r)) : types::kExitOk;
}

void Service::RunCleanups() {
  if (deadline_armed_) {
    cleanups_.RunWithDeadline(stopper::kCleanupDeadline, ReportStopDeadlock);
  } else {
    cleanups_.Run();
  }
}

int Service::EndRefused() {
  // No exit-status hook: a refusal is not a stop.
  RunCleanups();
  fflush(stdout);
  return types::kExitRefused;
}

int Service::EndFaulted(const std::string& what) {
  base::LogError("fault", {{"error", what}});
  ReportFault("main", what);
  std::string trace = "fault: " + what + "\n\n" + base::DumpTaskStacks() + "\n";
  fwrite(trace.data(), 1, trace.size(), stderr);
  RunCleanups();
  int r = last_reason_.load();
  fflush(stdout);
  if (r > 4) return types::ExitStatusForReason(static_cast<StopReason>(r));
  return types::kExitFault;
}

base::Status Service::Start() {
  TAMS_RETURN_IF_ERROR(InitCrashReporting());
  // Reports still queued are sent for at most 2 s before the process ends (this runs last).
  cleanups_.Push("flush crash reports", [] { (void)crashreport::Flush(crashreport::kFlushLimit); });
  // A fault in any other task: reported and flushed before the process ends with status 2.
  base::SetTaskFaultHandler([](std::string_view task, std::string_view what) {
    std::string line = "task \"" + std::string(task) +
                       "\" ended by an unhandled fault: " + std::string(what) + "\n";
    fwrite(line.data(), 1, line.size(), stderr);
    ReportFault(task, what);
    (void)crashreport::Flush(crashreport::kFlushLimit);
  });

  const std::string kernel = osver::KernelVersion();
  if (osver::Compare(kernel, osver::kMinKernelVersion) < 0) {
    return errorx::Refuse(std::string("Linux kernel too old - min ") +
                          (osver::kMinKernelVersion + 1) +
                          (kernel.empty() ? "" : ", running " + kernel.substr(1)));
  }
  // The done signal; closing it releases every pending stop method.
  done_ = std::make_shared<base::Queue<base::Token>>(0);
  cleanups_.Push("close done signal", [d = done_] { d->Close(); });

  TAMS_ASSIGN_OR_RETURN(const Flags flags, ParseFlags(argc_, argv_));

  base::Result<std::string> run_dir_result = conf::RunDir();
  if (!run_dir_result) return errorx::Refuse(run_dir_result.error().message());
  const std::string run_dir = *run_dir_result;
  const std::string control_sock = run_dir + "/" + ids::kControlSocket;
  if (vmclient::IsRunning(control_sock)) return errorx::Refuse("vodu is already running (socket)");

  base::Result<std::string> lock_path = conf::VoduLockFile();
  if (!lock_path) return errorx::Refuse(lock_path.error().message());
  base::Result<flock::File> lf = flock::Open(*lock_path);
  if (!lf) return lf.error().Wrap("open lock file");
  lock_ = std::move(*lf);
  if (flags.handoff) {
    auto deadline = std::chrono::steady_clock::now() + kHandoffLockWait;
    for (;;) {
      base::Status st = flock::Lock(lock_);
      if (st) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        return errorx::Refuse("vodu is already running (wait lock): " + st.error().message());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  } else if (base::Status st = flock::Lock(lock_); !st) {
    return errorx::Refuse("vodu is already running (lock): " + st.error().message());
  }

  // A fresh run directory, private to the user (its sockets control the service).
  std::error_code ec;
  fs::remove_all(run_dir, ec);
  if (mkdir(run_dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Error::FromErrno(errno, "create run dir");
  }
  chmod(run_dir.c_str(), 0700);

  std::string build_id = flags.build_id;
  if (build_id.empty()) {
    base::Result<std::string> id = CurrentBuildId();
    if (!id) return id.error().Wrap("build id");
    build_id = *id;
  }
  // Written atomically: a spawn-daemon reading it meanwhile sees the whole id or none.
  if (base::Status st = atomicfile::WriteFile(run_dir + "/vodu.version", build_id, 0644); !st) {
    return st.error().Wrap("write vodu.version");
  }

  b_.PostUiEvent(uitypes::NewDaemonEvent(getpid()));

  stop_ = std::make_shared<backend::StopQueue>(1);

  // The check for a translated process does not apply: the service runs natively here.

  // The state and configuration files are read once here, so that a file that cannot be read or
  // decoded refuses the start with its reason; the getters return the records from then on.
  if (auto state = vmconfig::GetState(); !state) return errorx::Refuse(state.error().message());
  if (auto config = vmconfig::Get(); !config) return errorx::Refuse(config.error().message());
  if (base::Status st = MigrateState(); !st) {
    return st.error().Wrap("migrate state");
  }

  base::Result<std::string> data_dir = conf::DataDir();
  if (!data_dir) return errorx::Refuse(data_dir.error().message());
  if (access((*data_dir + "/data.img").c_str(), F_OK) != 0) {
    base::LogInfo("initializing data");
  }
  if (base::Status st = b_.PrepareDisks(); !st) {
    // A guest asset that is not where it belongs is the installation's, not a fault: one line
    // that names it.
    if (errorx::IsRefusal(st.error())) return st.error();
    if (st.error().Is(base::ErrorKind::kNotFound)) return errorx::Refuse(st.error().message());
    return st.error().Wrap("prepare disks");
  }
  base::Result<std::string> log_dir = conf::LogDir();
  if (!log_dir) return errorx::Refuse(log_dir.error().message());
  fs::remove(*log_dir + "/console.log", ec);

  base::LogDebug("waiting for data lock");
  if (base::Status st = b_.WaitDataLock(); !st) {
    if (errorx::IsRefusal(st.error())) return st.error();
    return errorx::Refuse("failed to lock data: " + st.error().message());
  }

  base::LogDebug("configuring VM");
  health_ = std::make_shared<backend::TokenQueue>(1);
  base::Result<backend::VmParts> parts = b_.CreateVm(health_, stop_);
  if (!parts) {
    if (errorx::IsRefusal(parts.error())) return parts.error();
    if (parts.error().Is(base::ErrorKind::kUnimplemented) ||
        parts.error().Is(base::ErrorKind::kNotFound)) {
      return errorx::Refuse("cannot start the virtual machine: " + parts.error().message());
    }
    return parts.error().Wrap("create VM");
  }
  vm_ = std::move(*parts);
  cleanups_.Push("close network", [n = vm_.network] { n->Close(); });
  cleanups_.Push("flush disk",
                 [this] { RunLoggingFailure("flush disk", [this] { return b_.FlushDisk(); }); });
  cleanups_.Push("close machine", [m = vm_.machine] { m->Close(); });

  std::shared_ptr<backend::Network> net = vm_.network;
  // Written when a counter moved, checked once a minute, and once more at stop, before the
  // network closes.
  if (base::Result<std::string> log_dir = conf::LogDir(); log_dir) {
    net_stats_ = std::make_unique<vnet::StatsFile>(*log_dir + "/" + vnet::kStatsFileName,
                                                   [net] { return net->StatsText(); });
    net_stats_->Start();
    cleanups_.Push("network statistics", [s = net_stats_.get()] { s->Stop(); });
  } else {
    base::LogWarn("no network statistics file", {{"error", log_dir.error().message()}});
  }
  GoLoggingFailure("proxy settings", [net] { return net->RefreshProxy(); });
  GoLoggingFailure("host bridge route monitor", [net] {
    net->MonitorHostBridgeRoutes();
    return base::Ok();
  });
  GoLoggingFailure("host bridge setting monitor", [net] {
    net->MonitorHostBridgeSetting();
    return base::Ok();
  });
  base::Result<std::shared_ptr<const vmconfig::VmConfig>> cfg = vmconfig::Get();
  if (!cfg) return errorx::Refuse(cfg.error().message());
  if ((*cfg)->NetworkBridge) {
    GoLoggingFailure("rada host bridge",
                     [net] { return NoteBridgesOff(net->CreateRadaMachineHostBridge()); });
  }

  hcontrol_ = b_.StartNetServices(*net);
  if (!hcontrol_) {
    // Without the host-control server the guest agent, the file-change forwarder and the NFS
    // port have nowhere to go: the service cannot work, so it says so instead of limping on.
    return errorx::Refuse("failed to start host control server");
  }

  base::Result<std::shared_ptr<backend::GuestAgentClient>> agent =
      b_.NewGuestAgent(net, vm_.machine, stop_, health_);
  if (!agent) return agent.error().Wrap("create guest agent client");
  agent_ = *agent;
  hcontrol_->SetGuestAgent(agent_);
  cleanups_.Push("close guest agent client", [a = agent_] { a->Close(); });
  if (base::Status st = agent_->StartBackground(); !st) {
    return st.error().Wrap("start guest agent client");
  }

  base::Result<std::shared_ptr<backend::VmNotifier>> notifier = b_.NewVmNotifier(net);
  if (!notifier) return notifier.error().Wrap("create fsnotify proxy");
  notifier_ = *notifier;
  hcontrol_->SetVmNotifier(notifier_);
  cleanups_.Push("close fsnotify proxy", [n = notifier_] { n->Close(); });
  GoLoggingFailure("fsnotify proxy", [n = notifier_] { return n->Run(); });

  // A KVM that opens but cannot run the guest is found out by the machine itself, which boots the
  // guest again under software emulation; the user hears of it once, with the cause.
  // The accelerator goes into the run directory too, where the command-line tool reads how long
  // the guest may take to answer.
  const std::string accel_file = run_dir + "/" + vmclient::kAccelFile;
  auto write_accel = [accel_file](const char* accel) {
    if (base::Status st = atomicfile::WriteFile(accel_file, std::string(accel) + "\n", 0644); !st) {
      base::LogError("failed to write accelerator file", {{"error", st.error().message()}});
    }
  };
  platform::vz::SetAccelFallbackHandler([write_accel](const std::string& why) {
    write_accel("tcg");
    base::LogWarn("KVM cannot run the guest, using software emulation", {{"reason", why}});
    GoLoggingFailure("accelerator notification", [] {
      return guihelper::Notify("Virtual machine running without KVM",
                               "KVM cannot run the virtual machine on this computer, so it runs "
                               "under software emulation, which is slower.",
                               "", /*silent=*/false, "");
    });
  });
  cleanups_.Push("accelerator handler", [accel_file] {
    platform::vz::SetAccelFallbackHandler(nullptr);
    unlink(accel_file.c_str());  // no machine, nothing to wait for
  });
  {
    platform::vz::AccelChoice accel = platform::vz::ChooseAccel("/dev/kvm");
    write_accel(accel.kvm ? "kvm" : "tcg");
    if (accel.kvm) {
      base::LogInfo("starting VM", {{"accel", "kvm"}});
    } else {
      base::LogInfo("starting VM", {{"accel", "tcg"}, {"reason", accel.reason}});
    }
  }
  if (base::Status st = vm_.machine->Start(); !st) {
    return st.error().Wrap("start VM");
  }

  // Host setup: the real one where the installation can be found, else one that says so.
  std::shared_ptr<vmcontrol::HostSetup> setup;
  base::Result<hostsetup::HostSetupDeps> setup_deps = hostsetup::HostSetupDeps::ForService();
  if (!setup_deps && errorx::IsRefusal(setup_deps.error())) return setup_deps.error();
  if (setup_deps) {
    // The first start after an installation asks for the privileged helper only in host setup,
    // after the machine bridge (whose TAP the helper makes) has already failed: try it again.
    setup_deps->on_privhelper_ready = [net] {
      GoLoggingFailure("rada host bridge", [net] { return net->EnsureRadaMachineHostBridge(); });
    };
    setup = hostsetup::NewHostSetup(*setup_deps);
  } else {
    base::LogError("host setup unavailable", {{"error", setup_deps.error()}});
    setup = vmcontrol::NewUnavailableHostSetup(conf::UserSshDir().value_or(""));
  }

  // Deleting data.img is an uninstall, unless the service deletes it itself (ResetData).
  std::function<base::Status()> uninstall_cleanup;
  if (setup_deps) {
    uninstall_cleanup = [this, d = *setup_deps]() -> base::Status {
      if (server_ && server_->reset_pending()) return base::Ok();
      return hostsetup::DoUninstallCleanup(d);
    };
  }
  base::Go("signal watcher", kArea, [this] { WatchSignals(); });

  base::LogInfo("starting host services");
  vmcontrol::ServerDeps deps;
  deps.vm = vm_.machine;
  deps.vc = agent_;
  deps.done = done_;
  deps.stop = stop_;
  deps.docker = vmcontrol::NewDockerSocketCaller(run_dir + "/" + ids::kDockerSocket);
  deps.network = net;
  deps.hcontrol = hcontrol_;
  deps.setup = setup;
  // The control server's configuration event: the whole document, from the current configuration.
  deps.post_ui_event = [this](const json&) {
    base::Result<std::shared_ptr<const vmconfig::VmConfig>> cfg = vmconfig::Get();
    if (!cfg) {
      base::LogError("config changed event", {{"error", cfg.error().message()}});
      return;
    }
    b_.PostUiEvent(uitypes::ConfigChangedEvent(**cfg));
  };
  deps.user_details_deps = []() -> base::Result<userenv::UserDetailsDeps> {
    userenv::UserDetailsDeps d;
    TAMS_RETURN_IF_ERROR(userenv::ReadAccount(&d));
    // The home every other path of the service derives from ($HOME first), so that setup
    // writes where the service's own directories are.
    TAMS_ASSIGN_OR_RETURN(d.home, coredir::HomeDir());
    TAMS_ASSIGN_OR_RETURN(d.exe, ExecutablePath());
    d.run_login_shell = util::RunLoginShell;
    d.admin_gid = AdminGid();
    TAMS_ASSIGN_OR_RETURN(std::shared_ptr<const vmconfig::VmConfig> cfg, vmconfig::Get());
    d.use_admin = cfg->SetupUseAdmin;
    d.uninstall_privhelper = vzf::SwextPrivhelperUninstall;
    const char* path = getenv("PATH");
    d.own_path = path ? path : "";
    return d;
  };
  deps.open_gui_app = [this] {
    return OpenGuiApp([this] { return b_.ShowMenubarExtra(); },
                      conf::FindAuxiliaryExe(ids::kAppExecutable));
  };
  deps.data_dir = [] { return conf::DataDir(); };
  // Every UI event this process sends goes through the bridge, which keeps their lists.
  deps.ui_lists = [] { return vzf::UiEventSnapshot().Lists(); };
  deps.ui_state_ready = [] { return vzf::UiEventSnapshot().StateReady(); };
  base::Result<std::string> app_dir = coredir::AppDir();
  if (!app_dir) return errorx::Refuse(app_dir.error().message());
  deps.default_data_dir = *app_dir + "/data";
  deps.allowed_uid = geteuid();
  server_ = std::make_shared<vmcontrol::VmControlServer>(std::move(deps));
  // Started once the control server exists: its clean-up asks whether ResetData is under way.
  GoLoggingFailure("data watcher", [this, uninstall_cleanup] {
    return b_.RunDataWatcher(stop_, uninstall_cleanup);
  });
  base::Result<std::function<void()>> close_server = server_->Serve(control_sock);
  if (!close_server) return close_server.error();
  cleanups_.Push("close control server", *close_server);

  TAMS_RETURN_IF_ERROR(StartForwards(run_dir));

  for (const char* sock : {ids::kDockerSocket, ids::kMachineManagerSocket, ids::kSshSocket}) {
    std::string path = run_dir + "/" + sock;
    cleanups_.Push(std::string("remove ") + sock, [path] { unlink(path.c_str()); });
  }

  std::shared_ptr<vmcontrol::VmControlServer> server = server_;
  base::Go("Docker context", kArea, [server, setup] {
    base::Result<userenv::UserDetails> u = server->UserDetailsOnce();
    if (!u) {
      base::LogError("failed to set up environment", {{"error", u.error().message()}});
      return;
    }
    base::Status st = setup->SetupDockerContext();
    if (!st) base::LogError("failed to set Docker context", {{"error", st.error().message()}});
  });
  if (setup_deps) {
    GoLoggingFailure("public SSH setup",
                     [d = *setup_deps] { return hostsetup::SetupPublicSSH(d); });
  }
  base::Result<std::string> status_dir = conf::StatusDir();
  if (!status_dir) return errorx::Refuse(status_dir.error().message());
  // The writer and the clean-up that removes the file take turns: a stop that comes before the
  // writer has run leaves no file behind, because the writer then writes nothing.
  auto status = std::make_shared<StatusFile>();
  status->path = *status_dir + "/running";
  GoLoggingFailure("status file", [status]() -> base::Status {
    base::MutexLock lock(&status->mu);
    if (status->removed) return base::Ok();
    base::UniqueFd fd(open(status->path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return base::Error::FromErrno(errno, "write status file");
    return base::Ok();
  });

  cleanups_.Push("remove status file", [status] {
    base::MutexLock lock(&status->mu);
    status->removed = true;
    unlink(status->path.c_str());
  });
  cleanups_.Push("unmount NFS", [h = hcontrol_] { (void)h->InternalUnmountNfs(); });
  cleanups_.Push("arm stop deadline", [] {});
  deadline_armed_ = true;

  base::Result<std::shared_ptr<const vmconfig::VmConfig>> ready_cfg = vmconfig::Get();
  if (!ready_cfg) return errorx::Refuse(ready_cfg.error().message());
  b_.PostUiEvent(uitypes::StateReadyEvent(**ready_cfg));
  base::LogDebug("waiting for VM to start");
  return base::Ok();
}

base::Status Service::StartForwards(const std::string& run_dir) {
  std::shared_ptr<backend::VirtualMachine> vm = vm_.machine;
  vm_.network->SetVsockDialer([vm](uint32_t port) { return vm->ConnectVsock(port); });
  const ForwardSpec required[] = {
      {"unix:" + run_dir + "/" + ids::kDockerSocket, "tcp:2375"},
      {"unix:" + run_dir + "/" + ids::kSshSocket, "tcp:2222"},
      {"unix:" + run_dir + "/" + ids::kMachineManagerSocket, "tcp:8000"},
  };
  for (const ForwardSpec& spec : required) {
    if (base::Result<uint16_t> r = vm_.network->StartForward(spec); !r) {
      return errorx::Refuse("host forward failed: spec=" + spec.Text() +
                            " err=" + r.error().message());
    }
  }
  const ForwardSpec optional[] = {
      {"tcp:127.0.0.1:32222", "tcp:2223"},
      {"tcp:[::1]:32222", "tcp:2223"},
  };
  for (const ForwardSpec& spec : optional) {
    if (base::Result<uint16_t> r = vm_.network->StartForward(spec); !r) {
      base::LogError("host forward failed",
                     {{"error", r.error().message()}, {"spec", spec.Text()}});
    }
  }
  base::Result<uint16_t> nfs = vm_.network->StartForward({"tcp:127.0.0.1:0", "vsock:2049"});
  if (!nfs) return errorx::Refuse("host forward failed: " + nfs.error().message());
  hcontrol_->SetNfsPort(*nfs);
  return base::Ok();
}

void Service::WatchSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  stopper::SignalCounter counter;
  for (;;) {
    int sig = sigwaitinfo(&set, nullptr);
    if (sig < 0) {
      if (errno == EINTR) continue;
      return;
    }
    StopRequest req = counter.OnSignal(sig);
    if (!stop_->Send(req)) return;
  }
}

void Service::RunUntilStopped() {
  bool started = false;
  for (bool running = true; running;) {
    base::Select()
        .Receive<MachineState>(
            vm_.machine->StateChan(),
            [&](std::optional<MachineState> s) {
              if (!s) {
                // The machine's queue closed: no more states will come.
                running = false;
                return;
              }
              switch (*s) {
                case MachineState::kStopped: {
                  base::LogInfo("[VM] stopped");
                  base::Status st = server_->OnStop();
                  if (!st) {
                    base::LogError("vmcontrol stop hook failed", {{"error", st.error().message()}});
                  }
                  running = false;
                  break;
                }
                case MachineState::kRunning:
                  base::LogInfo("[VM] started");
                  if (!started) {
                    started = true;
                    base::Status st = server_->OnStart();
                    if (!st) {
                      base::LogError("vmcontrol start hook failed",
                                     {{"error", st.error().message()}});
                    }
                  }
                  break;
                case MachineState::kPaused:
                  base::LogDebug("[VM] paused");
                  break;
                case MachineState::kError:
                  base::LogError("[VM] error");
                  running = false;
                  break;
                case MachineState::kStarting:
                  base::LogInfo("[VM] starting");
                  break;
                case MachineState::kPausing:
                  base::LogDebug("[VM] pausing");
                  break;
                case MachineState::kResuming:
                  base::LogDebug("[VM] resuming");
                  break;
                case MachineState::kStopping:
                  base::LogInfo("[VM] stopping");
                  break;
              }
            })
        .Receive<StopRequest>(
            *stop_,
            [&](std::optional<StopRequest> r) {
              if (!r) return;
              base::LogInfo("stop requested", {{"reason", types::StopReasonText(r->reason)}});
              last_reason_ = static_cast<int>(r->reason);
              (void)hcontrol_->InternalUnmountNfs();
              StopRequest req = *r;
              auto vm = vm_.machine;
              auto agent = agent_;
              base::Go("stop", kArea, [this, req, vm, agent] {
                stopper::RunStopTask(req, vm, agent, base::Clock::Real(),
                                     [this] { stop_failed_.TrySend({}); });
              });
            })
        .Receive<base::Token>(stop_failed_, [&](std::optional<base::Token>) { running = false; })
        .Wait();
  }
}

}  // namespace

int RunVmManager(int argc, char** argv, backend::Backends& backends) {
  // Every thread started from here inherits the mask: only the signal watcher takes these.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGQUIT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Service service(argc, argv, backends);
  int status = service.Run();
  WriteExitRecord(status);
  fflush(stdout);
  fflush(stderr);
  // Tasks may still run (watchdogs, stop methods waiting on their answer): end at once.
  _exit(status);
}

}  // namespace vodu::app
