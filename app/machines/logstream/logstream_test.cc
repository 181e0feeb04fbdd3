#include "app/machines/logstream/logstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace app::logs {
namespace {

using namespace std::chrono_literals;
using shell::process::SpawnedExit;

// A child that ends when the test says so. Its state outlives it, so the test can look at a
// child that the model has already let go of.
struct FakeState {
  FakeState() : efd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  void finish(int32_t status, bool signaled) {
    if (exit) return;
    exit = SpawnedExit{status, signaled};
    uint64_t one = 1;
    (void)!write(efd.get(), &one, sizeof one);
  }
  base::UniqueFd efd;
  std::optional<SpawnedExit> exit;
  int kills_ = 0;
  bool reaped_ = false;
};

class FakeChild : public LogChild {
 public:
  explicit FakeChild(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  int exitFd() const override { return s_->efd.get(); }
  std::optional<SpawnedExit> reap() override {
    if (!s_->exit || s_->reaped_) return std::nullopt;
    s_->reaped_ = true;
    return s_->exit;
  }
  void kill() override {
    ++s_->kills_;
    s_->finish(9, true);
  }

 private:
  std::shared_ptr<FakeState> s_;
};

// Records every launch and keeps the child's output side so that the test can write into it.
class FakeLauncher : public LogLauncher {
 public:
  struct Launch {
    std::string exe;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    base::UniqueFd out;
    std::shared_ptr<FakeState> child;
  };
  base::Result<std::unique_ptr<LogChild>> launch(const std::string& exe,
                                                 const std::vector<std::string>& args,
                                                 const std::map<std::string, std::string>& env,
                                                 int outputFd) override {
    if (exe == "/missing/docker") return base::Error::FromErrno(ENOENT, "launch " + exe);
    auto st = std::make_shared<FakeState>();
    launches.push_back({exe, args, env, base::UniqueFd(dup(outputFd)), st});
    return std::unique_ptr<LogChild>(std::make_unique<FakeChild>(st));
  }
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(launches.back().out.get(), bytes.data(), bytes.size()),
              static_cast<ssize_t>(bytes.size()));
  }
  std::vector<Launch> launches;
};

constexpr char kDocker[] = "/xbin/docker";
constexpr char kKubectl[] = "/xbin/kubectl";
constexpr char kSock[] = "/run/user/tams/docker.sock";

struct Rig {
  explicit Rig(LogLauncher* l, bool terminal = true)
      : model({.launcher = l,
               .clock = &clock,
               .kubectlExe = kKubectl,
               .dockerSocket = kSock,
               .log = [this](const std::string& s) { logs.push_back(s); },
               .useTerminal = terminal}) {
    clock.SetWallNow(base::WallTime(std::chrono::milliseconds(1695377472345)));  // ...12.345Z
    model.onUpdate = [this] { ++updates; };
  }
  std::string text() const { return model.copyAllText(); }
  // Dispatches until the text holds `want` (or 10 s pass).
  bool waitFor(const std::string& want) {
    model.runFor(10s, [&] { return text().find(want) != std::string::npos; });
    return text().find(want) != std::string::npos;
  }
  base::FakeClock clock;
  std::vector<std::string> logs;
  int updates = 0;
  LogsViewModel model;
};

std::vector<std::string> Split(std::string_view bytes, size_t chunk) {
  LineSplitter s;
  std::vector<std::string> out;
  for (size_t i = 0; i < bytes.size(); i += chunk) {
    s.feed(bytes.substr(i, chunk), [&](std::string_view l) { out.emplace_back(l); });
  }
  return out;
}

