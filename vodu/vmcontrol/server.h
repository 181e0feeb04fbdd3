// File: vodu/vmcontrol/server.h
//
// The control server: the service's JSON-RPC 2.0 interface on `vmcontrol.sock` for the
// application and the command-line tool. Requests are JSON-RPC request objects in the bodies of
// HTTP POSTs on "/"; 27 methods stop and reset the service, tell its status and lists, read and change the VM
// configuration, run host setup, take the internal calls of the service's own helpers, relay
// Docker actions to the engine in the guest and delete Kubernetes objects.
//
//   VmControlServer server(std::move(deps));
//   TAMS_ASSIGN_OR_RETURN(auto close, server.Serve(run_dir + "/vmcontrol.sock"));
//   ... main loop calls server.OnStart() / server.OnStop() ...
//   close();   // stops accepting and removes the socket
//
// Parameters are the records of vodu/vmtypes, decoded as its header says: keys matched exactly
// or without regard to letter case, so that the desktop application's snake-case keys ("name",
// "driver_opts") and Docker's own ("Name", "DriverOpts") mean the same. A malformed record, an
// empty identifier and one that would walk the engine's path ("..") are "invalid params". The
// Docker methods go through the engine client of vodu/dockerclient (`DockerCaller`), so they speak
// the engine's API version.
//
// Stop methods (`Stop`, `ForceStop`, `ResetData`) send their request to the main loop's
// stop-request queue (waiting while it is full) and then wait for the done signal: they answer
// only as the service exits, so callers treat a connection that ends before the answer as
// success.
//
// `GetStatus` answers {"pid", "state_ready", "session_bus"} (the service's process, whether it
// announced its readiness, and the session bus its UI events go to, "" when it has none);
// `GetLists` answers a UI event holding every list the service announced so far and the
// configuration ({"vodu":{"vmConfig":...},"rada":...,"docker":...,"k8s":...}). Together they
// let an application that cannot hear the UI events follow the service by asking.
//
// Security: the socket is created 0600 in the 0700 run directory, and every accepted connection
// is checked with SO_PEERCRED: a peer running as another user is closed unanswered.
//
// `ResetData` removes what the service keeps in the data directory (its disk images and the
// files it wrote there); the directory itself is removed only when it is the service's own
// default one, so a user-chosen directory keeps unrelated files.
//
// Thread safety: each request runs on its own thread; the server's state is guarded inside.
// `OnStart` and `OnStop` are called by the main loop.
#ifndef TAMS_VODU_VMCONTROL_SERVER_H_
#define TAMS_VODU_VMCONTROL_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "vodu/backend/backend.h"
#include "vodu/userenv/userenv.h"
#include "vodu/vmcontrol/docker.h"
#include "vodu/vmcontrol/hostsetup.h"

namespace vodu::vmcontrol {

// A JSON-RPC method: params (null when absent) -> result (null for "none").
using Method = std::function<base::Result<nlohmann::json>(const nlohmann::json& params)>;

struct ServerDeps {
  std::shared_ptr<backend::VirtualMachine> vm;
  std::shared_ptr<backend::GuestAgentClient> vc;
  // Closed by the service's clean-up at exit; the stop methods wait for it.
  std::shared_ptr<base::Queue<base::Token>> done;
  std::shared_ptr<backend::StopQueue> stop;
  std::shared_ptr<DockerCaller> docker;
  std::shared_ptr<backend::Network> network;
  std::shared_ptr<backend::HcontrolServer> hcontrol;  // may be null
  std::shared_ptr<HostSetup> setup;
  // Posts the `vodu` member of a UI event ({"vmConfig": ...}); may be empty.
  std::function<void(const nlohmann::json& vodu_member)> post_ui_event;
  // The lists announced so far (uitypes::Snapshot::Lists) and the readiness; may be empty
  // (GetLists then fails with kUnavailable, GetStatus says not ready).
  std::function<nlohmann::json()> ui_lists;
  std::function<bool()> ui_state_ready;
  // Gives what GetUserDetails needs (account, shell, runner, executable).
  std::function<base::Result<userenv::UserDetailsDeps>()> user_details_deps;
  // Opens the desktop application in the background; may be empty (nothing to open).
  std::function<base::Status()> open_gui_app;
  // The data directory now (or why it cannot be had), and the service's own default one.
  std::function<base::Result<std::string>()> data_dir;
  std::string default_data_dir;
  // Delay of the start hook's own host setup.
  std::chrono::milliseconds setup_delay{std::chrono::seconds(10)};
  // Only peers with this uid may connect.
  uid_t allowed_uid = 0;
};

class VmControlServer {
 public:
  explicit VmControlServer(ServerDeps deps);
  ~VmControlServer();

  // Starts serving on `socket_path`; returns the close function (stops accepting, removes the
  // socket). Error "listen vmcontrol: ..." when the socket cannot be created.
  base::Result<std::function<void()>> Serve(const std::string& socket_path);

  // The start and stop hooks of the main loop.
  base::Status OnStart();
  base::Status OnStop();

  // The user details, computed once per process (an error is remembered too), applied to this
  // process's environment.
  base::Result<userenv::UserDetails> UserDetailsOnce();

  // The method table (name -> handler), in registration order of the interface.
  const std::vector<std::pair<std::string, Method>>& methods() const { return methods_; }
  // Calls one method as the JSON-RPC server would (tests, benchmarks).
  base::Result<nlohmann::json> CallForTesting(const std::string& method,
                                              const nlohmann::json& params);

  userenv::EnvReportSlot& env_slot() { return env_slot_; }
  bool setup_done() const { return setup_done_.load(); }
  // Whether ResetData asked for the data to be deleted: the data image's deletion that follows
  // is the service's own, not an uninstall.
  bool reset_pending() const { return pending_reset_data_.load(); }

 private:
  void Register();
  base::Status SendStopAndWait(types::StopType type);
  base::Result<nlohmann::json> StartSetup();
  base::Status ResetDataFiles();
  void PostConfigEvent();
  void TriggerConfigEvent();

  ServerDeps deps_;
  std::vector<std::pair<std::string, Method>> methods_;
  std::map<std::string, Method> by_name_;
  std::atomic<bool> pending_reset_data_{false};
  std::atomic<bool> setup_done_{false};
  base::Mutex setup_mu_;  // serialises host setup; guards no field
  userenv::EnvReportSlot env_slot_;

  base::Mutex details_mu_;
  std::optional<base::Result<userenv::UserDetails>> details_ TAMS_GUARDED_BY(details_mu_);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vodu::vmcontrol

#endif  // TAMS_VODU_VMCONTROL_SERVER_H_
