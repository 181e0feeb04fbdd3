// File: vodu/dockerclient/records.h
//
// The Docker Engine API objects that the service and the command-line tool send and read: subsets
// of the engine's own JSON objects with the engine's key names. The same records type the Docker
// lists of the UI event.
//
//   std::vector<vodu::dockerclient::ContainerSummary> list;
//   TAMS_RETURN_IF_ERROR(base::jsonfield::Parse(body, list, kMaxBytes));
//   for (const auto& c : list) Show(c.Id, c.State);
//
// JSON rules (base/jsonfield/jsonfield.h, one field table per record in records.cc): the JSON
// key of a field is its C++ name. Fields marked "omitted when empty" are left out of the JSON
// when empty or zero (an optional one when unset). Absent lists, maps, sets and records
// (std::optional) are written as null. "Free-form" fields keep any JSON as it is. Time spans
// are integers in nanoseconds; times are RFC 3339 text. Keys are written sorted. The engine's
// answers are read with the lenient rules (unknown keys ignored, keys matched ignoring case when
// the exact key is missing, null as the zero value, values of the wrong type rejected with the
// field's path); what the service writes also reads back under the strict rules.
//
// Two names here also exist elsewhere with another meaning: `ContainerState` is the Docker
// container's state object (not the machine state of rada::sclient), `Network` is the Docker
// network record (not the virtual network of the service).
//
// Thread safety: plain values.
#ifndef TAMS_VODU_DOCKERCLIENT_RECORDS_H_
#define TAMS_VODU_DOCKERCLIENT_RECORDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/jsonfield/jsonfield.h"

