// File: app/k8s/pages/rows.h
//
// The pod and service rows as plain data: what each row shows, its context menu with the enabled
// state of every item, its info popover's lines, and the texts and argument lists its actions
// hand to the browser, the log window, the terminal and the clipboard.
//
//   bool bridge = BridgePermits(*vm.config);
//   PodRowSpec row = BuildPodRow(pod, tracker.ongoingK8sActions.Get(pod.resourceId()).has_value());
//   std::vector<K8sMenuLine> menu = PodContextMenu(pod, row.busy, bridge);
//   std::string url = PodLogsUrl(pod);   // tamsider://k8s/pod-logs/ZGVmYXVsdC93ZWI
//
// Thread safety: pure functions.
#ifndef TAMS_APP_K8S_PAGES_ROWS_H_
#define TAMS_APP_K8S_PAGES_ROWS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/k8s/pages/pages.h"

namespace app::k8s {

// Links to container domains and addresses need the bridge: true while the configuration is not
// known yet, else its network_bridge.
bool BridgePermits(const std::optional<wire::VmConfig>& config);

// Whether a text can be taken as a URL (an absolute one or a reference): not empty, only the
// characters a URL may hold, and "%" only before two hex digits.
bool FormsUrl(const std::string& text);

// A creation time against now, as the rows show ages: "5 minutes" (the relative phrase without
// " ago" and "in ").
std::string K8sAge(isodate::Timestamp created, int64_t now_seconds);

enum class K8sMenuAction : uint8_t {
  kNone,
  kDelete,
  kGetInfo,
  kShowLogs,
  kOpenTerminal,
  kOpenInBrowser,
  kCopyName,
  kCopyDomain,     // pods
  kCopyIp,         // pods
  kCopyAddress,    // services
  kCopyClusterIp,  // services
};
struct K8sMenuLine {
  std::string title;  // empty: a separator
  K8sMenuAction action = K8sMenuAction::kNone;
  bool enabled = true;
  std::vector<K8sMenuLine> submenu;  // "Copy"
  bool operator==(const K8sMenuLine&) const = default;
};

// One label and value of an info popover. A value that is absent leaves the label alone.
struct InfoLine {
  std::string label;
  std::optional<std::string> value;
  bool link = false;  // a link opening `url` (else text that copies itself)
  std::string url;
  bool operator==(const InfoLine&) const = default;
};

// ---- pods

struct PodRowSpec {
  std::string name;
  K8SPodStatusClass statusClass = K8SPodStatusClass::other;
  double iconOpacity = 1.0;
  double nameOpacity = 1.0;
  bool busy = false;  // the trash button spins and is disabled
  bool operator==(const PodRowSpec&) const = default;
};
PodRowSpec BuildPodRow(const K8SPod& pod, bool busy);
std::vector<K8sMenuLine> PodContextMenu(const K8SPod& pod, bool busy, bool bridge);

struct PodContainerLine {
  std::string name;
  bool ready = false;  // green dot, else red
  bool operator==(const PodContainerLine&) const = default;
};
struct PodInfo {
  std::vector<InfoLine> info;  // Status, Restarts, Age, Address (with an IP)
  std::vector<PodContainerLine> containers;
  bool terminalButton = false;  // beside "Logs", for running pods
};
PodInfo BuildPodInfo(const K8SPod& pod, int64_t now_seconds, bool bridge);

// status.podIP, or "localhost".
std::string PodHostAddress(const K8SPod& pod);
// tamsider://k8s/pod-logs/ and the URL-safe, unpadded Base64 of "namespace/name".
std::string PodLogsUrl(const K8SPod& pod);
// The window title the log window of this pod has.
std::string PodLogsWindowTitle(const K8SPod& pod);
// kubectl's arguments for a shell in the pod.
std::vector<std::string> PodTerminalArgs(const K8SPod& pod);
// http:// and the pod's IP, when it has one and that forms a URL.
std::optional<std::string> PodBrowserUrl(const K8SPod& pod);

// ---- services

enum class ServiceColor : uint8_t { blue, purple, orange, green };
struct ServiceRowSpec {
  std::string name;
  std::string symbol;
  ServiceColor color = ServiceColor::blue;
  // A web address that forms a URL, of a service other than ExternalName (the bridge is not
  // consulted).
  bool browserButton = false;
  bool busy = false;
  bool operator==(const ServiceRowSpec&) const = default;
};
ServiceRowSpec BuildServiceRow(const K8SService& service, bool busy);
// A web service that is exposed on the host, or reachable through the bridge.
bool ServiceBrowserAllowed(const K8SService& service, bool bridge);
std::vector<K8sMenuLine> ServiceContextMenu(const K8SService& service, bool busy, bool bridge);
// What "Copy" > "Address" puts on the clipboard: the web URL, else the address.
std::string ServiceAddressText(const K8SService& service);
// The web URL when it forms a URL (the browser button and "Open in Browser").
std::optional<std::string> ServiceBrowserUrl(const K8SService& service);
// One port line of the popover: "80", "53/UDP", "8080/TCP" (no protocol given).
std::string ServicePortText(const K8SServicePort& port, const K8SServiceType& type);

struct ServiceInfo {
  std::vector<InfoLine> info;  // Type, Age, Cluster IP (when there is one), Address
  std::vector<std::string> ports;
};
ServiceInfo BuildServiceInfo(const K8SService& service, int64_t now_seconds);

}  // namespace app::k8s

#endif  // TAMS_APP_K8S_PAGES_ROWS_H_
