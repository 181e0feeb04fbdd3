// A headless run of the view model on the real pieces (app/state/wiring), for tests: the
// service started through the view model's own "spawn-daemon", its UI events from the session
// bus, its actions through the real clients.
//
//   app_state_probe --bundle DIR       # HOME, TMPDIR and the session bus from the environment
//
// It reads one command per line on standard input and writes one JSON object per line on
// standard output:
//   {"state":"running"}                            each change of the service's state
//   {"error":{"case":..,"title":..,"suggestion":..}}  each error put on screen (null: none)
//   {"machines":[{"id","name","state"}]}           each published machine list
//   {"dockerContainers":[{"id","names","state"}]}  each published container list
//   {"k8sPods":[{"namespace","name"}]}, {"k8sServices":[...]}
//   {"config":{...}}                               each published desired configuration
//   {"log":"..."}                                  the view model's log lines
//   {"call":"StartSetup","ok":..}                  each control call's end
//   {"done":"<command>","ok":true|false,"failure":"..."} when a command's action ended
// Commands: start; stop; restart; clear-error; machine-stop|machine-start|machine-restart ID;
// create NAME DISTRO VERSION ARCH; rename ID NEW-NAME; config-bool FIELD true|false (dockerSetContext, k8sEnable,
// k8sExposeServices, networkBridge, mountHideShared, rosetta); config-uint FIELD N (memoryMib,
// cpu); docker METHOD ID (DockerContainerStop, ...); compose-delete PROJECT; k8s-pod-delete NS NAME;
// k8s-service-delete NS NAME; quit. End of input is quit.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/shell/enumtext/enumtext.h"
#include "app/shell/exec/executor.h"
#include "app/shell/exec/task.h"
#include "app/shell/paths/paths.h"
#include "app/shell/rpc/rpc.h"
#include "app/shell/uievents/uievents.h"
#include "app/state/crash/crash.h"
#include "app/state/services/rada.h"
#include "app/state/services/vmservice.h"
#include "app/state/vm/vm.h"
#include "app/state/wiring/wiring.h"
#include "base/mutex.h"
#include "base/task.h"

namespace {

using app::exec::Task;
using app::vm::RpcStatus;
using nlohmann::json;

// Held while a whole line is written, so that lines from different threads cannot mix.
base::Mutex out_mu;

// Writes `j` as one line: without indentation the dump holds no line breaks, and those inside
// strings are escaped.
void Emit(const json& j) {
  base::MutexLock l(&out_mu);
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw, and a name or log line can hold any bytes.
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // Standard output to a pipe is buffered in blocks, so without this a waiting test would not see
  // the line until the buffer filled.
  std::fflush(stdout);
}

// The crash sink, with every log line also on standard output.
class ProbeSink : public app::vm::ErrorSinkPort {
 public:
  // `inner` is not owned and must outlive this sink; in main the crash sink is declared first.
  explicit ProbeSink(app::vm::ErrorSinkPort* inner) : inner_(inner) {}
  void Log(const std::string& line) override {
    inner_->Log(line);
    Emit({{"log", line}});
  }
  void Capture(const app::state::VmError& e) override { inner_->Capture(e); }
  std::string Redact(const std::string& text) override { return inner_->Redact(text); }
  void AddSecret(const std::string& secret) override { inner_->AddSecret(secret); }

