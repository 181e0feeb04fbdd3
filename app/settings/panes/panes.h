// File: app/settings/panes/panes.h
//
// The settings panes' decisions as plain data, for the System, Network, Docker and Kubernetes
// panes: slider bounds and labels, the view state a configuration puts in each pane, the values
// a pane saves, when Apply is enabled and when a change restarts the Docker machine.
//
//   SystemLimits lim = SystemLimitsFor(physical_bytes, std::thread::hardware_concurrency());
//   std::string label = CpuLimitText(pane.cpu, lim.cpus);          // "300%" or "None"
//   NetworkPaneState net; net.UpdateFromConfig(*vm.config);
//   vm.updateConfigString(&VmConfig::networkProxy, net.ProxyToSave());
//
// Thread safety: values and pure functions; each pane's state belongs to its window's thread.
#ifndef TAMS_APP_SETTINGS_PANES_PANES_H_
#define TAMS_APP_SETTINGS_PANES_PANES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/state/errors/errors.h"
#include "app/state/machines/machines.h"
#include "app/state/wire/wire.h"

namespace app::settings {

// Apply restarts what runs with an older configuration: enabled while the saved configuration
// differs from the one in force (both absent are equal, one absent differs).
bool ApplyEnabled(const std::optional<wire::VmConfig>& config,
                  const std::optional<wire::VmConfig>& applied);

// The built-in Docker machine's record in the machine list, if listed.
std::optional<machines::ContainerRecord> DockerMachine(
    const std::optional<std::vector<machines::ContainerRecord>>& machines);

// ---- System

struct SystemLimits {
  double maxMemoryMib = 0;  // the larger of 80 % and all but 4 GiB of the physical memory
  int cpus = 1;             // the processors the system reports, at least 1
};
SystemLimits SystemLimitsFor(uint64_t physical_bytes, int processor_count);
// "%.0f GiB" of a MiB value: the slider's value and maximum labels.
std::string GibText(double mib);
// "None" at the top of the slider, else 100 % per processor ("200%").
std::string CpuLimitText(double cpu, int cpus);

struct SystemPaneState {
  double memoryMib = 0;
  double cpu = 1;
  bool enableRosetta = true;
  bool dockerSetContext = true;
  bool setupUseAdmin = true;
  // The memory slider takes the configured value once; the others always follow.
  void SyncFromConfig(const wire::VmConfig& c);
};
// The admin toggle shows on only for an administrator with the setting on.
bool AdminToggleShown(bool isAdmin, bool setupUseAdmin);
inline constexpr char kDisableAdminTitle[] = "Disable privileged features?";
inline constexpr char kDisableAdminMessage[] =
    "This will disable performance improvements, better Docker compatibility, and potentially "
    "more features in the future.\n\nWe recommend keeping this on.";

// ---- Network

struct NetworkPaneState {
  std::string proxyText;
  std::string proxyMode = "auto";  // "auto", "custom" or "none"
  bool networkBridge = true;
  void UpdateFromConfig(const wire::VmConfig& c);
  // What saving stores in network_proxy: the mode, or the typed text ("auto" when empty).
  std::string ProxyToSave() const;
  // The hint under the field ("Example: socks5://…" in custom mode, else empty).
  std::string Hint() const;
  bool ProxyFieldEnabled() const { return proxyMode == "custom"; }
};
// After the bridge toggle changed to `value`: the Docker machine to restart, when the value is
// new to the configuration, the service runs and the Docker machine starts or runs.
std::optional<machines::ContainerRecord> BridgeChangeRestarts(
    bool value, const std::optional<wire::VmConfig>& config, state::VmState state,
    const std::optional<std::vector<machines::ContainerRecord>>& machines);

// ---- Docker engine

inline constexpr char kEmptyDockerConfig[] = "{\n}";
// Edits to save: the text or the IPv6 toggle differs from what was last read or written.
bool DockerConfigHasChanges(const std::string& text, bool ipv6, const std::string& savedText,
                            bool savedIpv6);
// Apply shows only while the service runs and the Docker machine is listed.
bool DockerApplyShown(state::VmState state,
                      const std::optional<std::vector<machines::ContainerRecord>>& machines);

// ---- Kubernetes

inline constexpr char kResetK8sTitle[] = "Reset Kubernetes cluster?";
inline constexpr char kResetK8sMessage[] =
    "All Kubernetes deployments, pods, services, and other data will be permanently lost.";

// ---- Storage

// A row of the data-location picker: the default folder, a custom one, or "Other…".
struct DirItem {
  enum class Kind : uint8_t { def, custom, other };
  Kind kind = Kind::def;
  std::string path;  // custom only
  bool operator==(const DirItem&) const = default;
};
struct DirRow {
  std::string title;  // empty: a divider
  std::optional<DirItem> tag;
  bool operator==(const DirRow&) const = default;
};
// The picker's rows for the stored folder (none: the default).
std::vector<DirRow> DataLocationRows(const std::optional<std::string>& dataDir);
// The row that shows as chosen.
DirItem SelectedDirItem(const std::optional<std::string>& dataDir);
// The last non-empty piece of a path ("Custom" for "/").
std::string DirTitle(const std::string& path);
// What to store after the folder panel picked `path`: none for the default folder.
std::optional<std::string> DataDirToStore(const std::string& path,
                                          const std::string& defaultDataDir);

struct ResetAlert {
  std::string title;
  std::string message;
  bool operator==(const ResetAlert&) const = default;
};
enum class ResetKind : uint8_t { dockerData, k8sCluster, allData };
ResetAlert ResetAlertFor(ResetKind kind);

}  // namespace app::settings

#endif  // TAMS_APP_SETTINGS_PANES_PANES_H_
