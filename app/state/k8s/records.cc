/*
 * Gives the Kubernetes pod and service records their comparison, their derived display values and
 * their JSON field tables. A table ties each JSON key to a member, and decoding and encoding both
 * work from it; statusText, address, webURL and the others then compute from the decoded members
 * without changing them. Service logic branches on the type's raw text, which is kept exactly as
 * received, so an unknown type survives decoding and is treated like ClusterIP. A new member needs
 * an entry in its table and, where the record has one here, in operator==.
 */
#include "app/state/k8s/records.h"

#include "app/shell/text/text.h"

namespace app::k8s {

namespace jf = base::jsonfield;
using text::Same;

// --- Equality --------------------------------------------------------------------------------

bool K8SPodOwnerReference::operator==(const K8SPodOwnerReference& o) const {
  // In these comparisons text and containers go through Same, while numbers, flags, times, a
  // container's state and the service type use ==. Members that are left out do not make two
  // records differ.
  return Same(apiVersion, o.apiVersion) && Same(kind, o.kind) && Same(name, o.name) &&
         Same(uid, o.uid) && controller == o.controller &&
         blockOwnerDeletion == o.blockOwnerDeletion;
}
bool K8SPodMetadata::operator==(const K8SPodMetadata& o) const {
  return Same(name, o.name) && Same(namespace_, o.namespace_) && Same(uid, o.uid) &&
         creationTimestamp == o.creationTimestamp && Same(labels, o.labels) &&
         Same(annotations, o.annotations) && Same(ownerReferences, o.ownerReferences);
}
bool K8SPodToleration::operator==(const K8SPodToleration& o) const {
  return Same(key, o.key) && Same(op, o.op) && Same(effect, o.effect) &&
         tolerationSeconds == o.tolerationSeconds;
}
bool K8SPodSpec::operator==(const K8SPodSpec& o) const {
  return Same(serviceAccount, o.serviceAccount) && Same(serviceAccountName, o.serviceAccountName) &&
         Same(nodeName, o.nodeName) && priority == o.priority && Same(tolerations, o.tolerations);
}
bool K8SPodIP::operator==(const K8SPodIP& o) const { return Same(ip, o.ip); }
bool K8SContainerStateDetails::operator==(const K8SContainerStateDetails& o) const {
  return startedAt == o.startedAt && exitCode == o.exitCode && Same(reason, o.reason) &&
         finishedAt == o.finishedAt && Same(containerID, o.containerID);
}
bool K8SContainerStatus::operator==(const K8SContainerStatus& o) const {
  return Same(name, o.name) && state == o.state && Same(lastState, o.lastState) &&
         ready == o.ready && restartCount == o.restartCount && Same(image, o.image) &&
         Same(imageID, o.imageID) && Same(containerID, o.containerID) && started == o.started;
}
bool K8SPodStatus::operator==(const K8SPodStatus& o) const {
  return Same(phase, o.phase) && Same(hostIP, o.hostIP) && Same(podIP, o.podIP) &&
         Same(podIPs, o.podIPs) && startTime == o.startTime &&
         Same(containerStatuses, o.containerStatuses) && Same(qosClass, o.qosClass);
}
bool K8SServiceMetadata::operator==(const K8SServiceMetadata& o) const {
  return Same(name, o.name) && Same(namespace_, o.namespace_) && Same(uid, o.uid) &&
         creationTimestamp == o.creationTimestamp && Same(labels, o.labels) &&
         Same(annotations, o.annotations) && Same(finalizers, o.finalizers);
}
// The JSON key targetPort has no member here and no entry in the table, so services that differ
// only in it compare equal.
bool K8SServicePort::operator==(const K8SServicePort& o) const {
  return Same(name, o.name) && Same(proto, o.proto) && port == o.port && nodePort == o.nodePort &&
         Same(appProtocol, o.appProtocol);
}
bool K8SServiceSpec::operator==(const K8SServiceSpec& o) const {
  return Same(clusterIP, o.clusterIP) && Same(clusterIPs, o.clusterIPs) &&
         Same(ipFamilies, o.ipFamilies) && Same(ipFamilyPolicy, o.ipFamilyPolicy) &&
         Same(ports, o.ports) && Same(selector, o.selector) &&
         Same(sessionAffinity, o.sessionAffinity) && type == o.type;
}
bool K8SServiceLoadBalancerIngress::operator==(const K8SServiceLoadBalancerIngress& o) const {
  return Same(ip, o.ip);
}

// --- Pods ------------------------------------------------------------------------------------

std::string K8SPod::statusText() const {
  // The first container in list order that is waiting or terminated decides. Running containers
  // and those without a state are passed over, so a running container followed by one in
  // CrashLoopBackOff gives "CrashLoopBackOff", while Completed followed by CrashLoopBackOff gives
  // "Completed". If none decides, the pod's phase is the text.
  if (status.containerStatuses) {
    for (const K8SContainerStatus& c : *status.containerStatuses) {
      if (!c.state) continue;
      // The literal stands in only for a missing reason; a reason that is present but empty is
      // returned as it is.
      if (c.state->waiting) return c.state->waiting->reason.value_or("Waiting");
      if (c.state->terminated) return c.state->terminated->reason.value_or("Terminated");
    }
  }
  return status.phase;
}

int64_t K8SPod::totalRestarts() const {
  int64_t n = 0;
  if (status.containerStatuses) {
    // A container without a restart count adds 0, and a pod without container statuses totals 0.
    for (const K8SContainerStatus& c : *status.containerStatuses) n += c.restartCount.value_or(0);
  }
  return n;
}

// --- Services --------------------------------------------------------------------------------

std::string K8SServicePort::identity() const {
  // Protocol and port number form the key, as in "TCP-80", or "-80" when the protocol is missing.
  // The name and node port take no part, so two ports that differ only in those share an identity.
  return proto.value_or("") + "-" + std::to_string(port);
}

namespace {

// The protocol must be stated as TCP: a missing one compares unequal and rules the port out. After
// that any one sign is enough, so port 8443 named "https" matches. A missing node port never
// equals 443.
bool IsHttpsLike(const K8SServicePort& p) {
  return p.proto == "TCP" &&
         (p.port == 443 || p.nodePort == 443 || p.appProtocol == "https" || p.name == "https");
}
// The same test with the http signs: 8080 named "http" matches, 8080 named "web" does not. A port
// can pass both tests, for example 443 named "http", so callers that must pick one ask for https
// first.
bool IsHttpLike(const K8SServicePort& p) {
  return p.proto == "TCP" &&
         (p.port == 80 || p.nodePort == 80 || p.appProtocol == "http" || p.name == "http");
}

// A headless service ("None") has no cluster address.
bool IsHeadless(const K8SService& s) {
  // A missing cluster address is not "None", so such a service is not headless and Host falls back
  // to "localhost" for it.
  return s.spec.type.text == K8SServiceType::clusterIP && s.spec.clusterIP == "None";
}

// Where the service is reached from the host. A type outside the four known texts is taken
// as reached on its cluster address, as ClusterIP.
std::string Host(const K8SService& s) {
  // For a headless service the last line would return the text "None" as a host, so callers check
  // IsHeadless first, as address and webURL do.
  const std::string& t = s.spec.type.text;
  if (t == K8SServiceType::loadBalancer) return kClusterDomain;
  if (t == K8SServiceType::nodePort || t == K8SServiceType::externalName) return "localhost";
  return s.spec.clusterIP.value_or("localhost");
}

// The port number the host reaches `p` on: a NodePort service's node port.
int64_t HostPort(const K8SService& s, const K8SServicePort& p) {
  // A load balancer keeps its service port even when it also has a node port: port 8443 with node
  // port 31443 gives 8443. For the other types a node port wins when present, and without one the
  // service port is used.
  if (s.spec.type.text == K8SServiceType::loadBalancer || !p.nodePort) return p.port;
  return *p.nodePort;
}

}  // namespace

std::string K8SService::address() const {
  if (IsHeadless(*this)) return "";
  std::string host = Host(*this);
  if (!spec.ports || spec.ports->empty()) return host;
  const K8SServicePort& first = spec.ports->front();
  // Outside NodePort the service port is taken directly, even if the port carries a node port.
  int64_t port = spec.type.text == K8SServiceType::nodePort ? HostPort(*this, first) : first.port;
  return host + ":" + std::to_string(port);
}

// One matching port anywhere in the list is enough; a missing or empty list gives false.
bool K8SService::hasWebPort() const {
  if (!spec.ports) return false;
  for (const K8SServicePort& p : *spec.ports) {
    if (IsHttpsLike(p) || IsHttpLike(p)) return true;
  }
  return false;
}

// Narrower than hasWebPort, since a headless or ExternalName service is ruled out whatever its
// ports. webURL excludes only the headless one, so the two answers can differ for ExternalName.
bool K8SService::isWebService() const {
  return spec.type.text != K8SServiceType::externalName && !IsHeadless(*this) && hasWebPort();
}

// ClusterIP and unknown types give false, although address still returns a cluster address for
// them.
bool K8SService::isExposedOnHost() const {
  return spec.type.text == K8SServiceType::loadBalancer ||
         spec.type.text == K8SServiceType::nodePort;
}

std::optional<std::string> K8SService::webURL() const {
  if (!spec.ports || IsHeadless(*this)) return std::nullopt;
  // Points into spec.ports, which nothing changes during this call.
  const K8SServicePort* chosen = nullptr;
  // The https pass covers the whole list before http is considered, so ports 80 and 443 in that
  // order give 443. Among several https ports the first one wins.
  for (const K8SServicePort& p : *spec.ports) {
    if (IsHttpsLike(p)) {
      chosen = &p;
      break;
    }
  }
  if (chosen == nullptr) {
    for (const K8SServicePort& p : *spec.ports) {
      if (IsHttpLike(p)) {
        chosen = &p;
        break;
      }
    }
  }
  if (chosen == nullptr) return std::nullopt;
  // Resolved before the scheme, because both the scheme test and the suffix below use the number
  // seen from the host, which can differ from the service port.
  int64_t port = HostPort(*this, *chosen);
  // A port named "https" serves https whatever its number.
  bool https = chosen->appProtocol == "https" || chosen->name == "https" || port == 443;
  std::string url = std::string(https ? "https" : "http") + "://" + Host(*this);
  // The number is left out only where it is the scheme's default: https on 443 or http on 80. A
  // load balancer port 8443 named "https" keeps ":8443", and an https port on 80 keeps ":80".
  if (!(https && port == 443) && !(!https && port == 80)) url += ":" + std::to_string(port);
  return url;
}

std::optional<std::string> K8SService::webURLLabel() const {
  std::optional<std::string> url = webURL();
  if (!url) return std::nullopt;
  std::string s = *url;
  // Every occurrence is erased, and each erase shortens the text, so the inner loop ends. The
  // order of the two schemes does not matter, as neither contains the other.
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    size_t pos;
    while ((pos = s.find(scheme)) != std::string::npos) s.erase(pos, scheme.size());
  }
  // This must follow the removal of the scheme, whose own colon would be found. What is left then
  // has a colon only if a port is shown, so a load balancer on its default port gets the "*."
  // prefix and one on 8443 does not.
  if (spec.type.text == K8SServiceType::loadBalancer && s.find(':') == std::string::npos) {
    return "*." + s;
  }
  return s;
}

