// File: app/docker/qt/volumesview.h
//
// The volumes page of the main window: the Docker machine's wrapper, then a search field and the
// "In Use" and "Unused" sections of volume rows (icon, name, size and age, open and delete
// buttons), or the empty state; the delete confirmation (Alt at the click deletes at once); and
// the New Volume sheet, shown while the view model's presentCreateVolume is set and this page is
// on screen.
//
//   auto* page = new app::docker::qt::VolumesView({.main = &main, .vm = &vm, ...});
//
// Contract: GUI thread only.
#ifndef TAMS_APP_DOCKER_QT_VOLUMESVIEW_H_
#define TAMS_APP_DOCKER_QT_VOLUMESVIEW_H_

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/docker/qt/containersview.h"
#include "app/docker/volumes/volumes.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

namespace app::docker::qt {

class VolumesView : public QWidget {
  Q_OBJECT
 public:
  explicit VolumesView(ContainersEnv env, QWidget* parent = nullptr);
  ~VolumesView() override;

  void render();

  // For tests.
  ui::AKList* list() const { return list_; }
  QLineEdit* searchField() const { return search_; }
  QLabel* subtitleLabel() const { return subtitle_; }
  QWidget* currentState() const;
  QMessageBox* confirmBox() const { return confirm_; }
  QDialog* sheet() const { return sheet_; }
  // A click of the row's delete button (alt: Alt held at the click) or of its open button.
  void clickDelete(const std::string& name, bool alt);
  void clickOpen(const std::string& name);
  // A shown row's delete and open buttons in viewport coordinates (empty when not shown).
  QRect deleteButtonRect(const std::string& name) const;
  QRect openButtonRect(const std::string& name) const;

 protected:
  bool eventFilter(QObject* o, QEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void renderWrapper();
  void renderList();
  void renderSheet();
  void deleteVolumes(std::vector<std::string> names);
  void fillMenu(QMenu& menu, const ui::AKNode& node);
  const volumes::VolumeRow* rowOf(const std::string& name) const;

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
  std::vector<volumes::VolumeRow> rows_;
  std::optional<std::set<std::string>> sizesAskedFor_;
  QPointer<QMessageBox> confirm_;
  QPointer<QDialog> sheet_;
};

}  // namespace app::docker::qt

#endif  // TAMS_APP_DOCKER_QT_VOLUMESVIEW_H_
