/*
 * Loads, checks, caches and saves the VM settings. Get and Update both go through ReadLocked under
 * the configuration lock: it returns the cached record or builds one by decoding the file over the
 * host's defaults and validating it. Update changes a copy, validates it, writes the keys that
 * differ from the defaults, then queues the broadcast and replaces the cache, so a failure on the
 * way leaves the cached record as it was. The host size and the clone probe sit behind a second
 * lock, because validation needs them while the first is held.
 */
#include "vodu/vmconfig/vmconfig.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.h"
#include "base/jsonfield/jsonfield.h"
#include "base/mutex.h"
#include "vodu/atomicfile/atomicfile.h"
#include "vodu/coredir/coredir.h"
#include "vodu/mem/mem.h"
#include "vodu/vmconfig/filejson.h"
#include "vodu/vmconfig/proxyurl.h"
#include "vodu/vmconfig/readfile.h"

namespace vodu::vmconfig {
namespace {

// The largest configuration file parsed; a real one is a few kilobytes.
constexpr size_t kMaxConfigFileBytes = 4 << 20;

// Caps the default alone; Validate has no such ceiling for a value set by the user.
constexpr uint64_t kMaxDefaultMemory = 8ull << 30;

struct Host {
  uint64_t physical = 0;  // 0: ask the system
  // Zero or less: ask the system, separately from physical.
  int cpus = 0;
};

// Lock order: host_mu may be taken while mu is held, as Validate does under Update. Taking mu
// while holding host_mu would risk a deadlock.
struct Globals {
  base::Mutex mu;  // the configuration lock
  std::shared_ptr<const VmConfig> cached TAMS_GUARDED_BY(mu);
  base::Mutex host_mu;
  Host host TAMS_GUARDED_BY(host_mu);
  std::function<base::Status(const std::string&)> probe TAMS_GUARDED_BY(host_mu);
};

// Allocated once and not destroyed, so threads still running at process exit can go on using the
// locks.
Globals& G() {
  static Globals* g = new Globals;
  return *g;
}

Host CurrentHost() {
  base::MutexLock l(&G().host_mu);
  Host h = G().host;
  if (h.physical == 0) h.physical = mem::PhysicalMemory();
  if (h.cpus <= 0) h.cpus = mem::LogicalCPUs();
  return h;
}

// The probe is copied out and run without host_mu, so it may take its time, or call Defaults,
// which needs that lock.
base::Status RunProbe(const std::string& dir) {
  std::function<base::Status(const std::string&)> probe;
  {
    base::MutexLock l(&G().host_mu);
    probe = G().probe;
  }
  return probe ? probe(dir) : ProbeClone(dir);
}

// The cached configuration, or the file's, or fresh defaults (not cached).
base::Result<std::shared_ptr<const VmConfig>> ReadLocked(Globals& g) TAMS_REQUIRES(g.mu) {
  if (g.cached) return g.cached;
  TAMS_ASSIGN_OR_RETURN(std::string path, coredir::VmConfigFile());
  auto data = ReadSmallFile(path, kMaxConfigFileBytes);
  if (!data) return data.error().Wrap("read config");
  if (!data->has_value()) return std::make_shared<const VmConfig>(Defaults());
  // Starting from the defaults is what makes the sparse file work: Update leaves out keys equal to
  // the default, and they are filled in again here.
  VmConfig c = Defaults();
  if (auto st = DecodeOnto(**data, &c); !st) return st.error().Wrap("decode config");
  // Validation can change the record as well: a cpu of 16 read on a host with 8 CPUs is cached as
  // 8, while the file keeps 16.
  if (auto st = Validate(c); !st) return st.error().Wrap("Invalid config");
  g.cached = std::make_shared<const VmConfig>(std::move(c));
  return g.cached;
}

base::Status ValidateProxy(const std::string& proxy) {
  if (proxy == "none" || proxy == "auto") return base::Ok();
  TAMS_ASSIGN_OR_RETURN(ParsedURL u, ParseURL(proxy));
  // Tested before the scheme, so "proxy.example:3128", which parses as a scheme with no host, is
  // reported as an invalid URL and not as an unsupported protocol.
  if (u.host.empty()) return base::Error(base::ErrorKind::kInvalidArgument, "invalid proxy URL");
  if (!u.path.empty() && u.path != "/") {
    return base::Error(base::ErrorKind::kInvalidArgument, "proxy URL must not contain a path");
  }
  if (u.scheme != "http" && u.scheme != "https" && u.scheme != "socks5") {
    return base::Error(base::ErrorKind::kInvalidArgument,
                       "invalid proxy. supported: 'auto', 'none', or protocols: http, https, "
                       "socks5");
  }
  return base::Ok();
}

base::Status ValidateDataDir(const std::string& dir) {
  if (auto st = coredir::MkdirAll(dir, 0755); !st) {
    // Taken from the saved error, not from errno. A permission error below /Volumes/ may just mean
    // that the drive is absent, so the volume is checked with stat; if it exists, the original
    // error is reported. For "/Volumes/Disk/data" the name starts at offset 9 and ends before the
    // slash at 13, giving "Disk".
    int err = st.error().sys_errno();
    if ((err == EACCES || err == EPERM) && dir.rfind("/Volumes/", 0) == 0) {
      // "/Volumes/<name>/...": the volume itself may be missing (an unplugged drive).
      std::string name = dir.substr(9, dir.find('/', 9) - 9);
      std::string volume = "/Volumes/" + name;
      struct stat sb;
      if (stat(volume.c_str(), &sb) != 0) {
        return base::Error::FromErrno(errno, "stat " + volume)
            .Wrap("external data drive is not accessible");
      }
    }
    return st.error().Wrap("create data dir");
  }
  if (auto st = RunProbe(dir); !st) return st.error().Wrap("validate data dir");
  return base::Ok();
}

}  // namespace

VmConfig VmConfig::Redacted() const {
  VmConfig c = *this;
  c.NetworkProxy = RedactProxyURL(NetworkProxy);
  return c;
}

TAMS_JSON_RECORD(VmConfig) {
  using base::jsonfield::kOmitEmpty;
  // Built on the first call and shared afterwards. Since an empty data_dir is not encoded,
  // clearing it in Update makes the key disappear from the saved file.
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<VmConfig>("VmConfig")
          .Field("memory_mib", &VmConfig::MemoryMiB)
          .Field("cpu", &VmConfig::CPU)
          .Field("rosetta", &VmConfig::Rosetta)
          .Field("network_proxy", &VmConfig::NetworkProxy)
          .Field("network_bridge", &VmConfig::NetworkBridge)
          .Field("mount_hide_shared", &VmConfig::MountHideShared)
          .Field("data_dir", &VmConfig::DataDir, kOmitEmpty)
          .Field("docker.set_context", &VmConfig::DockerSetContext)
          .Field("setup.use_admin", &VmConfig::SetupUseAdmin)
          .Field("k8s.enable", &VmConfig::K8sEnable)
          .Field("k8s.expose_services", &VmConfig::K8sExposeServices)
          .Build();
  return t;
}

TAMS_JSON_RECORD(VmConfigChange) {
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<VmConfigChange>("VmConfigChange")
          .Field("old", &VmConfigChange::Old)
          .Field("new", &VmConfigChange::New)
          .Build();
  return t;
}

// A nlohmann::json object keeps its keys sorted, so the order of the original text is already gone
// here; DecodeOnto parses into an ordered_json to preserve it.
base::Status DecodeJsonOnto(const nlohmann::json& j, VmConfig* c) {
  return base::jsonfield::UnmarshalDocumentOrder(j, *c, kFileRead);
}

base::Status DecodeOnto(std::string_view text, VmConfig* c) {
  base::Result<nlohmann::ordered_json> j =
      base::jsonfield::ParseOrderedText(text, kMaxConfigFileBytes);
  // Keeps the parser's message but sets the kind to kInvalidArgument.
  if (!j) return base::Error(base::ErrorKind::kInvalidArgument, j.error().message());
  return base::jsonfield::UnmarshalDocumentOrder(*j, *c, kFileRead);
}

// A host with 16 GiB gets 5461 MiB (a third, rounded down); from 24 GiB upwards the cap applies
// and gives 8192 MiB.
VmConfig DefaultsFor(uint64_t physical_bytes, int cpus) {
  VmConfig c;
  c.MemoryMiB = std::min(physical_bytes / 3, kMaxDefaultMemory) / 1048576;
  c.CPU = cpus;
  return c;
}

VmConfig Defaults() {
  Host h = CurrentHost();
  return DefaultsFor(h.physical, h.cpus);
}

base::Result<std::shared_ptr<const VmConfig>> Get() {
  Globals& g = G();
  base::MutexLock l(&g.mu);
  return ReadLocked(g);
}

// On 8 logical CPUs a count of 12 becomes 8, and 0 or -3 becomes 1. The count is adjusted before
// the proxy and directory checks, so c may be changed even when an error is returned. The
// directory check comes last; it creates the directory and probes it on disk.
base::Status Validate(VmConfig& c) {
  if (c.MemoryMiB < kMinMemoryMiB) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "memory must be at least ",
                           kMinMemoryMiB, " MiB");
  }
  int64_t cpus = CurrentHost().cpus;
  if (c.CPU > cpus) c.CPU = cpus;
  if (c.CPU <= 0) c.CPU = 1;
  TAMS_RETURN_IF_ERROR(ValidateProxy(c.NetworkProxy));
  if (!c.DataDir.empty()) TAMS_RETURN_IF_ERROR(ValidateDataDir(c.DataDir));
  return base::Ok();
}

