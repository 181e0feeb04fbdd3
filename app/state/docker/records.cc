/*
 * Turns decoded Docker engine records into what lists and rows need: a key to recognise each
 * record, an equality check to notice changes, and the names, domains, colours and ages on
 * display. The display values are worked out from the fields on every call, so nothing goes stale
 * when a record is replaced. The domain methods build on one another: browserUrl() checks what
 * preferredDomain() gives, which needs an address from ipAddresses() and falls back to
 * displayName(). The second half ties JSON keys to members through static tables, plus two codecs
 * for the mount texts. Apart from those statics, the only state kept between calls is a per-thread
 * ICU formatter.
 */
#include "app/state/docker/records.h"

#include <unicode/uloc.h>
#include <unicode/ureldatefmt.h>
#include <unicode/ustring.h>

#include <cmath>
#include <mutex>

#include "app/shell/isodate/isodate.h"
#include "app/shell/text/text.h"

namespace app::docker {

namespace jf = base::jsonfield;
using text::Same;

namespace {

void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position, so without this return the loop would not end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s->find(from, pos)) != std::string::npos) {
    s->replace(pos, from.size(), to);
    // Searching goes on behind the inserted text, so a replacement that contains the pattern is
    // not replaced again.
    pos += to.size();
  }
}

}  // namespace

// --- Identity and equality -------------------------------------------------------------------

std::string DKPort::identity() const {
  return (ip ? *ip : "nil") + std::to_string(privatePort) +
         (publicPort ? std::to_string(*publicPort) : "0") + type;
}

bool DKPort::operator==(const DKPort& o) const {
  return Same(ip, o.ip) && privatePort == o.privatePort && publicPort == o.publicPort &&
         Same(type, o.type);
}

bool DKMountType::known() const {
  // The comparison is exact, so the empty text and other capitalisations count as unknown. An
  // unknown type is still kept in the record.
  return text == bind || text == volume || text == tmpfs || text == npipe || text == cluster;
}

bool DKMountPropagation::known() const {
  return text == rprivate || text == privat || text == rshared || text == shared ||
         text == rslave || text == slave;
}

// An absent optional adds "nil" but a present empty text adds nothing, so a missing propagation
// and an empty one lead to different endings.
std::string DKMountPoint::identity() const {
  std::string s = type ? type->text : "nil";
  s += name ? *name : "nil";
  s += source;
  s += destination;
  s += driver ? *driver : "nil";
  s += mode;
  s += rw ? "true" : "false";
  s += propagation ? propagation->text : "nil";
  return s;
}

bool DKMountPoint::operator==(const DKMountPoint& o) const {
  return type == o.type && Same(name, o.name) && Same(source, o.source) &&
         Same(destination, o.destination) && Same(driver, o.driver) && Same(mode, o.mode) &&
         rw == o.rw && propagation == o.propagation;
}

bool DKNetworkEndpointSettings::operator==(const DKNetworkEndpointSettings& o) const {
  return Same(links, o.links) && Same(aliases, o.aliases) && Same(networkId, o.networkId) &&
         Same(endpointId, o.endpointId) && Same(gateway, o.gateway) &&
         Same(ipAddress, o.ipAddress) && ipPrefixLen == o.ipPrefixLen &&
         Same(ipv6Gateway, o.ipv6Gateway) && Same(globalIPv6Address, o.globalIPv6Address) &&
         globalIPv6PrefixLen == o.globalIPv6PrefixLen && Same(macAddress, o.macAddress) &&
         Same(driverOpts, o.driverOpts);
}

// Only the names go into the key. Settings whose endpoints differ in address share an identity,
// while operator== compares the endpoints too.
std::string DKSummaryNetworkSettings::identity() const {
  // std::map keeps the names in ascending byte order.
  std::string s;
  for (const auto& [name, e] : networks) {
    if (!s.empty()) s += ", ";
    s += name;
  }
  return s;
}

bool DKSummaryNetworkSettings::operator==(const DKSummaryNetworkSettings& o) const {
  return Same(networks, o.networks);
}

