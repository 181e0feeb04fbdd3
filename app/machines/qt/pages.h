// File: app/machines/qt/pages.h
//
// The machines' tabs of the main window as this feature registers them: the machines page
// ("machines"), the Commands page ("cli") and the New Machine sheet.
//
//   app::ui::MainWindowEnv env{...};
//   app::machines::qt::AddPages(env.pages);
//
// Contract: GUI thread only.
#ifndef TAMS_APP_MACHINES_QT_PAGES_H_
#define TAMS_APP_MACHINES_QT_PAGES_H_

#include "app/ui/qt/mainwindow.h"

namespace app::machines::qt {

void AddPages(ui::Pages& pages);

}  // namespace app::machines::qt

#endif  // TAMS_APP_MACHINES_QT_PAGES_H_
