// The log pipeline of a log window, measured without the window.
//
// 1. Core throughput: lines fed as bytes through the line splitter into the model's text
//    (styling, links, the cap), for plain lines, lines with SGR codes and a link, and 1 MB
//    lines; lines per second of each.
// 2. The cap: at the steady state of 750,000 units, the time of one append including its trim
//    (p99, microseconds).
// 3. A real child (python3) writing 20,000 lines/s into a pseudo-terminal: the main thread's
//    work in each 35 ms tick (every dispatch in it plus the delta a view takes), p99 in ms. With
//    the view, the window first shows 5,000 earlier lines (as a log window opens on a log's
//    tail), so its first paint is not counted as a tick of the following. The child_lines= line
//    also gives the ticks' processor time (the thread's own, without waits for a core),
//    which a loaded host does not inflate.
// 4. Resident memory a model at the cap adds (MiB, from /proc/self/statm).
// Built with the Qt view (TAMS_LOG_BENCH_WINDOW), 3 also times the view's redraw in each tick
// and 4 measures a view at the cap on the offscreen platform; otherwise both are the core's.
// Prints the figures as key=value on the last line.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "app/machines/logstream/logstream.h"

#ifdef TAMS_LOG_BENCH_WINDOW
#include <QApplication>

#include "app/machines/qt/logsview.h"
#endif

