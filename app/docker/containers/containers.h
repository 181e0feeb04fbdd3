// File: app/docker/containers/containers.h
//
// The containers page as plain data: the search over the full container list, the grouped
// sections (running without a title, then "Stopped"), the subtitle ("3 running"), the empty
// state and its hint box, each container and compose project row's buttons and context menu,
// and the targets of a row's action. The Qt page only draws these.
//
//   ContainersPage page = BuildContainersPage({.containers = &*vm.dockerContainers,
//                                              .searchQuery = q, .showStopped = true});
//   list.setSections(page.sections);            // rows keyed by RowKey(item.identity())
//   auto targets = ActionTargets(RowId(row), list.selection(), *vm.dockerContainers);
//
// Thread safety: pure functions.
#ifndef TAMS_APP_DOCKER_CONTAINERS_CONTAINERS_H_
#define TAMS_APP_DOCKER_CONTAINERS_CONTAINERS_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/docker/pagekit/pagekit.h"
#include "app/shell/actiontracker/actiontracker.h"
#include "app/state/docker/items.h"
#include "app/state/docker/records.h"
#include "app/ui/list/list.h"

namespace app::docker {

// The outline list's keys and type-select text of an item (found by ADL): the container's id,
// "compose:<project>", "sectionLabel:<text>", "k8sGroup:"; the text is the display name or the
// project.
std::string AKListId(const DockerListItem& item);
std::string AKListText(const DockerListItem& item);
const std::vector<DockerListItem>* AKListChildren(const DockerListItem& item);

}  // namespace app::docker

namespace app::docker::containers {

using actiontracker::DKContainerAction;
using actiontracker::DockerContainerId;

std::string RowKey(const DockerContainerId& id);
// The id of a key made by RowKey (any other key is a container id: engine ids are hex).
DockerContainerId RowId(const std::string& key);

struct ContainersInputs {
  const std::vector<DKContainer>* containers = nullptr;  // the central state's list
  const std::optional<std::vector<DKImage>>* images = nullptr;
  const std::optional<std::vector<DKVolume>>* volumes = nullptr;
  std::string searchQuery;
  bool showStopped = true;                 // "docker_filterShowStopped"
  bool migrationDismissed = false;         // "docker_migrationDismissed"
  bool dockerDesktopRecentlyUsed = false;  // installed and opened within 30 days
  ShareRecord share;                       // the rows' records (unset: copies)
};

// The box below the empty state.
enum class HintBox : uint8_t { kNone, kGettingStarted, kMigration };

struct ContainersPage {
  std::vector<ui::AKSection<DockerListItem>> sections;
  std::optional<std::string> subtitle;  // "3 running", "None running"; absent with no list
  std::optional<EmptyState> empty;      // set when there are no sections
  HintBox hintBox = HintBox::kNone;     // below the empty state
  bool gettingStartedOverlay = false;   // one plain "docker/getting-started" container
  int runningCount = 0;
  std::string firstKey;  // the key of the list's first top-level row (its tip)
};

ContainersPage BuildContainersPage(const ContainersInputs& in);

// The id, the image, the image id, then each raw name holds the query, ignoring case.
bool MatchesSearch(const DKContainer& c, const std::string& query);

// A container row's buttons.
struct ContainerButtons {
  bool running = false;
  bool link = false;           // running with a domain: "Open in Browser"
  bool startStopBusy = false;  // the start or stop button spins
  bool deleteBusy = false;
  bool disabled = false;  // any action runs
  bool operator==(const ContainerButtons&) const = default;
};
ContainerButtons ContainerRowButtons(const DKContainer& c, std::optional<DKContainerAction> busy);

// The help tags of the row buttons.
inline constexpr char kHelpOpenInBrowser[] = "Open in Browser";
inline constexpr char kHelpGetInfo[] = "Get info";
inline constexpr char kHelpStopContainer[] = "Stop container";
inline constexpr char kHelpStartContainer[] = "Start container";
inline constexpr char kHelpDeleteContainer[] = "Delete container";
inline constexpr char kHelpStopProject[] = "Stop project";
inline constexpr char kHelpStartProject[] = "Start project";
inline constexpr char kHelpDeleteProject[] = "Delete project";

// The action word of a failed "Copy" > "Command" ("Can’t copy the run command of container").
inline constexpr char kCopyCommandAction[] = "copy the run command of";

// A compose project row's buttons (shown always, disabled unless the project is full compose).
struct ProjectButtons {
  bool running = false;
  bool startStopBusy = false;
  bool deleteBusy = false;
  bool disabled = false;
  bool operator==(const ProjectButtons&) const = default;
};
ProjectButtons ProjectRowButtons(const ComposeGroup& g, std::optional<DKContainerAction> busy);

enum class MenuAction {
  kNone,
  kStart,
  kStop,
  kRestart,
  kDelete,
  kKill,
  kGetInfo,
  kShowLogs,
  kOpenTerminal,
  kOpenInBrowser,
  kPort,   // index: the port
  kMount,  // index: the mount
  kCopyId,
  kCopyImage,
  kCopyCommand,
  kCopyDomain,
  kCopyIp,
  kCopyName,
};

// A line of a row's menu: an item, a divider, or a submenu (title with children).
struct MenuLine {
  MenuItem<MenuAction> item;
  int index = 0;  // kPort, kMount: the entry
  std::vector<MenuLine> submenu;
  bool operator==(const MenuLine&) const = default;
};

// `bridgeAllowed`: the VM configuration is unknown or has its network bridge on.
std::vector<MenuLine> ContainerMenu(const DKContainer& c, std::optional<DKContainerAction> busy,
                                    bool bridgeAllowed);
std::vector<MenuLine> ProjectMenu(const ComposeGroup& g, std::optional<DKContainerAction> busy);

// The first non-empty IPv4 address of the container's networks, in map order.
std::optional<std::string> ContainerAddress(const DKContainer& c);

// What an action chosen on `row` acts on: the row alone when it is not selected, else the
// selection less every container whose compose project is selected as well.
std::vector<DockerContainerId> ActionTargets(const DockerContainerId& row,
                                             const std::set<std::string>& selection,
                                             const std::optional<std::vector<DKContainer>>& list);

inline constexpr char kTipTitle[] = "New: Domain names for services";
// The one toggle of the containers filter (the setting docker_filterShowStopped).
inline constexpr char kFilterShowStopped[] = "Show stopped containers";
inline constexpr char kGettingStartedTitle[] = "Get started with an example";
inline constexpr char kGettingStartedCommand[] = "docker run -it -p 80:80 docker/getting-started";
inline constexpr char kMigrationTitle[] = "Migrate from Docker Desktop";
inline constexpr char kMigrationText[] =
    "Copy your existing containers, volumes, and images to Tamsider.";
inline constexpr char kMigrationButton[] = "Migrate";
inline constexpr char kMigrationRoute[] = "docker/migration";

}  // namespace app::docker::containers

#endif  // TAMS_APP_DOCKER_CONTAINERS_CONTAINERS_H_
