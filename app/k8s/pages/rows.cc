/*
 * Turns pod and service records into plain row data, menus, popover lines and action strings,
 * using nothing but the arguments, so the same input yields the same result apart from ages, which
 * follow ICU's default locale. FormsUrl is the gate for web addresses: the pod and service URL
 * builders and the popover's Address lines pass through it before anything becomes a link. The
 * bridge flag is computed once by the caller with BridgePermits and handed in, and the builders
 * use it to switch off items that need a route to container addresses. The service row's browser
 * button is decided without that flag.
 */
#include "app/k8s/pages/rows.h"

#include <unicode/reldatefmt.h>
#include <unicode/uloc.h>
#include <unicode/ureldatefmt.h>
#include <unicode/ustring.h>

#include <cmath>
#include <cstdlib>

#include "app/shell/text/base64.h"

namespace app::k8s {
namespace {

// Searches from the start again after each erase, so a match formed by joining the two sides of a
// cut is removed too. The text to remove must not be empty: an empty one is found at position 0
// every time and the loop would not end.
void RemoveAll(std::string& s, std::string_view what) {
  for (size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

// Picks the largest unit that fits into the offset and lets ICU word it in the default locale.
// Negative offsets are in the past, so -300 becomes -5 minutes and reads "5 minutes ago" in
// English. Any ICU error gives an empty string.
std::string RelativeText(double offset_seconds) {
  struct Unit {
    double seconds;
    URelativeDateTimeUnit unit;
  };
  static constexpr Unit kUnits[] = {{365.0 * 86400, UDAT_REL_UNIT_YEAR},
                                    {30.0 * 86400, UDAT_REL_UNIT_MONTH},
                                    {7.0 * 86400, UDAT_REL_UNIT_WEEK},
                                    {86400, UDAT_REL_UNIT_DAY},
                                    {3600, UDAT_REL_UNIT_HOUR},
                                    {60, UDAT_REL_UNIT_MINUTE},
                                    {1, UDAT_REL_UNIT_SECOND}};
  const double mag = std::fabs(offset_seconds);
  // Seconds are the fallback for magnitudes under one second, which match no entry; an offset of 0
  // is worded as 0 seconds.
  const Unit* u = &kUnits[6];
  // The table must stay sorted from largest to smallest, because the first unit that fits wins.
  for (const Unit& c : kUnits) {
    if (mag >= c.seconds) {
      u = &c;
      break;
    }
  }
  // Rounds down to whole units: 45 days match the 30-day month and give 1.5, shown as 1 month. The
  // sign goes back on afterwards, since flooring a negative number would round away from zero.
  double n = std::floor(mag / u->seconds);
  if (offset_seconds < 0) n = -n;
  UErrorCode err = U_ZERO_ERROR;
  URelativeDateTimeFormatter* f = ureldatefmt_open(uloc_getDefault(), nullptr, UDAT_STYLE_LONG,
                                                   UDISPCTX_CAPITALIZATION_NONE, &err);
  if (U_FAILURE(err)) return "";
  UChar buf[128];
  int32_t len = ureldatefmt_formatNumeric(f, n, u->unit, buf, 128, &err);
  ureldatefmt_close(f);
  // A length of 128 would fill the buffer with no room for the terminator, so only up to 127 units
  // are accepted.
  if (U_FAILURE(err) || len <= 0 || len > 127) return "";
  // 127 UTF-16 units need at most 381 bytes in UTF-8, so 512 bytes hold any result that got this
  // far.
  char out[512];
  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(out, sizeof out, &out_len, buf, len, &err);
  if (U_FAILURE(err)) return "";
  return std::string(out, static_cast<size_t>(out_len));
}

K8sMenuLine Separator() { return {}; }

}  // namespace

bool BridgePermits(const std::optional<wire::VmConfig>& config) {
  return !config || config->networkBridge;
}

bool FormsUrl(const std::string& text) {
  if (text.empty()) return false;
  auto hex = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  };
  for (size_t i = 0; i < text.size(); ++i) {
    // Without the unsigned cast, bytes of multi-byte UTF-8 characters could be negative where char
    // is signed; here they are 0x80 or more and are refused by the 0x7F bound.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return false;
    }
    // Both digits must lie inside the text, so a trailing "%" or "%4" is refused, while "%20"
    // passes.
    if (c == '%' && !(i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2]))) return false;
  }
  return true;
}

