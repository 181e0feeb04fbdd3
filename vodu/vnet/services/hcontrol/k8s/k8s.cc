/*
 * Takes the kubeconfig a guest sends, merges it into the host's kube config file, and builds an
 * API client and two informers from it. OnK8sConfigReady runs these steps in order and then swaps
 * the new client and watches in. From there, cache changes trigger a debounced report that posts
 * both lists as one UI event, while deletes go straight through the current client. config_mu_
 * serialises whole configurations; mu_ covers only access to client_ and watches_.
 */
#include "vodu/vnet/services/hcontrol/k8s/k8s.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "vodu/atomicfile/atomicfile.h"
#include "vodu/conf/conf.h"
#include "vodu/syncx/debounce.h"
#include "vodu/vmconfig/vmconfig.h"
#include "vodu/vnet/services/hcontrol/k8s/informer.h"
#include "vodu/vnet/services/hcontrol/k8s/kubeconfig.h"

namespace vodu::vnet::services::k8s {
namespace {

using nlohmann::json;

base::Error NotRunning() {
  return base::Error(base::ErrorKind::kUnavailable, "kubernetes not running");
}

// The whole file, std::nullopt when it does not exist; other failures are errors.
base::Result<std::optional<std::string>> ReadIfExists(const std::string& path, size_t limit) {
  // Non-blocking, so that a FIFO in its place cannot hold the call.
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // Only a missing file counts as absent. Any other failure, such as a permission error, must
    // stay an error, because Merge would otherwise write a file without the user's own entries.
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Error::FromErrno(errno, "open " + path);
  }
  struct stat st {};
  // Checks the open descriptor and not the path, so the file tested is the file read even if the
  // path is replaced in between.
  if (fstat(fd.get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) {
    return base::Error(base::ErrorKind::kInvalidArgument, path + ": not a regular file");
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Error::FromErrno(errno, "read " + path);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so at most one 64 KiB buffer beyond the limit is held; a file of
    // exactly `limit` bytes passes.
    if (out.size() > limit) {
      return base::Error(base::ErrorKind::kInvalidArgument, path + ": larger than 16 MiB");
    }
  }
  return std::optional<std::string>(std::move(out));
}

}  // namespace

json K8sEventJson(json pods, json services, bool stopped) {
  return json{{"currentPods", std::move(pods)},
              {"currentServices", std::move(services)},
              {"stopped", stopped}};
}

// The running watches and their debouncer. Destruction order matters: the informers stop
// first (no more triggers), then the debouncer (waits for a report in progress), and only then
// the informers whose caches the report reads go away.
struct K8sState::Watches {
  std::unique_ptr<Informer> pods;
  std::unique_ptr<Informer> services;
  std::unique_ptr<syncx::LeadingFuncDebounce> debounce;

