/*
 * Turns Docker container records into plain values for a list view: grouped sections, button
 * states, context menus and the targets of an action. BuildContainersPage filters the records, has
 * buildDockerListItems group them, then derives the subtitle, hint box and overlay from the
 * result. Rows are named by string keys; RowKey and RowId convert between such a key and a typed
 * id, and ActionTargets depends on that round trip when it reads the selection. No function here
 * keeps state between calls.
 */
#include "app/docker/containers/containers.h"

#include <utility>

#include "app/shell/text/search.h"

namespace app::docker {

std::string AKListId(const DockerListItem& item) {
  // A container's key is its id: taken as it is, without the identity's copy (one per row and
  // rebuild).
  if (item.kind == DockerListItem::Kind::container) return item.container().id;
  // The other kinds get a prefixed key, so a project named like a container id still has a key of
  // its own.
  return containers::RowKey(item.identity());
}

std::string AKListText(const DockerListItem& item) {
  switch (item.kind) {
    case DockerListItem::Kind::container:
      // A prepared listText wins; the display name is worked out only when that text is empty.
      return item.listText.empty() ? item.container().displayName() : item.listText;
    case DockerListItem::Kind::compose:
      return item.compose.project;
    case DockerListItem::Kind::k8sGroup:
      return "Kubernetes";
    case DockerListItem::Kind::sectionLabel:
      break;
  }
  return item.label;
}

// Null marks a row without children. The pointer leads into the item itself, so it is good only
// while that item stays alive and in place.
const std::vector<DockerListItem>* AKListChildren(const DockerListItem& item) {
  return item.children.empty() ? nullptr : &item.children;
}

}  // namespace app::docker