 private:
  app::vm::ErrorSinkPort* inner_;
};

// The service's control methods, each call's end written as {"call":METHOD,"ok":..}: tests wait
// for the setup's answer before they act.
class TracedVmService : public app::vm::VmServicePort {
 public:
  // Holds a reference, so the wrapped port must outlive this object. The methods pass their
  // arguments on and hand the resulting task to Traced, which returns the same result to the view
  // model.
  explicit TracedVmService(app::vm::VmServicePort& inner) : in_(inner) {}
  Task<app::vm::RpcResult<app::wire::SetupInfo>> StartSetup() override {
    return Traced("StartSetup", in_.StartSetup());
  }
  Task<RpcStatus> Stop() override { return Traced("Stop", in_.Stop()); }
  Task<app::vm::RpcResult<app::wire::ServiceStatus>> GetStatus() override {
    return Traced("GetStatus", in_.GetStatus());
  }
  Task<app::vm::RpcResult<app::UIEvent>> GetLists() override {
    return Traced("GetLists", in_.GetLists());
  }
  Task<RpcStatus> GuiReportStarted() override {
    return Traced("GuiReportStarted", in_.GuiReportStarted());
  }
  Task<RpcStatus> SetConfig(app::wire::VmConfig c) override {
    return Traced("SetConfig", in_.SetConfig(std::move(c)));
  }
  Task<RpcStatus> ResetData() override { return Traced("ResetData", in_.ResetData()); }
  Task<app::vm::RpcResult<bool>> IsSshConfigWritable() override {
    return Traced("IsSshConfigWritable", in_.IsSshConfigWritable());
  }
  Task<RpcStatus> DockerById(std::string method, std::string id) override {
    // A copy, because the order in which a call's arguments are evaluated is not fixed: `method`
    // could already be moved from when the label is made.
    std::string m = method;
    return Traced(m, in_.DockerById(std::move(method), std::move(id)));
  }
  Task<RpcStatus> DockerVolumeCreate(app::docker::DKVolumeCreateOptions o) override {
    return Traced("DockerVolumeCreate", in_.DockerVolumeCreate(std::move(o)));
  }
  Task<RpcStatus> K8sDelete(std::string method, app::wire::K8sNameRequest req) override {
    std::string m = method;
    return Traced(m, in_.K8sDelete(std::move(method), std::move(req)));
  }

