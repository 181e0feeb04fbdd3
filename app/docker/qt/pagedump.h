// File: app/docker/qt/pagedump.h
//
// The Docker pages as the user sees them, as JSON for the programs that drive the window in
// tests (app_ui_live_window's "dump"): which state the page shows, its subtitle, the rows in
// order (sections as "#title", a project's shown children after it), the empty state's texts,
// the selection, and where a pointer finds each row and its buttons, in screen coordinates.
//
//   QJsonObject o = app::docker::qt::DumpContainers(*view);
//
// Contract: GUI thread only.
#ifndef TAMS_APP_DOCKER_QT_PAGEDUMP_H_
#define TAMS_APP_DOCKER_QT_PAGEDUMP_H_

#include <QJsonObject>

namespace app::docker::qt {

class ContainersView;
class ImagesView;
class VolumesView;

QJsonObject DumpContainers(ContainersView& v);
QJsonObject DumpImages(ImagesView& v);
QJsonObject DumpVolumes(VolumesView& v);

}  // namespace app::docker::qt

#endif  // TAMS_APP_DOCKER_QT_PAGEDUMP_H_
