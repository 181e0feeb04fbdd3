/*
 * Answers JSON-RPC calls on a unix socket that stop, configure and set up the service, and passes
 * container actions and deletions on to Docker and Kubernetes. The constructor fills one method
 * table; Serve later exposes it, and CallForTesting calls it directly. Stop methods queue a
 * request and then hold their caller until the done signal closes. ResetData also leaves a flag
 * for OnStop, which deletes the data files. Setup runs on request or, failing that, from a delayed
 * task started by OnStart, under one lock. Configuration changes reach the UI as debounced,
 * redacted events.
 */
#include "vodu/vmcontrol/server.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/http/server.h"
#include "base/http/socket.h"
#include "base/jsonrpc/server.h"
#include "base/log.h"
#include "base/task.h"
#include "vodu/syncx/debounce.h"
#include "vodu/vmconfig/vmconfig.h"
#include "vodu/vmtypes/vmtypes.h"

namespace vodu::vmcontrol {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kArea = "vodu/vmcontrol";

// Files the service itself keeps in the data directory: the disk images, the data README that
// host setup writes, and the clone probe's leftovers.
bool IsServiceDataFile(const std::string& name) {
  // The three fixed names must match exactly; the last test is for a prefix, so ".tamsider-test-1"
  // matches and "x.tamsider-test" does not.
  return name == "data.img" || name == "swap.img" || name == "README.txt" ||
         name.rfind(".tamsider-test", 0) == 0;
}

// Decodes a params record; a malformed one is the JSON-RPC "invalid params" error (-32602).
template <class T>
base::Result<T> Params(const json& p) {
  base::Result<T> r = vmtypes::FromParams<T>(p);
  if (!r) return base::Error(base::jsonrpc::kErrInvalidParams, r.error().message());
  return r;
}

base::Error InvalidParams(std::string message) {
  return base::Error(base::jsonrpc::kErrInvalidParams, std::move(message));
}

}  // namespace

struct VmControlServer::Impl {
  explicit Impl(std::function<void()> post)
      : ui_event(std::chrono::milliseconds(100), std::move(post), base::Clock::Real(),
                 "vmcontrol ui event") {}
  // The configuration UI event: one at once, at most one more per 100 ms while changes come.
  syncx::LeadingFuncDebounce ui_event;
  // Declared before http so that this reference is dropped after it: members are destroyed in
  // reverse order, and http serves through this object's handler.
  std::shared_ptr<base::jsonrpc::Server> rpc;
  std::shared_ptr<base::http::Server> http;
};

VmControlServer::VmControlServer(ServerDeps deps)
    : deps_(std::move(deps)), impl_(std::make_unique<Impl>([this] { PostConfigEvent(); })) {
  Register();
}

VmControlServer::~VmControlServer() = default;

// Looks the method up in by_name_ and runs it on the calling thread, with no socket and no peer
// check. A stop method blocks here as it does for a client.
base::Result<json> VmControlServer::CallForTesting(const std::string& method, const json& params) {
  auto it = by_name_.find(method);
  if (it == by_name_.end()) {
    return base::Error(base::ErrorKind::kNotFound, "method not found: " + method);
  }
  return it->second(params);
}

// Blocks the calling thread until the service is exiting, so a successful answer means more than
// that the stop was queued. If the request cannot be queued, the error is returned without
// waiting.
base::Status VmControlServer::SendStopAndWait(types::StopType type) {
  TAMS_RETURN_IF_ERROR(deps_.stop->Send({type, types::StopReason::kControlRequest}));
  // The done signal closes as the service exits; nothing is ever sent on it.
  (void)deps_.done->Receive();
  return base::Ok();
}