// --- Field tables ----------------------------------------------------------------------------

constexpr uint32_t kOpt = jf::kOmitEmpty | jf::kEmptyNotNull;

// Every key here carries kOpt, so an owner reference may come with only some of them.
TAMS_JSON_RECORD(K8SPodOwnerReference) {
  using R = K8SPodOwnerReference;
  // The local static is built on the first call and returned again by later ones. The other tables
  // follow the same pattern.
  static const jf::RecordTable& t = jf::Table<R>("K8SPodOwnerReference", jf::kKeepOrder)
                                        .Field("apiVersion", &R::apiVersion, kOpt)
                                        .Field("kind", &R::kind, kOpt)
                                        .Field("name", &R::name, kOpt)
                                        .Field("uid", &R::uid, kOpt)
                                        .Field("controller", &R::controller, kOpt)
                                        .Field("blockOwnerDeletion", &R::blockOwnerDeletion, kOpt)
                                        .Build();
  return t;
}

// The four fields without kOpt are ones a real API server always sets. The member for "namespace"
// ends in an underscore because the word is reserved in C++.
TAMS_JSON_RECORD(K8SPodMetadata) {
  using R = K8SPodMetadata;
  static const jf::RecordTable& t = jf::Table<R>("K8SPodMetadata", jf::kKeepOrder)
                                        .Field("name", &R::name)
                                        .Field("namespace", &R::namespace_)
                                        .Field("uid", &R::uid)
                                        .Field("creationTimestamp", &R::creationTimestamp)
                                        .Field("labels", &R::labels, kOpt)
                                        .Field("annotations", &R::annotations, kOpt)
                                        .Field("ownerReferences", &R::ownerReferences, kOpt)
                                        .Build();
  return t;
}

