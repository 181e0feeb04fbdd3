// File: app/ui/tray/actions.h
//
// The tray menu's tracked actions: the object's busy mark is set in the action tracker, the view
// model's operation runs, the mark is taken back (also after a failure), so every view that
// reads the tracker shows the container, project or machine busy for the whole call.
//
//   RunContainerAction(vm, tracker, DKContainerAction::kStop, id).Detach();
//
// A container action's failure goes to the view model's error funnel as
// dockerContainerActionError with the action's name; a machine restart's as
// containerRestartError; compose actions and the other machine actions report their own.
//
// Contract: main thread only; `vm` and `tracker` outlive the tasks.
#ifndef TAMS_APP_UI_TRAY_ACTIONS_H_
#define TAMS_APP_UI_TRAY_ACTIONS_H_

#include <string>

#include "app/shell/actiontracker/actiontracker.h"
#include "app/shell/exec/task.h"
#include "app/state/machines/machines.h"
#include "app/state/vm/vm.h"

namespace app::ui::tray {

// start, stop, restart or delete of one container by id.
exec::Task<void> RunContainerAction(vm::VmViewModel& vm, actiontracker::ActionTracker& tracker,
                                    actiontracker::DKContainerAction action, std::string id);
// start, stop, restart (docker-compose <action>) or delete of one project by name.
exec::Task<void> RunComposeAction(vm::VmViewModel& vm, actiontracker::ActionTracker& tracker,
                                  actiontracker::DKContainerAction action, std::string project);
// start, stop or restart of one Linux machine.
exec::Task<void> RunMachineAction(vm::VmViewModel& vm, actiontracker::ActionTracker& tracker,
                                  actiontracker::MachineAction action,
                                  machines::ContainerRecord machine);

}  // namespace app::ui::tray

#endif  // TAMS_APP_UI_TRAY_ACTIONS_H_
