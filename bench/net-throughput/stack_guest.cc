// The stack as a user-mode network peer for the throughput benchmark: it makes a guest namespace
// with a TAP device opened with a virtio-net header, puts the stack's NIC straight on the TAP's
// descriptor (the datagram link endpoint, one frame per read and per write, the header skipped
// on reads and written in front of each frame, so that the kernel completes the TCP checksums the
// stack leaves to it) and serves every TCP connection the guest opens with the service's own
// guest TCP NAT (vodu/vnet/tcpfwd): a connection to the host NAT address 198.19.248.254 is
// dialled to 127.0.0.1 of the network namespace `--netns` names (the one it runs in when none is
// named). The guest namespace is made before that namespace is entered, so that its name is
// usable from outside (under `ip netns exec` it would be bound in a private mount namespace).
//
//   bench_net_throughput_stack [--netns NAME] [--mtu 65520] [--rx-checksum-offload]
//
// Prints "netns=NAME" once the guest namespace is ready (the guest is 198.19.248.2/24 with a
// default route through the stack at 198.19.248.1 and a neighbour entry for the host NAT
// address), then serves until stdin ends or a SIGTERM / SIGINT arrives, and prints the
// forwarder's counters on stderr on the way out.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "base/fd.h"
#include "pkg/tcpip/network/arp/arp.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/transport/tcp/forwarder.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "tests/guestlink/guest_link.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/tcpfwd/nat.h"

namespace {

namespace tcpip = pkg::tcpip;
namespace tcp = pkg::tcpip::transport::tcp;

int Usage() {
  std::fprintf(
      stderr,
      "usage: bench_net_throughput_stack [--netns NAME] [--mtu N] [--rx-checksum-offload]\n");
  return 2;
}

int stop_pipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  (void)!write(stop_pipe[1], &c, 1);
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t mtu = 65520;
  bool rx_csum = false;
  std::string netns;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--mtu" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(argv[++i], &end, 10);
      if (*end != 0 || v < 576 || v > 65521) return Usage();
      mtu = static_cast<uint32_t>(v);
    } else if (a == "--netns" && i + 1 < argc) {
      netns = argv[++i];
    } else if (a == "--rx-checksum-offload") {
      rx_csum = true;
    } else {
      return Usage();
    }
  }
  auto ns = tests::guestlink::GuestNamespace::Create({.mtu = mtu, .vnet_header = true});
  if (!ns) {
    std::fprintf(stderr, "guest namespace: %s\n", ns.error().message().c_str());
    return 1;
  }
  if (!netns.empty()) {
    // Host sockets (made on the handler's task, which inherits this thread's namespace) go to
    // the benchmark's namespace.
    const base::UniqueFd fd(open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid() || setns(fd.get(), CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "enter network namespace %s: %s\n", netns.c_str(), std::strerror(errno));
      return 1;
    }
  }
  if (ns->Exec(std::string("ip neigh add ") + vodu::vnet::pellitonaddr::kHostNatIP4 + " lladdr " +
               tests::guestlink::kStackMAC + " dev tams0 nud permanent") != 0) {
    std::fprintf(stderr, "guest namespace: no neighbour entry for the host NAT address\n");
    return 1;
  }
  auto link = tests::guestlink::TapStackLink(*ns);
  if (link == nullptr) return 1;
  // The guest's MAC is learnt over ARP. Frames from the TAP carry checksums the kernel computed
  // in full (a TAP without offloads never hands on partial ones), so checking them again is
  // optional; outgoing checksums are the kernel's to complete.
  tcpip::stack::LinkEndpointCapabilities caps =
      tcpip::stack::ResolutionRequiredCapability | tcpip::stack::TXChecksumOffloadCapability;
  if (rx_csum) caps |= tcpip::stack::RXChecksumOffloadCapability;
  link->SetCapabilities(caps);

  tcpip::stack::Options o;
  o.NetworkProtocols = {tcpip::network::ipv4::NewProtocol, tcpip::network::arp::NewProtocol};
  o.TransportProtocols = {tcp::NewProtocol()};
  auto s = tcpip::stack::Stack::New(std::move(o));
  if (s->CreateNIC(1, link) ||
      s->AddProtocolAddress(1, {0x0800, {tests::guestlink::StackIPv4(), 24}}) ||
      s->SetPromiscuousMode(1, true) || s->SetSpoofing(1, true)) {
    std::fprintf(stderr, "stack: NIC set-up failed\n");
    return 1;
  }
  s->SetRouteTable({{tcpip::AddressWithPrefix{tcpip::AddrFrom4({0, 0, 0, 0}), 0}.Subnet(), {}, 1}});
  // Its relay loops start here, on this thread, inside the benchmark's namespace.
  auto fwd = vodu::vnet::tcpfwd::NewTcpForwarder(
      s.get(), {.host_nat4 = vodu::vnet::pellitonaddr::HostNatIP4(),
                .host_nat6 = vodu::vnet::pellitonaddr::HostNatIP6()});
  if (!fwd) {
    std::fprintf(stderr, "tcp forwarder: %s\n", fwd.error().message().c_str());
    return 1;
  }
  s->SetTransportProtocolHandler(6, (*fwd)->HandlerFunc());

  if (pipe(stop_pipe) != 0) return 1;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  std::printf("netns=%s\n", ns->name().c_str());
  std::fflush(stdout);
  // Until stdin ends (the benchmark closes its pipe) or a signal.
  for (;;) {
    pollfd p[2] = {{0, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) break;
    if (p[0].revents) {
      char buf[256];
      if (read(0, buf, sizeof buf) <= 0) break;
    }
  }
  const auto st = (*fwd)->GetStats();
  std::fprintf(
      stderr,
      "stack: requests=%llu refused=%llu dropped=%llu connections=%llu resets=%llu "
      "bytes_to_host=%llu bytes_to_guest=%llu tx_dropped=%llu\n",
      static_cast<unsigned long long>(st.requests), static_cast<unsigned long long>(st.refused),
      static_cast<unsigned long long>(st.dropped), static_cast<unsigned long long>(st.connections),
      static_cast<unsigned long long>(st.resets), static_cast<unsigned long long>(st.bytes_to_host),
      static_cast<unsigned long long>(st.bytes_to_guest),
      static_cast<unsigned long long>(link->TxDropped()));
  s->SetTransportProtocolHandler(6, nullptr);
  fwd->reset();
  s->Close();
  s->Wait();
  s.reset();
  return 0;
}
