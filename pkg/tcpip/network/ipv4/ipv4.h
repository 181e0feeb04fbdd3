// File: pkg/tcpip/network/ipv4/ipv4.h
//
// The stack's IPv4 network protocol: the protocol object (identification counters, reassembly
// table, ICMP error gate) and one endpoint per NIC with its address table, group memberships,
// receive path with option processing and reassembly, send path with fragmentation, ICMPv4 and
// the host side of IGMP.
//
//   ipv4::KAddrHost4 = AddrFrom4({198, 19, 248, 254});   // once, before any stack exists
//   stack::Options o;
//   o.NetworkProtocols = {ipv4::NewProtocol};
//   auto s = stack::Stack::New(std::move(o));
//
// Contract:
// - Echo requests: every request that reaches ICMP is handed to the transport layer (the ping
//   proxy) unless the stack answers it itself, which it does only for requests addressed to
//   `KAddrHost4`. A request with a bad ICMP checksum is dropped.
// - ICMP errors the endpoint sends pass the stack's rate limiter (destination unreachable but
//   fragmentation-needed, source quench, time exceeded, parameter problem), are at most 576
//   bytes, and are never sent about broadcasts, multicasts, unspecified sources or ICMP errors.
// - Reassembly: fragments are collected by a table of 30 s lifetime and 4 MiB / 3 MiB memory
//   bounds; a reassembled packet whose total length would not fit the 16-bit field is dropped.
// - Locally generated packets never carry don't-fragment: the endpoint fragments them itself.
// - Forwarding (off unless `SetForwarding`): a packet for a destination that is not local leaves
//   with its TTL one lower; one that arrives with a TTL of 1 or 0 draws time exceeded and is not
//   sent, so no forwarded packet ever leaves with TTL 0. A forwarded don't-fragment packet larger
//   than the next hop's MTU draws fragmentation needed carrying that MTU. Sources in 0.0.0.0/8
//   and 169.254.0.0/16 and destinations in 169.254.0.0/16 and 224.0.0.0/24 are never forwarded.
//   Multicast forwarding needs both the endpoint's flag and the protocol's dispatcher
//   (`EnableMulticastForwarding`) and follows the routes of the protocol's route table.
// - Network input is never fatal; the faults named in the .cc files are programming errors.
//
// Thread safety: every operation may run on any task. Lock order: protocol `mu_` (read) before
// endpoint `mu_` before the address table's own lock; the packet paths read the enabled flag and
// the default TTL atomically.
#ifndef TAMS_PKG_TCPIP_NETWORK_IPV4_IPV4_H_
#define TAMS_PKG_TCPIP_NETWORK_IPV4_IPV4_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "pkg/rand/rand.h"
#include "pkg/sync/mutex.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/network/internal/fragmentation/fragmentation.h"
#include "pkg/tcpip/network/internal/ip/errors.h"
#include "pkg/tcpip/network/internal/ip/generic_multicast_protocol.h"
#include "pkg/tcpip/network/internal/ip/stats.h"
#include "pkg/tcpip/network/internal/multicast/forward.h"
#include "pkg/tcpip/network/internal/multicast/route_table.h"
#include "pkg/tcpip/stack/addressable_endpoint_state.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stats.h"

