// File: privhelper/server.h
//
// The helper's server: accepts connections on the sequenced-packet socket that systemd hands
// over, checks each peer, and runs the registered route handlers, one thread per connection.
//
//   Server s(std::move(listener), {"/opt/tamsider/bin/vodu"}, &SharedActivityTracker());
//   s.Register(wire::SymlinkRoute(), [](const Caller& c, const std::optional<json>& p) {...});
//   s.Serve();  // returns only once the tracker has decided to exit
//
// Peers: the kernel's SO_PEERCRED names the peer's pid and uid; the peer must run one of the
// authorised executables (root-owned, writable by nobody else) and every executable file it has
// mapped must be root-owned and writable by nobody else, so a library preloaded by the user is
// refused. The uid, not the executable, is the boundary that handlers act within.
//
// Every request gets one reply: success, the handler's error, or the layer's decodingError /
// routeNotRegistered / insecure; errors other than the peer going away are logged as "error: ".
// A connection counts as activity from its accept to its close, so the idle exit never cuts
// an accepted request off; at most kMaxConnections are served at once.
#ifndef TAMS_PRIVHELPER_SERVER_H_
#define TAMS_PRIVHELPER_SERVER_H_

#include <atomic>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "privhelper/routes.h"
#include "privhelper/tracker.h"

namespace privhelper {

using Handler = std::function<base::Status(const Caller&, const std::optional<nlohmann::json>&)>;

// Checks the peer of a connected socket against the authorised executables.
base::Result<Caller> AuthorizePeer(int fd, const std::vector<std::string>& authorized);

class Server {
 public:
  static constexpr int kMaxConnections = 32;
  static constexpr std::chrono::seconds kRequestWait{10};

  Server(base::UniqueFd listener, std::vector<std::string> authorized, ActivityTracker* tracker);
  void Register(const wire::Route& route, Handler handler);
  // Replaces the peer check (tests).
  void SetAuthorizer(std::function<base::Result<Caller>(int)> authorize);
  void Serve();

 private:
  void ServeConnection(base::UniqueFd conn);
  std::string Handle(const Caller& caller, std::string_view frame);

  base::UniqueFd listener_;
  std::vector<std::string> authorized_;
  ActivityTracker* tracker_;
  std::map<std::string, Handler> routes_;  // set up before Serve, read-only after
  std::function<base::Result<Caller>(int)> authorize_;
  std::atomic<int> connections_{0};
};

// handleServerError: logs every error but a peer that went away.
void HandleServerError(const base::Error& e);

}  // namespace privhelper

#endif  // TAMS_PRIVHELPER_SERVER_H_