namespace vodu::dockerclient {

using base::jsonfield::Json;
using StringMap = std::map<std::string, std::string>;
using StringList = std::vector<std::string>;
// A set: a JSON object whose keys are the members and whose values are empty objects.
using StringSet = std::set<std::string>;
// Exposed ports: members are a port, a slash and a protocol ("80/tcp").
using NatPortSet = StringSet;

// The default registry: its host name is removed from image tags shown to the user (`UserTag`).
inline constexpr std::string_view kDefaultRegistryHost = "docker.io";

// One record of a Docker progress stream (an image pull, an import).
struct statusRecord {
  std::string error;
  std::string stream;
};

// The engine's error body: {"message": ...}.
struct ErrorBody {
  std::string message;
};

struct Port {
  std::string IP;  // omitted when empty
  uint16_t PrivatePort = 0;
  uint16_t PublicPort = 0;  // omitted when empty
  std::string Type;
};

struct EndpointIPAMConfig {
  std::string IPv4Address;  // omitted when empty
  std::string IPv6Address;  // omitted when empty
  StringList LinkLocalIPs;  // omitted when empty
};

struct NetworkEndpointSettings {
  std::optional<EndpointIPAMConfig> IPAMConfig;
  StringList Links;
  StringList Aliases;
  std::string NetworkID;
  std::string EndpointID;
  std::string Gateway;
  std::string IPAddress;
  int64_t IPPrefixLen = 0;
  std::string IPv6Gateway;
  std::string GlobalIPv6Address;
  int64_t GlobalIPv6PrefixLen = 0;
  std::string MacAddress;
  StringMap DriverOpts;
};

// `Networks`: network name to endpoint settings.
struct SummaryNetworkSettings {
  std::map<std::string, NetworkEndpointSettings> Networks;
};
struct NetworkSettings {
  std::map<std::string, NetworkEndpointSettings> Networks;
};

struct MountPoint {
  std::string Type;  // omitted when empty
  std::string Name;  // omitted when empty
  std::string Source;
  std::string Destination;
  std::string Driver;  // omitted when empty
  std::string Mode;
  bool RW = false;
  std::string Propagation;  // omitted when empty
};

struct ContainerSummaryHostConfig {
  std::string NetworkMode;  // omitted when empty
};

// An entry of GET "/containers/json".
struct ContainerSummary {
  std::string Id;
  StringList Names;
  std::string Image;
  std::string ImageID;
  std::string Command;
  int64_t Created = 0;
  std::vector<Port> Ports;
  int64_t SizeRw = 0;      // omitted when empty
  int64_t SizeRootFs = 0;  // omitted when empty
  StringMap Labels;
  std::string State;
  std::string Status;
  ContainerSummaryHostConfig HostConfig;
  std::optional<SummaryNetworkSettings> NetworkSettings;
  std::vector<MountPoint> Mounts;
};

struct HealthcheckResult {
  std::string Start;  // RFC 3339 time; an empty one is written as the zero time
  std::string End;    // RFC 3339 time
  int64_t ExitCode = 0;
  std::string Output;
};

struct Health {
  std::string Status;
  int64_t FailingStreak = 0;
  std::vector<HealthcheckResult> Log;
};

// The Docker container's state object.
struct ContainerState {
  std::string Status;
  bool Running = false;
  bool Paused = false;
  bool Restarting = false;
  bool OOMKilled = false;
  bool Dead = false;
  int64_t Pid = 0;
  int64_t ExitCode = 0;
  std::string Error;
  std::string StartedAt;
  std::string FinishedAt;
  std::optional<dockerclient::Health> Health;  // omitted when empty
};

struct ContainerNode {
  std::string ID;
  std::string IP;  // the address
  std::string Addr;
  std::string Name;
  int64_t Cpus = 0;
  int64_t Memory = 0;
  StringMap Labels;
};

struct GraphDriverData {
  StringMap Data;  // such as the overlay directories
  std::string Name;
};

struct ContainerJSONBase {
  std::string Id;
  std::string Created;
  std::string Path;
  StringList Args;
  std::optional<ContainerState> State;
  std::string Image;
  std::string ResolvConfPath;
  std::string HostnamePath;
  std::string HostsPath;
  std::string LogPath;
  std::optional<ContainerNode> Node;  // omitted when empty
  std::string Name;
  int64_t RestartCount = 0;
  std::string Driver;
  std::string Platform;
  std::string MountLabel;
  std::string ProcessLabel;
  std::string AppArmorProfile;
  StringList ExecIDs;
  Json HostConfig;  // free-form
  GraphDriverData GraphDriver;
  std::optional<int64_t> SizeRw;      // omitted when empty (unset); may be null
  std::optional<int64_t> SizeRootFs;  // omitted when empty (unset); may be null
};

struct HealthConfig {
  StringList Test;          // omitted when empty
  int64_t Interval = 0;     // nanoseconds; omitted when empty
  int64_t Timeout = 0;      // nanoseconds; omitted when empty
  int64_t StartPeriod = 0;  // nanoseconds; omitted when empty
  int64_t Retries = 0;      // omitted when empty
};

struct ContainerConfig {
  std::string Hostname;
  std::string Domainname;
  std::string User;
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  NatPortSet ExposedPorts;  // omitted when empty
  bool Tty = false;
  bool OpenStdin = false;
  bool StdinOnce = false;
  StringList Env;
  Json Cmd;                                 // any JSON
  std::optional<HealthConfig> Healthcheck;  // omitted when empty
  bool ArgsEscaped = false;                 // omitted when empty
  std::string Image;
  StringSet Volumes;
  std::string WorkingDir;
  Json Entrypoint;               // any JSON
  bool NetworkDisabled = false;  // omitted when empty
  std::string MacAddress;        // omitted when empty
  StringList OnBuild;
  StringMap Labels;
  std::string StopSignal;              // omitted when empty
  std::optional<int64_t> StopTimeout;  // omitted when empty (unset); may be null
  Json Shell;                          // any JSON; omitted when empty
};

// GET "/containers/" + id + "/json": the base fields at top level, then these.
struct ContainerJSON : ContainerJSONBase {
  std::vector<MountPoint> Mounts;
  std::optional<ContainerConfig> Config;
  std::optional<dockerclient::NetworkSettings> NetworkSettings;
};

struct NetworkNetworkingConfig {
  std::map<std::string, NetworkEndpointSettings> EndpointsConfig;
};

// Body of POST "/containers/create": the fields of ContainerConfig at top level, then these.
struct FullContainerCreateRequest : ContainerConfig {
  Json HostConfig;  // free-form
  std::optional<NetworkNetworkingConfig> NetworkingConfig;
};

struct PortBinding {
  std::string HostIP;
  std::string HostPort;
};

struct ContainerHostConfig {
  bool Privileged = false;
  bool AutoRemove = false;
  std::string NetworkMode;
  // A port, a slash and a protocol to its bindings.
  std::map<std::string, std::vector<PortBinding>> PortBindings;
  StringList Binds;
};

// The small create body.
struct ContainerCreateRequest {
  std::string Image;
  StringList Cmd;
  StringSet ExposedPorts;
  std::optional<ContainerHostConfig> HostConfig;
};

struct ContainerCreateResponse {
  std::string Id;
  StringList Warnings;
};

struct ContainerExecCreateRequest {
  bool AttachStdin = false;
  bool AttachStdout = false;
  bool AttachStderr = false;
  StringList Cmd;
  std::string WorkingDir;
};

struct ContainerExecCreateResponse {
  std::string Id;
};

struct ContainerExecStartRequest {
  bool Detach = false;
};

struct ContainerExecInspect {
  std::string ID;
  int64_t ExitCode = 0;
};

// An entry of GET "/images/json".
struct ImageSummary {
  std::string Id;
  int64_t Containers = 0;
  int64_t Created = 0;
  StringMap Labels;
  std::string ParentId;
  StringList RepoDigests;  // omitted when empty
  StringList RepoTags;
  int64_t SharedSize = 0;
  int64_t Size = 0;
  int64_t VirtualSize = 0;
};

struct ImageRootFS {
  std::string Type;
  StringList Layers;
};

// An image inspect reply, the part used.
struct FullImage {
  std::string Id;
  StringList RepoTags;
  std::optional<GraphDriverData> GraphDriver;  // omitted when empty
  ImageRootFS RootFS;

