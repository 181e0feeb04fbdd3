/*
 * Registers factories for the two Kubernetes tabs and their toolbar filter in the shell's tables;
 * nothing is built until the shell calls one with its environment.
 */
#include "app/k8s/qt/pages.h"

#include "app/k8s/qt/k8spages.h"

namespace app::k8s::qt {

void AddPages(ui::Pages& pages) {
  for (K8sTab tab : {K8sTab::pods, K8sTab::services}) {
    // The lambda outlives this loop, so it copies `tab`. The key must match the tab name kept in
    // the settings.
    pages.page[tab == K8sTab::pods ? "k8s-pods" : "k8s-services"] = [tab](const ui::PageEnv& e) {
      return ui::Page{.widget = new K8sPage({.main = e.main,
                                             .vm = e.vm,
                                             .prefs = e.prefs,
                                             .tracker = e.tracker,
                                             .log = e.log,
                                             .openAppUrl = e.openAppUrl,
                                             .openWebUrl = e.openWebUrl},
                                            tab)};
    };
  }
  pages.filter[ui::ToolbarItemId::k8sFilter] = [](prefs::Store* store, QWidget* parent) {
    return new K8sFilterView(store, parent);
  };
}

}  // namespace app::k8s::qt
