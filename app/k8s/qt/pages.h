// File: app/k8s/qt/pages.h
//
// The Kubernetes tabs of the main window as this feature registers them: the pods and services
// pages ("k8s-pods", "k8s-services") and the view of the Kubernetes filter button.
//
//   app::ui::MainWindowEnv env{...};
//   app::k8s::qt::AddPages(env.pages);
//
// Contract: GUI thread only.
#ifndef TAMS_APP_K8S_QT_PAGES_H_
#define TAMS_APP_K8S_QT_PAGES_H_

#include "app/ui/qt/mainwindow.h"

namespace app::k8s::qt {

void AddPages(ui::Pages& pages);

}  // namespace app::k8s::qt

#endif  // TAMS_APP_K8S_QT_PAGES_H_