struct LineCase {
  std::string name;
  std::string bytes;
  std::vector<std::string> lines;  // when the stream ends: the last fragment shown
  std::vector<std::string> split_only;
};
const std::vector<LineCase>& LineCases() {
  static const std::vector<LineCase> cases = {
      {"CR LF", "a\r\nb\n", {"a\n", "b\n"}, {"a\n", "b\n"}},
      {"LF LF", "a\n\nb\n", {"a\n", "\n", "b\n"}, {"a\n", "\n", "b\n"}},
      {"CR CR", "a\r\rb\n", {"a\n", "b\n"}, {"a\n", "b\n"}},
      {"lone CR", "a\rb\r", {"a\n", "b\n"}, {"a\n", "b\n"}},
      {"LF CR", "a\n\rb\n", {"a\n", "\n", "b\n"}, {"a\n", "\n", "b\n"}},
      {"fragment at the end", "a\ntail", {"a\n", "tail\n"}, {"a\n"}},
      {"invalid UTF-8", "x\xff\n", {"x\xEF\xBF\xBD\n"}, {"x\xff\n"}},
  };
  return cases;
}

TEST(LineSplitter, CrLfTableWholeAndSplitAtEveryByte) {
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.name);
    for (size_t chunk = 1; chunk <= c.bytes.size(); ++chunk) {
      EXPECT_EQ(Split(c.bytes, chunk), c.split_only) << "chunk " << chunk;
    }
  }
}

TEST(LineSplitter, AnEndlessLineKeepsItsTail) {
  LineSplitter s;
  std::vector<std::string> out;
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 10; ++i) {
    chunk[0] = static_cast<char>('a' + i);
    s.feed(chunk, [&](std::string_view l) { out.emplace_back(l); });
    EXPECT_LE(s.pending(), LineSplitter::kMaxPending);
  }
  s.feed("END\n", [&](std::string_view l) { out.emplace_back(l); });
  ASSERT_EQ(out.size(), 1u);
  EXPECT_LE(out[0].size(), LineSplitter::kMaxPending + 1);
  EXPECT_GE(out[0].size(), LineSplitter::kKeepPending);
  EXPECT_EQ(out[0].substr(out[0].size() - 4), "END\n");
  EXPECT_EQ(out[0][out[0].size() - 4 - (1 << 20)], 'j');  // the last chunk is whole
}

TEST(LogsViewModel, LinesThroughAPipeAndATerminalFollowTheTable) {
  for (bool terminal : {false, true}) {
    for (const LineCase& c : LineCases()) {
      SCOPED_TRACE(c.name + (terminal ? " (terminal)" : " (pipe)"));
      FakeLauncher fl;
      Rig r(&fl, terminal);
      r.model.start(kDocker, {"logs", "-f", "web"}, false);
      ASSERT_EQ(fl.launches.size(), 1u);
      EXPECT_EQ(r.model.outputIsTerminal(), terminal);
      // Written in two halves with a dispatch between them.
      fl.write(c.bytes.substr(0, c.bytes.size() / 2));
      r.model.runFor(100ms, nullptr);
      fl.write(c.bytes.substr(c.bytes.size() / 2));
      r.model.runFor(100ms, nullptr);
      fl.launches.back().child->finish(0, false);
      fl.launches.back().out.reset();
      r.model.runFor(5s, [&] { return !r.model.hasProcess(); });
      std::string want;
      for (auto& l : c.lines) want += l;
      EXPECT_EQ(r.text(), want);
      EXPECT_FALSE(r.model.hasProcess());
      EXPECT_EQ(r.model.lastCmdExe(), kDocker);  // ended by itself: the command is kept
    }
  }
}

TEST(LogsViewModel, RealTerminalAndEnvironment) {
  if (!PtyPipe::Make().isTerminal) GTEST_SKIP() << "no pseudo-terminal on this host";
  RealLauncher rl;
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    Rig r(&rl, terminal);
    r.model.start("/bin/sh",
                  {"-c", "test -t 1 && test -t 2 && echo tty; echo \"$TERM|$DOCKER_HOST\""}, false);
    ASSERT_TRUE(r.model.isStreaming());
    r.model.runFor(10s, [&] { return !r.model.hasProcess(); });
    std::string env = std::string("xterm|unix://") + kSock + "\n";
    EXPECT_EQ(r.text(), terminal ? "tty\n" + env : env);
  }
}

