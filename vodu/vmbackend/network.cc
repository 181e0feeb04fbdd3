#include "vodu/vmbackend/network.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/log.h"

namespace vodu::vmbackend {
namespace {

// The bridge links belong to the virtual network: the stop-deadlock report keeps the tasks of
// the areas under "vodu/vnet/".
constexpr const char* kArea = "vodu/vnet/bridge";
// A frame of the largest MTU the link is used with, with its Ethernet header.
constexpr size_t kMaxFrame = 65535 + 14;

}  // namespace

base::Result<std::shared_ptr<LinkNetwork>> LinkNetwork::Create(int host_bridges,
                                                               vnet::NetworkOptions opts) {
  std::shared_ptr<LinkNetwork> n(new LinkNetwork());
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
    n->service_fds_.emplace_back(sv[1]);
  }
  n->wake_fd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!n->wake_fd_.valid()) return base::Error::FromErrno(errno, "create bridge links: eventfd");
  LinkNetwork* raw = n.get();
  n->drain_ = base::StartTask("bridge link drain", kArea, [raw] { raw->Drain(); });
  return n;
}

LinkNetwork::~LinkNetwork() { Close(); }

std::vector<base::UniqueFd> LinkNetwork::TakeGuestFds() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(guest_fds_, {});
}

void LinkNetwork::Drain() {
  std::vector<pollfd> fds;
  fds.push_back({wake_fd_.get(), POLLIN, 0});
  for (const base::UniqueFd& fd : service_fds_) fds.push_back({fd.get(), POLLIN, 0});
  std::vector<char> buf(kMaxFrame);
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & POLLIN)) continue;
      // Up to 64 frames per wake-up, then the other links get their turn.
      for (int k = 0; k < 64; ++k) {
        ssize_t r = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r < 0) break;
        dropped_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }
}

base::Result<uint16_t> LinkNetwork::StartForward(const backend::ForwardSpec& spec) {
  std::shared_ptr<vnet::Network> net = vnet();
  if (closed() || !net) return base::Error(base::ErrorKind::kClosed, "network closed");
  TAMS_ASSIGN_OR_RETURN(vnet::HostForward * f, net->StartForward({spec.host, spec.guest}));
  return f->Port();
}

void LinkNetwork::SetVsockDialer(std::function<base::Result<base::UniqueFd>(uint32_t port)> dial) {
  if (std::shared_ptr<vnet::Network> net = vnet()) net->SetVsockDialer(std::move(dial));
}

base::Status LinkNetwork::RefreshProxy() {
  std::shared_ptr<vnet::Network> net = vnet();
  if (closed() || !net) return base::Error(base::ErrorKind::kClosed, "network closed");
  vnet::tcpfwd::ProxyManager* pm = net->Proxy();
  if (pm == nullptr) {
    return base::Error(kErrNotAvailable, std::string("outbound proxies: ") + kErrNotAvailable.text);
  }
  return pm->Refresh();
}

base::Status LinkNetwork::CreateRadaMachineHostBridge() {
  return base::Error(kErrNotAvailable, std::string("create host bridge: ") + kErrNotAvailable.text);
}

bool LinkNetwork::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_;
}

void LinkNetwork::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  uint64_t one = 1;
  if (wake_fd_.valid()) (void)!write(wake_fd_.get(), &one, sizeof one);
  if (drain_.joinable()) drain_.Join();
  service_fds_.clear();
  wake_fd_.reset();
  // The network's forwards go first, then the stack: connections still relayed see their stack
  // side closed.
  // The host services listen on the stack: they end before it does.
  std::shared_ptr<vnet::Network> net;
  std::shared_ptr<vnet::services::NetServices> services;
  {
    std::lock_guard<std::mutex> lock(mu_);
    net = vnet_;
    services = services_;
  }
  if (services) services->Close();
  if (net) net->Close();
}

void LinkNetwork::SetServices(std::unique_ptr<vnet::services::NetServices> services) {
  std::lock_guard<std::mutex> lock(mu_);
  services_ = std::move(services);
}

bool LinkNetwork::SetDockerRemoteCtxAddr(const std::string& path) {
  std::shared_ptr<vnet::services::NetServices> services;
  {
    std::lock_guard<std::mutex> lock(mu_);
    services = services_;
  }
  return services && services->SetDockerRemoteCtxAddr(path);
}

uint64_t LinkNetwork::DroppedFramesForTesting() const {
  return dropped_.load(std::memory_order_relaxed);
}

}  // namespace vodu::vmbackend
