#include "app/settings/panes/panes.h"

#include <algorithm>
#include <cstdio>

#include "app/shell/paths/paths.h"

namespace app::settings {

bool ApplyEnabled(const std::optional<wire::VmConfig>& config,
                  const std::optional<wire::VmConfig>& applied) {
  return !(config == applied);
}

std::optional<machines::ContainerRecord> DockerMachine(
    const std::optional<std::vector<machines::ContainerRecord>>& machines) {
  if (!machines) return std::nullopt;
  for (const machines::ContainerRecord& r : *machines) {
    if (r.id == shell::paths::dockerMachineId) return r;
  }
  return std::nullopt;
}

SystemLimits SystemLimitsFor(uint64_t physical_bytes, int processor_count) {
  SystemLimits l;
  const double m = static_cast<double>(physical_bytes >> 20);
  l.maxMemoryMib = std::max(0.8 * m, m - 4096);
  l.cpus = std::max(1, processor_count);
  return l;
}

std::string GibText(double mib) {
  char buf[64];
  snprintf(buf, sizeof buf, "%.0f GiB", mib / 1024);
  return buf;
}

std::string CpuLimitText(double cpu, int cpus) {
  const int64_t n = static_cast<int64_t>(cpu + 0.5);
  if (n == cpus) return "None";
  return std::to_string(n) + "00%";
}

void SystemPaneState::SyncFromConfig(const wire::VmConfig& c) {
  if (memoryMib == 0) memoryMib = static_cast<double>(c.memoryMib);
  cpu = static_cast<double>(c.cpu);
  enableRosetta = c.rosetta;
  dockerSetContext = c.dockerSetContext;
  setupUseAdmin = c.setupUseAdmin;
}

bool AdminToggleShown(bool isAdmin, bool setupUseAdmin) { return isAdmin && setupUseAdmin; }

void NetworkPaneState::UpdateFromConfig(const wire::VmConfig& c) {
  if (c.networkProxy == "auto" || c.networkProxy == "none") {
    proxyMode = c.networkProxy;
    proxyText.clear();
  } else {
    proxyMode = "custom";
    proxyText = c.networkProxy;
  }
  networkBridge = c.networkBridge;
}

std::string NetworkPaneState::ProxyToSave() const {
  if (proxyMode == "auto" || proxyMode == "none") return proxyMode;
  return proxyText.empty() ? "auto" : proxyText;
}

std::string NetworkPaneState::Hint() const {
  return proxyMode == "custom" ? "Example: socks5://user:password@proxy.example.com:1080" : "";
}

std::optional<machines::ContainerRecord> BridgeChangeRestarts(
    bool value, const std::optional<wire::VmConfig>& config, state::VmState state,
    const std::optional<std::vector<machines::ContainerRecord>>& machines) {
  if (config && config->networkBridge == value) return std::nullopt;
  if (state != state::VmState::running) return std::nullopt;
  std::optional<machines::ContainerRecord> docker = DockerMachine(machines);
  if (!docker || (docker->state != machines::ContainerState::starting &&
                  docker->state != machines::ContainerState::running)) {
    return std::nullopt;
  }
  return docker;
}

bool DockerConfigHasChanges(const std::string& text, bool ipv6, const std::string& savedText,
                            bool savedIpv6) {
  return text != savedText || ipv6 != savedIpv6;
}

bool DockerApplyShown(state::VmState state,
                      const std::optional<std::vector<machines::ContainerRecord>>& machines) {
  return state == state::VmState::running && DockerMachine(machines).has_value();
}

std::string DirTitle(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "Custom";
  const size_t slash = path.rfind('/', end - 1);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1));
}

std::vector<DirRow> DataLocationRows(const std::optional<std::string>& dataDir) {
  std::vector<DirRow> rows;
  rows.push_back({"Default", DirItem{DirItem::Kind::def, ""}});
  rows.push_back({});
  if (dataDir) rows.push_back({DirTitle(*dataDir), DirItem{DirItem::Kind::custom, *dataDir}});
  rows.push_back({});
  rows.push_back({"Other\xE2\x80\xA6", DirItem{DirItem::Kind::other, ""}});
  return rows;
}

DirItem SelectedDirItem(const std::optional<std::string>& dataDir) {
  if (dataDir) return {DirItem::Kind::custom, *dataDir};
  return {DirItem::Kind::def, ""};
}

std::optional<std::string> DataDirToStore(const std::string& path,
                                          const std::string& defaultDataDir) {
  if (path == defaultDataDir) return std::nullopt;
  return path;
}

ResetAlert ResetAlertFor(ResetKind kind) {
  switch (kind) {
    case ResetKind::dockerData:
      return {"Reset Docker data?",
              "All Docker containers, images, volumes, and other data will be permanently "
              "lost.\n\nKubernetes data will also be deleted."};
    case ResetKind::k8sCluster:
      return {kResetK8sTitle, kResetK8sMessage};
    case ResetKind::allData:
      return {"Reset all data?",
              "All Docker data (containers, images, volumes, etc.) and Linux machines will be "
              "permanently lost."};
  }
  return {};
}

}  // namespace app::settings