  // The name shown for the image in messages: its id.
  const std::string& Identifier() const { return Id; }
  // The first repository tag without the default registry's "docker.io/library/" prefix and
  // then without its "docker.io/" prefix (each first occurrence); "" when untagged.
  std::string UserTag() const;
};

struct IPAMConfig {
  std::string Subnet;
  std::string Gateway;
};

struct IPAM {
  std::string Driver;
  Json Options;  // free-form
  std::vector<IPAMConfig> Config;
};

struct ConfigReference {
  std::string Network;
};

struct ContainerEndpoint {
  std::string Name;
  std::string EndpointID;
  std::string MacAddress;
  std::string IPv4Address;
  std::string IPv6Address;
};

// An entry of GET "/networks".
struct Network {
  std::string Name;
  std::string Id;       // omitted when empty
  std::string Created;  // omitted when empty
  std::string Scope;    // omitted when empty
  std::string Driver;
  bool EnableIPv6 = false;
  dockerclient::IPAM IPAM;
  bool Internal = false;
  bool Attachable = false;
  bool Ingress = false;
  ConfigReference ConfigFrom;
  bool ConfigOnly = false;
  std::map<std::string, ContainerEndpoint>
      Containers;  // container id to endpoint; omitted when empty
  StringMap Options;
  StringMap Labels;
  bool CheckDuplicate = false;

  // The name shown for the network in messages: its id.
  const std::string& Identifier() const { return Id; }
};

struct NetworkCreateResponse {
  std::string Id;
  std::string Warning;
};

struct VolumeUsageData {
  int64_t RefCount = 0;
  int64_t Size = 0;
};

struct Volume {
  std::string CreatedAt;  // omitted when empty
  std::string Driver;
  StringMap Labels;
  std::string Mountpoint;
  std::string Name;
  StringMap Options;
  std::string Scope;
  Json Status;                               // free-form; omitted when empty
  std::optional<VolumeUsageData> UsageData;  // omitted when empty

