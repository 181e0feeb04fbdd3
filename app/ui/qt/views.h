// File: app/ui/qt/views.h
//
// The small views and helpers every page composes: symbol icons (freedesktop names from the
// Adwaita theme, bundled SVGs where the theme has none), the palette's colours, the empty state
// `ContentUnavailableView`, the call-to-action `CtaButton`, the row button `ProgressIconButton`,
// the link `CustomLink`, `CopyableText`, the page wrapper `StateWrapper`, and the openers of
// folders, web pages and application URLs.
//
//   auto* wrapper = new app::ui::StateWrapper(page, [&] { main.Post(...start...); });
//   wrapper->update(*vm.isVmRestarting, *vm.state);
//   app::ui::OpenFolder("/home/u/Tamsider/docker/images", log);
//
// Contract: GUI thread only.
#ifndef TAMS_APP_UI_QT_VIEWS_H_
#define TAMS_APP_UI_QT_VIEWS_H_

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QWidget>
#include <functional>
#include <string>
#include <string_view>

#include "app/state/errors/errors.h"
#include "app/ui/mainwin/mainwin.h"
#include "app/ui/palette/palette.h"

class QAbstractAnimation;
class QComboBox;
class QTimer;
class QVariantAnimation;

namespace app::ui {

// Uses the Adwaita icon theme when the platform named none.
void EnsureIconTheme();
QIcon SymbolIcon(std::string_view symbol);
QColor PaletteQColor(PaletteColor c);

// The application's icon: packaging/dev.tamsider.app.svg, built in.
QIcon AppIcon();
// A machine's distribution by its image name: the family's badge (its letters on a disc of its
// colour), else the computer symbol.
QIcon DistroIcon(std::string_view image);
// The distribution picker of the creation forms: every catalogue entry with its badge, the
// entries the guest does not make greyed, their reason as the tooltip. Item data: the Distro.
void FillDistroPicker(QComboBox* picker);

// The application's icon, 150 x 150, whose colours turn slowly: start() waits one second, then
// rotates the hue linearly to -360 degrees over 30 s and back, for ever; stop() ends it and
// start() begins again from 0. Only whole degrees redraw (12 a second).
class AppIconView : public QLabel {
  Q_OBJECT
 public:
  explicit AppIconView(QWidget* parent = nullptr);
  ~AppIconView() override;
  void start();
  void stop();
  double hueRotation() const { return hue_; }
  bool running() const;

 private:
  void paintHue(int degrees);
  QImage base_;
  double hue_ = 0;
  int shown_ = 0;
  QTimer* delay_;
  QAbstractAnimation* anim_ = nullptr;
};

// Opens a file-manager window on `folder`: org.freedesktop.FileManager1.ShowFolders on the
// session bus, else xdg-open. `log` receives one line on failure.
void OpenFolder(const std::string& folder, std::function<void(const std::string&)> log);
// A web page in the default browser.
void OpenWebUrl(const std::string& url);

class ContentUnavailableView : public QWidget {
  Q_OBJECT
 public:
  ContentUnavailableView(std::string title, std::optional<std::string> symbol,
                         std::optional<std::string> desc, QWidget* parent = nullptr);
  QLabel* titleLabel() const { return title_; }

 private:
  QLabel* title_;
};

class Spinner : public QWidget {
  Q_OBJECT
 public:
  explicit Spinner(int size, QWidget* parent = nullptr);
  QSize sizeHint() const override { return QSize(size_, size_); }

 protected:
  void paintEvent(QPaintEvent*) override;
  void timerEvent(QTimerEvent*) override;
  void showEvent(QShowEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  int size_;
  int angle_ = 0;
  int timer_ = 0;
};

class CtaButton : public QPushButton {
  Q_OBJECT
 public:
  CtaButton(const QString& label, std::function<void()> action, QWidget* parent = nullptr);
  double hoverOpacity() const { return hover_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  void animateTo(double v);
  double hover_ = 0;
  QVariantAnimation* anim_;
};

class ProgressIconButton : public QToolButton {
  Q_OBJECT
 public:
  ProgressIconButton(std::string symbol, std::function<void()> action, QWidget* parent = nullptr);
  void setActionInProgress(bool inProgress);
  // The caller's own enabled state; the button is enabled only with it and while idle.
  void setCallerEnabled(bool enabled);
  bool actionInProgress() const { return inProgress_; }

 private:
  void refresh();
  std::string symbol_;
  bool inProgress_ = false;
  bool callerEnabled_ = true;
  Spinner* spinner_;
};

class CustomLink : public QLabel {
  Q_OBJECT
 public:
  CustomLink(const QString& text, std::function<void()> onClick, QWidget* parent = nullptr);

 protected:
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  std::function<void()> onClick_;
};

class CopyableText : public QWidget {
  Q_OBJECT
 public:
  CopyableText(QWidget* content, QString copyAs, QWidget* parent = nullptr);
  bool isCopied() const { return copied_; }
  void copy();

 protected:
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  void refreshIcon();
  QString copyAs_;
  QLabel* icon_;
  bool copied_ = false;
};

// Shows its page only while the service runs; otherwise the progress of the state, or the
// "Service Not Running" placeholder with its "Start" button (Return presses it).
class StateWrapper : public QStackedWidget {
  Q_OBJECT
 public:
  StateWrapper(QWidget* content, std::function<void()> onStart, QWidget* parent = nullptr);
  void update(bool isVmRestarting, state::VmState state);
  const WrapperSpec& spec() const { return spec_; }
  QPushButton* startButton() const { return start_; }
  QLabel* progressLabel() const { return progressLabel_; }
  QWidget* content() const { return content_; }

 private:
  QWidget* content_;
  QWidget* progress_;
  QLabel* progressLabel_;
  QWidget* notRunning_;
  QPushButton* start_;
  WrapperSpec spec_{WrapperShow::notRunning, ""};
};

}  // namespace app::ui

#endif  // TAMS_APP_UI_QT_VIEWS_H_
