#include "app/docker/qt/widgets.h"

#include <QFont>
#include <QPainter>
#include <QPixmap>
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
  };
  auto it = kNames.find(symbol);
  if (it != kNames.end() && QIcon::hasThemeIcon(it->second)) return QIcon::fromTheme(it->second);
  return ui::SymbolIcon(symbol);
}

// A symbolic icon drawn in one colour.
void PaintTinted(QPainter* p, const QIcon& icon, const QRect& r, const QColor& color) {
  const qreal dpr = p->device() ? p->device()->devicePixelRatioF() : 1.0;
  QPixmap pm = icon.pixmap(r.size(), dpr);
  if (pm.isNull()) return;
  {
    QPainter t(&pm);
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

}  // namespace app::docker::qt