base::Status Update(const std::function<void(VmConfig&)>& change) {
  Globals& g = G();
  base::MutexLock l(&g.mu);
  TAMS_ASSIGN_OR_RETURN(std::shared_ptr<const VmConfig> current, ReadLocked(g));
  VmConfig next = *current;
  // Runs with the configuration lock held, so the function must not call Get or Update itself.
  change(next);
  // A client that shows the configuration gets the redacted proxy URL and may send it back
  // whole; that must not replace the stored credentials with the placeholder.
  if (next.NetworkProxy != current->NetworkProxy && HasCredentials(current->NetworkProxy) &&
      next.NetworkProxy == RedactProxyURL(current->NetworkProxy)) {
    next.NetworkProxy = current->NetworkProxy;
  }
  TAMS_RETURN_IF_ERROR(Validate(next));

  // Only differences are stored, so an untouched setting keeps following the host's defaults. With
  // a default of 8192 MiB, choosing 4096 stores memory_mib; going back to 8192 drops the key
  // again.
  nlohmann::json defaults = base::jsonfield::Encode(Defaults());
  nlohmann::json wanted = base::jsonfield::Encode(next);
  nlohmann::json diff = nlohmann::json::object();
  for (auto& [key, value] : wanted.items()) {
    auto it = defaults.find(key);
    // nlohmann compares numbers by value across integer and floating types, so the type test is
    // what tells 1 from 1.0.
    if (it == defaults.end() || *it != value || it->type() != value.type()) diff[key] = value;
  }
  // Decided by the new URL, after a redacted echo has been turned back into the stored one;
  // testing the echo itself would also find an "@", but the file must hold the real value.
  mode_t mode = HasCredentials(next.NetworkProxy) ? 0600 : 0644;
  TAMS_ASSIGN_OR_RETURN(std::string path, coredir::VmConfigFile());
  TAMS_RETURN_IF_ERROR(atomicfile::WriteFile(path, diff.dump(1, '\t'), mode));

  // Follows the successful write, so subscribers hear of saved changes only. Queuing under the
  // lock keeps the events in the order of the updates. It must also precede the next line, which
  // moves next away.
  if (next != *current) Changes().EmitQueued(VmConfigChange{*current, next});
  g.cached = std::make_shared<const VmConfig>(std::move(next));
  return base::Ok();
}

