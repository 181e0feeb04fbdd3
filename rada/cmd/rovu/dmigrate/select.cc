// Engines, inventory, selection, the destination check and the daemon settings.
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/http/client.h"
#include "rada/cmd/rovu/dmigrate/migrator.h"
#include "rada/sclient/client.h"

namespace rovu::dmigrate {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
namespace dc = vodu::dockerclient;

// The baseline for migrateDaemonConfig: a user setting equal to its value here is not carried
// over, so a change to this text changes what counts as the user's own.
const char kReferenceDaemonConfig[] = R"({
  "builder": {
    "features": {
      "buildkit": true
    },
    "gc": {
      "defaultKeepStorage": "20GB",
      "enabled": true
    }
  },
  "experimental": false,
  "features": {
    "buildkit": true
  }
})";

namespace {

constexpr int64_t kOldSeconds = 2592000;  // 30 days
constexpr size_t kMaxConfigBytes = 1 << 20;

// These networks are made by the engine itself, so they are neither selected for migration nor
// looked up by id.
bool IsDefaultNetworkName(std::string_view n) {
  return n == "bridge" || n == "host" || n == "none";
}

std::string ReadAll(std::ifstream& f) {
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace

bool ValidImageID(std::string_view id) {
  // The prefix "sha256:" takes 7 characters and the digest 64. Uppercase hex digits are refused.
  if (id.size() != 7 + 64 || !id.starts_with("sha256:")) return false;
  for (char c : id.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Gives Unix seconds. The date and time come first, then an optional fraction, which is checked
// but dropped, then a mandatory zone, and nothing may follow. "2024-01-01T01:00:00+01:00" and
// "2024-01-01T00:00:00Z" both give 1704067200.
Result<int64_t> ParseRFC3339(std::string_view text) {
  std::string s(text);
  int y, mo, d, h, mi, sec, n = 0;
  // %n stores how many characters were read and does not add to the count returned, hence 6 and
  // not 7. For a time in the usual width n is 19, the index where the fraction or zone starts.
  if (sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d%n", &y, &mo, &d, &h, &mi, &sec, &n) != 6) {
    return Error(ErrorKind::kInvalidArgument, "cannot parse \"" + s + "\" as RFC 3339 time");
  }
  size_t i = static_cast<size_t>(n);
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (digits == 0) return Error(ErrorKind::kInvalidArgument, "bad fraction in \"" + s + "\"");
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om, m = 0;
    // m counts the characters read after the sign and must be 5, so "+1:00", which gives 4, is
    // refused.
    if (sscanf(s.c_str() + i + 1, "%2d:%2d%n", &oh, &om, &m) != 2 || m != 5) {
      return Error(ErrorKind::kInvalidArgument, "bad zone in \"" + s + "\"");
    }
    // The zone's distance from UTC in seconds: "+05:30" gives 19800. It is subtracted at the end,
    // because a local time east of UTC is ahead of it.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return Error(ErrorKind::kInvalidArgument, "missing zone in \"" + s + "\"");
  }
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  if (i != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || sec > 60) {
    return Error(ErrorKind::kInvalidArgument, "cannot parse \"" + s + "\" as RFC 3339 time");
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, where mktime would apply the host's own zone.
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

// Returns the parts of source that are new or differ from reference, nested as in source. A key
// found only in reference is not reported, so a removed setting leaves no trace. Against the
// reference settings above, {"experimental": true, "features": {"buildkit": true}} gives
// {"experimental": true}.
Json diffAddedChangedRecursive(const Json& reference, const Json& source) {
  Json out = Json::object();
  if (!source.is_object()) return out;
  for (auto it = source.begin(); it != source.end(); ++it) {
    const Json* ref =
        reference.is_object() && reference.contains(it.key()) ? &reference.at(it.key()) : nullptr;
    if (ref == nullptr) {
      out[it.key()] = it.value();
    } else if (it.value().is_object()) {
      // When the reference value is no object, the comparison is against an empty one, so each key
      // below counts as new. An object without differences adds no key.
      Json sub = diffAddedChangedRecursive(ref->is_object() ? *ref : Json::object(), it.value());
      if (!sub.empty()) out[it.key()] = std::move(sub);
    } else if (ref->type() != it.value().type() || *ref != it.value()) {
      // The type test also catches 1 against 1.0, which the library's == takes as equal. Arrays
      // are compared and copied whole.
      out[it.key()] = it.value();
    }
  }
  return out;
}

// Writes patch over target. Objects on both sides are merged key by key; other values, arrays
// included, are replaced whole. {"a": {"x": 1, "y": 2}} patched with {"a": {"y": 3}} becomes {"a":
// {"x": 1, "y": 3}}.
void MergeInto(Json& target, const Json& patch) {
  if (!target.is_object() || !patch.is_object()) {
    target = patch;
    return;
  }
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    if (it.value().is_object() && target.contains(it.key()) && target[it.key()].is_object()) {
      MergeInto(target[it.key()], it.value());
    } else {
      target[it.key()] = it.value();
    }
  }
}

Migrator::Migrator(std::unique_ptr<dc::Client> src, std::unique_ptr<dc::Client> dest)
    : srcClient(std::move(src)), destClient(std::move(dest)), log_(nullptr) {
  // Gives log_ a valid target from the start, as the methods use it without a null check. Being
  // static, it outlives the constructor; with no logger passed, it writes to the process logger.
  static OutLog fallback(OutLog::Format::kText, nullptr);
  log_ = &fallback;
}

Migrator::~Migrator() = default;

Result<std::unique_ptr<Migrator>> NewMigratorWithUnixSockets(const std::string& src,
                                                             const std::string& dest) {
  return std::make_unique<Migrator>(dc::Client::NewWithUnixSocket(src, /*versioned=*/false),
                                    dc::Client::NewWithUnixSocket(dest, /*versioned=*/true));
}

Status tryConnectRemote(const std::string& socket) {
  base::http::Client c({.dial = base::http::UnixDialer(socket),
                        .max_idle_conns = 3,
                        .idle_conn_timeout = std::chrono::seconds(5)});
  // The host name in the URL is not resolved, since the dialer connects to the socket.
  auto resp = c.Do({.method = "GET", .url = "http://docker/_ping"});
  if (!resp) return std::move(resp).error();
  int code = (*resp)->status_code();
  Status st = base::Ok();
  // The error is read from the body before the drain below consumes up to 64 KiB of it.
  if (code < 200 || code >= 300) st = dc::ReadError(**resp);
  (void)(*resp)->ReadAll(1 << 16);
  (*resp)->Close();
  c.CloseIdleConnections();
  return st;
}

// Tries every 250 ms until a ping succeeds. The time limit is checked after a failed try, so there
// is at least one attempt and a slow one can end past 30 seconds. The error returned is that of
// the last try.
Status WaitForRemote(const std::string& socket) {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    Status st = tryConnectRemote(socket);
    if (st) return st;
    if (std::chrono::steady_clock::now() - start > std::chrono::seconds(30)) {
      return std::move(st).error().Wrap("timeout waiting for remote");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// Lists one engine's contents; checkDestEntities uses it for the destination too. The first list
// that fails ends it. The lists are fetched one after another, so they are not a single snapshot.
Result<engineManifest> Migrator::enumerateSource(dc::Client& c) {
  engineManifest m;
  auto images = c.ListImages();  // "get images: ..."
  if (!images) return std::move(images).error();
  m.Images = std::move(*images);
  auto containers = c.ListContainers(true);
  if (!containers) return std::move(containers).error();
  m.Containers = std::move(*containers);
  auto networks = c.ListNetworks();  // "get networks: ..."
  if (!networks) return std::move(networks).error();
  m.Networks = std::move(*networks);
  auto volumes = c.ListVolumes();  // "get volumes: ..."
  if (!volumes) return std::move(volumes).error();
  m.Volumes = std::move(*volumes);
  return m;
}

namespace {

// The agent reference without its digest ("name:1") and by digest only ("name@sha256:...").
std::pair<std::string, std::string> AgentForms(const std::string& ref) {
  size_t at = ref.find('@');
  // Without a digest the second form is empty.
  if (at == std::string::npos) return {ref, ""};
  std::string tagged = ref.substr(0, at);
  // The tag is dropped because the engine lists RepoDigests as name and digest only.
  auto [repo, tag] = dc::splitRepoTag(tagged);
  return {tagged, repo + ref.substr(at)};
}

}  // namespace

bool Migrator::IsAgentImage(const ImageSummary& img) const {
  auto [tagged, by_digest] = AgentForms(services_.agent_image);
  for (const std::string& t : img.RepoTags) {
    if (t == kAgentImageName || (!tagged.empty() && t == tagged)) return true;
  }
  // An image pulled by digest may carry no tag, so the tags alone would miss it.
  for (const std::string& d : img.RepoDigests) {
    if (!by_digest.empty() && d == by_digest) return true;
  }
  return false;
}

bool Migrator::IsAgentContainer(const ContainerSummary& c) const {
  auto [tagged, by_digest] = AgentForms(services_.agent_image);
  return c.Image == kAgentImageName ||
         (!services_.agent_image.empty() &&
          (c.Image == services_.agent_image || c.Image == tagged || c.Image == by_digest)) ||
         (!srcAgentCid_.empty() && c.Id == srcAgentCid_);
}

// Picks what to migrate, in an order that matters: the known networks first, then the containers,
// then the networks, volumes and images, which are filtered by what the chosen containers use.
// With all, the tests for age, use and pods fall away, but the agent, the default networks and
// non-local networks and volumes are still left out.
Result<Selection> Migrator::Select(const engineManifest& m, bool all) {
  Selection sel;
  // The default names are seeded because "host" and "none" do not use the bridge driver and the
  // loop would not add them.
  std::set<std::string> known = {"bridge", "host", "none"};
  for (const Network& n : m.Networks) {
    log_->Debug("Checking network", {{"network", n.Name}});
    if (n.Scope == "local" && n.Driver == "bridge") {
      known.insert(n.Name);
    } else {
      log_->Debug("Skipping network: not local/bridge", {{"network", n.Name}});
    }
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const ContainerSummary& c : m.Containers) {
    log_->Debug("Checking container", {{"container", c.Id}});
    if (IsAgentContainer(c)) {
      log_->Debug("Skipping container: migration agent", {{"container", c.Id}});
      continue;
    }
    if (!all) {
      auto full = srcClient->InspectContainer(c.Id);
      if (!full) return std::move(full).error().Wrap("get src container");
      // A missing state or an empty time is read as year 1, the engine's mark for "never".
      std::string started = full->State ? full->State->StartedAt : "";
      std::string finished = full->State ? full->State->FinishedAt : "";
      auto st = ParseRFC3339(started.empty() ? "0001-01-01T00:00:00Z" : started);
      if (!st) return std::move(st).error().Wrap("parse startedAt");
      auto ft = ParseRFC3339(finished.empty() ? "0001-01-01T00:00:00Z" : finished);
      if (!ft) return std::move(ft).error().Wrap("parse finishedAt");
      // A running container can have a finish time from an earlier run or none, so the later of
      // the two counts as its last use.
      int64_t last = std::max(*st, *ft);
      // A container that never ran is judged by its creation time rather than dropped.
      const int64_t zero = -62135596800;  // 0001-01-01T00:00:00Z
      if (*st == zero && *ft == zero) last = c.Created;
      // A last use exactly 2592000 seconds ago is still kept.
      if (now - last > kOldSeconds) {
        log_->Debug("Skipping container: old and unused", {{"container", c.Id}});
        continue;
      }
      bool unknown_net = false;
      if (c.NetworkSettings) {
        for (const auto& [name, ep] : c.NetworkSettings->Networks) {
          if (!known.contains(name)) unknown_net = true;
        }
      }
      if (unknown_net) {
        log_->Debug("Skipping container: depends on non-existent network", {{"container", c.Id}});
        continue;
      }
      if (c.Labels.contains(std::string(kK8sPodLabel))) {
        log_->Debug("Skipping container: is kubernetes pod", {{"container", c.Id}});
        continue;
      }
    }
    log_->Debug("Including container", {{"container", c.Id}});
    sel.containers.push_back(c);
  }
  // Use maps. A container that never ran lists its networks without ids: found by name.
  std::map<std::string, std::string> id_by_name;
  for (const Network& n : m.Networks) id_by_name[n.Name] = n.Id;
  std::set<std::string> used_image_ids;
  for (const ContainerSummary& c : sel.containers) {
    // Recorded ahead of the network and mount checks, so the image is kept for a container with
    // neither. The "Skipping container" messages below concern only the use maps; the container
    // stays selected.
    used_image_ids.insert(c.ImageID);
    if (!c.NetworkSettings) {
      log_->Debug("[build used map] Skipping container: no network settings",
                  {{"container", c.Id}});
    } else if (c.NetworkSettings->Networks.empty()) {
      log_->Debug("[build used map] Skipping container: no networks", {{"container", c.Id}});
    } else {
      for (const auto& [name, ep] : c.NetworkSettings->Networks) {
        if (!known.contains(name)) {
          log_->Debug("[build used map] Skipping container: depends on non-existent network",
                      {{"container", c.Id}});
        } else if (IsDefaultNetworkName(name)) {
          log_->Debug("[build used map] Skipping container: depends on default network",
                      {{"container", c.Id}});
        } else {
          log_->Debug("[build used map] Container uses network",
                      {{"container", c.Id}, {"network", name}});
          // The name is known and not a default one here, so it came from m.Networks and the
          // lookup finds its entry.
          sel.used_network_ids.insert(ep.NetworkID.empty() ? id_by_name[name] : ep.NetworkID);
        }
      }
    }
    if (c.Mounts.empty()) {
      log_->Debug("[build used map] Skipping container: no mounts", {{"container", c.Id}});
    }
    for (const dc::MountPoint& mp : c.Mounts) {
      log_->Debug("[build used map] Checking mount", {{"mount", mp.Name}});
      if (mp.Type == "volume" && mp.Driver == "local") {
        log_->Debug("[build used map] Container uses volume",
                    {{"container", c.Id}, {"volume", mp.Name}});
        // Adds one entry per mount, so a container that mounts the same volume at two paths is
        // listed twice.
        sel.volume_users[mp.Name].push_back(c);
      } else {
        log_->Debug("[build used map] Skipping container: non-local volume mount",
                    {{"container", c.Id}});
      }
    }
  }
  for (const Network& n : m.Networks) {
    if (n.Scope != "local" || n.Driver != "bridge") {
      log_->Debug("Skipping network: not local/bridge", {{"network", n.Name}});
    } else if (IsDefaultNetworkName(n.Name)) {
      // The engine's own "bridge" network passes the scope and driver test above, so it has to be
      // excluded by name.
      log_->Debug("Skipping network: default network", {{"network", n.Name}});
    } else if (all || sel.used_network_ids.contains(n.Id)) {
      log_->Debug("Including network", {{"network", n.Name}});
      sel.networks.push_back(n);
    } else {
      log_->Debug("Skipping network: not used by any containers", {{"network", n.Name}});
    }
  }
  for (const Volume& v : m.Volumes) {
    log_->Debug("Checking volume", {{"volume", v.Name}});
    if (v.Driver != "local" || v.Scope != "local") {
      log_->Debug("Skipping volume: not local", {{"volume", v.Name}});
    } else if (!all && v.Labels.contains(std::string(kAnonymousVolumeLabel)) &&
               !sel.volume_users.contains(v.Name)) {
      // Only anonymous volumes need a user. A named local volume is included even when no selected
      // container mounts it.
      log_->Debug("Skipping volume: anonymous and not used by any containers",
                  {{"volume", v.Name}});
    } else {
      log_->Debug("Including volume", {{"volume", v.Name}});
      sel.volumes.push_back(v);
    }
  }
  for (const ImageSummary& orig : m.Images) {
    if (IsAgentImage(orig)) {
      log_->Debug("Skipping image: migration agent", {{"image", orig.Id}});
      continue;
    }
    if (all || used_image_ids.contains(orig.Id)) {
      log_->Debug("Including image: used by container", {{"image", orig.Id}});
      sel.images.push_back(orig);
      continue;
    }
    // Works on a copy, so that the engine's placeholder entries can be removed before the lists
    // are tested. An image tagged "app:dev" whose only digest is the placeholder ends with one tag
    // and no digest, and is included.
    ImageSummary img = orig;
    std::erase(img.RepoTags, "<none>:<none>");
    std::erase(img.RepoDigests, "<none>@<none>");
    if (!img.RepoTags.empty() && img.RepoDigests.empty()) {
      log_->Debug("Including image: tagged and not pushed", {{"image", img.Id}});
      sel.images.push_back(std::move(img));
    }
  }
  return sel;
}

// The error's message is a single word that MigrateAll builds into its sentence. The first kind
// found decides it: with both images and volumes present, only "images" is named.
Status Migrator::checkDestEntities() {
  auto m = enumerateSource(*destClient);
  if (!m) return std::move(m).error().Wrap("enumerate dest");
  auto found = [](std::string word) { return Error(ErrorKind::kFailedPrecondition, word); };
  if (!m->Images.empty()) return found("images");
  if (!m->Containers.empty()) return found("containers");
  if (!m->Volumes.empty()) return found("volumes");
  for (const Network& n : m->Networks) {
    // A new engine already has its "bridge" network, so that one does not count as data.
    if (n.Scope == "local" && n.Driver == "bridge" && n.Name != "bridge") return found("networks");
  }
  return base::Ok();
}

// Compares the user's settings with the reference, merges the difference into the system's file
// and restarts the Docker machine to apply it. A missing file at path is a success with nothing to
// do.
Status Migrator::migrateDaemonConfig(const std::string& path) {
  // The destructor finishes the unit that MigrateAll adds to its total for this step, on early
  // returns and errors as well.
  struct Finish {
    Migrator* m;
    ~Finish() { m->FinishEntity(); }
  } finish{this};
  Json src;
  {
    std::ifstream f(path);
    if (!f) {
      // No settings of the user's own: the same as the reference, nothing to carry over.
      if (!std::filesystem::exists(path)) return base::Ok();
      return Error::FromErrno(errno, "read src config: open " + path);
    }
    auto parsed = base::jsonfield::ParseText(ReadAll(f), kMaxConfigBytes);
    if (!parsed) return std::move(parsed).error().Wrap("unmarshal src config");
    if (!parsed->is_object()) {
      return Error(ErrorKind::kInvalidArgument, "unmarshal src config: not a JSON object");
    }
    src = std::move(*parsed);
  }
  auto ref = base::jsonfield::ParseText(kReferenceDaemonConfig, kMaxConfigBytes);
  if (!ref) return std::move(ref).error().Wrap("unmarshal ref config");
  Json diff = diffAddedChangedRecursive(*ref, src);
  // With no difference, neither the file is written nor the machine restarted.
  if (diff.empty()) return base::Ok();
  // The difference is merged into the system's settings (kept as a backup copy first), so
  // what the user set there already survives.
  const std::string& out = services_.docker_json;
  Json current = Json::object();
  {
    std::ifstream f(out);
    if (f) {
      auto parsed = base::jsonfield::ParseText(ReadAll(f), kMaxConfigBytes);
      // Content that is not a JSON object counts as empty and is replaced; the copy below still
      // keeps it.
      if (parsed && parsed->is_object()) current = std::move(*parsed);
      std::error_code ec;
      // One backup is kept: that of an earlier run is overwritten. A failed copy ends the step
      // before the settings are touched.
      std::filesystem::copy_file(out, out + ".bak",
                                 std::filesystem::copy_options::overwrite_existing, ec);
      if (ec) return Error(ErrorKind::kIo, "write new config: backup: " + ec.message());
    }
  }
  // On a conflict the value from the user's source settings wins over the system's.
  MergeInto(current, diff);
  std::string text = current.dump(2) + "\n";
  {
    std::string tmp = out + ".tmp";
    std::ofstream f(tmp, std::ios::trunc);
    f << text;
    // Closed before the test, so that an error in the final flush also shows in the stream's
    // state.
    f.close();
    if (!f) return Error(ErrorKind::kIo, "write new config: " + tmp);
    std::filesystem::permissions(tmp, std::filesystem::perms(0644));
    std::error_code ec;
    // The temporary file lies in the same directory, so the rename swaps it in whole and a reader
    // sees either the old or the new settings.
    std::filesystem::rename(tmp, out, ec);
    if (ec) return Error(ErrorKind::kIo, "write new config: " + ec.message());
  }
  log_->Info("Migrating daemon config: " + diff.dump(2));
  // The new file is already in place here, and an error from this point on does not take it back.
  if (services_.rada == nullptr) {
    return Error(ErrorKind::kFailedPrecondition, "get docker machine: no machine manager");
  }
  auto rec = services_.rada->GetByID(std::string(kDockerMachineID));
  if (!rec) return std::move(rec).error().Wrap("get docker machine");
  if (Status st = services_.rada->ContainerRestart(*rec); !st) {
    return std::move(st).error().Wrap("restart docker machine");
  }
  return base::Ok();
}

}  // namespace rovu::dmigrate