namespace pkg::tcpip::network::ipv4 {

inline constexpr tcpip::NetworkProtocolNumber ProtocolNumber = 0x0800;
inline constexpr int kMinIPv4MTU = 68;
inline constexpr int kMaxTotalSize = 65535;
inline constexpr uint8_t kDefaultTTL = 64;
inline constexpr int kFragmentBlockSize = 8;
inline constexpr int kReassembleHighLimit = 4 << 20;
inline constexpr int kReassembleLowLimit = 3 << 20;
inline constexpr Duration kReassembleTimeout = std::chrono::seconds(30);
inline constexpr int kICMPErrorMaxSize = 576;

// The host NAT address for which the stack answers echo requests itself. Empty (matching no
// packet) until written once at process start, before any stack exists; read without a lock.
extern Address KAddrHost4;

struct IGMPOptions {
  bool Enabled = false;
};

struct Options {
  IGMPOptions IGMP;
  // Accept packets from or to 127.0.0.0/8 on a NIC that is not a loopback NIC.
  bool AllowExternalLoopbackTraffic = false;
};

// A factory; its identification counters and hash key are drawn when it is made and shared by
// every protocol it creates.
stack::NetworkProtocolFactory NewProtocolWithOptions(Options opts);
// NewProtocolWithOptions({}) called with `s`.
std::shared_ptr<stack::NetworkProtocol> NewProtocol(stack::Stack* s);

using internal::ip::MultiCounterRecord;

// What `Stats` of an endpoint returns.
struct Stats : stack::NetworkEndpointStats {
  IPStats IP;
  IGMPStats IGMP;
  ICMPv4Stats ICMP;
  IPStats* IPStatsRecord() { return &IP; }
};

struct sharedStats {
  Stats localStats;
  internal::ip::MultiCounterIPStats ip;
  MultiCounterRecord icmp;
  MultiCounterRecord igmp;
};

// How option processing treats each kind of option.
enum class optionAction : uint8_t { remove = 0, process = 1, verify = 2, pass = 3 };
struct optionActions {
  optionAction timestamp;
  optionAction recordRoute;
  optionAction routerAlert;
  optionAction unknown;
};
enum class optionsUsage : uint8_t {
  optionUsageVerify,   // fragments before reassembly, multicast forwarding
  optionUsageReceive,  // local delivery, ICMP other than echo requests
  optionUsageForward,  // forwarding
  optionUsageEcho,     // echo requests answered by the stack
};
optionActions actions(optionsUsage u);

struct processedOptions;
// Fatal when the processed options would not fit the header's option area.
void checkOptionsFit(header::IPv4 h, const processedOptions& o);

struct optionsSeen {
  bool timestamp = false;
  bool recordRoute = false;
  bool routerAlert = false;
};

// The result of processIPOptions: the new option bytes (a multiple of 4 long).
struct processedOptions {
  std::array<uint8_t, header::IPv4MaximumOptionsSize> bytes{};
  size_t len = 0;
  optionsSeen seen;
  std::optional<header::IPv4OptParameterProblem> problem;
  std::span<const uint8_t> view() const { return std::span<const uint8_t>(bytes).first(len); }
};

// The reasons of the ICMP errors the endpoint sends.
struct icmpReason {
  enum class Kind : uint8_t {
    NetworkUnreachable,
    HostUnreachable,
    ProtoUnreachable,
    PortUnreachable,
    FragmentationNeeded,
    NetworkProhibited,
    HostProhibited,
    AdministrativelyProhibited,
    TTLExceeded,
    ReassemblyTimeout,
    ParamProblem,
  };
  Kind kind;
  uint8_t pointer = 0;  // ParamProblem
  uint16_t mtu = 0;     // FragmentationNeeded: the next hop's MTU
  uint8_t Type() const;
  uint8_t Code() const;
};

class endpoint;
class igmpState;

class protocol final : public stack::NetworkProtocol,
                       public internal::multicast::RouteOperations<protocol>,
                       public internal::fragmentation::TimeoutHandler,
                       public std::enable_shared_from_this<protocol> {
 public:
  struct Shared {
    std::array<std::atomic<uint32_t>, 2048> ids;
    uint32_t hashIV = 0;
  };
  protocol(stack::Stack* s, std::shared_ptr<Shared> ids, Options opts);
  ~protocol() override;

  // stack::NetworkProtocol.
  tcpip::NetworkProtocolNumber Number() const override { return ProtocolNumber; }
  int MinimumPacketSize() const override { return header::IPv4MinimumSize; }
  std::shared_ptr<stack::NetworkEndpoint> NewEndpoint(stack::NetworkInterface* nic,
                                                      stack::TransportDispatcher* d) override;
  ParsedNetwork Parse(stack::PacketBuffer* pkt) override;
  std::pair<Address, Address> ParseAddresses(std::span<const uint8_t> hdr) const override;
  Error Option(GettableNetworkProtocolOption& opt) override;
  Error SetOption(SettableNetworkProtocolOption& opt) override;
  void Close() override;
  void Wait() override {}

  void SetDefaultTTL(uint8_t ttl) { defaultTTL_.store(ttl, std::memory_order_relaxed); }
  uint8_t DefaultTTL() const { return static_cast<uint8_t>(defaultTTL_.load()); }

  // The reassembly table's timeout handler.
  void OnReassemblyTimeout(stack::PacketBuffer* pkt) override;

  // stack::MulticastForwardingNetworkProtocol (forward.cc). The route operations come from
  // internal::multicast::RouteOperations. Errors: ErrNotPermitted (no dispatcher), ErrBadAddress
  // (not a unicast source and a routable multicast destination), ErrMissingRequiredFields,
  // ErrUnknownNICID, ErrMulticastInputCannotBeOutput, ErrHostUnreachable (no such route).
  ErrorOr<bool> EnableMulticastForwarding(
      std::shared_ptr<stack::MulticastForwardingEventDispatcher> disp) override;
  void DisableMulticastForwarding() override;
  // A dispatcher is set.
  bool multicastForwarding();
  // Calls `fn` with the dispatcher, under the protocol's read lock, when one is set.
  void emitMulticastEvent(
      const std::function<void(stack::MulticastForwardingEventDispatcher*)>& fn);
  internal::multicast::RouteTable& multicastRouteTable() { return multicastRouteTable_; }

  // Sends the ICMP error for a received (or forwarded) packet.
  Error returnError(icmpReason reason, stack::PacketBuffer* pkt, bool deliveredLocally);
  bool allowICMPReply(uint8_t type, uint8_t code);
  // For the packet filter: rejection kinds 1..6.
  Error SendRejectionError(stack::PacketBuffer* pkt, int rejectWith, bool inbound);

  std::shared_ptr<endpoint> getEndpointForNIC(tcpip::NICID id);
  void forgetEndpoint(tcpip::NICID id);
  std::shared_ptr<endpoint> findEndpointWithAddress(const Address& a);
  bool isSubnetLocalBroadcastAddress(const Address& a);
  bool isUnicastAddress(const Address& a);

  stack::Stack* stack() const { return stack_; }
  const Options& options() const { return options_; }
  internal::fragmentation::Fragmentation& fragmentation() { return *fragmentation_; }
  // The identification of the next packet of (protocol, source, destination).
  uint16_t nextID(uint32_t proto, const Address& src, const Address& dst);
  // A uniform random integer in [0, n).
  int64_t Int63n(int64_t n);
  // The stack-wide statistics records the endpoints count into.
  tcpip::Stats& stackStats() { return stack_stats_; }

 private:
  friend class internal::multicast::RouteOperations<protocol>;
  stack::Stack* const stack_;
  mutable sync::RWMutex mu_;
  std::unordered_map<tcpip::NICID, std::shared_ptr<endpoint>> eps_ TAMS_GUARDED_BY(mu_);
  std::array<bool, 256> icmpRateLimitedTypes_ TAMS_GUARDED_BY(mu_){};
  std::atomic<uint32_t> defaultTTL_{kDefaultTTL};
  const std::shared_ptr<Shared> ids_;
  std::unique_ptr<internal::fragmentation::Fragmentation> fragmentation_;
  const Options options_;
  internal::multicast::RouteTable multicastRouteTable_;
  tcpip::Stats stack_stats_;
  sync::Mutex rand_mu_;
  rand::ChaChaSource rand_ TAMS_GUARDED_BY(rand_mu_);
  std::shared_ptr<stack::MulticastForwardingEventDispatcher> multicastForwardingDisp_
      TAMS_GUARDED_BY(mu_);

  Error validateUnicastSourceAndMulticastDestination(
      const stack::UnicastSourceAndMulticastDestination& key);
  void forwardPendingMulticastPacket(stack::PacketBuffer* pkt,
                                     internal::multicast::InstalledRoute* route);
};

// The IGMP side of an endpoint; all of it is guarded by the endpoint's mu_.
class igmpState final : public internal::ip::MulticastGroupProtocol {
 public:
  enum class protocolMode : int { v2v3 = 0, v1 = 1, v1Compatibility = 2 };
  void init(endpoint* ep);

