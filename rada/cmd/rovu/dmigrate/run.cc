// One whole migration: the steps in order, the worker pool and the progress records.
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "base/mutex.h"
#include "base/workerpool.h"
#include "rada/cmd/rovu/dmigrate/migrator.h"

namespace rovu::dmigrate {

using base::Error;
using base::ErrorKind;
using base::Status;

namespace {

// The clean-ups registered so far, run in reverse order on every way out.
class CleanUps {
 public:
  ~CleanUps() {
    for (auto it = fns_.rbegin(); it != fns_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { fns_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> fns_;
};

// Collects the messages of failed tasks from the worker threads. Check joins them with newlines,
// or gives nullopt when nothing failed; MigrateAll calls it once the pool has stopped.
class ErrorTracker {
 public:
  void Record(const Error& e) TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock lock(&mu_);
    errors_.push_back(e.message());
  }
  std::optional<std::string> Check() TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock lock(&mu_);
    if (errors_.empty()) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < errors_.size(); ++i) out += (i ? "\n" : "") + errors_[i];
    return out;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> errors_ TAMS_GUARDED_BY(mu_);
};

std::string DisplayName(const ImageSummary& i) {
  return i.RepoTags.empty() ? i.Id : i.RepoTags.front();
}

std::string DisplayName(const ContainerSummary& c) {
  if (c.Names.empty()) return c.Id;
  std::string n = c.Names.front();
  // The engine lists container names with a leading slash, so "/web" is shown as "web".
  return n.starts_with("/") ? n.substr(1) : n;
}

}  // namespace

int getPcpuCount() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Leaves one CPU free but keeps between 1 and 5 workers: 1 CPU gives 1, 4 give 3 and 16 give 5.
int WorkerCount(int pcpu) { return std::clamp(pcpu - 1, 1, 5); }

double Migrator::Progress() {
  base::MutexLock lock(&mu_);
  return totalEntities == 0 ? 0.0 : static_cast<double>(finishedEntities) / totalEntities * 100.0;
}

void Migrator::FinishEntity() {
  {
    // The lock covers the increment alone, because Progress takes mu_ itself.
    base::MutexLock lock(&mu_);
    ++finishedEntities;
  }
  log_->Debug("Finished entity");
  log_->Info("", {{"progress", Progress()}});
}

Status Migrator::MigrateAll(const MigrateOptions& opts) {
  ErrorTracker tracker;
  std::optional<base::WorkerPool> pool;
  CleanUps cleanups;  // destroyed first: runs while the pool and the tracker still exist
  log_->Info("Gathering info");
  auto manifest = enumerateSource(*srcClient);
  if (!manifest) return std::move(manifest).error().Wrap("enumerate src");
  auto selected = Select(*manifest, opts.all);
  if (!selected) return std::move(selected).error();
  Selection sel = std::move(*selected);
  // The kind switches drop whole kinds; networks only serve containers.
  if (!opts.images) sel.images.clear();
  if (!opts.volumes) sel.volumes.clear();
  if (!opts.containers) {
    sel.containers.clear();
    sel.volume_users.clear();
    // With opts.all the networks were selected for their own sake, not through a container, so
    // they stay.
    if (!opts.all) sel.networks.clear();
  }
  if (!opts.force) {
    if (Status st = checkDestEntities(); !st) {
      return Error(st.error().kind(),
                   "Tamsider's Docker engine already has data: " + st.error().message() +
                       ". Use '-f' to force migration or 'tams delete docker' "
                       "to clear existing data.");
    }
  }
  {
    base::MutexLock lock(&mu_);
    finishedEntities = 0;
    // The extra unit is the daemon settings step, which counts as finished on each of its ways
    // out. With 2 containers, 1 volume, 3 images and 1 network the total is 8, so the first
    // finished unit reports 12.5.
    totalEntities = static_cast<int64_t>(sel.containers.size() + sel.volumes.size() +
                                         sel.images.size() + sel.networks.size() + 1);
  }
  // A changed setting ends in a restart of the Docker machine, so this comes before the agent
  // starts and before an item is copied.
  if (Status st = migrateDaemonConfig(services_.src_daemon_config); !st) {
    return std::move(st).error().Wrap("migrate daemon config");
  }
  if (services_.set_remote_ctx_addr) {
    if (Status st = services_.set_remote_ctx_addr(rawSrcSocket); !st) {
      return std::move(st).error().Wrap("set docker remote ctx addr");
    }
    // Clears the address again when the migration ends, also after a failure in a later step.
    cleanups.Add([this] { (void)services_.set_remote_ctx_addr(""); });
  }
  int pcpu = services_.pcpu_count > 0 ? services_.pcpu_count : getPcpuCount();
  pool.emplace(base::WorkerPoolOptions{.workers = static_cast<size_t>(WorkerCount(pcpu)),
                                       .queue_capacity = 100,
                                       .name = "migration worker",
                                       .area = "dmigrate",
                                       .on_failure = [&](const Error& e) {
                                         log_->Error(e.message());
                                         tracker.Record(e);
                                       }});
  // Registered after emplace, so pool holds a value whenever this runs. On the normal path it is
  // the second StopAndWait, after the explicit one below.
  cleanups.Add([&pool] { pool->StopAndWait(); });
  if (Status st = startAgent(); !st) return std::move(st).error().Wrap("run src agent");
  cleanups.Add([this] { stopAgent(); });
  if (Status st = diskCheck(sel); !st) return st;
  if (Status st = startSyncServer(); !st) return st;
  cleanups.Add([this] { stopSyncServer(); });
  log_->Info("Migration started", {{"started", true}});

  // A task of one item: its failure is raised with the item's name; the unit always finishes.
  auto task = [this](std::string what, std::function<Status()> fn) {
    // The closure owns what and fn, since it runs on a worker, possibly after the loop pass that
    // made it has ended.
    return [this, what = std::move(what), fn = std::move(fn)]() -> Status {
      Status st = fn();
      FinishEntity();
      if (!st) return std::move(st).error().Wrap(what);
      return base::Ok();
    };
  };
  base::WorkerPool::Group group = pool->NewGroup();
  // The tasks hold references into sel, which is declared after cleanups and so destroyed before
  // the clean-ups run. The StopAndWait after the container loop must therefore be reached first: a
  // return added between here and there would leave running tasks with dangling references.
  for (const ImageSummary& i : sel.images) {
    log_->Debug("submitting image", {{"image", DisplayName(i)}});
    (void)group.Submit(
        task("image " + DisplayName(i), [this, &i] { return migrateOneImage(i, DisplayName(i)); }));
  }
  for (const Volume& v : sel.volumes) {
    log_->Debug("submitting volume", {{"volume", v.Name}});
    const std::vector<ContainerSummary>* users = nullptr;
    if (auto it = sel.volume_users.find(v.Name); it != sel.volume_users.end()) {
      users = &it->second;
    }
    // Static, so the task can use it without a capture after this pass ends.
    static const std::vector<ContainerSummary> kNone;
    (void)group.Submit(task("volume " + v.Name, [this, &v, users] {
      return migrateOneVolume(v, users ? *users : kNone);
    }));
  }
  for (const Network& n : sel.networks) {
    log_->Debug("submitting network", {{"network", n.Name}});
    (void)group.Submit(task("network " + n.Name, [this, &n] { return migrateOneNetwork(n); }));
  }
  (void)group.Wait();
  // Containers are submitted after the wait above because they depend on the images, volumes and
  // networks. The result of that wait is dropped, so failed items do not keep the containers from
  // being tried.
  for (const ContainerSummary& c : sel.containers) {
    Json names = c.Names;
    log_->Debug("Submitting container", {{"container", names}});
    (void)group.Submit(task("container " + DisplayName(c),
                            [this, &c] { return migrateOneContainer(c, DisplayName(c)); }));
  }
  // After this no task can still record a failure, so tracker.Check below sees them all.
  pool->StopAndWait();

  // Failed items do not stop the two closing steps; they are reported after them.
  if (services_.fix_docker_creds_store) {
    if (Status st = services_.fix_docker_creds_store(); !st) {
      return std::move(st).error().Wrap("fix docker creds store");
    }
  }
  if (services_.set_docker_context) {
    if (Status st = services_.set_docker_context(); !st) {
      return std::move(st).error().Wrap("set docker context");
    }
  }
  if (auto failed = tracker.Check()) {
    return Error(kErrEntitiesFailed, std::string(kErrEntitiesFailed.text) + ": " + *failed);
  }
  return base::Ok();
}

}  // namespace rovu::dmigrate
