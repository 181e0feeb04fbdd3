// Host forwards: a listener on the host whose connections reach a port of the VM, through the
// stack or through the VM's socket device, kept in the network's forward table by host side.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "base/log.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/tcpfwd/hostfwd.h"
#include "vodu/vnet/tcpfwd/nat.h"

namespace vodu::vnet {
namespace {

namespace addr = pellitonaddr;

base::Error Invalid(std::string text) {
  return base::Error(base::ErrorKind::kInvalidArgument, std::move(text));
}

// A stream forward of the TCP forwarding package as a host forward.
class StreamForward final : public HostForward {
 public:
  explicit StreamForward(std::unique_ptr<tcpfwd::StreamHostForward> f) : f_(std::move(f)) {}
  base::Status Close() override { return f_->Close(); }
  uint16_t Port() const override { return f_->TcpPort(); }

 private:
  std::unique_ptr<tcpfwd::StreamHostForward> f_;
};

template <class T>
base::Result<std::unique_ptr<HostForward>> Wrap(base::Result<std::unique_ptr<T>> r) {
  if (!r) return r.error();
  return std::unique_ptr<HostForward>(std::make_unique<StreamForward>(std::move(*r)));
}

// Removes a unix socket left at `path` by an earlier run; anything else stays where it is (the
// listen then fails because the path is taken).
void RemoveStaleSocket(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)unlink(path.c_str());
}

base::Result<uint32_t> ParseVsockPort(const std::string& rest) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size()) {
    return Invalid("invalid VM socket port \"" + rest + "\"");
  }
  return v;
}

}  // namespace

base::Result<HostForward*> Network::StartForward(const ForwardSpec& spec) {
  base::MutexLock l(&forward_mu_);
  if (host_forwards_.contains(spec.Host)) return Invalid("forward already exists: " + spec.Host);
  const size_t hc = spec.Host.find(':');
  if (hc == std::string::npos) return Invalid("invalid spec.From: " + spec.Host);
  const size_t gc = spec.Guest.find(':');
  if (gc == std::string::npos) return Invalid("invalid spec.To: " + spec.Guest);
  const std::string hproto = spec.Host.substr(0, hc), hrest = spec.Host.substr(hc + 1);
  const std::string gproto = spec.Guest.substr(0, gc), grest = spec.Guest.substr(gc + 1);
  const std::string target4 = std::string(addr::kGuestIP4) + ":" + grest;
  const std::string target6 = std::string("[") + addr::kGuestIP6 + "]:" + grest;
  if (hproto == "unix") RemoveStaleSocket(hrest);

  relay::EventLoop* loop = tcp_->Loops()->Pick();
  tcpfwd::VsockDialFunc vsock;
  if (gproto == "vsock") {
    TAMS_ASSIGN_OR_RETURN(uint32_t port, ParseVsockPort(grest));
    vsock = [this, port]() -> base::Result<base::UniqueFd> { return DialVsock(port); };
  }
  base::Result<std::unique_ptr<HostForward>> f =
      Invalid("unsupported protocols: " + hproto + " -> " + gproto);
  if (hproto == "tcp") {
    if (gproto == "tcp") {
      f = Wrap(tcpfwd::StartTcpHostForward(loop, stack_.get(), kNIC, hrest, target4, target6));
    } else if (gproto == "vsock") {
      f = Wrap(tcpfwd::StartTcpVsockHostForward(loop, hrest, std::move(vsock)));
    }
  } else if (hproto == "udp") {
    if (gproto == "udp") f = StartUdpForward(hrest, target4, target6);
  } else if (hproto == "unix") {
    if (gproto == "tcp") {
      f = Wrap(tcpfwd::StartUnixTcpHostForward(loop, stack_.get(), kNIC, hrest, target4));
    } else if (gproto == "vsock") {
      f = Wrap(tcpfwd::StartUnixVsockHostForward(loop, hrest, std::move(vsock)));
    }
  } else {
    return Invalid("unsupported protocol: " + hproto);
  }
  if (!f) return f.error();
  HostForward* raw = f->get();
  host_forwards_.emplace(spec.Host, std::move(*f));
  return raw;
}

base::Status Network::StopForward(const ForwardSpec& spec) {
  base::MutexLock l(&forward_mu_);
  auto it = host_forwards_.find(spec.Host);
  if (it == host_forwards_.end()) {
    return base::Error(base::ErrorKind::kNotFound, "forward not found: " + spec.Host);
  }
  TAMS_RETURN_IF_ERROR(it->second->Close());  // kept for another try
  host_forwards_.erase(it);
  return {};
}

void Network::stopForwards() {
  base::MutexLock l(&forward_mu_);
  for (auto& [host, f] : host_forwards_) {
    base::LogDebug("closing forward", {{"spec", host}});
    if (base::Status st = f->Close(); !st) {
      base::LogWarn("failed to close forward", {{"error", st.error().message()}, {"spec", host}});
    }
  }
  host_forwards_.clear();
}

}  // namespace vodu::vnet
