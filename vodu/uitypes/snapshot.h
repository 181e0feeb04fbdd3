// File: vodu/uitypes/snapshot.h
//
// `Snapshot`: the service's last word on each list it announced in a UI event (the machines,
// Docker's containers, volumes, images and disk usage, Kubernetes' pods and services) and
// whether it announced its readiness. The control socket answers its status and list methods
// from it, for an application that cannot hear the events (no session bus, or another one).
//
//   vodu::uitypes::Snapshot snap;
//   snap.Merge(event_json);           // every UI event the service sends
//   nlohmann::json doc = snap.Lists();  // a UI event holding every list known so far
//
// Rules:
// - A member's list replaces the one kept; a member without it keeps the old one.
// - The Docker machine's exit forgets the Docker lists: Lists() then carries
//   {"exited":{"status":0}}, which empties the application's lists without an alert (the
//   exit's alert belongs to the event itself). A later list ends that.
// - Kubernetes' `stopped` forgets its lists the same way ({"stopped":true}).
// - `newDaemonPid` (a new process) forgets readiness; `stateReady` sets it.
// - Text that is not a JSON object within the UI event's limits changes nothing.
// - Lists() is a document of the UI event's shape: every member written, null when nothing is
//   known; `vodu` is always null (the status method says what the service is).
//
// Thread safety: any thread, guarded inside.
#ifndef TAMS_VODU_UITYPES_SNAPSHOT_H_
#define TAMS_VODU_UITYPES_SNAPSHOT_H_

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vodu::uitypes {

class Snapshot {
 public:
  // The longest event merged; larger text is ignored.
  static constexpr size_t kMaxEventBytes = 256u << 20;

  void Merge(std::string_view event_json);
  nlohmann::json Lists() const;
  bool StateReady() const;

 private:
  mutable base::Mutex mu_;
  nlohmann::json rada_ TAMS_GUARDED_BY(mu_);
  nlohmann::json docker_ TAMS_GUARDED_BY(mu_);
  nlohmann::json k8s_ TAMS_GUARDED_BY(mu_);
  bool ready_ TAMS_GUARDED_BY(mu_) = false;
};

}  // namespace vodu::uitypes

#endif  // TAMS_VODU_UITYPES_SNAPSHOT_H_
