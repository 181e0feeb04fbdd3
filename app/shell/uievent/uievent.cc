/*
 * Ties the UI event and its nested records to their JSON keys, compares them and decodes them from
 * text. Each record function builds its table once, on its first call, and returns the same static
 * table afterwards. DecodeUIEvent fills a UIEvent through these tables, and the fuzz target
 * encodes the result, decodes it again and compares the two with ==. A new member therefore needs
 * both a table entry and a place in the comparison.
 */
#include "app/shell/uievent/uievent.h"

#include "app/shell/keycase/keycase.h"
#include "app/shell/text/text.h"

namespace app {

namespace jf = base::jsonfield;
// Shared by the fields that may be missing from a document; status, stateReady and stopped are
// registered without it.
constexpr uint32_t kOpt = jf::kOmitEmpty | jf::kEmptyNotNull;

// The message is compared by canonical equivalence, so two spellings of "é" do not make two events
// differ; the status must match exactly.
bool UIExitEvent::operator==(const UIExitEvent& o) const {
  return status == o.status && text::Same(message, o.message);
}

// Presence is compared first, so the values are dereferenced only when both sides have one. Both
// are then encoded, even if the containers already differ, because df is worked out before the
// other members are looked at.
bool UIEvent::Docker::operator==(const Docker& o) const {
  // DKSystemDf has no equality of its own (it is only read and written); compare its JSON.
  bool df = currentSystemDf.has_value() == o.currentSystemDf.has_value() &&
            (!currentSystemDf || jf::Encode(*currentSystemDf) == jf::Encode(*o.currentSystemDf));
  return currentContainers == o.currentContainers && currentVolumes == o.currentVolumes &&
         currentImages == o.currentImages && df && exited == o.exited;
}

TAMS_JSON_RECORD(UIExitEvent) {
  // The quoted names are the keys of the document, independent of the C++ member names: changing
  // one changes what is read and written.
  static const jf::RecordTable& t = jf::Table<UIExitEvent>("UIExitEvent", jf::kKeepOrder)
                                        .Field("status", &UIExitEvent::status)
                                        .Field("message", &UIExitEvent::message, kOpt)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(UIEvent::Vodu) {
  using V = UIEvent::Vodu;
  static const jf::RecordTable& t = jf::Table<V>("UIEvent.Vodu", jf::kKeepOrder)
                                        .Field("newDaemonPid", &V::newDaemonPid, kOpt)
                                        .Field("stateReady", &V::stateReady)
                                        .Field("vmConfig", &V::vmConfig, kOpt)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(UIEvent::Rada) {
  using R = UIEvent::Rada;
  static const jf::RecordTable& t = jf::Table<R>("UIEvent.Rada", jf::kKeepOrder)
                                        .Field("currentMachines", &R::currentMachines, kOpt)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(UIEvent::Docker) {
  using D = UIEvent::Docker;
  static const jf::RecordTable& t = jf::Table<D>("UIEvent.Docker", jf::kKeepOrder)
                                        .Field("currentContainers", &D::currentContainers, kOpt)
                                        .Field("currentVolumes", &D::currentVolumes, kOpt)
                                        .Field("currentImages", &D::currentImages, kOpt)
                                        .Field("currentSystemDf", &D::currentSystemDf, kOpt)
                                        .Field("exited", &D::exited, kOpt)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(UIEvent::K8s) {
  using K = UIEvent::K8s;
  static const jf::RecordTable& t = jf::Table<K>("UIEvent.K8s", jf::kKeepOrder)
                                        .Field("currentPods", &K::currentPods, kOpt)
                                        .Field("currentServices", &K::currentServices, kOpt)
                                        .Field("stopped", &K::stopped)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(UIEvent) {
  // The nested records have their own tables above; this one only names the four parts.
  static const jf::RecordTable& t = jf::Table<UIEvent>("UIEvent", jf::kKeepOrder)
                                        .Field("vodu", &UIEvent::vodu, kOpt)
                                        .Field("rada", &UIEvent::rada, kOpt)
                                        .Field("docker", &UIEvent::docker, kOpt)
                                        .Field("k8s", &UIEvent::k8s, kOpt)
                                        .Build();
  return t;
}

base::Result<UIEvent> DecodeUIEvent(std::string_view json) {
  UIEvent e;
  // The parser writes straight into e. On an error the function returns here and e is dropped, so
  // no caller gets a half-filled event. The size limit and the key rules are passed on this read
  // path only.
  TAMS_RETURN_IF_ERROR(jf::ParseDirect(json, e, kMaxUIEventBytes, {.rules = keycase::kReadRules}));
  return e;
}

}  // namespace app
