// File: app/docker/qt/imagesview.h
//
// The images page of the main window: the Docker machine's wrapper, then a search field and the
// tagged images and the "Untagged" section (icon, name, size and age, open and delete buttons),
// or the empty state. Deleting asks nothing; an image a running container uses cannot be
// deleted from its row. The first tagged row's open button carries a one-time tip on direct
// image access until it is closed.
//
//   auto* page = new app::docker::qt::ImagesView({.main = &main, .vm = &vm, ...});
//
// Contract: GUI thread only.
#ifndef TAMS_APP_DOCKER_QT_IMAGESVIEW_H_
#define TAMS_APP_DOCKER_QT_IMAGESVIEW_H_

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/docker/images/images.h"
#include "app/docker/qt/containersview.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace app::docker::qt {

class ImagesView : public QWidget {
  Q_OBJECT
 public:
  explicit ImagesView(ContainersEnv env, QWidget* parent = nullptr);
  ~ImagesView() override;

  void render();

  // For tests.
  ui::AKList* list() const { return list_; }
  QLineEdit* searchField() const { return search_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QWidget* currentState() const;
  // A click of the row's delete button or of its open button.
  void clickDelete(const std::string& id);
  void clickOpen(const std::string& id);
  QWidget* tip() const { return tip_; }

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void renderWrapper();
  void renderList();
  void fillMenu(QMenu& menu, const ui::AKNode& node);
  void renderTip();
  const images::ImageRow* rowOf(const std::string& id) const;

  ContainersEnv env_;
  std::unique_ptr<actiontracker::ActionTracker> ownTracker_;
  actiontracker::ActionTracker* tracker_;
  std::vector<exec::Subscription> subs_;
  bool stale_ = false;  // a change came while the page was not shown
  QStackedWidget* states_ = nullptr;
  QWidget* loading_ = nullptr;
  QWidget* disabled_ = nullptr;
  QPushButton* turnOn_ = nullptr;
  QWidget* content_ = nullptr;
  QLabel* subtitle_ = nullptr;
  QLineEdit* search_ = nullptr;
  QStackedWidget* body_ = nullptr;
  ui::AKList* list_ = nullptr;
  QWidget* emptyPage_ = nullptr;
  std::optional<EmptyState> shownEmpty_;
  std::optional<machines::ContainerRecord> dockerMachine_;
  std::vector<images::ImageRow> rows_;
  QWidget* tip_ = nullptr;
};

}  // namespace app::docker::qt

#endif  // TAMS_APP_DOCKER_QT_IMAGESVIEW_H_
