// The agent, the sync stream, pausing and the recreation of one item on the destination.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "base/fd.h"
#include "base/jsonfield/jsonfield.h"
#include "rada/cmd/rovu/dmigrate/migrator.h"
#include "rada/sclient/client.h"
#include "vodu/userenv/shellquote.h"

namespace rovu::dmigrate {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using vodu::userenv::ShellQuote;
namespace dc = vodu::dockerclient;
namespace jf = base::jsonfield;

namespace {

// The trailing slash matters: without it a sibling such as "/var/lib/docker/overlay2x/a/diff"
// would also match the prefix.
constexpr std::string_view kOverlayPrefix = "/var/lib/docker/overlay2/";

// Makes job ids. Each thread seeds its own generator once, so concurrent transfers need no lock
// here. The sync token does not come from this generator.
uint64_t RandomU64() {
  static thread_local std::mt19937_64 gen(std::random_device{}());
  return gen();
}

// Takes the low 4 bits of 32 draws from the system's random device, which gives 32 lowercase hex
// digits, or 128 bits.
std::string RandomToken() {
  std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 32; ++i) out += kHex[rd() & 15];
  return out;
}

// Opens a TCP connection to 127.0.0.1:port; true when it connected.
bool Touch(int port) {
  // UniqueFd closes the socket on return, so the server sees a connection that ends without a byte
  // sent.
  base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Marks an image that the fast path cannot handle. migrateOneImage logs the text and falls back to
// loading the image through the machine manager.
Error Unsupported(std::string what) {
  return Error(ErrorKind::kUnimplemented, std::move(what) + " (unsupported)");
}

// A directory the engine reported for an overlay layer: below the overlay root, ending in
// "/diff", without "." or ".." parts.
bool ValidLayerDir(std::string_view d) {
  // For example, ".../overlay2/abc/diff" passes, while ".../overlay2/../abc/diff" has the right
  // start and end but is refused for its "/../".
  if (!d.starts_with(kOverlayPrefix) || !d.ends_with("/diff")) return false;
  return d.find("/../") == std::string_view::npos && d.find("/./") == std::string_view::npos;
}

// The capabilities (engine names) missing from this process's bounding set.
std::vector<std::string> MissingCapabilities() {
  // The index of a name is its Linux capability number, which is also its bit in the mask: CHOWN
  // is bit 0 and CHECKPOINT_RESTORE bit 40. Keep the order, and add new names at the end.
  static const char* kNames[] = {"CHOWN",
                                 "DAC_OVERRIDE",
                                 "DAC_READ_SEARCH",
                                 "FOWNER",
                                 "FSETID",
                                 "KILL",
                                 "SETGID",
                                 "SETUID",
                                 "SETPCAP",
                                 "LINUX_IMMUTABLE",
                                 "NET_BIND_SERVICE",
                                 "NET_BROADCAST",
                                 "NET_ADMIN",
                                 "NET_RAW",
                                 "IPC_LOCK",
                                 "IPC_OWNER",
                                 "SYS_MODULE",
                                 "SYS_RAWIO",
                                 "SYS_CHROOT",
                                 "SYS_PTRACE",
                                 "SYS_PACCT",
                                 "SYS_ADMIN",
                                 "SYS_BOOT",
                                 "SYS_NICE",
                                 "SYS_RESOURCE",
                                 "SYS_TIME",
                                 "SYS_TTY_CONFIG",
                                 "MKNOD",
                                 "LEASE",
                                 "AUDIT_WRITE",
                                 "AUDIT_CONTROL",
                                 "SETFCAP",
                                 "MAC_OVERRIDE",
                                 "MAC_ADMIN",
                                 "SYSLOG",
                                 "WAKE_ALARM",
                                 "BLOCK_SUSPEND",
                                 "AUDIT_READ",
                                 "PERFMON",
                                 "BPF",
                                 "CHECKPOINT_RESTORE"};
  std::vector<std::string> out;
  // If the file cannot be opened the loop body does not run and the result is empty, which means
  // that no capability is dropped.
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (!line.starts_with("CapBnd:")) continue;
    // "CapBnd:" is 7 characters long. stoull skips the tab after it and reads the rest as
    // hexadecimal.
    uint64_t bnd = std::stoull(line.substr(7), nullptr, 16);
    for (size_t i = 0; i < std::size(kNames); ++i) {
      // With bit 16 clear in the mask, for instance, "SYS_MODULE" is added to the list.
      if ((bnd & (uint64_t{1} << i)) == 0) out.push_back(kNames[i]);
    }
  }
  return out;
}

// The request that opens a sync stream to the agent.
struct SyncRequestRecord {
  uint64_t job_id = 0;
  std::vector<std::string> dirs;
  std::string token;
};
// The table is a function-local static, so it is built on first use and shared afterwards. The
// record tables below work the same way.
TAMS_JSON_RECORD(SyncRequestRecord) {
  static const jf::RecordTable& t = jf::Table<SyncRequestRecord>("SyncRequest")
                                        .Field("job_id", &SyncRequestRecord::job_id)
                                        .Field("dirs", &SyncRequestRecord::dirs, jf::kEmptyNotNull)
                                        .Field("token", &SyncRequestRecord::token, jf::kOmitEmpty)
                                        .Build();
  return t;
}

// One image of an image archive's manifest.json (the lists written [] when empty).
struct ManifestEntry {
  std::string Config;
  std::vector<std::string> RepoTags;
  std::vector<std::string> Layers;
};
TAMS_JSON_RECORD(ManifestEntry) {
  static const jf::RecordTable& t =
      jf::Table<ManifestEntry>("ManifestEntry")
          .Field("Config", &ManifestEntry::Config)
          .Field("RepoTags", &ManifestEntry::RepoTags, jf::kEmptyNotNull)
          .Field("Layers", &ManifestEntry::Layers, jf::kEmptyNotNull)
          .Build();
  return t;
}

// The agent's container when a privileged one cannot start (the lists written [] when empty).
struct AgentHostConfig {
  bool AutoRemove = false;
  std::string NetworkMode;
  std::vector<std::string> Binds;
  std::vector<std::string> CapAdd;
  std::vector<std::string> CapDrop;
  std::vector<std::string> SecurityOpt;
};
TAMS_JSON_RECORD(AgentHostConfig) {
  static const jf::RecordTable& t =
      jf::Table<AgentHostConfig>("AgentHostConfig")
          .Field("AutoRemove", &AgentHostConfig::AutoRemove)
          .Field("NetworkMode", &AgentHostConfig::NetworkMode)
          .Field("Binds", &AgentHostConfig::Binds, jf::kEmptyNotNull)
          .Field("CapAdd", &AgentHostConfig::CapAdd, jf::kEmptyNotNull)
          .Field("CapDrop", &AgentHostConfig::CapDrop, jf::kEmptyNotNull)
          .Field("SecurityOpt", &AgentHostConfig::SecurityOpt, jf::kEmptyNotNull)
          .Build();
  return t;
}

struct AgentCreate {
  std::string Image;
  std::vector<std::string> Cmd;
  AgentHostConfig HostConfig;
};
TAMS_JSON_RECORD(AgentCreate) {
  static const jf::RecordTable& t = jf::Table<AgentCreate>("AgentCreate")
                                        .Field("Image", &AgentCreate::Image)
                                        .Field("Cmd", &AgentCreate::Cmd, jf::kEmptyNotNull)
                                        .Field("HostConfig", &AgentCreate::HostConfig)
                                        .Build();
  return t;
}

}  // namespace