TEST(LogsViewModel, Python3SplitWritesGiveTheTableLines) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  RealLauncher rl;
  // Each case as the chunks the peer writes, with a pause after each so that reads split.
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"CR | LF", {"a\\r", "\\nb\\n"}, "a\nb\n"},
      {"inside a line", {"hel", "lo\\n"}, "hello\n"},
      {"LF | LF", {"a\\n", "\\nb\\n"}, "a\n\nb\n"},
      {"CR | CR", {"a\\r", "\\rb\\n"}, "a\nb\n"},
      {"fragment, then exit", {"x\\n", "last"}, "x\nlast\n"},
      {"UTF-8 split inside a character", {"\\xc3", "\\xa9\\n"}, "\xc3\xa9\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string prog = "import os,time\n";
    for (auto& ch : c.chunks) prog += "os.write(1, b'" + ch + "'); time.sleep(0.05)\n";
    Rig r(&rl);
    r.model.start("/usr/bin/python3", {"-c", prog}, false);
    r.model.runFor(20s, [&] { return !r.model.hasProcess(); });
    EXPECT_EQ(r.text(), c.text);
  }
}

TEST(LogsViewModel, ExitStatusesAndLaunchErrors) {
  RealLauncher rl;
  struct Case {
    std::string name;
    std::string exe;
    std::vector<std::string> args;
    std::string text_prefix;  // the text starts with it
    bool red_last;            // the last run is the red error style
  };
  const std::vector<Case> cases = {
      {"status 1 after the lines",
       "/bin/sh",
       {"-c", "echo x; exit 1"},
       "x\nFailed with status 1\n",
       true},
      {"status 0 writes nothing", "/bin/sh", {"-c", "echo x"}, "x\n", false},
      {"a signal writes nothing", "/bin/sh", {"-c", "echo x; kill -9 $$"}, "x\n", false},
      {"missing tool",
       "/nonexistent/xbin/docker",
       {"logs"},
       "Failed to start log stream: launch /nonexistent/xbin/docker",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r(&rl);
    r.model.start(c.exe, c.args, false);
    r.model.runFor(10s, [&] { return !r.model.isStreaming(); });
    std::string t = r.text();
    EXPECT_EQ(t.substr(0, c.text_prefix.size()), c.text_prefix) << t;
    if (c.name != "missing tool") {
      EXPECT_EQ(t, c.text_prefix);
    }
    logtext::Style last{};
    r.model.contents().visit(0, [&](const logtext::LogText::Chunk& p) { last = p.style; });
    EXPECT_EQ(last == logtext::kErrorStyle, c.red_last);
  }
}

TEST(LogsViewModel, EndAddsNothingAndReapsTheChild) {
  RealLauncher rl;
  Rig r(&rl);
  r.model.start("/bin/sh", {"-c", "while :; do echo y; sleep 0.01; done"}, false);
  ASSERT_TRUE(r.waitFor("y\ny\n"));
  r.model.end();
  std::string t = r.text();
  int updates = r.updates;
  r.model.runFor(300ms, nullptr);
  EXPECT_EQ(r.text(), t);
  EXPECT_EQ(r.updates, updates);
  EXPECT_FALSE(r.model.hasProcess());
  EXPECT_TRUE(r.model.lastCmdExe().empty());
  EXPECT_TRUE(r.model.lastArgs().empty());
  // The model's log, never the window, says what happened.
  ASSERT_GE(r.logs.size(), 2u);
  EXPECT_EQ(r.logs[0],
            "Starting log stream: cmdExe=/bin/sh, args=[\"-c\", \"while :; do echo y; "
            "sleep 0.01; done\"]");
  EXPECT_EQ(r.logs.back(),
            "Ending log stream: cmdExe=/bin/sh, args=[\"-c\", \"while :; do echo "
            "y; sleep 0.01; done\"]");
}

// The resume time: UTC with three decimals, rounded up, so that the entry of the last line
// received (logged before it was read, often within the same millisecond) is not shown again.
TEST(FormatResumeTime, UtcMillisecondsRoundedUp) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    nanoseconds since_epoch;
    const char* want;
  };
  const Case cases[] = {
      {milliseconds(1695377472345), "2023-09-22T10:11:12.345Z"},
      {milliseconds(1695377472345) + nanoseconds(1), "2023-09-22T10:11:12.346Z"},
      {milliseconds(1695377472345) + microseconds(999), "2023-09-22T10:11:12.346Z"},
      {milliseconds(1695377472999) + microseconds(1), "2023-09-22T10:11:13.000Z"},
      {milliseconds(1704067199999) + microseconds(500), "2024-01-01T00:00:00.000Z"},
      {nanoseconds(0), "1970-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatResumeTime(base::WallTime(
                  std::chrono::duration_cast<base::WallTime::duration>(c.since_epoch))),
              c.want);
  }
}

