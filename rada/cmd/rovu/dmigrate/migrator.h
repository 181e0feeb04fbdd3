// File: rada/cmd/rovu/dmigrate/migrator.h
//
// Docker data migration: copies images, volumes, networks and containers from another Docker
// engine (the source) into the system's own engine (the destination). A privileged agent
// container on the source streams directories and image layers as tar archives over loopback
// TCP to the machine manager's sync server, which unpacks them on the destination side.
//
//   TAMS_ASSIGN_OR_RETURN(auto m, NewMigratorWithUnixSockets(src_sock, dest_sock));
//   m->SetRawSrcSocket(raw_sock);
//   m->SetServices(services);            // the service, the machine manager, paths
//   base::Status st = m->MigrateAll({.all = false, .force = false});
//   if (!st && st.error().Is(kErrEntitiesFailed)) ...   // some items failed, others landed
//
// Safety: identifiers that the source engine reports enter agent scripts only after the
// `^sha256:[0-9a-f]{64}$` check, and every interpolated word is quoted by ShellQuote. The agent
// image must be pinned by digest and is checked after the pull, before it runs privileged.
// Every stream carries a per-migration token that the sync server was started with, so other
// local processes that reach the loopback port cannot write into the destination.
//
// Thread safety: MigrateAll runs once, on one thread; the per-item operations run on the
// worker pool and share the guarded maps below.
#ifndef TAMS_RADA_CMD_ROVU_DMIGRATE_MIGRATOR_H_
#define TAMS_RADA_CMD_ROVU_DMIGRATE_MIGRATOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "rada/cmd/rovu/dmigrate/outlog.h"
#include "vodu/dockerclient/client.h"
#include "vodu/dockerclient/records.h"

namespace rada::sclient {
class RadaClient;
}

namespace rovu::dmigrate {

using vodu::dockerclient::ContainerSummary;
using vodu::dockerclient::ImageSummary;
using vodu::dockerclient::Json;
using vodu::dockerclient::Network;
using vodu::dockerclient::Volume;

inline constexpr base::ErrorTag kErrEntitiesFailed{"some data failed to migrate"};

// The agent image without its digest; the reference in use is a setting and must carry
// "@sha256:<64 hex>" (see `Services::agent_image`).
inline constexpr std::string_view kAgentImageName = "127.0.0.1:5000/tamsider/migration-agent:1";
inline constexpr std::string_view kDockerMachineID = "01GQQVF6C60000000000DOCKER";
inline constexpr std::string_view kImageLoadMarker = "//..__tams_migrate_docker_image_load__";
inline constexpr std::string_view kK8sPodLabel = "io.kubernetes.pod.namespace";
inline constexpr std::string_view kAnonymousVolumeLabel = "com.docker.volume.anonymous";
// The source application's default daemon settings.
extern const char kReferenceDaemonConfig[];

// The inventory of one engine.
struct engineManifest {
  std::vector<ImageSummary> Images;
  std::vector<ContainerSummary> Containers;
  std::vector<Network> Networks;
  std::vector<Volume> Volumes;
};

// What the selection picked.
struct Selection {
  std::vector<ContainerSummary> containers;
  std::vector<Network> networks;
  std::vector<Volume> volumes;
  std::vector<ImageSummary> images;
  std::set<std::string> used_network_ids;
  // Volume name to the selected containers that mount it.
  std::map<std::string, std::vector<ContainerSummary>> volume_users;
};

// Everything outside the two engines that a migration talks to. Unset hooks do nothing.
struct Services {
  // The service's control calls.
  std::function<base::Status(const std::string& addr)> set_remote_ctx_addr;
  std::function<base::Status()> set_docker_context;
  std::function<base::Status()> fix_docker_creds_store;
  // The machine manager (sync server, image loader, the Docker machine's restart).
  rada::sclient::RadaClient* rada = nullptr;
  // The source daemon settings ("<user docker dir>/daemon.json") and the system's Docker
  // settings file ("<config dir>/docker.json").
  std::string src_daemon_config;
  std::string docker_json;
  // The pinned agent image reference: "<name>@sha256:<64 hex>".
  std::string agent_image;
  // The address under which the agent (host network) reaches the sync port.
  std::string agent_host = "127.0.0.1";
  // Number of performance cores; 0 = ask the system (getPcpuCount).
  int pcpu_count = 0;
};

// The options of one run. The kind switches drop a whole kind from the migration.
struct MigrateOptions {
  bool all = false;
  bool force = false;
  bool images = true;
  bool containers = true;
  bool volumes = true;
};

// True for "sha256:" and 64 lower-case hex digits.
bool ValidImageID(std::string_view id);
// Parses an RFC 3339 time with optional fraction; seconds since the epoch (fraction dropped).
base::Result<int64_t> ParseRFC3339(std::string_view text);
// What `source` adds to or changes against `reference`, recursively over objects.
Json diffAddedChangedRecursive(const Json& reference, const Json& source);
// Deep merge of `patch` into `target` (objects merge, everything else replaces).
void MergeInto(Json& target, const Json& patch);
// The layer archive file names and commands of the fast path; split out for tests.
struct FastpathPlan {
  std::string work_dir;
  std::vector<std::string> layer_files;  // manifest order (lowest layer first)
  std::string script;                    // the bash script run in the agent
};
// Builds the fast path's script from a full image record; the "unsupported" checks included.
base::Result<FastpathPlan> PlanFastpath(const vodu::dockerclient::FullImage& img,
                                        std::string_view request_json, std::string_view agent_host,
                                        int port);
// The request that opens a sync stream to the agent: the job, its one destination directory,
// and the token when there is one.
std::string SyncRequestText(uint64_t job_id, const std::string& dest, const std::string& token);
// The fast path's manifest.json: one image of config.json, its tags and its layer archives.
std::string FastpathManifestText(const std::vector<std::string>& repo_tags,
                                 const std::vector<std::string>& layer_files);
// The container-create body of the agent when a privileged one cannot start: every capability
// but `cap_drop`, no confinement, host networking, removed when it ends.
Json AgentFallbackCreate(const std::string& image, const std::vector<std::string>& cmd,
                         const std::vector<std::string>& binds,
                         const std::vector<std::string>& cap_drop);
// Performance cores: logical processors on Linux.
int getPcpuCount();
// Workers of the pool for `pcpu` performance cores: pcpu - 1 within [1, 5].
int WorkerCount(int pcpu);

class Migrator {
 public:
  Migrator(std::unique_ptr<vodu::dockerclient::Client> src,
           std::unique_ptr<vodu::dockerclient::Client> dest);
  ~Migrator();

