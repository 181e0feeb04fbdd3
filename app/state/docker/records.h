// File: app/state/docker/records.h
//
// The application's records of the Docker engine's lists as the service relays them in UI
// events (containers, images, volumes, disk usage), under the engine's own capitalised keys,
// and the two parameter records the application sends (`IDRequest`, `DKVolumeCreateOptions`).
//
//   std::vector<DKContainer> list;
//   TAMS_RETURN_IF_ERROR(base::jsonfield::Unmarshal(json, list, {.rules = keycase::kReadRules}));
//   for (const DKContainer& c : list) Show(c.displayName(), c.statusDotColor());
//
// Reading is strict: a required key must be present with a value of its type (null is not a
// value, "Mounts": null fails as a missing list does), an integer must fit its field ("PublicPort":
// 70000 fails), and a record that fails fails the list and the document around it. Optional
// fields read a missing key and null alike, as absent. Keys the records do not name are ignored;
// the keys of string maps (labels, options) are kept exactly as received.
//
// Mount types and propagations are kept as the engine wrote them: the known texts have
// constants, and any other text (an "image" mount of a newer engine, the empty propagation the
// engine reports for volume mounts) is kept as it is rather than failing every list.
// Network endpoints are kept in the order of their network names, so a container's addresses
// come out in the same order on every reading.
//
// Equality compares every field (texts as texts, lists in order, maps as sets of entries);
// `identity()` is the key by which lists recognise a record.
//
// Thread safety: plain values.
#ifndef TAMS_APP_STATE_DOCKER_RECORDS_H_
#define TAMS_APP_STATE_DOCKER_RECORDS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonfield/jsonfield.h"

namespace app::docker {

using StringMap = std::map<std::string, std::string>;

struct DKPort {
  std::optional<std::string> ip;  // "IP"
  uint16_t privatePort = 0;
  std::optional<uint16_t> publicPort;
  std::string type;  // "tcp"
  // ip or "nil", privatePort, publicPort or "0", type, joined without separator.
  std::string identity() const;
  bool operator==(const DKPort& o) const;
};

// A mount type as the engine names it; the known texts are the constants below.
struct DKMountType {
  std::string text;
  static constexpr std::string_view bind = "bind", volume = "volume", tmpfs = "tmpfs",
                                    npipe = "npipe", cluster = "cluster";
  // Whether the text is one of the five above.
  bool known() const;
  bool operator==(const DKMountType& o) const { return text == o.text; }
};

// A bind propagation as the engine names it; the known texts are the constants below (the
// member for "private" is `privat`).
struct DKMountPropagation {
  std::string text;
  static constexpr std::string_view rprivate = "rprivate", privat = "private", rshared = "rshared",
                                    shared = "shared", rslave = "rslave", slave = "slave";
  bool known() const;
  bool operator==(const DKMountPropagation& o) const { return text == o.text; }
};

struct DKMountPoint {
  std::optional<DKMountType> type;
  std::optional<std::string> name;
  std::string source;
  std::string destination;
  std::optional<std::string> driver;
  std::string mode;
  bool rw = false;  // "RW"
  std::optional<DKMountPropagation> propagation;
  // type or "nil", name or "nil", source, destination, driver or "nil", mode, "true"/"false",
  // propagation or "nil", joined without separator.
  std::string identity() const;
  bool operator==(const DKMountPoint& o) const;
};

struct DKNetworkEndpointSettings {
  std::optional<std::vector<std::string>> links;
  std::optional<std::vector<std::string>> aliases;
  std::string networkId;  // "NetworkID"; the identity
  std::string endpointId;
  std::string gateway;
  std::string ipAddress;
  int64_t ipPrefixLen = 0;
  std::string ipv6Gateway;
  std::string globalIPv6Address;
  int64_t globalIPv6PrefixLen = 0;
  std::string macAddress;
  std::optional<StringMap> driverOpts;
  const std::string& identity() const { return networkId; }
  bool operator==(const DKNetworkEndpointSettings& o) const;
};

struct DKSummaryNetworkSettings {
  std::map<std::string, DKNetworkEndpointSettings> networks;  // by network name, in key order
  // The network names in ascending order joined with ", ".
  std::string identity() const;
  bool operator==(const DKSummaryNetworkSettings& o) const;
};

// Colour of a container's status dot.
enum class StatusDotColor : uint8_t { green, orange, red };

struct DKContainer {
  std::string id;  // the identity
  std::vector<std::string> names;
  std::string image;
  std::string imageId;  // "ImageID"
  std::string command;
  int64_t created = 0;  // seconds since the Unix epoch
  std::vector<DKPort> ports;
  std::optional<int64_t> sizeRw;
  std::optional<int64_t> sizeRootFs;
  std::optional<StringMap> labels;
  std::string state;
  std::string status;
  std::optional<DKSummaryNetworkSettings> networkSettings;
  std::vector<DKMountPoint> mounts;

