// File: app/main/pages.h
//
// The main window's pages as the application assembles them: every feature's registration
// (app/docker/qt, app/k8s/qt, app/machines/qt) in one set, for each program that opens the
// main window.
//
//   app::ui::MainWindowEnv env{...};
//   env.pages = app::ApplicationPages();
//
// Contract: GUI thread only.
#ifndef TAMS_APP_MAIN_PAGES_H_
#define TAMS_APP_MAIN_PAGES_H_

#include "app/ui/qt/mainwindow.h"

namespace app {

ui::Pages ApplicationPages();

}  // namespace app

#endif  // TAMS_APP_MAIN_PAGES_H_
