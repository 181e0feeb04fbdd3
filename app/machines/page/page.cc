/*
 * Turns container records into plain data for a view: which rows the page shows, and the look,
 * button, menu and texts of one row. The page spec only points at the caller's records, while a
 * row spec holds its own strings. A row is built separately, from its record plus the restarting
 * ids, the busy flag and the VM config. The functions keep no state, so they need no order of
 * calls.
 */
#include "app/machines/page/page.h"

#include "vodu/ids/ids.h"

namespace app::machines {

MachinesPageSpec BuildMachinesPage(const std::optional<std::vector<ContainerRecord>>& machines) {
  MachinesPageSpec out;
  // An absent list differs from an empty one: it keeps the default show value, loading.
  if (!machines) return out;
  for (const ContainerRecord& r : *machines) {
    // The row is the address of an element in the caller's vector, so the spec is valid only while
    // that vector lives and does not reallocate.
    if (!r.builtin) out.rows.push_back(&r);
  }
  // Decided after the filter, so a list holding only a built-in machine gives empty.
  out.show = out.rows.empty() ? MachinesPageShow::empty : MachinesPageShow::list;
  return out;
}

std::optional<std::string> SingleSelection(const std::set<std::string>& listSelection) {
  if (listSelection.empty()) return std::nullopt;
  // The set is sorted, so {"id-b", "id-a"} gives "id-a" whatever the order of selection.
  return *listSelection.begin();
}

MachineRowSpec BuildMachineRow(const ContainerRecord& record,
                               const std::set<std::string>& restartingMachines, bool busy,
                               const std::optional<wire::VmConfig>& config) {
  MachineRowSpec r;
  r.icon = "distro_" + record.image.distro;
  r.name = record.name;
  r.subtitle = record.image.version + ", " + record.image.arch;
  // A restarting id counts as running, so the button stays on Stop even while the record reports
  // stopped.
  r.running = record.isRunning() || restartingMachines.count(record.id) > 0;
  r.opacity = r.running ? 1.0 : 0.5;
  r.busy = busy;
  r.openFilesEnabled = !busy;
  // A machine being created spins without being busy; the menu entries below look at busy, not at
  // this flag.
  r.buttonProgress = busy || record.state == ContainerState::creating;
  if (r.running) {
    r.buttonAction = MachineAction::kStop;
    r.buttonSymbol = "stop.fill";
    r.buttonTooltip = "Stop " + record.name;
  } else {
    r.buttonAction = MachineAction::kStart;
    r.buttonSymbol = "play.fill";
    r.buttonTooltip = "Start " + record.name;
  }
  // While the config is unknown the bridge counts as on.
  const bool bridge = !config || config->networkBridge;
  if (r.running) {
    r.menu.push_back({"Stop", "restart", MachineAction::kStop, !busy, false});
  } else {
    r.menu.push_back({"Start", "restart", MachineAction::kStart, !busy, false});
  }
  r.menu.push_back({"Restart", "restart", MachineAction::kRestart, !busy, false});
  // A default line has an empty title, which marks a divider.
  r.menu.push_back({});
  r.menu.push_back({"Open Terminal", "terminal", MachineAction::kOpenTerminal, true, false});
  r.menu.push_back({"Open Files", "folder", MachineAction::kOpenFiles, true, false});
  r.menu.push_back({});
  r.menu.push_back({"Make Default", "star", MachineAction::kMakeDefault, true, false});
  r.menu.push_back({"Rename", "", MachineAction::kRename, true, false});
  r.menu.push_back({"Delete", "trash", MachineAction::kDelete, !busy, true});
  r.menu.push_back({});
  r.menu.push_back({"Copy Address", "", MachineAction::kCopyAddress, r.running && bridge, false});
  return r;
}

MachineDeleteDialog DeleteConfirmation(const ContainerRecord& record) {
  return {"Delete " + record.name + "?", "Data will be permanently lost.", "Delete"};
}

std::string CopyAddressText(const ContainerRecord& record) {
  return record.name + "." + vodu::ids::kDnsSuffix;
}

}  // namespace app::machines