// A member added to the struct must be added here as well, or two containers that differ only in
// it compare equal. The same holds for the other hand-written comparisons.
bool DKContainer::operator==(const DKContainer& o) const {
  return Same(id, o.id) && Same(names, o.names) && Same(image, o.image) &&
         Same(imageId, o.imageId) && Same(command, o.command) && created == o.created &&
         Same(ports, o.ports) && sizeRw == o.sizeRw && sizeRootFs == o.sizeRootFs &&
         Same(labels, o.labels) && Same(state, o.state) && Same(status, o.status) &&
         Same(networkSettings, o.networkSettings) && Same(mounts, o.mounts);
}

bool DKImage::operator==(const DKImage& o) const {
  return Same(id, o.id) && containers == o.containers && created == o.created &&
         Same(labels, o.labels) && Same(parentId, o.parentId) && Same(repoDigests, o.repoDigests) &&
         Same(repoTags, o.repoTags) && sharedSize == o.sharedSize && size == o.size &&
         virtualSize == o.virtualSize;
}

bool DKVolume::operator==(const DKVolume& o) const {
  return Same(createdAt, o.createdAt) && Same(driver, o.driver) && Same(labels, o.labels) &&
         Same(mountpoint, o.mountpoint) && Same(name, o.name) && Same(options, o.options) &&
         Same(scope, o.scope) && usageData == o.usageData;
}

// --- Display properties ----------------------------------------------------------------------

std::string DKContainer::displayName() const {
  if (labels && !labels->empty()) {
    auto type = labels->find("io.kubernetes.docker.type");
    auto pod = labels->find("io.kubernetes.pod.name");
    // Both labels are needed; a pod name without the type label falls through to the compose
    // service.
    if (type != labels->end() && pod != labels->end()) {
      return pod->second + " (" + type->second + ")";
    }
    auto service = labels->find("com.docker.compose.service");
    // Presence decides, not content: an empty service label gives an empty name rather than the
    // engine's names.
    if (service != labels->end()) return service->second;
  }
  std::string s;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) s += ", ";
    std::string_view n = names[i];
    // Takes off one leading slash at most, so "//a" is shown as "/a".
    if (!n.empty() && n[0] == '/') n.remove_prefix(1);
    s += n;
  }
  return s;
}

std::vector<std::string> DKContainer::ipAddresses() const {
  std::vector<std::string> out;
  if (!networkSettings) return out;
  // The map iterates by network name, so the address on "alpha" comes before the one on "zeta"
  // whichever was added first.
  for (const auto& [name, e] : networkSettings->networks) {
    if (!e.ipAddress.empty()) out.push_back(e.ipAddress);
  }
  return out;
}

