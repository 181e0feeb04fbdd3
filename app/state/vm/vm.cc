#include "app/state/vm/vm.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/state/order/order.h"
#include "privhelper/phclient/phclient.h"
#include "vodu/atomicfile/atomicfile.h"

namespace app::vm {

using exec::Task;
using exec::Void;
using machines::ContainerRecord;
using state::Cause;

namespace {

// The most of vodu.log an error carries: its end, where the reason is.
constexpr size_t kMaxLogBytes = 4u << 20;
// The most of docker.json read.
constexpr size_t kMaxDockerJsonBytes = 1u << 20;

Cause RpcCause(const RpcFailure& f) { return Cause::Rpc(f.text); }

bool QuietReportFailure(const RpcFailure& f) {
  return f.kind == RpcFailure::Kind::request || f.kind == RpcFailure::Kind::app ||
         f.kind == RpcFailure::Kind::eof;
}

// A method without a result: an answer without one is success.
RpcStatus ForgiveNoResult(RpcStatus r) {
  if (!r && r.error().kind == RpcFailure::Kind::noResult) return RpcStatus{};
  return r;
}

std::string ReadLogTail(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    return "Failed to read logs: " + base::Error::FromErrno(errno, "open " + path).message();
  }
  f.seekg(0, std::ios::end);
  const std::streamoff size = f.tellg();
  const std::streamoff start =
      size > static_cast<std::streamoff>(kMaxLogBytes) ? size - kMaxLogBytes : 0;
  f.seekg(start);
  std::string text(static_cast<size_t>(size - start), '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  if (start > 0) {
    // Start at a line (and so at a character) boundary.
    size_t nl = text.find('\n');
    if (nl != std::string::npos) text.erase(0, nl + 1);
  }
  return text;
}

std::optional<int64_t> ParsePid(const std::string& out) {
  const char* ws = " \t\r\n\v\f";
  size_t b = out.find_first_not_of(ws);
  if (b == std::string::npos) return std::nullopt;
  size_t e = out.find_last_not_of(ws);
  std::string_view t(out.data() + b, e - b + 1);
  int64_t pid = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec != std::errc() || p != t.data() + t.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Link targets the system itself asks an administrator for.
bool AllowedSymlink(const wire::PHSymlinkRequest& r) {
  auto clean_absolute = [](const std::string& p) {
    return !p.empty() && p[0] == '/' && p.find('\0') == std::string::npos &&
           p.find("/../") == std::string::npos && !p.ends_with("/..");
  };
  if (!clean_absolute(r.src) || !clean_absolute(r.dest)) return false;
  if (r.dest == "/var/run/docker.sock" || r.dest == "/run/docker.sock") return true;
  const std::string bin = "/usr/local/bin/";
  return r.dest.starts_with(bin) && r.dest.size() > bin.size() &&
         r.dest.find('/', bin.size()) == std::string::npos;
}

bool AbsoluteWithoutNul(const std::string& p) {
  return !p.empty() && p[0] == '/' && p.find('\0') == std::string::npos;
}

const std::string* Label(const docker::DKContainer& c, const char* key) {
  if (!c.labels) return nullptr;
  auto it = c.labels->find(key);
  return it == c.labels->end() ? nullptr : &it->second;
}

}  // namespace

std::vector<std::string> ProxySecrets(const std::string& url) {
  std::vector<std::string> out;
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority =
      url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  size_t at = authority.rfind('@');
  if (at == std::string::npos) return out;
  std::string userinfo = authority.substr(0, at);
  size_t colon = userinfo.find(':');
  if (colon != std::string::npos) {
    if (colon + 1 < userinfo.size()) out.push_back(userinfo.substr(colon + 1));
    userinfo.resize(colon);
  }
  if (!userinfo.empty()) out.push_back(userinfo);
  return out;
}

VmViewModel::VmViewModel(VmDeps deps)
    : isVmRestarting(*deps.main, false),
      restartingMachines(*deps.main, {}),
      state(*deps.main, VmState::stopped),
      containers(*deps.main, std::nullopt),
      error(*deps.main, std::nullopt),
      appliedConfig(*deps.main, std::nullopt),
      config(*deps.main, std::nullopt),
      dockerContainers(*deps.main, std::nullopt),
      dockerVolumes(*deps.main, std::nullopt),
      dockerImages(*deps.main, std::nullopt),
      dockerSystemDf(*deps.main, std::nullopt),
      k8sPods(*deps.main, std::nullopt),
      k8sServices(*deps.main, std::nullopt),
      presentProfileChanged(*deps.main, std::nullopt),
      presentAddPaths(*deps.main, std::nullopt),
      presentCreateMachine(*deps.main, false),
      presentCreateVolume(*deps.main, false),
      isSshConfigWritable(*deps.main, true),
      dockerEnableIPv6(*deps.main, false),
      dockerConfigJson(*deps.main, "{\n}"),
      liveUpdatesOff(*deps.main, std::nullopt),
      d_(std::move(deps)) {
  d_.privHelper->SetInstallReason("Allow using admin to improve compatibility?");
}

void VmViewModel::log(const std::string& line) { d_.log->Log(d_.log->Redact(line)); }

// ---- state and lifecycle ----

void VmViewModel::setState(VmState v) {
  if (*state != v) log(std::string("state: ") + std::string(state::VmStateName(v)));
  state.Set(v);
  if (v == VmState::running) reachedRunning_ = true;
  if (v == VmState::stopped) {
    replace(containers, {});
    config.Set(std::nullopt);
    appliedConfig.Set(std::nullopt);
    replace(dockerContainers, {});
    replace(dockerVolumes, {});
    replace(dockerImages, {});
    dockerSystemDf.Set(std::nullopt);
    replace(k8sPods, {});
    replace(k8sServices, {});
  }
}

void VmViewModel::advanceState(VmState target) {
  if (static_cast<int>(*state) < static_cast<int>(target)) setState(target);
}

void VmViewModel::advanceStateOnMain(VmState target) {
  d_.main->Post([this, target] { advanceState(target); });
}

bool VmViewModel::isDockerRunning() const {
  if (!*containers) return false;
  for (const ContainerRecord& r : **containers) {
    if (r.id == kDockerMachineId) {
      return r.state == machines::ContainerState::running ||
             r.state == machines::ContainerState::starting;
    }
  }
  return false;
}

std::expected<std::optional<Task<void>>, VmError> VmViewModel::tryStart() {
  if (*state != VmState::stopped) return std::optional<Task<void>>();
  if (d_.platform->RunsTranslated()) return std::unexpected(VmError::wrongArch());
  if (!d_.platform->VirtualizationSupported()) {
    return std::unexpected(VmError::virtUnsupported());
  }
  setState(VmState::spawning);
  stopAccepted_ = false;
  return std::optional<Task<void>>(spawnDaemon());
}

VmViewModel::StartOutcome VmViewModel::tryStartReporting() {
  auto r = tryStart();
  if (r) return StartOutcome{false, std::move(*r)};
  const VmError& e = r.error();
  if (e.kind() == VmError::Case::wrongArch || e.kind() == VmError::Case::virtUnsupported) {
    setError(e);
  } else {
    setError(VmError::spawnError(Cause::Nested(e)));
  }
  return StartOutcome{true, std::nullopt};
}

void VmViewModel::start() {
  // Ticks run only while there is something to watch: a probe, a spell, events still off.
  if (d_.after) ticking_ = true;
  StartOutcome r = tryStartReporting();
  if (r.failed) return;
  startTask(std::move(r.spawn)).Detach();
}

Task<void> VmViewModel::startTask(std::optional<Task<void>> spawn) {
  if (spawn) co_await std::move(*spawn);
  auto pending1 = reportGuiStarted(false);
  co_await std::move(pending1);
}

Task<void> VmViewModel::spawnDaemon() {
  std::vector<std::string> args = {"spawn-daemon"};
  auto pending2 = d_.process->Run(d_.paths.voduExecutable, std::move(args),
                                  std::map<std::string, std::string>());
  base::Result<ProcessOutput> r = co_await std::move(pending2);
  std::optional<VmError> failure;
  std::optional<int64_t> pid;
  if (!r) {
    failure = VmError::spawnError(Cause::FromError(r.error()));
  } else if (r->status != 0) {
    failure = VmError::spawnExit(r->status, r->output);
  } else if (pid = ParsePid(r->output); !pid) {
    VmError inner = VmError::spawnError(Cause::Process(0, "Invalid pid: " + r->output));
    failure = VmError::spawnError(Cause::Nested(inner));
  }
  if (!failure) {
    advanceStateOnMain(VmState::starting);
    watchDaemon(*pid);
    co_return;
  }
  VmError e = *failure;
  d_.main->Post([this, e] {
    setState(VmState::stopped);
    setError(e);
  });
}

void VmViewModel::watchDaemon(int64_t pid) {
  d_.daemon->WatchPid(pid, [this](ExitReason reason) { onDaemonExit(reason); });
}

void VmViewModel::onDaemonExit(ExitReason reason) {
  d_.main->Post([this, reason] {
    // The service answers Stop before its clean-ups run, so its stop deadlock (status 1)
    // comes after the call ended: a stop it accepted counts until its process ends.
    const bool duringStop = stopsInFlight_ > 0 || stopAccepted_;
    stopAccepted_ = false;
    poll_.serviceGone();
    log("service exited: " + reason.Text());
    setState(VmState::stopped);
    if (reason.kind == ExitReason::Kind::kStatus && reason.value == 0) return;
    reportDaemonExit(reason, duringStop).Detach();
  });
}

Task<void> VmViewModel::reportDaemonExit(ExitReason reason, bool duringStop) {
  const std::string path = d_.paths.voduLog;
  auto pending3 =
      exec::RunOff(*d_.main, std::string("read vodu.log"), [path] { return ReadLogTail(path); });
  std::string text = co_await std::move(pending3);
  if (duringStop && reason.kind == ExitReason::Kind::kLogFatal) {
    // The service gave up on its own stop (a clean-up that hung): its log says which.
    setError(VmError::stopError(Cause::Other(text)));
  } else {
    setError(VmError::voduExit(reason, text));
  }
}

Task<RpcStatus> VmViewModel::stop() {
  const VmState before = *state;
  setState(VmState::stopping);
  stopsInFlight_++;
  auto pending4 = d_.vodu->Stop();
  RpcStatus r = ForgiveNoResult(co_await std::move(pending4));
  stopsInFlight_--;
  if (r || r.error().kind == RpcFailure::Kind::eof) {
    if (*state == VmState::stopping) stopAccepted_ = true;
    co_return RpcStatus{};
  }
  // Only the process's end moves out of stopping; a stop that never reached the service must
  // not leave the state there, or nothing could start it again.
  if (*state == VmState::stopping) {
    setState(r.error().kind == RpcFailure::Kind::request ? VmState::stopped : before);
  }
  co_return r;
}

Task<void> VmViewModel::restart() {
  isVmRestarting.Set(true);
  auto pending5 = stop();
  RpcStatus r = co_await std::move(pending5);
  if (!r) {
    setError(VmError::stopError(RpcCause(r.error())));
    isVmRestarting.Set(false);
    co_return;
  }
  auto pending6 = waitForState(VmState::stopped);
  co_await std::move(pending6);
  auto pending7 = reportGuiStarted(true);
  co_await std::move(pending7);
  isVmRestarting.Set(false);
}

Task<void> VmViewModel::waitForState(VmState target) {
  if (*state == target) co_return;
  auto pending8 = state.WaitFor([target](const VmState& s) { return s == target; });
  co_await std::move(pending8);
}

Task<void> VmViewModel::reportGuiStarted(bool ensureStarted) {
  if (ensureStarted) {
    StartOutcome r = tryStartReporting();
    if (r.failed) co_return;
    if (r.spawn) co_await std::move(*r.spawn);
  }
  std::optional<RpcFailure> failure;
  const LivePoll::Clock::time_point sent = now();
  auto pending9 = d_.vodu->GuiReportStarted();
  RpcStatus a = ForgiveNoResult(co_await std::move(pending9));
  if (!a) {
    failure = a.error();
  } else {
    // The service answers by sending its configuration as an event: the probe of the events.
    poll_.serviceAnswered(sent);
    // Back while its events are still off: asked at once, not after a new quiet time.
    if (eventsOff_ && !poll_.polling()) poll_.resume(now());
    if (ticking_ && (poll_.probing() || poll_.polling())) scheduleTick();
    auto pending10 = d_.rada->InternalGuiReportStarted();
    RpcStatus b = ForgiveNoResult(co_await std::move(pending10));
    if (!b) failure = b.error();
  }
  if (failure && !QuietReportFailure(*failure)) {
    setError(VmError::reportStartError(RpcCause(*failure)));
  }
}

// ---- UI events ----

namespace {

// The order in which the lists are published; pure, so any thread may run it.
void OrderEventLists(UIEvent& ev) {
  if (ev.rada && ev.rada->currentMachines) {
    *ev.rada->currentMachines = order::orderMachines(std::move(*ev.rada->currentMachines));
  }
  if (ev.docker) {
    UIEvent::Docker& d = *ev.docker;
    if (d.currentContainers) {
      order::normalizeContainers(*d.currentContainers);
    }
    if (d.currentVolumes) *d.currentVolumes = order::orderVolumes(std::move(*d.currentVolumes));
    if (d.currentImages) *d.currentImages = order::orderImages(std::move(*d.currentImages));
  }
}

}  // namespace

void VmViewModel::postUIEvent(UIEvent event) {
  OrderEventLists(event);
  d_.main->Post([this, e = std::make_shared<UIEvent>(std::move(event))] {
    eventArrived();
    applyUIEvent(std::move(*e));
  });
}

void VmViewModel::postUIEventError(std::string err) {
  d_.main->Post([this, err] { setError(VmError::eventDecodeError(Cause::Other(err))); });
}

void VmViewModel::noteSecrets(const wire::VmConfig& c) {
  for (const std::string& s : ProxySecrets(c.networkProxy)) d_.log->AddSecret(s);
}

Task<void> VmViewModel::eventWaits(std::optional<int64_t> pid, bool ready) {
  if (pid) {
    log("Daemon started: pid " + std::to_string(*pid));
    // A service started by someone else (the command-line tool, a new build) while the old
    // one's end is not yet seen: watch the new one, or its end would go unnoticed.
    if (*state != VmState::stopped && *pid != d_.daemon->LastPid()) watchDaemon(*pid);
    auto pending11 = reportGuiStarted(true);
    co_await std::move(pending11);
  }
  if (ready) {
    auto pending12 = onDaemonReady();
    co_await std::move(pending12);
  }
}

void VmViewModel::handleUIEvent(UIEvent ev) {
  eventArrived();
  OrderEventLists(ev);
  applyUIEvent(std::move(ev));
}

void VmViewModel::applyUIEvent(UIEvent ev) {
  if (ev.vodu) {
    if (ev.vodu->stateReady) readyPid_ = ev.vodu->newDaemonPid.value_or(d_.daemon->LastPid());
    if (ev.vodu->newDaemonPid || ev.vodu->stateReady) {
      eventWaits(ev.vodu->newDaemonPid, ev.vodu->stateReady).Detach();
    }
    if (ev.vodu->vmConfig) {
      noteSecrets(*ev.vodu->vmConfig);
      if (!*appliedConfig) appliedConfig.Set(*ev.vodu->vmConfig);
      config.Set(std::move(*ev.vodu->vmConfig));
    }
  }
  if (ev.rada) {
    log("machines changed");
    if (ev.rada->currentMachines) {
      const bool wasNone = !*containers;
      replace(containers, std::move(ev.rada->currentMachines));
      if (wasNone) advanceStateOnMain(VmState::running);
    }
  }
  if (ev.docker) {
    log("docker changed");
    UIEvent::Docker& d = *ev.docker;
    if (d.currentContainers) replace(dockerContainers, std::move(d.currentContainers));
    if (d.currentVolumes) replace(dockerVolumes, std::move(d.currentVolumes));
    if (d.currentImages) replace(dockerImages, std::move(d.currentImages));
    if (d.currentSystemDf) dockerSystemDf.Set(std::move(d.currentSystemDf));
    if (d.exited) {
      replace(dockerContainers, {});
      replace(dockerVolumes, {});
      replace(dockerImages, {});
      dockerSystemDf.Set(std::nullopt);
      if (d.exited->status != 0) {
        setError(VmError::dockerExitError(d.exited->status, d.exited->message));
      }
    }
  }
  if (ev.k8s) {
    log("k8s changed");
    if (ev.k8s->currentPods) replace(k8sPods, std::move(ev.k8s->currentPods));
    if (ev.k8s->currentServices) replace(k8sServices, std::move(ev.k8s->currentServices));
    if (ev.k8s->stopped) {
      replace(k8sPods, {});
      replace(k8sServices, {});
    }
  }
}

// ---- without UI events ----

LivePoll::Clock::time_point VmViewModel::now() const {
  return d_.now ? d_.now() : LivePoll::Clock::now();
}

void VmViewModel::eventArrived() {
  poll_.eventArrived(now());
  announcePending_ = false;
  if (!eventsOff_) return;
  eventsOff_ = false;
  if (*liveUpdatesOff) {
    liveUpdatesOff.Set(std::nullopt);
    log("live updates are on again");
  }
}

void VmViewModel::scheduleTick() {
  // The status period at most, so that a service back after a stop is found in time too.
  auto wait =
      std::min<LivePoll::Clock::duration>(poll_.nextCheckIn(now()), std::chrono::seconds(2));
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
  // Each schedule replaces the one before, so that an earlier check (resume) never doubles the
  // chain of ticks.
  const uint64_t gen = ++tickGen_;
  d_.after(std::max(ms, std::chrono::milliseconds(50)), [this, gen] {
    if (gen == tickGen_) tick();
  });
}

void VmViewModel::tick() {
  LivePoll::Due due = poll_.due(now());
  if (due.announce) {
    eventsOff_ = true;
    announcePending_ = true;
  }
  // While stopped after a spell, the status call finds a service that came back.
  const bool lookForService = eventsOff_ && *state == VmState::stopped;
  if ((due.status || lookForService) && !statusInFlight_) pollStatus().Detach();
  if (due.lists && !listsInFlight_) pollLists().Detach();
  // Nothing left to watch (the events flow): no more wake-ups until the next probe.
  if (poll_.probing() || poll_.polling() || eventsOff_) scheduleTick();
}

void VmViewModel::announceOff(const std::string& reason) {
  if (!announcePending_) return;
  announcePending_ = false;
  std::string text = LivePoll::OffText(reason);
  log(text);
  liveUpdatesOff.Set(std::move(text));
}

Task<void> VmViewModel::pollStatus() {
  statusInFlight_ = true;
  auto pending = d_.vodu->GetStatus();
  RpcResult<wire::ServiceStatus> r = co_await std::move(pending);
  statusInFlight_ = false;
  if (!eventsOff_) co_return;  // an event came meanwhile
  if (!r) {
    announceOff("the service does not answer (" + r.error().text + ")");
    co_return;
  }
  if (r->sessionBus.empty()) {
    announceOff("the service runs without a session bus");
  } else if (r->sessionBus != d_.sessionBus) {
    announceOff("the service sends its updates on another session bus (" + r->sessionBus + ")");
  } else {
    announceOff("");
  }
  if (*state == VmState::stopped) {
    // The service is back (started again from elsewhere): start as the window does, which
    // finds it running.
    log("service answers again: pid " + std::to_string(r->pid));
    reportGuiStarted(true).Detach();
    co_return;
  }
  if (r->pid != d_.daemon->LastPid()) {
    // A new process while the old one's end is not yet seen: as its newDaemonPid event.
    eventWaits(r->pid, false).Detach();
    co_return;
  }
  if (r->stateReady && readyPid_ != r->pid) {
    readyPid_ = r->pid;
    onDaemonReady().Detach();
  }
}

Task<void> VmViewModel::pollLists() {
  listsInFlight_ = true;
  auto pending = d_.vodu->GetLists();
  RpcResult<UIEvent> r = co_await std::move(pending);
  listsInFlight_ = false;
  // Lists asked before an event came, or before the service ended, are older than what the
  // window has.
  if (!eventsOff_ || !poll_.polling() || *state == VmState::stopped ||
      *state == VmState::stopping) {
    co_return;
  }
  if (!r) {
    log("lists: " + r.error().text);
    co_return;
  }
  OrderEventLists(*r);
  applyUIEvent(std::move(*r));
}

// ---- setup after ready ----

Task<void> VmViewModel::onDaemonReady() {
  std::optional<RpcFailure> failure;
  auto pending13 = d_.vodu->GuiReportStarted();
  RpcStatus a = ForgiveNoResult(co_await std::move(pending13));
  if (!a) {
    failure = a.error();
  } else {
    auto pending14 = d_.rada->InternalGuiReportStarted();
    RpcStatus b = ForgiveNoResult(co_await std::move(pending14));
    if (!b) failure = b.error();
  }
  if (failure && !QuietReportFailure(*failure)) {
    setError(VmError::reportStartError(RpcCause(*failure)));
    co_return;
  }
  log("daemon ready");
  auto pending15 = startSetup();
  auto s = co_await std::move(pending15);
  if (!s) {
    // A setup cut short by a stop (the user's, or the service's end, which has its own alert)
    // did not fail: the connection it lost was closed on purpose.
    if (*state == VmState::stopping || *state == VmState::stopped) {
      log("setup ended by stop: " + s.error().Text());
      co_return;
    }
    setError(VmError::setupError(s.error()));
  }
}

Task<std::expected<Void, Cause>> VmViewModel::startSetup() {
  auto pending16 = d_.vodu->StartSetup();
  RpcResult<wire::SetupInfo> info = co_await std::move(pending16);
  if (!info) co_return std::unexpected(RpcCause(info.error()));
  if (info->alertProfileChanged) {
    presentProfileChanged.Set(ProfileChangedAlert{*info->alertProfileChanged});
  }
  if (info->alertRequestAddPaths) presentAddPaths.Set(AddPathsAlert{*info->alertRequestAddPaths});
  if (!info->adminSymlinkCommands) co_return Void{};
  if (info->adminMessage) d_.privHelper->SetInstallReason(*info->adminMessage);
  for (const wire::PHSymlinkRequest& req : *info->adminSymlinkCommands) {
    if (!AllowedSymlink(req)) {
      co_return std::unexpected(
          Cause::Other("refused link request: " + req.dest + " -> " + req.src));
    }
    auto pending17 = d_.privHelper->EnsureReady();
    base::Status st = co_await std::move(pending17);
    if (st) {
      auto pending18 = d_.privHelper->Symlink(req);
      st = co_await std::move(pending18);
    }
    if (st) continue;
    if (st.error().Is(privhelper::phclient::kErrNotServed)) {
      // A build run from its folder: the helper would refuse it, so it asked nothing; the
      // client's log line says what needs the installed package. Nothing to show the user.
      log("Setup links skipped: " + st.error().message());
      co_return Void{};
    }
    if (st.error().Is(base::ErrorKind::kCancelled)) {
      // The user declined the helper: after two declines in a row, stop asking.
      if (d_.adminDismissCount && d_.adminDismissCount() >= 2) {
        updateConfigBool(&wire::VmConfig::setupUseAdmin, false);
      }
      co_return Void{};
    }
    co_return std::unexpected(Cause::FromError(st.error()));
  }
  co_return Void{};
}

// ---- error funnel ----

void VmViewModel::setError(VmError e) {
  if (e.IsCancellation()) {
    log("Ignoring cancellation error: " + e.cause()->Text());
    return;
  }
  log("Error: " + e.DebugDescription());
  if (!e.skipsCrashReport()) d_.log->Capture(e);
  if (!*error) error.Set(std::move(e));
}

// ---- machine actions ----

Task<void> VmViewModel::machineAction(std::string method, ContainerRecord record,
                                      VmError (*wrap)(Cause)) {
  auto pending19 = d_.rada->ContainerAction(method, std::move(record));
  RpcStatus r = ForgiveNoResult(co_await std::move(pending19));
  if (!r) setError(wrap(RpcCause(r.error())));
}

Task<void> VmViewModel::stopContainer(ContainerRecord record) {
  return machineAction("ContainerStop", std::move(record), &VmError::containerStopError);
}
Task<void> VmViewModel::startContainer(ContainerRecord record) {
  return machineAction("ContainerStart", std::move(record), &VmError::containerStartError);
}
Task<void> VmViewModel::deleteContainer(ContainerRecord record) {
  return machineAction("ContainerDelete", std::move(record), &VmError::containerDeleteError);
}

Task<void> VmViewModel::setDefaultContainer(ContainerRecord record) {
  return machineAction("SetDefaultContainer", std::move(record), &VmError::defaultError);
}

Task<RpcStatus> VmViewModel::restartContainer(ContainerRecord record) {
  const std::string id = record.id;
  restarts_[id]++;
  restartingMachines.Mutate([&](std::set<std::string>& s) { s.insert(id); });
  auto pending20 = d_.rada->ContainerAction("ContainerRestart", record);
  RpcStatus r = ForgiveNoResult(co_await std::move(pending20));
  if (--restarts_[id] <= 0) {
    restarts_.erase(id);
    restartingMachines.Mutate([&](std::set<std::string>& s) { s.erase(id); });
  }
  co_return r;
}

Task<RpcStatus> VmViewModel::createContainer(std::string name, std::string distro,
                                             std::string version, std::string arch) {
  machines::CreateRequest req;
  req.name = std::move(name);
  req.image = machines::ImageSpec{std::move(distro), std::move(version), std::move(arch), ""};
  auto pending21 = d_.rada->Create(std::move(req));
  RpcResult<ContainerRecord> r = co_await std::move(pending21);
  if (!r) co_return std::unexpected(r.error());
  co_return RpcStatus{};
}

Task<void> VmViewModel::renameContainer(ContainerRecord record, std::string newName) {
  machines::ContainerRenameRequest req{std::move(record), std::move(newName)};
  auto pending22 = d_.rada->ContainerRename(std::move(req));
  RpcStatus r = ForgiveNoResult(co_await std::move(pending22));
  if (!r) setError(VmError::containerRenameError(RpcCause(r.error())));
}

Task<void> VmViewModel::deleteK8s() {
  auto pending23 = d_.rada->InternalDeleteK8s();
  RpcStatus r = ForgiveNoResult(co_await std::move(pending23));
  if (!r) setError(VmError::containerDeleteError(RpcCause(r.error())));
}

// ---- configuration ----

Task<VmViewModel::PatchOutcome> VmViewModel::sendConfig(wire::VmConfig c) {
  auto pending24 = d_.vodu->SetConfig(c);
  RpcStatus r = ForgiveNoResult(co_await std::move(pending24));
  if (!r) {
    setError(VmError::configUpdateError(RpcCause(r.error())));
    co_return PatchOutcome::kFailed;
  }
  noteSecrets(c);
  config.Set(std::move(c));
  co_return PatchOutcome::kApplied;
}

Task<VmViewModel::PatchOutcome> VmViewModel::enqueuePatch(
    bool needsConfig, std::function<void(wire::VmConfig&)> patch) {
  exec::Promise<PatchOutcome> done;
  patches_.push_back(PatchJob{needsConfig, std::move(patch), done});
  if (!patching_) {
    patching_ = true;
    runPatches().Detach();
  }
  return done.task();
}

Task<void> VmViewModel::runPatches() {
  // Starts as a task of its own, after the caller's turn.
  co_await exec::Yield{*d_.main};
  while (!patches_.empty()) {
    PatchJob job = std::move(patches_.front());
    patches_.pop_front();
    if (job.needsConfig && !*config) {
      job.done.Set(PatchOutcome::kSkipped);
      continue;
    }
    // Each patch starts from the configuration the previous one left.
    wire::VmConfig c = *config ? **config : wire::VmConfig{};
    job.patch(c);
    auto pending25 = sendConfig(std::move(c));
    PatchOutcome o = co_await std::move(pending25);
    job.done.Set(o);
  }
  patching_ = false;
}

Task<void> VmViewModel::setConfig(wire::VmConfig c) {
  auto pending26 = enqueuePatch(false, [c](wire::VmConfig& cur) { cur = c; });
  co_await std::move(pending26);
}

void VmViewModel::updateConfigBool(bool wire::VmConfig::*field, bool value) {
  enqueuePatch(true, [field, value](wire::VmConfig& c) { c.*field = value; }).Detach();
}
Task<bool> VmViewModel::patchConfigBool(bool wire::VmConfig::*field, bool value) {
  auto pending = enqueuePatch(true, [field, value](wire::VmConfig& c) { c.*field = value; });
  co_return co_await std::move(pending) == PatchOutcome::kApplied;
}
void VmViewModel::updateConfigString(std::string wire::VmConfig::*field, std::string value) {
  enqueuePatch(true, [field, value](wire::VmConfig& c) { c.*field = value; }).Detach();
}
void VmViewModel::updateConfigOptionalString(std::optional<std::string> wire::VmConfig::*field,
                                             std::optional<std::string> value) {
  enqueuePatch(true, [field, value](wire::VmConfig& c) { c.*field = value; }).Detach();
}
void VmViewModel::updateConfigUInt64(uint64_t wire::VmConfig::*field, uint64_t value) {
  enqueuePatch(true, [field, value](wire::VmConfig& c) { c.*field = value; }).Detach();
}
void VmViewModel::updateConfigUInt(uint64_t wire::VmConfig::*field, uint64_t value) {
  updateConfigUInt64(field, value);
}

Task<void> VmViewModel::setK8sEnabled(bool enable, bool force) {
  if (!force && *config && (*config)->k8sEnable == enable) co_return;
  auto pending27 = enqueuePatch(true, [enable](wire::VmConfig& c) { c.k8sEnable = enable; });
  PatchOutcome o = co_await std::move(pending27);
  // The switch did not happen: restarting Docker for it would only interrupt the containers.
  if (o == PatchOutcome::kFailed) co_return;
  k8sServices.Set(std::nullopt);
  k8sPods.Set(std::nullopt);
  appliedConfig.Set(*config);
  if (!*containers) co_return;
  std::optional<ContainerRecord> docker;
  for (const ContainerRecord& r : **containers) {
    if (r.id == kDockerMachineId) {
      docker = r;
      break;
    }
  }
  if (!docker) co_return;
  auto pending28 = restartContainer(*docker);
  RpcStatus r = co_await std::move(pending28);
  if (!r) setError(VmError::containerRestartError(RpcCause(r.error())));
}

Task<RpcStatus> VmViewModel::resetData() {
  auto pending29 = d_.vodu->ResetData();
  RpcStatus r = ForgiveNoResult(co_await std::move(pending29));
  if (!r && r.error().kind == RpcFailure::Kind::eof) co_return RpcStatus{};
  co_return r;
}

Task<void> VmViewModel::refreshSshConfigWritable() {
  auto pending30 = d_.vodu->IsSshConfigWritable();
  RpcResult<bool> r = co_await std::move(pending30);
  if (r) {
    isSshConfigWritable.Set(*r);
  } else {
    log("ssh config writable error: " + r.error().text);
  }
}

void VmViewModel::loadDockerConfig() {
  std::ifstream f(d_.paths.dockerJson, std::ios::binary);
  if (!f) {
    log("docker config load error: " +
        base::Error::FromErrno(errno, "open " + d_.paths.dockerJson).message());
    return;
  }
  std::string text;
  char buf[65536];
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    text.append(buf, static_cast<size_t>(f.gcount()));
    if (text.size() > kMaxDockerJsonBytes) {
      log("docker config load error: " + d_.paths.dockerJson + " larger than 1 MiB");
      return;
    }
  }
  dockerConfigJson.Set(text);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    log("docker config load error: " +
        std::string(j.is_discarded() ? "not valid JSON" : "not a JSON object"));
    return;
  }
  auto it = j.find("ipv6");
  if (!j.empty() && it != j.end() && it->is_boolean()) dockerEnableIPv6.Set(it->get<bool>());
}