namespace app::docker::containers {

namespace {

constexpr char kProjectLabel[] = "com.docker.compose.project";

// An exact match on the engine's state word: "paused" or "restarting" counts as not running, for
// the counter as well as for buttons and menus.
bool Running(const DKContainer& c) { return c.state == "running"; }

// An empty optional equals none of these values, so an idle row gives false. Kill and delete are
// left out: delete has its own flag, and kill disables the buttons without a spinner.
bool SpinsStartStop(std::optional<DKContainerAction> busy) {
  return busy == DKContainerAction::kStart || busy == DKContainerAction::kStop ||
         busy == DKContainerAction::kRestart;
}

MenuLine Item(std::string title, MenuAction a, bool enabled, std::string icon = {}) {
  MenuLine l;
  l.item = {std::move(title), std::move(icon), a, enabled};
  return l;
}

// A divider is simply a default line, with an empty title and MenuLine's default index and
// submenu.
MenuLine Divider() { return {}; }

}  // namespace

// The prefixes must stay in step with RowId, which tests for the same strings and cuts them off by
// length.
std::string RowKey(const DockerContainerId& id) {
  switch (id.kind) {
    case DockerContainerId::Kind::kContainer:
      return id.value;
    case DockerContainerId::Kind::kCompose:
      return "compose:" + id.value;
    case DockerContainerId::Kind::kK8sGroup:
      return "k8sGroup:";
    case DockerContainerId::Kind::kSectionLabel:
      break;
  }
  return "sectionLabel:" + id.value;
}

// The numbers are the prefix lengths: "compose:" has 8 characters, "sectionLabel:" has 13. Only
// the leading prefix is cut, so "compose:p:x" gives the project "p:x" with its colon kept.
DockerContainerId RowId(const std::string& key) {
  if (key == "k8sGroup:") return DockerContainerId::K8sGroup();
  if (key.starts_with("compose:")) return DockerContainerId::Compose(key.substr(8));
  if (key.starts_with("sectionLabel:")) return DockerContainerId::SectionLabel(key.substr(13));
  return DockerContainerId::Container(key);
}

bool MatchesSearch(const DKContainer& c, const std::string& query) {
  if (query.empty()) return true;
  if (text::ContainsIgnoringCase(c.id, query) || text::ContainsIgnoringCase(c.image, query) ||
      text::ContainsIgnoringCase(c.imageId, query)) {
    return true;
  }
  for (const std::string& n : c.names) {
    if (text::ContainsIgnoringCase(n, query)) return true;
  }
  return false;
}

ContainersPage BuildContainersPage(const ContainersInputs& in) {
  ContainersPage page;
  // Stands in for a null list. It is static because `all` is a reference and needs an object that
  // outlives the expression.
  static const std::vector<DKContainer> kNone;
  const std::vector<DKContainer>& all = in.containers ? *in.containers : kNone;
  // The matching records are pointed at, not copied: the rows copy each once.
  std::vector<const DKContainer*> kept;
  kept.reserve(all.size());
  for (const DKContainer& c : all) {
    // Counted before the search test, so the subtitle reports all running containers even when the
    // query hides some of them.
    if (Running(c)) page.runningCount++;
    if (MatchesSearch(c, in.searchQuery)) kept.push_back(&c);
  }
  // Grouping comes after the search, so a project's children, and the section it lands in, depend
  // on the records that matched.
  DockerListItems items = buildDockerListItems(kept, in.share);
  if (!items.running.empty()) page.sections.push_back({std::nullopt, std::move(items.running)});
  // With stopped rows switched off this section is dropped, which can leave the page empty
  // although the engine does have containers.
  if (in.showStopped && !items.stopped.empty()) {
    page.sections.push_back({std::string("Stopped"), std::move(items.stopped)});
  }
  const bool search = !in.searchQuery.empty();
  if (page.sections.empty()) {
    page.empty = search ? NoResultsState() : EmptyState{"No Containers", "shippingbox", {}};
    // The hint box shows only while the engine has no container at all. The migration box
    // takes its place for a recent Docker Desktop user whose engine here is still bare (no
    // images and no volumes reported, both lists known); a search never offers it.
    if (all.empty()) {
      // The order of the tests matters: the pointer, then the optional, then the vector. A null
      // pointer or an unreported list ends the chain early and counts as not bare.
      const bool bare = in.images && in.images->has_value() && (*in.images)->empty() &&
                        in.volumes && in.volumes->has_value() && (*in.volumes)->empty();
      page.hintBox = !in.migrationDismissed && in.dockerDesktopRecentlyUsed && bare && !search
                         ? HintBox::kMigration
                         : HintBox::kGettingStarted;
    }
    return page;
  }
  page.subtitle = page.runningCount == 0 ? std::string("None running")
                                         : std::to_string(page.runningCount) + " running";
  // Counts top-level rows over both sections; children of a project are not counted. `only` points
  // into page.sections, which must not change until the overlay test below is done.
  size_t top = 0;
  const DockerListItem* only = nullptr;
  for (const auto& s : page.sections) {
    for (const DockerListItem& it : s.items) {
      if (top == 0) {
        page.firstKey = AKListId(it);
        only = &it;
      }
      top++;
    }
  }
  // `only` is read after top == 1 holds, so it is never null here. The kind is checked before
  // container() is called, which rules out a lone project row. The image must match exactly:
  // "docker/getting-started:latest" does not qualify.
  page.gettingStartedOverlay = top == 1 && only->kind == DockerListItem::Kind::container &&
                               only->container().image == "docker/getting-started";
  return page;
}

ContainerButtons ContainerRowButtons(const DKContainer& c, std::optional<DKContainerAction> busy) {
  ContainerButtons b;
  b.running = Running(c);
  b.link = b.running && c.browserUrl().has_value();
  b.startStopBusy = SpinsStartStop(busy);
  b.deleteBusy = busy == DKContainerAction::kDelete;
  // Whatever action is under way locks the row, including kill, which sets neither of the busy
  // flags above.
  b.disabled = busy.has_value();
  return b;
}

ProjectButtons ProjectRowButtons(const ComposeGroup& g, std::optional<DKContainerAction> busy) {
  ProjectButtons b;
  b.running = g.anyRunning;
  b.startStopBusy = SpinsStartStop(busy);
  b.deleteBusy = busy == DKContainerAction::kDelete;
  // A project that is not full compose stays disabled even when idle, as its menu actions do in
  // ProjectMenu.
  b.disabled = busy.has_value() || !g.isFullCompose;
  return b;
}

std::optional<std::string> ContainerAddress(const DKContainer& c) {
  if (!c.networkSettings) return std::nullopt;
  for (const auto& [name, ep] : c.networkSettings->networks) {
    if (!ep.ipAddress.empty()) return ep.ipAddress;
  }
  return std::nullopt;
}

// The line set follows the record: Start or Stop by state, and Ports and Mounts only when there
// are entries. Other actions that don't apply stay in the menu, disabled.
std::vector<MenuLine> ContainerMenu(const DKContainer& c, std::optional<DKContainerAction> busy,
                                    bool bridgeAllowed) {
  const bool running = Running(c);
  const bool idle = !busy.has_value();
  const bool domain = c.preferredDomain().has_value();
  const bool browsable = c.browserUrl().has_value();
  std::vector<MenuLine> m;
  m.push_back(running ? Item("Stop", MenuAction::kStop, idle)
                      : Item("Start", MenuAction::kStart, idle));
  m.push_back(Item("Restart", MenuAction::kRestart, running && idle));
  m.push_back(Item("Delete", MenuAction::kDelete, idle));
  // Kill stays available while a stop is under way, so a container that is slow to stop can still
  // be forced. Another running action, such as delete, blocks it.
  m.push_back(
      Item("Kill", MenuAction::kKill, running && (idle || busy == DKContainerAction::kStop)));
  m.push_back(Divider());
  m.push_back(Item("Get Info", MenuAction::kGetInfo, true, "terminal"));
  m.push_back(Item("Show Logs", MenuAction::kShowLogs, true, "terminal"));
  m.push_back(Item("Open Terminal", MenuAction::kOpenTerminal, running, "terminal"));
  m.push_back(Item("Open in Browser", MenuAction::kOpenInBrowser,
                   running && browsable && bridgeAllowed, "terminal"));
  m.push_back(Divider());
  if (!c.ports.empty()) {
    MenuLine ports = Item("Ports", MenuAction::kNone, true);
    for (size_t i = 0; i < c.ports.size(); i++) {
      MenuLine p = Item(portLabel(c.ports[i]), MenuAction::kPort, true);
      // The index is the position in c.ports, so whoever handles the choice must look it up in the
      // same, unchanged list.
      p.index = static_cast<int>(i);
      ports.submenu.push_back(std::move(p));
    }
    m.push_back(std::move(ports));
  }
  if (c.ports.empty() && c.mounts.empty()) {
    m.push_back(Item("No Ports or Mounts", MenuAction::kNone, false));
  }
  if (!c.mounts.empty()) {
    MenuLine mounts = Item("Mounts", MenuAction::kNone, true);
    for (size_t i = 0; i < c.mounts.size(); i++) {
      MenuLine p = Item(c.mounts[i].destination, MenuAction::kMount, true);
      p.index = static_cast<int>(i);
      mounts.submenu.push_back(std::move(p));
    }
    m.push_back(std::move(mounts));
  }
  m.push_back(Divider());
  MenuLine copy = Item("Copy", MenuAction::kNone, true);
  copy.submenu.push_back(Item("ID", MenuAction::kCopyId, true, "doc.on.doc"));
  copy.submenu.push_back(Item("Image", MenuAction::kCopyImage, true, "doc.on.doc"));
  copy.submenu.push_back(Item("Command", MenuAction::kCopyCommand, true, "doc.on.doc"));
  copy.submenu.push_back(
      Item("Domain", MenuAction::kCopyDomain, domain && bridgeAllowed, "doc.on.doc"));
  copy.submenu.push_back(
      Item("IP", MenuAction::kCopyIp, ContainerAddress(c).has_value(), "doc.on.doc"));
  m.push_back(std::move(copy));
  return m;
}

// Unlike ContainerMenu, this keeps both Start and Stop and enables at most one of them, by whether
// anything in the project runs.
std::vector<MenuLine> ProjectMenu(const ComposeGroup& g, std::optional<DKContainerAction> busy) {
  const bool idle = !busy.has_value();
  const bool full = g.isFullCompose;
  const bool run = g.anyRunning;
  std::vector<MenuLine> m;
  m.push_back(Item("Start", MenuAction::kStart, idle && full && !run));
  m.push_back(Item("Stop", MenuAction::kStop, idle && full && run));
  m.push_back(Item("Restart", MenuAction::kRestart, idle && full && run));
  m.push_back(Item("Delete", MenuAction::kDelete, idle && full));
  m.push_back(
      Item("Kill", MenuAction::kKill, (idle || busy == DKContainerAction::kStop) && full && run));
  m.push_back(Divider());
  m.push_back(Item("Show Logs", MenuAction::kShowLogs, true));
  m.push_back(Divider());
  m.push_back(Item("Copy Name", MenuAction::kCopyName, true, "doc.on.doc"));
  return m;
}

std::vector<DockerContainerId> ActionTargets(const DockerContainerId& row,
                                             const std::set<std::string>& selection,
                                             const std::optional<std::vector<DKContainer>>& list) {
  if (selection.count(RowKey(row)) == 0) return {row};
  std::vector<DockerContainerId> out;
  // The set iterates in sorted key order, so targets come out by key and not in row order: "a1"
  // before "compose:shop" before "zz".
  for (const std::string& key : selection) {
    DockerContainerId id = RowId(key);
    if (id.kind == DockerContainerId::Kind::kContainer && list) {
      const DKContainer* found = nullptr;
      for (const DKContainer& c : *list) {
        if (c.id == id.value) {
          found = &c;
          break;
        }
      }
      // A container missing from the list, or one without labels, can't be tied to a project and
      // is kept as a target.
      if (found && found->labels) {
        auto it = found->labels->find(kProjectLabel);
        // With "c3" labelled for project "shop" and "compose:shop" also selected, c3 is skipped;
        // otherwise the action would reach it twice, once directly and once through its project.
        if (it != found->labels->end() &&
            selection.count(RowKey(DockerContainerId::Compose(it->second))) > 0) {
          continue;
        }
      }
    }
    out.push_back(std::move(id));
  }
  return out;
}

}  // namespace app::docker::containers