void VmControlServer::Register() {
  auto add = [this](std::string name, Method m) {
    by_name_[name] = m;
    methods_.emplace_back(std::move(name), std::move(m));
  };
  // Builds the handler for calls that need only an id: prefix "/containers/", id "abc123" and
  // suffix "/stop" give "/containers/abc123/stop". The inner lambda copies the three strings
  // because it runs after Register has returned.
  auto id_call = [this](std::string http_method, std::string prefix, std::string suffix) {
    return [this, http_method, prefix, suffix](const json& p) -> base::Result<json> {
      TAMS_ASSIGN_OR_RETURN(auto req, Params<vmtypes::IDRequest>(p));
      base::Result<std::string> id = ContainerPathSegment(req.id);
      // A refused id is the client's mistake, so it is reported as invalid params and never
      // reaches Docker.
      if (!id) return InvalidParams("invalid params: " + id.error().message());
      TAMS_RETURN_IF_ERROR(deps_.docker->Call(http_method, prefix + *id + suffix, nullptr));
      return json(nullptr);
    };
  };

  add("Ping", [](const json&) -> base::Result<json> { return json(nullptr); });
  add("GetStatus", [this](const json&) -> base::Result<json> {
    const char* bus = getenv("DBUS_SESSION_BUS_ADDRESS");
    return json{{"pid", static_cast<int64_t>(getpid())},
                {"state_ready", deps_.ui_state_ready && deps_.ui_state_ready()},
                {"session_bus", bus ? bus : ""}};
  });
  add("GetLists", [this](const json&) -> base::Result<json> {
    if (!deps_.ui_lists) return base::Error(base::ErrorKind::kUnavailable, "no lists kept");
    json doc = deps_.ui_lists();
    // The configuration as a UI event carries it: redacted.
    TAMS_ASSIGN_OR_RETURN(std::shared_ptr<const vmconfig::VmConfig> cfg, vmconfig::Get());
    doc["vodu"] = json{{"newDaemonPid", nullptr},
                       {"stateReady", false},
                       {"vmConfig", base::jsonfield::Encode(cfg->Redacted())}};
    return doc;
  });
  add("Stop", [this](const json&) -> base::Result<json> {
    TAMS_RETURN_IF_ERROR(SendStopAndWait(types::StopType::kGraceful));
    return json(nullptr);
  });
  add("ForceStop", [this](const json&) -> base::Result<json> {
    TAMS_RETURN_IF_ERROR(SendStopAndWait(types::StopType::kForce));
    return json(nullptr);
  });
  add("ResetData", [this](const json&) -> base::Result<json> {
    // Set before the stop is sent: the service may start to exit at once, and OnStop could miss a
    // flag set afterwards.
    pending_reset_data_ = true;
    TAMS_RETURN_IF_ERROR(SendStopAndWait(types::StopType::kForce));
    return json(nullptr);
  });
  add("GetConfig", [](const json&) -> base::Result<json> {
    TAMS_ASSIGN_OR_RETURN(std::shared_ptr<const vmconfig::VmConfig> cfg, vmconfig::Get());
    // The full record, not the redacted one: a client that edits one key and sends the record back
    // through SetConfig must have them all, as a key left out falls back to its default.
    return base::jsonfield::Encode(*cfg);
  });
  add("SetConfig", [](const json& p) -> base::Result<json> {
    if (!p.is_object()) {
      return InvalidParams("invalid params: expected VmConfig");
    }
    // The record replaces the whole configuration: decode onto the defaults, not onto the
    // current record, so that keys left out take their default values.
    vmconfig::VmConfig next = vmconfig::Defaults();
    if (base::Status st = vmconfig::DecodeJsonOnto(p, &next); !st) {
      return InvalidParams("invalid params: " + st.error().message());
    }
    // The new record is fully decoded before this point, so a bad one leaves the configuration as
    // it was. The UI event needs no call here; it follows from the change subscription made in
    // Serve.
    TAMS_RETURN_IF_ERROR(vmconfig::Update([&](vmconfig::VmConfig& c) { c = next; }));
    return json(nullptr);
  });
  add("ResetConfig", [](const json&) -> base::Result<json> {
    vmconfig::VmConfig d = vmconfig::Defaults();
    TAMS_RETURN_IF_ERROR(vmconfig::Update([&](vmconfig::VmConfig& c) { c = d; }));
    return json(nullptr);
  });
  add("StartSetup", [this](const json&) -> base::Result<json> { return StartSetup(); });
  add("SetDockerContext", [this](const json&) -> base::Result<json> {
    TAMS_RETURN_IF_ERROR(deps_.setup->SetupDockerContext());
    return json(nullptr);
  });
  add("IsSshConfigWritable", [this](const json&) -> base::Result<json> {
    return json(deps_.setup->IsSshConfigWritable());
  });
  add("InternalReportEnv", [this](const json& p) -> base::Result<json> {
    TAMS_ASSIGN_OR_RETURN(auto report, Params<vmtypes::EnvReport>(p));
    // Hands the report to the slot that UserDetailsOnce passes to GetUserDetails. No lock is taken
    // here: waiting for details_mu_ would hold the report back until the very computation that
    // uses the slot had ended.
    TAMS_RETURN_IF_ERROR(env_slot_.Deliver(std::move(report)));
    return json(nullptr);
  });
  add("InternalSetDockerRemoteCtxAddr", [this](const json& p) -> base::Result<json> {
    TAMS_ASSIGN_OR_RETURN(auto req, Params<vmtypes::InternalSetDockerRemoteCtxAddrRequest>(p));
    // Without the remote-context forward (it failed to start) there is nothing to point
    // elsewhere; the call still succeeds, as it never fails.
    if (deps_.network && !deps_.network->SetDockerRemoteCtxAddr(req.addr)) {
      base::LogWarn("no Docker remote context forward to update", {{"addr", req.addr}});
    }
    return json(nullptr);
  });
  add("DockerContainerStart", id_call("POST", "/containers/", "/start"));
  add("DockerContainerStop", id_call("POST", "/containers/", "/stop"));
  add("DockerContainerKill", id_call("POST", "/containers/", "/kill"));
  add("DockerContainerRestart", id_call("POST", "/containers/", "/restart"));
  add("DockerContainerPause", id_call("POST", "/containers/", "/pause"));
  add("DockerContainerUnpause", id_call("POST", "/containers/", "/unpause"));
  add("DockerContainerDelete", id_call("DELETE", "/containers/", "?force=true"));
  add("DockerVolumeCreate", [this](const json& p) -> base::Result<json> {
    TAMS_ASSIGN_OR_RETURN(auto opts, Params<vmtypes::VolumeCreateOptions>(p));
    // The engine's own keys, each left out when empty.
    json body = base::jsonfield::Encode(opts);
    TAMS_RETURN_IF_ERROR(deps_.docker->Call("POST", "/volumes/create", &body));
    return json(nullptr);
  });
  add("DockerVolumeDelete", id_call("DELETE", "/volumes/", ""));
  add("DockerImageDelete", [this](const json& p) -> base::Result<json> {
    TAMS_ASSIGN_OR_RETURN(auto req, Params<vmtypes::IDRequest>(p));
    base::Result<std::string> ref = ImagePath(req.id);
    if (!ref) return InvalidParams("invalid params: " + ref.error().message());
    TAMS_RETURN_IF_ERROR(deps_.docker->Call("DELETE", "/images/" + *ref + "?force=true", nullptr));
    return json(nullptr);
  });
  add("K8sPodDelete", [this](const json& p) -> base::Result<json> {
    TAMS_ASSIGN_OR_RETURN(auto req, Params<vmtypes::K8sNameRequest>(p));
    // A null hcontrol is taken to mean that Kubernetes is not running. The parameters are decoded
    // first, so a malformed call is invalid params in either case.
    if (!deps_.hcontrol)
      return base::Error(base::ErrorKind::kUnavailable, "kubernetes not running");
    TAMS_RETURN_IF_ERROR(deps_.hcontrol->K8sDeletePod(req.ns, req.name));
    return json(nullptr);
  });
  add("K8sServiceDelete", [this](const json& p) -> base::Result<json> {
    TAMS_ASSIGN_OR_RETURN(auto req, Params<vmtypes::K8sNameRequest>(p));
    if (!deps_.hcontrol)
      return base::Error(base::ErrorKind::kUnavailable, "kubernetes not running");
    TAMS_RETURN_IF_ERROR(deps_.hcontrol->K8sDeleteService(req.ns, req.name));
    return json(nullptr);
  });
  add("GuiReportStarted", [this](const json&) -> base::Result<json> {
    if (deps_.hcontrol) deps_.hcontrol->K8sReportGuiStarted();
    // A GUI that has just started gets the current configuration without waiting for a change.
    TriggerConfigEvent();
    return json(nullptr);
  });
}

