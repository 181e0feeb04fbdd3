/*
 * Supplies the icon lookups, colours, folder and web openers and small widgets that pages are
 * built from. A symbol is looked up first in the icon theme and then in the bundled resources, so
 * EnsureIconTheme has to run before icons are requested. The widgets share one pattern: an event
 * or setter changes a member, and a repaint, refresh or page switch derives what is visible from
 * it. Child widgets, timers and animations get a Qt parent that deletes them, while the D-Bus
 * watcher in OpenFolder has none and deletes itself.
 */
#include "app/ui/qt/views.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSequentialAnimationGroup>
#include <QStyle>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>

#include "app/shell/process/process.h"
#include "app/state/catalogue/catalogue.h"

// The bundled icons live in this static library: their resource must be registered by hand.
static void InitBundledIcons() { Q_INIT_RESOURCE(icons); }

namespace app::ui {

void EnsureIconTheme() {
  // The comma expression runs the registration for its effect and yields true, so the
  // initialisation of the static makes it happen once however often the function is called.
  static const bool once = (InitBundledIcons(), true);
  (void)once;
  const QString t = QIcon::themeName();
  // An empty name and hicolor, the freedesktop fallback theme, both count as no choice; another
  // theme name is left in place.
  if (t.isEmpty() || t == "hicolor") QIcon::setThemeName("Adwaita");
}

// A theme icon wins over the bundled SVG of the same name, and a symbol without a theme name gives
// a null icon. The name is passed with its length because a string_view need not end in a null
// byte.
QIcon SymbolIcon(std::string_view symbol) {
  const QString name = QString::fromUtf8(ThemeIconName(symbol).data(),
                                         static_cast<int>(ThemeIconName(symbol).size()));
  const QString bundled = ":/tams/icons/" + name + ".svg";
  if (name.isEmpty()) return QIcon();
  if (QIcon::hasThemeIcon(name)) return QIcon::fromTheme(name);
  return QIcon(bundled);
}

QIcon AppIcon() {
  // Built on the first call and then shared; copies of a QIcon are cheap because Qt shares their
  // data.
  static const QIcon icon(":/tams/app/dev.tamsider.app.svg");
  return icon;
}

// Results are kept for the life of the process, one entry per distinct image name, including the
// fallback icon. A later theme change therefore does not pick another fallback for a name already
// seen. std::less<> lets the map be searched with a string_view without building a std::string.
QIcon DistroIcon(std::string_view image) {
  static std::map<std::string, QIcon, std::less<>> cache;
  if (auto it = cache.find(image); it != cache.end()) return it->second;
  QIcon icon;
  if (std::optional<catalogue::Badge> b = catalogue::BadgeOfImage(image)) {
    // Drawing each size separately keeps the letters sharp, where scaling a single pixmap would
    // blur them.
    for (int size : {16, 32, 64}) {
      QPixmap px(size, size);
      px.fill(Qt::transparent);
      QPainter p(&px);
      p.setRenderHint(QPainter::Antialiasing);
      p.setPen(Qt::NoPen);
      p.setBrush(QColor::fromRgb(b->rgb));
      // The half-pixel inset keeps the antialiased rim inside the pixmap: at size 16 the disc
      // spans 0.5 to 15.5.
      p.drawEllipse(QRectF(0.5, 0.5, size - 1, size - 1));
      QFont f = p.font();
      f.setBold(true);
      // Integer arithmetic takes three fifths of the size for one letter and two fifths for more:
      // 9 or 6 pixels at size 16, 38 or 25 at size 64.
      f.setPixelSize(std::max(6, size * (b->letters.size() > 1 ? 2 : 3) / 5));
      p.setFont(f);
      p.setPen(Qt::white);
      p.drawText(QRect(0, 0, size, size), Qt::AlignCenter,
                 QString::fromUtf8(b->letters.data(), static_cast<int>(b->letters.size())));
      // Painting has to end before the pixmap is handed to the icon, which takes a copy.
      p.end();
      icon.addPixmap(px);
    }
  } else {
    icon = QIcon::fromTheme("computer-symbolic", QIcon::fromTheme("computer"));
  }
  cache.emplace(std::string(image), icon);
  return icon;
}

// Clearing first makes a repeated call refill the list instead of doubling it. An unavailable
// entry changes only its looks and stays selectable, so the caller still has to check the chosen
// Distro.
void FillDistroPicker(QComboBox* picker) {
  picker->clear();
  for (catalogue::Distro d : catalogue::AllDistros()) {
    const std::string_view name = catalogue::DisplayName(d);
    picker->addItem(DistroIcon(catalogue::ImageName(d)),
                    QString::fromUtf8(name.data(), static_cast<int>(name.size())),
                    static_cast<int>(d));
    if (!catalogue::Available(d)) {
      const int i = picker->count() - 1;
      const std::string_view why = catalogue::UnavailableReason(d);
      picker->setItemData(i, QString::fromUtf8(why.data(), static_cast<int>(why.size())),
                          Qt::ToolTipRole);
      // This stores the colour of the moment, so a later palette change needs the picker filled
      // again.
      picker->setItemData(i, picker->palette().color(QPalette::Disabled, QPalette::Text),
                          Qt::ForegroundRole);
    }
  }
}

AppIconView::AppIconView(QWidget* parent) : QLabel(parent), delay_(new QTimer(this)) {
  setObjectName("appIcon");
  setFixedSize(150, 150);
  setAlignment(Qt::AlignCenter);
  // paintHue reads the rows as QRgb with plain alpha, which Format_ARGB32 guarantees; a
  // premultiplied format would distort the colours of half-transparent pixels. base_ is never
  // rotated itself, so rounding errors do not add up from frame to frame.
  base_ = AppIcon().pixmap(150, 150).toImage().convertToFormat(QImage::Format_ARGB32);
  setPixmap(QPixmap::fromImage(base_));
  delay_->setSingleShot(true);
  delay_->setInterval(1000);
  connect(delay_, &QTimer::timeout, this, [this] {
    // Linear to -360 over 30 s, then back, reversing on every repeat.
    auto* group = new QSequentialAnimationGroup(this);
    // Two legs of 30 s make a 60 s cycle. At the turning point -360 degrees shows the same colours
    // as 0, so only the direction changes.
    for (auto [from, to] : {std::pair{0.0, -360.0}, std::pair{-360.0, 0.0}}) {
      auto* a = new QVariantAnimation(group);
      a->setStartValue(from);
      a->setEndValue(to);
      a->setDuration(30000);
      connect(a, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        // hue_ keeps the fraction for hueRotation(), while painting gets the nearest whole degree:
        // -12.6 paints as -13.
        hue_ = v.toDouble();
        paintHue(static_cast<int>(std::lround(hue_)));
      });
      group->addAnimation(a);
    }
    group->setLoopCount(-1);
    anim_ = group;
    group->start();
  });
}

