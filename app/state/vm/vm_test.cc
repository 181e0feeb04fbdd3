#include "app/state/vm/vm.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <deque>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/jsonfield/jsonfield.h"
#include "privhelper/phclient/phclient.h"

namespace app::vm {
namespace {

using exec::ManualExecutor;
using exec::Promise;
using exec::Task;
using exec::Void;
using machines::ContainerRecord;
using machines::ContainerState;
using Kind = RpcFailure::Kind;

// One call a fake received, answered by the test (or at once by a scripted answer).
struct Call {
  std::string method;
  std::string params;  // the params record as JSON, "" when none
  std::function<void(std::optional<RpcFailure>, std::any)> answer;
  bool answered = false;
};

class Calls {
 public:
  template <class T>
  Task<RpcResult<T>> Make(std::string method, std::string params = "") {
    Promise<RpcResult<T>> p;
    Call c{method, params, [p](std::optional<RpcFailure> f, std::any v) {
             if (f) {
               p.Set(std::unexpected(*f));
             } else if constexpr (std::is_same_v<T, Void>) {
               p.Set(RpcResult<T>(Void{}));
             } else {
               p.Set(RpcResult<T>(std::any_cast<T>(v)));
             }
           }};
    calls.push_back(std::move(c));
    Call& last = calls.back();
    if (auto it = script.find(method); it != script.end()) {
      last.answered = true;
      last.answer(it->second.first, it->second.second);
    }
    return p.task();
  }
  // Answers the oldest unanswered call of `method`.
  void Answer(const std::string& method, std::optional<RpcFailure> f = std::nullopt,
              std::any v = {}) {
    for (Call& c : calls) {
      if (c.method == method && !c.answered) {
        c.answered = true;
        c.answer(std::move(f), std::move(v));
        return;
      }
    }
    ADD_FAILURE() << "no pending call of " << method;
  }
  std::vector<std::string> Methods() const {
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.method);
    return out;
  }
  int Count(const std::string& m) const {
    int n = 0;
    for (const Call& c : calls) n += c.method == m;
    return n;
  }
  std::deque<Call> calls;
  std::map<std::string, std::pair<std::optional<RpcFailure>, std::any>> script;
};

class FakeVodu : public VmServicePort {
 public:
  explicit FakeVodu(Calls& c) : c_(c) {}
  Task<RpcResult<wire::SetupInfo>> StartSetup() override {
    return c_.Make<wire::SetupInfo>("StartSetup");
  }
  Task<RpcStatus> Stop() override { return c_.Make<Void>("Stop"); }
  Task<RpcResult<wire::ServiceStatus>> GetStatus() override {
    return c_.Make<wire::ServiceStatus>("GetStatus");
  }
  Task<RpcResult<UIEvent>> GetLists() override { return c_.Make<UIEvent>("GetLists"); }
  Task<RpcStatus> GuiReportStarted() override { return c_.Make<Void>("GuiReportStarted"); }
  Task<RpcStatus> SetConfig(wire::VmConfig config) override {
    return c_.Make<Void>("SetConfig", base::jsonfield::EncodeText(config));
  }
  Task<RpcStatus> ResetData() override { return c_.Make<Void>("ResetData"); }
  Task<RpcResult<bool>> IsSshConfigWritable() override {
    return c_.Make<bool>("IsSshConfigWritable");
  }
  Task<RpcStatus> DockerById(std::string method, std::string id) override {
    return c_.Make<Void>(method, id);
  }
  Task<RpcStatus> DockerVolumeCreate(docker::DKVolumeCreateOptions o) override {
    return c_.Make<Void>("DockerVolumeCreate", base::jsonfield::EncodeText(o));
  }
  Task<RpcStatus> K8sDelete(std::string method, wire::K8sNameRequest req) override {
    return c_.Make<Void>(method, base::jsonfield::EncodeText(req));
  }

 private:
  Calls& c_;
};

class FakeRada : public RadaPort {
 public:
  explicit FakeRada(Calls& c) : c_(c) {}
  Task<RpcStatus> ContainerAction(std::string method, ContainerRecord r) override {
    return c_.Make<Void>(method, base::jsonfield::EncodeText(r));
  }
  Task<RpcStatus> ContainerRename(machines::ContainerRenameRequest r) override {
    return c_.Make<Void>("ContainerRename", base::jsonfield::EncodeText(r));
  }
  Task<RpcResult<ContainerRecord>> Create(machines::CreateRequest r) override {
    return c_.Make<ContainerRecord>("Create", base::jsonfield::EncodeText(r));
  }
  Task<RpcStatus> InternalDeleteK8s() override { return c_.Make<Void>("InternalDeleteK8s"); }
  Task<RpcStatus> InternalGuiReportStarted() override {
    return c_.Make<Void>("InternalGuiReportStarted");
  }
  Task<RpcResult<docker::DKSystemDf>> InternalDockerFastDf() override {
    return c_.Make<docker::DKSystemDf>("InternalDockerFastDf");
  }

