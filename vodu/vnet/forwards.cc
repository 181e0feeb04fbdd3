// Host forwards: a listener on the host whose connections reach a port of the VM, through the
// stack or through the VM's socket device, kept in the forward table by host side.
#include "vodu/vnet/forwards.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>

#include "base/log.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/relay/loop.h"
#include "vodu/vnet/tcpfwd/hostfwd.h"
#include "vodu/vnet/udpfwd/udpfwd.h"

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

// Turns any of the package's stream forwards into a HostForward; an error passes through and
// nothing is built.
template <class T>
base::Result<std::unique_ptr<HostForward>> Wrap(base::Result<std::unique_ptr<T>> r) {
  if (!r) return r.error();
  return std::unique_ptr<HostForward>(std::make_unique<StreamForward>(std::move(*r)));
}

// Removes a unix socket left at `path` by an earlier run; anything else stays where it is (the
// listen then fails because the path is taken).
void RemoveStaleSocket(const std::string& path) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link that points to a socket is left alone as
  // well.
  if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) (void)unlink(path.c_str());
}

base::Result<uint32_t> ParseVsockPort(const std::string& rest) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
  // The whole text has to be the number: "1024x" stops early and "4294967296" overflows 32 bits,
  // and both are refused.
  if (rest.empty() || ec != std::errc() || p != rest.data() + rest.size()) {
    return Invalid("invalid VM socket port \"" + rest + "\"");
  }
  return v;
}

class UdpForward final : public HostForward {
 public:
  explicit UdpForward(std::unique_ptr<udpfwd::UDPProxy> p) : p_(std::move(p)) {}
  base::Status Close() override { return p_->Close(); }
  uint16_t Port() const override { return p_->LocalAddr().port; }

 private:
  std::unique_ptr<udpfwd::UDPProxy> p_;
};

}  // namespace

HostForwards::HostForwards(pkg::tcpip::stack::Stack* stack, pkg::tcpip::NICID nic,
                           relay::Loops* loops, udpfwd::Relay* udp, VsockDial vsock)
    : stack_(stack), nic_(nic), loops_(loops), udp_(udp), vsock_(std::move(vsock)) {}

HostForwards::~HostForwards() { Close(); }

// Opens a listener for the host side and records it under that text. Both sides split at the first
// colon: "udp::53" gives "udp" and ":53", while the guest side "tcp:80" gives just a port, which
// is joined to the VM's fixed addresses. The lock is held to the end, so two calls for one host
// side cannot both pass the duplicate check.
base::Result<HostForward*> HostForwards::StartForward(const ForwardSpec& spec) {
  base::MutexLock l(&mu_);
  if (closed_) return base::Error(base::ErrorKind::kClosed, "network closed");
  if (forwards_.contains(spec.Host)) return Invalid("forward already exists: " + spec.Host);
  const size_t hc = spec.Host.find(':');
  if (hc == std::string::npos) return Invalid("invalid spec.From: " + spec.Host);
  const size_t gc = spec.Guest.find(':');
  if (gc == std::string::npos) return Invalid("invalid spec.To: " + spec.Guest);
  const std::string hproto = spec.Host.substr(0, hc), hrest = spec.Host.substr(hc + 1);
  const std::string gproto = spec.Guest.substr(0, gc), grest = spec.Guest.substr(gc + 1);
  const std::string target4 = std::string(addr::kGuestIP4) + ":" + grest;
  const std::string target6 = std::string("[") + addr::kGuestIP6 + "]:" + grest;
  // Must come after the duplicate check, or a second request for the same path would unlink the
  // socket of a forward that is running.
  if (hproto == "unix") RemoveStaleSocket(hrest);

  relay::EventLoop* loop = loops_->Pick();
  tcpfwd::VsockDialFunc vsock;
  if (gproto == "vsock") {
    TAMS_ASSIGN_OR_RETURN(uint32_t port, ParseVsockPort(grest));
    // Copies the dial function, so the forward does not refer back to this object.
    vsock = [d = vsock_, port]() -> base::Result<base::UniqueFd> { return d(port); };
  }
  // Starts as the error, so a known host protocol with a guest one it cannot reach, such as udp to
  // vsock, falls through to it.
  base::Result<std::unique_ptr<HostForward>> f =
      Invalid("unsupported protocols: " + hproto + " -> " + gproto);
  if (hproto == "tcp") {
    if (gproto == "tcp") {
      f = Wrap(tcpfwd::StartTcpHostForward(loop, stack_, nic_, hrest, target4, target6));
    } else if (gproto == "vsock") {
      f = Wrap(tcpfwd::StartTcpVsockHostForward(loop, hrest, std::move(vsock)));
    }
  } else if (hproto == "udp") {
    if (gproto == "udp") {
      base::Result<std::unique_ptr<udpfwd::UDPProxy>> p =
          udp_->StartUDPHostForward(hrest, target4, target6);
      if (p) {
        f = std::unique_ptr<HostForward>(std::make_unique<UdpForward>(std::move(*p)));
      } else {
        f = p.error();
      }
    }
  } else if (hproto == "unix") {
    if (gproto == "tcp") {
      f = Wrap(tcpfwd::StartUnixTcpHostForward(loop, stack_, nic_, hrest, target4));
    } else if (gproto == "vsock") {
      f = Wrap(tcpfwd::StartUnixVsockHostForward(loop, hrest, std::move(vsock)));
    }
  } else {
    return Invalid("unsupported protocol: " + hproto);
  }
  if (!f) return f.error();
  // The table owns the forward; the pointer handed out is good until StopForward succeeds or Close
  // runs.
  HostForward* raw = f->get();
  forwards_.emplace(spec.Host, std::move(*f));
  return raw;
}

base::Status HostForwards::StopForward(const ForwardSpec& spec) {
  base::MutexLock l(&mu_);
  // Only the host side is looked at; the guest side of the spec plays no part.
  auto it = forwards_.find(spec.Host);
  if (it == forwards_.end()) {
    return base::Error(base::ErrorKind::kNotFound, "forward not found: " + spec.Host);
  }
  TAMS_RETURN_IF_ERROR(it->second->Close());  // kept for another try
  forwards_.erase(it);
  return {};
}

void HostForwards::Close() {
  base::MutexLock l(&mu_);
  // Set under the lock StartForward takes, so a start has either finished and is closed below or
  // is refused. A second call, as from the destructor, finds an empty table.
  closed_ = true;
  for (auto& [host, f] : forwards_) {
    base::LogDebug("closing forward", {{"spec", host}});
    if (base::Status st = f->Close(); !st) {
      base::LogWarn("failed to close forward", {{"error", st.error().message()}, {"spec", host}});
    }
  }
  // Unlike in StopForward, a forward whose Close failed is dropped too.
  forwards_.clear();
}

}  // namespace vodu::vnet
