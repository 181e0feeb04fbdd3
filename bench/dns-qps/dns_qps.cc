// The DNS server's throughput (bench/dns-qps/run): dnsperf in a guest namespace (the Linux
// kernel behind the virtual network's link) asks the server on the services address, first for
// static names (the server's own cost), then for names it forwards to the host's resolver, whose
// configuration names an nsd in an "outside" namespace behind a router (resolver and pool
// cost). For scale, the same forwarded names are asked of nsd directly from the service's
// namespace, the kernel's path without our server, and from the guest through the network's UDP
// relay (the guest's own flows to the outside: four client ports, four host sockets), the
// relay's cost beside the kernel's.
//
//   bench_dns_qps [SECONDS]        (default 5 per run; needs root)
//
// Everything runs in network namespaces the program makes; nothing leaves them. Output: one
// line per run, then a ratio line, then as the last line
//   dns_static_qps=… dns_forward_qps=… dns_forward_p99_ms=… dns_relay_qps=… dns_relay_p99_ms=…
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "tests/guestlink/guest_link.h"
#include "tests/guestlink/outside.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/services/dns/dns.h"
#include "vodu/vnet/services/dns/nsd_fixture.h"

namespace {

namespace addr = vodu::vnet::pellitonaddr;
namespace dnssrv = vodu::vnet::services::dnssrv;

struct Figures {
  double qps = 0;
  double p99_ms = 0;
  size_t answered = 0;
};

// Runs dnsperf (with -v: one line per answered query, its latency last) and reads its figures.
Figures Dnsperf(const std::string& prefix, const std::string& server, const std::string& data,
                int seconds, const std::string& out) {
  const std::string cmd = prefix + "dnsperf -s " + server + " -d " + data + " -l " +
                          std::to_string(seconds) + " -c 4 -T 2 -q 64 -t 2 -v >" + out + " 2>&1";
  std::system(cmd.c_str());
  Figures f;
  std::ifstream in(out);
  std::vector<double> lat;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("> ", 0) == 0) {
      const size_t sp = line.find_last_of(' ');
      lat.push_back(std::atof(line.c_str() + sp + 1));
    }
    const size_t at = line.find("Queries per second:");
    if (at != std::string::npos) f.qps = std::atof(line.c_str() + at + 19);
  }
  f.answered = lat.size();
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    f.p99_ms = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] * 1000;
  }
  return f;
}

int Fail(const std::string& why) {
  std::fprintf(stderr, "bench_dns_qps: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  if (geteuid() != 0) return Fail("needs root for network namespaces");
  if (std::system("command -v dnsperf >/dev/null && command -v nsd >/dev/null") != 0) {
    return Fail("dnsperf or nsd is not installed");
  }
  // The host sockets (the resolver's) must reach only the benchmark's namespaces.
  if (unshare(CLONE_NEWNET) != 0) return Fail("cannot make a network namespace");
  tests::guestlink::Outside outside;
  if (std::string e = tests::guestlink::MakeOutside(&outside); !e.empty()) return Fail(e);
  const std::string dir = "/tmp/tams-dnsqps-" + std::to_string(getpid());
  int rc = 0;
  {
    dnssrv::testing::NsdFixture nsd;
    if (std::string e = nsd.Start("ip netns exec " + outside.outside + " ", "203.0.113.7", dir);
        !e.empty()) {
      tests::guestlink::RemoveOutside(outside);
      return Fail(e);
    }
    std::ofstream(dir + "/resolv.conf") << "nameserver 203.0.113.7\n";
    std::ofstream(dir + "/static.txt")
        << "vm.tamsider.internal A\nhost.docker.internal A\nhost.docker.internal AAAA\n"
           "gateway.tamsider.internal A\nservices.tamsider.internal AAAA\n"
           "201.248.19.198.in-addr.arpa PTR\nx.vm.tamsider.internal A\n";
    std::ofstream(dir + "/forward.txt")
        << "www.fixture.test A\nwww.fixture.test AAAA\nalias.fixture.test A\n"
           "v6only.fixture.test AAAA\nns.fixture.test A\n";

    auto ns = tests::guestlink::GuestNamespace::Create({.mtu = 1500,
                                                        .stack_mac = addr::kGatewayMAC,
                                                        .guest_mac = addr::kGuestMAC,
                                                        .static_neighbours = false});
    if (!ns) {
      rc = Fail("guest namespace: " + ns.error().message());
    } else {
      auto st = vodu::vnet::StartUnixgramPair(1500);
      if (!st) return Fail(st.error().message());
      std::unique_ptr<vodu::vnet::Network> net = std::move(st->network);
      auto gl =
          std::make_unique<tests::guestlink::GuestLink>(std::move(*ns), std::move(st->vm_end));
      base::DefaultLogger().SetLevel(base::LogLevel::kError);
      dnssrv::DnsOptions o;
      o.resolv_conf = dir + "/resolv.conf";
      auto dns = dnssrv::ListenDNS(net->Stack(), dnssrv::staticDnsHosts(),
                                   dnssrv::reverseDnsHosts(), addr::ServicesIP4(), std::move(o));
      if (!dns) return Fail(dns.error().message());
      const std::string guest = "ip netns exec " + gl->ns().name() + " ";
      Figures st_f =
          Dnsperf(guest, "198.19.248.200", dir + "/static.txt", seconds, dir + "/static.out");
      Figures fw_f =
          Dnsperf(guest, "198.19.248.200", dir + "/forward.txt", seconds, dir + "/forward.out");
      Figures direct =
          Dnsperf("", "203.0.113.7", dir + "/forward.txt", seconds, dir + "/direct.out");
      Figures relayed =
          Dnsperf(guest, "203.0.113.7", dir + "/forward.txt", seconds, dir + "/relayed.out");
      std::printf("static: qps=%.0f p99_ms=%.3f answered=%zu\n", st_f.qps, st_f.p99_ms,
                  st_f.answered);
      std::printf("forward: qps=%.0f p99_ms=%.3f answered=%zu\n", fw_f.qps, fw_f.p99_ms,
                  fw_f.answered);
      std::printf("nsd direct (kernel path, no server of ours): qps=%.0f p99_ms=%.3f\n", direct.qps,
                  direct.p99_ms);
      std::printf("nsd through the UDP relay (the guest's own flows): qps=%.0f p99_ms=%.3f\n",
                  relayed.qps, relayed.p99_ms);
      std::printf("dns_forward_ratio_nsd=%.3f dns_static_ratio_nsd=%.3f\n",
                  direct.qps > 0 ? fw_f.qps / direct.qps : 0.0,
                  direct.qps > 0 ? st_f.qps / direct.qps : 0.0);
      std::printf(
          "dns_static_qps=%.0f dns_forward_qps=%.0f dns_forward_p99_ms=%.3f dns_relay_qps=%.0f "
          "dns_relay_p99_ms=%.3f\n",
          st_f.qps, fw_f.qps, fw_f.p99_ms, relayed.qps, relayed.p99_ms);
      (*dns)->Close();
      net->Close();
    }
    nsd.Stop();
  }
  tests::guestlink::RemoveOutside(outside);
  std::system(("rm -rf " + dir).c_str());
  return rc;
}
