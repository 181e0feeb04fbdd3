#include "vodu/vmbackend/network.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/http/socket.h"
#include "base/log.h"

namespace vodu::vmbackend {
namespace {

constexpr const char* kArea = "vodu/vnet";
constexpr auto kGuestDialTimeout = std::chrono::seconds(30);
// A frame of the largest MTU the link is used with, with its Ethernet header.
constexpr size_t kMaxFrame = 65535 + 14;

base::Error BadSpec(const std::string& spec) {
  return base::Error(base::ErrorKind::kInvalidArgument, "invalid forward spec \"" + spec + "\"");
}

bool ParsePort(std::string_view s, uint32_t max, uint32_t* out) {
  if (s.empty()) return false;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > max) return false;
  *out = v;
  return true;
}

// Copies one direction until its end, then half-closes the other side.
void Pump(std::shared_ptr<base::http::Stream> from, std::shared_ptr<base::http::Stream> to) {
  base::Go("forward pump", kArea, [from, to] {
    char buf[32768];
    for (;;) {
      base::Result<size_t> n = from->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      if (!to->Write(std::string_view(buf, *n))) break;
    }
    (void)to->CloseWrite();
  });
}

}  // namespace

base::Result<Endpoint> ParseHostSide(const std::string& spec) {
  Endpoint e;
  if (spec.rfind("unix:", 0) == 0 && spec.size() > 5) {
    e.kind = Endpoint::Kind::kUnix;
    e.path = spec.substr(5);
    return e;
  }
  if (spec.rfind("tcp:", 0) == 0) {
    std::string a = spec.substr(4);
    size_t colon = a.rfind(':');
    uint32_t port;
    if (colon == std::string::npos || colon == 0 || !ParsePort(a.substr(colon + 1), 65535, &port)) {
      return BadSpec(spec);
    }
    e.kind = Endpoint::Kind::kTcp;
    e.address = a;
    e.port = port;
    return e;
  }
  return BadSpec(spec);
}

base::Result<Endpoint> ParseGuestSide(const std::string& spec) {
  Endpoint e;
  if (spec.rfind("tcp:", 0) == 0 && ParsePort(spec.substr(4), 65535, &e.port) && e.port != 0) {
    e.kind = Endpoint::Kind::kTcp;
    return e;
  }
  if (spec.rfind("vsock:", 0) == 0 && ParsePort(spec.substr(6), UINT32_MAX, &e.port)) {
    e.kind = Endpoint::Kind::kVsock;
    return e;
  }
  return BadSpec(spec);
}

// One host listener and the task that accepts on it.
class LinkNetwork::Forward {
 public:
  using Dialer = std::function<base::Result<std::unique_ptr<base::http::Stream>>(const Endpoint&)>;
  Forward(backend::ForwardSpec spec, Endpoint guest, std::unique_ptr<base::http::Listener> ln,
          bool unix_socket, Dialer dial)
      : spec_(std::move(spec)), guest_(guest), ln_(std::move(ln)), dial_(std::move(dial)) {
    base::http::Listener* raw = ln_.get();
    accept_ = base::StartTask("host forward " + spec_.host, kArea,
                              [this, raw, unix_socket] { AcceptLoop(raw, unix_socket); });
  }
  ~Forward() { Close(); }

  void Close() {
    ln_->Close();
    if (accept_.joinable()) accept_.Join();
  }

 private:
  void AcceptLoop(base::http::Listener* ln, bool unix_socket) {
    const uid_t uid = geteuid();
    for (;;) {
      base::Result<std::unique_ptr<base::http::Stream>> conn = ln->Accept();
      if (!conn) return;
      if (unix_socket) {
        base::Result<base::http::Credentials> who = base::http::PeerCredentials(**conn);
        if (!who || who->uid != uid) continue;  // another user: closed unanswered
      }
      // The dial may wait for the guest (a SYN retried): off the accept loop.
      std::shared_ptr<base::http::Stream> host(std::move(*conn));
      base::Go("host forward dial", kArea, [dial = dial_, target = guest_, spec = spec_.Text(),
                                            host] {
        base::Result<std::unique_ptr<base::http::Stream>> guest = dial(target);
        if (!guest) {
          base::LogError("host forward failed", {{"spec", spec}, {"error", guest.error().message()}});
          host->Close();
          return;
        }
        std::shared_ptr<base::http::Stream> g(std::move(*guest));
        Pump(host, g);
        Pump(g, host);
      });
    }
  }

  const backend::ForwardSpec spec_;
  const Endpoint guest_;
  std::unique_ptr<base::http::Listener> ln_;
  Dialer dial_;
  base::Task accept_;
};

base::Result<std::shared_ptr<LinkNetwork>> LinkNetwork::Create(int host_bridges,
                                                             vnet::NetworkOptions opts) {
  std::shared_ptr<LinkNetwork> n(new LinkNetwork());
  // QEMU's datagram back-end carries no virtio-net header: the guest's link runs at MTU 1500
  // and the stack computes every checksum.
  TAMS_ASSIGN_OR_RETURN(vnet::Started st, vnet::StartUnixgramPair(1500, std::move(opts)));
  n->vnet_ = std::move(st.network);
  n->guest_fds_.push_back(st.vm_end.release());
  for (int i = 0; i < host_bridges; ++i) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
      return base::Error::FromErrno(errno, "create bridge link");
    }
    n->guest_fds_.push_back(sv[0]);
    n->service_fds_.push_back(sv[1]);
  }
  n->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (n->wake_fd_ < 0) return base::Error::FromErrno(errno, "create bridge links: eventfd");
  LinkNetwork* raw = n.get();
  n->drain_ = base::StartTask("bridge link drain", kArea, [raw] { raw->Drain(); });
  return n;
}

