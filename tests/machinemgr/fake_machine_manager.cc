/*
 * Serves a small in-memory machine manager over a unix socket. The HTTP handler notes the parsed
 * request, then passes the raw body to the JSON-RPC server, which runs the handler registered
 * under the method's name. These handlers decode their params, look machines up with Find and
 * change state through Move, which also writes the machine's log. Handlers and test accessors
 * share the same records under mu_, so a test can read the effects of a call once it has been
 * answered.
 */
#include "tests/machinemgr/fake_machine_manager.h"

#include <stdlib.h>

#include <filesystem>

#include "base/http/socket.h"

namespace tests::machinemgr {

using base::Error;
using base::ErrorKind;
using base::Result;
using base::Status;
using base::jsonfield::Json;
using rada::sclient::ContainerRecord;
namespace rs = rada::sclient;

namespace {

// Decodes params into a record; a mismatch is an invalid-params error (-32602).
template <class T>
Result<T> Params(const Json& j) {
  T v{};
  if (Status st = base::jsonfield::Unmarshal(j, v); !st) {
    return Error(base::jsonrpc::kErrInvalidParams, "invalid params: " + st.error().message());
  }
  return v;
}

// Used when a well-formed request breaks a rule of the fake, such as a duplicate name; params that
// do not decode get their own code from Params.
Error Fail(std::string text) { return Error(ErrorKind::kFailedPrecondition, std::move(text)); }

}  // namespace

FakeMachineManager::FakeMachineManager() {
  // A writable array, because mkdtemp replaces the X's in place with the unique part of the name.
  char tmpl[] = "/tmp/tmm-XXXXXX";
  dir_ = mkdtemp(tmpl);
  socket_ = dir_ + "/divadod.sock";
  // The methods are registered before the server starts, so the first request already finds them.
  RegisterMethods();
  base::jsonrpc::Server* rpc = &rpc_;
  http_ = std::make_unique<base::http::Server>(
      base::http::ServerOptions{.name = "fake-rada"},
      [this, rpc](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
        Result<std::string> body = req.ReadBody();
        if (!body) return;
        Result<Json> j = base::jsonfield::ParseText(*body, 1 << 20);
        if (j && j->is_object()) {
          Request r;
          if (const Json* m = base::jsonfield::FindKey(*j, "method"); m && m->is_string()) {
            r.method = m->get<std::string>();
          }
          // Absent params and an explicit null both leave `params` null; only has_params tells
          // them apart.
          if (j->contains("params")) {
            r.has_params = true;
            r.params = (*j)["params"];
          }
          // This lock ends with the enclosing block, before HandleBody runs. The registered
          // handlers lock mu_ again, and a std::mutex held across that call would deadlock. Only
          // bodies that parse as a JSON object are recorded, though other bodies still go to the
          // RPC server.
          std::lock_guard<std::mutex> l(mu_);
          requests_.push_back(std::move(r));
        }
        std::string answer = rpc->HandleBody(*body, base::jsonrpc::CallInfo{.method = ""});
        w.header().Set("Content-Type", "application/json");
        (void)w.Write(answer);
      });
  auto ln = base::http::ListenUnix(socket_);
  if (ln) http_->Start(std::move(*ln));
}

FakeMachineManager::~FakeMachineManager() {
  // Shutdown must come first: handlers use mu_ and the records, which are declared after http_ and
  // so are destroyed before it.
  http_->Shutdown();
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing out of the
  // destructor.
  std::filesystem::remove_all(dir_, ec);
}

// Bypasses the name check, the transition table and the log. IDs must not clash with those Create
// hands out (m1, m2 and so on), since Find returns the first match.
void FakeMachineManager::AddMachine(ContainerRecord m) {
  std::lock_guard<std::mutex> l(mu_);
  machines_.push_back(std::move(m));
}

// Failures add up and stay for the life of the object. The id is only compared when logs are asked
// for, so it may be set before the machine exists.
void FakeMachineManager::FailLogs(std::string id, rada::sclient::LogType type) {
  std::lock_guard<std::mutex> l(mu_);
  failing_logs_.emplace_back(std::move(id), std::move(type));
}

std::vector<ContainerRecord> FakeMachineManager::Machines() const {
  std::lock_guard<std::mutex> l(mu_);
  return machines_;
}

std::vector<FakeMachineManager::Request> FakeMachineManager::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

std::vector<std::vector<std::string>> FakeMachineManager::LoadedImages() const {
  std::lock_guard<std::mutex> l(mu_);
  return loaded_images_;
}

std::vector<int64_t> FakeMachineManager::SyncServerPorts() const {
  std::lock_guard<std::mutex> l(mu_);
  return sync_ports_;
}

std::vector<uint64_t> FakeMachineManager::WaitedJobs() const {
  std::lock_guard<std::mutex> l(mu_);
  return waited_jobs_;
}

// Counts calls that reached a registered handler, including those that then failed; an
// unregistered method gives 0 even though its request is recorded.
int FakeMachineManager::CallCount(const std::string& method) const {
  std::lock_guard<std::mutex> l(mu_);
  auto it = calls_.find(method);
  return it == calls_.end() ? 0 : it->second;
}

// REQUIRES: mu_ held.
Result<ContainerRecord*> FakeMachineManager::Find(const std::string& id) {
  // The pointer returned goes into machines_, so it is good only until the vector grows or
  // shrinks, and only while the lock is held.
  for (ContainerRecord& m : machines_) {
    if (m.ID == id) return &m;
  }
  return Fail("machine not found: " + id);
}

// REQUIRES: mu_ held.
Status FakeMachineManager::Move(ContainerRecord& m, std::string_view to, bool flag) {
  // A refused transition changes neither state nor log. Callers chain several moves without
  // rollback, so a later refusal keeps the earlier steps.
  if (!rs::CanTransitionTo(m.State, to, flag)) {
    return Fail("machine " + m.Name + " cannot go from " + m.State + " to " + std::string(to));
  }
  m.State = std::string(to);
  logs_[m.ID] += std::string(to) + "\n";
  return base::Ok();
}

void FakeMachineManager::RegisterMethods() {
  // Registers a method whose handler runs under the lock.
  auto reg = [this](std::string name, auto fn) {
    // The closure keeps its own copies of name and fn because it outlives RegisterMethods.
    rpc_.Register(
        name, [this, name, fn](const base::jsonrpc::CallInfo&, const Json& params) -> Result<Json> {
          // mu_ is not recursive, so a handler must use the fields directly and never call a
          // public accessor such as Machines().
          std::lock_guard<std::mutex> l(mu_);
          ++calls_[name];
          return fn(params);
        });
  };
  auto none = [](const Json&) -> Result<Json> { return Json(nullptr); };

  reg("Ping", none);
  reg("Create", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(rs::CreateRequest req, Params<rs::CreateRequest>(p));
    if (req.Name.empty()) return Fail("machine name is empty");
    if (req.Image.Distro.empty()) return Fail("image distro is empty");
    for (const ContainerRecord& m : machines_) {
      if (m.Name == req.Name) return Fail("machine already exists: " + req.Name);
    }
    ContainerRecord m;
    // The number is used up even if a move below fails, and deletion does not give it back, so
    // created IDs are not reused.
    m.ID = "m" + std::to_string(next_id_++);
    m.Name = req.Name;
    m.Image = req.Image;
    m.State = std::string(rs::kStateCreating);
    logs_[m.ID] = std::string("created ") + (req.UserPassword ? "with password\n" : "\n");
    TAMS_RETURN_IF_ERROR(Move(m, rs::kStateStarting, /*flag=*/true));
    TAMS_RETURN_IF_ERROR(Move(m, rs::kStateRunning));
    // The record is listed only after both moves succeed, so a failed create leaves no machine
    // behind.
    machines_.push_back(m);
    return base::jsonfield::Encode(m);
  });
  reg("ListContainers",
      [this](const Json&) -> Result<Json> { return base::jsonfield::Encode(machines_); });
  reg("GetByID", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(rs::GetByIDRequest req, Params<rs::GetByIDRequest>(p));
    TAMS_ASSIGN_OR_RETURN(ContainerRecord * m, Find(req.ID));
    return base::jsonfield::Encode(*m);
  });
  reg("GetByName", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(rs::GetByNameRequest req, Params<rs::GetByNameRequest>(p));
    for (const ContainerRecord& m : machines_) {
      if (m.Name == req.Name) return base::jsonfield::Encode(m);
    }
    return Fail("machine not found: " + req.Name);
  });
  reg("GetDefaultContainer", [this](const Json&) -> Result<Json> {
    if (machines_.empty()) return Fail("no machines found");
    // A default ID that no longer matches a machine falls through to the first one.
    if (default_id_) {
      if (auto m = Find(*default_id_)) return base::jsonfield::Encode(**m);
    }
    return base::jsonfield::Encode(machines_.front());
  });
  reg("SetDefaultContainer", [this](const Json& p) -> Result<Json> {
    // Null params clear the choice, which makes the first machine the default again.
    if (p.is_null()) {
      default_id_.reset();
      return Json(nullptr);
    }
    TAMS_ASSIGN_OR_RETURN(ContainerRecord req, Params<ContainerRecord>(p));
    TAMS_RETURN_IF_ERROR(Find(req.ID));
    default_id_ = req.ID;
    return Json(nullptr);
  });
  // Gives an empty string, not an error, until a name has been set.
  reg("GetDefaultUsername", [this](const Json&) -> Result<Json> { return default_username_; });
  reg("SetDefaultUsername", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(auto req, Params<rs::SetDefaultUsernameRequest>(p));
    if (req.Username.empty()) return Fail("username is empty");
    default_username_ = req.Username;
    return Json(nullptr);
  });
  reg("ContainerStart", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(ContainerRecord req, Params<ContainerRecord>(p));
    // Only the ID of the record sent by the client counts; state and name come from the stored
    // machine.
    TAMS_ASSIGN_OR_RETURN(ContainerRecord * m, Find(req.ID));
    TAMS_RETURN_IF_ERROR(Move(*m, rs::kStateStarting));
    TAMS_RETURN_IF_ERROR(Move(*m, rs::kStateRunning));
    return Json(nullptr);
  });
  reg("ContainerStop", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(ContainerRecord req, Params<ContainerRecord>(p));
    TAMS_ASSIGN_OR_RETURN(ContainerRecord * m, Find(req.ID));
    TAMS_RETURN_IF_ERROR(Move(*m, rs::kStateStopping));
    TAMS_RETURN_IF_ERROR(Move(*m, rs::kStateStopped));
    return Json(nullptr);
  });
  reg("ContainerRestart", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(ContainerRecord req, Params<ContainerRecord>(p));
    TAMS_ASSIGN_OR_RETURN(ContainerRecord * m, Find(req.ID));
    // A running machine passes through four states and gains four log lines: stopping, stopped,
    // starting, running. One that is not running skips the first two.
    if (m->State == rs::kStateRunning) {
      TAMS_RETURN_IF_ERROR(Move(*m, rs::kStateStopping));
      TAMS_RETURN_IF_ERROR(Move(*m, rs::kStateStopped));
    }
    TAMS_RETURN_IF_ERROR(Move(*m, rs::kStateStarting));
    TAMS_RETURN_IF_ERROR(Move(*m, rs::kStateRunning));
    return Json(nullptr);
  });
  reg("ContainerDelete", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(ContainerRecord req, Params<ContainerRecord>(p));
    TAMS_ASSIGN_OR_RETURN(ContainerRecord * m, Find(req.ID));
    // Checked before any move, so a refused delete leaves a builtin machine running.
    if (m->Builtin) return Fail("machine " + m->Name + " is built in");
    if (m->State == rs::kStateRunning) {
      TAMS_RETURN_IF_ERROR(Move(*m, rs::kStateStopping));
      TAMS_RETURN_IF_ERROR(Move(*m, rs::kStateStopped));
    }
    TAMS_RETURN_IF_ERROR(Move(*m, rs::kStateDeleting));
    // Copied because m points into machines_, and erase_if shifts or destroys that element while
    // the predicate still needs the ID.
    std::string id = m->ID;
    std::erase_if(machines_, [&](const ContainerRecord& x) { return x.ID == id; });
    logs_.erase(id);
    if (default_id_ == id) default_id_.reset();
    return Json(nullptr);
  });
  reg("ContainerRename", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(auto req, Params<rs::ContainerRenameRequest>(p));
    TAMS_ASSIGN_OR_RETURN(ContainerRecord * m, Find(req.Container.ID));
    if (req.NewName.empty()) return Fail("machine name is empty");
    for (const ContainerRecord& o : machines_) {
      // The machine itself is left out of the check, so renaming it to its present name succeeds.
      if (o.Name == req.NewName && o.ID != m->ID) {
        return Fail("machine already exists: " + req.NewName);
      }
    }
    m->Name = req.NewName;
    return Json(nullptr);
  });
  reg("ContainerGetLogs", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(auto req, Params<rs::ContainerGetLogsRequest>(p));
    TAMS_ASSIGN_OR_RETURN(ContainerRecord * m, Find(req.Container.ID));
    // Matches the type exactly as requested: a failure set for "runtime" does not affect
    // kLogTypeLog, though both read the same text.
    for (const auto& [id, type] : failing_logs_) {
      if (id == m->ID && type == req.Type) return Fail("no " + type + " log for " + m->Name);
    }
    // The command-line tool asks for the machine's own log as "runtime".
    if (req.Type == rs::kLogTypeLog || req.Type == "runtime") return logs_[m->ID];
    if (req.Type == rs::kLogTypeConsole) return "console of " + m->Name + "\n";
    return Fail("unknown log type: " + req.Type);
  });
  reg("InternalReportStopped", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(auto req, Params<rs::InternalReportStoppedRequest>(p));
    TAMS_ASSIGN_OR_RETURN(ContainerRecord * m, Find(req.ID));
    // Goes to stopped directly, without the stopping step ContainerStop takes, if the table allows
    // it from the current state.
    TAMS_RETURN_IF_ERROR(Move(*m, rs::kStateStopped));
    return Json(nullptr);
  });
  reg("InternalDockerMigrationLoadImage", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(auto req, Params<rs::InternalDockerMigrationLoadImageRequest>(p));
    if (req.RemoteImageNames.empty()) return Fail("no image to load");
    loaded_images_.push_back(req.RemoteImageNames);
    return Json(nullptr);
  });
  reg("InternalDockerMigrationRunSyncServer", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(auto req, Params<rs::InternalDockerMigrationRunSyncServerRequest>(p));
    // Accepts 1 to 65535; 0 and 65536 are refused. A port is recorded only once both checks pass,
    // so refused runs do not show in SyncServerPorts.
    if (req.Port <= 0 || req.Port > 65535) return Fail("invalid port " + std::to_string(req.Port));
    if (sync_running_) return Fail("sync server already running");
    sync_running_ = true;
    sync_ports_.push_back(req.Port);
    return Json(nullptr);
  });
  reg("InternalDockerMigrationWaitSync", [this](const Json& p) -> Result<Json> {
    TAMS_ASSIGN_OR_RETURN(auto req, Params<rs::InternalDockerMigrationWaitSyncRequest>(p));
    if (!sync_running_) return Fail("sync server not running");
    // Records the job and answers at once; nothing is really waited for.
    waited_jobs_.push_back(req.JobID);
    return Json(nullptr);
  });
  reg("InternalDockerMigrationStopSyncServer", [this](const Json&) -> Result<Json> {
    // Succeeds even when no server is running, and keeps the recorded ports; a new run is then
    // allowed.
    sync_running_ = false;
    return Json(nullptr);
  });
  reg("InternalDeleteK8s", none);
  reg("InternalGuiReportStarted", none);
}

}  // namespace tests::machinemgr
