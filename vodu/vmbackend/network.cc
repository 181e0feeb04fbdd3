#include "vodu/vmbackend/network.h"

#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "base/log.h"

namespace vodu::vmbackend {

base::Result<std::shared_ptr<LinkNetwork>> LinkNetwork::Create(int host_bridges,
                                                               vnet::NetworkOptions opts) {
  std::shared_ptr<LinkNetwork> n(new LinkNetwork());
  // Nothing else sees `n` yet; the lock is released before `n` (and with it a half-made network)
  // would be destroyed on an early return.
  base::MutexLock lock(&n->mu_);
  // QEMU's datagram back-end carries no virtio-net header: plain frames, every checksum computed.
  opts.vnet_header = false;
  TAMS_ASSIGN_OR_RETURN(vnet::Started st, vnet::StartUnixgramPair(kNatLinkMtu, std::move(opts)));
  n->vnet_ = std::move(st.network);
  n->guest_fds_.push_back(std::move(st.vm_end));
  for (int i = 0; i < host_bridges; ++i) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return base::Error::FromErrno(errno, "create bridge link");
    }
    n->guest_fds_.emplace_back(sv[0]);
    // The network keeps the service's end; the second one makes the VLAN router, whose failure
    // leaves the network without VLAN bridges rather than without a VM.
    if (base::Status st = n->vnet_->Bridges().AddHostBridgeFd(base::UniqueFd(sv[1])); !st) {
      base::LogError("host bridges: VLAN router not created", {{"error", st.error()}});
    }
  }
  return n;
}

LinkNetwork::~LinkNetwork() { Close(); }

std::vector<base::UniqueFd> LinkNetwork::TakeGuestFds() {
  base::MutexLock lock(&mu_);
  return std::exchange(guest_fds_, {});
}

base::Result<uint16_t> LinkNetwork::StartForward(const backend::ForwardSpec& spec) {
  std::shared_ptr<vnet::Network> net = open_vnet();
  if (!net) return base::Error(base::ErrorKind::kClosed, "network closed");
  TAMS_ASSIGN_OR_RETURN(vnet::HostForward * f,
                        net->Forwards().StartForward({spec.host, spec.guest}));
  return f->Port();
}

void LinkNetwork::SetVsockDialer(std::function<base::Result<base::UniqueFd>(uint32_t port)> dial) {
  if (std::shared_ptr<vnet::Network> net = vnet()) net->SetVsockDialer(std::move(dial));
}

base::Status LinkNetwork::RefreshProxy() {
  std::shared_ptr<vnet::Network> net = open_vnet();
  if (!net) return base::Error(base::ErrorKind::kClosed, "network closed");
  vnet::proxy::ProxyManager* pm = net->Proxy();
  if (pm == nullptr) {
    return base::Error(kErrNotAvailable, std::string("outbound proxies: ") + kErrNotAvailable.text);
  }
  return pm->Refresh();
}

base::Status LinkNetwork::CreateRadaMachineHostBridge() {
  std::shared_ptr<vnet::Network> net = open_vnet();
  if (!net) return base::Error(base::ErrorKind::kClosed, "network closed");
  return net->Bridges().CreateRadaMachineHostBridge();
}

base::Status LinkNetwork::EnsureRadaMachineHostBridge() {
  std::shared_ptr<vnet::Network> net = open_vnet();
  if (!net) return base::Error(base::ErrorKind::kClosed, "network closed");
  return net->Bridges().EnsureRadaMachineHostBridge();
}

void LinkNetwork::MonitorHostBridgeRoutes() {
  std::shared_ptr<vnet::Network> net = open_vnet();
  if (!net) return;
  if (base::Status st = net->Bridges().MonitorHostBridgeRoutes(); !st) {
    base::LogError("host bridge route monitor ended", {{"error", st.error()}});
  }
}

void LinkNetwork::MonitorHostBridgeSetting() {
  if (std::shared_ptr<vnet::Network> net = open_vnet()) net->Bridges().MonitorHostBridgeSetting();
}

std::shared_ptr<vnet::Network> LinkNetwork::open_vnet() const {
  base::MutexLock lock(&mu_);
  return closed_ ? nullptr : vnet_;
}

std::string LinkNetwork::StatsText() {
  std::shared_ptr<vnet::Network> net = open_vnet();
  return net ? net->StatsText() : std::string();
}

void LinkNetwork::Close() {
  {
    base::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
  }
  // The network's forwards go first, then the stack: connections still relayed see their stack
  // side closed.
  // The host services listen on the stack: they end before it does.
  std::shared_ptr<vnet::Network> net;
  std::shared_ptr<vnet::services::NetServices> services;
  {
    base::MutexLock lock(&mu_);
    net = vnet_;
    services = services_;
  }
  if (services) services->Close();
  if (net) net->Close();
}

void LinkNetwork::SetServices(std::unique_ptr<vnet::services::NetServices> services) {
  base::MutexLock lock(&mu_);
  services_ = std::move(services);
}

bool LinkNetwork::SetDockerRemoteCtxAddr(const std::string& path) {
  std::shared_ptr<vnet::services::NetServices> services;
  {
    base::MutexLock lock(&mu_);
    services = services_;
  }
  return services && services->SetDockerRemoteCtxAddr(path);
}

}  // namespace vodu::vmbackend
