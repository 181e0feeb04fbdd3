/*
 * Registers factories for the machines page, the commands page and the New Machine sheet. Each
 * call makes a new widget; the machines page is given no tracker here, so it keeps its own.
 */
#include "app/machines/qt/pages.h"

#include "app/machines/qt/commandspage.h"
#include "app/machines/qt/machinespage.h"

namespace app::machines::qt {

void AddPages(ui::Pages& pages) {
  pages.page["machines"] = [](const ui::PageEnv& e) {
    return ui::Page{.widget = new MachinesPage(
                        {.main = e.main, .vm = e.vm, .selectTab = e.selectTab, .log = e.log})};
  };
  pages.page["cli"] = [](const ui::PageEnv& e) {
    return ui::Page{.widget = new CommandsPage(e.main, e.vm)};
  };
  pages.newMachineSheet = [](exec::Executor* main, vm::VmViewModel* vm, QWidget* parent) {
    return new NewMachineSheet(main, vm, parent);
  };
}

}  // namespace app::machines::qt