bool IsHostName(std::string_view s) {
  // The final dot goes before the length check, so it does not count towards the 253 characters.
  // Only one is removed: "a.." becomes "a." and then fails on its empty last label.
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  // The bound includes s.size() so that a text ending in a dot still gets its empty last label
  // examined. After a normal last label start is size + 1, which ends the loop.
  while (start <= s.size()) {
    size_t end = s.find('.', start);
    if (end == std::string_view::npos) end = s.size();
    const std::string_view label = s.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      // Plain ASCII ranges keep the result independent of the C locale, and they refuse ':', '/',
      // '@', '_' and spaces.
      const bool ok =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

bool IsVolumeName(std::string_view s) {
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Requiring a letter or digit first rules out "." and "..", and the loop below refuses path
  // separators. A single character is too short.
  if (s.size() < 2 || !alnum(s[0])) return false;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

std::optional<std::string> DKContainer::browserUrl() const {
  std::optional<std::string> d = preferredDomain();
  // The preferred domain is also meant for display, so it is not checked where it is made.
  // "host:8080" is returned there but yields no address here because of the colon.
  if (!d || !IsHostName(*d)) return std::nullopt;
  return "http://" + *d;
}

// Tries the container's own domains, then service.project.suffix from the compose labels, then the
// display name with the suffix. The result may not be a host name; browserUrl() makes that check.
std::optional<std::string> DKContainer::preferredDomain() const {
  // A container without an address gets no domain at all, whatever its labels say.
  if (ipAddresses().empty()) return std::nullopt;
  if (labels && !labels->empty()) {
    auto custom = labels->find(kCustomDomainsLabel);
    if (custom != labels->end()) {
      std::string_view v = custom->second;
      size_t pos = 0;
      // Walks the comma-separated pieces and returns the first that is not empty: ",gamma" gives
      // "gamma". A value such as ",," has none, so control falls through to the compose labels.
      while (pos <= v.size()) {
        size_t end = v.find(',', pos);
        if (end == std::string_view::npos) end = v.size();
        std::string piece(v.substr(pos, end - pos));
        if (!piece.empty()) {
          // A wildcard entry is reduced to the domain under it: "*.alpha" becomes "alpha".
          if (piece.starts_with("*.")) piece.erase(0, 2);
          // Underscores are not allowed in host names, so "my_app" becomes "my-app" and passes the
          // check in browserUrl().
          ReplaceAll(&piece, "_", "-");
          return piece;
        }
        pos = end + 1;
      }
    }
    auto project = labels->find("com.docker.compose.project");
    auto service = labels->find("com.docker.compose.service");
    // Both labels are required. Service "web_1" in project "my_proj" gives "web-1.my-proj."
    // followed by the suffix.
    if (project != labels->end() && service != labels->end()) {
      std::string d = service->second + "." + project->second + "." + kContainerDomainSuffix;
      ReplaceAll(&d, "_", "-");
      return d;
    }
  }
  // Underscores stay as they are on this path, and a container with several names gets them all,
  // joined by commas.
  return displayName() + "." + kContainerDomainSuffix;
}

StatusDotColor DKContainer::statusDotColor() const {
  // Tested before the state because an unhealthy container is still "running" and would otherwise
  // come out green.
  if (status.find("(unhealthy)") != std::string::npos) return StatusDotColor::orange;
  if (state == "running") return StatusDotColor::green;
  return StatusDotColor::red;
}

std::string DKImage::displayName() const {
  std::string s;
  if (repoTags && !repoTags->empty() && (*repoTags)[0] != "<none>:<none>") {
    s = (*repoTags)[0];
  } else {
    s = id;
    ReplaceAll(&s, "sha256:", "");
    // Twelve characters, not bytes (image ids are hex; a foreign id may not be).
    size_t chars = 0, i = 0;
    // Counts lead bytes and stops just behind the twelfth. The next loop then takes in that
    // character's continuation bytes (10xxxxxx), so the cut does not split a UTF-8 sequence. An id
    // with fewer characters stays whole.
    for (; i < s.size() && chars < 12; ++i) {
      if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) ++chars;
    }
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) ++i;
    s.resize(i);
  }
  // The longer prefix has to go first. In the other order "docker.io/library/nginx:latest" would
  // end as "library/nginx:latest" instead of "nginx:latest".
  ReplaceAll(&s, std::string(kDefaultRegistryHost) + "/library/", "");
  ReplaceAll(&s, std::string(kDefaultRegistryHost) + "/", "");
  return s;
}

namespace {

// The thread's relative formatter for the default locale: opening one reads ICU's data, which
// would cost each listed row far more than the formatting itself. Made again when the default
// locale changes; closed when the thread ends.
URelativeDateTimeFormatter* RelativeFormatter() {
  // Owns the formatter. Callers borrow the pointer and must not close it; it stays valid until the
  // default locale changes and this thread asks again, or the thread ends.
  struct Cached {
    std::string locale;
    URelativeDateTimeFormatter* f = nullptr;
    ~Cached() {
      if (f) ureldatefmt_close(f);
    }
  };
  thread_local Cached cached;
  const char* locale = uloc_getDefault();
  // Compares the names by content, against a copy of the name the formatter was opened with.
  if (cached.f && cached.locale == locale) return cached.f;
  if (cached.f) ureldatefmt_close(cached.f);
  // Cleared before the open, so that if it fails neither the next call nor the destructor closes
  // the old formatter a second time.
  cached.f = nullptr;
  UErrorCode err = U_ZERO_ERROR;
  URelativeDateTimeFormatter* f =
      ureldatefmt_open(locale, nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, &err);
  // Nothing is cached after a failure, so the next call tries to open again.
  if (U_FAILURE(err)) {
    if (f) ureldatefmt_close(f);
    return nullptr;
  }
  cached.f = f;
  cached.locale = locale;
  return f;
}

}  // namespace

std::string RelativeCreatedText(double seconds_ago) {
  // Negative ages, from a creation time ahead of the clock, end here too.
  if (seconds_ago < 5.0) return "just now";
  // The largest unit that is at least one, as the platform's relative formatter picks it.
  struct Unit {
    double seconds;
    URelativeDateTimeUnit unit;
  };
  // The order must stay from largest to smallest, since the search takes the first entry that
  // fits. Months count as 30 days and years as 365, so 29 days are still 4 weeks.
  static constexpr Unit kUnits[] = {{365.0 * 86400, UDAT_REL_UNIT_YEAR},
                                    {30.0 * 86400, UDAT_REL_UNIT_MONTH},
                                    {7.0 * 86400, UDAT_REL_UNIT_WEEK},
                                    {86400, UDAT_REL_UNIT_DAY},
                                    {3600, UDAT_REL_UNIT_HOUR},
                                    {60, UDAT_REL_UNIT_MINUTE},
                                    {1, UDAT_REL_UNIT_SECOND}};
  // From 5 s up the seconds entry matches at the latest, so this start value only matters for an
  // age that fails every comparison, such as NaN.
  const Unit* u = &kUnits[6];
  for (const Unit& c : kUnits) {
    if (seconds_ago >= c.seconds) {
      u = &c;
      break;
    }
  }
  // Rounds down to whole units: 7200 s is 2 hours, and 90000 s (25 hours) is 1 day.
  double n = std::floor(seconds_ago / u->seconds);
  URelativeDateTimeFormatter* f = RelativeFormatter();
  // Every ICU failure from here on ends in the same neutral phrase, so a row has text to show in
  // any case.
  if (!f) return "just now";
  UErrorCode err = U_ZERO_ERROR;
  UChar buf[128];
  // The negative count puts the phrase in the past. The numeric form keeps the number, as in "1
  // day ago" rather than "yesterday".
  int32_t len = ureldatefmt_formatNumeric(f, -n, u->unit, buf, 128, &err);
  // A text of exactly 128 units would fit without its terminator and bring only a warning, so the
  // length is checked besides the error code.
  if (U_FAILURE(err) || len <= 0 || len > 127) return "just now";
  // At most 127 UTF-16 units arrive here, each needing 3 bytes of UTF-8 or fewer, so 381 bytes are
  // enough.
  char out[512];
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out, sizeof out, &out_len, buf, len, &err);
  if (U_FAILURE(err)) return "just now";
  return std::string(out, static_cast<size_t>(out_len));
}