AppIconView::~AppIconView() = default;

// Still false during the one-second delay, because the group is created only when the timer fires.
bool AppIconView::running() const { return anim_ != nullptr; }

// Stopping first discards an earlier run, so a second call restarts the delay and two groups never
// write hue_ at once.
void AppIconView::start() {
  stop();
  delay_->start();
}

void AppIconView::stop() {
  delay_->stop();
  if (anim_ != nullptr) {
    // deleteLater takes effect only back in the event loop, so the group is stopped first to keep
    // it from changing hue_ after the reset below.
    anim_->stop();
    anim_->deleteLater();
    anim_ = nullptr;
  }
  hue_ = 0;
  paintHue(0);
}

void AppIconView::paintHue(int degrees) {
  // Several animation ticks fall within one degree, and this skips the pixel loop for them. shown_
  // starts at 0, which matches the unrotated pixmap set by the constructor.
  if (degrees == shown_) return;
  shown_ = degrees;
  // The copy shares its pixels with base_ until scanLine, which detaches it, so writing to out
  // leaves base_ intact.
  QImage out = base_;
  if (degrees % 360 != 0) {
    for (int y = 0; y < out.height(); ++y) {
      auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
      for (int x = 0; x < out.width(); ++x) {
        if (qAlpha(line[x]) == 0) continue;
        QColor c = QColor::fromRgba(line[x]);
        const int h = c.hsvHue();
        if (h < 0) continue;  // white and greys keep their colour
        // The remainder of a negative number is negative in C++, hence the second step: hue 30
        // turned by -90 gives -60, then 300. setHsv needs a hue from 0 to 359.
        c.setHsv(((h + degrees) % 360 + 360) % 360, c.hsvSaturation(), c.value(), c.alpha());
        line[x] = c.rgba();
      }
    }
  }
  setPixmap(QPixmap::fromImage(out));
}