// Builds the line that opens a stream. The receiver takes a list of directories, but a stream made
// here names exactly one destination.
std::string SyncRequestText(uint64_t job_id, const std::string& dest, const std::string& token) {
  return jf::EncodeText(SyncRequestRecord{.job_id = job_id, .dirs = {dest}, .token = token});
}

// An archive manifest is a JSON array even for one image. `layer_files` must run from the lowest
// layer to the top one, in the order of the image's root file system.
std::string FastpathManifestText(const std::vector<std::string>& repo_tags,
                                 const std::vector<std::string>& layer_files) {
  return jf::EncodeText(std::vector<ManifestEntry>{
      {.Config = "config.json", .RepoTags = repo_tags, .Layers = layer_files}});
}

// CapAdd "ALL" together with `cap_drop` asks for everything but the listed capabilities. Passing
// those missing from the bounding set keeps the engine from requesting what it cannot grant.
Json AgentFallbackCreate(const std::string& image, const std::vector<std::string>& cmd,
                         const std::vector<std::string>& binds,
                         const std::vector<std::string>& cap_drop) {
  return jf::Encode(AgentCreate{
      .Image = image,
      .Cmd = cmd,
      .HostConfig = {.AutoRemove = true,
                     .NetworkMode = "host",
                     .Binds = binds,
                     .CapAdd = {"ALL"},
                     .CapDrop = cap_drop,
                     .SecurityOpt = {"apparmor=unconfined", "seccomp=unconfined", "label=disable"}},
  });
}

// Uses the token that startSyncServer stores, so a request built before that call carries an old
// or empty token.
std::string Migrator::SyncRequest(uint64_t job_id, const std::string& dest) const {
  return SyncRequestText(job_id, dest, syncToken_);
}

