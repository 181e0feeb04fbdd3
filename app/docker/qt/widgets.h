// File: app/docker/qt/widgets.h
//
// What the Docker pages draw alike: the buttons' icons, a symbolic icon in one colour, a bold
// headline.
//
// Contract: GUI thread only.
#ifndef TAMS_APP_DOCKER_QT_WIDGETS_H_
#define TAMS_APP_DOCKER_QT_WIDGETS_H_

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QRect>
#include <string_view>

class QPainter;

namespace app::docker::qt {

// The row buttons' icons by their freedesktop names; other symbols as every page draws them.
QIcon Icon(std::string_view symbol);
void PaintTinted(QPainter* p, const QIcon& icon, const QRect& r, const QColor& color);
QLabel* Headline(const QString& text, QWidget* parent);

}  // namespace app::docker::qt

#endif  // TAMS_APP_DOCKER_QT_WIDGETS_H_