QColor PaletteQColor(PaletteColor c) {
  switch (c) {
    case PaletteColor::green:
      return QColor(0x34, 0xc7, 0x59);
    case PaletteColor::blue:
      return QColor(0x00, 0x7a, 0xff);
    case PaletteColor::brown:
      return QColor(0xa2, 0x84, 0x5e);
    case PaletteColor::purple:
      return QColor(0xaf, 0x52, 0xde);
    case PaletteColor::gray:
      return QColor(0x8e, 0x8e, 0x93);
    case PaletteColor::teal:
      return QColor(0x30, 0xb0, 0xc7);
    case PaletteColor::indigo:
      return QColor(0x58, 0x56, 0xd6);
    case PaletteColor::mint:
      return QColor(0x00, 0xc7, 0xbe);
  }
  // Reached only by a value outside the cases above; with no default label, a compiler can warn
  // about an enumerator that lacks a case.
  return QColor(Qt::gray);
}

// Returns without waiting for the file manager. log may run before the return, when there is no
// session bus, or later from the event loop, so whatever it captures has to live until the call is
// answered or times out.
void OpenFolder(const std::string& folder, std::function<void(const std::string&)> log) {
  const QString path = QString::fromStdString(folder);
  QDBusMessage m = QDBusMessage::createMethodCall("org.freedesktop.FileManager1",
                                                  "/org/freedesktop/FileManager1",
                                                  "org.freedesktop.FileManager1", "ShowFolders");
  m << QStringList{QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded)} << QString();
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Captures by value, since it can run after OpenFolder has returned. An empty log is allowed.
  auto fallback = [path, log] {
    if (!shell::process::startDetached({"xdg-open", path.toStdString()}) && log) {
      log("cannot open folder " + path.toStdString());
    }
  };
  if (!bus.isConnected()) {
    fallback();
    return;
  }
  // No answer within 5000 ms counts as an error and leads to xdg-open as well.
  auto* w = new QDBusPendingCallWatcher(bus.asyncCall(m, 5000));
  QObject::connect(w, &QDBusPendingCallWatcher::finished, [w, fallback](QDBusPendingCallWatcher*) {
    if (w->isError()) fallback();
    // The watcher is still emitting its signal here, so it must not be deleted at once.
    w->deleteLater();
  });
}

void OpenWebUrl(const std::string& url) {
  QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
}

// ---- ContentUnavailableView ----

ContentUnavailableView::ContentUnavailableView(std::string title, std::optional<std::string> symbol,
                                               std::optional<std::string> desc, QWidget* parent)
    : QWidget(parent) {
  auto* v = new QVBoxLayout(this);
  v->setSpacing(0);
  v->setContentsMargins(0, 0, 0, 0);
  // The disabled text colour gives the muted look while the view itself stays enabled; the icon
  // uses the Disabled mode to match.
  const QColor secondary = palette().color(QPalette::Disabled, QPalette::WindowText);
  if (symbol) {
    auto* img = new QLabel(this);
    img->setObjectName("symbol");
    QIcon icon = SymbolIcon(*symbol);
    img->setPixmap(icon.pixmap(QSize(48, 48), QIcon::Disabled));
    img->setAlignment(Qt::AlignHCenter);
    v->addWidget(img, 0, Qt::AlignHCenter);
    v->addSpacing(24);
  }
  title_ = new QLabel(QString::fromStdString(title), this);
  title_->setObjectName("title");
  QFont f = title_->font();
  f.setPointSizeF(f.pointSizeF() * 2.1);
  f.setWeight(QFont::DemiBold);
  title_->setFont(f);
  QPalette pal = title_->palette();
  pal.setColor(QPalette::WindowText, secondary);
  title_->setPalette(pal);
  v->addWidget(title_, 0, Qt::AlignHCenter);
  if (desc) {
    v->addSpacing(16);
    auto* d = new QLabel(QString::fromStdString(*desc), this);
    d->setObjectName("desc");
    d->setPalette(pal);
    v->addWidget(d, 0, Qt::AlignHCenter);
  }
  // Maximum stops the view from growing beyond its size hint, so a surrounding layout can centre
  // it as one compact block.
  setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Maximum);
}