// Runs a container on the source engine that later steps enter through Exec. The order is: check
// the reference, pull, compare digests, run, and on a capability error run once more without
// privilege. srcAgentCid_ is set only on success.
Status Migrator::startAgent() {
  log_->Debug("Starting migration agent");
  const std::string& ref = services_.agent_image;
  // The part after '@' must be a digest. A reference with a tag alone, such as "repo:latest",
  // could point to another image later and is refused before anything is pulled.
  size_t at = ref.find('@');
  if (at == std::string::npos || !ValidImageID(ref.substr(at + 1))) {
    return Error(ErrorKind::kFailedPrecondition,
                 "agent image \"" + ref + "\" is not pinned by a sha256 digest");
  }
  dc::ContainerCreateRequest req;
  req.Image = ref;
  // The agent's main process merely sleeps, since the work arrives as exec commands. After an hour
  // it exits, and AutoRemove then has the engine delete the container.
  req.Cmd = {"sleep", "1h"};
  // The engine's data directory is mounted at the same path inside the agent, so the layer
  // directories and mountpoints the engine reports can be used there unchanged.
  req.HostConfig = dc::ContainerHostConfig{.Privileged = true,
                                           .AutoRemove = true,
                                           .NetworkMode = "host",
                                           .PortBindings = {},
                                           .Binds = {"/var/lib/docker:/var/lib/docker:rshared",
                                                     "/var/run/docker.sock:/var/run/docker.sock"}};
  // Pull by digest first, then check that the image the engine holds under that reference is
  // the pinned one before it runs privileged.
  auto [repo, tag] = dc::splitRepoTag(ref);
  if (Status st = srcClient->Call("POST", "/images/create?fromImage=" + dc::QueryEscape(repo) +
                                              "&tag=" + dc::QueryEscape(tag));
      !st) {
    return std::move(st).error().Wrap("pull image");
  }
  auto seg = dc::PathSegment(ref);
  if (!seg) return std::move(seg).error();
  Json info;
  if (Status st = srcClient->Call("GET", "/images/" + *seg + "/json", dc::Body(), &info); !st) {
    return std::move(st).error().Wrap("inspect agent image");
  }
  bool pinned = false;
  if (info.contains("RepoDigests") && info["RepoDigests"].is_array()) {
    for (const Json& d : info["RepoDigests"]) {
      // ref.substr(at) still starts with '@', so a whole "@sha256:..." suffix is compared and the
      // repository may be spelled differently. One matching entry is enough.
      if (d.is_string() && d.get<std::string>().ends_with(ref.substr(at))) pinned = true;
    }
  }
  if (!pinned) {
    return Error(ErrorKind::kPermissionDenied, "agent image does not match its pinned digest");
  }
  auto id = srcClient->RunContainer(req);
  // The failure is recognised by its message text. Any other error skips this block and is
  // returned below.
  if (!id && id.error().message().find("apply caps") != std::string::npos) {
    // The engine runs without some capabilities (a machine whose bounding set lacks them), so
    // a privileged container cannot start: run the agent with every capability the engine can
    // grant and without confinement instead, which is all the agent uses of its privilege.
    log_->Debug("agent: privileged start failed, retrying with the available capabilities",
                {{"error", id.error().message()}});
    // The failed attempt can leave behind a container that was created but not started, and
    // AutoRemove does not act on one that has not run.
    RemoveCreatedAgents(ref);
    Json create = AgentFallbackCreate(ref, req.Cmd, req.HostConfig->Binds, MissingCapabilities());
    dc::ContainerCreateResponse created;
    if (Status st =
            srcClient->Call("POST", "/containers/create", dc::Body::RawJson(create), &created);
        !st) {
      return std::move(st).error().Wrap("create container");
    }
    auto cid = dc::PathSegment(created.Id);
    if (!cid) return std::move(cid).error();
    if (Status st = srcClient->CallDiscard("POST", "/containers/" + *cid + "/start"); !st) {
      return std::move(st).error().Wrap("start container");
    }
    // Replaces the error in `id` with a value, so the check below passes for both ways of
    // starting.
    id = created.Id;
  }
  if (!id) return std::move(id).error();
  // stopAgent, diskCheck and syncDirsGeneric address the agent through this id.
  srcAgentCid_ = *id;
  return base::Ok();
}

// Best effort: a failed listing or deletion is ignored, because the caller is about to try another
// start anyway. Containers in other states, or with another image string, are left alone.
void Migrator::RemoveCreatedAgents(const std::string& ref) {
  auto list = srcClient->ListContainers(true);
  if (!list) return;
  for (const ContainerSummary& c : *list) {
    if (c.Image != ref || c.State != "created") continue;
    if (auto seg = dc::PathSegment(c.Id)) {
      (void)srcClient->CallDiscard("DELETE", "/containers/" + *seg + "?force=1");
    }
  }
}

