// File: app/state/k8s/records.h
//
// The application's records of the Kubernetes cluster's pods and services as the service
// relays them in UI events (a subset of the API's own JSON), with the identity of each
// (app/shell/k8sid), and what the rows derive from them.
//
//   std::vector<K8SPod> pods;
//   TAMS_RETURN_IF_ERROR(base::jsonfield::Unmarshal(json, pods, {.rules = keycase::kReadRules}));
//   pods[0].statusText();              // "CrashLoopBackOff"
//   K8SResourceId id = pods[0].resourceId();
//
// Reading is strict: a required key must be present with a value of its type (null is not a
// value), a time stamp is ISO 8601 text with whole seconds and a zone, and a record that fails
// fails the document around it. Optional fields read a missing key and null alike, as absent.
// Keys the records do not name are ignored; the keys of labels and annotations are kept as
// received. A service type outside the four known texts is kept as written (its rows then
// treat it as a service reached on its cluster address), rather than failing every list.
//
// Thread safety: plain values.
#ifndef TAMS_APP_STATE_K8S_RECORDS_H_
#define TAMS_APP_STATE_K8S_RECORDS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/isodate/isodate.h"
#include "app/shell/k8sid/k8sid.h"
#include "base/jsonfield/jsonfield.h"

namespace app::k8s {

using StringMap = std::map<std::string, std::string>;
using isodate::Timestamp;

// The cluster's local DNS name: the host of LoadBalancer services.
inline constexpr char kClusterDomain[] = "k8s.tamsider.internal";

struct K8SPodOwnerReference {
  std::optional<std::string> apiVersion, kind, name, uid;
  std::optional<bool> controller, blockOwnerDeletion;
  bool operator==(const K8SPodOwnerReference& o) const;
};

struct K8SPodMetadata {
  std::string name;
  std::string namespace_;
  std::string uid;
  Timestamp creationTimestamp;
  std::optional<StringMap> labels;
  std::optional<StringMap> annotations;
  std::optional<std::vector<K8SPodOwnerReference>> ownerReferences;
  bool operator==(const K8SPodMetadata& o) const;
};

struct K8SPodToleration {
  std::optional<std::string> key;
  std::optional<std::string> op;  // "operator"
  std::optional<std::string> effect;
  std::optional<int64_t> tolerationSeconds;
  bool operator==(const K8SPodToleration& o) const;
};

struct K8SPodSpec {
  std::optional<std::string> serviceAccount, serviceAccountName, nodeName;
  std::optional<int64_t> priority;
  std::optional<std::vector<K8SPodToleration>> tolerations;
  bool operator==(const K8SPodSpec& o) const;
};

struct K8SPodIP {
  std::string ip;
  bool operator==(const K8SPodIP& o) const;
};

struct K8SContainerStateDetails {
  std::optional<Timestamp> startedAt;
  std::optional<int64_t> exitCode;
  std::optional<std::string> reason;
  std::optional<Timestamp> finishedAt;
  std::optional<std::string> containerID;
  bool operator==(const K8SContainerStateDetails& o) const;
};

struct K8SContainerState {
  std::optional<K8SContainerStateDetails> running, terminated, waiting;
  bool operator==(const K8SContainerState&) const = default;
};

struct K8SContainerStatus {
  std::optional<std::string> name;
  std::optional<K8SContainerState> state;
  std::optional<std::map<std::string, K8SContainerStateDetails>> lastState;
  std::optional<bool> ready;
  std::optional<int64_t> restartCount;
  std::optional<std::string> image, imageID, containerID;
  std::optional<bool> started;
  bool operator==(const K8SContainerStatus& o) const;
};

struct K8SPodStatus {
  std::string phase;
  std::optional<std::string> hostIP, podIP;
  std::optional<std::vector<K8SPodIP>> podIPs;
  std::optional<Timestamp> startTime;
  std::optional<std::vector<K8SContainerStatus>> containerStatuses;
  std::optional<std::string> qosClass;
  bool operator==(const K8SPodStatus& o) const;
};

struct K8SPod {
  K8SPodMetadata metadata;
  K8SPodSpec spec;
  K8SPodStatus status;

