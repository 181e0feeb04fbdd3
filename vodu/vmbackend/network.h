// File: vodu/vmbackend/network.h
//
// `LinkNetwork`: the network the service runs with while its user-mode TCP/IP stack is not part
// of the build. It does what needs no stack and says plainly what it cannot do:
//
// - the guest's links: a connected pair of datagram sockets (one Ethernet frame per datagram)
//   for the guest's network device and one more per spare host-bridge link; the guest's ends go
//   into the machine's device list, the service's ends are drained (frames are dropped, so the
//   guest's sends never stall);
// - host forwards to a guest socket port ("vsock:N"): a unix or loopback TCP listener whose
//   every connection is joined to a new connection from the installed dialer (the machine's
//   ConnectVsock) and pumped both ways;
// - host forwards to a guest TCP port ("tcp:N"): the listener opens, and every connection is
//   closed unanswered with the error logged, because only the stack reaches the guest's TCP;
// - proxy refresh and host bridges fail with kErrNoUserModeNetwork; the route and setting
//   monitors return at once; there is no Docker remote-context forward.
//
//   TAMS_ASSIGN_OR_RETURN(std::shared_ptr<LinkNetwork> net, LinkNetwork::Create(2));
//   spec.NetworkFds = net->GuestFds();          // first the link, then the bridge links
//   net->SetVsockDialer([vm](uint32_t p) { return vm->ConnectVsock(p); });
//   TAMS_ASSIGN_OR_RETURN(uint16_t port, net->StartForward({"tcp:127.0.0.1:0", "vsock:2049"}));
//
// Unix-socket forwards admit only peers of the service's own user (others are closed
// unanswered) and are created with mode 0600.
//
// Thread safety: every method may be called from any thread. Close is called once; it closes the
// listeners, stops the drain and closes the service's ends. The guest's ends belong to whoever
// takes them with TakeGuestFds (the machine keeps them open until it is closed).
#ifndef TAMS_VODU_VMBACKEND_NETWORK_H_
#define TAMS_VODU_VMBACKEND_NETWORK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/stream.h"
#include "base/task.h"
#include "vodu/backend/backend.h"

namespace vodu::vmbackend {

inline constexpr base::ErrorTag kErrNoUserModeNetwork{
    "the user-mode network is not part of this build", base::ErrorKind::kUnimplemented};

// A forward spec side, parsed: "unix:" path, "tcp:" address with port (host side) or port
// (guest side), "vsock:" port.
struct Endpoint {
  enum class Kind { kUnix, kTcp, kVsock };
  Kind kind = Kind::kUnix;
  std::string path;     // kUnix
  std::string address;  // kTcp on the host side: "127.0.0.1:0", "[::1]:32222"
  uint32_t port = 0;    // kTcp on the guest side, kVsock
};
// Errors (kInvalidArgument): "invalid forward spec ..." with the text.
base::Result<Endpoint> ParseHostSide(const std::string& spec);
base::Result<Endpoint> ParseGuestSide(const std::string& spec);

class LinkNetwork : public backend::Network {
 public:
  // The link pair and `host_bridges` more pairs. Errors: the socket calls' errors.
  static base::Result<std::shared_ptr<LinkNetwork>> Create(int host_bridges);
  ~LinkNetwork() override;

  // The guest's ends, link first; the caller owns them from now on (once; empty afterwards).
  std::vector<int> TakeGuestFds();

  base::Result<uint16_t> StartForward(const backend::ForwardSpec& spec) override;
  void SetVsockDialer(std::function<base::Result<int>(uint32_t port)> dial) override;
  base::Status RefreshProxy() override;
  void MonitorHostBridgeRoutes() override {}
  void MonitorHostBridgeSetting() override {}
  base::Status CreateRadaMachineHostBridge() override;
  bool SetDockerRemoteCtxAddr(const std::string&) override { return false; }
  void Close() override;

  // Frames the guest sent on its links (all dropped).
  uint64_t DroppedFramesForTesting() const;

 private:
  class Forward;
  LinkNetwork() = default;
  void Drain();
  base::Result<int> Dial(uint32_t port);

  mutable std::mutex mu_;
  std::vector<int> guest_fds_;
  std::vector<int> service_fds_;
  int wake_fd_ = -1;  // eventfd that ends the drain
  base::Task drain_;
  std::atomic<uint64_t> dropped_{0};
  std::function<base::Result<int>(uint32_t)> dial_;  // guarded by mu_
  std::vector<std::shared_ptr<Forward>> forwards_;   // guarded by mu_
  bool closed_ = false;                              // guarded by mu_
};

}  // namespace vodu::vmbackend

#endif  // TAMS_VODU_VMBACKEND_NETWORK_H_
