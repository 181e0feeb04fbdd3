// File: app/shell/k8sid/k8sid.h
//
// The identity of a Kubernetes object as the application names it: its kind, namespace and
// name, and the one action the application runs on such an object. The records of the cluster
// (app/state/k8s) give their pods and services these ids; the action tracker keys its busy
// marks by them.
//
//   K8SResourceId id = K8SResourceId::Pod("default", "web");
//   id.id();                                   // "default/web"
//   parsePodId("default/web") == id;           // true
//   std::unordered_set<K8SResourceId> seen{id};
//
// Texts compare as the records' texts do (app/shell/text's Same), and the hash agrees with it.
//
// Thread safety: plain values.
#ifndef TAMS_APP_SHELL_K8SID_K8SID_H_
#define TAMS_APP_SHELL_K8SID_K8SID_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace app::k8s {

// Names one Kubernetes object.
struct K8SResourceId {
  enum class Kind : uint8_t { pod, deployment, statefulSet, daemonSet, job, replicaSet, service };
  Kind kind = Kind::pod;
  std::string namespace_;  // "namespace"
  std::string name;

  static K8SResourceId Pod(std::string ns, std::string name) {
    return {Kind::pod, std::move(ns), std::move(name)};
  }
  static K8SResourceId Service(std::string ns, std::string name) {
    return {Kind::service, std::move(ns), std::move(name)};
  }
  // The namespace, "/" and the name (the kind is not part of it).
  std::string id() const { return namespace_ + "/" + name; }
  bool operator==(const K8SResourceId& o) const;
  size_t Hash() const;
};

// The kind's word as the error titles use it: "pod", "statefulSet", ...
std::string_view KindWord(K8SResourceId::Kind kind);

// The action on a Kubernetes object.
enum class K8SResourceAction : uint8_t { delete_ };

// "namespace/name" (split at the first "/"; both parts non-empty) to the pod's identity.
std::optional<K8SResourceId> parsePodId(std::string_view text);

}  // namespace app::k8s

template <>
struct std::hash<app::k8s::K8SResourceId> {
  size_t operator()(const app::k8s::K8SResourceId& id) const { return id.Hash(); }
};

#endif  // TAMS_APP_SHELL_K8SID_K8SID_H_