  K8SResourceId resourceId() const {
    return K8SResourceId::Pod(metadata.namespace_, metadata.name);
  }
  // The first waiting or terminated container's reason, else the phase.
  std::string statusText() const;
  int64_t totalRestarts() const;
  bool operator==(const K8SPod&) const = default;
};

// --- Services --------------------------------------------------------------------------------

struct K8SServiceMetadata {
  std::string name;
  std::string namespace_;
  std::string uid;
  Timestamp creationTimestamp;
  std::optional<StringMap> labels;
  std::optional<StringMap> annotations;
  std::optional<std::vector<std::string>> finalizers;
  bool operator==(const K8SServiceMetadata& o) const;
};

struct K8SServicePort {
  std::optional<std::string> name;
  std::optional<std::string> proto;  // "protocol"
  int64_t port = 0;
  std::optional<int64_t> nodePort;
  std::optional<std::string> appProtocol;
  // The protocol text ("" when absent), "-" and the port.
  std::string identity() const;
  bool operator==(const K8SServicePort& o) const;
};

// A service type as the API names it; the known texts are the constants below.
struct K8SServiceType {
  std::string text;
  static constexpr std::string_view clusterIP = "ClusterIP", externalName = "ExternalName",
                                    loadBalancer = "LoadBalancer", nodePort = "NodePort";
  bool operator==(const K8SServiceType& o) const { return text == o.text; }
};

struct K8SServiceSpec {
  std::optional<std::string> clusterIP;
  std::optional<std::vector<std::string>> clusterIPs, ipFamilies;
  std::optional<std::string> ipFamilyPolicy;
  std::optional<std::vector<K8SServicePort>> ports;
  std::optional<StringMap> selector;
  std::optional<std::string> sessionAffinity;
  K8SServiceType type;
  bool operator==(const K8SServiceSpec& o) const;
};

struct K8SServiceLoadBalancerIngress {
  std::optional<std::string> ip;
  bool operator==(const K8SServiceLoadBalancerIngress& o) const;
};
struct K8SServiceLoadBalancer {
  std::optional<std::vector<K8SServiceLoadBalancerIngress>> ingress;
  bool operator==(const K8SServiceLoadBalancer&) const = default;
};
struct K8SServiceStatus {
  std::optional<K8SServiceLoadBalancer> loadBalancer;
  bool operator==(const K8SServiceStatus&) const = default;
};

struct K8SService {
  K8SServiceMetadata metadata;
  K8SServiceSpec spec;
  K8SServiceStatus status;

  K8SResourceId resourceId() const {
    return K8SResourceId::Service(metadata.namespace_, metadata.name);
  }
  // Host and first port ("" for a headless service, which has no address of its own).
  std::string address() const;
  bool hasWebPort() const;
  bool isWebService() const;
  bool isExposedOnHost() const;
  std::optional<std::string> webURL() const;
  std::optional<std::string> webURLLabel() const;
  bool operator==(const K8SService&) const = default;
};

TAMS_JSON_RECORD(K8SPodOwnerReference);
TAMS_JSON_RECORD(K8SPodMetadata);
TAMS_JSON_RECORD(K8SPodToleration);
TAMS_JSON_RECORD(K8SPodSpec);
TAMS_JSON_RECORD(K8SPodIP);
TAMS_JSON_RECORD(K8SContainerStateDetails);
TAMS_JSON_RECORD(K8SContainerState);
TAMS_JSON_RECORD(K8SContainerStatus);
TAMS_JSON_RECORD(K8SPodStatus);
TAMS_JSON_RECORD(K8SPod);
TAMS_JSON_RECORD(K8SServiceMetadata);
TAMS_JSON_RECORD(K8SServicePort);
TAMS_JSON_RECORD(K8SServiceSpec);
TAMS_JSON_RECORD(K8SServiceLoadBalancerIngress);
TAMS_JSON_RECORD(K8SServiceLoadBalancer);
TAMS_JSON_RECORD(K8SServiceStatus);
TAMS_JSON_RECORD(K8SService);

}  // namespace app::k8s

namespace base::jsonfield {
template <>
struct CodecFor<app::k8s::K8SServiceType> {
  static const ValueCodec& Get();
};
}  // namespace base::jsonfield

#endif  // TAMS_APP_STATE_K8S_RECORDS_H_
