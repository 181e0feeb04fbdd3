/*
 * Runs Qt's event loop by hand until it is quiet or a condition holds, and takes pictures of
 * widgets once they stop changing. The waits build on each other: the condition wait drains the
 * loop first, and settling drains it before the pictures it compares. The picture functions settle
 * the window themselves, so a caller needs no wait before them.
 */
#include "app/shell/qt/testkit.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <cstdlib>

namespace app::ui::testkit {

std::string ScreenshotDir() {
  const char* d = getenv("TAMS_SCREENSHOT_DIR");
  // A variable that is set but empty counts as unset.
  return d && *d ? d : "screenshots";
}

bool WaitFor(const std::function<bool()>& pred, int ms) { return QTest::qWaitFor(pred, ms); }

bool Idle(int ms) {
  QElapsedTimer t;
  t.start();
  QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance();
  // Two passes in a row that find nothing: a pass may post what the next one runs.
  int quiet = 0;
  while (quiet < 2) {
    // processEvents can leave deleteLater objects waiting when no outer loop runs, so they are
    // deleted explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const bool busy = d ? d->processEvents(QEventLoop::AllEvents) : false;
    quiet = busy ? 0 : quiet + 1;
    // Looked at only between passes, so one long pass can overrun ms.
    if (t.elapsed() > ms) return false;
  }
  return true;
}

bool Until(const std::function<bool()>& pred, int ms) {
  (void)Idle();
  // Idle had its own default limit of 2000 ms, so the whole call can take longer than ms.
  return WaitFor(pred, ms);
}

void Settle(QWidget* w, int ms) {
  QElapsedTimer t;
  t.start();
  QWidget* top = w->window();
  if (top->isVisible()) (void)QTest::qWaitForWindowExposed(top, ms);
  (void)Idle(ms);
  QImage last = top->grab().toImage();
  while (t.elapsed() < ms) {
    (void)Idle(ms);
    QImage now = top->grab().toImage();
    if (now == last) return;
    last = std::move(now);
  }
}

void Shot(QWidget* w, const std::string& name) {
  Settle(w);
  QDir().mkpath(QString::fromStdString(ScreenshotDir()));
  const QString path = QString::fromStdString(ScreenshotDir() + "/" + name);
  QProcess p;
  p.start("import", {"-window", "root", path});
  const bool ok =
      p.waitForFinished(15000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
  // Also reached when import cannot be started, since waitForFinished then returns false.
  if (!ok) w->window()->grab().save(path);
  EXPECT_TRUE(QFile::exists(path)) << path.toStdString();
}

void ShotOf(QWidget* w, const std::string& name) {
  const char* dir = getenv("TAMS_SCREENSHOT_DIR");
  if (!dir) return;
  QDir().mkpath(dir);
  Settle(w);
  EXPECT_TRUE(w->grab().save(QString(dir) + "/" + QString::fromStdString(name))) << name;
}

std::vector<std::string> VisibleTexts(QWidget* root) {
  std::vector<std::string> out;
  // Labels come before buttons in the result, whatever their place on screen.
  for (QLabel* l : root->findChildren<QLabel*>()) {
    if (l->isVisible() && !l->text().isEmpty()) out.push_back(l->text().toStdString());
  }
  for (QAbstractButton* b : root->findChildren<QAbstractButton*>()) {
    if (b->isVisible() && !b->text().isEmpty()) out.push_back(b->text().toStdString());
  }
  return out;
}

bool Has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace app::ui::testkit