// The member is called op since "operator" is a C++ keyword; the string is what ties it to the
// JSON key.
TAMS_JSON_RECORD(K8SPodToleration) {
  using R = K8SPodToleration;
  static const jf::RecordTable& t = jf::Table<R>("K8SPodToleration", jf::kKeepOrder)
                                        .Field("key", &R::key, kOpt)
                                        .Field("operator", &R::op, kOpt)
                                        .Field("effect", &R::effect, kOpt)
                                        .Field("tolerationSeconds", &R::tolerationSeconds, kOpt)
                                        .Build();
  return t;
}

// All fields are optional, which is what lets a pod with "spec":{} decode.
TAMS_JSON_RECORD(K8SPodSpec) {
  using R = K8SPodSpec;
  static const jf::RecordTable& t = jf::Table<R>("K8SPodSpec", jf::kKeepOrder)
                                        .Field("serviceAccount", &R::serviceAccount, kOpt)
                                        .Field("serviceAccountName", &R::serviceAccountName, kOpt)
                                        .Field("nodeName", &R::nodeName, kOpt)
                                        .Field("priority", &R::priority, kOpt)
                                        .Field("tolerations", &R::tolerations, kOpt)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(K8SPodIP) {
  // Tables with several fields pass kKeepOrder; those with a single field, like this one, have no
  // order to keep and leave it out.
  static const jf::RecordTable& t =
      jf::Table<K8SPodIP>("K8SPodIP").Field("ip", &K8SPodIP::ip).Build();
  return t;
}

// One set of keys covers the different states, and each state fills only some of them: a running
// container has startedAt, a waiting one a reason, a terminated one an exit code. Hence kOpt
// throughout.
TAMS_JSON_RECORD(K8SContainerStateDetails) {
  using R = K8SContainerStateDetails;
  static const jf::RecordTable& t = jf::Table<R>("K8SContainerStateDetails", jf::kKeepOrder)
                                        .Field("startedAt", &R::startedAt, kOpt)
                                        .Field("exitCode", &R::exitCode, kOpt)
                                        .Field("reason", &R::reason, kOpt)
                                        .Field("finishedAt", &R::finishedAt, kOpt)
                                        .Field("containerID", &R::containerID, kOpt)
                                        .Build();
  return t;
}

// Kubernetes sets at most one of these three. statusText relies on being able to test each for
// presence.
TAMS_JSON_RECORD(K8SContainerState) {
  using R = K8SContainerState;
  static const jf::RecordTable& t = jf::Table<R>("K8SContainerState", jf::kKeepOrder)
                                        .Field("running", &R::running, kOpt)
                                        .Field("terminated", &R::terminated, kOpt)
                                        .Field("waiting", &R::waiting, kOpt)
                                        .Build();
  return t;
}

// restartCount is optional here, and totalRestarts reads a missing one as 0.
TAMS_JSON_RECORD(K8SContainerStatus) {
  using R = K8SContainerStatus;
  static const jf::RecordTable& t = jf::Table<R>("K8SContainerStatus", jf::kKeepOrder)
                                        .Field("name", &R::name, kOpt)
                                        .Field("state", &R::state, kOpt)
                                        .Field("lastState", &R::lastState, kOpt)
                                        .Field("ready", &R::ready, kOpt)
                                        .Field("restartCount", &R::restartCount, kOpt)
                                        .Field("image", &R::image, kOpt)
                                        .Field("imageID", &R::imageID, kOpt)
                                        .Field("containerID", &R::containerID, kOpt)
                                        .Field("started", &R::started, kOpt)
                                        .Build();
  return t;
}

// The phase is the one field without kOpt, and statusText depends on it as its last resort. A pod
// that is not yet scheduled may lack addresses, start time and container statuses.
TAMS_JSON_RECORD(K8SPodStatus) {
  using R = K8SPodStatus;
  static const jf::RecordTable& t = jf::Table<R>("K8SPodStatus", jf::kKeepOrder)
                                        .Field("phase", &R::phase)
                                        .Field("hostIP", &R::hostIP, kOpt)
                                        .Field("podIP", &R::podIP, kOpt)
                                        .Field("podIPs", &R::podIPs, kOpt)
                                        .Field("startTime", &R::startTime, kOpt)
                                        .Field("containerStatuses", &R::containerStatuses, kOpt)
                                        .Field("qosClass", &R::qosClass, kOpt)
                                        .Build();
  return t;
}

// apiVersion and kind have no entry, so the record does not hold them and encoding a pod does not
// write them.
TAMS_JSON_RECORD(K8SPod) {
  static const jf::RecordTable& t = jf::Table<K8SPod>("K8SPod", jf::kKeepOrder)
                                        .Field("metadata", &K8SPod::metadata)
                                        .Field("spec", &K8SPod::spec)
                                        .Field("status", &K8SPod::status)
                                        .Build();
  return t;
}

// Matches the pod metadata table except for the last field, which is finalizers instead of
// ownerReferences.
TAMS_JSON_RECORD(K8SServiceMetadata) {
  using R = K8SServiceMetadata;
  static const jf::RecordTable& t = jf::Table<R>("K8SServiceMetadata", jf::kKeepOrder)
                                        .Field("name", &R::name)
                                        .Field("namespace", &R::namespace_)
                                        .Field("uid", &R::uid)
                                        .Field("creationTimestamp", &R::creationTimestamp)
                                        .Field("labels", &R::labels, kOpt)
                                        .Field("annotations", &R::annotations, kOpt)
                                        .Field("finalizers", &R::finalizers, kOpt)
                                        .Build();
  return t;
}

// Only the port number goes without kOpt, as address and webURL need one for any port they use.
// The key "protocol" maps to the member proto.
TAMS_JSON_RECORD(K8SServicePort) {
  using R = K8SServicePort;
  static const jf::RecordTable& t = jf::Table<R>("K8SServicePort", jf::kKeepOrder)
                                        .Field("name", &R::name, kOpt)
                                        .Field("protocol", &R::proto, kOpt)
                                        .Field("port", &R::port)
                                        .Field("nodePort", &R::nodePort, kOpt)
                                        .Field("appProtocol", &R::appProtocol, kOpt)
                                        .Build();
  return t;
}

// The type is a plain JSON string and goes through the codec at the end of this file instead of a
// table. clusterIP is optional, and Host covers its absence with "localhost".
TAMS_JSON_RECORD(K8SServiceSpec) {
  using R = K8SServiceSpec;
  static const jf::RecordTable& t = jf::Table<R>("K8SServiceSpec", jf::kKeepOrder)
                                        .Field("clusterIP", &R::clusterIP, kOpt)
                                        .Field("clusterIPs", &R::clusterIPs, kOpt)
                                        .Field("ipFamilies", &R::ipFamilies, kOpt)
                                        .Field("ipFamilyPolicy", &R::ipFamilyPolicy, kOpt)
                                        .Field("ports", &R::ports, kOpt)
                                        .Field("selector", &R::selector, kOpt)
                                        .Field("sessionAffinity", &R::sessionAffinity, kOpt)
                                        .Field("type", &R::type)
                                        .Build();
  return t;
}

// The address is optional here, unlike in the pod address record above.
TAMS_JSON_RECORD(K8SServiceLoadBalancerIngress) {
  using R = K8SServiceLoadBalancerIngress;
  static const jf::RecordTable& t =
      jf::Table<R>("K8SServiceLoadBalancerIngress").Field("ip", &R::ip, kOpt).Build();
  return t;
}

TAMS_JSON_RECORD(K8SServiceLoadBalancer) {
  using R = K8SServiceLoadBalancer;
  static const jf::RecordTable& t =
      jf::Table<R>("K8SServiceLoadBalancer").Field("ingress", &R::ingress, kOpt).Build();
  return t;
}

// Together with the two tables above, each level down to the address is optional, so a status of
// {"loadBalancer":{}} decodes to one without addresses.
TAMS_JSON_RECORD(K8SServiceStatus) {
  using R = K8SServiceStatus;
  static const jf::RecordTable& t =
      jf::Table<R>("K8SServiceStatus").Field("loadBalancer", &R::loadBalancer, kOpt).Build();
  return t;
}

// As with pods, apiVersion and kind are not part of the record.
TAMS_JSON_RECORD(K8SService) {
  static const jf::RecordTable& t = jf::Table<K8SService>("K8SService", jf::kKeepOrder)
                                        .Field("metadata", &K8SService::metadata)
                                        .Field("spec", &K8SService::spec)
                                        .Field("status", &K8SService::status)
                                        .Build();
  return t;
}

}  // namespace app::k8s