void Migrator::stopAgent() {
  // An empty id means that startAgent did not succeed, so there is nothing to stop.
  if (srcAgentCid_.empty()) return;
  log_->Debug("Stopping migration agent");
  // A kill is enough, because both ways of creating the agent set AutoRemove. Failure is logged
  // and not returned, so it cannot spoil the result of the migration.
  if (Status st = srcClient->KillContainer(srcAgentCid_); !st) {
    log_->Warn("kill src container: " + st.error().message());
  }
}

// Requires free space of twice the largest selected image, measured by running stat inside the
// agent. The agent must therefore be running, unless no image is selected.
Status Migrator::diskCheck(const Selection& sel) {
  int64_t largest = 0;
  for (const ImageSummary& i : sel.images) largest = std::max(largest, i.Size);
  if (sel.images.empty()) return base::Ok();
  // stat prints the free blocks and the block size, for example "1000000 4096", which multiply to
  // 4096000000 free bytes.
  dc::ContainerExecCreateRequest req{.AttachStdin = false,
                                     .AttachStdout = true,
                                     .AttachStderr = true,
                                     .Cmd = {"stat", "-f", "-c", "%f %S", "/"},
                                     .WorkingDir = ""};
  auto out = srcClient->Exec(srcAgentCid_, req);
  if (!out) return std::move(out).error().Wrap("statfs");
  std::string s = *out;
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
  size_t sp = s.find(' ');
  if (sp == std::string::npos) {
    return Error(ErrorKind::kProtocol, "parse statfs: invalid output '" + s + "'");
  }
  uint64_t free_blocks = 0, bsize = 0;
  try {
    size_t n1 = 0, n2 = 0;
    free_blocks = std::stoull(s.substr(0, sp), &n1);
    bsize = std::stoull(s.substr(sp + 1), &n2);
    // stoull stops at the first character that is not a digit and would read "12x" as 12.
    // Comparing the consumed lengths with the lengths of the two parts rejects such output. The
    // throw shares the handler for empty or oversized numbers.
    if (n1 != sp || n2 != s.size() - sp - 1) throw std::invalid_argument("trailing");
  } catch (const std::exception&) {
    return Error(ErrorKind::kProtocol, "parse statfs: invalid number in '" + s + "'");
  }
  // If the largest image has 3000000000 bytes, 6000000000 are needed and the message says 6 GB.
  // The division rounds down.
  uint64_t needed = 2 * static_cast<uint64_t>(largest);
  if (free_blocks * bsize < needed) {
    return Error(
        ErrorKind::kFailedPrecondition,
        "Not enough free disk space in Docker Desktop: " + std::to_string(needed / 1000000000) +
            " GB required. Please free up space or increase virtual disk size in "
            "Docker Desktop settings.");
  }
  return base::Ok();
}

// Picks a port, makes a token, has the machine manager start the server with both, and then polls
// until the port accepts. It must succeed before any transfer, since requests and scripts read
// syncPort_ and syncToken_.
Status Migrator::startSyncServer() {
  {
    // The port is left 0, so the kernel picks a free one on bind and getsockname reads it back.
    // The block ends here on purpose: closing the socket frees the port for the server.
    base::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(fd.get(), 1) != 0 ||
        getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return Error::FromErrno(errno, "find free port");
    }
    syncPort_ = ntohs(a.sin_port);
  }
  // Each start gets a new token, so requests built for an earlier server do not match this one.
  syncToken_ = RandomToken();
  if (services_.rada == nullptr) {
    return Error(ErrorKind::kFailedPrecondition, "start sync server: no machine manager");
  }
  if (Status st = services_.rada->InternalDockerMigrationRunSyncServer(syncPort_, syncToken_);
      !st) {
    return std::move(st).error().Wrap("start sync server");
  }
  // The deadline uses the steady clock, so a change of the wall time neither shortens nor extends
  // the 10 seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < until) {
    if (Touch(syncPort_)) return base::Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return Error(ErrorKind::kTimeout, "start server: timeout");
}

void Migrator::stopSyncServer() {
  if (services_.rada != nullptr) (void)services_.rada->InternalDockerMigrationStopSyncServer();
}

