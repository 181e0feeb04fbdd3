// File: app/docker/qt/pages.h
//
// The Docker tabs of the main window as this feature registers them: the containers page
// ("docker", whose list takes the URL-routed selection), the images and volumes pages, and the
// view of the Docker filter button.
//
//   app::ui::MainWindowEnv env{...};
//   app::docker::qt::AddPages(env.pages);
//
// Contract: GUI thread only.
#ifndef TAMS_APP_DOCKER_QT_PAGES_H_
#define TAMS_APP_DOCKER_QT_PAGES_H_

#include "app/ui/qt/mainwindow.h"

namespace app::docker::qt {

void AddPages(ui::Pages& pages);

}  // namespace app::docker::qt

#endif  // TAMS_APP_DOCKER_QT_PAGES_H_
