/*
 * Checks the row builders against small hand-made pods and services, with no cluster and no
 * widgets. The helpers Pod, Port and Svc fill in fixed names and a fixed creation time, and each
 * test changes only the fields it is about. Menus are flattened by Enabled into a map from title
 * to enabled state, so a check reads by the text a user sees. The cases pair each row with its
 * menu, popover and URL, because these must agree on status, bridge and address.
 */
#include "app/k8s/pages/rows.h"

#include <gtest/gtest.h>

#include <map>

#include "app/shell/text/base64.h"

namespace app::k8s {
namespace {

// A pod named default/web without container statuses, so its status class comes from the phase
// alone unless a test adds containers.
K8SPod Pod(const std::string& phase, std::optional<std::string> ip = std::nullopt) {
  K8SPod p;
  p.metadata.namespace_ = "default";
  p.metadata.name = "web";
  p.metadata.creationTimestamp.seconds = 1'000'000;
  p.status.phase = phase;
  p.status.podIP = std::move(ip);
  return p;
}

// The defaults describe a TCP port without a node port; passing std::nullopt as the protocol
// stands for a manifest that gave none.
K8SServicePort Port(int64_t port, std::optional<std::string> proto = "TCP",
                    std::optional<int64_t> node_port = std::nullopt) {
  K8SServicePort p;
  p.port = port;
  p.proto = std::move(proto);
  p.nodePort = node_port;
  return p;
}

// Passing std::nullopt as the cluster IP drops it. The port list is always present, though it may
// be empty.
K8SService Svc(std::string_view type, std::vector<K8SServicePort> ports,
               std::optional<std::string> cluster_ip = "10.43.0.10") {
  K8SService s;
  s.metadata.namespace_ = "default";
  s.metadata.name = "svc";
  s.metadata.creationTimestamp.seconds = 1'000'000;
  s.spec.type.text = std::string(type);
  s.spec.clusterIP = std::move(cluster_ip);
  s.spec.ports = std::move(ports);
  return s;
}

// Enabled state of the menu's lines by title ("Copy/IP" for a submenu line).
std::map<std::string, bool> Enabled(const std::vector<K8sMenuLine>& menu) {
  // Separators are left out. Looking up a title that is not in the map yields false, so the
  // EXPECT_TRUE checks also prove that the item exists.
  std::map<std::string, bool> out;
  for (const K8sMenuLine& l : menu) {
    if (l.title.empty()) continue;
    out[l.title] = l.enabled;
    for (const K8sMenuLine& s : l.submenu) out[l.title + "/" + s.title] = s.enabled;
  }
  return out;
}

TEST(Bridge, PermitsUntilTheConfigurationSaysNo) {
  wire::VmConfig off;
  off.networkBridge = false;
  wire::VmConfig on;
  on.networkBridge = true;
  // An unknown configuration permits the bridge, so links are not switched off while it is still
  // loading.
  EXPECT_TRUE(BridgePermits(std::nullopt));
  EXPECT_TRUE(BridgePermits(on));
  EXPECT_FALSE(BridgePermits(off));
}

TEST(FormsUrl, Table) {
  for (const char* ok : {"http://10.1.2.3", "10.43.0.10:53", "https://x.local:8443/a%20b"}) {
    EXPECT_TRUE(FormsUrl(ok)) << ok;
  }
  // One case for each kind of refusal: the empty text, a space, a control character, a percent
  // sign without hex digits, angle brackets, and bytes outside ASCII.
  for (const char* bad :
       {"", "http://a b", "http://a\n", "http://%zz", "http://a<b>", "http://caf\xC3\xA9"}) {
    EXPECT_FALSE(FormsUrl(bad)) << bad;
  }
}

TEST(K8sAge, DropsAgoAndIn) {
  const isodate::Timestamp t{1'000'000};
  // 300 seconds after creation is an offset of -300, which is 5 whole minutes. The words depend on
  // the default locale, so the digit and the missing "ago" are checked instead of the full phrase.
  const std::string past = K8sAge(t, 1'000'000 + 300);
  EXPECT_NE(past.find('5'), std::string::npos) << past;
  EXPECT_EQ(past.find("ago"), std::string::npos) << past;
  EXPECT_FALSE(past.empty());
  // Now lies 7200 seconds before the creation time, as with a clock that runs behind, and gives 2
  // hours.
  const std::string future = K8sAge(t, 1'000'000 - 2 * 3600);
  EXPECT_NE(future.find('2'), std::string::npos) << future;
  // rfind with position 0 matches only at the start, so a result of 0 would mean that the text
  // still begins with "in ".
  EXPECT_NE(future.rfind("in ", 0), 0u) << future;
}

TEST(PodRow, StatusDrivesLookAndMenu) {
  struct Case {
    K8SPod pod;
    K8SPodStatusClass cls;
    double icon, name;
  } cases[] = {
      {Pod("Running"), K8SPodStatusClass::running, 1.0, 1.0},
      {Pod("Pending"), K8SPodStatusClass::inProgress, 1.0, 0.5},
      {Pod("Succeeded"), K8SPodStatusClass::other, 0.5, 0.5},
  };
  // The three looks: both opacities full, only the name dimmed, and both dimmed.
  for (const Case& c : cases) {
    PodRowSpec r = BuildPodRow(c.pod, false);
    EXPECT_EQ(r.statusClass, c.cls);
    EXPECT_EQ(r.iconOpacity, c.icon);
    EXPECT_EQ(r.nameOpacity, c.name);
  }
  // The phase says Running, but a container waits with CrashLoopBackOff. The container's reason
  // has to win, giving the error class at full opacity and shutting off the terminal and the
  // browser.
  K8SPod crash = Pod("Running");
  K8SContainerStatus cs;
  cs.name = "app";
  cs.state = K8SContainerState{};
  cs.state->waiting = K8SContainerStateDetails{};
  cs.state->waiting->reason = "CrashLoopBackOff";
  crash.status.containerStatuses = std::vector<K8SContainerStatus>{cs};
  PodRowSpec r = BuildPodRow(crash, false);
  EXPECT_EQ(r.statusClass, K8SPodStatusClass::error);
  EXPECT_EQ(r.iconOpacity, 1.0);
  EXPECT_EQ(r.nameOpacity, 1.0);
  auto e = Enabled(PodContextMenu(crash, false, true));
  EXPECT_FALSE(e["Open Terminal"]);
  EXPECT_FALSE(e["Open in Browser"]);
  EXPECT_FALSE(BuildPodInfo(crash, 1'000'000, true).terminalButton);

  // Running without an IP: nothing to open (this host's localhost is not the pod), IP copy
  // off, no Address line.
  K8SPod run = Pod("Running");
  e = Enabled(PodContextMenu(run, false, true));
  EXPECT_TRUE(e["Delete"] && e["Get Info"] && e["Show Logs"] && e["Open Terminal"]);
  EXPECT_FALSE(e["Open in Browser"]);
  EXPECT_TRUE(e["Copy/Name"] && e["Copy/Domain"]);
  EXPECT_FALSE(e["Copy/IP"]);
  EXPECT_EQ(PodBrowserUrl(run), std::nullopt);
  EXPECT_EQ(PodHostAddress(run), "localhost");
  PodInfo info = BuildPodInfo(run, 1'000'000, true);
  // Only Status, Restarts and Age; with an IP, Address is added as index 3, which the checks
  // further down rely on.
  ASSERT_EQ(info.info.size(), 3u);
  EXPECT_EQ(info.info[0], (InfoLine{"Status", "Running", false, ""}));
  EXPECT_EQ(info.info[1], (InfoLine{"Restarts", "0", false, ""}));
  EXPECT_TRUE(info.terminalButton);
  // The bridge off: browser and domain off; the address is text, not a link.
  K8SPod with_ip = Pod("Running", "10.42.0.7");
  // Busy and bridge are set against each other here: busy turns off Delete alone, while the
  // missing bridge turns off the browser and the domain and leaves the IP copyable.
  e = Enabled(PodContextMenu(with_ip, true, false));
  EXPECT_FALSE(e["Delete"]) << "busy";
  EXPECT_FALSE(e["Open in Browser"]);
  EXPECT_FALSE(e["Copy/Domain"]);
  EXPECT_TRUE(e["Copy/IP"]);
  EXPECT_EQ(BuildPodInfo(with_ip, 1'000'000, false).info[3],
            (InfoLine{"Address", "10.42.0.7", false, ""}));
  EXPECT_EQ(BuildPodInfo(with_ip, 1'000'000, true).info[3],
            (InfoLine{"Address", "10.42.0.7", true, "http://10.42.0.7"}));
  // With the bridge and an address: the pod's own address opens.
  EXPECT_TRUE(Enabled(PodContextMenu(with_ip, false, true))["Open in Browser"]);
  EXPECT_EQ(PodBrowserUrl(with_ip), "http://10.42.0.7");
}

TEST(PodRow, ContainersLogsAndTerminal) {
  K8SPod p = Pod("Running");
  // The second container never sets its readiness and must count as not ready; the third has no
  // name and must not appear at all.
  K8SContainerStatus named, unready, nameless;
  named.name = "app";
  named.ready = true;
  unready.name = "sidecar";
  p.status.containerStatuses = std::vector<K8SContainerStatus>{named, unready, nameless};
  EXPECT_EQ(BuildPodInfo(p, 0, true).containers,
            (std::vector<PodContainerLine>{{"app", true}, {"sidecar", false}}));
  const std::string url = PodLogsUrl(p);
  EXPECT_EQ(url, "tamsider://k8s/pod-logs/ZGVmYXVsdC93ZWI");
  // Decoding what follows the last slash must give the namespace and name back, which holds only
  // as long as the encoded part itself contains no slash.
  EXPECT_EQ(text::Base64Decode(url.substr(url.rfind('/') + 1)), "default/web");
  EXPECT_EQ(PodLogsWindowTitle(p), "web \xE2\x80\x94 Pod Logs");
  EXPECT_EQ(PodTerminalArgs(p), (std::vector<std::string>{"exec", "--context", "tamsider", "-it",
                                                          "-n", "default", "pod/web", "--", "sh"}));
}

TEST(ServiceRow, TypesBrowserAndCopies) {
  // ClusterIP with a web port: the button always; the menu only with the bridge.
  K8SService cip = Svc(K8SServiceType::clusterIP, {Port(80)});
  ServiceRowSpec r = BuildServiceRow(cip, false);
  EXPECT_EQ(r.symbol, "point.3.filled.connected.trianglepath.dotted");
  EXPECT_EQ(r.color, ServiceColor::blue);
  EXPECT_TRUE(r.browserButton);
  auto e = Enabled(ServiceContextMenu(cip, false, false));
  EXPECT_FALSE(e["Open in Browser"]);
  EXPECT_FALSE(e["Copy/Address"]);
  EXPECT_TRUE(e["Copy/Cluster IP"]);
  e = Enabled(ServiceContextMenu(cip, false, true));
  EXPECT_TRUE(e["Open in Browser"] && e["Copy/Address"]);
  // Port 80 is the default of http, so the URL carries no port number.
  EXPECT_EQ(ServiceBrowserUrl(cip), "http://10.43.0.10");
  // NodePort: allowed with the bridge off, the address a link on the node port.
  K8SService np = Svc(K8SServiceType::nodePort, {Port(80, "TCP", 30080)});
  EXPECT_EQ(BuildServiceRow(np, false).color, ServiceColor::green);
  EXPECT_TRUE(ServiceBrowserAllowed(np, false));
  ServiceInfo info = BuildServiceInfo(np, 1'000'000);
  // The label drops the scheme and the link keeps it. The bridge plays no part, since the node
  // port is reached through localhost.
  EXPECT_EQ(info.info.back(),
            (InfoLine{"Address", "localhost:30080", true, "http://localhost:30080"}));
  EXPECT_EQ(info.ports, (std::vector<std::string>{"30080"}));
  // LoadBalancer: the port, not the node port.
  K8SService lb = Svc(K8SServiceType::loadBalancer, {Port(80, "TCP", 31080)});
  EXPECT_EQ(BuildServiceRow(lb, false).color, ServiceColor::orange);
  EXPECT_EQ(BuildServiceInfo(lb, 0).ports, (std::vector<std::string>{"80"}));
  // The label must start with "*."; an absent value turns into an empty string, which does not
  // match and fails the check.
  EXPECT_EQ(BuildServiceInfo(lb, 0).info.back().value.value_or("").rfind("*.", 0), 0u);
  // ExternalName: a name for another host, served nowhere here: no button, no "Open in
  // Browser", with the bridge or without.
  K8SService ext = Svc(K8SServiceType::externalName, {Port(80)});
  ServiceRowSpec er = BuildServiceRow(ext, false);
  EXPECT_EQ(er.symbol, "network");
  EXPECT_EQ(er.color, ServiceColor::purple);
  EXPECT_FALSE(er.browserButton);
  EXPECT_FALSE(Enabled(ServiceContextMenu(ext, false, false))["Open in Browser"]);
  EXPECT_FALSE(Enabled(ServiceContextMenu(ext, false, true))["Open in Browser"]);
  // UDP 53 only: no button, copyable address text, "53/UDP".
  K8SService dns = Svc(K8SServiceType::clusterIP, {Port(53, "UDP")});
  EXPECT_FALSE(BuildServiceRow(dns, false).browserButton);
  EXPECT_FALSE(ServiceBrowserAllowed(dns, true));
  info = BuildServiceInfo(dns, 0);
  EXPECT_EQ(info.info.back(), (InfoLine{"Address", "10.43.0.10:53", false, ""}));
  EXPECT_EQ(info.ports, (std::vector<std::string>{"53/UDP"}));
  EXPECT_EQ(ServiceAddressText(dns), "10.43.0.10:53");
  // Ports without a protocol read "/TCP"; no cluster IP: no line, no copy.
  EXPECT_EQ(ServicePortText(Port(8080, std::nullopt), {"ClusterIP"}), "8080/TCP");
  EXPECT_EQ(ServicePortText(Port(8080, "TCP"), {"ClusterIP"}), "8080");
  // An empty port list and no cluster IP: the popover has to leave both out, not show blank
  // entries.
  K8SService no_ip = Svc(K8SServiceType::nodePort, {}, std::nullopt);
  info = BuildServiceInfo(no_ip, 0);
  for (const InfoLine& l : info.info) EXPECT_NE(l.label, "Cluster IP");
  EXPECT_TRUE(info.ports.empty());
  EXPECT_FALSE(Enabled(ServiceContextMenu(no_ip, false, true))["Copy/Cluster IP"]);
  EXPECT_FALSE(Enabled(ServiceContextMenu(no_ip, true, true))["Delete"]) << "busy";
}

}  // namespace
}  // namespace app::k8s
