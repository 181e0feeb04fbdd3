// File: app/ui/qt/qtexec.h
//
// The view model's main thread on the Qt event loop: every posted task is one queued call on
// the loop (a turn), after which the turn's published fields send their change notices; views
// that follow several fields coalesce their notices into one render per turn (RenderOnce).
//
//   app::ui::QtExecutor main;                  // on the GUI thread, after QApplication
//   app::vm::VmViewModel vm({.main = &main, ...});
//   main.Post([&] { vm.start(); });            // views never call the model outside a turn
//
// Contract: made on the GUI thread; Post from any thread.
#ifndef TAMS_APP_UI_QT_QTEXEC_H_
#define TAMS_APP_UI_QT_QTEXEC_H_

#include <QObject>
#include <functional>

#include "app/shell/exec/executor.h"

namespace app::ui {

class QtExecutor : public exec::Executor {
 public:
  QtExecutor();
  void Post(std::function<void()> fn) override;

 private:
  QObject context_;  // lives on the GUI thread: queued calls to it run there
};

// Runs `render` once at the next turn of the Qt loop however often Request is called before.
class RenderOnce {
 public:
  RenderOnce(QObject* owner, std::function<void()> render)
      : owner_(owner), render_(std::move(render)) {}
  void Request();
  uint64_t renders() const { return renders_; }

 private:
  QObject* owner_;
  std::function<void()> render_;
  bool pending_ = false;
  uint64_t renders_ = 0;
};

}  // namespace app::ui

#endif  // TAMS_APP_UI_QT_QTEXEC_H_
