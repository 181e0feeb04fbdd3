// File: app/machines/page/page.h
//
// The Linux machines page and its rows as plain data: "Loading" until the first machine list,
// the list of the user's machines (the built-in Docker machine never shows), or the empty state
// with "New Machine" and the pointer to the containers; and for each row its look, buttons,
// context menu, delete confirmation and the address it copies.
//
//   MachinesPageSpec page = BuildMachinesPage(*vm.containers);
//   MachineRowSpec row = BuildMachineRow(record, *vm.restartingMachines,
//                                        tracker.ongoingMachineActions.Get(record.id).has_value(),
//                                        *vm.config);
//
// Thread safety: pure functions.
#ifndef TAMS_APP_MACHINES_PAGE_PAGE_H_
#define TAMS_APP_MACHINES_PAGE_PAGE_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/state/machines/machines.h"
#include "app/state/wire/wire.h"

namespace app::machines {

enum class MachinesPageShow : uint8_t { loading, list, empty };
struct MachinesPageSpec {
  MachinesPageShow show = MachinesPageShow::loading;
  std::vector<const ContainerRecord*> rows;  // the list's order, built-in machines left out
};
MachinesPageSpec BuildMachinesPage(const std::optional<std::vector<ContainerRecord>>& machines);

// The page's texts.
inline constexpr char kMachinesTitle[] = "Machines";
inline constexpr char kEmptyTitle[] = "No Linux machines";
inline constexpr char kEmptySymbol[] = "desktopcomputer";
inline constexpr char kNewMachineLabel[] = "New Machine";
inline constexpr char kDockerBoxTitle[] = "Looking for Docker?";
inline constexpr char kDockerBoxText[] = "You don\xE2\x80\x99t need a Linux machine.";
inline constexpr char kGoToContainersLabel[] = "Go to Containers";
inline constexpr char kContainersTab[] = "docker";  // stored in root_selectedTab

// The single selection: the first of the list's selection set, or none.
std::optional<std::string> SingleSelection(const std::set<std::string>& listSelection);

enum class MachineAction : uint8_t {
  kNone,
  kStart,
  kStop,
  kRestart,
  kOpenTerminal,
  kOpenFiles,
  kMakeDefault,
  kRename,
  kDelete,
  kCopyAddress,
};

struct MachineMenuLine {
  std::string title;  // empty: a divider
  std::string systemImage;
  MachineAction action = MachineAction::kNone;
  bool enabled = true;
  bool destructive = false;
  bool operator==(const MachineMenuLine&) const = default;
};

struct MachineRowSpec {
  std::string icon;  // "distro_" + the image's distribution
  std::string name;
  std::string subtitle;  // "bookworm, amd64"
  double opacity = 1.0;  // 0.5 while not running
  bool running = false;  // running, stopping, or being restarted
  bool busy = false;     // a tracked action runs
  bool openFilesEnabled = true;
  // The start-or-stop button.
  MachineAction buttonAction = MachineAction::kStart;
  std::string buttonSymbol;     // "play.fill" or "stop.fill"
  std::string buttonTooltip;    // "Start m1" or "Stop m1"
  bool buttonProgress = false;  // spinner instead of the symbol, and disabled
  std::vector<MachineMenuLine> menu;
};
MachineRowSpec BuildMachineRow(const ContainerRecord& record,
                               const std::set<std::string>& restartingMachines, bool busy,
                               const std::optional<wire::VmConfig>& config);

struct MachineDeleteDialog {
  std::string title;    // "Delete m1?"
  std::string message;  // "Data will be permanently lost."
  std::string button;   // "Delete", destructive
  bool operator==(const MachineDeleteDialog&) const = default;
};
MachineDeleteDialog DeleteConfirmation(const ContainerRecord& record);

// The machine's name under the domain the service's DNS answers for.
std::string CopyAddressText(const ContainerRecord& record);

}  // namespace app::machines

#endif  // TAMS_APP_MACHINES_PAGE_PAGE_H_
