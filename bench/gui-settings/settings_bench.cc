// The migration window fed by a real child (a script that writes 100,000 JSON lines, one in
// ten an error record) until its run is done, timed from the start to the captured error of
// the run, with the longest gap between two ticks of a 1 ms timer on the main thread meanwhile;
// then the settings window's first show, timed from the request to the end of the event-loop
// turn in which it was exposed (median of 5). The window's per-line log goes to /dev/null.
// Prints the figures as key=value on the last line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/settings/qt/reports.h"
#include "app/settings/qt/settings.h"
#include "app/ui/qt/fixture.h"
#include "app/ui/qt/qtexec.h"
#include "app/ui/qt/views.h"

namespace {

// Runs the event loop until `done` holds or `limitMs` passed.
template <class F>
bool WaitFor(F done, int limitMs) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < limitMs) {
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
  }
  return done();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app::ui::EnsureIconTheme();  // as the application does at start
  QTemporaryDir home;
  app::ui::QtExecutor main;
  app::ui::Fixture fx(main, home.path().toStdString());
  app::vm::VmViewModel vm(fx.Deps());
  fx.Attach(&vm);
  vm.dockerContainers.Set(std::vector<app::docker::DKContainer>{});
  vm.dockerImages.Set(std::vector<app::docker::DKImage>{});
  vm.dockerVolumes.Set(std::vector<app::docker::DKVolume>{});
  auto store = app::prefs::Store::Open(main, home.path().toStdString() + "/settings.json");
  if (!store) return 1;

  constexpr int kLines = 100000;
  const std::string dir = home.path().toStdString();
  {
    std::ofstream lines(dir + "/lines");
    lines << R"({"level":"info","msg":"Migration started","started":true})"
          << "\n";
    for (int i = 1; i < kLines; ++i) {
      if (i % 10 == 0) {
        lines << R"({"level":"error","msg":"image sha256:)" << i << R"(: layer not found"})";
      } else if (i % 10 == 1) {
        lines << R"({"level":"info","msg":"","progress":)" << (i * 100.0 / kLines) << "}";
      } else {
        lines << R"({"level":"info","msg":"Copying volume vol-)" << i << R"("})";
      }
      lines << "\n";
    }
  }
  const std::string tool = dir + "/tamsctl";
  std::ofstream(tool) << "#!/bin/sh\nexec cat " << dir << "/lines\n";
  ::chmod(tool.c_str(), 0755);

  // The window's per-line log to /dev/null while it runs.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);

  QElapsedTimer tick;
  double maxGapMs = 0;
  bool ended = false;
  size_t errors = 0;
  app::settings::MigrationEnv env;
  env.tamsctl = tool;
  env.vm = &vm;
  env.prefs = store->get();
  double gapAtEnd = 0;
  env.capture = [&](const app::state::VmError& e) {
    ended = true;
    gapAtEnd = std::max(maxGapMs, tick.nsecsElapsed() / 1e6);
    errors = static_cast<size_t>(std::count(e.output().begin(), e.output().end(), '\n')) + 1;
  };
  QTimer ticker;
  ticker.setInterval(1);
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    if (tick.isValid()) maxGapMs = std::max(maxGapMs, tick.nsecsElapsed() / 1e6);
    tick.restart();
  });
  ticker.start();
  tick.start();
  QElapsedTimer run;
  run.start();
  auto* view = new app::settings::MigrationView(env);
  view->show();
  (void)WaitFor([&] { return ended; }, 120000);
  const double runS = run.nsecsElapsed() / 1e9;
  ticker.stop();
  // The gap counts the timer's own 1 ms.
  const double stallMs = std::max(0.0, gapAtEnd - 1.0);
  const double alertMs = std::max(0.0, maxGapMs - 1.0);
  delete view;
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(null);
  ::close(saved);

  std::vector<double> openMs;
  for (int i = 0; i < 5; ++i) {
    app::settings::SettingsEnv s;
    s.main = &main;
    s.vm = &vm;
    s.prefs = store->get();
    s.autoDownload = [] { return true; };
    s.setAutoDownload = [](bool) {};
    s.startsAtLogin = [] { return false; };
    s.setStartsAtLogin = [](bool) {};
    s.defaultDataDir = dir + "/data";
    QElapsedTimer t;
    t.start();
    auto* w = new app::settings::SettingsView(std::move(s));
    w->show();
    (void)WaitFor([&] { return w->windowHandle() && w->windowHandle()->isExposed(); }, 5000);
    QCoreApplication::processEvents();
    openMs.push_back(t.nsecsElapsed() / 1e6);
    delete w;
    QCoreApplication::processEvents();
  }
  std::sort(openMs.begin(), openMs.end());

  std::printf("lines=%d errors=%zu run_s=%.3f settings_open_ms_max=%.1f stall_with_alert_ms=%.1f\n",
              kLines, errors, runS, openMs.back(), alertMs);
  std::printf("migration_lines_per_s=%.0f max_stall_ms=%.1f settings_open_ms=%.1f\n",
              ended ? kLines / runS : 0.0, stallMs, openMs[openMs.size() / 2]);
  return ended ? 0 : 1;
}