  // internal::ip::MulticastGroupProtocol.
  bool Enabled() const override;
  ErrorOr<bool> SendReport(const Address& group) override;
  Error SendLeave(const Address& group) override;
  bool ShouldPerformProtocol(const Address& group) const override;
  std::unique_ptr<internal::ip::MulticastGroupProtocolV2ReportBuilder> NewReportV2Builder()
      override;
  Duration V2QueryMaxRespCodeToV2Delay(uint16_t code) const override;
  Duration V2QueryMaxRespCodeToV1Delay(uint16_t code) const override;

  void handleIGMP(stack::PacketBuffer* pkt, bool hasRouterAlertOption);
  int setVersion(int v);
  int getVersion() const;
  void resetV1Present();
  // (sent, error): a message of the header's size with the router-alert option.
  ErrorOr<bool> writePacketInner(std::span<const uint8_t> msg, const Address& dst);

  internal::ip::GenericMulticastProtocolState genericMulticastProtocol;

 private:
  bool isPacketValidLocked(stack::PacketBuffer* pkt, uint8_t type, bool hasRouterAlertOption);
  bool isSourceIPValidLocked(const Address& src, uint8_t type);
  void handleMembershipQuery(const Address& group, Duration maxRespTime);
  void handleMembershipQueryV3(std::span<const uint8_t> msg);
  ErrorOr<bool> writeMessage(const Address& dst, const Address& group, uint8_t type);
  static int toIGMPVersion(protocolMode m, bool v1Generic);