// Both times must be seconds since the Unix epoch. With created at 1000, a clock of 1003 or of 900
// gives "just now".
std::string DKImage::createdText(double now_seconds) const {
  return RelativeCreatedText(now_seconds - static_cast<double>(created));
}

std::string DKVolume::createdText(double now_seconds) const {
  std::optional<int64_t> t = isodate::Parse(createdAt ? *createdAt : "");
  // A missing or unreadable date counts as created now, which makes the age 0 and the text "just
  // now".
  double created_at = t ? static_cast<double>(*t) : now_seconds;
  return RelativeCreatedText(now_seconds - created_at);
}

// --- Field tables ----------------------------------------------------------------------------

TAMS_JSON_RECORD(DKPort) {
  static const jf::RecordTable& t =
      jf::Table<DKPort>("DKPort", jf::kKeepOrder)
          .Field("IP", &DKPort::ip, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("PrivatePort", &DKPort::privatePort)
          .Field("PublicPort", &DKPort::publicPort, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Type", &DKPort::type)
          .Build();
  return t;
}

// Type and Propagation go through the text codecs at the end of the file, so mounts with
// unfamiliar texts still decode.
TAMS_JSON_RECORD(DKMountPoint) {
  static const jf::RecordTable& t =
      jf::Table<DKMountPoint>("DKMountPoint", jf::kKeepOrder)
          .Field("Type", &DKMountPoint::type, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Name", &DKMountPoint::name, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Source", &DKMountPoint::source)
          .Field("Destination", &DKMountPoint::destination)
          .Field("Driver", &DKMountPoint::driver, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Mode", &DKMountPoint::mode)
          .Field("RW", &DKMountPoint::rw)
          .Field("Propagation", &DKMountPoint::propagation, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Build();
  return t;
}

TAMS_JSON_RECORD(DKNetworkEndpointSettings) {
  using E = DKNetworkEndpointSettings;
  static const jf::RecordTable& t =
      jf::Table<E>("DKNetworkEndpointSettings", jf::kKeepOrder)
          .Field("Links", &E::links, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Aliases", &E::aliases, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("NetworkID", &E::networkId)
          .Field("EndpointID", &E::endpointId)
          .Field("Gateway", &E::gateway)
          .Field("IPAddress", &E::ipAddress)
          .Field("IPPrefixLen", &E::ipPrefixLen)
          .Field("IPv6Gateway", &E::ipv6Gateway)
          .Field("GlobalIPv6Address", &E::globalIPv6Address)
          .Field("GlobalIPv6PrefixLen", &E::globalIPv6PrefixLen)
          .Field("MacAddress", &E::macAddress)
          .Field("DriverOpts", &E::driverOpts, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Build();
  return t;
}

TAMS_JSON_RECORD(DKSummaryNetworkSettings) {
  static const jf::RecordTable& t =
      jf::Table<DKSummaryNetworkSettings>("DKSummaryNetworkSettings", jf::kKeepOrder)
          .Field("Networks", &DKSummaryNetworkSettings::networks, jf::kNotNull | jf::kEmptyNotNull)
          .Build();
  return t;
}

// Members that are std::optional carry kOmitEmpty and may be missing or null; the lists carry
// kNotNull, and a null fails the whole container. NetworkSettings may be absent, which leaves the
// container without addresses and so without a domain.
TAMS_JSON_RECORD(DKContainer) {
  using C = DKContainer;
  static const jf::RecordTable& t =
      jf::Table<C>("DKContainer", jf::kKeepOrder)
          .Field("Id", &C::id)
          .Field("Names", &C::names, jf::kNotNull | jf::kEmptyNotNull)
          .Field("Image", &C::image)
          .Field("ImageID", &C::imageId)
          .Field("Command", &C::command)
          .Field("Created", &C::created)
          .Field("Ports", &C::ports, jf::kNotNull | jf::kEmptyNotNull)
          .Field("SizeRw", &C::sizeRw, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("SizeRootFs", &C::sizeRootFs, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Labels", &C::labels, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("State", &C::state)
          .Field("Status", &C::status)
          .Field("NetworkSettings", &C::networkSettings, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Mounts", &C::mounts, jf::kNotNull | jf::kEmptyNotNull)
          .Build();
  return t;
}

// The counts and sizes are required but signed, so a -1 from the engine is read as a value.
TAMS_JSON_RECORD(DKImage) {
  using I = DKImage;
  static const jf::RecordTable& t =
      jf::Table<I>("DKImage", jf::kKeepOrder)
          .Field("Id", &I::id)
          .Field("Containers", &I::containers)
          .Field("Created", &I::created)
          .Field("Labels", &I::labels, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("ParentId", &I::parentId, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("RepoDigests", &I::repoDigests, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("RepoTags", &I::repoTags, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("SharedSize", &I::sharedSize)
          .Field("Size", &I::size)
          .Field("VirtualSize", &I::virtualSize)
          .Build();
  return t;
}

TAMS_JSON_RECORD(DKVolumeUsageData) {
  static const jf::RecordTable& t =
      jf::Table<DKVolumeUsageData>("DKVolumeUsageData", jf::kKeepOrder)
          .Field("RefCount", &DKVolumeUsageData::refCount)
          .Field("Size", &DKVolumeUsageData::size)
          .Build();
  return t;
}

// CreatedAt stays text here and is parsed only by createdText(), so an odd date does not fail the
// volume list.
TAMS_JSON_RECORD(DKVolume) {
  using V = DKVolume;
  static const jf::RecordTable& t =
      jf::Table<V>("DKVolume", jf::kKeepOrder)
          .Field("CreatedAt", &V::createdAt, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Driver", &V::driver)
          .Field("Labels", &V::labels, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Mountpoint", &V::mountpoint)
          .Field("Name", &V::name)
          .Field("Options", &V::options, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Scope", &V::scope)
          .Field("UsageData", &V::usageData, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Build();
  return t;
}

TAMS_JSON_RECORD(DKSystemDf) {
  static const jf::RecordTable& t =
      jf::Table<DKSystemDf>("DKSystemDf", jf::kKeepOrder)
          .Field("LayersSize", &DKSystemDf::layersSize)
          .Field("Images", &DKSystemDf::images, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Volumes", &DKSystemDf::volumes, jf::kNotNull | jf::kEmptyNotNull)
          .Build();
  return t;
}

// The key is lower case, unlike those in the engine's records, and must stay so: reading does not
// match a key in another case.
TAMS_JSON_RECORD(IDRequest) {
  static const jf::RecordTable& t =
      jf::Table<IDRequest>("IDRequest").Field("id", &IDRequest::id).Build();
  return t;
}

// All four are optional, and unset ones are left out of the request: with only a name set the text
// is {"Name":"v"}.
TAMS_JSON_RECORD(DKVolumeCreateOptions) {
  using O = DKVolumeCreateOptions;
  static const jf::RecordTable& t =
      jf::Table<O>("DKVolumeCreateOptions", jf::kKeepOrder)
          .Field("Name", &O::name, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Labels", &O::labels, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("Driver", &O::driver, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Field("DriverOpts", &O::driverOpts, jf::kOmitEmpty | jf::kEmptyNotNull)
          .Build();
  return t;
}

}  // namespace app::docker

namespace base::jsonfield {
namespace {

template <class T>
bool TextOf(std::string_view text, void* out, Reader&) {
  // The codecs pass untyped pointers, so the cast is right only if the codec was set up with the
  // record's own type. Any text is accepted; known() tells later whether it is a familiar one.
  static_cast<T*>(out)->text = text;
  return true;
}
template <class T>
bool DecodeText(const Json& j, void* out, Reader& r, bool null_ok) {
  // Where null is allowed it succeeds and leaves the target untouched.
  if (j.is_null() && null_ok) return true;
  if (j.is_null()) return r.NullFail("string");
  // Must come before get_ref below, which requires the value to hold a string.
  if (!j.is_string()) return r.TypeFail(j, "string");
  return TextOf<T>(j.get_ref<const std::string&>(), out, r);
}
template <class T, class J>
void EncodeText(const void* in, J& out) {
  // Writes the bare string, not an object with a "text" member; one template serves both JSON
  // types.
  out = static_cast<const T*>(in)->text;
}
// An empty text is still a value the engine sent, distinct from an absent member.
bool NeverEmpty(const void*) { return false; }

}  // namespace

const ValueCodec& CodecFor<app::docker::DKMountType>::Get() {
  using T = app::docker::DKMountType;
  // The template argument must be the same in every entry, as each one casts to it. Both decoding
  // routes end in TextOf, so they treat a text alike.
  static const ValueCodec c{.type_name = "DKMountType",
                            .decode = &DecodeText<T>,
                            .encode = &EncodeText<T, Json>,
                            .encode_ordered = &EncodeText<T, OrderedJson>,
                            .empty = &NeverEmpty,
                            .decode_string = &TextOf<T>};
  return c;
}

const ValueCodec& CodecFor<app::docker::DKMountPropagation>::Get() {
  using T = app::docker::DKMountPropagation;
  static const ValueCodec c{.type_name = "DKMountPropagation",
                            .decode = &DecodeText<T>,
                            .encode = &EncodeText<T, Json>,
                            .encode_ordered = &EncodeText<T, OrderedJson>,
                            .empty = &NeverEmpty,
                            .decode_string = &TextOf<T>};
  return c;
}

}  // namespace base::jsonfield