TEST(LogsViewModel, StartRestartAndResume) {
  FakeLauncher fl;
  Rig r(&fl);
  using Id = actiontracker::DockerContainerId;
  auto running = [](std::string id, std::string name) {
    docker::DKContainer c;
    c.id = std::move(id);
    c.names = {std::move(name)};
    c.state = "running";
    return std::optional<std::vector<docker::DKContainer>>(std::vector{c});
  };
  const std::vector<std::string> args{"logs", "-f", "-n", "5000", "c1"};

  // First start: no separator, no flag; the environment is set.
  r.model.start(kDocker, args, false);
  ASSERT_EQ(fl.launches.size(), 1u);
  EXPECT_EQ(fl.launches[0].args, args);
  EXPECT_EQ(fl.launches[0].env.at("TERM"), "xterm");
  EXPECT_EQ(fl.launches[0].env.at("DOCKER_HOST"), std::string("unix://") + kSock);
  EXPECT_EQ(r.text(), "");
  EXPECT_FALSE(r.model.lastLineDate());

  // While it streams, a running container restarts nothing.
  r.model.restartIfContainerRunning(running("c1", "/web"), Id::Container("c1"));
  EXPECT_EQ(fl.launches.size(), 1u);

  fl.write("one\n");
  ASSERT_TRUE(r.waitFor("one\n"));
  ASSERT_TRUE(r.model.lastLineDate());
  EXPECT_EQ(FormatResumeTime(*r.model.lastLineDate()), "2023-09-22T10:11:12.345Z");

  // The container stops: the stream ends by itself, the command is kept.
  fl.launches[0].child->finish(0, false);
  r.model.runFor(5s, [&] { return !r.model.hasProcess(); });
  EXPECT_EQ(r.model.lastCmdExe(), kDocker);
  // An absent list, or the container not running, does nothing.
  r.model.restartIfContainerRunning(std::nullopt, Id::Container("c1"));
  auto stopped = running("c1", "/web");
  (*stopped)[0].state = "exited";
  r.model.restartIfContainerRunning(stopped, Id::Container("c1"));
  EXPECT_EQ(fl.launches.size(), 1u);

  // Running again: one restart with the separator and --since= the last line's time.
  r.model.restartIfContainerRunning(running("c1", "/web"), Id::Container("c1"));
  ASSERT_EQ(fl.launches.size(), 2u);
  std::vector<std::string> resumed = args;
  resumed.push_back("--since=2023-09-22T10:11:12.345Z");
  EXPECT_EQ(fl.launches[1].args, resumed);
  EXPECT_EQ(r.model.lastArgs(), args);
  std::string sep = "\n" + std::string() + "";
  for (int i = 0; i < 19; ++i) sep += "\u2500";
  sep += " restarted ";
  for (int i = 0; i < 18; ++i) sep += "\u2500";
  sep += "\n\n";
  EXPECT_EQ(r.text(), "one\n" + sep);
  EXPECT_EQ(logtext::Utf8ToUtf16(sep).size(), 51u);

  // Later lines move the time; restarting again never piles up flags.
  r.clock.SetWallNow(base::WallTime(std::chrono::milliseconds(1695377500007)));
  fl.write("two\n");
  ASSERT_TRUE(r.waitFor("two\n"));
  r.model.restart();
  ASSERT_EQ(fl.launches.size(), 3u);
  EXPECT_EQ(fl.launches[1].child->kills_, 1);  // the running stream was stopped first
  resumed.back() = "--since=2023-09-22T10:11:40.007Z";
  EXPECT_EQ(fl.launches[2].args, resumed);

  // A clearing start: empty text, no separator, no flag.
  r.model.start(kDocker, {"logs", "x"}, true);
  EXPECT_EQ(fl.launches.back().args, (std::vector<std::string>{"logs", "x"}));
  EXPECT_EQ(r.text(), "");

  // After end(), neither restart() nor a running container starts anything.
  r.model.end();
  size_t n = fl.launches.size();
  r.model.restart();
  r.model.restartIfContainerRunning(running("c1", "/web"), Id::Container("c1"));
  EXPECT_EQ(fl.launches.size(), n);

  // kubectl resumes with --since-time=.
  r.model.start(kKubectl, {"logs", "-f", "web"}, false);
  EXPECT_EQ(
      fl.launches.back().args,
      (std::vector<std::string>{"logs", "-f", "web", "--since-time=2023-09-22T10:11:40.007Z"}));
}