namespace base::jsonfield {
namespace {

// Accepts any text, including types the code does not know, and copies it, so the result does not
// depend on the parser's buffer. `out` must point to a K8SServiceType.
bool ServiceTypeOf(std::string_view text, void* out, Reader&) {
  static_cast<app::k8s::K8SServiceType*>(out)->text = text;
  return true;
}
bool DecodeServiceType(const Json& j, void* out, Reader& r, bool null_ok) {
  // An allowed null succeeds and leaves the target as it was. The null checks come before the
  // string check so that a forbidden null gets its own error instead of the type mismatch that a
  // number would get.
  if (j.is_null() && null_ok) return true;
  if (j.is_null()) return r.NullFail("K8SServiceType");
  if (!j.is_string()) return r.TypeFail(j, "K8SServiceType");
  return ServiceTypeOf(j.get_ref<const std::string&>(), out, r);
}
template <class J>
void EncodeServiceType(const void* in, J& out) {
  // A template because the codec needs one encoder for Json and one for OrderedJson; the stored
  // text goes out unchanged in both.
  out = static_cast<const app::k8s::K8SServiceType*>(in)->text;
}
// No value counts as empty, not even a type with empty text.
bool NeverEmpty(const void*) { return false; }

}  // namespace

// Both ways in, a parsed JSON value through decode and bare text through decode_string, end in
// ServiceTypeOf and so accept the same strings.
const ValueCodec& CodecFor<app::k8s::K8SServiceType>::Get() {
  static const ValueCodec c{.type_name = "K8SServiceType",
                            .decode = &DecodeServiceType,
                            .encode = &EncodeServiceType<Json>,
                            .encode_ordered = &EncodeServiceType<OrderedJson>,
                            .empty = &NeverEmpty,
                            .decode_string = &ServiceTypeOf};
  return c;
}

}  // namespace base::jsonfield
