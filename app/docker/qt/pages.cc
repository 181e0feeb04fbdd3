/*
 * Fills the main window's page registry with factories for the Docker pages and the filter view.
 * Each factory runs when the window calls it, and copies the members its page needs from the
 * window's environment into a new view.
 */
#include "app/docker/qt/pages.h"

#include "app/docker/qt/containersview.h"
#include "app/docker/qt/imagesview.h"
#include "app/docker/qt/volumesview.h"

namespace app::docker::qt {

void AddPages(ui::Pages& pages) {
  pages.page["docker"] = [](const ui::PageEnv& e) {
    auto* view = new ContainersView({.main = e.main,
                                     .vm = e.vm,
                                     .tracker = e.tracker,
                                     .prefs = e.prefs,
                                     .homeDir = e.homeDir,
                                     .log = e.log,
                                     .openAppUrl = e.openAppUrl,
                                     .openWebUrl = e.openWebUrl,
                                     .openFolder = e.openFolder});
    // The window gets the list itself for the routed selection, and a render callback. The
    // callback holds a plain pointer to the view, so it must not be called after the widget is
    // destroyed.
    return ui::Page{
        .widget = view, .containers = view->list(), .render = [view] { view->render(); }};
  };
  pages.page["docker-images"] = [](const ui::PageEnv& e) {
    return ui::Page{.widget = new ImagesView({.main = e.main,
                                              .vm = e.vm,
                                              .tracker = e.tracker,
                                              .prefs = e.prefs,
                                              .homeDir = e.homeDir,
                                              .log = e.log,
                                              .openFolder = e.openFolder})};
  };
  pages.page["docker-volumes"] = [](const ui::PageEnv& e) {
    // The volumes page reads neither the preferences nor the URL openers, so they are not passed.
    // Like the images page, it leaves the list and the render callback of ui::Page unset and
    // relies on its own updates.
    return ui::Page{.widget = new VolumesView({.main = e.main,
                                               .vm = e.vm,
                                               .tracker = e.tracker,
                                               .homeDir = e.homeDir,
                                               .log = e.log,
                                               .openFolder = e.openFolder})};
  };
  pages.filter[ui::ToolbarItemId::dockerFilter] = [](prefs::Store* store, QWidget* parent) {
    return new DockerFilterView(store, parent);
  };
}

}  // namespace app::docker::qt
