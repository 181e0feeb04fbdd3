// File: vodu/vmbackend/network.h
//
// `LinkNetwork`: the service's network behind the backend interface. It holds the virtual
// network (vodu/vnet: the user-mode stack on the NAT link's socket pair) and what the service
// core asks of it:
//
// - the guest's links: the NAT link (MTU `kNatLinkMtu`, plain frames: QEMU's datagram back-end
//   carries no virtio-net header) and one more datagram pair per host-bridge link, whose service
//   ends go to the virtual network's host bridges (the first feeds the machine host bridge, the
//   second the VLAN router); the guest's ends go into the machine's device list;
// - host forwards (vnet's forward table): unix or TCP listeners to the guest's TCP ports through
//   the stack, or to its socket ports through the installed dialer (the machine's ConnectVsock);
// - proxy refresh, the machine host bridge and the bridges' route and setting monitors, all
//   forwarded to the virtual network (the setting monitor runs until Close, the route monitor
//   until the native bridge's path-change queue closes, at the process's end). Without native bridges
//   (`NetworkOptions::swext` empty) the bridge calls fail with "host bridges not available".
//
//   vnet::NetworkOptions o;  o.bridges.swext = vzf::NativeSwext();
//   TAMS_ASSIGN_OR_RETURN(std::shared_ptr<LinkNetwork> net, LinkNetwork::Create(2, o));
//   std::vector<base::UniqueFd> ends = net->TakeGuestFds();  // the link, then the bridge links
//   for (const base::UniqueFd& fd : ends) spec.NetworkFds.push_back(fd.get());
//   // ... and `ends` go to vzf::Machine::NewMachine with the other retained files
//   net->SetVsockDialer([vm](uint32_t p) { return vm->ConnectVsock(p); });
//   TAMS_ASSIGN_OR_RETURN(uint16_t port, net->StartForward({"tcp:127.0.0.1:0", "vsock:2049"}));
//   auto agent = net->vnet()->DialGuestTCP(ctx, 103);
//
// Thread safety: every method may be called from any thread. Close is called once; it closes the
// listeners and the virtual network with its host bridges and their links. The guest's ends belong to whoever takes
// them with TakeGuestFds (the machine keeps them open until it is closed).
#ifndef TAMS_VODU_VMBACKEND_NETWORK_H_
#define TAMS_VODU_VMBACKEND_NETWORK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/http/stream.h"
#include "base/mutex.h"
#include "vodu/backend/backend.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/services/services.h"

namespace vodu::vmbackend {

inline constexpr base::ErrorTag kErrNotAvailable{"not available in this build",
                                                 base::ErrorKind::kUnimplemented};

// The NAT link's MTU. QEMU's datagram back-end carries no virtio-net header, so both sides
// compute every checksum; a large MTU saves the VM (under software emulation most of all) the
// cost it pays per frame: one 64 KiB frame where 1500-byte frames would take 45.
inline constexpr uint32_t kNatLinkMtu = 65520;

class LinkNetwork : public backend::Network, public std::enable_shared_from_this<LinkNetwork> {
 public:
  // The NAT link with the virtual network on it and `host_bridges` more pairs. Errors: the socket
  // calls' and the network set-up's errors. A VLAN router that cannot be made is logged, and the
  // network runs without VLAN bridges.
  static base::Result<std::shared_ptr<LinkNetwork>> Create(int host_bridges,
                                                           vnet::NetworkOptions opts = {});
  ~LinkNetwork() override;

  // The guest's ends, link first; the caller owns them from now on (once; empty afterwards).
  std::vector<base::UniqueFd> TakeGuestFds();

  base::Result<uint16_t> StartForward(const backend::ForwardSpec& spec) override;
  void SetVsockDialer(std::function<base::Result<base::UniqueFd>(uint32_t port)> dial) override;
  base::Status RefreshProxy() override;
  void MonitorHostBridgeRoutes() override;
  void MonitorHostBridgeSetting() override;
  base::Status CreateRadaMachineHostBridge() override;
  base::Status EnsureRadaMachineHostBridge() override;
  bool SetDockerRemoteCtxAddr(const std::string& path) override;
  std::string StatsText() override;
  void Close() override;

  // The virtual network.
  std::shared_ptr<vnet::Network> vnet() const {
    base::MutexLock lock(&mu_);
    return vnet_;
  }

  // The host services on the virtual network (StartNetServices): kept for the run, closed
  // before the network.
  void SetServices(std::unique_ptr<vnet::services::NetServices> services);

 private:
  LinkNetwork() = default;
  // The virtual network while open; null once closed.
  std::shared_ptr<vnet::Network> open_vnet() const;

  mutable base::Mutex mu_;
  std::shared_ptr<vnet::Network> vnet_ TAMS_GUARDED_BY(mu_);
  std::shared_ptr<vnet::services::NetServices> services_ TAMS_GUARDED_BY(mu_);
  std::vector<base::UniqueFd> guest_fds_ TAMS_GUARDED_BY(mu_);  // until the machine takes them
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
};

}  // namespace vodu::vmbackend

#endif  // TAMS_VODU_VMBACKEND_NETWORK_H_
