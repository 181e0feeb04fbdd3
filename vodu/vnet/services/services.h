// File: vodu/vnet/services/services.h
//
// The network services the service offers to the guest, all listening inside the user-mode stack
// of the virtual network (never on a host socket):
//
//   | service                       | address         | port    |
//   | DNS, UDP and TCP              | 198.19.248.200  | 53      |
//   | NTP, UDP                      | 198.19.248.200  | 123     |
//   | host SSH                      | 198.19.248.201  | 22      |
//   | host control ("hc")           | 198.19.248.201  | 8300    |
//   | SSH agent forward             | 198.19.248.201  | 23      |
//   | Docker remote-context forward | 198.19.248.201  | 2376    |
//
//   std::unique_ptr<NetServices> svc = StartNetServices(*network);
//   svc->SetDockerRemoteCtxAddr("/home/me/.docker/run/docker.sock");
//   svc->Close();  // before the network closes
//
// Contract:
// - `StartNetServices` never fails as a whole: each service that cannot start is logged at error
//   level ("Failed to start DNS server: <error>", "... NTP server", "... SSH server", "... host
//   control server", "... SSH agent server", "... Docker remote ctx server") and stays absent
//   for the run; the others start regardless, in the order of the table.
// - `Hcontrol` is never null: when its listener cannot be opened, the host-control object still
//   exists without one, so that the core's own calls into it (the guest agent, the notifier,
//   the NFS port and unmount, Kubernetes) keep working.
// - The Docker remote-context forward starts without a target and refuses connections until
//   `SetDockerRemoteCtxAddr` names one; an empty path makes it refuse again.
// - `Close` closes every service that started; idempotent; the destructor calls it. The
//   network must outlive it.
//
// Thread safety: every method may be called from any thread.
#ifndef TAMS_VODU_VNET_SERVICES_SERVICES_H_
#define TAMS_VODU_VNET_SERVICES_SERVICES_H_

#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/services/dns/dns.h"
#include "vodu/vnet/services/hcontrol/hcontrol.h"
#include "vodu/vnet/services/hostssh/hostssh.h"
#include "vodu/vnet/services/ntp/ntp.h"
#include "vodu/vnet/tcpfwd/unixnat.h"

namespace vodu::vnet::services {

inline constexpr uint16_t kDockerRemoteCtxPort = 2376;

class NetServices {
 public:
  ~NetServices();
  NetServices(const NetServices&) = delete;
  NetServices& operator=(const NetServices&) = delete;

  // The DNS server, for the reverse names of the proxy rules; null when it did not start.
  dnssrv::DnsServer* Dns() const { return dns_.get(); }

  // The host-control server (see the contract).
  std::shared_ptr<hcsrv::HcontrolServer> Hcontrol() const { return hc_; }

  // Points the Docker remote-context forward at a unix socket of this host ("" refuses);
  // false when the forward did not start.
  bool SetDockerRemoteCtxAddr(const std::string& path);

  void Close() TAMS_LOCKS_EXCLUDED(mu_);

 private:
  friend std::unique_ptr<NetServices> StartNetServices(Network& network, hcsrv::Options hc);
  NetServices() = default;

  // Set before the object is handed out, then only read.
  std::unique_ptr<dnssrv::DnsServer> dns_;
  // The DNS server as the proxy manager's bypass tests see it; cleared by Close.
  struct DnsRef {
    base::Mutex mu;
    dnssrv::DnsServer* dns TAMS_GUARDED_BY(mu) = nullptr;
  };
  std::shared_ptr<DnsRef> dns_ref_ = std::make_shared<DnsRef>();
  std::unique_ptr<ntp::NtpServer> ntp_;
  std::unique_ptr<hostssh::HostSSHServer> ssh_;
  std::shared_ptr<hcsrv::HcontrolServer> hc_;
  std::unique_ptr<tcpfwd::UnixNATForward> agent_;
  std::unique_ptr<tcpfwd::UnixNATForward> docker_ctx_;

  base::Mutex mu_;
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
};

// `hc` configures the host-control server (tests give their own facilities).
std::unique_ptr<NetServices> StartNetServices(Network& network, hcsrv::Options hc = {});

}  // namespace vodu::vnet::services

#endif  // TAMS_VODU_VNET_SERVICES_SERVICES_H_