// Computes the user details once and keeps the outcome, an error included, so later calls return
// the same result. The lock is held throughout: a second caller waits instead of computing again.
// The computation also changes the process itself, through ApplyToProcess.
base::Result<userenv::UserDetails> VmControlServer::UserDetailsOnce() {
  base::MutexLock lock(&details_mu_);
  if (details_) return *details_;
  auto compute = [&]() -> base::Result<userenv::UserDetails> {
    base::LogDebug("reading user account info");
    if (!deps_.user_details_deps) {
      return base::Error(base::ErrorKind::kUnavailable, "user details are not available");
    }
    TAMS_ASSIGN_OR_RETURN(userenv::UserDetailsDeps d, deps_.user_details_deps());
    d.log_info = [](std::string_view m) { base::LogInfo(m); };
    d.log_warning = [](std::string_view m, const base::Error* e) {
      base::LogWarn(m, {{"error", e ? e->message() : ""}});
    };
    d.log_error = [](std::string_view m, const base::Error* e) {
      base::LogError(m, {{"error", e ? e->message() : ""}});
    };
    userenv::UserDetails u = userenv::GetUserDetails(env_slot_, d);
    base::LogDebug("user details", {{"admin", u.is_admin ? "true" : "false"},
                                    {"shell", u.shell},
                                    {"home", u.home},
                                    {"envPATH", u.env_path},
                                    {"envDOCKER_CONFIG", u.env_docker_config},
                                    {"envZDOTDIR", u.env_zdotdir},
                                    {"envSSH_AUTH_SOCK", u.env_ssh_auth_sock}});
    base::Status docker_config = base::Ok();
    // There are two outcomes: a returned error fails the whole computation, while a bad Docker
    // directory comes back in docker_config and is only logged below.
    TAMS_RETURN_IF_ERROR(userenv::ApplyToProcess(u, &docker_config));
    if (!u.env_docker_config.empty() && u.env_docker_config[0] == '/') {
      base::LogInfo("detected DOCKER_CONFIG", {{"path", u.env_docker_config}});
    }
    if (!docker_config) {
      base::LogWarn("invalid DOCKER_CONFIG dir",
                    {{"error", docker_config.error().message()}, {"path", u.env_docker_config}});
      base::LogWarn("failed to set DOCKER_CONFIG env");
    }
    return u;
  };
  details_ = compute();
  return *details_;
}