  const std::string& identity() const { return id; }
  bool operator==(const DKContainer& o) const;

  // What the rows show (see records.cc for the rules).
  std::string displayName() const;
  // The non-empty addresses of the endpoints, in the order of their network names.
  std::vector<std::string> ipAddresses() const;
  std::optional<std::string> preferredDomain() const;
  // "http://" and the preferred domain, only when that domain is a host name: a custom-domains
  // label's value comes from the container and may be anything.
  std::optional<std::string> browserUrl() const;
  StatusDotColor statusDotColor() const;
};

// A DNS host name: labels of 1 to 63 letters, digits and hyphens (no hyphen at either end),
// joined by dots, 253 characters at most; one final dot allowed.
bool IsHostName(std::string_view s);
// The engine's volume-name pattern [a-zA-Z0-9][a-zA-Z0-9_.-]+ over the whole name: what may
// become a folder under the volumes folder.
bool IsVolumeName(std::string_view s);

struct DKImage {
  std::string id;  // the identity
  int64_t containers = 0;
  int64_t created = 0;
  std::optional<StringMap> labels;
  std::optional<std::string> parentId;
  std::optional<std::vector<std::string>> repoDigests;
  std::optional<std::vector<std::string>> repoTags;
  int64_t sharedSize = 0;
  int64_t size = 0;
  int64_t virtualSize = 0;

  const std::string& identity() const { return id; }
  bool operator==(const DKImage& o) const;
  // The first real tag, else the short id; default-registry prefixes removed.
  std::string displayName() const;
  // "just now" or the relative phrase of `created` against `now_seconds`.
  std::string createdText(double now_seconds) const;
};

struct DKVolumeUsageData {
  int64_t refCount = 0;
  int64_t size = 0;
  bool operator==(const DKVolumeUsageData&) const = default;
};

struct DKVolume {
  std::optional<std::string> createdAt;
  std::string driver;
  std::optional<StringMap> labels;
  std::string mountpoint;
  std::string name;  // the identity
  std::optional<StringMap> options;
  std::string scope;
  std::optional<DKVolumeUsageData> usageData;

  const std::string& identity() const { return name; }
  bool operator==(const DKVolume& o) const;
  std::string createdText(double now_seconds) const;
};

struct DKSystemDf {
  int64_t layersSize = 0;
  std::optional<std::vector<DKImage>> images;
  std::vector<DKVolume> volumes;
};

struct IDRequest {
  std::string id;
};

struct DKVolumeCreateOptions {
  std::optional<std::string> name;
  std::optional<StringMap> labels;
  std::optional<std::string> driver;
  std::optional<StringMap> driverOpts;
};

// The host name suffix containers are reached under, and the default registry's host.
inline constexpr char kContainerDomainSuffix[] = "tamsider.internal";
inline constexpr char kDefaultRegistryHost[] = "docker.io";
// The label with a container's own domains: the identifier prefix and ".domains".
inline constexpr char kCustomDomainsLabel[] = "dev.tamsider.domains";

// The relative phrase of a moment `seconds_ago` in the past ("just now" under 5 s), in the
// user's locale; shared by the image and volume rows.
std::string RelativeCreatedText(double seconds_ago);

TAMS_JSON_RECORD(DKPort);
TAMS_JSON_RECORD(DKMountPoint);
TAMS_JSON_RECORD(DKNetworkEndpointSettings);
TAMS_JSON_RECORD(DKSummaryNetworkSettings);
TAMS_JSON_RECORD(DKContainer);
TAMS_JSON_RECORD(DKImage);
TAMS_JSON_RECORD(DKVolumeUsageData);
TAMS_JSON_RECORD(DKVolume);
TAMS_JSON_RECORD(DKSystemDf);
TAMS_JSON_RECORD(IDRequest);
TAMS_JSON_RECORD(DKVolumeCreateOptions);

}  // namespace app::docker

namespace base::jsonfield {
template <>
struct CodecFor<app::docker::DKMountType> {
  static const ValueCodec& Get();
};
template <>
struct CodecFor<app::docker::DKMountPropagation> {
  static const ValueCodec& Get();
};
}  // namespace base::jsonfield

#endif  // TAMS_APP_STATE_DOCKER_RECORDS_H_
