/*
 * Builds the guest's network around a user-space TCP/IP stack and tears it down again. Frames from
 * the link enter the stack's one interface; TCP and UDP go to forwarders that relay them to host
 * sockets, and ICMP has its own forwarder, which the other two use to report errors to the guest.
 * The parts hold raw pointers to one another, so they are built in dependency order and Close
 * undoes them in an order that stops the users first. The Network object owns them, and a mutex
 * guards the vsock dialer and the closed flag.
 */
#include "vodu/vnet/network.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "pkg/log/log.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/network/arp/arp.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "pkg/tcpip/network/ipv6/ipv6.h"
#include "pkg/tcpip/stack/nic.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stats.h"
#include "pkg/tcpip/transport/icmp/endpoint.h"
#include "pkg/tcpip/transport/raw/factory.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "vodu/vnet/dglink/dglink.h"
#include "vodu/vnet/icmpfwd/icmpfwd.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/sockets/sockets.h"
#include "vodu/vnet/tcpiperr/tcpiperr.h"
#include "vodu/vnet/udpfwd/udpfwd.h"

namespace vodu::vnet {
namespace {

namespace tcpip = pkg::tcpip;
namespace stack = pkg::tcpip::stack;
namespace tcp = pkg::tcpip::transport::tcp;
namespace udp = pkg::tcpip::transport::udp;
namespace addr = pellitonaddr;

// IANA protocol numbers; Start installs the handlers under them and Close must clear the same two.
constexpr tcpip::TransportProtocolNumber kTCP = 6;
constexpr tcpip::TransportProtocolNumber kUDP = 17;

// A stack error of the set-up: the stack's own text behind what was being done.
base::Error StackError(std::string_view what, tcpip::Error e) {
  return tcpiperr::ToError(e).Wrap(what);
}

// The stack's diagnostics go to the service log at debug level, whatever their level in the
// stack: they are seen when the service logs at debug, and cost one level check otherwise.
class ServiceLogEmitter : public pkg::log::Emitter {
 public:
  // The stack's own time stamp is ignored, and its original level survives as the stackLevel
  // field.
  void Emit(const pkg::log::SourcePos& pos, pkg::log::Level level, pkg::log::Clock::time_point,
            std::string_view message) override {
    base::LogDebug(message, {{"src", std::string(pos.file) + ":" + std::to_string(pos.line)},
                             {"stackLevel", pkg::log::LevelString(level)}});
  }
};

}  // namespace

// Fills a Network step by step and returns it only when complete. On an early return the
// unique_ptr destroys the partial object, so Close must cope with members that are still null. The
// parts of opts are moved out one at a time; a member must not be read after its own move.
base::Result<std::unique_ptr<Network>> Network::Start(uint32_t mtu,
                                                      std::shared_ptr<stack::LinkEndpoint> link,
                                                      NetworkOptions opts) {
  icmpfwd::SetHostNatAddresses();
  std::unique_ptr<Network> n(new Network());
  n->link_mtu_ = mtu;
  n->bridges_ = std::make_unique<HostBridges>(mtu, std::move(opts.bridges));
  // Null when the link cannot host a companion; the forwarder is then made without a hosted loop
  // and the block that attaches one is skipped.
  auto* companion_host = dynamic_cast<dglink::CompanionHost*>(link.get());

  stack::Options so;
  so.NetworkProtocols = {tcpip::network::ipv4::NewProtocol, tcpip::network::ipv6::NewProtocol,
                         tcpip::network::arp::NewProtocol};
  so.TransportProtocols = {tcp::NewProtocol({.processors = opts.tcp_processors}), udp::NewProtocol,
                           tcpip::transport::icmp::NewProtocol4,
                           tcpip::transport::icmp::NewProtocol6};
  so.RawFactory = std::make_shared<tcpip::transport::raw::EndpointFactory>();
  so.PacketEndpointWriteSupported = true;
  so.HandleLocal = false;
  so.Clock = std::move(opts.stack_clock);
  n->stack_ = stack::Stack::New(std::move(so));
  stack::Stack* s = n->stack_.get();
  // From here on a failure closes the stack again (the destructor).

  // The handlers of guest traffic to outside addresses go in before the interface exists, so
  // that nothing the link delivers finds the stack half set up.
  // ICMP errors about a guest UDP flow's host socket go back to the guest's own flow.
  icmpfwd::Options io;
  io.lookup_external_conn = [](const tcpip::Address& ip,
                               uint16_t port) -> std::optional<icmpfwd::GuestFlow> {
    // The relay keys flows by raw address bytes, so the address is copied into a vector for the
    // lookup and the guest's address is converted back from one.
    std::optional<udpfwd::UDPAddr> g = udpfwd::LookupExternalConn(
        udpfwd::UDPAddr{std::vector<uint8_t>(ip.AsSlice().begin(), ip.AsSlice().end()), port});
    if (!g) return std::nullopt;
    return icmpfwd::GuestFlow{tcpip::AddrFromSlice(g->ip), g->port};
  };
  TAMS_ASSIGN_OR_RETURN(
      n->icmp_, icmpfwd::NewIcmpFwd(s, kNIC, addr::GuestIP4(), addr::GuestIP6(), addr::GatewayIP4(),
                                    addr::GatewayIP6(), std::move(io)));
  n->icmp_->ProxyRequests();
  // The TCP and UDP callbacks below keep this raw pointer, so icmp_ must outlive them; Close
  // resets it after tcp_ and udp_fwd_.
  icmpfwd::IcmpFwd* icmp = n->icmp_.get();
  TAMS_ASSIGN_OR_RETURN(
      n->tcp_, tcpfwd::NewTcpForwarder(s, {.host_nat4 = addr::HostNatIP4(),
                                           .host_nat6 = addr::HostNatIP6(),
                                           .inject_dest_unreachable4 =
                                               [icmp](stack::PacketBuffer* p, uint8_t code) {
                                                 return icmp->InjectDestUnreachable4(p, code);
                                               },
                                           .inject_dest_unreachable6 =
                                               [icmp](stack::PacketBuffer* p, uint8_t code) {
                                                 return icmp->InjectDestUnreachable6(p, code);
                                               },
                                           .clock = opts.tcp_clock,
                                           .hosted_loop = companion_host != nullptr,
                                           .source_allowed =
                                               [raw = n.get()](const tcpip::Address& a) {
                                                 // A plain pointer is enough: the Network stays at
                                                 // the same heap address when its unique_ptr is
                                                 // moved, and it owns the forwarder that holds this
                                                 // callback.
                                                 return raw->GuestSource(a);
                                               }}));
  if (companion_host != nullptr) {
    // Copied before link is moved into the interface below: companion_host_ is a bare pointer into
    // this object, and Close still uses it after the stack has stopped.
    n->link_ = link;
    n->companion_host_ = companion_host;
    // The forwarder's hosted relay loop runs on the link's reader: a guest connection's frames
    // and its host socket are then served on one task, without a hand-over between tasks.
    n->hosted_loop_ =
        std::make_unique<dglink::CompanionOf<relay::EventLoop>>(n->tcp_->Loops()->Hosted());
    companion_host->SetCompanion(n->hosted_loop_.get());
  }
  s->SetTransportProtocolHandler(kTCP, n->tcp_->HandlerFunc());
  udpfwd::Options uo;
  uo.udp_error_handler = [icmp](int fd) { icmp->ForwardUdpErrors(fd); };
  // Zero or a negative value keeps the relay's own default.
  if (opts.udp_idle_timeout.count() > 0) uo.idle_timeout = opts.udp_idle_timeout;
  TAMS_ASSIGN_OR_RETURN(n->udp_, udpfwd::Relay::New(s, std::move(uo)));
  n->udp_fwd_ = udp::NewForwarder(s, n->udp_->FlowHandler());
  s->SetTransportProtocolHandler(kUDP, n->udp_fwd_->Handler());
  // Borrows the TCP forwarder's loops and the UDP relay, so it is made after both and closed
  // before either.
  n->forwards_ = std::make_unique<HostForwards>(
      s, kNIC, n->tcp_->Loops(), n->udp_.get(),
      [raw = n.get()](uint32_t port) { return raw->DialVsock(port); });

  if (tcpip::Error e = s->CreateNICWithOptions(kNIC, std::move(link), stack::NICOptions{}); e) {
    return StackError("create NIC", e);
  }
  // The /32 and, below, the /128 assign just the gateway's own address; the guest's subnets come
  // in through the route table.
  if (tcpip::Error e = s->AddProtocolAddress(
          kNIC, {tcpip::header::IPv4ProtocolNumber, {addr::GatewayIP4(), 32}});
      e) {
    return StackError("add address " + addr::GatewayIP4().String(), e);
  }
  if (tcpip::Error e = s->AddProtocolAddress(
          kNIC, {tcpip::header::IPv6ProtocolNumber, {addr::GatewayIP6(), 128}});
      e) {
    return StackError("add address " + addr::GatewayIP6().String(), e);
  }
  // Guests dial outside addresses that the interface does not own. Spoofing lets the stack reply
  // from such an address, and promiscuous mode lets it accept packets sent to one; without them
  // only traffic to the gateway itself would work.
  if (tcpip::Error e = s->SetSpoofing(kNIC, true); e) return StackError("spoofing", e);
  if (tcpip::Error e = s->SetPromiscuousMode(kNIC, true); e) {
    return StackError("promiscuous mode", e);
  }
  // The empty gateway marks both subnets as directly attached. There is no default route, so the
  // stack itself reaches nothing beyond them.
  s->SetRouteTable({{addr::LinkSubnet4(), tcpip::Address(), kNIC},
                    {addr::LinkSubnet6(), tcpip::Address(), kNIC}});

  tcpip::TCPSACKEnabled sack;
  sack.value = false;
  tcpip::TCPDelayEnabled delay;
  delay.value = false;
  tcpip::TCPModerateReceiveBufferOption moderate;
  moderate.value = true;
  tcpip::CongestionControlOption cc;
  cc.value = "cubic";
  tcpip::TCPTimeWaitReuseOption reuse;
  reuse.value = 1;
  // The options are passed by base pointer and live in this scope until the loop ends; the name
  // beside each becomes the error text if the stack refuses it.
  for (auto [name, opt] :
       std::initializer_list<std::pair<const char*, tcpip::SettableTransportProtocolOption*>>{
           {"tcp sack", &sack},
           {"tcp delay", &delay},
           {"tcp moderate receive buffer", &moderate},
           {"tcp congestion control", &cc},
           {"tcp time-wait reuse", &reuse}}) {
    if (tcpip::Error e = s->SetTransportProtocolOption(kTCP, *opt); e) {
      return StackError(name, e);
    }
  }

  // With fixed neighbour entries the stack can send to the guest at once, without resolving its
  // MAC address by ARP or, for IPv6, neighbour discovery.
  if (tcpip::Error e = s->AddStaticNeighbor(kNIC, tcpip::header::IPv4ProtocolNumber,
                                            addr::GuestIP4(), addr::GuestMAC());
      e) {
    return StackError("neighbour " + addr::GuestIP4().String(), e);
  }
  if (tcpip::Error e = s->AddStaticNeighbor(kNIC, tcpip::header::IPv6ProtocolNumber,
                                            addr::GuestIP6(), addr::GuestMAC());
      e) {
    return StackError("neighbour " + addr::GuestIP6().String(), e);
  }

  n->icmp_->MonitorReplies();
  // Done only once the set-up has succeeded, so a failed Start leaves the log target as it was.
  // Close does not put the old target back.
  pkg::log::SetTarget(std::make_shared<ServiceLogEmitter>());
  // A connection that ended leaves its records' pages in the allocator's arenas (the TIME-WAIT
  // endpoints of a churn of 100,000 connections hold some 240 MiB for a minute, then free them
  // scattered among the live ones): they go back once in use has fallen after the churn.
  base::FreedMemoryReturner::Options ro;
  if (opts.memory_check_period.count() > 0) ro.period = opts.memory_check_period;
  n->returner_ = base::FreedMemoryReturner::Start(ro);
  return n;
}

Network::~Network() { Close(); }

// Tells whether a source address belongs to the guest side; the TCP forwarder asks this through
// its source_allowed callback. The two fixed guest addresses are compared first because that needs
// no allocation, then come the machine bridge subnets and last the VLAN subnets held by bridges_.
bool Network::GuestSource(const tcpip::Address& a) const {
  if (a == addr::GuestIP4() || a == addr::GuestIP6()) return true;
  // Parsed once, on first use, with the initialisation guarded by the language, and never freed.
  // The result is dereferenced unchecked, so the subnet constants must be valid prefixes.
  static const bridge::IPPrefix* machine4 =
      new bridge::IPPrefix(*bridge::IPPrefix::Parse(addr::kBridgeSubnet4));
  static const bridge::IPPrefix* machine6 =
      new bridge::IPPrefix(*bridge::IPPrefix::Parse(addr::kBridgeSubnet6));
  const std::span<const uint8_t> b = a.AsSlice();
  const std::vector<uint8_t> ip(b.begin(), b.end());
  if (machine4->Contains(ip) || machine6->Contains(ip)) return true;
  return bridges_->InVlanSubnet(ip);
}

const tcpip::Address& Network::GuestAddr4() const { return addr::GuestIP4(); }
const tcpip::Address& Network::GuestAddr6() const { return addr::GuestIP6(); }

void Network::SetVsockDialer(VsockDialer dial) {
  base::MutexLock l(&mu_);
  vsock_dialer_ = std::move(dial);
}

// Copies the dialer under the lock and calls it after release, so a slow dial does not block
// SetVsockDialer and a dialer may itself replace the dialer. A call already under way keeps using
// its old copy. With none installed the caller gets kUnavailable.
base::Result<base::UniqueFd> Network::DialVsock(uint32_t port) {
  VsockDialer d;
  {
    base::MutexLock l(&mu_);
    d = vsock_dialer_;
  }
  if (!d) {
    return base::Error(base::ErrorKind::kUnavailable,
                       "dial vsock:" + std::to_string(port) + ": no socket dialer installed");
  }
  return d(port);
}

namespace {

// Appends one line per counter of `record`, each name behind `prefix`.
template <class R>
void AppendCounters(std::string* out, const std::string& prefix, R record) {
  // The callback gets either a single counter (c is set) or a map of counters by number (m is
  // set). A single counter that was never allocated prints as 0, while an absent map prints
  // nothing.
  pkg::tcpip::ForEachCounter(record, [&](const std::string& name, pkg::tcpip::StatCounter** c,
                                         pkg::tcpip::IntegralStatCounterMap** m) {
    if (c != nullptr) {
      *out += prefix + name + " " + std::to_string(*c ? (*c)->Value() : 0) + "\n";
      return;
    }
    if (m == nullptr || *m == nullptr) return;
    std::vector<uint64_t> keys = (*m)->Keys();
    // Sorting keeps the line order the same from call to call. Key 3 of a map named X under prefix
    // "stack." gives the line "stack.X.3 " and its value.
    std::sort(keys.begin(), keys.end());
    for (uint64_t k : keys) {
      pkg::tcpip::StatCounter* kc = (*m)->Get(k);
      *out += prefix + name + "." + std::to_string(k) + " " + std::to_string(kc ? kc->Value() : 0) +
              "\n";
    }
  });
}

void AppendValue(std::string* out, const char* name, uint64_t v) {
  *out += std::string(name) + " " + std::to_string(v) + "\n";
}

}  // namespace

// Gives one "name value" line per counter. After Close the TCP block is missing because tcp_ has
// been reset, while stack_ and udp_ are kept and still report.
std::string Network::StatsText() const {
  std::string out;
  AppendCounters(&out, "stack.", stack_->Stats());
  for (const auto& [id, info] : stack_->NICInfo()) {  // in NIC order
    AppendCounters(&out, "nic." + std::to_string(id) + ".", info.Stats);
  }
  if (tcp_) {
    const tcpfwd::TcpForwarderStats t = tcp_->GetStats();
// The field name is pasted into the output, so requests prints as "tcpfwd.requests" and renaming a
// field renames the line readers see. The macro brings its own semicolon, which is why the uses
// have none.
#define TAMS_VNET_TCP_STAT(f) AppendValue(&out, "tcpfwd." #f, t.f);
    TAMS_VNET_TCP_STAT(requests)
    TAMS_VNET_TCP_STAT(not_forwarded)
    TAMS_VNET_TCP_STAT(dropped)
    TAMS_VNET_TCP_STAT(rate_limited)
    TAMS_VNET_TCP_STAT(spoofed)
    TAMS_VNET_TCP_STAT(dials)
    TAMS_VNET_TCP_STAT(refused)
    TAMS_VNET_TCP_STAT(unreachable)
    TAMS_VNET_TCP_STAT(dial_failed)
    TAMS_VNET_TCP_STAT(handshake_failed)
    TAMS_VNET_TCP_STAT(connections)
    TAMS_VNET_TCP_STAT(open)
    TAMS_VNET_TCP_STAT(dialing)
    TAMS_VNET_TCP_STAT(bytes_to_host)
    TAMS_VNET_TCP_STAT(bytes_to_guest)
    TAMS_VNET_TCP_STAT(resets)
#undef TAMS_VNET_TCP_STAT
  }
  if (udp_) {
    const udpfwd::Stats u = udp_->GetStats();
#define TAMS_VNET_UDP_STAT(f) AppendValue(&out, "udpfwd." #f, u.f);
    TAMS_VNET_UDP_STAT(flows_open)
    TAMS_VNET_UDP_STAT(flows_started)
    TAMS_VNET_UDP_STAT(flows_refused)
    TAMS_VNET_UDP_STAT(flows_evicted)
    TAMS_VNET_UDP_STAT(flows_rate_limited)
    TAMS_VNET_UDP_STAT(clients_refused)
    TAMS_VNET_UDP_STAT(datagrams_dropped)
    TAMS_VNET_UDP_STAT(ttl_sets)
#undef TAMS_VNET_UDP_STAT
  }
  return out;
}

// Runs from the destructor as well as from an explicit call. Host forwards are closed on each
// call, before the closed check, so their Close must accept repetition; the rest runs once. The
// null checks serve a Start that failed half way.
void Network::Close() {
  if (forwards_) forwards_->Close();
  {
    base::MutexLock l(&mu_);
    if (closed_) return;
    closed_ = true;
  }
  if (bridges_) bridges_->Close();
  // The stack goes before the descriptor its link reads: once the stack has waited for its NIC,
  // no reader polls the descriptor, so closing it cannot hit a number already reused.
  if (udp_) udp_->Close();
  if (icmp_) (void)icmp_->Close();  // always succeeds
  if (stack_) {
    // Clearing the handlers keeps the stack from calling into forwarder objects that are freed
    // further down.
    stack_->SetTransportProtocolHandler(kTCP, nullptr);
    stack_->SetTransportProtocolHandler(kUDP, nullptr);
    stack_->Close();
    stack_->Wait();
  }
  // No reader runs the hosted loop any more; the forwarder stops it on this task.
  if (companion_host_ != nullptr) companion_host_->SetCompanion(nullptr);
  // The TCP forwarder's callbacks point at icmp_ and its hosted loop is wrapped by hosted_loop_,
  // so it goes before both. The descriptor follows once no user is left.
  tcp_.reset();
  hosted_loop_.reset();
  udp_fwd_.reset();
  icmp_.reset();
  fd1_.reset();
  returner_.reset();
}

// Makes a socket pair, runs a Network on the service end and hands the other end back for the VM.
// The pair is declared before the link and the network, so if a later step fails the descriptor is
// closed after they are gone.
base::Result<Started> StartUnixgramPair(uint32_t mtu, NetworkOptions opts) {
  TAMS_ASSIGN_OR_RETURN(sockets::UnixgramPair pair, sockets::NewUnixgramPair());
  dglink::Options lo;
  lo.FDs = {pair.service.get()};
  // Only an MTU above 1500 with the option set uses the header. Then 4000 gives a link MTU and GSO
  // size of 3982, whereas 1500 stays 1500 with a GSO size of 0. Network::Start is given the
  // unreduced mtu in both cases.
  const bool header = mtu > 1500 && opts.vnet_header;
  lo.MTU = header ? mtu - 18 : mtu;
  lo.EthernetHeader = true;
  lo.MACAddress = addr::GatewayMAC();
  lo.PacketDispatchMode = dglink::PacketDispatchMode::RecvMMsg;
  lo.TXChecksumOffload = true;
  lo.RXChecksumOffload = true;
  lo.GSOMaxSize = header ? mtu - 18 : 0;
  lo.SoftwareGSO = false;
  lo.MaxSyscallHeaderBytes = 0;
  lo.TxFullWait = kPairFullWait;
  base::Result<std::shared_ptr<dglink::Endpoint>> link = dglink::New(std::move(lo));
  if (!link) return link.error().Wrap("create link endpoint");
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<Network> n, Network::Start(mtu, *link, std::move(opts)));
  // The link has used this descriptor by number since Start; moving the owner keeps the number,
  // and from here Close decides when it is closed.
  n->fd1_ = std::move(pair.service);
  return Started{std::move(n), std::move(pair.vm)};
}

}  // namespace vodu::vnet