bool VmViewModel::saveDockerConfig(std::string configJson, bool enableIPv6) {
  if (configJson.empty()) configJson = "{}";
  nlohmann::json j = nlohmann::json::parse(configJson, nullptr, false);
  std::optional<std::string> failure;
  if (j.is_discarded()) {
    failure = "invalid JSON";
  } else if (!j.is_object()) {
    failure = "the settings must be a JSON object";
  }
  if (!failure) {
    auto it = j.find("ipv6");
    const bool current = it != j.end() && it->is_boolean() && it->get<bool>();
    if (current != enableIPv6) j["ipv6"] = enableIPv6;
    std::string out;
    try {
      out = j.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception& e) {
      failure = std::string("serialise: ") + e.what();
    }
    if (!failure) {
      // The engine's file is written as the platform's serialiser does: "/" escaped. A slash
      // can only stand inside a string in JSON, so every one is escaped alike.
      std::string escaped;
      escaped.reserve(out.size());
      for (char ch : out) {
        if (ch == '/') escaped += '\\';
        escaped += ch;
      }
      // The folder is the service's, which makes it only when it first writes there: on a
      // fresh home the save makes it itself.
      std::error_code ec;
      std::filesystem::create_directories(std::filesystem::path(d_.paths.dockerJson).parent_path(),
                                          ec);
      base::Status st = vodu::atomicfile::WriteFile(d_.paths.dockerJson, escaped, 0644);
      if (st) {
        dockerConfigJson.Set(escaped);
        dockerEnableIPv6.Set(enableIPv6);
        return true;
      }
      failure = st.error().message();
    }
  }
  setError(VmError::dockerConfigSaveError(Cause::Other(*failure)));
  return false;
}

