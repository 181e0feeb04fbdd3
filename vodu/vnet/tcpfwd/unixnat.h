// File: vodu/vnet/tcpfwd/unixnat.h
//
// `UnixNATForward`: a TCP listener inside the user-mode network (an address only the guest
// reaches) whose every connection is relayed to a unix socket on this host. The target can be
// changed at any time (`SetAddr`); while it is empty, connections are accepted and closed at
// once.
//
//   TAMS_ASSIGN_OR_RETURN(auto agent, ListenUnixNATForward(loop, stack, agent_sock,
//       {1, pellitonaddr::Services2IP4(), 23}, UnixNATMode::kAgentMessages));
//   TAMS_ASSIGN_OR_RETURN(auto docker, ListenUnixNATForward(loop, stack, "",
//       {1, pellitonaddr::Services2IP4(), 2376}, UnixNATMode::kBytes));
//   docker->SetAddr("/run/user/1000/docker.sock");
//
// Contract:
// - `kAgentMessages` relays whole SSH-agent messages (pump.h: at most 256 KiB each); `kBytes`
//   relays bytes as they come, for protocols that are not agent messages (a Docker engine's
//   HTTP).
// - A target where nothing listens: "unix-nat forward: dial failed" (fields `error`, `addr`) at
//   level error, and the guest's connection is closed; the forward keeps listening.
// - At most kMaxUnixNATRelays connections are relayed at once.
// - `SetAddr` affects connections accepted afterwards only. `Close` closes the listener and
//   returns; relayed connections go on. Both from any thread.
#ifndef TAMS_VODU_VNET_TCPFWD_UNIXNAT_H_
#define TAMS_VODU_VNET_TCPFWD_UNIXNAT_H_

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/stack/stack.h"
#include "vodu/vnet/relay/loop.h"

namespace vodu::vnet::tcpfwd {

enum class UnixNATMode { kAgentMessages, kBytes };

// Relayed connections one forward keeps open at most; the guest's further connections are
// closed at once until some end.
inline constexpr size_t kMaxUnixNATRelays = 1024;

class UnixNATForward {
 public:
  ~UnixNATForward();
  UnixNATForward(const UnixNATForward&) = delete;
  UnixNATForward& operator=(const UnixNATForward&) = delete;

  void SetAddr(std::string path) TAMS_LOCKS_EXCLUDED(target_->mu);
  base::Status Close();

  // Shared with the accepting item on the loop.
  struct Target {
    base::Mutex mu;
    std::string connectAddr TAMS_GUARDED_BY(mu);
  };

 private:
  friend base::Result<std::unique_ptr<UnixNATForward>> ListenUnixNATForward(
      relay::EventLoop*, pkg::tcpip::stack::Stack*, std::string, const pkg::tcpip::FullAddress&,
      UnixNATMode);
  UnixNATForward() = default;
  relay::EventLoop* loop_ = nullptr;
  uint64_t acceptor_ = 0;
  bool closed_ = false;
  std::shared_ptr<Target> target_ = std::make_shared<Target>();
};

// Listens through the stack on `listen` (IPv4). Errors: the stack listener's ("bind tcp ...").
base::Result<std::unique_ptr<UnixNATForward>> ListenUnixNATForward(
    relay::EventLoop* loop, pkg::tcpip::stack::Stack* s, std::string target,
    const pkg::tcpip::FullAddress& listen, UnixNATMode mode);

}  // namespace vodu::vnet::tcpfwd

#endif  // TAMS_VODU_VNET_TCPFWD_UNIXNAT_H_
