/*
 * Small drawing and widget helpers shared by pages: they choose an icon for a symbol name, paint
 * an icon in a flat colour, and build bold labels and a closable tip frame. The tip takes its
 * title from the headline helper and reports its closing through a callback. Nothing is kept
 * between calls except a constant name table.
 */
#include "app/docker/qt/widgets.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QVBoxLayout>
#include <map>

#include "app/ui/qt/views.h"

namespace app::docker::qt {

// The icons of the rows' buttons, by their freedesktop names; other symbols as every page
// draws them.
QIcon Icon(std::string_view symbol) {
  static const std::map<std::string_view, const char*> kNames = {
      {"trash.fill", "user-trash-symbolic"},
      {"stop.fill", "media-playback-stop-symbolic"},
      {"play.fill", "media-playback-start-symbolic"},
      {"info.circle.fill", "dialog-information-symbolic"},
      {"link", "insert-link-symbolic"},
      {"shippingbox.fill", "package-x-generic-symbolic"},
      {"square.stack.3d.up.fill", "view-grid-symbolic"},
      {"doc.text.magnifyingglass", "edit-find-symbolic"},
      {"questionmark.circle", "help-about-symbolic"},
      {"helm", "system-run-symbolic"},
      {"gear", "emblem-system-symbolic"},
      {"xmark", "window-close-symbolic"},
      {"folder.circle", "folder-symbolic"},
  };
  auto it = kNames.find(symbol);
  // A listed symbol still falls through to the drawn one when the current icon theme lacks its
  // name.
  if (it != kNames.end() && QIcon::hasThemeIcon(it->second)) return QIcon::fromTheme(it->second);
  return ui::SymbolIcon(symbol);
}

// A symbolic icon drawn in one colour.
void PaintTinted(QPainter* p, const QIcon& icon, const QRect& r, const QColor& color) {
  const qreal dpr = p->device() ? p->device()->devicePixelRatioF() : 1.0;
  // The size is in logical pixels: a 16x16 rectangle at ratio 2 asks for up to 32x32 device
  // pixels, which keeps the icon sharp.
  QPixmap pm = icon.pixmap(r.size(), dpr);
  if (pm.isNull()) return;
  {
    QPainter t(&pm);
    // SourceIn keeps the pixmap's alpha and replaces its colour, so only the icon's shape is
    // filled. The inner scope ends this painter before the pixmap is drawn.
    t.setCompositionMode(QPainter::CompositionMode_SourceIn);
    t.fillRect(pm.rect(), color);
  }
  p->drawPixmap(r, pm);
}

QLabel* Headline(const QString& text, QWidget* parent) {
  auto* l = new QLabel(text, parent);
  QFont f = l->font();
  f.setBold(true);
  l->setFont(f);
  return l;
}

QFrame* MakeTip(QWidget* parent, const QString& objectName, const QPixmap& icon,
                const QString& title, QLabel* body, std::function<void()> closed) {
  auto* tip = new QFrame(parent);
  tip->setObjectName(objectName);
  tip->setFrameShape(QFrame::StyledPanel);
  tip->setAutoFillBackground(true);
  auto* h = new QHBoxLayout(tip);
  h->setContentsMargins(20, 20, 20, 20);
  auto* pic = new QLabel(tip);
  pic->setPixmap(icon);
  h->addWidget(pic);
  h->addSpacing(4);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(Headline(title, tip));
  // The tip owns the body from here on and deletes it with itself.
  body->setParent(tip);
  texts->addWidget(body);
  h->addLayout(texts);
  auto* close = new QPushButton("\u00d7", tip);
  close->setObjectName("tipClose");
  close->setFlat(true);
  close->setFixedSize(20, 20);
  // The tip is the connection's context, so the captured pointer cannot outlive it. Closing only
  // hides the frame, and an empty callback is allowed.
  QObject::connect(close, &QPushButton::clicked, tip, [tip, closed = std::move(closed)] {
    tip->hide();
    if (closed) closed();
  });
  h->addWidget(close, 0, Qt::AlignTop);
  return tip;
}

}  // namespace app::docker::qt