// ---- Spinner ----

Spinner::Spinner(int size, QWidget* parent) : QWidget(parent), size_(size) {
  setFixedSize(size, size);
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke is centred on the rectangle's edge, so insetting by a full pen width leaves half a
  // pen free around it. Size 28 gives a 2.8 pen and a ring from 2.8 to 25.2; size 18 would give
  // 1.8 and is raised to 2.
  const double pen = std::max(2.0, size_ / 10.0);
  QRectF r(pen, pen, size_ - 2 * pen, size_ - 2 * pen);
  QColor c = palette().color(QPalette::WindowText);
  c.setAlphaF(0.2);
  p.setPen(QPen(c, pen));
  p.drawEllipse(r);
  c.setAlphaF(0.8);
  p.setPen(QPen(c, pen, Qt::SolidLine, Qt::RoundCap));
  // Qt counts arc angles in sixteenths of a degree, counter-clockwise, so the minus sign makes the
  // quarter arc turn clockwise as angle_ grows: 30 degrees starts at -480 and spans 1440.
  p.drawArc(r, -angle_ * 16, 90 * 16);
}

// Twelve steps of 30 degrees at 80 ms each make one turn in 960 ms.
void Spinner::timerEvent(QTimerEvent*) {
  angle_ = (angle_ + 30) % 360;
  update();
}

void Spinner::showEvent(QShowEvent*) {
  // The timer runs only while the spinner is shown, and 0 means there is none. The guard prevents
  // a second timer, whose id would overwrite the first and leave that one impossible to stop.
  if (!timer_) timer_ = startTimer(80);
}

void Spinner::hideEvent(QHideEvent*) {
  if (timer_) killTimer(timer_);
  timer_ = 0;
}

// ---- CtaButton ----

CtaButton::CtaButton(const QString& label, std::function<void()> action, QWidget* parent)
    : QPushButton(label, parent), anim_(new QVariantAnimation(this)) {
  setFlat(true);
  setCursor(Qt::ArrowCursor);
  setShortcut(QKeySequence(Qt::Key_Return));
  QFont f = font();
  f.setPointSizeF(f.pointSizeF() * 1.25);
  f.setWeight(QFont::Medium);
  setFont(f);
  const QFontMetrics fm(f);
  // Leaves 16 pixels at each side of the label and 8 above and below. It is measured once, so a
  // longer text set later does not widen the minimum.
  setMinimumSize(fm.horizontalAdvance(label) + 32, fm.height() + 16);
  anim_->setDuration(140);
  connect(anim_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
    hover_ = v.toDouble();
    update();
  });
  // action is called without a test, so it must not be empty: calling an empty std::function
  // throws.
  connect(this, &QPushButton::clicked, this, [action] { action(); });
}

// Starting from the current hover_ avoids a jump when the pointer turns back midway. Start and end
// are both doubles because QVariantAnimation interpolates only between values of the same type.
void CtaButton::animateTo(double v) {
  anim_->stop();
  anim_->setStartValue(hover_);
  anim_->setEndValue(v);
  anim_->start();
}

void CtaButton::enterEvent(QEnterEvent* e) {
  animateTo(1);
  QPushButton::enterEvent(e);
}