// Shared by directory and image transfers: runs the sending command in the agent, then waits for
// the receiver to finish `job_id`. The command must send a request with this same id, or the wait
// concerns another job.
Status Migrator::syncDirsGeneric(const std::function<std::string(int)>& build_cmd,
                                 const std::string& work_dir, uint64_t job_id) {
  // It has to be bash: the commands write to /dev/tcp/host/port, a redirection that bash itself
  // turns into a TCP connection.
  dc::ContainerExecCreateRequest req{.AttachStdin = false,
                                     .AttachStdout = true,
                                     .AttachStderr = true,
                                     .Cmd = {"bash", "-c", build_cmd(syncPort_)},
                                     .WorkingDir = work_dir};
  auto out = srcClient->Exec(srcAgentCid_, req);
  if (!out) {
    // The server may wait for this stream: one empty connection tells it there is none.
    (void)Touch(syncPort_);
    return std::move(out).error().Wrap("exec src sync");
  }
  if (services_.rada == nullptr) return Error(ErrorKind::kFailedPrecondition, "wait sync: none");
  // A successful exec shows only that the sender finished. Whether the stream was accepted and
  // unpacked is known on the receiving side, so its result decides.
  if (Status st = services_.rada->InternalDockerMigrationWaitSync(job_id); !st) {
    return std::move(st).error().Wrap("wait sync");
  }
  return base::Ok();
}

// Sends the contents of one source directory to `dest_dir`. The directory becomes the working
// directory of the exec and tar packs ".", which is why exactly one can be given.
Status Migrator::syncDirs(const std::vector<std::string>& src_dirs, const std::string& dest_dir) {
  if (src_dirs.size() != 1)
    return Error(ErrorKind::kInvalidArgument, "must have exactly 1 src dir");
  uint64_t job = RandomU64();
  std::string reqj = SyncRequest(job, dest_dir);
  const std::string host = services_.agent_host;
  return syncDirsGeneric(
      [&](int port) {
        // The parentheses put echo and tar on one connection: the request line, its newline, then
        // the archive. With --numeric-owner the files keep their uid and gid numbers, whatever
        // names the two systems give them. ShellQuote keeps the JSON a single shell word.
        return "set -e; ( echo " + ShellQuote(reqj) +
               "; tar --numeric-owner -cf - . ) > /dev/tcp/" + ShellQuote(host) + "/" +
               std::to_string(port);
      },
      src_dirs[0], job);
}