  void SetRawSrcSocket(std::string path) { rawSrcSocket = std::move(path); }
  void SetServices(Services s) { services_ = std::move(s); }
  void SetLog(OutLog* log) { log_ = log; }

  base::Status MigrateAll(const MigrateOptions& opts);

  // The parts of MigrateAll, public for tests.
  static base::Result<engineManifest> enumerateSource(vodu::dockerclient::Client& c);
  base::Result<Selection> Select(const engineManifest& m, bool all);
  base::Status checkDestEntities();
  base::Status migrateDaemonConfig(const std::string& path);
  base::Status startAgent();
  void stopAgent();
  base::Status diskCheck(const Selection& sel);
  base::Status startSyncServer();
  void stopSyncServer();
  base::Status syncDirs(const std::vector<std::string>& src_dirs, const std::string& dest_dir);
  base::Status sendImageFastpath(const ImageSummary& img);
  base::Status migrateOneImage(const ImageSummary& img, const std::string& name);
  base::Status migrateOneVolume(const Volume& v, const std::vector<ContainerSummary>& users);
  base::Status migrateOneNetwork(const Network& n);
  base::Status migrateOneContainer(const ContainerSummary& c, const std::string& name);
  base::Status incContainerPauseRef(const ContainerSummary& c);
  void decContainerPauseRef(const ContainerSummary& c);

  int syncPort() const { return syncPort_; }
  std::string srcAgentCid() const { return srcAgentCid_; }
  double Progress() TAMS_LOCKS_EXCLUDED(mu_);

 private:
  base::Status syncDirsGeneric(const std::function<std::string(int)>& build_cmd,
                               const std::string& work_dir, uint64_t job_id);
  std::string SyncRequest(uint64_t job_id, const std::string& dest) const;
  void FinishEntity() TAMS_LOCKS_EXCLUDED(mu_);
  void RemoveCreatedAgents(const std::string& ref);
  base::Status recreateContainer(const ContainerSummary& c);
  bool IsAgentImage(const ImageSummary& img) const;
  bool IsAgentContainer(const ContainerSummary& c) const;

  std::unique_ptr<vodu::dockerclient::Client> srcClient;
  std::unique_ptr<vodu::dockerclient::Client> destClient;
  std::string rawSrcSocket;
  base::Mutex mu_;
  std::map<std::string, std::string> networkIDMap TAMS_GUARDED_BY(mu_);
  base::Mutex ctrPauseRefsMu_;
  std::map<std::string, int> ctrPauseRefs TAMS_GUARDED_BY(ctrPauseRefsMu_);
  // Containers that this migration paused (and so must unpause).
  std::set<std::string> pausedByUs TAMS_GUARDED_BY(ctrPauseRefsMu_);
  std::string srcAgentCid_;
  int syncPort_ = 0;
  std::string syncToken_;
  int64_t finishedEntities TAMS_GUARDED_BY(mu_) = 0;
  int64_t totalEntities TAMS_GUARDED_BY(mu_) = 0;
  Services services_;
  OutLog* log_;
};

// Creates the migrator: the source client speaks the engine's own API version, the destination
// client the fixed one (negotiated down). Never fails.
base::Result<std::unique_ptr<Migrator>> NewMigratorWithUnixSockets(const std::string& src,
                                                                   const std::string& dest);
// GET "/_ping" over a fresh client; absent when the engine answered with success.
base::Status tryConnectRemote(const std::string& socket);
// tryConnectRemote every 250 ms; after 30 s "timeout waiting for remote: <last error>".
base::Status WaitForRemote(const std::string& socket);

}  // namespace rovu::dmigrate

#endif  // TAMS_RADA_CMD_ROVU_DMIGRATE_MIGRATOR_H_