namespace {

using Clock = std::chrono::steady_clock;

double RssMiB() {
  std::ifstream f("/proc/self/statm");
  long size = 0, resident = 0;
  f >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}
double P99(const std::vector<double>& v) { return Quantile(v, 0.99); }

// The calling thread's processor time in ms: its work, without the time it waited for a core.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

app::logs::LogsConfig Config(app::logs::LogLauncher* l) {
  return {.launcher = l,
          .kubectlExe = "/x/kubectl",
          .dockerSocket = "/x/docker.sock",
          .log = [](const std::string&) {}};
}

// Lines per second of feeding `bytes` (whole lines, CR LF ends as from a terminal) `reps`
// times through a splitter into a model.
double Throughput(const std::string& bytes, size_t lines_per_rep, int reps) {
  app::logs::RealLauncher l;
  app::logs::LogsViewModel m(Config(&l));
  app::logs::LineSplitter split;
  auto t0 = Clock::now();
  for (int r = 0; r < reps; ++r) {
    for (size_t off = 0; off < bytes.size(); off += 65536) {
      split.feed(std::string_view(bytes).substr(off, 65536),
                 [&](std::string_view line) { m.appendLine(line); });
    }
  }
  double s = std::chrono::duration<double>(Clock::now() - t0).count();
  return static_cast<double>(lines_per_rep) * reps / s;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef TAMS_LOG_BENCH_WINDOW
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication qapp(argc, argv);
  const bool window = true;
#else
  (void)argc;
  (void)argv;
  const bool window = false;
#endif
  // 1. Throughput.
  std::string plain, sgr, big;
  const size_t kLines = 100'000;
  for (size_t i = 0; i < kLines; ++i) {
    plain += "2023-09-22 10:11:12 INFO worker " + std::to_string(i) + " handled request ok\r\n";
    sgr += "\x1b[32m2023-09-22\x1b[0m \x1b[1;34mINFO\x1b[0m GET https://example.com/api/" +
           std::to_string(i) + "?q=1 \x1b[33m200\x1b[0m\r\n";
  }
  std::string mb(1 << 20, 'x');
  for (size_t i = 0; i < mb.size(); i += 64) mb[i] = ' ';
  for (int i = 0; i < 4; ++i) big += mb + "\r\n";
  double plain_lps = Throughput(plain, kLines, 5);
  double sgr_lps = Throughput(sgr, kLines, 5);
  double mb_lps = Throughput(big, 4, 5);
  std::printf("plain_lines_per_s=%.0f sgr_url_lines_per_s=%.0f mb_lines_per_s=%.1f\n", plain_lps,
              sgr_lps, mb_lps);

  // 2. Append with trim at the cap; 4. resident growth at the cap.
  double rss0 = RssMiB();
  std::vector<double> trim_us;
  {
    app::logs::RealLauncher l;
    app::logs::LogsViewModel m(Config(&l));
    app::logs::LineSplitter split;
    split.feed(sgr, [&](std::string_view line) { m.appendLine(line); });  // well past the cap
    for (size_t i = 0; i < 20'000; ++i) {
      std::string line = "\x1b[31merror\x1b[0m steady state line " + std::to_string(i) +
                         " http://localhost:8080/x\n";
      auto t0 = Clock::now();
      m.appendLine(line);
      trim_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    double rss1 = RssMiB();
    std::printf("units=%zu runs=%zu model_rss_mib=%.1f\n", m.contents().size(),
                m.contents().runCount(), rss1 - rss0);
    rss0 = rss1 - rss0;
  }
  double cap_trim = P99(trim_us);

  // 3. A real child at 20,000 lines/s, ticks of 35 ms.
  std::vector<double> tick_ms, tick_cpu_ms, redraw_ms, paint_ms;
  size_t got_lines = 0;
  {
    app::logs::RealLauncher l;
    app::logs::LogsViewModel m(Config(&l));
    size_t lines = 0;
    m.onUpdate = [&] { ++lines; };
    // 700 lines every 35 ms for 3 s.
    std::string prog =
        "import os,time\n"
        "line=b'\\x1b[32m2023-09-22\\x1b[0m INFO GET https://example.com/api/1 200 ok\\n'\n"
        "batch=line*700\n"
        "t=time.monotonic()\n"
        "for i in range(86):\n"
        "  os.write(1,batch)\n"
        "  t+=0.035\n"
        "  d=t-time.monotonic()\n"
        "  if d>0: time.sleep(d)\n";
    m.start("/usr/bin/python3", {"-c", prog}, false);
    app::logtext::LogText::Cursor shown;
#ifdef TAMS_LOG_BENCH_WINDOW
    app::logsqt::LogsTextView view(&m);
    view.resize(900, 600);
    view.show();
    QCoreApplication::processEvents();
    // The window opens on the log's last lines, as one opened on a container does ("-n 5000"):
    // its first paint (fonts, glyphs) is the opening's, the ticks measure the following.
    for (int i = 0; i < 5000; ++i) {
      m.appendLine("\x1b[32m2023-09-22\x1b[0m \x1b[1mINFO\x1b[0m earlier line " +
                   std::to_string(i) + " https://example.com/api/0\n");
    }
    view.redraw();
    QCoreApplication::processEvents();
    m.onUpdate = [&] { ++lines; };  // the bench's own ticks redraw
#endif
    auto next_tick = Clock::now() + std::chrono::milliseconds(35);
    double busy = 0, busy_cpu = 0;
    while (m.hasProcess() && m.isStreaming()) {
      auto now = Clock::now();
      int wait = static_cast<int>(std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - now).count()));
      pollfd pfd{m.eventFd(), POLLIN, 0};
      if (poll(&pfd, 1, wait) > 0) {
        auto t0 = Clock::now();
        double c0 = ThreadCpuMs();
        m.dispatch();
        busy_cpu += ThreadCpuMs() - c0;
        busy += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      }
      if (Clock::now() >= next_tick) {
        auto t0 = Clock::now();
        double c0 = ThreadCpuMs();
#ifdef TAMS_LOG_BENCH_WINDOW
        view.redraw();
        auto t1 = Clock::now();
        QCoreApplication::processEvents();
        redraw_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        paint_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t1).count());
#else
        auto d = m.contents().deltaSince(shown);
        shown = d.next;
#endif
        busy += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        busy_cpu += ThreadCpuMs() - c0;
        tick_ms.push_back(busy);
        tick_cpu_ms.push_back(busy_cpu);
        busy = busy_cpu = 0;
        next_tick += std::chrono::milliseconds(35);
      }
    }
    got_lines = lines;
  }
  std::printf(
      "child_lines=%zu ticks=%zu window=%s redraw_ms_p99=%.2f events_ms_p99=%.2f "
      "log_tick_ms_p50=%.2f log_tick_cpu_ms_p50=%.2f log_tick_cpu_ms_p99=%.2f\n",
      got_lines, tick_ms.size(), window ? "yes" : "no", P99(redraw_ms), P99(paint_ms),
      Quantile(tick_ms, 0.5), Quantile(tick_cpu_ms, 0.5), P99(tick_cpu_ms));

#ifdef TAMS_LOG_BENCH_WINDOW
  // 4 with the view: a window at the cap against an empty one.
  {
    app::logs::RealLauncher l;
    app::logs::LogsViewModel m(Config(&l));
    app::logsqt::LogsTextView view(&m);
    view.resize(900, 600);
    view.show();
    QCoreApplication::processEvents();
    double empty = RssMiB();
    app::logs::LineSplitter split;
    split.feed(sgr, [&](std::string_view line) { m.appendLine(line); });
    view.redraw();
    QCoreApplication::processEvents();
    double full = RssMiB();
    std::printf("window_units=%zu window_lines=%d\n", m.contents().size(), view.lineCount());
    rss0 = full - empty;
  }
#endif
  std::printf(
      "log_lines_per_s=%.0f log_tick_ms_p99=%.2f cap_trim_us=%.1f log_window_rss_mib=%.1f\n",
      std::min(plain_lps, sgr_lps), P99(tick_ms), cap_trim, rss0);
  return 0;
}