void CtaButton::leaveEvent(QEvent* e) {
  animateTo(0);
  QPushButton::leaveEvent(e);
}

// The base class is not called, so the style draws nothing: a further look, such as a pressed
// state, has to be painted here.
void CtaButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QPainterPath path;
  path.addRoundedRect(r, 8, 8);
  // The Active group keeps the fill in the accent colour even when the window is inactive.
  p.fillPath(path, palette().color(QPalette::Active, QPalette::Highlight));
  const QColor text = palette().color(QPalette::WindowText);
  const bool light = palette().color(QPalette::Window).lightness() > 128;
  const bool key = window() && window()->isActiveWindow();
  QColor border = text;
  // The border's opacity runs from 0.10 at rest to 0.25 under the pointer, with 0.175 halfway.
  border.setAlphaF(0.1 + 0.15 * hover_);
  p.setPen(QPen(border, 1));
  p.drawPath(path);
  // White text is used only with a light palette in the active window; otherwise the palette's
  // text colour applies.
  p.setPen(light && key ? QColor(Qt::white) : text);
  p.setFont(font());
  p.drawText(rect(), Qt::AlignCenter, this->text());
}

// ---- ProgressIconButton ----

ProgressIconButton::ProgressIconButton(std::string symbol, std::function<void()> action,
                                       QWidget* parent)
    : QToolButton(parent), symbol_(std::move(symbol)), spinner_(new Spinner(18, this)) {
  setAutoRaise(true);
  setMaximumSize(24, 24);
  setIconSize(QSize(16, 16));
  // Centres the 18-pixel spinner in the 24-pixel button: (24 - 18) / 2 = 3.
  spinner_->move(3, 3);
  spinner_->hide();
  connect(this, &QToolButton::clicked, this, [action] { action(); });
  refresh();
}

void ProgressIconButton::setActionInProgress(bool inProgress) {
  inProgress_ = inProgress;
  refresh();
}

void ProgressIconButton::setCallerEnabled(bool enabled) {
  callerEnabled_ = enabled;
  refresh();
}

// Derives icon, spinner and enabled state from the two flags together, so the setters may be
// called in either order. A caller's disable made during an action still holds once the action
// ends, and a busy button takes no second click.
void ProgressIconButton::refresh() {
  setIcon(inProgress_ ? QIcon() : SymbolIcon(symbol_));
  spinner_->setVisible(inProgress_);
  setEnabled(callerEnabled_ && !inProgress_);
}

// ---- CustomLink ----

CustomLink::CustomLink(const QString& text, std::function<void()> onClick, QWidget* parent)
    : QLabel(text, parent), onClick_(std::move(onClick)) {
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, QColor(0x00, 0x7a, 0xff));
  setPalette(pal);
  setCursor(Qt::PointingHandCursor);
  // Keeps the label at its text's size, so empty space beside the words is not clickable.
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void CustomLink::mouseReleaseEvent(QMouseEvent* e) {
  // Releasing outside the label cancels the click. The handler runs before the base class sees the
  // event, so it must not delete the link directly.
  if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && onClick_) {
    onClick_();
  }
  QLabel::mouseReleaseEvent(e);
}

// ---- CopyableText ----

CopyableText::CopyableText(QWidget* content, QString copyAs, QWidget* parent)
    : QWidget(parent), copyAs_(std::move(copyAs)), icon_(new QLabel(this)) {
  auto* h = new QHBoxLayout(this);
  h->setContentsMargins(0, 0, 0, 0);
  // Takes ownership of content, which is deleted together with this widget.
  content->setParent(this);
  h->addWidget(content);
  h->addWidget(icon_);
  icon_->setFixedWidth(12);
  icon_->setToolTip("Copy");
  // Opacity rather than hide() keeps the icon's place in the layout, so the content does not shift
  // when the pointer enters.
  auto* effect = new QGraphicsOpacityEffect(icon_);
  effect->setOpacity(0);
  icon_->setGraphicsEffect(effect);
  setAccessibleName("Copy " + copyAs_);
  setCursor(Qt::ArrowCursor);
  refreshIcon();
}