  // The name shown for the volume in messages: its name.
  const std::string& Identifier() const { return Name; }
};

// GET "/volumes".
struct VolumeListResponse {
  std::vector<Volume> Volumes;
  StringList Warnings;
};

struct VolumeCreateRequest {
  std::string Name;
  StringMap DriverOpts;  // omitted when empty
  StringMap Labels;      // omitted when empty
};

// The service's volume-create body.
struct VolumeCreateOptions {
  std::string Name;      // omitted when empty
  StringMap Labels;      // omitted when empty
  std::string Driver;    // omitted when empty
  StringMap DriverOpts;  // omitted when empty
};

// Disk usage summary in the UI event.
struct SystemDf {
  int64_t LayersSize = 0;
  std::vector<ImageSummary> Images;  // omitted when empty
  std::vector<Volume> Volumes;
};

// The JSON field table of every record above (base/jsonfield/jsonfield.h).
TAMS_JSON_RECORD(statusRecord);
TAMS_JSON_RECORD(ErrorBody);
TAMS_JSON_RECORD(Port);
TAMS_JSON_RECORD(EndpointIPAMConfig);
TAMS_JSON_RECORD(NetworkEndpointSettings);
TAMS_JSON_RECORD(SummaryNetworkSettings);
TAMS_JSON_RECORD(NetworkSettings);
TAMS_JSON_RECORD(MountPoint);
TAMS_JSON_RECORD(ContainerSummaryHostConfig);
TAMS_JSON_RECORD(ContainerSummary);
TAMS_JSON_RECORD(HealthcheckResult);
TAMS_JSON_RECORD(Health);
TAMS_JSON_RECORD(ContainerState);
TAMS_JSON_RECORD(ContainerNode);
TAMS_JSON_RECORD(GraphDriverData);
TAMS_JSON_RECORD(ContainerJSONBase);
TAMS_JSON_RECORD(HealthConfig);
TAMS_JSON_RECORD(ContainerConfig);
TAMS_JSON_RECORD(ContainerJSON);
TAMS_JSON_RECORD(NetworkNetworkingConfig);
TAMS_JSON_RECORD(FullContainerCreateRequest);
TAMS_JSON_RECORD(PortBinding);
TAMS_JSON_RECORD(ContainerHostConfig);
TAMS_JSON_RECORD(ContainerCreateRequest);
TAMS_JSON_RECORD(ContainerCreateResponse);
TAMS_JSON_RECORD(ContainerExecCreateRequest);
TAMS_JSON_RECORD(ContainerExecCreateResponse);
TAMS_JSON_RECORD(ContainerExecStartRequest);
TAMS_JSON_RECORD(ContainerExecInspect);
TAMS_JSON_RECORD(ImageSummary);
TAMS_JSON_RECORD(ImageRootFS);
TAMS_JSON_RECORD(FullImage);
TAMS_JSON_RECORD(IPAMConfig);
TAMS_JSON_RECORD(IPAM);
TAMS_JSON_RECORD(ConfigReference);
TAMS_JSON_RECORD(ContainerEndpoint);
TAMS_JSON_RECORD(Network);
TAMS_JSON_RECORD(NetworkCreateResponse);
TAMS_JSON_RECORD(VolumeUsageData);
TAMS_JSON_RECORD(Volume);
TAMS_JSON_RECORD(VolumeListResponse);
TAMS_JSON_RECORD(VolumeCreateRequest);
TAMS_JSON_RECORD(VolumeCreateOptions);
TAMS_JSON_RECORD(SystemDf);

}  // namespace vodu::dockerclient

#endif  // TAMS_VODU_DOCKERCLIENT_RECORDS_H_