 private:
  // Awaits `t` and passes its result on unchanged. Both parameters are taken by value so that they
  // live in the coroutine's frame; a reference could dangle once the caller has returned and the
  // coroutine is suspended.
  template <class T>
  static Task<T> Traced(std::string method, Task<T> t) {
    T r = co_await std::move(t);
    json j = {{"call", method}, {"ok", r.has_value()}};
    // The key is present only on failure, so its absence goes with "ok":true.
    if (!r) j["failure"] = r.error().text;
    // Written before the result is returned, so whatever the awaiting code prints in response
    // comes after this line.
    Emit(j);
    co_return r;
  }
  app::vm::VmServicePort& in_;
};

// Owns the command word and the task by value, since it is detached and can outlive the Command
// call that made it.
Task<void> Report(std::string cmd, Task<RpcStatus> t) {
  RpcStatus r = co_await std::move(t);
  json j = {{"done", cmd}, {"ok", r.has_value()}};
  if (!r) j["failure"] = r.error().text;
  Emit(j);
}

// For actions that return no status: "ok":true says that the action ended, not that it succeeded.
// A test that cares about the outcome has to look at the other lines, such as "error" or the
// lists.
Task<void> ReportVoid(std::string cmd, Task<void> t) {
  co_await std::move(t);
  Emit({{"done", cmd}, {"ok", true}});
}

// The keys are the same names that config-bool and config-uint accept, so a test can set a field
// and wait for it under one name. A field added to those tables belongs here too.
json ConfigJson(const app::wire::VmConfig& c) {
  return {{"memoryMib", c.memoryMib},
          {"cpu", c.cpu},
          {"dockerSetContext", c.dockerSetContext},
          {"k8sEnable", c.k8sEnable},
          {"k8sExposeServices", c.k8sExposeServices},
          {"networkBridge", c.networkBridge},
          {"mountHideShared", c.mountHideShared},
          {"rosetta", c.rosetta}};
}

// Returns a copy, so the record does not depend on the published list staying in place. An unknown
// id and a list not yet published both give nullopt.
std::optional<app::machines::ContainerRecord> FindMachine(app::vm::VmViewModel& vm,
                                                          const std::string& id) {
  if (!*vm.containers) return std::nullopt;
  for (const auto& r : **vm.containers) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

// Runs one command line on the main thread; false for quit.
bool Command(app::vm::VmViewModel& vm, const std::string& line) {
  // Words are split at white space without any quoting, so an argument cannot contain a space.
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  std::vector<std::string> a;
  for (std::string w; in >> w;) a.push_back(w);
  // Answers with a "done" line like any finished command, so a test waiting for one does not hang
  // on a typing error.
  auto bad = [&] { Emit({{"done", cmd}, {"ok", false}, {"failure", "bad command: " + line}}); };
  // Maps a field's name to a member pointer, so one branch serves all the flags. The branch checks
  // the name before it calls at(), and an unknown one ends in the bad-command answer.
  static const std::map<std::string, bool app::wire::VmConfig::*> kBools = {
      {"dockerSetContext", &app::wire::VmConfig::dockerSetContext},
      {"k8sEnable", &app::wire::VmConfig::k8sEnable},
      {"k8sExposeServices", &app::wire::VmConfig::k8sExposeServices},
      {"networkBridge", &app::wire::VmConfig::networkBridge},
      {"mountHideShared", &app::wire::VmConfig::mountHideShared},
      {"rosetta", &app::wire::VmConfig::rosetta}};
  static const std::map<std::string, uint64_t app::wire::VmConfig::*> kUints = {
      {"memoryMib", &app::wire::VmConfig::memoryMib}, {"cpu", &app::wire::VmConfig::cpu}};
  // A blank line is skipped without an answer.
  if (cmd.empty()) return true;
  if (cmd == "quit") return false;
  if (cmd == "start") {
    vm.start();
    // "done" here means that start() has returned; the progress of the service shows in the
    // "state" lines.
    Emit({{"done", cmd}, {"ok", true}});
  } else if (cmd == "stop") {
    // Detached, so Command returns while the action may still be running and the next command can
    // be taken. "done" lines can therefore come in another order than the commands, and as they
    // carry just the command word, two overlapping commands of one kind cannot be told apart by
    // them.
    Report(cmd, vm.stop()).Detach();
  } else if (cmd == "restart") {
    ReportVoid(cmd, vm.restart()).Detach();
  } else if (cmd == "clear-error") {
    vm.clearError();
    Emit({{"done", cmd}, {"ok", true}});
  } else if ((cmd == "machine-stop" || cmd == "machine-start" || cmd == "machine-restart") &&
             a.size() == 1) {
    std::optional<app::machines::ContainerRecord> r = FindMachine(vm, a[0]);
    // The comma operator reports the bad command and then returns true, which keeps the probe
    // running.
    if (!r) return bad(), true;
    if (cmd == "machine-stop") ReportVoid(cmd, vm.stopContainer(*r)).Detach();
    if (cmd == "machine-start") ReportVoid(cmd, vm.startContainer(*r)).Detach();
    if (cmd == "machine-restart") Report(cmd, vm.restartContainer(*r)).Detach();
  } else if (cmd == "create" && a.size() == 4) {
    Report(cmd, vm.createContainer(a[0], a[1], a[2], a[3])).Detach();
  } else if (cmd == "rename" && a.size() == 2) {
    std::optional<app::machines::ContainerRecord> r = FindMachine(vm, a[0]);
    if (!r) return bad(), true;
    ReportVoid(cmd, vm.renameContainer(*r, a[1])).Detach();
  } else if (cmd == "config-bool" && a.size() == 2 && kBools.count(a[0])) {
    // Exactly "true" sets the flag; any other word clears it.
    vm.updateConfigBool(kBools.at(a[0]), a[1] == "true");
    Emit({{"done", cmd}, {"ok", true}});
  } else if (cmd == "config-uint" && a.size() == 2 && kUints.count(a[0])) {
    // Read in base ten, also with a leading zero: "010" is 10, not 8.
    vm.updateConfigUInt64(kUints.at(a[0]), std::strtoull(a[1].c_str(), nullptr, 10));
    Emit({{"done", cmd}, {"ok", true}});
  } else if (cmd == "docker" && a.size() == 2) {
    // Goes through the view model's own method for each name, not straight to the service port.
    // The "done" line says "docker" whichever method was named.
    std::string m = a[0], id = a[1];
    if (m == "DockerContainerStart")
      Report(cmd, vm.dockerContainerStart(id)).Detach();
    else if (m == "DockerContainerStop")
      Report(cmd, vm.dockerContainerStop(id)).Detach();
    else if (m == "DockerContainerKill")
      Report(cmd, vm.dockerContainerKill(id)).Detach();
    else if (m == "DockerContainerRestart")
      Report(cmd, vm.dockerContainerRestart(id)).Detach();
    else if (m == "DockerContainerDelete")
      Report(cmd, vm.dockerContainerDelete(id)).Detach();
    else if (m == "DockerVolumeDelete")
      Report(cmd, vm.dockerVolumeDelete(id)).Detach();
    else if (m == "DockerImageDelete")
      Report(cmd, vm.dockerImageDelete(id)).Detach();
    else
      bad();
  } else if (cmd == "compose-delete" && a.size() == 1) {
    ReportVoid(cmd, vm.deleteComposeProject(app::actiontracker::DockerContainerId::Compose(a[0])))
        .Detach();
  } else if (cmd == "k8s-pod-delete" && a.size() == 2) {
    ReportVoid(cmd, vm.deleteK8sPod(app::k8s::K8SResourceId::Pod(a[0], a[1]))).Detach();
  } else if (cmd == "k8s-service-delete" && a.size() == 2) {
    ReportVoid(cmd, vm.deleteK8sService(app::k8s::K8SResourceId::Service(a[0], a[1]))).Detach();
  } else {
    // Also reached by a known command with the wrong number of arguments or an unknown
    // configuration field.
    bad();
  }
  return true;
}

}  // namespace

// Builds the pieces from the inside out: loop, crash sink, services, traced port, view model,
// subscriptions, event feed. Later ones hold pointers or references to earlier ones, so the order
// of the declarations matters. Exit code 2 means wrong usage, 1 a failed start.
int main(int argc, char** argv) {
  std::string bundle;
  // Arguments are read in pairs of name and value. A last name without a value is ignored, and of
  // several --bundle options the last one counts.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--bundle") bundle = argv[i + 1];
  }
  if (bundle.empty()) {
    std::fprintf(stderr, "usage: %s --bundle DIR\n", argv[0]);
    return 2;
  }
  // getenv returns null for an unset variable, and a string cannot be made from null, so both
  // values are replaced by empty text below.
  const char* home = getenv("HOME");
  const char* vodu_override = getenv("TAMS_VODU_EXE");
  const app::shell::paths::Locations loc = app::shell::paths::ComputeLocations(
      bundle, home ? home : "", vodu_override ? vodu_override : "");

