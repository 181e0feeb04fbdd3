/*
 * Starts the guest's services one after another on the network's stack and closes them in reverse
 * order. A service that fails to start is logged and its pointer stays null, so later code tests
 * the pointers first; host control instead falls back to an object without a listener. The proxy
 * reaches the DNS server through a small shared record with its own lock.
 */
#include "vodu/vnet/services/services.h"

#include <string>
#include <utility>

#include "base/log.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/services/dns/hosts.h"
#include "vodu/vnet/services/sshagent/sshagent.h"

namespace vodu::vnet::services {
namespace {

// The service if it started; otherwise null, and the failure logged under `what`.
template <typename T>
std::unique_ptr<T> Started(base::Result<std::unique_ptr<T>> r, const char* what) {
  if (r) return std::move(*r);
  base::LogError(std::string("Failed to start ") + what + ": " + r.error().message());
  return nullptr;
}

}  // namespace

std::unique_ptr<NetServices> StartNetServices(Network& network, hcsrv::Options hc) {
  pkg::tcpip::stack::Stack* stack = network.Stack();
  const pkg::tcpip::Address& services = pellitonaddr::ServicesIP4();
  const pkg::tcpip::Address& services2 = pellitonaddr::Services2IP4();
  std::unique_ptr<NetServices> s(new NetServices());
  s->dns_ = Started(
      dnssrv::ListenDNS(stack, dnssrv::staticDnsHosts(), dnssrv::reverseDnsHosts(), services),
      "DNS server");
  if (s->dns_ && network.Proxy() != nullptr) {
    // Name-based proxy exceptions apply to guest connections through the names the guest
    // resolved here.
    {
      base::MutexLock l(&s->dns_ref_->mu);
      s->dns_ref_->dns = s->dns_.get();
    }
    // The callback owns a share of the record and holds no pointer to NetServices, so it may be
    // called after that object is gone; once Close has cleared the record it returns an empty
    // name.
    network.Proxy()->SetDnsServer([ref = s->dns_ref_](const pkg::tcpip::Address& a) {
      base::MutexLock l(&ref->mu);
      return ref->dns != nullptr ? ref->dns->ReverseNameForAddr(a) : std::string();
    });
  }
  s->ntp_ = Started(ntp::ListenNTP(stack, services), "NTP server");
  s->ssh_ = Started(hostssh::ListenHostSSH(stack, services2), "SSH server");
  // hc is not moved here because the fallback below still needs it.
  base::Result<std::unique_ptr<hcsrv::HcontrolServer>> listening =
      hcsrv::ListenHcontrol(network, services2, hc);
  if (listening) {
    s->hc_ = std::move(*listening);
  } else {
    base::LogError("Failed to start host control server: " + listening.error().message());
    s->hc_ = hcsrv::NewHcontrol(network, std::move(hc));
  }
  s->agent_ = Started(sshagent::ListenHostSSHAgent(network.ForwardLoop(), stack, services2),
                      "SSH agent server");
  s->docker_ctx_ =
      Started(tcpfwd::ListenUnixNATForward(network.ForwardLoop(), stack, "",
                                           {Network::kNIC, services2, kDockerRemoteCtxPort},
                                           tcpfwd::UnixNATMode::kBytes),
              "Docker remote ctx server");
  return s;
}

NetServices::~NetServices() { Close(); }

bool NetServices::SetDockerRemoteCtxAddr(const std::string& path) {
  if (!docker_ctx_) return false;
  docker_ctx_->SetAddr(path);
  return true;
}

void NetServices::Close() {
  {
    // The lock covers only the flag and is released before the services close, as closing can wait
    // for their tasks. A second caller returns at once, perhaps before the first has finished.
    base::MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (docker_ctx_) (void)docker_ctx_->Close();
  if (agent_) (void)agent_->Close();
  if (hc_) hc_->Close();
  if (ssh_) ssh_->Close();
  if (ntp_) ntp_->Close();
  {
    // Taking the lock waits for a reverse lookup in progress, and later ones see null, so the
    // proxy cannot reach the DNS server while it closes or after it is destroyed.
    base::MutexLock l(&dns_ref_->mu);
    dns_ref_->dns = nullptr;
  }
  if (dns_) dns_->Close();
}

}  // namespace vodu::vnet::services
