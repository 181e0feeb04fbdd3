/*
 * Folds a stream of JSON events into the latest known state of each subsystem, so that a reader
 * can get the whole picture at once. Merge changes only the sections an event mentions, and one
 * mutex covers merging and reading.
 */
#include "vodu/uitypes/snapshot.h"

#include "base/jsonfield/jsonfield.h"

namespace vodu::uitypes {
namespace {

using nlohmann::json;

// The member `key` of `obj` when it is there and not null.
json* Present(json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

void Snapshot::Merge(std::string_view event_json) {
  base::Result<json> parsed = base::jsonfield::ParseText(event_json, kMaxEventBytes);
  // Text that does not parse, or is not an object, leaves the snapshot as it was.
  if (!parsed || !parsed->is_object()) return;
  json& ev = *parsed;
  base::MutexLock lock(&mu_);
  if (json* v = Present(ev, "vodu"); v && v->is_object()) {
    // Checked before stateReady, so an event that carries both a new pid and a true stateReady
    // ends up ready.
    if (Present(*v, "newDaemonPid")) ready_ = false;
    if (json* r = Present(*v, "stateReady"); r && r->is_boolean() && r->get<bool>()) {
      ready_ = true;
    }
  }
  if (json* r = Present(ev, "rada"); r && r->is_object()) {
    if (json* m = Present(*r, "currentMachines")) rada_ = json{{"currentMachines", *m}};
  }
  if (json* d = (Present(ev, "docker")); d && d->is_object()) {
    // An exit replaces the stored lists and wins over lists in the same event.
    if (Present(*d, "exited")) {
      docker_ = json{{"exited", {{"status", 0}}}};
    } else {
      for (const char* key :
           {"currentContainers", "currentVolumes", "currentImages", "currentSystemDf"}) {
        json* list = (Present(*d, key));
        if (!list) continue;
        // The first list after an exit starts from an empty object; further lists are added beside
        // those already held.
        if (!docker_.is_object() || docker_.contains("exited")) docker_ = json::object();
        docker_[key] = std::move(*list);
      }
    }
  }
  if (json* k = (Present(ev, "k8s")); k && k->is_object()) {
    json* stopped = Present(*k, "stopped");
    if (stopped && stopped->is_boolean() && stopped->get<bool>()) {
      k8s_ = json{{"stopped", true}};
    } else {
      for (const char* key : {"currentPods", "currentServices"}) {
        json* list = (Present(*k, key));
        if (!list) continue;
        if (!k8s_.is_object() || k8s_.value("stopped", false)) k8s_ = json::object();
        k8s_[key] = std::move(*list);
        // Clearing the mark keeps the next list, even in this same event, from resetting the
        // object again.
        k8s_["stopped"] = false;
      }
    }
  }
}

json Snapshot::Lists() const {
  // The copies are made under the lock, so a half-merged event is never seen.
  base::MutexLock lock(&mu_);
  return json{{"vodu", nullptr}, {"rada", rada_}, {"docker", docker_}, {"k8s", k8s_}};
}

bool Snapshot::StateReady() const {
  base::MutexLock lock(&mu_);
  return ready_;
}

}  // namespace vodu::uitypes
