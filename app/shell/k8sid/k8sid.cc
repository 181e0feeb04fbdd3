/*
 * Compares, hashes and names Kubernetes object ids, and reads a pod's id from its "namespace/name"
 * text. Equality and Hash use the same three fields through the same text helpers, and have to
 * change together or hashed containers would miss equal ids.
 */
#include "app/shell/k8sid/k8sid.h"

#include "app/shell/text/text.h"

namespace app::k8s {

using text::Same;

bool K8SResourceId::operator==(const K8SResourceId& o) const {
  return kind == o.kind && Same(namespace_, o.namespace_) && Same(name, o.name);
}

size_t K8SResourceId::Hash() const {
  size_t h = static_cast<size_t>(kind);
  // Multiplying before each xor makes the order of the fields count.
  h = h * 1000003u ^ text::Hash(namespace_);
  h = h * 1000003u ^ text::Hash(name);
  return h;
}

std::string_view KindWord(K8SResourceId::Kind kind) {
  switch (kind) {
    case K8SResourceId::Kind::pod:
      return "pod";
    case K8SResourceId::Kind::deployment:
      return "deployment";
    case K8SResourceId::Kind::statefulSet:
      return "statefulSet";
    case K8SResourceId::Kind::daemonSet:
      return "daemonSet";
    case K8SResourceId::Kind::job:
      return "job";
    case K8SResourceId::Kind::replicaSet:
      return "replicaSet";
    case K8SResourceId::Kind::service:
      return "service";
  }
  return "";
}

std::optional<K8SResourceId> parsePodId(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  // For "web/" the start equals the size, which substr accepts, giving an empty name that is
  // refused below.
  std::string_view ns = text.substr(0, slash), name = text.substr(slash + 1);
  if (ns.empty() || name.empty()) return std::nullopt;
  return K8SResourceId::Pod(std::string(ns), std::string(name));
}

}  // namespace app::k8s