// Takes setup_mu_ and then, inside UserDetailsOnce, details_mu_; the delayed task uses the same
// order, and reversing it in one place could deadlock. setup_done_ is set only on success, so a
// failure before the delay ends still leaves the delayed task to try.
base::Result<json> VmControlServer::StartSetup() {
  base::MutexLock lock(&setup_mu_);
  TAMS_ASSIGN_OR_RETURN(userenv::UserDetails u, UserDetailsOnce());
  TAMS_ASSIGN_OR_RETURN(json info, deps_.setup->DoHostSetup(u));
  setup_done_ = true;
  return info;
}

// Returns success in every case: a GUI that fails to open is only logged. The wait for setup runs
// in a background task so that startup does not take setup_delay longer.
base::Status VmControlServer::OnStart() {
  if (deps_.open_gui_app) {
    base::Status st = deps_.open_gui_app();
    if (!st) base::LogError("Failed to open GUI app", {{"error", st.error().message()}});
  }
  base::Go("delayed setup", kArea, [this] {
    std::this_thread::sleep_for(deps_.setup_delay);
    if (setup_done_) return;
    base::LogInfo("Setup not done in time, running setup...");
    base::MutexLock lock(&setup_mu_);
    // Checked again under the lock, as a StartSetup call may have finished while this task waited
    // for it; without this, setup would run twice.
    if (setup_done_) return;
    base::Result<userenv::UserDetails> u = UserDetailsOnce();
    base::Result<json> info = u ? deps_.setup->DoHostSetup(*u) : base::Result<json>(u.error());
    if (!info) {
      base::LogError("Failed to run setup", {{"error", info.error().message()}});
      return;
    }
    // Set before the completion step, so the flag means that DoHostSetup has succeeded, and a
    // failed completion is logged but not tried again.
    setup_done_ = true;
    base::Status st = deps_.setup->CompleteSetupCli(*info);
    if (!st) {
      base::LogError("Failed to complete CLI-only setup", {{"error", st.error().message()}});
    } else {
      base::LogInfo("CLI setup complete");
    }
  });
  return base::Ok();
}