TEST(LogsViewModel, ResumeByIdNameOrProject) {
  using Id = actiontracker::DockerContainerId;
  struct Case {
    std::string name;
    Id cid;
    std::optional<std::string> lastName;
    docker::DKContainer container;
    bool restarts;
  };
  auto c = [](std::string id, std::string name, std::string state, std::string project) {
    docker::DKContainer k;
    k.id = std::move(id);
    k.names = {std::move(name)};
    k.state = std::move(state);
    if (!project.empty()) k.labels = docker::StringMap{{"com.docker.compose.project", project}};
    return k;
  };
  const std::vector<Case> cases = {
      {"same id", Id::Container("c1"), std::nullopt, c("c1", "/web", "running", ""), true},
      {"other id", Id::Container("c1"), std::nullopt, c("c2", "/web", "running", ""), false},
      {"re-created under its name", Id::Container("c1"), "/web", c("c2", "/web", "running", ""),
       true},
      {"name, not running", Id::Container("c1"), "/web", c("c2", "/web", "created", ""), false},
      {"project", Id::Compose("my_app"), std::nullopt, c("c3", "/db", "running", "my_app"), true},
      {"other project", Id::Compose("my_app"), std::nullopt, c("c3", "/db", "running", "other"),
       false},
      {"id of a project window", Id::Compose("c1"), std::nullopt, c("c1", "/x", "running", ""),
       false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeLauncher fl;
    Rig r(&fl);
    r.model.start(kDocker, {"logs"}, false);
    fl.write("line\n");
    ASSERT_TRUE(r.waitFor("line\n"));
    fl.launches[0].child->finish(0, false);
    r.model.runFor(5s, [&] { return !r.model.hasProcess(); });
    r.model.lastContainerName = k.lastName;
    r.model.restartIfContainerRunning(std::vector{k.container}, k.cid);
    EXPECT_EQ(fl.launches.size(), k.restarts ? 2u : 1u);
    // Once streaming again, the same list restarts nothing more.
    r.model.restartIfContainerRunning(std::vector{k.container}, k.cid);
    EXPECT_EQ(fl.launches.size(), k.restarts ? 2u : 1u);
  }
}

TEST(LogsViewModel, LaunchFailureIsNotRetriedAndEndSignalsNothing) {
  FakeLauncher fl;
  Rig r(&fl);
  r.model.start("/missing/docker", {"logs", "c1"}, false);
  EXPECT_EQ(r.text(),
            "Failed to start log stream: launch /missing/docker: No such file or "
            "directory\n");
  EXPECT_TRUE(r.model.hasProcess());
  docker::DKContainer k;
  k.id = "c1";
  k.state = "running";
  r.model.restartIfContainerRunning(std::vector{k},
                                    actiontracker::DockerContainerId::Container("c1"));
  EXPECT_TRUE(fl.launches.empty());
  r.model.end();
  EXPECT_FALSE(r.model.hasProcess());
}

TEST(LogsViewModel, LinesOfAnEndedStreamAreDropped) {
  FakeLauncher fl;
  Rig r(&fl);
  r.model.start(kDocker, {"logs", "old"}, false);
  fl.write("old line\n");  // written, not yet read
  r.model.start(kDocker, {"logs", "new"}, true);
  ASSERT_EQ(fl.launches.size(), 2u);
  EXPECT_EQ(fl.launches[0].child->kills_, 1);
  fl.write("new line\n");
  ASSERT_TRUE(r.waitFor("new line\n"));
  r.model.runFor(200ms, nullptr);
  EXPECT_EQ(r.text(), "new line\n");
  // The killed child was reaped through its end event.
  EXPECT_TRUE(fl.launches[0].child->reaped_);
  // A status of the ended stream writes nothing either.
  FakeLauncher fl2;
  Rig r2(&fl2);
  r2.model.start(kDocker, {"logs"}, false);
  fl2.launches[0].child->finish(1, false);  // ended, but not yet handled
  r2.model.end();
  r2.model.runFor(200ms, nullptr);
  EXPECT_EQ(r2.text(), "");
}

TEST(LogsViewModel, ClearAndCopy) {
  FakeLauncher fl;
  Rig r(&fl);
  r.model.start(kDocker, {"logs"}, false);
  fl.write("\x1b[32mgreen http://a.io\n");
  ASSERT_TRUE(r.waitFor("a.io\n"));
  EXPECT_EQ(r.model.copyAllText(), "green http://a.io\n");
  logtext::AnsiState st = r.model.lastAnsiState();
  auto date = r.model.lastLineDate();
  r.model.clearCommand();
  EXPECT_EQ(r.model.copyAllText(), "");
  EXPECT_EQ(r.model.lastAnsiState(), st);
  EXPECT_EQ(r.model.lastLineDate(), date);
  EXPECT_TRUE(r.model.isStreaming());
  fl.write("still\n");
  ASSERT_TRUE(r.waitFor("still\n"));
}

TEST(LogsViewBinding, ShownHiddenAndArgumentChanges) {
  FakeLauncher fl;
  Rig r(&fl);
  LogsViewBinding b(&r.model, kDocker, {"compose", "-p", "my_app", "logs", "-f"}, {"db", "web"});
  b.setArgs({"compose", "-p", "my_app", "logs", "-f", "-n", "5000"});  // hidden: nothing starts
  EXPECT_TRUE(fl.launches.empty());
  b.shown();
  ASSERT_EQ(fl.launches.size(), 1u);
  EXPECT_EQ(fl.launches[0].args, (std::vector<std::string>{"compose", "-p", "my_app", "logs", "-f",
                                                           "-n", "5000", "db", "web"}));
  fl.write("db_1 | ready\n");
  ASSERT_TRUE(r.waitFor("ready\n"));
  // Another service set: a fresh text, no separator, no resume flag.
  b.setExtraArgs({"web"});
  ASSERT_EQ(fl.launches.size(), 2u);
  EXPECT_EQ(fl.launches[1].args.back(), "web");
  EXPECT_EQ(r.text(), "");
  fl.write("web_1 | up\n");
  ASSERT_TRUE(r.waitFor("up\n"));
  // Hidden: the stream ends; shown again: a continuation with the separator and the flag.
  b.hidden();
  EXPECT_EQ(fl.launches[1].child->kills_, 1);
  EXPECT_FALSE(r.model.hasProcess());
  b.shown();
  ASSERT_EQ(fl.launches.size(), 3u);
  EXPECT_EQ(fl.launches[2].args.back(), "--since=2023-09-22T10:11:12.345Z");
  EXPECT_NE(r.text().find(" restarted "), std::string::npos);
  b.setExtraArgs({"web"});  // unchanged: nothing
  EXPECT_EQ(fl.launches.size(), 3u);
}

}  // namespace
}  // namespace app::logs