 private:
  Calls& c_;
};

struct Run {
  std::string path;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  Promise<base::Result<ProcessOutput>> done;
};

class FakeProcess : public ProcessPort {
 public:
  Task<base::Result<ProcessOutput>> Run(std::string path, std::vector<std::string> args,
                                        std::map<std::string, std::string> env) override {
    runs.push_back({path, args, env, {}});
    auto t = runs.back().done.task();
    if (auto_status) runs.back().done.Set(ProcessOutput{*auto_status, ""});
    return t;
  }
  std::deque<vm::Run> runs;
  std::optional<int32_t> auto_status;
};

class FakeWatch : public PidWatchPort {
 public:
  void WatchPid(int64_t pid, std::function<void(ExitReason)> h) override {
    if (handlers.count(pid)) return;
    handlers[pid] = std::move(h);
    last = pid;
  }
  int64_t LastPid() const override { return last; }
  std::map<int64_t, std::function<void(ExitReason)>> handlers;
  int64_t last = 0;
};

class FakeHelper : public PrivHelperPort {
 public:
  Task<base::Status> EnsureReady() override {
    Promise<base::Status> p;
    p.Set(ready_results.empty() ? base::Ok() : ready_results.front());
    if (!ready_results.empty()) ready_results.pop_front();
    return p.task();
  }
  Task<base::Status> Symlink(wire::PHSymlinkRequest r) override {
    links.push_back(r.dest);
    Promise<base::Status> p;
    p.Set(base::Ok());
    return p.task();
  }
  void SetInstallReason(std::string r) override { reason = std::move(r); }
  std::deque<base::Status> ready_results;
  std::vector<std::string> links;
  std::string reason;
};

class FakePlatform : public PlatformPort {
 public:
  bool RunsTranslated() const override { return translated; }
  bool VirtualizationSupported() const override { return virt; }
  bool translated = false;
  bool virt = true;
};

class FakeSink : public ErrorSinkPort {
 public:
  void Log(const std::string& line) override { lines.push_back(line); }
  void Capture(const state::VmError& e) override { captured.push_back(e); }
  std::string Redact(const std::string& t) override {
    std::string out = t;
    for (const std::string& s : secrets) {
      for (size_t p; (p = out.find(s)) != std::string::npos;)
        out.replace(p, s.size(), "[redacted]");
    }
    return out;
  }
  void AddSecret(const std::string& s) override { secrets.push_back(s); }
  bool Logged(const std::string& prefix) const {
    for (const auto& l : lines) {
      if (l.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::vector<std::string> lines;
  std::vector<state::VmError> captured;
  std::vector<std::string> secrets;
};

ContainerRecord M(std::string name, ContainerState s, std::string id = "") {
  ContainerRecord r;
  r.id = id.empty() ? "id-" + name : id;
  r.name = std::move(name);
  r.state = s;
  return r;
}

wire::VmConfig Cfg() {
  wire::VmConfig c;
  c.memoryMib = 4096;
  c.cpu = 4;
  c.networkProxy = "http://alice:s3cret@proxy.example:3128";
  return c;
}

class VmTest : public ::testing::Test {
 protected:
  VmTest() {
    dir_ = ::testing::TempDir() + "/vm-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    VmDeps d;
    d.main = &main_;
    d.vodu = &vodu_;
    d.rada = &rada_;
    d.process = &process_;
    d.daemon = &watch_;
    d.privHelper = &helper_;
    d.platform = &platform_;
    d.log = &sink_;
    d.reclaimer = &reclaimer_;
    d.adminDismissCount = [this] { return dismiss_; };
    d.paths = {"/b/vodu", dir_ + "/vodu.log", dir_ + "/docker.json", dir_ + "/docker.sock",
               "/b/xbin/docker-compose"};
    // Timers fire only when a test moves the clock (Advance).
    d.after = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      timers_.push_back({clock_ + delay, std::move(fn)});
    };
    d.now = [this] { return clock_; };
    d.sessionBus = "unix:path=/own/bus";
    vm_ = std::make_unique<VmViewModel>(std::move(d));
  }
  ~VmTest() override { std::filesystem::remove_all(dir_); }

  void Event(UIEvent e) {
    vm_->postUIEvent(std::move(e));
    main_.RunUntilIdle();
  }
  UIEvent Machines(std::vector<ContainerRecord> l) {
    UIEvent e;
    e.rada.emplace().currentMachines = std::move(l);
    return e;
  }
  // Drives the state to running through a real start.
  void StartToRunning() {
    main_.Post([this] { vm_->start(); });
    main_.RunUntilIdle();
    ASSERT_EQ(process_.runs.size(), 1u);
    process_.runs[0].done.Set(ProcessOutput{0, "1234\n"});
    main_.RunUntilIdle();
    c_.Answer("GuiReportStarted");
    c_.Answer("InternalGuiReportStarted");
    Event(Machines({}));
    ASSERT_EQ(*vm_->state, VmState::running);
  }
  // Moves the fake clock in steps of 100 ms, running the timers that fall due on the way.
  void Advance(std::chrono::milliseconds d) {
    for (auto end = clock_ + d; clock_ < end;) {
      clock_ += std::chrono::milliseconds(100);
      for (size_t i = 0; i < timers_.size();) {
        if (timers_[i].first <= clock_) {
          auto fn = std::move(timers_[i].second);
          timers_.erase(timers_.begin() + static_cast<ptrdiff_t>(i));
          main_.Post(std::move(fn));
        } else {
          ++i;
        }
      }
      main_.RunUntilIdle();
    }
  }
  // A start whose service answers but sends no event (its machines come only by asking).
  void StartWithoutEvents() {
    main_.Post([this] { vm_->start(); });
    main_.RunUntilIdle();
    ASSERT_FALSE(process_.runs.empty());
    process_.runs.back().done.Set(ProcessOutput{0, "1234\n"});
    main_.RunUntilIdle();
    c_.Answer("GuiReportStarted");
    c_.Answer("InternalGuiReportStarted");
    ASSERT_EQ(*vm_->state, VmState::starting);
  }
  UIEvent ListsOf(std::vector<std::string> containerIds) {
    UIEvent e = Machines({M("m1", ContainerState::running)});
    std::vector<docker::DKContainer> l;
    for (auto& id : containerIds) l.emplace_back().id = id;
    e.docker.emplace().currentContainers = std::move(l);
    return e;
  }
  int LoggedCount(const std::string& prefix) const {
    int n = 0;
    for (const auto& l : sink_.lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::string Title() {
    return *vm_->error ? (*vm_->error)->errorDescription().value_or("") : "(none)";
  }

  std::string dir_;
  ManualExecutor main_;
  Calls c_;
  FakeVodu vodu_{c_};
  FakeRada rada_{c_};
  FakeProcess process_;
  FakeWatch watch_;
  FakeHelper helper_;
  FakePlatform platform_;
  FakeSink sink_;
  int64_t dismiss_ = 0;
  exec::Reclaimer reclaimer_;
  std::unique_ptr<VmViewModel> vm_;
  LivePoll::Clock::time_point clock_{};
  std::vector<std::pair<LivePoll::Clock::time_point, std::function<void()>>> timers_;
};

TEST_F(VmTest, StartSpawnsWatchesAndReports) {
  std::vector<VmState> seen;
  auto sub = vm_->state.Subscribe([&](const VmState& s) { seen.push_back(s); });
  StartToRunning();
  EXPECT_EQ(process_.runs[0].path, "/b/vodu");
  EXPECT_EQ(process_.runs[0].args, (std::vector<std::string>{"spawn-daemon"}));
  EXPECT_TRUE(process_.runs[0].env.empty());
  EXPECT_EQ(watch_.last, 1234);
  EXPECT_EQ(seen, (std::vector<VmState>{VmState::spawning, VmState::starting, VmState::running}));
  EXPECT_TRUE(vm_->reachedRunning());
  // A second list does not move the state again; start while running spawns nothing but
  // still reports.
  Event(Machines({M("a", ContainerState::running)}));
  vm_->start();
  main_.RunUntilIdle();
  EXPECT_EQ(process_.runs.size(), 1u);
  EXPECT_EQ(c_.Count("GuiReportStarted"), 2);
}

TEST_F(VmTest, SpawnFailures) {
  struct Case {
    int32_t status;
    std::string output;
    std::string title;
    std::string detail_part;
  };
  const Case cases[] = {
      {0, "letters\n", "Can’t start helper", "Invalid pid: letters\n"},
      {0, "", "Can’t start helper", "Invalid pid: "},
      {3, "boom", "Start failed with error 3", "boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    vm_->clearError();
    process_.runs.clear();
    vm_->start();
    process_.runs[0].done.Set(ProcessOutput{c.status, c.output});
    main_.RunUntilIdle();
    EXPECT_EQ(*vm_->state, VmState::stopped);
    EXPECT_EQ(Title(), c.title);
    EXPECT_NE((*vm_->error)->recoverySuggestion().value_or("").find(c.detail_part),
              std::string::npos)
        << (*vm_->error)->recoverySuggestion().value_or("");
  }
}

TEST_F(VmTest, StartChecks) {
  struct Case {
    bool translated, virt;
    std::string title;
    bool captured;
  };
  const Case cases[] = {{true, true, "Wrong CPU type", false},
                        {false, false, "Virtualization not supported", false}};
  for (const Case& c : cases) {
    vm_->clearError();
    platform_.translated = c.translated;
    platform_.virt = c.virt;
    sink_.captured.clear();
    vm_->start();
    main_.RunUntilIdle();
    EXPECT_EQ(Title(), c.title);
    EXPECT_EQ(*vm_->state, VmState::stopped);
    EXPECT_TRUE(process_.runs.empty());
    EXPECT_TRUE(c_.calls.empty()) << "no RPC";
    EXPECT_EQ(sink_.captured.size(), c.captured ? 1u : 0u);
  }
}

TEST_F(VmTest, ServiceExitReasons) {
  std::ofstream(dir_ + "/vodu.log") << "line one\npanic: the end\n";
  struct Case {
    ExitReason reason;
    bool log_missing;
    std::string title;  // "(none)": nothing shown
    std::string detail;
  };
  const Case cases[] = {
      {ExitReason::Status(0), false, "(none)", ""},
      {ExitReason::Signal(9), false, "Stopped unexpectedly: killed (SIGKILL)",
       "line one\npanic: the end\n\n\nCheck logs for more details."},
      {ExitReason::Status(101), false, "Stopped unexpectedly: kernel panic", ""},
      {ExitReason::Status(1), false, "Stopped unexpectedly: failed to start", ""},
      {ExitReason::Signal(9), true, "Stopped unexpectedly: killed (SIGKILL)",
       "Failed to read logs: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    vm_->clearError();
    if (c.log_missing) std::filesystem::remove(dir_ + "/vodu.log");
    watch_.handlers.clear();
    process_.runs.clear();
    StartToRunning();
    Event([] {
      UIEvent e;
      e.docker.emplace().currentVolumes = std::vector<docker::DKVolume>{{}};
      return e;
    }());
    watch_.handlers[1234](c.reason);  // on the watcher's thread, as it were
    ASSERT_TRUE(main_.RunUntil([&] { return c.title == "(none)" || vm_->error->has_value(); },
                               std::chrono::seconds(10)));
    EXPECT_EQ(*vm_->state, VmState::stopped);
    EXPECT_FALSE(*vm_->containers);
    EXPECT_FALSE(*vm_->dockerVolumes);
    EXPECT_EQ(Title(), c.title);
    if (!c.detail.empty()) {
      EXPECT_EQ((*vm_->error)->recoverySuggestion().value_or("").rfind(c.detail, 0), 0u)
          << (*vm_->error)->recoverySuggestion().value_or("");
    }
  }
}

TEST_F(VmTest, StopOutcomes) {
  struct Case {
    std::optional<RpcFailure> failure;
    bool ok;
    VmState after;
  };
  const Case cases[] = {
      {std::nullopt, true, VmState::stopping},
      {RpcFailure{Kind::eof, "Connection lost"}, true, VmState::stopping},
      {RpcFailure{Kind::noResult, "No result"}, true, VmState::stopping},
      {RpcFailure{Kind::request, "Request error: refused"}, false, VmState::stopped},
      {RpcFailure{Kind::httpStatus, "HTTP status 500"}, false, VmState::running},
  };
  StartToRunning();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure ? c.failure->text : "success");
    vm_->state.Set(VmState::running);  // a case before may have left it stopped
    Task<RpcStatus> t = vm_->stop();
    EXPECT_EQ(*vm_->state, VmState::stopping);
    c_.Answer("Stop", c.failure);
    ASSERT_TRUE(t.done());
    EXPECT_EQ(static_cast<bool>(t.value()), c.ok);
    EXPECT_EQ(*vm_->state, c.after);
  }
}

TEST_F(VmTest, StatusOneDuringOwnStopIsCantStop) {
  std::ofstream(dir_ + "/vodu.log") << "stop deadline passed: hcontrol close hangs\n";
  StartToRunning();
  Task<void> r = vm_->restart();
  watch_.handlers[1234](ExitReason::Status(1));
  ASSERT_TRUE(main_.RunUntil([&] { return vm_->error->has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(Title(), "Can’t stop");
  EXPECT_NE((*vm_->error)->recoverySuggestion()->find("hcontrol close hangs"), std::string::npos);
  // The stop's own failure afterwards is only logged.
  c_.Answer("Stop", RpcFailure{Kind::eof, "Connection lost"});
  main_.RunUntilIdle();
  EXPECT_EQ(Title(), "Can’t stop");
}

// The real service answers Stop at once and hangs in its clean-ups afterwards; a stop it
// accepted still makes its status-1 end "Can’t stop", and only until that process ended.
TEST_F(VmTest, StatusOneAfterAnsweredStopIsCantStop) {
  std::ofstream(dir_ + "/vodu.log") << "deferred cleanup timed out, exiting\n";
  StartToRunning();
  Task<RpcStatus> t = vm_->stop();
  c_.Answer("Stop", std::nullopt);
  main_.RunUntilIdle();
  ASSERT_TRUE(t.done());
  EXPECT_EQ(*vm_->state, VmState::stopping);
  watch_.handlers[1234](ExitReason::Status(1));
  ASSERT_TRUE(main_.RunUntil([&] { return vm_->error->has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(Title(), "Can’t stop");
  EXPECT_NE((*vm_->error)->recoverySuggestion()->find("deferred cleanup"), std::string::npos);
}

TEST_F(VmTest, AnsweredStopCountsOnlyForThatProcess) {
  StartToRunning();
  Task<RpcStatus> t = vm_->stop();
  c_.Answer("Stop", std::nullopt);
  main_.RunUntilIdle();
  watch_.handlers[1234](ExitReason::Status(0));
  main_.RunUntilIdle();
  EXPECT_FALSE(vm_->error->has_value());
  // The next service fails on its own: no stop of ours is pending any more.
  main_.Post([this] { vm_->start(); });
  main_.RunUntilIdle();
  ASSERT_EQ(process_.runs.size(), 2u);
  process_.runs[1].done.Set(ProcessOutput{0, "1235\n"});
  main_.RunUntilIdle();
  ASSERT_EQ(*vm_->state, VmState::starting);
  watch_.handlers[1235](ExitReason::Status(1));
  ASSERT_TRUE(main_.RunUntil([&] { return vm_->error->has_value(); }, std::chrono::seconds(10)));
  EXPECT_EQ(Title(), "Stopped unexpectedly: failed to start");
}

TEST_F(VmTest, RestartWhoseStopFailsShowsStopError) {
  StartToRunning();
  Task<void> r = vm_->restart();
  EXPECT_TRUE(*vm_->isVmRestarting);
  c_.Answer("Stop", RpcFailure{Kind::request, "Request error: no socket"});
  main_.RunUntilIdle();
  EXPECT_TRUE(r.done());
  EXPECT_FALSE(*vm_->isVmRestarting);
  EXPECT_EQ(Title(), "Can’t stop");
  EXPECT_EQ(*vm_->state, VmState::stopped) << "nothing listened: a start can follow";
}

TEST_F(VmTest, SecondErrorIsOnlyLoggedAndFunnelRules) {
  vm_->setError(VmError::containerStopError(state::Cause::Rpc("first")));
  vm_->setError(VmError::containerStartError(state::Cause::Rpc("second")));
  EXPECT_EQ(Title(), "Can’t stop machine");
  EXPECT_EQ(sink_.captured.size(), 2u) << "both reported";
  vm_->clearError();
  vm_->setError(VmError::containerStopError(state::Cause::Cancelled()));
  EXPECT_EQ(Title(), "(none)");
  EXPECT_TRUE(sink_.Logged("Ignoring cancellation error: "));
  struct Case {
    VmError e;
    bool reported;
  };
  const Case cases[] = {
      {VmError::dockerVolumeActionError("delete", state::Cause::Rpc("volume in use")), false},
      {VmError::dockerVolumeActionError("create", state::Cause::Rpc("volume in use")), true},
      {VmError::dockerImageActionError("delete", state::Cause::Rpc("image in use")), false},
      {VmError::wrongArch(), false},
  };
  for (const Case& c : cases) {
    sink_.captured.clear();
    vm_->clearError();
    vm_->setError(c.e);
    EXPECT_TRUE(*vm_->error) << "shown";
    EXPECT_EQ(sink_.captured.size(), c.reported ? 1u : 0u) << c.e.DebugDescription();
  }
}

TEST_F(VmTest, UIEventMembers) {
  StartToRunning();
  // Machines in state order.
  Event(Machines({M("db", ContainerState::stopped), M("api", ContainerState::running),
                  M("web", ContainerState::stopping), M("cache", ContainerState::starting)}));
  std::vector<std::string> names;
  for (const auto& m : **vm_->containers) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string>{"api", "web", "cache", "db"}));
  // Docker lists, then an exit with status 3, then one with 0.
  UIEvent d;
  auto& dk = d.docker.emplace();
  docker::DKImage untagged;
  untagged.id = "sha256:0123456789abcdef0123";
  dk.currentImages = std::vector<docker::DKImage>{untagged};
  docker::DKContainer b, a;
  b.id = "b";
  a.id = "a";
  dk.currentContainers = std::vector<docker::DKContainer>{b, a};
  Event(d);
  EXPECT_EQ((**vm_->dockerContainers)[0].id, "b") << "engine order kept";
  EXPECT_EQ((**vm_->dockerImages)[0].displayName(), "0123456789ab");
  for (int status : {3, 0}) {
    vm_->clearError();
    Event(d);
    UIEvent x;
    x.docker.emplace().exited = UIExitEvent{status, std::nullopt};
    Event(x);
    EXPECT_FALSE(*vm_->dockerContainers);
    EXPECT_FALSE(*vm_->dockerImages);
    EXPECT_EQ(Title(), status ? "Docker stopped with error 3" : "(none)");
  }
  // Kubernetes stop empties both lists, even with lists in the same event.
  UIEvent k;
  k.k8s.emplace().currentPods = std::vector<k8s::K8SPod>{{}};
  Event(k);
  EXPECT_TRUE(*vm_->k8sPods);
  k.k8s->stopped = true;
  Event(k);
  EXPECT_FALSE(*vm_->k8sPods);
  EXPECT_FALSE(*vm_->k8sServices);
  EXPECT_TRUE(*vm_->containers) << "others untouched";
}

// Each list an event replaces (and each a stop empties) goes to the reclaimer, which frees it
// off the main thread; the published lists are the ordered new ones.
// ---- without UI events ----

TEST_F(VmTest, AServiceWhoseEventsFlowIsNeverAsked) {
  StartWithoutEvents();
  Advance(std::chrono::milliseconds(300));
  UIEvent cfg;
  cfg.vodu.emplace().vmConfig = wire::VmConfig{};  // the answer's configuration event
  Event(cfg);
  Event(Machines({}));
  Advance(std::chrono::seconds(60));  // idle: no event for a minute
  EXPECT_EQ(c_.Count("GetStatus"), 0);
  EXPECT_EQ(c_.Count("GetLists"), 0);
  EXPECT_FALSE(*vm_->liveUpdatesOff);
  EXPECT_TRUE(timers_.empty()) << "no wake-ups while the events flow";
}

TEST_F(VmTest, WithoutEventsTheServiceIsAskedAndTheLineSaysWhyOnce) {
  StartWithoutEvents();
  Advance(std::chrono::milliseconds(4800));
  EXPECT_EQ(c_.Count("GetStatus"), 0);
  Advance(std::chrono::milliseconds(300));
  ASSERT_EQ(c_.Count("GetStatus"), 1);
  ASSERT_EQ(c_.Count("GetLists"), 1);
  EXPECT_FALSE(*vm_->liveUpdatesOff) << "the line waits for the status's reason";
  c_.Answer("GetStatus", std::nullopt, wire::ServiceStatus{1234, false, ""});
  main_.RunUntilIdle();
  const std::string line =
      "Live updates are off: the service runs without a session bus; checking the service "
      "every few seconds instead";
  EXPECT_EQ(*vm_->liveUpdatesOff, line);
  c_.Answer("GetLists", std::nullopt, ListsOf({"c1", "c2"}));
  main_.RunUntilIdle();
  EXPECT_EQ(*vm_->state, VmState::running);
  ASSERT_TRUE(*vm_->dockerContainers);
  EXPECT_EQ((**vm_->dockerContainers).size(), 2u);
  // Status every 2 s, lists every 10 s; the line is said once.
  for (int i = 0; i < 5; ++i) {
    Advance(std::chrono::seconds(2));
    c_.Answer("GetStatus", std::nullopt, wire::ServiceStatus{1234, false, ""});
    main_.RunUntilIdle();
  }
  EXPECT_EQ(c_.Count("GetStatus"), 6);
  EXPECT_EQ(c_.Count("GetLists"), 2);
  c_.Answer("GetLists", std::nullopt, ListsOf({"c3"}));
  main_.RunUntilIdle();
  EXPECT_EQ((**vm_->dockerContainers)[0].id, "c3");
  EXPECT_EQ(LoggedCount("Live updates are off"), 1);
  // Readiness in the status runs the setup once per process, as the ready event does.
  Advance(std::chrono::seconds(2));
  c_.Answer("GetStatus", std::nullopt, wire::ServiceStatus{1234, true, ""});
  main_.RunUntilIdle();
  EXPECT_EQ(c_.Count("GuiReportStarted"), 2);
  c_.Answer("GuiReportStarted");
  c_.Answer("InternalGuiReportStarted");
  main_.RunUntilIdle();
  EXPECT_EQ(c_.Count("StartSetup"), 1);
  c_.Answer("StartSetup", std::nullopt, wire::SetupInfo{});
  Advance(std::chrono::seconds(2));
  c_.Answer("GetStatus", std::nullopt, wire::ServiceStatus{1234, true, ""});
  main_.RunUntilIdle();
  EXPECT_EQ(c_.Count("StartSetup"), 1);
  // An event ends it at once: the line goes and nothing more is asked.
  const int asked = c_.Count("GetStatus");
  Event(Machines({}));
  EXPECT_FALSE(*vm_->liveUpdatesOff);
  Advance(std::chrono::seconds(30));
  EXPECT_EQ(c_.Count("GetStatus"), asked);
}

TEST_F(VmTest, WhyTheEventsDoNotArrive) {
  struct Case {
    std::optional<RpcFailure> failure;
    std::string bus;
    std::string reason;
  };
  const Case cases[] = {
      {std::nullopt, "", "the service runs without a session bus"},
      {std::nullopt, "unix:path=/other/bus",
       "the service sends its updates on another session bus (unix:path=/other/bus)"},
      {std::nullopt, "unix:path=/own/bus",
       "no updates arrive from the service on this session bus"},
      {RpcFailure{Kind::request, "Connection refused"}, "",
       "the service does not answer (Connection refused)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    vm_.reset();
    VmDeps d;
    d.main = &main_;
    d.vodu = &vodu_;
    d.rada = &rada_;
    d.process = &process_;
    d.daemon = &watch_;
    d.privHelper = &helper_;
    d.platform = &platform_;
    d.log = &sink_;
    d.paths = {"/b/vodu", dir_ + "/vodu.log", "", "", ""};
    d.after = [this](std::chrono::milliseconds delay, std::function<void()> fn) {
      timers_.push_back({clock_ + delay, std::move(fn)});
    };
    d.now = [this] { return clock_; };
    d.sessionBus = "unix:path=/own/bus";
    timers_.clear();
    c_.calls.clear();
    vm_ = std::make_unique<VmViewModel>(std::move(d));
    StartWithoutEvents();
    Advance(std::chrono::milliseconds(5100));
    c_.Answer("GetStatus", c.failure, wire::ServiceStatus{1234, false, c.bus});
    main_.RunUntilIdle();
    ASSERT_TRUE(*vm_->liveUpdatesOff);
    EXPECT_EQ(**vm_->liveUpdatesOff, "Live updates are off: " + c.reason +
                                         "; checking the service every few seconds instead");
    c_.Answer("GetLists", RpcFailure{Kind::request, "gone"});
    main_.RunUntilIdle();
  }
}

TEST_F(VmTest, WithoutEventsAStopAndARestartAreFollowed) {
  StartWithoutEvents();
  Advance(std::chrono::milliseconds(5100));
  c_.Answer("GetStatus", std::nullopt, wire::ServiceStatus{1234, false, ""});
  c_.Answer("GetLists", std::nullopt, ListsOf({"c1"}));
  main_.RunUntilIdle();
  ASSERT_EQ(*vm_->state, VmState::running);
  // The service stops: its watch says so at once.
  watch_.handlers[1234](ExitReason::Status(0));
  main_.RunUntilIdle();
  EXPECT_EQ(*vm_->state, VmState::stopped);
  EXPECT_FALSE(*vm_->dockerContainers);
  // Nothing listens for a while; the status is asked every 2 s.
  Advance(std::chrono::seconds(2));
  ASSERT_EQ(c_.Count("GetStatus"), 2);
  c_.Answer("GetStatus", RpcFailure{Kind::request, "Connection refused"});
  main_.RunUntilIdle();
  EXPECT_EQ(*vm_->state, VmState::stopped);
  EXPECT_EQ(process_.runs.size(), 1u);
  // Started again from elsewhere: found by the next status, started as the window does.
  Advance(std::chrono::seconds(2));
  ASSERT_EQ(c_.Count("GetStatus"), 3);
  c_.Answer("GetStatus", std::nullopt, wire::ServiceStatus{5678, false, ""});
  main_.RunUntilIdle();
  ASSERT_EQ(process_.runs.size(), 2u);
  EXPECT_EQ(process_.runs[1].args, (std::vector<std::string>{"spawn-daemon"}));
  process_.runs[1].done.Set(ProcessOutput{0, "5678\n"});
  main_.RunUntilIdle();
  EXPECT_EQ(*vm_->state, VmState::starting);
  EXPECT_EQ(watch_.last, 5678);
  c_.Answer("GuiReportStarted");
  c_.Answer("InternalGuiReportStarted");
  main_.RunUntilIdle();
  // Asked at once, without a new quiet time or a second announcement.
  Advance(std::chrono::milliseconds(200));
  ASSERT_EQ(c_.Count("GetLists"), 2);
  c_.Answer("GetLists", std::nullopt, ListsOf({"c9"}));
  main_.RunUntilIdle();
  EXPECT_EQ(*vm_->state, VmState::running);
  EXPECT_EQ((**vm_->dockerContainers)[0].id, "c9");
  EXPECT_TRUE(*vm_->liveUpdatesOff);
  EXPECT_EQ(LoggedCount("Live updates are off"), 1);
}

TEST_F(VmTest, ReplacedListsGoToTheReclaimer) {
  StartToRunning();
  reclaimer_.Drain();
  const uint64_t before = reclaimer_.freed() + reclaimer_.freedInline();
  UIEvent e = Machines({M("db", ContainerState::stopped), M("api", ContainerState::running)});
  auto& d = e.docker.emplace();
  docker::DKVolume v1, v2;
  v1.name = "b";
  v2.name = "a";
  d.currentVolumes = std::vector<docker::DKVolume>{v1, v2};
  Event(std::move(e));
  reclaimer_.Drain();
  EXPECT_EQ(reclaimer_.freed() + reclaimer_.freedInline(), before + 2);
  ASSERT_TRUE(*vm_->containers);
  EXPECT_EQ((**vm_->containers)[0].name, "api");
  ASSERT_TRUE(*vm_->dockerVolumes);
  EXPECT_EQ((**vm_->dockerVolumes)[0].name, "a");
  // A stop empties the six lists.
  vm_->onDaemonExit(ExitReason::Status(0));
  main_.RunUntilIdle();
  ASSERT_EQ(*vm_->state, VmState::stopped);
  reclaimer_.Drain();
  EXPECT_EQ(reclaimer_.freed() + reclaimer_.freedInline(), before + 2 + 6);
  EXPECT_FALSE(*vm_->containers);
  EXPECT_FALSE(*vm_->dockerVolumes);
}

TEST_F(VmTest, ConfigEventsAndSecretsAreRedacted) {
  StartToRunning();
  UIEvent e;
  e.vodu.emplace().vmConfig = Cfg();
  Event(e);
  wire::VmConfig second = Cfg();
  second.cpu = 8;
  e.vodu->vmConfig = second;
  Event(e);
  EXPECT_EQ((*vm_->appliedConfig)->cpu, 4u);
  EXPECT_EQ((*vm_->config)->cpu, 8u);
  vm_->setError(VmError::configUpdateError(
      state::Cause::Other("bad proxy http://alice:s3cret@proxy.example:3128")));
  for (const auto& l : sink_.lines) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(VmTest, ReadyEventDoesNotOverwriteNewerConfig) {
  StartToRunning();
  UIEvent ready;
  ready.vodu.emplace().stateReady = true;
  ready.vodu->vmConfig = Cfg();
  Event(ready);
  c_.Answer("GuiReportStarted");
  c_.Answer("InternalGuiReportStarted");
  main_.RunUntilIdle();
  ASSERT_EQ(c_.Count("StartSetup"), 1);
  // While the setup runs, the user changes a setting and the service confirms it.
  vm_->updateConfigBool(&wire::VmConfig::networkBridge, true);
  main_.RunUntilIdle();
  c_.Answer("SetConfig");
  EXPECT_TRUE((*vm_->config)->networkBridge);
  c_.Answer("StartSetup", std::nullopt, wire::SetupInfo{});
  main_.RunUntilIdle();
  EXPECT_TRUE((*vm_->config)->networkBridge) << "the ready event's old config came back";
  EXPECT_EQ(Title(), "(none)");
}

TEST_F(VmTest, SetupCutShortByAStopIsNoError) {
  StartToRunning();
  UIEvent ready;
  ready.vodu.emplace().stateReady = true;
  Event(ready);
  c_.Answer("GuiReportStarted");
  c_.Answer("InternalGuiReportStarted");
  main_.RunUntilIdle();
  ASSERT_EQ(c_.Count("StartSetup"), 1);
  vm_->stop().Detach();
  main_.RunUntilIdle();
  c_.Answer("StartSetup", RpcFailure{Kind::eof, "Connection lost"});
  main_.RunUntilIdle();
  EXPECT_EQ(Title(), "(none)") << "a stop during setup is not a failed setup";
  EXPECT_TRUE(sink_.Logged("setup ended by stop: Connection lost"));
}

TEST_F(VmTest, SetupFailureWhileRunningIsShown) {
  StartToRunning();
  UIEvent ready;
  ready.vodu.emplace().stateReady = true;
  Event(ready);
  c_.Answer("GuiReportStarted");
  c_.Answer("InternalGuiReportStarted");
  main_.RunUntilIdle();
  c_.Answer("StartSetup", RpcFailure{Kind::eof, "Connection lost"});
  main_.RunUntilIdle();
  EXPECT_EQ(Title(), "Failed to do setup");
}

TEST_F(VmTest, QuickPatchesAllSurvive) {
  StartToRunning();
  UIEvent e;
  e.vodu.emplace().vmConfig = Cfg();
  Event(e);
  vm_->updateConfigBool(&wire::VmConfig::networkBridge, true);
  vm_->updateConfigBool(&wire::VmConfig::mountHideShared, true);
  vm_->updateConfigUInt64(&wire::VmConfig::memoryMib, 8192);
  main_.RunUntilIdle();
  ASSERT_EQ(c_.Count("SetConfig"), 1) << "one at a time";
  c_.Answer("SetConfig");
  c_.Answer("SetConfig", RpcFailure{Kind::httpStatus, "HTTP status 500"});
  c_.Answer("SetConfig");
  main_.RunUntilIdle();
  ASSERT_EQ(c_.Count("SetConfig"), 3);
  auto last = nlohmann::json::parse(c_.calls.back().params);
  EXPECT_EQ(last["networkBridge"], true);
  EXPECT_EQ(last["mountHideShared"], false) << "the failed patch is not applied";
  EXPECT_EQ(last["memoryMib"], 8192);
  EXPECT_EQ((*vm_->config)->memoryMib, 8192u);
  EXPECT_EQ(Title(), "Can’t change settings");
  // Without a config nothing is sent.
  vm_->config.Set(std::nullopt);
  vm_->updateConfigBool(&wire::VmConfig::networkBridge, false);
  main_.RunUntilIdle();
  EXPECT_EQ(c_.Count("SetConfig"), 3);
}

TEST_F(VmTest, K8sSwitch) {
  struct Case {
    const char* name;
    bool enable, force;
    std::optional<RpcFailure> setconfig;
    bool have_machines;
    int want_setconfig, want_restart;
  };
  const Case cases[] = {
      {"same value, not forced", false, false, std::nullopt, true, 0, 0},
      {"same value, forced", false, true, std::nullopt, true, 1, 1},
      {"new value", true, false, std::nullopt, true, 1, 1},
      {"SetConfig fails", true, false, RpcFailure{Kind::app, "refused"}, true, 1, 0},
      {"no machine list", true, false, std::nullopt, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c_.calls.clear();
    vm_->clearError();
    vm_->config.Set(Cfg());
    vm_->appliedConfig.Set(std::nullopt);
    vm_->k8sPods.Set(std::vector<k8s::K8SPod>{});
    if (c.have_machines) {
      vm_->containers.Set(
          std::vector<ContainerRecord>{M("docker", ContainerState::running, kDockerMachineId)});
    } else {
      vm_->containers.Set(std::nullopt);
    }
    c_.script.clear();
    c_.script["SetConfig"] = {c.setconfig, {}};
    c_.script["ContainerRestart"] = {std::nullopt, {}};
    Task<void> t = vm_->setK8sEnabled(c.enable, c.force);
    main_.RunUntilIdle();
    ASSERT_TRUE(t.done());
    EXPECT_EQ(c_.Count("SetConfig"), c.want_setconfig);
    EXPECT_EQ(c_.Count("ContainerRestart"), c.want_restart);
    const bool switched = c.want_setconfig && !c.setconfig;
    EXPECT_EQ(!*vm_->k8sPods, switched) << "lists cleared only when switched";
  }
}

TEST_F(VmTest, OverlappingRestartsKeepTheMark) {
  ContainerRecord m = M("web", ContainerState::running);
  Task<RpcStatus> a = vm_->restartContainer(m);
  Task<RpcStatus> b = vm_->restartContainer(m);
  EXPECT_EQ(vm_->restartingMachines->count(m.id), 1u);
  c_.Answer("ContainerRestart", RpcFailure{Kind::app, "busy"});
  EXPECT_FALSE(a.value().has_value()) << "the failure is thrown";
  EXPECT_EQ(vm_->restartingMachines->count(m.id), 1u) << "one restart still runs";
  c_.Answer("ContainerRestart");
  EXPECT_TRUE(b.value().has_value());
  EXPECT_TRUE(vm_->restartingMachines->empty());
}

TEST_F(VmTest, MachineRequestBodies) {
  ContainerRecord m = M("web", ContainerState::stopped);
  m.image = {"debian", "bookworm", "amd64", ""};
  Task<RpcStatus> cr = vm_->createContainer("new", "ubuntu", "noble", "amd64");
  vm_->renameContainer(m, "web2").Detach();
  c_.Answer("Create", RpcFailure{Kind::noResult, "No result"});
  EXPECT_FALSE(cr.value().has_value()) << "a Create without a record is a failure";
  auto create = nlohmann::json::parse(c_.calls[0].params);
  EXPECT_EQ(create["image"]["variant"], "");
  EXPECT_FALSE(create.contains("userPassword"));
  auto rename = nlohmann::json::parse(c_.calls[1].params);
  EXPECT_EQ(rename["newName"], "web2");
  EXPECT_EQ(rename["container"]["image"]["distro"], "debian") << "the whole record";
  c_.Answer("ContainerRename", RpcFailure{Kind::noResult, "No result"});
  EXPECT_EQ(Title(), "(none)");
  vm_->deleteK8s().Detach();
  c_.Answer("InternalDeleteK8s", RpcFailure{Kind::app, "no cluster"});
  EXPECT_EQ(Title(), "Can’t delete machine");
  vm_->clearError();
  vm_->setDefaultContainer(m).Detach();
  EXPECT_EQ(nlohmann::json::parse(c_.calls.back().params)["name"], "web") << "the record";
  c_.Answer("SetDefaultContainer", RpcFailure{Kind::app, "no such machine"});
  EXPECT_EQ(Title(), "Can’t set default machine");
}

docker::DKContainer Member(std::string project, std::optional<std::string> files,
                           std::optional<std::string> dir) {
  docker::DKContainer c;
  c.id = "c-" + project;
  c.labels = docker::StringMap{{"com.docker.compose.project", project}};
  if (files) (*c.labels)["com.docker.compose.project.config_files"] = *files;
  if (dir) (*c.labels)["com.docker.compose.project.working_dir"] = *dir;
  return c;
}

TEST_F(VmTest, ComposeActions) {
  using Id = actiontracker::DockerContainerId;
  const std::string d = dir_;
  vm_->dockerContainers.Set(std::vector<docker::DKContainer>{
      Member("p", "/w/a.yml,,/w/b.yml", d), Member("nofiles", std::nullopt, "/nonexistent"),
      Member("rel", "a.yml", std::nullopt)});
  process_.auto_status = 0;
  struct Case {
    const char* name;
    Id cid;
    bool requires_config;
    std::vector<std::string> want;  // empty: nothing runs
    std::string title;
  };
  const Case cases[] = {
      {"files and directory",
       Id::Compose("p"),
       true,
       {"-p", "p", "-f", "/w/a.yml", "-f", "/w/b.yml", "--project-directory", d, "x"},
       "(none)"},
      {"default file, missing directory",
       Id::Compose("nofiles"),
       true,
       {"-p", "nofiles", "-f", "docker-compose.yml", "x"},
       "(none)"},
      {"no config", Id::Compose("p"), false, {"-p", "p", "x"}, "(none)"},
      {"relative label refused", Id::Compose("rel"), true, {}, "Can’t x project"},
      {"unknown project", Id::Compose("other"), true, {}, "(none)"},
      {"a container key", Id::Container("p"), true, {}, "Can’t x project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vm_->clearError();
    process_.runs.clear();
    vm_->runComposeAction("x", c.cid, {"x"}, c.requires_config, false).Detach();
    main_.RunUntilIdle();
    if (c.want.empty()) {
      EXPECT_TRUE(process_.runs.empty());
    } else {
      ASSERT_EQ(process_.runs.size(), 1u);
      EXPECT_EQ(process_.runs[0].path, "/b/xbin/docker-compose");
      EXPECT_EQ(process_.runs[0].args, c.want);
      EXPECT_EQ(process_.runs[0].env["DOCKER_HOST"], "unix://" + d + "/docker.sock");
    }
    EXPECT_EQ(Title(), c.title);
  }
  // Delete: down (errors dropped), then rm, whose failure names "delete".
  vm_->clearError();
  process_.runs.clear();
  process_.auto_status = 1;
  vm_->deleteComposeProject(Id::Compose("p")).Detach();
  main_.RunUntilIdle();
  ASSERT_EQ(process_.runs.size(), 2u);
  EXPECT_EQ(process_.runs[0].args,
            (std::vector<std::string>{"-p", "p", "-f", "/w/a.yml", "-f", "/w/b.yml",
                                      "--project-directory", d, "down", "--remove-orphans"}));
  EXPECT_EQ(process_.runs[1].args, (std::vector<std::string>{"-p", "p", "rm", "-f", "--stop"}));
  EXPECT_EQ(Title(), "Can’t delete project");
}

TEST_F(VmTest, DockerConfigFile) {
  const std::string f = dir_ + "/docker.json";
  struct Case {
    const char* before;  // nullptr: no file
    std::string editor;
    bool ipv6;
    std::optional<std::string> want;  // nullopt: refused, file unchanged
  };
  const Case cases[] = {
      {nullptr, "", false, "{}"},
      {nullptr, "", true, "{\n  \"ipv6\": true\n}"},
      {nullptr, R"({"ipv6": true})", false, "{\n  \"ipv6\": false\n}"},
      {nullptr, R"({"a": 1})", false, "{\n  \"a\": 1\n}"},
      {nullptr, R"({"ipv6": "yes"})", false, "{\n  \"ipv6\": \"yes\"\n}"},
      {nullptr, R"({"ipv6": "yes"})", true, "{\n  \"ipv6\": true\n}"},
      {nullptr, R"({"data-root": "/x/y"})", false, "{\n  \"data-root\": \"\\/x\\/y\"\n}"},
      {"{\"old\": 1}", "[1]", false, std::nullopt},
      {"{\"old\": 1}", "{bad", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.editor);
    vm_->clearError();
    if (c.before) {
      std::ofstream(f) << c.before;
    } else {
      std::filesystem::remove(f);
    }
    vm_->saveDockerConfig(c.editor, c.ipv6);
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    if (c.want) {
      EXPECT_EQ(ss.str(), *c.want);
      EXPECT_EQ(*vm_->dockerConfigJson, *c.want);
      EXPECT_EQ(*vm_->dockerEnableIPv6, c.ipv6);
      EXPECT_FALSE(nlohmann::json::parse(ss.str(), nullptr, false).is_discarded());
    } else {
      EXPECT_EQ(ss.str(), c.before);
      EXPECT_EQ(Title(), "Can’t apply Docker config");
    }
  }
  // Loading.
  std::ofstream(f) << R"({"ipv6": "str"})";
  vm_->dockerEnableIPv6.Set(true);
  vm_->loadDockerConfig();
  EXPECT_EQ(*vm_->dockerConfigJson, R"({"ipv6": "str"})");
  EXPECT_TRUE(*vm_->dockerEnableIPv6) << "a string leaves the switch";
  std::filesystem::remove(f);
  vm_->loadDockerConfig();
  EXPECT_TRUE(sink_.Logged("docker config load error: "));
  EXPECT_EQ(*vm_->dockerConfigJson, R"({"ipv6": "str"})");
}

TEST_F(VmTest, DockerConfigSavedIntoAFolderNotYetMade) {
  // A fresh home: the service has not written its configuration folder yet.
  std::filesystem::remove_all(dir_);
  ASSERT_TRUE(vm_->saveDockerConfig("{\n}\n", true));
  std::ifstream in(dir_ + "/docker.json");
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "{\n  \"ipv6\": true\n}");
  EXPECT_FALSE(*vm_->error);
}

TEST_F(VmTest, DockerJsonKilledWhileSavingKeepsItsOldContent) {
  const std::string f = dir_ + "/docker.json";
  const std::string old = "{\"old\": true}";
  const std::string editor = "{\"big\": \"" + std::string(4 << 20, 'x') + "\"}";
  std::string saved;
  for (int i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    std::ofstream(f, std::ios::trunc) << old;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      vm_->saveDockerConfig(editor, false);
      _exit(*vm_->error ? 1 : 0);
    }
    usleep(static_cast<useconds_t>(i * 1500));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str() != old) {
      // Only the whole new document may replace it.
      auto j = nlohmann::json::parse(ss.str(), nullptr, false);
      ASSERT_FALSE(j.is_discarded()) << "a partial file: " << ss.str().size() << " bytes";
      EXPECT_EQ(j["big"].get<std::string>().size(), 4u << 20);
    }
  }
}

TEST_F(VmTest, SetupLinksAndDeclines) {
  struct Case {
    int64_t dismiss;
    bool want_setconfig;
  };
  for (const Case& c : {Case{1, false}, Case{2, true}}) {
    SCOPED_TRACE(c.dismiss);
    c_.calls.clear();
    helper_.links.clear();
    dismiss_ = c.dismiss;
    vm_->config.Set(Cfg());
    helper_.ready_results = {base::Ok(), base::Error(base::ErrorKind::kCancelled, "declined")};
    wire::SetupInfo info;
    info.adminMessage = "why";
    info.alertRequestAddPaths = std::vector<std::string>{};
    info.adminSymlinkCommands =
        std::vector<wire::PHSymlinkRequest>{{"/opt/t/bin/tams", "/usr/local/bin/tams"},
                                            {"/opt/t/bin/tamsctl", "/usr/local/bin/tamsctl"},
                                            {"/opt/t/bin/x", "/usr/local/bin/x"}};
    c_.script["StartSetup"] = {std::nullopt, info};
    c_.script["SetConfig"] = {std::nullopt, {}};
    auto t = vm_->startSetup();
    main_.RunUntilIdle();
    ASSERT_TRUE(t.done());
    EXPECT_TRUE(t.value().has_value());
    EXPECT_EQ(helper_.links, (std::vector<std::string>{"/usr/local/bin/tams"}));
    EXPECT_EQ(helper_.reason, "why");
    ASSERT_TRUE(*vm_->presentAddPaths);
    EXPECT_TRUE((*vm_->presentAddPaths)->paths.empty());
    EXPECT_EQ(c_.Count("SetConfig"), c.want_setconfig ? 1 : 0);
    if (c.want_setconfig) {
      EXPECT_EQ(nlohmann::json::parse(c_.calls.back().params)["setup.useAdmin"], false);
    }
  }
  // A build that the installed helper would not serve: no link, no prompt, no error shown.
  helper_.links.clear();
  helper_.ready_results = {base::Error(privhelper::phclient::kErrNotServed, "notServed: why")};
  wire::SetupInfo dev;
  dev.adminSymlinkCommands =
      std::vector<wire::PHSymlinkRequest>{{"/opt/t/bin/tams", "/usr/local/bin/tams"}};
  c_.script["StartSetup"] = {std::nullopt, dev};
  auto d = vm_->startSetup();
  main_.RunUntilIdle();
  ASSERT_TRUE(d.done());
  EXPECT_TRUE(d.value().has_value());
  EXPECT_TRUE(helper_.links.empty());
  EXPECT_FALSE(*vm_->error);
  // A link outside the system's own targets never reaches the helper.
  helper_.links.clear();
  wire::SetupInfo bad;
  bad.adminSymlinkCommands = std::vector<wire::PHSymlinkRequest>{{"/home/u/x", "/etc/cron.d/x"}};
  c_.script["StartSetup"] = {std::nullopt, bad};
  auto t = vm_->startSetup();
  main_.RunUntilIdle();
  EXPECT_FALSE(t.value().has_value());
  EXPECT_TRUE(helper_.links.empty());
}

TEST_F(VmTest, DiskUsageGuardAndK8sDelete) {
  vm_->refreshDockerSystemDf().Detach();
  vm_->refreshDockerSystemDf().Detach();
  EXPECT_EQ(c_.Count("InternalDockerFastDf"), 1);
  c_.Answer("InternalDockerFastDf", RpcFailure{Kind::eof, "Connection lost"});
  EXPECT_FALSE(vm_->dockerSystemDfRunning());
  EXPECT_EQ(Title(), "(none)");
  vm_->deleteK8sPod(k8s::K8SResourceId::Pod("default", "web-1")).Detach();
  EXPECT_EQ(nlohmann::json::parse(c_.calls.back().params),
            nlohmann::json::parse(R"({"namespace":"default","name":"web-1"})"));
  c_.Answer("K8sPodDelete", RpcFailure{Kind::app, "forbidden"});
  EXPECT_EQ(Title(), "Can’t delete pod");
}

TEST_F(VmTest, VolumeCreateSendsTheNameAlone) {
  Task<RpcStatus> ok = vm_->dockerVolumeCreate("data");
  ASSERT_EQ(c_.Count("DockerVolumeCreate"), 1);
  EXPECT_EQ(nlohmann::json::parse(c_.calls.back().params),
            nlohmann::json::parse(R"({"Name":"data"})"));
  c_.Answer("DockerVolumeCreate", RpcFailure{Kind::noResult, "No result"});
  EXPECT_TRUE(ok.value().has_value()) << "an answer without a result is a success";
  Task<RpcStatus> bad = vm_->dockerVolumeCreate("x");
  c_.Answer("DockerVolumeCreate", RpcFailure{Kind::app, "volume exists"});
  ASSERT_FALSE(bad.value().has_value());
  EXPECT_EQ(bad.value().error().text, "volume exists");
}

TEST_F(VmTest, NewDaemonPidOtherThanTheWatchedOneIsWatched) {
  StartToRunning();
  UIEvent e;
  e.vodu.emplace().newDaemonPid = 777;
  Event(e);
  EXPECT_EQ(watch_.last, 777);
  EXPECT_TRUE(sink_.Logged("Daemon started: pid 777"));
}

}  // namespace
}  // namespace app::vm