base::Status VmControlServer::ResetDataFiles() {
  base::Result<std::string> data_dir =
      deps_.data_dir ? deps_.data_dir() : base::Result<std::string>(deps_.default_data_dir);
  if (!data_dir) return data_dir.error();
  const std::string& dir = *data_dir;
  std::error_code ec;
  // Comparing canonical paths makes two spellings of one directory equal, such as "/d/./data" and
  // "/d/data", and the weak form also accepts parts that do not exist. An empty default is
  // excluded first, so it cannot lead to the branch that removes the whole directory.
  if (!deps_.default_data_dir.empty() &&
      fs::weakly_canonical(dir, ec) == fs::weakly_canonical(deps_.default_data_dir, ec)) {
    // The service's own directory: everything in it is the service's.
    fs::remove_all(dir, ec);
    if (ec) return base::Error::FromErrno(ec.value(), "remove data dir " + dir);
    return base::Ok();
  }
  // A directory the user chose: remove only what the service put there.
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return base::Ok();
    return base::Error::FromErrno(ec.value(), "read data dir " + dir);
  }
  for (const fs::directory_entry& e : it) {
    std::string name = e.path().filename().string();
    if (!IsServiceDataFile(name)) continue;
    // This removal is not recursive, and a file that is already gone is no error. The first
    // failure ends the loop; files deleted before it stay deleted.
    fs::remove(e.path(), ec);
    if (ec) return base::Error::FromErrno(ec.value(), "remove " + e.path().string());
  }
  return base::Ok();
}

// Deletes nothing unless ResetData was called, so an ordinary stop keeps the data.
base::Status VmControlServer::OnStop() {
  if (!pending_reset_data_) return base::Ok();
  base::LogInfo("Deleting all data...");
  return ResetDataFiles();
}

// Starts serving and returns the function that closes the server. That function holds only a plain
// pointer to it, so it must be called before this object is destroyed. A failed listen returns
// before anything is started or stored.
base::Result<std::function<void()>> VmControlServer::Serve(const std::string& socket_path) {
  auto rpc = std::make_shared<base::jsonrpc::Server>();
  for (const auto& [name, m] : methods_) {
    rpc->Register(name,
                  [m](const base::jsonrpc::CallInfo&, const json& params) { return m(params); });
  }
  base::http::ServerOptions opts;
  // Only this user's processes may control the service: every connection is checked against
  // the peer's credentials before a byte is read (the socket is 0600 in a 0700 directory too).
  opts.on_accept = base::http::OnlyUid(deps_.allowed_uid);
  opts.name = "vmcontrol";
  opts.area = "vodu/vmcontrol";
  // The stop methods hold their request until the service exits; the limits only bound each
  // read and write (the default write limit drops a client that never reads its answer, so it
  // cannot hold a worker), never the handler's own time.
  auto http = std::make_shared<base::http::Server>(opts, rpc->HttpHandler());
  base::Result<std::unique_ptr<base::http::Listener>> ln =
      base::http::ListenUnix(socket_path, 0600);
  if (!ln) return ln.error().Wrap("listen vmcontrol");
  http->Start(std::move(*ln));

  // Every saved configuration change becomes a (debounced) UI event.
  auto changes = vmconfig::Changes().Subscribe();
  base::Go("vmcontrol config changes", kArea, [this, changes] {
    while (changes->Receive()) TriggerConfigEvent();
  });
  // The HTTP server itself stays with this object: destroying it would wait for the stop
  // methods' requests, which end only when the done signal closes, after this clean-up.
  impl_->http = http;
  impl_->rpc = rpc;
  base::http::Server* raw = http.get();
  return std::function<void()>([raw] { raw->Close(); });
}

// Reads the configuration when the event is sent, not when the change is made, so a burst shares
// its latest state: changes at 0, 30 and 60 ms give one event at once and one more with the result
// of the third.
void VmControlServer::PostConfigEvent() {
  if (!deps_.post_ui_event) return;
  // UI events carry the redacted form: proxy credentials never leave the service.
  base::Result<std::shared_ptr<const vmconfig::VmConfig>> cfg = vmconfig::Get();
  if (!cfg) {
    base::LogError("config event", {{"error", cfg.error().message()}});
    return;
  }
  deps_.post_ui_event(json{{"vmConfig", base::jsonfield::Encode((*cfg)->Redacted())}});
}

void VmControlServer::TriggerConfigEvent() { impl_->ui_event.Trigger(); }

}  // namespace vodu::vmcontrol
