/*
 * Builds the tray menu as a tree of MenuItem values from the current state. BuildMenu lays out the
 * sections in order and hands each container, compose project and machine to its own item
 * function, while AddItemsWithOverflow splits long lists between the level itself and a More
 * submenu. The item functions fill a submenu with actions, facts to copy and, for a container, its
 * ports and mounts. Nothing acts while the menu is built: the callbacks keep copies of the data
 * they need and a pointer to the MenuActions object, so that object must outlive the menu.
 */
#include "app/ui/tray/menu.h"

#include <memory>
#include <utility>

namespace app::ui::tray {
namespace {

using docker::DKContainer;
using docker::DockerListItem;
using machines::ContainerRecord;

MenuItem Action(std::string title, Image image, std::function<void()> fn, bool enabled = true,
                std::string key = "") {
  MenuItem it;
  it.title = std::move(title);
  it.image = std::move(image);
  it.action = std::move(fn);
  it.enabled = enabled;
  it.key = std::move(key);
  return it;
}

MenuItem Separator() {
  MenuItem it;
  it.kind = MenuItem::Kind::separator;
  it.enabled = false;
  return it;
}

// A bold line without action.
MenuItem Header(std::string title) {
  MenuItem it;
  it.kind = MenuItem::Kind::header;
  it.title = std::move(title);
  it.enabled = false;
  return it;
}

MenuItem Disabled(std::string title) {
  MenuItem it;
  it.title = std::move(title);
  it.enabled = false;
  return it;
}

// The first kListLimit entries of `first`, then, when there are more or a second list holds
// entries, an entry "More" whose submenu holds the rest of `first`, a separator and (after
// `header`) all of `second`. An entry for which `make` gives nothing still counts.
template <class T, class Make>
void AddItemsWithOverflow(const std::vector<T>& first, const char* header,
                          const std::vector<T>* second, Menu& target, Make make) {
  const size_t n = first.size();
  // With the limit of 5 and seven entries a to g, this loop adds a to e and the later one puts f
  // and g under More.
  for (size_t i = 0; i < n && i < kListLimit; ++i) {
    if (std::optional<MenuItem> it = make(first[i])) target.push_back(std::move(*it));
  }
  // Exactly five entries with nothing in the second list need no More; one entry in the second
  // list is enough to add it, even when `first` is empty.
  if (n <= kListLimit && (second == nullptr || second->empty())) return;
  MenuItem more;
  more.image = Image::Symbol("ellipsis");
  more.accessibleName = "More";
  more.hasSubmenu = true;
  // Starts at the limit, not at zero, so nothing is listed twice; with five or fewer entries the
  // loop does not run and More opens with the separator.
  for (size_t i = kListLimit; i < n; ++i) {
    if (std::optional<MenuItem> it = make(first[i])) more.submenu.push_back(std::move(*it));
  }
  more.submenu.push_back(Separator());
  if (second != nullptr) {
    if (header != nullptr) more.submenu.push_back(Header(header));
    // The second list has no limit of its own: all its entries go into the one submenu.
    for (const T& e : *second) {
      if (std::optional<MenuItem> it = make(e)) more.submenu.push_back(std::move(*it));
    }
  }
  target.push_back(std::move(more));
}

// True while the configuration is unknown, be it a null pointer or an empty optional; only a known
// configuration with networkBridge false turns it off.
bool BridgeOn(const MenuState& st) {
  return st.config == nullptr || !st.config->has_value() || (*st.config)->networkBridge;
}

// Without a tracker nothing counts as busy, so a caller may leave that field of MenuState null.
bool Busy(const MenuState& st, const actiontracker::DockerContainerId& id) {
  return st.tracker != nullptr && st.tracker->ongoingDockerContainerActions.Get(id).has_value();
}

}  // namespace

std::string Prefix(const std::string& s, size_t n) {
  size_t i = 0, chars = 0;
  for (; i < s.size(); ++i) {
    // In UTF-8 a byte of the form 10xxxxxx continues a character and any other byte starts one.
    // Stopping at the start of character n + 1, not right after counting n, keeps all bytes of the
    // last character: for c3 a9 c3 a9 78 and n = 2 the loop stops at i = 4.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
  }
  return s.substr(0, i);
}

MenuItem ContainerItem(const DKContainer& c, bool showDot, bool startIfStopped, const MenuState& st,
                       MenuActions& actions) {
  // The callbacks capture this pointer by value; a captured reference to the local `a` would
  // dangle once the function returns.
  MenuActions* a = &actions;
  // One copy of the record is shared by all callbacks of the entry, so they stay valid after the
  // caller's list changes and do not each copy the whole container.
  auto rec = std::make_shared<const DKContainer>(c);
  // The match is on the exact text, so any other state, such as exited, gets Start and no Restart.
  const bool running = c.state == "running";
  // The short form for a list of stopped containers: choosing the entry starts the container at
  // once, with no submenu to open first.
  if (startIfStopped && !running) {
    return Action(c.displayName(), Image::Symbol("play.fill"),
                  [a, rec] { a->containerAction(DKContainerAction::kStart, *rec); });
  }
  const bool busy = Busy(st, actiontracker::DockerContainerId::Container(c.id));
  // The busy mark takes precedence over the status dot, and showDot matters only while no action
  // is under way.
  MenuItem it = Action(c.displayName(),
                       busy      ? Image::Symbol("circle.dotted")
                       : showDot ? Image::Dot(c.statusDotColor())
                                 : Image::None(),
                       [a] { a->openMainWindow("docker"); });
  it.hasSubmenu = true;
  Menu& sub = it.submenu;
  // Makes the callback for one action, so Stop, Start, Restart and Delete differ only in the value
  // they pass on.
  auto tracked = [a, rec](DKContainerAction act) {
    return [a, rec, act] { a->containerAction(act, *rec); };
  };
  if (running) {
    sub.push_back(
        Action("Stop", Image::Symbol("stop.fill"), tracked(DKContainerAction::kStop), !busy));
  } else {
    sub.push_back(
        Action("Start", Image::Symbol("play.fill"), tracked(DKContainerAction::kStart), !busy));
  }
  if (running) {
    sub.push_back(Action("Restart", Image::Symbol("arrow.clockwise"),
                         tracked(DKContainerAction::kRestart), !busy));
  }
  sub.push_back(
      Action("Delete", Image::Symbol("trash.fill"), tracked(DKContainerAction::kDelete), !busy));
  sub.push_back(Separator());
  sub.push_back(Action("Logs", Image::Symbol("doc.text.magnifyingglass"),
                       [a, rec] { a->openContainerLogs(*rec); }));
  sub.push_back(Action(
      "Terminal", Image::Symbol("terminal"), [a, rec] { a->openContainerTerminal(*rec); },
      running));
  const std::optional<std::string> domain = c.preferredDomain();
  const bool bridge = BridgeOn(st);
  if (bridge) {
    // The URL is taken when the menu is built. The line is enabled only for a running container
    // that has one, and the callback tests it again because the action can be called whatever the
    // enabled flag says.
    sub.push_back(Action(
        "Open in Browser", Image::Symbol("link"),
        [a, url = c.browserUrl()] {
          if (url) a->openUrl(*url);
        },
        running && c.browserUrl().has_value()));
  }
  sub.push_back(Separator());
  // Shows 12 characters but copies the whole id, as the image line below copies the whole name.
  sub.push_back(Action("ID: " + Prefix(c.id, 12), Image::None(), [a, id = c.id] { a->copy(id); }));
  std::string image = "Image: " + Prefix(c.image, 32);
  // A prefix shorter in bytes than the name means that something was cut: 33 letters give 32 and
  // the ellipsis, while exactly 32 get none.
  if (Prefix(c.image, 32).size() < c.image.size()) image += "\u2026";
  sub.push_back(Action(std::move(image), Image::None(), [a, img = c.image] { a->copy(img); }));
  const std::vector<std::string> addrs = c.ipAddresses();
  // The addresses also gate the domain line: a container without an IP address shows neither. With
  // the bridge on the domain is offered, with it off the first IP address.
  if (!addrs.empty()) {
    if (bridge) {
      if (domain) {
        sub.push_back(
            Action("Address: " + *domain, Image::None(), [a, domain] { a->copy(*domain); }));
      }
    } else {
      sub.push_back(
          Action("IP: " + addrs.front(), Image::None(), [a, ip = addrs.front()] { a->copy(ip); }));
    }
  }
  sub.push_back(Separator());
  // Only published ports have an address on this host: a private port alone opens nothing.
  std::vector<docker::DKPort> published;
  for (const docker::DKPort& p : c.ports) {
    if (p.publicPort) published.push_back(p);
  }
  if (!published.empty()) {
    sub.push_back(Header("Ports"));
    // No second list is passed, so More appears only from the sixth published port on.
    AddItemsWithOverflow<docker::DKPort>(
        published, nullptr, nullptr, sub, [a](const docker::DKPort& p) -> std::optional<MenuItem> {
          return Action(docker::portLabel(p), Image::None(), [a, p] { a->openPort(p); });
        });
    sub.push_back(Separator());
  }
  if (!c.mounts.empty()) {
    sub.push_back(Header("Mounts"));
    AddItemsWithOverflow<docker::DKMountPoint>(
        c.mounts, nullptr, nullptr, sub,
        [a](const docker::DKMountPoint& m) -> std::optional<MenuItem> {
          return Action(m.destination, Image::None(), [a, m] { a->openMount(m); });
        });
    sub.push_back(Separator());
  }
  // Tests the published ports rather than c.ports, so a container with private ports alone and no
  // mounts still gets this line.
  if (published.empty() && c.mounts.empty()) sub.push_back(Disabled("No Ports or Mounts"));
  return it;
}

MenuItem ComposeItem(const DockerListItem& item, const MenuState& st, MenuActions& actions) {
  MenuActions* a = &actions;
  const docker::ComposeGroup& g = item.compose;
  std::string project = g.project;
  // A project with no running member becomes a single entry that starts it, like a stopped
  // container in the short form.
  if (!g.anyRunning) {
    return Action(project, Image::Combined("play.fill", "square.stack.3d.up.fill"),
                  [a, project] { a->composeAction(DKContainerAction::kStart, project); });
  }
  const bool busy = Busy(st, actiontracker::DockerContainerId::Compose(project));
  // Stop, Restart and Delete need a full compose project as well as an idle one; Logs below stays
  // enabled in either case.
  const bool enabled = !busy && g.isFullCompose;
  MenuItem it = Action(project, Image::Symbol(busy ? "circle.dotted" : "square.stack.3d.up.fill"),
                       [a] { a->openMainWindow("docker"); });
  it.hasSubmenu = true;
  auto tracked = [a, project](DKContainerAction act) {
    return [a, project, act] { a->composeAction(act, project); };
  };
  Menu& sub = it.submenu;
  sub.push_back(
      Action("Stop", Image::Symbol("stop.fill"), tracked(DKContainerAction::kStop), enabled));
  sub.push_back(Action("Restart", Image::Symbol("arrow.clockwise"),
                       tracked(DKContainerAction::kRestart), enabled));
  sub.push_back(
      Action("Delete", Image::Symbol("trash.fill"), tracked(DKContainerAction::kDelete), enabled));
  sub.push_back(Separator());
  sub.push_back(Action("Logs", Image::Symbol("doc.text.magnifyingglass"),
                       [a, project] { a->openComposeLogs(project); }));
  sub.push_back(Separator());
  sub.push_back(Header("Services"));
  for (const DockerListItem& child : item.children) {
    if (child.kind != DockerListItem::Kind::container) continue;
    // With startIfStopped false, a stopped service inside a running project keeps its full
    // submenu, and the dot tells its state.
    sub.push_back(ContainerItem(child.container(), true, false, st, actions));
  }
  return it;
}

MenuItem MachineItem(const ContainerRecord& m, const MenuState& st, MenuActions& actions) {
  MenuActions* a = &actions;
  // The record is copied because BuildMenu passes elements of a local vector, which is gone by the
  // time a callback runs.
  auto rec = std::make_shared<const ContainerRecord>(m);
  const bool busy = st.tracker != nullptr && st.tracker->ongoingMachineActions.Get(m.id);
  const bool running = m.isRunning();
  MenuItem it = Action(m.name, busy ? Image::Symbol("circle.dotted") : Image::None(),
                       [a, rec] { a->openMachineTerminal(*rec); });
  it.hasSubmenu = true;
  auto tracked = [a, rec](MachineAction act) {
    return [a, rec, act] { a->machineAction(act, *rec); };
  };
  Menu& sub = it.submenu;
  if (running) {
    sub.push_back(Action("Stop", Image::Symbol("stop.fill"), tracked(MachineAction::kStop), !busy));
    sub.push_back(Action("Restart", Image::Symbol("arrow.clockwise"),
                         tracked(MachineAction::kRestart), !busy));
  } else {
    sub.push_back(
        Action("Start", Image::Symbol("play.fill"), tracked(MachineAction::kStart), !busy));
  }
  sub.push_back(Separator());
  if (running) {
    // The address is composed from the name and the domain suffix, not looked up: dev becomes
    // dev.tamsider.internal.
    std::string address = m.name + "." + docker::kContainerDomainSuffix;
    // With the bridge off this line stays visible but disabled, whereas a container swaps its
    // domain for an IP address.
    sub.push_back(Action(
        "Address: " + address, Image::None(), [a, address] { a->copy(address); }, BridgeOn(st)));
  }
  sub.push_back(Separator());
  sub.push_back(Action("Open Terminal", Image::None(), [a, rec] { a->openMachineTerminal(*rec); }));
  sub.push_back(Action("Open Files", Image::None(), [a, rec] { a->openMachineFiles(*rec); }));
  return it;
}

Menu BuildMenu(const MenuState& st, MenuActions& actions) {
  MenuActions* a = &actions;
  Menu menu;
  menu.push_back(Action(
      "Open Tamsider", Image::Symbol("sidebar.leading"), [a] { a->openMainWindow(std::nullopt); },
      true, "n"));
  menu.push_back(Separator());
  if (st.synthetic != VmState::running) {
    // Whatever is neither stopping nor stopped reads as Starting, which covers both spawning and
    // starting.
    const char* what = st.synthetic == VmState::stopping  ? "Stopping"
                       : st.synthetic == VmState::stopped ? "Not Running"
                                                          : "Starting";
    menu.push_back(Header(std::string("Status: ") + what));
    if (st.synthetic == VmState::stopped) {
      menu.push_back(Action(
          "Start", Image::Symbol("play.fill"), [a] { a->startService(); }, true, "s"));
    }
  }
  menu.push_back(Separator());

  // A null pointer or a list that has not arrived leaves the section out; a list that arrived
  // empty still gets the header and "None running".
  if (st.dockerContainers != nullptr && st.dockerContainers->has_value()) {
    menu.push_back(Header("Containers"));
    docker::DockerListItems items = docker::buildDockerListItems(**st.dockerContainers);
    bool anyShown = false;
    for (const DockerListItem& it : items.running) {
      // A k8sGroup gives no entry further down, so a list with nothing else running must still say
      // "None running".
      if (it.kind != DockerListItem::Kind::k8sGroup) anyShown = true;
    }
    if (!anyShown) menu.push_back(Disabled("None running"));
    // Capturing by reference is fine here because `make` is called only inside this call; the
    // callbacks that outlive it are made in ContainerItem and ComposeItem and hold no such
    // references.
    AddItemsWithOverflow<DockerListItem>(items.running, "Stopped", &items.stopped, menu,
                                         [&](const DockerListItem& it) -> std::optional<MenuItem> {
                                           switch (it.kind) {
                                             case DockerListItem::Kind::container:
                                               return ContainerItem(it.container(), false, true, st,
                                                                    actions);
                                             case DockerListItem::Kind::compose:
                                               return ComposeItem(it, st, actions);
                                             default:
                                               // Other kinds get no line but still use up one of
                                               // the five places, since the limit counts entries
                                               // and not lines.
                                               return std::nullopt;
                                           }
                                         });
    menu.push_back(Separator());
  }

  if (st.machines != nullptr && st.machines->has_value()) {
    const std::vector<ContainerRecord>& all = **st.machines;
    bool anyUser = false;
    std::vector<ContainerRecord> shown;
    for (const ContainerRecord& m : all) {
      if (m.builtin) continue;
      // Set before the running check, so a user whose machines are all stopped still sees the
      // section, while one with only built-in machines does not.
      anyUser = true;
      if (m.isRunning()) shown.push_back(m);
    }
    if (anyUser) {
      menu.push_back(Header("Machines"));
      AddItemsWithOverflow<ContainerRecord>(
          shown, nullptr, nullptr, menu, [&](const ContainerRecord& m) -> std::optional<MenuItem> {
            return MachineItem(m, st, actions);
          });
      if (shown.empty()) menu.push_back(Disabled("None running"));
      menu.push_back(Separator());
    }
  }

  // Built by hand rather than with Action because it only opens a submenu: its action stays empty.
  MenuItem help;
  help.title = "Help";
  help.hasSubmenu = true;
  Menu& h = help.submenu;
  // A std::string, so that the lambdas can append a path with +; each captures its own copy.
  const std::string web = kWebsiteUrl;
  h.push_back(
      Action("Documentation", Image::Symbol("book.closed.fill"), [a] { a->openUrl(kDocsUrl); }));
  h.push_back(
      Action("Community", Image::Symbol("message.fill"), [a, web] { a->openUrl(web + "/chat"); }));
  // The mail address goes through openUrl as a mailto link, so no separate mail call is needed.
  h.push_back(Action("Email", Image::Symbol("envelope.fill"),
                     [a] { a->openUrl(std::string("mailto:") + kSupportEmail); }));
  h.push_back(Separator());
  h.push_back(Action("Report Bug", Image::Symbol("exclamationmark.triangle.fill"),
                     [a] { a->openAppUrl("bugreport"); }));
  h.push_back(Action("Request Feature", Image::Symbol("lightbulb.fill"),
                     [a, web] { a->openUrl(web + "/issues/feature"); }));
  h.push_back(Action("Send Feedback", Image::Symbol("paperplane.fill"),
                     [a] { a->openAppUrl("feedback"); }));
  h.push_back(Separator());
  h.push_back(Action(
      "Restart", Image::None(), [a] { a->restartService(); }, true, "r"));
  h.push_back(Action("Upload Diagnostics", Image::None(), [a] { a->openAppUrl("diagreport"); }));
  h.push_back(Separator());
  h.push_back(Action("Check for Updates\u2026", Image::None(), [a] { a->checkForUpdates(); }));
  menu.push_back(std::move(help));
  menu.push_back(Action(
      "Settings\u2026", Image::None(), [a] { a->openSettings(); }, true, ","));
  menu.push_back(Action(
      "Quit", Image::None(), [a] { a->quit(); }, true, "q"));
  return menu;
}

}  // namespace app::ui::tray