std::string K8sAge(isodate::Timestamp created, int64_t now_seconds) {
  // Created minus now, so an object from the past has a negative offset. A creation time ahead of
  // this host's clock reads the same as a past one once the prefix is gone: "in 2 hours" becomes
  // "2 hours".
  std::string s = RelativeText(static_cast<double>(created.seconds - now_seconds));
  RemoveAll(s, " ago");
  RemoveAll(s, "in ");
  return s;
}

// ---- pods

PodRowSpec BuildPodRow(const K8SPod& pod, bool busy) {
  PodRowSpec r;
  r.name = pod.metadata.name;
  r.statusClass = StatusClass(pod);
  r.iconOpacity = r.statusClass == K8SPodStatusClass::other ? 0.5 : 1.0;
  // Pods in progress keep a full icon but a dimmed name; those of class other have both dimmed.
  r.nameOpacity =
      r.statusClass == K8SPodStatusClass::running || r.statusClass == K8SPodStatusClass::error
          ? 1.0
          : 0.5;
  r.busy = busy;
  return r;
}

std::vector<K8sMenuLine> PodContextMenu(const K8SPod& pod, bool busy, bool bridge) {
  // A pod whose phase is Running can still have the error class, for instance when a container is
  // crash looping. The class decides here, so such a pod gets no terminal and no browser.
  const bool running = StatusClass(pod) == K8SPodStatusClass::running;
  return {
      {"Delete", K8sMenuAction::kDelete, !busy, {}},
      Separator(),
      {"Get Info", K8sMenuAction::kGetInfo, true, {}},
      {"Show Logs", K8sMenuAction::kShowLogs, true, {}},
      {"Open Terminal", K8sMenuAction::kOpenTerminal, running, {}},
      {"Open in Browser",
       K8sMenuAction::kOpenInBrowser,
       running && bridge && PodBrowserUrl(pod).has_value(),
       {}},
      Separator(),
      {"Copy",
       K8sMenuAction::kNone,
       true,
       {{"Name", K8sMenuAction::kCopyName, true, {}},
        {"Domain", K8sMenuAction::kCopyDomain, bridge, {}},
        {"IP", K8sMenuAction::kCopyIp, pod.status.podIP.has_value(), {}}}},
  };
}

// Builds the lines in display order, with Address fourth and left out when the pod has no IP. The
// terminal button follows the same status class as the menu's "Open Terminal".
PodInfo BuildPodInfo(const K8SPod& pod, int64_t now_seconds, bool bridge) {
  PodInfo out;
  out.info.push_back({"Status", pod.statusText(), false, ""});
  out.info.push_back({"Restarts", std::to_string(pod.totalRestarts()), false, ""});
  out.info.push_back({"Age", K8sAge(pod.metadata.creationTimestamp, now_seconds), false, ""});
  if (pod.status.podIP) {
    // The value stays absent unless the IP forms a URL, which leaves a bare "Address" label. With
    // the bridge off the IP is still shown, as text to copy.
    InfoLine address{"Address", std::nullopt, false, ""};
    const std::string url = "http://" + *pod.status.podIP;
    if (FormsUrl(url)) {
      address.value = *pod.status.podIP;
      address.link = bridge;
      if (bridge) address.url = url;
    }
    out.info.push_back(address);
  }
  if (pod.status.containerStatuses) {
    for (const K8SContainerStatus& c : *pod.status.containerStatuses) {
      // Containers without a name are skipped, and an unreported readiness counts as not ready.
      if (c.name) out.containers.push_back({*c.name, c.ready.value_or(false)});
    }
  }
  out.terminalButton = StatusClass(pod) == K8SPodStatusClass::running;
  return out;
}

std::string PodHostAddress(const K8SPod& pod) { return pod.status.podIP.value_or("localhost"); }

std::string PodLogsUrl(const K8SPod& pod) {
  // The URL-safe alphabet has no "/", so the encoded name is exactly the last path segment and can
  // be cut out after the last slash. "default/web" becomes ZGVmYXVsdC93ZWI.
  return "tamsider://k8s/pod-logs/" +
         text::Base64Encode(pod.metadata.namespace_ + "/" + pod.metadata.name,
                            {.urlSafe = true, .pad = false});
}

std::string PodLogsWindowTitle(const K8SPod& pod) {
  return pod.metadata.name + " \xE2\x80\x94 Pod Logs";
}