// Builds a bash script that assembles an image archive straight from the overlay2 layer
// directories. It contacts no engine and works from its arguments alone. Ids and paths are checked
// first, because they end up in a shell script and in file names.
Result<FastpathPlan> PlanFastpath(const dc::FullImage& img, std::string_view request_json,
                                  std::string_view agent_host, int port) {
  std::string driver = img.GraphDriver ? img.GraphDriver->Name : "";
  if (driver != "overlay2") return Unsupported("unsupported graph driver: " + driver);
  if (!ValidImageID(img.Id)) return Unsupported("unsupported image ID: " + img.Id);
  if (img.RootFS.Type != "layers" || img.RootFS.Layers.empty()) {
    return Unsupported("unsupported rootfs type: " + img.RootFS.Type);
  }
  for (const std::string& l : img.RootFS.Layers) {
    if (!ValidImageID(l)) return Unsupported("unsupported layer ID: " + l);
  }
  const auto& data = img.GraphDriver->Data;
  auto upper = data.find("UpperDir");
  if (upper == data.end() || upper->second.empty()) return Unsupported("missing lower/upper dir");
  // `dirs` runs from the top layer down: UpperDir first, then the LowerDir entries, which
  // overlayfs lists from upper to lower. An image with a single layer may have no LowerDir.
  std::vector<std::string> dirs = {upper->second};
  if (auto lower = data.find("LowerDir"); lower != data.end() && !lower->second.empty()) {
    std::string_view rest = lower->second;
    while (true) {
      size_t c = rest.find(':');
      // When no colon is left, c is npos and substr takes the whole rest. "A:B" adds A and then B.
      // An empty piece is added too and fails the check below.
      dirs.emplace_back(rest.substr(0, c));
      if (c == std::string_view::npos) break;
      rest.remove_prefix(c + 1);
    }
  }
  for (const std::string& d : dirs) {
    if (!ValidLayerDir(d)) return Unsupported("invalid lower dir: " + d);
  }
  // Keeps Layers[k] within bounds in the loop below, where k counts up to the number of
  // directories.
  if (dirs.size() > img.RootFS.Layers.size()) return Unsupported("more directories than layers");
  FastpathPlan plan;
  plan.work_dir = "/tmp/" + img.Id;
  // The trap removes the work directory however the script ends, and `set -eo pipefail` ends it at
  // the first failing command.
  std::vector<std::string> lines = {"set -eo pipefail", "mkdir -p " + ShellQuote(plan.work_dir),
                                    "trap \"rm -rf " + ShellQuote(plan.work_dir) + "\" EXIT",
                                    "cd " + ShellQuote(plan.work_dir)};
  size_t k = 0;
  // Walks the directories from the bottom up while k follows RootFS.Layers, which starts with the
  // lowest. With dirs {U, A, B} and three layers, layer2.tar pairs B with Layers[0], layer1.tar
  // pairs A with Layers[1], and layer0.tar pairs U with Layers[2].
  for (size_t i = dirs.size(); i-- > 0; ++k) {
    std::string file = "layer" + std::to_string(i) + ".tar";
    plan.layer_files.push_back(file);
    lines.push_back("GODEBUG=asyncpreemptoff=1 ocitar " + ShellQuote(plan.work_dir + "/" + file) +
                    " " + ShellQuote(img.RootFS.Layers[k]) + " " + ShellQuote(dirs[i]));
  }
  // layer_files was filled in the same bottom-up order, as the manifest needs; the numbers in the
  // file names run the other way.
  std::string m = FastpathManifestText(img.RepoTags, plan.layer_files);
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Base64 by hand: three bytes become four characters of 6 bits, and '=' fills up a short last
  // group. The single byte "M" (0x4D) gives v = 0x4D0000, indexes 19 and 16, and so "TQ==".
  for (size_t i = 0; i < m.size(); i += 3) {
    uint32_t v = static_cast<unsigned char>(m[i]) << 16;
    if (i + 1 < m.size()) v |= static_cast<unsigned char>(m[i + 1]) << 8;
    if (i + 2 < m.size()) v |= static_cast<unsigned char>(m[i + 2]);
    b64 += kB64[(v >> 18) & 63];
    b64 += kB64[(v >> 12) & 63];
    b64 += i + 1 < m.size() ? kB64[(v >> 6) & 63] : '=';
    b64 += i + 2 < m.size() ? kB64[v & 63] : '=';
  }
  // substr(7) cuts the "sha256:" prefix, because the engine stores an image's config in a file
  // named by the bare digest.
  lines.push_back(
      "cp " +
      ShellQuote("/var/lib/docker/image/overlay2/imagedb/content/sha256/" + img.Id.substr(7)) +
      " config.json");
  lines.push_back("echo " + ShellQuote(b64) + " | base64 -d > manifest.json");
  // Must come last: tar packs the whole work directory, so the layers, config.json and
  // manifest.json have to be there already.
  lines.push_back("(echo " + ShellQuote(request_json) + "; tar -cf - .) > /dev/tcp/" +
                  ShellQuote(agent_host) + "/" + std::to_string(port));
  for (const std::string& l : lines) plan.script += "\n\t\t\t" + l;
  plan.script += "\n\t\t";
  return plan;
}

// Inspects the image, plans the script and runs it in the agent. An error from any step makes
// migrateOneImage take the slower way.
Status Migrator::sendImageFastpath(const ImageSummary& img) {
  auto seg = dc::PathSegment(img.Id);
  if (!seg) return std::move(seg).error();
  dc::FullImage full;
  if (Status st = srcClient->Call("GET", "/images/" + *seg + "/json", dc::Body(), &full); !st) {
    return std::move(st).error().Wrap("get full image info");
  }
  uint64_t job = RandomU64();
  // The marker takes the place of a destination directory and tells the receiver that this stream
  // is an image to load.
  std::string reqj = SyncRequest(job, std::string(kImageLoadMarker));
  auto plan = PlanFastpath(full, reqj, services_.agent_host, syncPort_);
  if (!plan) return std::move(plan).error();
  std::string script = plan->script;
  // The port argument is ignored because the plan already contains syncPort_. Starting in "/" is
  // fine, since the script creates its own directory and changes into it.
  return syncDirsGeneric([&](int) { return script; }, "/", job);
}

Status Migrator::migrateOneImage(const ImageSummary& img, const std::string& name) {
  log_->Info("Migrating image " + name);
  Status fast = sendImageFastpath(img);
  if (fast) return base::Ok();
  log_->Warn("fastpath failed: " + fast.error().message());
  if (!ValidImageID(img.Id)) {
    return Error(ErrorKind::kInvalidArgument, "load image: invalid image id \"" + img.Id + "\"");
  }
  std::vector<std::string> names = {img.Id};
  for (const std::string& t : img.RepoTags) {
    if (t != "<none>:<none>") names.push_back(t);
  }
  if (services_.rada == nullptr) return Error(ErrorKind::kFailedPrecondition, "load image: none");
  if (Status st = services_.rada->InternalDockerMigrationLoadImage(names); !st) {
    return std::move(st).error().Wrap("load image");
  }
  return base::Ok();
}