syncx::Broadcaster<VmConfigChange>& Changes() {
  static auto* b = new syncx::Broadcaster<VmConfigChange>();
  return *b;
}

// Creates a small test file in dir and asks the kernel to clone it into a second one. Both are
// empty, as the answer to the ioctl is all that matters. The directory must exist already;
// ValidateDataDir creates it first.
base::Status ProbeClone(const std::string& dir) {
  const std::string test = dir + "/.tamsider-test";
  const std::string clone = test + ".2";
  // A clone left behind by a crash would make every later probe fail with "file exists".
  ::unlink(clone.c_str());
  if (!base::UniqueFd(
           ::open(test.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600))
           .valid()) {
    return base::Error::FromErrno(errno, "open " + test).Wrap("create test file");
  }
  // Removes the test file on each return from here on. It holds a reference, so the string must
  // outlive it, which the order of declaration ensures.
  struct RemoveTest {
    const std::string& p;
    ~RemoveTest() { ::unlink(p.c_str()); }
  } remove_test{test};

  base::UniqueFd src(::open(test.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!src.valid()) {
    return base::Error::FromErrno(errno, "open " + test).Wrap("check for file clones");
  }
  // O_EXCL insists on a new file, which is why a leftover clone is unlinked at the start.
  base::UniqueFd dst(
      ::open(clone.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!dst.valid()) {
    return base::Error::FromErrno(errno, "open " + clone).Wrap("check for file clones");
  }
  int rc = ioctl(dst.get(), FICLONE, src.get());
  // Saved at once, because closing the descriptors and the unlink may overwrite errno.
  int err = errno;
  dst.reset();
  src.reset();
  ::unlink(clone.c_str());
  if (rc == 0) return base::Ok();
  // File systems without clones answer EOPNOTSUPP (ext4, tmpfs) or, for some ioctl paths,
  // ENOTTY / EINVAL; a clone across file systems is EXDEV, which cannot happen in one directory.
  if (err == EOPNOTSUPP || err == ENOTTY || err == EINVAL) {
    return base::Error(base::ErrorKind::kFailedPrecondition,
                       "data storage location must be on a file system with copy-on-write clones "
                       "(btrfs, or XFS with reflink)");
  }
  return base::Error::FromErrno(err, "clonefile " + test).Wrap("check for file clones");
}

// The two locks are taken one after the other, not nested. The file on disk stays, so the next Get
// reads it again.
void ResetForTesting() {
  {
    base::MutexLock l(&G().mu);
    G().cached.reset();
  }
  base::MutexLock l(&G().host_mu);
  G().host = Host{};
  G().probe = nullptr;
}

// Leaves the cached record alone; a configuration validated against the earlier host size stays
// until it is reset or updated.
void SetHostForTesting(uint64_t physical_bytes, int cpus) {
  base::MutexLock l(&G().host_mu);
  G().host = Host{physical_bytes, cpus};
}

// An empty function brings back the real ProbeClone.
void SetCloneProbeForTesting(std::function<base::Status(const std::string& dir)> probe) {
  base::MutexLock l(&G().host_mu);
  G().probe = std::move(probe);
}

}  // namespace vodu::vmconfig