// Each element is one argument, so nothing needs shell quoting. The "--" ends kubectl's own
// options; what follows is the command run in the pod.
std::vector<std::string> PodTerminalArgs(const K8SPod& pod) {
  return {"exec",
          "--context",
          "tamsider",
          "-it",
          "-n",
          pod.metadata.namespace_,
          "pod/" + pod.metadata.name,
          "--",
          "sh"};
}

std::optional<std::string> PodBrowserUrl(const K8SPod& pod) {
  // A pod without an address serves nothing on this host's own "localhost".
  if (!pod.status.podIP) return std::nullopt;
  std::string url = "http://" + *pod.status.podIP;
  if (!FormsUrl(url)) return std::nullopt;
  return url;
}

// ---- services

ServiceRowSpec BuildServiceRow(const K8SService& service, bool busy) {
  ServiceRowSpec r;
  r.name = service.metadata.name;
  const std::string& t = service.spec.type.text;
  if (t == K8SServiceType::externalName) {
    r.symbol = "network";
    r.color = ServiceColor::purple;
  } else if (t == K8SServiceType::loadBalancer) {
    r.symbol = "network";
    r.color = ServiceColor::orange;
  } else if (t == K8SServiceType::nodePort) {
    r.symbol = "rectangle.connected.to.line.below";
    r.color = ServiceColor::green;
  } else {
    // ClusterIP and any type text not named above end up here.
    r.symbol = "point.3.filled.connected.trianglepath.dotted";
    r.color = ServiceColor::blue;
  }
  // An ExternalName service is only a name for another host: nothing of it is served here.
  r.browserButton = t != K8SServiceType::externalName && ServiceBrowserUrl(service).has_value();
  r.busy = busy;
  return r;
}

bool ServiceBrowserAllowed(const K8SService& service, bool bridge) {
  return service.isWebService() && (service.isExposedOnHost() || bridge);
}

std::vector<K8sMenuLine> ServiceContextMenu(const K8SService& service, bool busy, bool bridge) {
  return {
      {"Delete", K8sMenuAction::kDelete, !busy, {}},
      Separator(),
      {"Get Info", K8sMenuAction::kGetInfo, true, {}},
      {"Open in Browser",
       K8sMenuAction::kOpenInBrowser,
       ServiceBrowserAllowed(service, bridge),
       {}},
      Separator(),
      {"Copy",
       K8sMenuAction::kNone,
       true,
       {{"Name", K8sMenuAction::kCopyName, true, {}},
        {"Address", K8sMenuAction::kCopyAddress, bridge, {}},
        {"Cluster IP", K8sMenuAction::kCopyClusterIp, service.spec.clusterIP.has_value(), {}}}},
  };
}

std::string ServiceAddressText(const K8SService& service) {
  return service.webURL().value_or(service.address());
}

std::optional<std::string> ServiceBrowserUrl(const K8SService& service) {
  std::optional<std::string> url = service.webURL();
  if (!url || !FormsUrl(*url)) return std::nullopt;
  return url;
}

std::string ServicePortText(const K8SServicePort& port, const K8SServiceType& type) {
  const int64_t n =
      type.text == K8SServiceType::loadBalancer ? port.port : port.nodePort.value_or(port.port);
  // Plain TCP is left off the text, but an absent protocol is written out as "/TCP". A NodePort
  // service with port 80 and node port 30080 gives "30080"; a LoadBalancer with the same shape
  // gives its port.
  if (port.proto && *port.proto == "TCP") return std::to_string(n);
  return std::to_string(n) + "/" + port.proto.value_or("TCP");
}

ServiceInfo BuildServiceInfo(const K8SService& service, int64_t now_seconds) {
  ServiceInfo out;
  out.info.push_back({"Type", service.spec.type.text, false, ""});
  out.info.push_back({"Age", K8sAge(service.metadata.creationTimestamp, now_seconds), false, ""});
  if (service.spec.clusterIP)
    out.info.push_back({"Cluster IP", *service.spec.clusterIP, false, ""});
  InfoLine address{"Address", std::nullopt, false, ""};
  const std::string target = ServiceAddressText(service);
  if (FormsUrl(target)) {
    address.value = service.webURLLabel().value_or(service.address());
    if (service.hasWebPort()) {
      address.link = true;
      address.url = target;
    }
  }
  out.info.push_back(address);
  if (service.spec.ports) {
    for (const K8SServicePort& p : *service.spec.ports) {
      out.ports.push_back(ServicePortText(p, service.spec.type));
    }
  }
  return out;
}

}  // namespace app::k8s