// Counts the users of a container's pause, so that several transfers can share one pause. A
// successful call must be matched by one decContainerPauseRef. The mutex stays locked during the
// engine calls, so a second caller cannot return before the container is really paused.
Status Migrator::incContainerPauseRef(const ContainerSummary& c) {
  base::MutexLock lock(&ctrPauseRefsMu_);
  int& n = ctrPauseRefs[c.Id];
  ++n;
  if (n != 1) return base::Ok();
  // The state is read afresh: a container started after the inventory is paused too.
  auto info = srcClient->InspectContainer(c.Id);
  if (!info) {
    --n;
    return std::move(info).error().Wrap("pause container");
  }
  // A container that is stopped or already paused keeps its count but stays out of pausedByUs, so
  // the last release does not resume something the user had paused.
  if (!info->State || !info->State->Running || info->State->Paused) return base::Ok();
  auto seg = dc::PathSegment(c.Id);
  Status st =
      seg ? srcClient->CallDiscard("POST", "/containers/" + *seg + "/pause") : Status(seg.error());
  if (!st) {
    --n;  // a failed pause holds no reference
    return std::move(st).error().Wrap("pause container");
  }
  pausedByUs.insert(c.Id);
  return base::Ok();
}

// The last release unpauses, and only if the pause was made here. Nothing is returned, as this
// runs from destructors; a failed unpause is logged.
void Migrator::decContainerPauseRef(const ContainerSummary& c) {
  base::MutexLock lock(&ctrPauseRefsMu_);
  int& n = ctrPauseRefs[c.Id];
  if (n > 0) --n;
  if (n != 0 || !pausedByUs.contains(c.Id)) return;
  pausedByUs.erase(c.Id);
  auto seg = dc::PathSegment(c.Id);
  Status st = seg ? srcClient->CallDiscard("POST", "/containers/" + *seg + "/unpause")
                  : Status(seg.error());
  if (!st) log_->Warn("unpause container: " + st.error().message());
}

Status Migrator::migrateOneNetwork(const Network& n) {
  log_->Info("Migrating network " + n.Name);
  Network req = n;
  // These fields describe the network as it exists on the source. The destination engine assigns
  // its own id and creation time, and the containers are attached when they are recreated.
  req.Id.clear();
  req.Created.clear();
  req.Scope.clear();
  req.Containers.clear();
  req.CheckDuplicate = true;
  if (auto it = req.Labels.find("com.docker.compose.network");
      it != req.Labels.end() && it->second == "default") {
    std::vector<dc::IPAMConfig> v6;
    for (const dc::IPAMConfig& p : req.IPAM.Config) {
      std::string addr = p.Subnet.substr(0, p.Subnet.find('/'));
      in6_addr a6;
      if (p.Subnet.find('/') != std::string::npos && inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
        v6.push_back(p);
      }
    }
    req.IPAM.Config = std::move(v6);
  }
  dc::NetworkCreateResponse resp;
  if (Status st = destClient->Call("POST", "/networks/create", dc::Body::Json(req), &resp); !st) {
    return std::move(st).error().Wrap("create network");
  }
  // The lock covers just the map, not the engine call before it. recreateContainer reads this map,
  // so a network has to be migrated before the containers attached to it.
  base::MutexLock lock(&mu_);
  networkIDMap[n.Id] = resp.Id;
  return base::Ok();
}

// Creates the volume on the destination, pauses the containers that use it, and copies its files
// while they stand still.
Status Migrator::migrateOneVolume(const Volume& v, const std::vector<ContainerSummary>& users) {
  log_->Info("Migrating volume " + v.Name);
  dc::VolumeCreateRequest req{.Name = v.Name, .DriverOpts = v.Options, .Labels = v.Labels};
  Volume created;
  if (Status st = destClient->Call("POST", "/volumes/create", dc::Body::Json(req), &created); !st) {
    return std::move(st).error().Wrap("create volume");
  }
  // A volume with a "device" option refers to storage outside the volume directory, so its
  // definition is recreated and no files are copied.
  if (v.Options.contains("device")) return base::Ok();
  std::vector<const ContainerSummary*> held;
  // Releases the pauses on every way out, errors included. It is declared after `held`, so it is
  // destroyed first and the list is still alive when the destructor reads it.
  struct Release {
    Migrator* m;
    std::vector<const ContainerSummary*>* held;
    ~Release() {
      for (const ContainerSummary* c : *held) m->decContainerPauseRef(*c);
    }
  } release{this, &held};
  for (const ContainerSummary& c : users) {
    if (Status st = incContainerPauseRef(c); !st) {
      return std::move(st).error().Wrap("inc container pause ref");
    }
    // Added only after the pause succeeded: a failed call holds no reference, and releasing it
    // would take away another transfer's.
    held.push_back(&c);
  }
  if (Status st = syncDirs({v.Mountpoint}, created.Mountpoint); !st) {
    return std::move(st).error().Wrap("sync dirs");
  }
  return base::Ok();
}

