// File: app/docker/qt/widgets.h
//
// What the Docker pages draw alike: the buttons' icons, a symbolic icon in one colour, a bold
// headline, and the one-time tip of a page's first row.
//
// Contract: GUI thread only.
#ifndef TAMS_APP_DOCKER_QT_WIDGETS_H_
#define TAMS_APP_DOCKER_QT_WIDGETS_H_

#include <QColor>
#include <QIcon>
#include <QLabel>
#include <QRect>
#include <functional>
#include <string_view>

class QFrame;
class QPainter;

namespace app::docker::qt {

// The row buttons' icons by their freedesktop names; other symbols as every page draws them.
QIcon Icon(std::string_view symbol);
void PaintTinted(QPainter* p, const QIcon& icon, const QRect& r, const QColor& color);
QLabel* Headline(const QString& text, QWidget* parent);

// A first-row tip: an icon, a bold title over a text (plain or with a link), and a close button
// in its top corner that hides the tip and calls `closed`. Placed by the caller.
QFrame* MakeTip(QWidget* parent, const QString& objectName, const QPixmap& icon,
                const QString& title, QLabel* body, std::function<void()> closed);

}  // namespace app::docker::qt

#endif  // TAMS_APP_DOCKER_QT_WIDGETS_H_