// ---- Docker and Kubernetes ----

Task<RpcStatus> VmViewModel::dockerById(std::string method, std::string id) {
  auto pending31 = d_.vodu->DockerById(std::move(method), std::move(id));
  RpcStatus r = ForgiveNoResult(co_await std::move(pending31));
  co_return r;
}
Task<RpcStatus> VmViewModel::dockerContainerStart(std::string id) {
  return dockerById("DockerContainerStart", std::move(id));
}
Task<RpcStatus> VmViewModel::dockerContainerStop(std::string id) {
  return dockerById("DockerContainerStop", std::move(id));
}
Task<RpcStatus> VmViewModel::dockerContainerKill(std::string id) {
  return dockerById("DockerContainerKill", std::move(id));
}
Task<RpcStatus> VmViewModel::dockerContainerRestart(std::string id) {
  return dockerById("DockerContainerRestart", std::move(id));
}
Task<RpcStatus> VmViewModel::dockerContainerDelete(std::string id) {
  return dockerById("DockerContainerDelete", std::move(id));
}
Task<RpcStatus> VmViewModel::dockerVolumeDelete(std::string name) {
  return dockerById("DockerVolumeDelete", std::move(name));
}
Task<RpcStatus> VmViewModel::dockerImageDelete(std::string id) {
  return dockerById("DockerImageDelete", std::move(id));
}
Task<RpcStatus> VmViewModel::dockerVolumeCreate(std::string name) {
  auto pending =
      d_.vodu->DockerVolumeCreate(docker::DKVolumeCreateOptions{.name = std::move(name)});
  RpcStatus r = ForgiveNoResult(co_await std::move(pending));
  co_return r;
}