  ~Watches() {
    if (pods) pods->Stop();
    if (services) services->Stop();
    debounce.reset();
  }
};

K8sState::K8sState(Options o) : o_(std::move(o)) {}

K8sState::~K8sState() { StopWatches(); }

// Hands out a shared reference, so the request runs without mu_ and its client outlives a swap by
// OnK8sConfigReady. Until a first configuration has succeeded, the caller gets the NotRunning
// error.
base::Result<std::shared_ptr<ApiClient>> K8sState::Client() const {
  base::MutexLock lock(&mu_);
  if (!client_) return NotRunning();
  return client_;
}

base::Status K8sState::DeletePod(const std::string& ns, const std::string& name) {
  TAMS_ASSIGN_OR_RETURN(std::shared_ptr<ApiClient> c, Client());
  return c->Delete(Resource::kPods, ns, name);
}

base::Status K8sState::DeleteService(const std::string& ns, const std::string& name) {
  TAMS_ASSIGN_OR_RETURN(std::shared_ptr<ApiClient> c, Client());
  return c->Delete(Resource::kServices, ns, name);
}

void K8sState::ReportGuiStarted() {
  base::MutexLock lock(&mu_);
  // mu_ is held during the call so that watches_ cannot be moved away and destroyed under it.
  // Before the first configuration there is nothing to report and the call does nothing.
  if (watches_ && watches_->debounce) watches_->debounce->CallNow();
}

json K8sState::PodsForTesting() const {
  base::MutexLock lock(&mu_);
  return watches_ && watches_->pods ? watches_->pods->List() : json::array();
}

// Moving the pointer out leaves watches_ null, so a repeated call does nothing. client_ is kept:
// DeletePod and DeleteService still work afterwards.
void K8sState::StopWatches() {
  std::unique_ptr<Watches> old;
  {
    base::MutexLock lock(&mu_);
    old = std::move(watches_);
  }
  // Stopped outside the lock: a report in progress may still be running.
  old.reset();
}

// Parses and sanitizes the guest's text before touching the host file, so bad input changes
// nothing. `fresh` is set only on success and holds the guest's entries alone, so the client built
// from it does not depend on what else the user's file contains.
base::Status K8sState::Merge(const std::string& kubeconfig, json* fresh) {
  base::Result<json> guest = ParseYaml(kubeconfig);
  if (!guest) return guest.error().Wrap("parse new config");
  base::Result<json> sanitized = SanitizeGuestConfig(*guest);
  if (!sanitized) return sanitized.error().Wrap("parse new config");
  std::string dir = o_.kube_dir;
  if (dir.empty()) {
    base::Result<std::string> kube = conf::KubeDir();
    if (!kube) return kube.error().Wrap("kube dir");
    dir = std::move(*kube);
  }
  std::string path = dir + "/config";
  base::Result<std::optional<std::string>> old = ReadIfExists(path, kMaxYamlBytes);
  // A file that exists but cannot be read is never replaced by the guest's entries alone.
  if (!old) return old.error().Wrap("read old config");
  bool set_context;
  // With the hook set, the VM settings are not read at all; without it, failing to load them ends
  // the merge before the write.
  if (o_.set_context) {
    set_context = o_.set_context();
  } else {
    TAMS_ASSIGN_OR_RETURN(std::shared_ptr<const vmconfig::VmConfig> cfg, vmconfig::Get());
    set_context = cfg->DockerSetContext;
  }
  TAMS_ASSIGN_OR_RETURN(std::string merged, MergeKubeconfig(*sanitized, *old, set_context));
  // Owner-only mode, since a kubeconfig carries client keys and tokens.
  base::Status w = atomicfile::WriteFile(path, merged, 0600);
  if (!w) return w.error().Wrap("write kube config");
  *fresh = std::move(*sanitized);
  return base::Ok();
}

std::unique_ptr<K8sState::Watches> K8sState::StartWatches(std::shared_ptr<ApiClient> client) {
  auto w = std::make_unique<Watches>();
  // The callbacks hold this plain pointer. It stays valid when the unique_ptr is moved, as the
  // object itself does not move, and ~Watches ends all callbacks before the members go.
  Watches* raw = w.get();
  auto post = o_.post_ui_event;
  w->debounce = std::make_unique<syncx::LeadingFuncDebounce>(
      kReportPeriod,
      [raw, post] {
        // The caches only: a report never waits for the cluster.
        json pods = raw->pods ? raw->pods->List() : json::array();
        // Each report carries both lists, whichever one changed. The first may show an empty
        // service list because that informer has not finished listing yet.
        json services = raw->services ? raw->services->List() : json::array();
        uitypes::UIEvent e;
        e.K8s = K8sEventJson(std::move(pods), std::move(services), false);
        if (post) post(e);
      },
      o_.clock != nullptr ? o_.clock : base::Clock::Real(), "k8s report");
  // Both informers share one trigger, so a burst of pod and service changes goes through a single
  // debouncer.
  auto trigger = [raw] { raw->debounce->Trigger(); };
  w->pods = std::make_unique<Informer>(
      Informer::Options{.client = client, .resource = Resource::kPods, .on_change = trigger});
  w->services = std::make_unique<Informer>(
      Informer::Options{.client = client, .resource = Resource::kServices, .on_change = trigger});
  // Started once every member is in place: the report may run from the first change on.
  w->pods->Start();
  w->services->Start();
  return w;
}

base::Status K8sState::OnK8sConfigReady(const std::string& kubeconfig) {
  base::LogInfo("K8s config ready");
  base::LogDebug("received k8s config");
  // Held through the file's read, merge and write as well: two configurations at once could both
  // read the old file, and the later write would lose the other's entries.
  base::MutexLock serial(&config_mu_);
  json fresh;
  // The file is written before the client exists. If a later step fails, the merged file stays and
  // the previous client and watches go on running.
  TAMS_RETURN_IF_ERROR(Merge(kubeconfig, &fresh));
  base::Result<ClusterAccess> access = ClusterAccessFromConfig(fresh);
  if (!access) return access.error().Wrap("load kubeconfig");
  auto dial = o_.dial;
  base::http::Dialer to_api =
      [dial](base::http::Deadline d) -> base::Result<std::unique_ptr<base::http::Stream>> {
    // Calling an empty std::function would throw; an error instead reaches the informers, which
    // log it and retry with back-off.
    if (!dial) return base::Error(base::ErrorKind::kUnavailable, "no guest network");
    return dial(kApiServerPort, d);
  };
  base::Result<std::shared_ptr<ApiClient>> client =
      ApiClient::Create(*access, std::move(to_api), o_.api);
  if (!client) return client.error().Wrap("create k8s client");
  std::unique_ptr<Watches> old;
  {
    base::MutexLock lock(&mu_);
    old = std::move(watches_);
    client_ = *client;
    // Set under the same lock as client_, so no caller sees the new client beside the old watches.
    // Starting only launches the tasks; their requests run elsewhere and do not hold mu_.
    watches_ = StartWatches(*client);
  }
  // Stopping waits for the old tasks and for a report in progress, so it happens after mu_ is
  // released; deletes are not held up meanwhile. Old and new watches overlap briefly.
  old.reset();
  return base::Ok();
}

}  // namespace vodu::vnet::services::k8s