  endpoint* ep_ = nullptr;
  protocolMode mode_ = protocolMode::v2v3;
  std::unique_ptr<Job> igmpV1Job_;
};

class endpoint final : public stack::NetworkEndpoint,
                       public stack::AddressableEndpoint,
                       public stack::GroupAddressableEndpoint,
                       public stack::MulticastForwardingNetworkEndpoint,
                       public stack::LinkResolvableNetworkEndpoint {
 public:
  endpoint(stack::NetworkInterface* nic, stack::TransportDispatcher* d, protocol* p);
  ~endpoint() override;

  // stack::NetworkEndpoint.
  Error Enable() override;
  bool Enabled() const override;
  void Disable() override;
  void Close() override;
  uint8_t DefaultTTL() const override { return protocol_->DefaultTTL(); }
  uint32_t MTU() const override;
  uint16_t MaxHeaderLength() const override;
  tcpip::NetworkProtocolNumber NetworkProtocolNumber() const override { return ProtocolNumber; }
  void HandlePacket(stack::PacketBuffer* pkt) override;
  AddressableEndpoint* Addressable() override { return this; }
  Error WritePacket(stack::Route* r, const stack::NetworkHeaderParams& params,
                    stack::PacketBuffer* pkt) override;
  Error WriteHeaderIncludedPacket(stack::Route* r, stack::PacketBuffer* pkt) override;
  stack::NetworkEndpointStats* Stats() override { return &stats_.localStats; }

  // stack::AddressableEndpoint.
  ErrorOr<stack::AddressEndpointRef> AddAndAcquirePermanentAddress(
      AddressWithPrefix addr, stack::AddressProperties props) override;
  Error RemovePermanentAddress(const Address& addr) override;
  Error SetLifetimes(const Address& addr, stack::AddressLifetimes l) override;
  AddressWithPrefix MainAddress() override;
  stack::AddressEndpointRef AcquireAssignedAddress(const Address& local, bool allow_temp,
                                                   stack::PrimaryEndpointBehavior peb) override;
  stack::AddressEndpointRef AcquireOutgoingPrimaryAddress(const Address& remote,
                                                          bool allow_expired) override;
  std::vector<AddressWithPrefix> PrimaryAddresses() override;
  std::vector<AddressWithPrefix> PermanentAddresses() override;
  Error SetDeprecated(const Address& addr, bool deprecated);

  // stack::GroupAddressableEndpoint.
  bool IsInGroup(const Address& group) override;
  Error JoinGroup(const Address& group) override;
  Error LeaveGroup(const Address& group) override;

  int SetIGMPVersion(int v);
  int GetIGMPVersion();

  // stack::MulticastForwardingNetworkEndpoint (forward.cc). Turning forwarding on joins the
  // all-routers group 224.0.0.2, turning it off leaves it; each returns the previous setting.
  bool Forwarding() const override;
  bool SetForwarding(bool v) override;
  bool MulticastForwarding() const override;
  bool SetMulticastForwarding(bool v) override;
  void HandleLinkResolutionFailure(stack::PacketBuffer* pkt) override;

  // Receive path (receive.cc).
  void handleLocalPacket(stack::PacketBuffer* pkt, bool canSkipRXChecksum);
  bool checkLocalAddress(const Address& a);
  processedOptions processIPOptions(stack::PacketBuffer* pkt, std::span<const uint8_t> opts,
                                    optionsUsage usage);

  // Send path (send.cc).
  Error addIPHeader(stack::PacketBuffer* pkt, tcpip::TransportProtocolNumber proto, uint8_t ttl,
                    uint8_t tos, std::span<const uint8_t> options, const Address& src,
                    const Address& dst);
  // Sends a packet whose IPv4 header is written: the output hooks, then post-routing.
  Error writeHeaderedPacket(stack::Route* r, stack::PacketBuffer* pkt);
  Error writePacketPostRouting(stack::Route* r, stack::PacketBuffer* pkt, bool headerIncluded);

  // Forwarding (forward.cc). Each returns no error or one forwarding error kind; the ICMP error
  // that belongs to a kind has been sent where it arose.
  static internal::ip::ForwardingError validateAddressesForForwarding(header::IPv4 h);
  internal::ip::ForwardingError forwardUnicastPacket(stack::PacketBuffer* pkt);
  // `opts`: options already processed on the incoming endpoint, written into the copy; with
  // `updateOptions` they are processed again on the outgoing endpoint instead.
  internal::ip::ForwardingError forwardPacketWithRoute(stack::Route* r, stack::PacketBuffer* pkt,
                                                       const processedOptions* opts,
                                                       bool updateOptions);
  // The options of `pkt` processed for forwarding (none when it has none); a problem draws a
  // parameter problem error and gives ErrParameterProblem.
  std::pair<internal::ip::ForwardingError, std::optional<processedOptions>>
  updateOptionsForForwarding(stack::PacketBuffer* pkt);
  internal::ip::ForwardingError forwardMulticastPacket(stack::PacketBuffer* pkt);
  internal::ip::ForwardingError forwardValidatedMulticastPacket(
      stack::PacketBuffer* pkt, internal::multicast::InstalledRoute* route);
  void handleForwardingError(internal::ip::ForwardingError err);

  // ICMP (icmp.cc).
  void handleICMP(stack::PacketBuffer* pkt);
  void handleControl(const stack::TransportError& err, stack::PacketBuffer* pkt);

  stack::NetworkInterface* nic() const { return nic_; }
  protocol* proto() const { return protocol_; }
  sharedStats& stats() { return stats_; }
  // The source choice for an outgoing packet; REQUIRES: mu_ held (read).
  stack::AddressEndpointRef acquireOutgoingPrimaryAddressRLocked(const Address& remote,
                                                                 bool allowExpired)
      TAMS_REQUIRES_SHARED(mu_);
  // Tells the analysis that the caller holds mu_: the IGMP state runs under it, as the lock its
  // multicast protocol was given, reached through timers and callbacks it cannot follow.
  void assertLocked() const TAMS_ASSERT_CAPABILITY(mu_) {}

 private:
  friend class igmpState;
  bool parseAndValidate(stack::PacketBuffer* pkt);
  void handleValidatedPacket(stack::PacketBuffer* pkt, const std::string& inNICName);
  void deliverPacketLocally(stack::PacketBuffer* pkt, const std::string& inNICName);
  void parseTransport(stack::PacketBuffer* pkt, tcpip::TransportProtocolNumber proto);
  Error enableLocked() TAMS_REQUIRES(mu_);
  void disableLocked() TAMS_REQUIRES(mu_);
  Error joinGroupLocked(const Address& group) TAMS_REQUIRES(mu_);
  // The fragments written (as the link counts packets) and the error that stopped them.
  stack::WritePacketsResult handleFragments(stack::Route* r, uint32_t networkMTU,
                                            stack::PacketBuffer* pkt);
  void handleEchoRequest(stack::PacketBuffer* pkt, const processedOptions& newOptions);

  stack::NetworkInterface* const nic_;
  stack::TransportDispatcher* const dispatcher_;
  protocol* const protocol_;
  sharedStats stats_;
  std::atomic<uint32_t> enabled_{0};
  std::atomic<uint32_t> forwarding_{0};
  std::atomic<uint32_t> multicastForwarding_{0};

  mutable sync::RWMutex mu_;
  stack::AddressableEndpointState addressableEndpointState_;  // internally locked
  igmpState igmp_ TAMS_GUARDED_BY(mu_);
};

}  // namespace pkg::tcpip::network::ipv4

#endif  // TAMS_PKG_TCPIP_NETWORK_IPV4_IPV4_H_
