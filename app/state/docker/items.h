// File: app/state/docker/items.h
//
// The containers as a short tree, shared by the containers page and the tray menu: one item per
// compose project with its containers below it, at most one Kubernetes item with the containers
// the cluster runs, and one item for every other container, split into a running and a stopped
// list. Also what the shared container actions open: the text of a port, the address a port is
// opened at, the folder of a mount or a machine, the log windows' URLs and titles, and the
// commands a terminal runs for a container or a machine.
//
//   app::docker::DockerListItems items = app::docker::buildDockerListItems(*vm.dockerContainers);
//   for (const DockerListItem& it : items.running) Show(it.text(), it.children);
//   std::string url = app::docker::ComposeLogsUrl("ab");  // tamsider://docker/project-logs/YWI?base64=true
//
// Order of each list: group items (compose projects, the Kubernetes group) first, then by text,
// compared by Unicode code point after normalisation form C, case-sensitive ("Zeta" before
// "alpha"); the sort is stable. A compose project's containers are sorted by display name; the
// Kubernetes group's keep the order given.
//
// Thread safety: pure functions.
#ifndef TAMS_APP_STATE_DOCKER_ITEMS_H_
#define TAMS_APP_STATE_DOCKER_ITEMS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/actiontracker/actiontracker.h"
#include "app/state/docker/records.h"
#include "app/state/machines/machines.h"

namespace app::docker {

// A compose project's group row.
struct ComposeGroup {
  std::string project;         // the label "com.docker.compose.project"
  bool anyRunning = false;     // some container's state is "running"
  bool isFullCompose = false;  // every container has the project and the service label
  bool operator==(const ComposeGroup&) const = default;
};

// The one Kubernetes group row.
struct DockerK8sGroup {
  bool anyRunning = false;
  bool operator==(const DockerK8sGroup&) const = default;
};

struct DockerListItem {
  enum class Kind : uint8_t { sectionLabel, container, compose, k8sGroup };
  Kind kind = Kind::container;
  std::string label;                          // sectionLabel
  std::shared_ptr<const DKContainer> record;  // container: shared, not copied, by the rebuilds
  ComposeGroup compose;                       // compose
  DockerK8sGroup k8s;                         // k8sGroup
  std::vector<DockerListItem> children;       // compose and k8sGroup: container items
  // container: its display name as the list's builder computed it (empty: not computed); the
  // record's own value, so comparisons leave it out.
  std::string listText;

  static DockerListItem SectionLabel(std::string text);
  static DockerListItem Container(DKContainer c);
  static DockerListItem Container(std::shared_ptr<const DKContainer> c);
  static DockerListItem Compose(ComposeGroup g, std::vector<DockerListItem> children);
  static DockerListItem K8sGroup(DockerK8sGroup g, std::vector<DockerListItem> children);

  bool isGroup() const { return kind == Kind::compose || kind == Kind::k8sGroup; }
  // The container of a container item (an empty record for any other).
  const DKContainer& container() const;
  actiontracker::DockerContainerId identity() const;
  // The container's first raw name ("/web"), the project, "Kubernetes" or "" (a label).
  std::string text() const;
  bool operator==(const DockerListItem& o) const;
};

struct DockerListItems {
  std::vector<DockerListItem> running;
  std::vector<DockerListItem> stopped;
};

// One pass over the containers, one map lookup per compose label, two sorts.
DockerListItems buildDockerListItems(const std::vector<DKContainer>& containers);
// The record an item holds for a container: a copy, or one the caller shares across rebuilds.
using ShareRecord = std::function<std::shared_ptr<const DKContainer>(const DKContainer&)>;
// The same over records the caller keeps (a filtered subset, say), without copying them first;
// `share` unset: each item holds a copy.
DockerListItems buildDockerListItems(const std::vector<const DKContainer*>& containers,
                                     const ShareRecord& share = nullptr);

// "80", "80 → 8080", "53  (UDP)" (any type other than exactly "tcp" is named).
std::string portLabel(const DKPort& p);
// The address a port opens at: "https://localhost:N" for 443 and 8443 (private or public),
// else "http://localhost:N"; N the public port, else the private one.
std::string PortBrowserUrl(const DKPort& p);
// The folder a mount is revealed at: a named volume's folder under the shared files folder
// (<shared>/docker/volumes/<name>), else the mount's source.
// Empty for a volume whose name does not pass IsVolumeName.
std::string MountFolder(const DKMountPoint& m, const std::string& sharedFilesDir);
// <shared>/<name>: a machine's files.
std::string MachineFolder(const machines::ContainerRecord& m, const std::string& sharedFilesDir);

// tamsider://docker/container-logs/<id>
std::string ContainerLogsUrl(const std::string& id);
// tamsider://docker/project-logs/<URL-safe Base64 of the name, unpadded>?base64=true
std::string ComposeLogsUrl(const std::string& project);
// "<display name> — Logs" and "<project> — Project Logs": the log windows' titles.
std::string ContainerLogsTitle(const DKContainer& c);
std::string ComposeLogsTitle(const std::string& project);

// A program and its arguments for the terminal opener.
struct TerminalCommand {
  std::string command;
  std::vector<std::string> args;
  bool operator==(const TerminalCommand&) const = default;
};
// <docker> exec -it <id> sh
TerminalCommand ContainerTerminalCommand(const std::string& dockerExe, const DKContainer& c);
// <tams> -m <name>
TerminalCommand MachineTerminalCommand(const std::string& tamsExe,
                                       const machines::ContainerRecord& m);

}  // namespace app::docker

#endif  // TAMS_APP_STATE_DOCKER_ITEMS_H_