  // Inside this function `main` names the loop, on which the commands run.
  app::exec::LoopExecutor main;
  auto crash = app::crash::Sink::New(loc.logDir, "probe");
  if (!crash) {
    std::fprintf(stderr, "crash sink: %s\n", crash.error().message().c_str());
    return 1;
  }
  ProbeSink sink(crash->get());
  // The services' own log lines go straight to Emit, not through ProbeSink, so they reach standard
  // output without being passed to the crash sink.
  app::wiring::Services services(main, loc,
                                 {.log =
                                      [](const std::string& line) {
                                        Emit({{"log", line}});
                                      },
                                  .declined = "no privileged helper in the probe"});
  TracedVmService voduPort(services.serviceAdapter());

  // The traced wrapper is handed in as the service port, which is what makes the view model's
  // control calls appear as "call" lines.
  app::vm::VmDeps deps = services.Deps({.vodu = &voduPort});
  deps.log = &sink;
  deps.adminDismissCount = [] { return int64_t{0}; };
  app::vm::VmViewModel vm(std::move(deps));

  // The subscriptions are made before the event feed and the bus subscription below, so that the
  // first lists to arrive are already printed.
  auto s1 = vm.state.Subscribe([](const app::state::VmState& s) {
    Emit({{"state", app::state::VmStateName(s)}});
  });
  auto s2 = vm.error.Subscribe([](const std::optional<app::state::VmError>& e) {
    // An explicit null lets a test wait for the error to be cleared.
    if (!e) return Emit({{"error", nullptr}});
    Emit({{"error",
           {{"case", e->CaseName()},
            {"title", e->errorDescription().value_or("")},
            {"suggestion", e->recoverySuggestion().value_or("")}}}});
  });
  auto s3 = vm.containers.Subscribe([](const auto& list) {
    json a = json::array();
    // A list that is absent prints as an empty array, the same as one with no machines; the Docker
    // and Kubernetes lists below do likewise.
    for (const auto& r : list.value_or(std::vector<app::machines::ContainerRecord>{})) {
      a.push_back({{"id", r.id}, {"name", r.name}, {"state", app::enumtext::Text(r.state)}});
    }
    Emit({{"machines", a}});
  });
  auto s4 = vm.dockerContainers.Subscribe([](const auto& list) {
    json a = json::array();
    for (const auto& c : list.get().value_or(std::vector<app::docker::DKContainer>{})) {
      a.push_back({{"id", c.id}, {"names", c.names}, {"state", c.state}});
    }
    Emit({{"dockerContainers", a}});
  });
  auto s5 = vm.k8sPods.Subscribe([](const auto& list) {
    json a = json::array();
    for (const auto& p : list.value_or(std::vector<app::k8s::K8SPod>{})) {
      a.push_back({{"namespace", p.metadata.namespace_}, {"name", p.metadata.name}});
    }
    Emit({{"k8sPods", a}});
  });
  auto s6 = vm.k8sServices.Subscribe([](const auto& list) {
    json a = json::array();
    for (const auto& s : list.value_or(std::vector<app::k8s::K8SService>{})) {
      a.push_back({{"namespace", s.metadata.namespace_}, {"name", s.metadata.name}});
    }
    Emit({{"k8sServices", a}});
  });
  auto s7 = vm.config.Subscribe([](const std::optional<app::wire::VmConfig>& c) {
    // Null until there is a configuration, unlike the lists, which print as empty.
    Emit({{"config", c ? ConfigJson(*c) : json(nullptr)}});
  });