Task<void> VmViewModel::runComposeAction(std::string action, actiontracker::DockerContainerId cid,
                                         std::vector<std::string> args, bool requiresConfig,
                                         bool ignoreErrors) {
  using Kind = actiontracker::DockerContainerId::Kind;
  if (cid.kind != Kind::kCompose) {
    if (!ignoreErrors) {
      setError(VmError::dockerComposeActionError(
          action, Cause::Compose(state::DockerComposeError::composeCidExpected)));
    }
    co_return;
  }
  const std::string& project = cid.value;
  const docker::DKContainer* member = nullptr;
  if (*dockerContainers) {
    for (const docker::DKContainer& c : **dockerContainers) {
      const std::string* p = Label(c, "com.docker.compose.project");
      if (p && *p == project) {
        member = &c;
        break;
      }
    }
  }
  if (member == nullptr) co_return;
  std::vector<std::string> argv = {"-p", project};
  if (requiresConfig) {
    const std::string* files = Label(*member, "com.docker.compose.project.config_files");
    const std::string list = files ? *files : "docker-compose.yml";
    size_t start = 0;
    while (start <= list.size()) {
      size_t comma = list.find(',', start);
      std::string piece =
          list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
      if (!piece.empty()) {
        // Labels are written by whoever made the container: only absolute paths reach the
        // host's tool (the built-in default name aside).
        if (files && !AbsoluteWithoutNul(piece)) {
          if (!ignoreErrors) {
            setError(VmError::dockerComposeActionError(
                action, Cause::Other("compose file is not an absolute path: " + piece)));
          }
          co_return;
        }
        argv.push_back("-f");
        argv.push_back(piece);
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
    const std::string* dir = Label(*member, "com.docker.compose.project.working_dir");
    struct stat st;
    if (dir && AbsoluteWithoutNul(*dir) && ::stat(dir->c_str(), &st) == 0) {
      argv.push_back("--project-directory");
      argv.push_back(*dir);
    }
  }
  for (std::string& a : args) argv.push_back(std::move(a));
  log("compose " + action + ": " + project);
  std::map<std::string, std::string> env;
  env["DOCKER_HOST"] = "unix://" + d_.paths.dockerSocket;
  auto pending32 = d_.process->Run(d_.paths.dockerCompose, std::move(argv), std::move(env));
  base::Result<ProcessOutput> r = co_await std::move(pending32);
  if (ignoreErrors) co_return;
  if (!r) {
    setError(VmError::dockerComposeActionError(action, Cause::FromError(r.error())));
  } else if (r->status != 0) {
    setError(VmError::dockerComposeActionError(action, Cause::Process(r->status, r->output)));
  }
}

Task<void> VmViewModel::deleteComposeProject(actiontracker::DockerContainerId cid) {
  std::vector<std::string> down = {"down", "--remove-orphans"};
  auto pending33 = runComposeAction("down", cid, std::move(down), true, true);
  co_await std::move(pending33);
  std::vector<std::string> rm = {"rm", "-f", "--stop"};
  auto pending34 = runComposeAction("delete", cid, std::move(rm), false, false);
  co_await std::move(pending34);
}

Task<void> VmViewModel::refreshDockerSystemDf() {
  if (dockerSystemDfRunning_) co_return;
  dockerSystemDfRunning_ = true;
  log("running volume df");
  auto pending35 = d_.rada->InternalDockerFastDf();
  RpcResult<docker::DKSystemDf> r = co_await std::move(pending35);
  if (r) {
    dockerSystemDf.Set(std::move(*r));
  } else if (r.error().kind != RpcFailure::Kind::eof) {
    setError(VmError::dockerDfError(RpcCause(r.error())));
  }
  dockerSystemDfRunning_ = false;
}

Task<void> VmViewModel::k8sDelete(std::string method, k8s::K8SResourceId id) {
  auto pending36 =
      d_.vodu->K8sDelete(std::move(method), wire::K8sNameRequest{id.namespace_, id.name});
  RpcStatus r = ForgiveNoResult(co_await std::move(pending36));
  if (!r) {
    setError(
        VmError::k8sResourceActionError(id, k8s::K8SResourceAction::delete_, RpcCause(r.error())));
  }
}
Task<void> VmViewModel::deleteK8sPod(k8s::K8SResourceId id) {
  return k8sDelete("K8sPodDelete", std::move(id));
}
Task<void> VmViewModel::deleteK8sService(k8s::K8SResourceId id) {
  return k8sDelete("K8sServiceDelete", std::move(id));
}

}  // namespace app::vm