LinkNetwork::~LinkNetwork() {
  Close();
  for (int fd : guest_fds_) close(fd);
}

std::vector<int> LinkNetwork::TakeGuestFds() {
  std::lock_guard<std::mutex> lock(mu_);
  return std::exchange(guest_fds_, {});
}

void LinkNetwork::Drain() {
  std::vector<pollfd> fds;
  fds.push_back({wake_fd_, POLLIN, 0});
  for (int fd : service_fds_) fds.push_back({fd, POLLIN, 0});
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

base::Result<int> LinkNetwork::Dial(uint32_t port) {
  std::function<base::Result<int>(uint32_t)> d;
  {
    std::lock_guard<std::mutex> lock(mu_);
    d = dial_;
  }
  if (!d) {
    return base::Error(base::ErrorKind::kUnavailable,
                       "dial vsock:" + std::to_string(port) + ": no socket dialer installed");
  }
  return d(port);
}

base::Result<uint16_t> LinkNetwork::StartForward(const backend::ForwardSpec& spec) {
  TAMS_ASSIGN_OR_RETURN(Endpoint host, ParseHostSide(spec.host));
  TAMS_ASSIGN_OR_RETURN(Endpoint guest, ParseGuestSide(spec.guest));
  std::unique_ptr<base::http::Listener> ln;
  uint16_t local_port = 0;
  if (host.kind == Endpoint::Kind::kUnix) {
    TAMS_ASSIGN_OR_RETURN(ln, base::http::ListenUnix(host.path, 0600));
  } else {
    TAMS_ASSIGN_OR_RETURN(ln, base::http::ListenTcp(host.address));
    std::string a = ln->Address();
    uint32_t p = 0;
    if (ParsePort(std::string_view(a).substr(a.rfind(':') + 1), 65535, &p)) {
      local_port = static_cast<uint16_t>(p);
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) {
    ln->Close();
    return base::Error(base::ErrorKind::kClosed, "network closed");
  }
  std::weak_ptr<LinkNetwork> weak = weak_from_this();
  forwards_.push_back(std::make_shared<Forward>(
      spec, guest, std::move(ln), host.kind == Endpoint::Kind::kUnix,
      [weak](const Endpoint& to) -> base::Result<std::unique_ptr<base::http::Stream>> {
        std::shared_ptr<LinkNetwork> self = weak.lock();
        if (!self) return base::Error(base::ErrorKind::kClosed, "network closed");
        if (to.kind == Endpoint::Kind::kVsock) {
          TAMS_ASSIGN_OR_RETURN(int fd, self->Dial(to.port));
          return base::http::StreamFromFd(fd, "vsock:" + std::to_string(to.port));
        }
        return self->DialGuest(to.port);
      }));
  return local_port;
}

void LinkNetwork::SetVsockDialer(std::function<base::Result<int>(uint32_t port)> dial) {
  std::lock_guard<std::mutex> lock(mu_);
  dial_ = dial;
  if (vnet_) {
    vnet_->SetVsockDialer([dial](uint32_t p) -> base::Result<std::unique_ptr<base::http::Stream>> {
      TAMS_ASSIGN_OR_RETURN(int fd, dial(p));
      return base::http::StreamFromFd(fd, "vsock:" + std::to_string(p));
    });
  }
}

base::Result<std::unique_ptr<base::http::Stream>> LinkNetwork::DialGuest(uint32_t port) {
  std::shared_ptr<vnet::Network> net;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_ || !vnet_) return base::Error(base::ErrorKind::kClosed, "network closed");
    net = vnet_;
  }
  // The guest answers within a few of the stack's SYN retries or not at all.
  vodu::vnet::stackconn::Context ctx(net->Stack()->GetClock(), kGuestDialTimeout);
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<vnet::stackconn::TCPConn> c,
                        net->DialGuestTCP(ctx, static_cast<uint16_t>(port)));
  return std::unique_ptr<base::http::Stream>(std::move(c));
}

base::Status LinkNetwork::RefreshProxy() {
  return base::Error(kErrNotAvailable,
                     std::string("outbound proxies: ") + kErrNotAvailable.text);
}

base::Status LinkNetwork::CreateRadaMachineHostBridge() {
  return base::Error(kErrNotAvailable, std::string("create host bridge: ") + kErrNotAvailable.text);
}

void LinkNetwork::Close() {
  std::vector<std::shared_ptr<Forward>> forwards;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    closed_ = true;
    forwards.swap(forwards_);
  }
  for (auto& f : forwards) f->Close();
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  if (drain_.joinable()) drain_.Join();
  for (int fd : service_fds_) close(fd);
  service_fds_.clear();
  if (wake_fd_ >= 0) close(wake_fd_);
  wake_fd_ = -1;
  // Forwards are closed, so no new connection reaches the stack; the connections still pumping
  // see their stack side closed.
  std::shared_ptr<vnet::Network> net;
  {
    std::lock_guard<std::mutex> lock(mu_);
    net = vnet_;
  }
  if (net) net->Close();
}

uint64_t LinkNetwork::DroppedFramesForTesting() const {
  return dropped_.load(std::memory_order_relaxed);
}

}  // namespace vodu::vmbackend
