// File: app/shell/qt/testkit.h
//
// What the widget tests share: screenshots as the user sees them, the texts a widget shows,
// and waits on conditions instead of fixed times.
//
//   ASSERT_TRUE(testkit::WaitFor([&] { return box->isVisible(); }));
//   testkit::Idle();                        // all that was posted so far has run
//   EXPECT_EQ(fx->Count("Stop"), 0);        // ... so what did not happen will not
//   testkit::Shot(w, "main-running.png");   // the screen, into TAMS_SCREENSHOT_DIR
#ifndef TAMS_APP_SHELL_QT_TESTKIT_H_
#define TAMS_APP_SHELL_QT_TESTKIT_H_

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

namespace app::ui::testkit {

// TAMS_SCREENSHOT_DIR, or screenshots/ in the working folder.
std::string ScreenshotDir();

// Runs the event loop until `pred` holds (true) or `ms` have passed (false).
bool WaitFor(const std::function<bool()>& pred, int ms = 5000);

// Runs the event loop until it has nothing left to do now: posted events, queued calls and
// deferred deletions (timers that are not due yet stay). False when it is still busy after `ms`.
bool Idle(int ms = 2000);

// Idle, then WaitFor(pred): a check that something happened holds once it has, and one that
// something did not happen is made once all that was posted before it has run.
bool Until(const std::function<bool()>& pred, int ms = 5000);

// Until the window of `w` has drawn: exposed, the event loop idle and two pictures of it in a
// row the same (at most `ms`).
void Settle(QWidget* w, int ms = 1500);

// The whole screen (window frames and alerts included) through ImageMagick's import, once the
// window of `w` has settled; where import fails, the window's own picture.
void Shot(QWidget* w, const std::string& name);

// The picture of `w` alone, once it has settled, when TAMS_SCREENSHOT_DIR is set (the tests
// under the offscreen platform).
void ShotOf(QWidget* w, const std::string& name);

// The texts of the visible labels and buttons below `root`.
std::vector<std::string> VisibleTexts(QWidget* root);

bool Has(const std::vector<std::string>& v, const std::string& s);

}  // namespace app::ui::testkit

#endif  // TAMS_APP_SHELL_QT_TESTKIT_H_