void CopyableText::refreshIcon() {
  const int h = fontMetrics().height();
  icon_->setPixmap(SymbolIcon(copied_ ? "checkmark.circle.fill" : "doc.on.doc").pixmap(12, h));
}

// The tick stays until the pointer next enters, not until it leaves, so isCopied() remains true in
// between.
void CopyableText::copy() {
  QApplication::clipboard()->setText(copyAs_);
  copied_ = true;
  refreshIcon();
}

void CopyableText::enterEvent(QEnterEvent*) {
  copied_ = false;
  refreshIcon();
  // The cast relies on the constructor's effect still being installed; giving icon_ another kind
  // of effect would break it here and in leaveEvent.
  static_cast<QGraphicsOpacityEffect*>(icon_->graphicsEffect())->setOpacity(1);
}

void CopyableText::leaveEvent(QEvent*) {
  static_cast<QGraphicsOpacityEffect*>(icon_->graphicsEffect())->setOpacity(0);
}

// A click on the content arrives here only if that child ignores mouse events, as a plain QLabel
// does.
void CopyableText::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) copy();
}

// ---- StateWrapper ----

StateWrapper::StateWrapper(QWidget* content, std::function<void()> onStart, QWidget* parent)
    : QStackedWidget(parent), content_(content) {
  progress_ = new QWidget(this);
  {
    auto* v = new QVBoxLayout(progress_);
    v->addStretch();
    auto* spin = new Spinner(28, progress_);
    v->addWidget(spin, 0, Qt::AlignHCenter);
    v->addSpacing(8);
    progressLabel_ = new QLabel(progress_);
    progressLabel_->setObjectName("progressLabel");
    v->addWidget(progressLabel_, 0, Qt::AlignHCenter);
    v->addStretch();
  }
  notRunning_ = new QWidget(this);
  {
    auto* v = new QVBoxLayout(notRunning_);
    v->addStretch();
    v->addWidget(
        new ContentUnavailableView(kNotRunningTitle, kNotRunningSymbol, std::nullopt, notRunning_),
        0, Qt::AlignHCenter);
    v->addSpacing(16);
    start_ = new QPushButton(kStartLabel, notRunning_);
    start_->setObjectName("startButton");
    // A button's shortcut works only while the button is visible, so Return does nothing here when
    // another page is shown.
    start_->setShortcut(QKeySequence(Qt::Key_Return));
    start_->setDefault(true);
    QFont f = start_->font();
    f.setPointSizeF(f.pointSizeF() * 1.15);
    start_->setFont(f);
    // Measured after the font change, so the additions of 24 and 8 pixels apply to the enlarged
    // label.
    start_->setMinimumSize(start_->sizeHint().width() + 8 + 16, start_->sizeHint().height() + 8);
    QObject::connect(start_, &QPushButton::clicked, this, [onStart] { onStart(); });
    v->addWidget(start_, 0, Qt::AlignHCenter);
    v->addStretch();
  }
  addWidget(progress_);
  addWidget(notRunning_);
  // The stack becomes the parent of content_ and deletes it.
  addWidget(content_);
  // Counts as stopped until the caller reports a real state.
  update(false, state::VmState::stopped);
}

// Hides QWidget::update(), so a plain repaint of this widget has to name the base class. The label
// is set before its page is shown, so an old text does not flash up. Leaving the progress page
// hides its spinner, which stops that timer.
void StateWrapper::update(bool isVmRestarting, state::VmState state) {
  spec_ = ChooseWrapper(isVmRestarting, state);
  switch (spec_.show) {
    case WrapperShow::progress:
      progressLabel_->setText(QString::fromStdString(spec_.label));
      setCurrentWidget(progress_);
      break;
    case WrapperShow::notRunning:
      setCurrentWidget(notRunning_);
      break;
    case WrapperShow::content:
      setCurrentWidget(content_);
      break;
  }
}

}  // namespace app::ui