  // Connected before subscribing to the bus, so that an event arriving straight after the
  // subscription has somewhere to go.
  app::wiring::UIEventFeed feed(services.events(), vm);
  if (base::Status st = services.daemon().subscribeUIEvents(); !st) {
    std::fprintf(stderr, "session bus: %s\n", st.error().message().c_str());
    return 1;
  }
  // Gives the test a starting point that does not depend on a change of state.
  Emit({{"state", app::state::VmStateName(*vm.state)}});
  // Printed once the bus subscription has succeeded. Commands sent earlier are not lost: they wait
  // in standard input until the reader below starts.
  Emit({{"ready", true}});

  // Set by turns of the main loop, never directly by the reader.
  std::atomic<bool> quit{false};
  // Commands from standard input, each run as a turn of the main loop.
  base::Go("probe command reader", "app/state/probe", [&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // The line is captured by value because the reader overwrites its own copy with the next
      // one. Posting keeps the view model on the main loop, while the blocking read stays off it.
      main.Post([&vm, &quit, line] {
        if (!Command(vm, line)) quit = true;
      });
    }
    // Posted, not set here, so that it queues behind the commands already read. Nothing waits for
    // their detached actions, though: a test that needs a "done" line must read it before it
    // closes the input.
    main.Post([&quit] { quit = true; });
  });
  while (!quit.load()) main.RunUntil([&] { return quit.load(); }, std::chrono::seconds(1));
  (*crash)->Flush(std::chrono::seconds(2));
  // _exit does not flush the stdio buffers.
  std::fflush(stdout);
  // It also skips the destructors and keeps this frame in place, which matters because the reader
  // holds references to its locals.
  _exit(0);  // the stdin reader may still block in its read
}