Status Migrator::migrateOneContainer(const ContainerSummary& c, const std::string& name) {
  log_->Info("Migrating container " + name);
  // The source's record is read as free JSON: a member of an unexpected type is the engine's
  // fault and fails this container only.
  try {
    return recreateContainer(c);
  } catch (const nlohmann::json::exception& e) {
    return Error(ErrorKind::kProtocol, std::string("get src container: ") + e.what());
  }
}

// Creates the container on the destination from the source's inspect record, then pauses the
// source container and copies its writable layer. The container is not started here.
Status Migrator::recreateContainer(const ContainerSummary& c) {
  auto seg = dc::PathSegment(c.Id);
  if (!seg) return std::move(seg).error().Wrap("get src container");
  Json src;
  if (Status st = srcClient->Call("GET", "/containers/" + *seg + "/json", dc::Body(), &src); !st) {
    return std::move(st).error().Wrap("get src container");
  }
  if (!src.is_object()) return Error(ErrorKind::kProtocol, "get src container: not an object");
  // The create request has the members of "Config" at its top level, with "HostConfig" and
  // "NetworkingConfig" beside them, so the inspect record is rearranged to that shape.
  Json req = src.value("Config", Json::object());
  if (!req.is_object()) req = Json::object();
  req["HostConfig"] = src.value("HostConfig", Json::object());
  Json endpoints = Json::object();
  if (src.contains("NetworkSettings") && src["NetworkSettings"].is_object() &&
      src["NetworkSettings"].contains("Networks") &&
      src["NetworkSettings"]["Networks"].is_object()) {
    endpoints = src["NetworkSettings"]["Networks"];
  }
  {
    base::MutexLock lock(&mu_);
    for (auto it = endpoints.begin(); it != endpoints.end(); ++it) {
      if (!it.value().is_object()) continue;
      std::string old = it.value().value("NetworkID", "");
      auto found = networkIDMap.find(old);
      // Network ids differ between the engines. One without an entry in the map is blanked, since
      // a source id means nothing to the destination.
      it.value()["NetworkID"] = found == networkIDMap.end() ? "" : found->second;
    }
  }
  req["NetworkingConfig"] = Json{{"EndpointsConfig", endpoints}};
  std::string cname = src.value("Name", "");
  // The engine reports names with a leading slash: "/web" becomes "web".
  if (cname.starts_with("/")) cname.erase(0, 1);
  std::string platform = src.value("Platform", "");
  if (platform == "linux") platform.clear();
  dc::ContainerCreateResponse created;
  if (Status st = destClient->Call("POST",
                                   "/containers/create?name=" + dc::QueryEscape(cname) +
                                       "&platform=" + dc::QueryEscape(platform),
                                   dc::Body::RawJson(req), &created);
      !st) {
    return std::move(st).error().Wrap("create container");
  }
  // The create response gives just an id, so the new container is inspected to learn where its own
  // writable layer lies.
  auto dest = destClient->InspectContainer(created.Id);
  if (!dest) return std::move(dest).error().Wrap("get dest container");
  if (Status st = incContainerPauseRef(c); !st) {
    return std::move(st).error().Wrap("inc container pause ref");
  }
  struct Release {
    Migrator* m;
    const ContainerSummary& c;
    ~Release() { m->decContainerPauseRef(c); }
  } release{this, c};
  std::string driver = src.contains("GraphDriver") && src["GraphDriver"].is_object()
                           ? src["GraphDriver"].value("Name", "")
                           : "";
  // Without overlay2 there is no upper directory to copy. The container then exists with its
  // settings but without its changed files, which is logged and counts as success.
  if (driver != "overlay2") {
    log_->Warn("container " + c.Id + ": graph driver " + driver + " not supported");
    return base::Ok();
  }
  std::string upper = src["GraphDriver"].value("Data", Json::object()).value("UpperDir", "");
  std::string dest_upper;
  auto d = dest->GraphDriver.Data.find("UpperDir");
  if (d != dest->GraphDriver.Data.end()) dest_upper = d->second;
  // UpperDir holds just what the container changed on top of its image, so the image layers are
  // not sent again. The source stays paused until `release` goes out of scope.
  if (Status st = syncDirs({upper}, dest_upper); !st) {
    return std::move(st).error().Wrap("sync upper dir");
  }
  return base::Ok();
}

}  // namespace rovu::dmigrate
