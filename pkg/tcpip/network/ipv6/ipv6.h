// File: pkg/tcpip/network/ipv6/ipv6.h
//
// The stack's IPv6 network protocol: the protocol object (one per stack) and the network
// endpoint it makes for each NIC, with the receive path and its extension headers, the send
// path with fragmentation, ICMPv6 (errors, echo, neighbour solicitation and advertisement),
// the host side of neighbour discovery with router discovery and address autoconfiguration
// (ndp.h, ndp_routes.h) and source address selection (RFC 6724).
//
//   stack::Options o;
//   o.NetworkProtocols = {ipv6::NewProtocol};                 // every option at its zero value
//   auto s = stack::Stack::New(std::move(o));
//   s->CreateNIC(1, link);
//   s->AddProtocolAddress(1, {ipv6::ProtocolNumber, {addr, 64}});
//   ipv6::KAddrHost6 = host_nat;   // once, before any stack exists: echo requests to it are
//                                  // answered by the stack itself
//
// Contract:
// - `NewProtocol` is the factory with empty options: no link-local address is generated,
//   router advertisements are not handled, MLD is off and duplicate address detection makes no
//   transmissions, so an added address is usable at once.
// - Received packets are never fatal: malformed ones are dropped, some answered with ICMPv6
//   errors (parameter problems with the pointers of RFC 8200, port unreachable). A state that
//   only a programming error can reach stops the process with a fixed message.
// - Thread safety: every operation may be called from the link's receive task, timers and users
//   at once. Lock order: the protocol's `mu_` (read) before an endpoint's `mu_` before the
//   address table's own lock; no path takes the protocol's lock while it holds an endpoint's.
//   The packet paths read the enabled flag and the default hop limit atomically without locks.
// - Forwarding (off unless `SetForwarding`): a packet for a destination that is not local leaves
//   with its hop limit one lower; one that arrives with a hop limit of 1 or 0 draws time exceeded
//   and is not sent. A forwarded packet larger than the next link is never fragmented: it draws
//   packet too big carrying that link's MTU. Sources :: and fe80::/10 and link-local or
//   interface-local destinations are never forwarded. Multicast forwarding needs both the
//   endpoint's flag and the protocol's dispatcher (`EnableMulticastForwarding`) and follows the
//   routes of the protocol's route table; the route table's locks come after the protocol's.
// - Errors are the stack's `Error` values.
#ifndef TAMS_PKG_TCPIP_NETWORK_IPV6_IPV6_H_
#define TAMS_PKG_TCPIP_NETWORK_IPV6_IPV6_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/thread_annotations.h"
#include "pkg/rand/rand.h"
#include "pkg/sync/mutex.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/errors.h"
#include "pkg/tcpip/header/ipv6_ext.h"
#include "pkg/tcpip/header/ndp.h"
#include "pkg/tcpip/network/internal/fragmentation/fragmentation.h"
#include "pkg/tcpip/network/internal/ip/dad.h"
#include "pkg/tcpip/network/internal/ip/errors.h"
#include "pkg/tcpip/network/internal/ip/generic_multicast_protocol.h"
#include "pkg/tcpip/network/internal/ip/stats.h"
#include "pkg/tcpip/network/internal/multicast/forward.h"
#include "pkg/tcpip/network/internal/multicast/route_table.h"
#include "pkg/tcpip/stack/addressable_endpoint_state.h"
#include "pkg/tcpip/stack/icmp_rate_limit.h"
#include "pkg/tcpip/stack/nud.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/tcpip/stats.h"

namespace pkg::tcpip::network::ipv6 {

inline constexpr NetworkProtocolNumber ProtocolNumber = 0x86dd;
inline constexpr uint32_t kMinimumMTU = 1280;
inline constexpr uint32_t kMaximumPayloadSize = 65535;
inline constexpr uint8_t kDefaultTTL = 64;
inline constexpr int kNumIdentificationCounters = 2048;

// The host NAT address for which the stack itself answers ICMPv6 echo requests. Empty until the
// virtual network writes it once at start, before any stack exists; read without a lock.
extern Address KAddrHost6;

// How router advertisements are handled.
enum class HandleRAsConfiguration : int {
  HandlingRAsDisabled = 0,
  HandlingRAsEnabledWhenForwardingDisabled = 1,
  HandlingRAsAlwaysEnabled = 2,
};
// "HandlingRAsDisabled", ... or "HandleRAsConfiguration(N)".
std::string String(HandleRAsConfiguration c);
// Whether advertisements are handled in the given forwarding state; an unknown value is fatal.
bool Enabled(HandleRAsConfiguration c, bool forwarding);

// Neighbour discovery behaviour of every endpoint: router solicitations, which parts of router
// advertisements are learned, and stateless address autoconfiguration (ndp.h).
struct NDPConfigurations {
  uint8_t MaxRtrSolicitations = 0;
  Duration RtrSolicitationInterval{};
  Duration MaxRtrSolicitationDelay{};
  HandleRAsConfiguration HandleRAs = HandleRAsConfiguration::HandlingRAsDisabled;
  bool DiscoverDefaultRouters = false;
  bool DiscoverMoreSpecificRoutes = false;
  bool DiscoverOnLinkPrefixes = false;
  bool AutoGenGlobalAddresses = false;
  uint8_t AutoGenAddressConflictRetries = 0;
  bool AutoGenTempGlobalAddresses = false;
  Duration MaxTempAddrValidLifetime{};
  Duration MaxTempAddrPreferredLifetime{};
  Duration RegenAdvanceDuration{};

  // Replaces out-of-range values: an interval below 500 ms by 4 s, a negative delay by 1 s, a
  // temporary valid lifetime below 2 h by 2 h, a preferred lifetime below 4205 s or above the
  // valid lifetime by 4205 s, a negative regeneration advance by 0.
  void validate();
};

// Duplicate address detection settings (0 transmissions disables it).
using DADConfigurations = stack::DADConfigurations;

struct MLDOptions {
  bool Enabled = false;
};

// The DHCPv6 configuration that router advertisements announce (0 until the first report).
enum class DHCPv6ConfigurationFromNDPRA : int {
  DHCPv6NoConfiguration = 1,
  DHCPv6ManagedAddress = 2,
  DHCPv6OtherConfigurations = 3,
};
// "DHCPv6NoConfiguration", ... or "DHCPv6ConfigurationFromNDPRA(N)".
std::string String(DHCPv6ConfigurationFromNDPRA c);

// The integrator's receiver of what neighbour discovery learns and does. Every call comes with
// the endpoint's lock held: an implementation must not call back into the endpoint's locked
// operations (addresses, groups, configurations), nor take a lock that is held while one of them
// runs (the stack's route table is one: see RouteTableNDPDispatcher in ndp_routes.h).
class NDPDispatcher {
 public:
  virtual ~NDPDispatcher() = default;
  // A generated (SLAAC) address was added; the returned dispatcher, if any, is registered on it.
  virtual std::shared_ptr<stack::AddressDispatcher> OnAutoGenAddress(NICID nic,
                                                                     AddressWithPrefix addr) = 0;
  virtual void OnAutoGenAddressDeprecated(NICID nic, AddressWithPrefix addr) = 0;
  virtual void OnAutoGenAddressInvalidated(NICID nic, AddressWithPrefix addr) = 0;
  virtual void OnDHCPv6Configuration(NICID nic, DHCPv6ConfigurationFromNDPRA c) = 0;
  virtual void OnDNSSearchListOption(NICID nic, std::vector<std::string> domains,
                                     Duration lifetime) = 0;
  virtual void OnDuplicateAddressDetectionResult(NICID nic, const Address& addr,
                                                 const internal::ip::DADResult& r) = 0;
  virtual void OnOffLinkRouteInvalidated(NICID nic, const Subnet& dest, const Address& router) = 0;
  virtual void OnOffLinkRouteUpdated(NICID nic, const Subnet& dest, const Address& router,
                                     header::NDPRoutePreference prf) = 0;
  virtual void OnOnLinkPrefixDiscovered(NICID nic, const Subnet& prefix) = 0;
  virtual void OnOnLinkPrefixInvalidated(NICID nic, const Subnet& prefix) = 0;
  virtual void OnRecursiveDNSServerOption(NICID nic, std::vector<Address> addrs,
                                          Duration lifetime) = 0;
};

// Opaque interface identifiers (RFC 7217) for generated addresses: set `NICNameFromID` to use
// them. `SecretKey` is the per-host secret; keep it out of logs.
struct OpaqueInterfaceIdentifierOptions {
  std::function<std::string(NICID, const std::string&)> NICNameFromID;
  std::vector<uint8_t> SecretKey;
};

struct Options {
  NDPConfigurations NDPConfigs;
  // Generate a link-local address (SLAAC of fe80::/64) when an endpoint is enabled (never on a
  // loopback NIC).
  bool AutoGenLinkLocal = false;
  // Receiver of NDP events; none by default (then no route or prefix is even remembered).
  std::shared_ptr<NDPDispatcher> NDPDisp;
  OpaqueInterfaceIdentifierOptions OpaqueIIDOpts;
  // Seed of the temporary address identifier history. Empty: the history starts from the
  // system's secure random source, so temporary addresses cannot be predicted.
  std::vector<uint8_t> TempIIDSeed;
  MLDOptions MLD;
  DADConfigurations DADConfigs;
  // Accept packets from or to ::1 on a NIC that is not a loopback NIC.
  bool AllowExternalLoopbackTraffic = false;
};

// The factory with zero options.
std::shared_ptr<stack::NetworkProtocol> NewProtocol(stack::Stack* s);
// Normalises the options and draws the identification state now; every protocol the factory
// makes starts from that state.
stack::NetworkProtocolFactory NewProtocolWithOptions(Options opts);

// The label of the RFC 6724 policy table row that holds `a`; fatal for a non-16-byte address.
uint8_t getLabel(const Address& a);

// The 32-bit FNV-1a hash over the local address, the remote address and the 4 key bytes (least
// significant first): it picks a fragment identification counter for an address pair.
uint32_t hashRoute(const Address& local, const Address& remote, uint32_t key);

// Reasons for an ICMPv6 error that `returnError` sends.
struct icmpReason {
  enum Kind : uint8_t {
    kParameterProblem,
    kPortUnreachable,
    kNetUnreachable,
    kHostUnreachable,
    kAdministrativelyProhibited,
    kPacketTooBig,
    kHopLimitExceeded,
    kReassemblyTimeout,
  };
  Kind kind = kPortUnreachable;
  // Parameter problems.
  uint8_t code = 0;
  uint32_t pointer = 0;
  bool respondToMulticast = false;
  // Packet too big: the MTU that the message announces.
  uint32_t mtu = 0;

  static icmpReason ParameterProblem(uint8_t code, uint32_t pointer, bool multicast) {
    return {kParameterProblem, code, pointer, multicast, 0};
  }
  static icmpReason Of(Kind k) { return {k, 0, 0, false, 0}; }
  bool respondsToMulticast() const;
};

class endpoint;
class ndpState;

// MLD over the generic membership engine: which groups it covers, the delays of its queries and
// the reports it builds. Guarded by the endpoint's `mu_`. Off unless the MLD option is set (it is
// off in this system): the engine then only counts joins.
class mldState final : public internal::ip::MulticastGroupProtocol {
 public:
  void init(endpoint* ep);
  bool Enabled() const override;
  ErrorOr<bool> SendReport(const Address& group) override;
  Error SendLeave(const Address& group) override;
  // False for ff02::1 and for groups of scope 0 or 1.
  bool ShouldPerformProtocol(const Address& group) const override;
  std::unique_ptr<internal::ip::MulticastGroupProtocolV2ReportBuilder> NewReportV2Builder()
      override;
  Duration V2QueryMaxRespCodeToV2Delay(uint16_t code) const override;
  Duration V2QueryMaxRespCodeToV1Delay(uint16_t code) const override;

  // Sends an MLD message (ICMPv6 header and body) to `dst` with the router alert option and hop
  // limit 1, from the endpoint's link-local address or ::. (source was specified, error)
  ErrorOr<bool> writePacketInner(std::vector<uint8_t> msg, const Address& dst);

  internal::ip::GenericMulticastProtocolState genericMulticastProtocol;

 private:
  endpoint* ep_ = nullptr;
};

class protocol final : public stack::NetworkProtocol,
                       public internal::multicast::RouteOperations<protocol>,
                       public internal::fragmentation::TimeoutHandler,
                       public std::enable_shared_from_this<protocol> {
 public:
  // Use NewProtocol / NewProtocolWithOptions.
  protocol(stack::Stack* s, const Options& opts, std::shared_ptr<const std::vector<uint32_t>> ids,
           uint32_t hash_iv);
  ~protocol() override;

  // stack::NetworkProtocol.
  NetworkProtocolNumber Number() const override { return ProtocolNumber; }
  int MinimumPacketSize() const override { return 40; }
  std::shared_ptr<stack::NetworkEndpoint> NewEndpoint(stack::NetworkInterface* nic,
                                                      stack::TransportDispatcher* d) override;
  ParsedNetwork Parse(stack::PacketBuffer* pkt) override;
  std::pair<Address, Address> ParseAddresses(std::span<const uint8_t> hdr) const override;
  // Only the default hop limit (`DefaultTTLOption`, stored without a check) is understood.
  Error Option(GettableNetworkProtocolOption& opt) override;
  Error SetOption(SettableNetworkProtocolOption& opt) override;
  void Close() override;
  void Wait() override {}

  // The default hop limit of locally generated packets (64 at creation; any value accepted).
  void SetDefaultTTL(uint8_t ttl) { defaultTTL_.store(ttl, std::memory_order_relaxed); }
  uint8_t DefaultTTL() const {
    return static_cast<uint8_t>(defaultTTL_.load(std::memory_order_relaxed));
  }

  // Sends the ICMPv6 error for the offending `pkt`; `deliveredLocally` is false for forwarded
  // packets (the reply then never uses the offending destination as its source).
  Error returnError(const icmpReason& reason, stack::PacketBuffer* pkt, bool deliveredLocally);
  // False for echo replies. A message of a rate-limited type to `dst` must pass the limit of its
  // destination first, then the stack's (a message that `dst`'s limit refuses takes nothing of
  // the stack-wide allowance).
  bool allowICMPReply(uint8_t icmp_type, const Address& dst);
  // A reassembly timed out: a time-exceeded error (code 1) quotes its first fragment, if any.
  void OnReassemblyTimeout(stack::PacketBuffer* pkt) override;
  internal::fragmentation::Fragmentation& fragmentation() { return *fragmentation_; }

  std::shared_ptr<endpoint> getEndpointForNIC(NICID id);
  // The endpoint that holds `addr` as an assigned (not temporary) address, or none.
  std::shared_ptr<endpoint> findEndpointWithAddress(const Address& addr);

  stack::Stack* Stack() const { return stack_; }
  // A uniform value in [0, n) from the protocol's generator (report delays).
  int64_t Int63n(int64_t n);
  const Options& options() const { return options_; }
  // The identification of the next fragmented packet from `local` to `remote`.
  uint32_t nextFragmentID(const Address& local, const Address& remote);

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
  // The stack-wide statistics records the endpoints count into.
  tcpip::Stats& stackStats() { return stack_stats_; }

 private:
  friend class endpoint;
  friend class internal::multicast::RouteOperations<protocol>;
  void forgetEndpoint(NICID id);

  stack::Stack* const stack_;
  const Options options_;
  const std::shared_ptr<const std::vector<uint32_t>> initial_ids_;
  const uint32_t hashIV_;
  tcpip::Stats stack_stats_;  // the counters every endpoint of the protocol pairs its own with
  std::unique_ptr<std::atomic<uint32_t>[]> ids_;
  std::atomic<uint32_t> defaultTTL_{kDefaultTTL};
  // 8-byte blocks, 4 MiB high and 3 MiB low memory limits, 60 s timeout.
  std::unique_ptr<internal::fragmentation::Fragmentation> fragmentation_;
  // The per-destination limit on ICMPv6 errors (RFC 4443 section 2.4 (f)).
  std::unique_ptr<stack::ICMPDestinationRateLimiter> icmpDestinationLimiter_;

  sync::Mutex rand_mu_;
  rand::ChaChaSource rand_ TAMS_GUARDED_BY(rand_mu_);

  sync::RWMutex mu_;
  std::map<NICID, std::shared_ptr<endpoint>> eps_ TAMS_GUARDED_BY(mu_);
  // ICMPv6 types whose messages pass the stack's rate limiter: 0..127 except packet too big.
  std::array<bool, 256> icmpRateLimitedTypes_ TAMS_GUARDED_BY(mu_){};
  std::shared_ptr<stack::MulticastForwardingEventDispatcher> multicastForwardingDisp_
      TAMS_GUARDED_BY(mu_);
  internal::multicast::RouteTable multicastRouteTable_;

  Error validateUnicastSourceAndMulticastDestination(
      const stack::UnicastSourceAndMulticastDestination& key);
  void forwardPendingMulticastPacket(stack::PacketBuffer* pkt,
                                     internal::multicast::InstalledRoute* route);
};

// Source address selection candidate.
struct addrCandidate {
  stack::AddressEndpointRef addressEndpoint;
  Address addr;
  int scope = 0;
  uint8_t label = 0;
  uint8_t matchingPrefix = 0;
};

// The endpoint's statistics (the stack's counter increments do nothing in this system).
struct Stats : stack::NetworkEndpointStats {
  tcpip::IPStats IP;
  tcpip::ICMPv6Stats ICMP;
};

// The endpoint's own counters and their pairing with the stack-wide ones of the same name:
// counting through `ip` or `icmp` counts into both.
struct sharedStats {
  Stats localStats;
  internal::ip::MultiCounterIPStats ip;
  internal::ip::MultiCounterRecord icmp;
};

class endpoint final : public stack::NetworkEndpoint,
                       public stack::AddressableEndpoint,
                       public stack::GroupAddressableEndpoint,
                       public stack::MulticastForwardingNetworkEndpoint,
                       public stack::LinkAddressResolver,
                       public stack::LinkResolvableNetworkEndpoint,
                       public stack::NDPEndpoint,
                       public stack::DuplicateAddressDetector,
                       public internal::ip::DADProtocol {
 public:
  endpoint(std::shared_ptr<protocol> p, stack::NetworkInterface* nic,
           stack::TransportDispatcher* d);
  ~endpoint() override;

  // stack::NetworkEndpoint.
  Error Enable() override;
  bool Enabled() const override;
  void Disable() override;
  void Close() override;
  uint8_t DefaultTTL() const override { return protocol_->DefaultTTL(); }
  // 0 below a NIC MTU of 1280; otherwise the NIC's MTU less 40, at most 65535.
  uint32_t MTU() const override;
  uint16_t MaxHeaderLength() const override;
  tcpip::NetworkProtocolNumber NetworkProtocolNumber() const override { return ProtocolNumber; }
  void HandlePacket(stack::PacketBuffer* pkt) override;
  stack::AddressableEndpoint* Addressable() override { return this; }
  stack::NetworkEndpointStats* Stats() override { return &stats_.localStats; }
  sharedStats& stats() { return stats_; }

  // stack::AddressableEndpoint.
  ErrorOr<stack::AddressEndpointRef> AddAndAcquirePermanentAddress(
      AddressWithPrefix addr, stack::AddressProperties props) override;
  Error RemovePermanentAddress(const Address& addr) override;
  Error SetLifetimes(const Address& addr, stack::AddressLifetimes l) override;
  Error SetDeprecated(const Address& addr, bool deprecated);
  AddressWithPrefix MainAddress() override;
  stack::AddressEndpointRef AcquireAssignedAddress(const Address& local, bool allow_temp,
                                                   stack::PrimaryEndpointBehavior peb) override;
  stack::AddressEndpointRef AcquireOutgoingPrimaryAddress(const Address& remote,
                                                          bool allow_expired) override;
  std::vector<AddressWithPrefix> PrimaryAddresses() override;
  std::vector<AddressWithPrefix> PermanentAddresses() override;

  // Multicast groups. Errors: ErrBadAddress (not multicast), ErrBadLocalAddress (not joined).
  Error JoinGroup(const Address& group) override;
  Error LeaveGroup(const Address& group) override;
  bool IsInGroup(const Address& group) override;

  // Send path. `WritePacket` adds the IPv6 header (source and destination from the route,
  // hop limit and traffic class from `params`); a packet larger than the MTU is fragmented.
  // Errors: ErrMessageTooLong (payload above 65535, or no fragment fits), ErrInvalidEndpointState
  // (link MTU below 1280), the link's error.
  Error WritePacket(stack::Route* r, const stack::NetworkHeaderParams& params,
                    stack::PacketBuffer* pkt) override;
  // A packet that carries its own IPv6 header: the payload length is filled in and a source of
  // :: becomes the route's local address. Errors: ErrMalformedHeader (short or invalid header,
  // extension headers on a packet that needs fragmenting), ErrMessageTooLong (data above 65575
  // bytes, which the 16-bit payload length cannot describe).
  Error WriteHeaderIncludedPacket(stack::Route* r, stack::PacketBuffer* pkt) override;

  // Neighbour discovery. Sends one neighbour solicitation for `target` (to its solicited-node
  // group, or to `remote_link` itself when given). Errors: ErrBadLocalAddress,
  // ErrNetworkUnreachable.
  tcpip::NetworkProtocolNumber LinkAddressProtocol() const override { return ProtocolNumber; }
  Error LinkAddressRequest(const Address& target, const Address& local,
                           const LinkAddress& remote_link) override;
  // 33:33 and the last four bytes for a multicast address.
  std::pair<LinkAddress, bool> ResolveStaticAddress(const Address& addr) override;

  // internal::ip::DADProtocol: a probe from :: to the address's solicited-node group.
  Error SendDADMessage(const Address& addr, std::span<const uint8_t> nonce) override;

  // stack::DuplicateAddressDetector: a check of `addr` with this endpoint's settings.
  stack::DADCheckAddressDisposition CheckDuplicateAddress(const Address& addr,
                                                          stack::DADCompletionHandler h) override;
  tcpip::NetworkProtocolNumber DuplicateAddressProtocol() const override { return ProtocolNumber; }
  // Duplicate address detection settings of the endpoint (a retransmit timer below 1 ms becomes
  // 1 s).
  void SetDADConfigurations(DADConfigurations c) override;
  DADConfigurations DADConfigurationsForTesting();
  void SetNDPConfigurations(NDPConfigurations c);
  NDPConfigurations NDPConfigurationsForTesting();

  // stack::NDPEndpoint: the neighbour `rtr` stopped being a router; its default route goes.
  void InvalidateDefaultRouter(const Address& rtr) override;
  // Router solicitation follows the forwarding state: called by the forwarding switch.
  void forwardingChangedLocked(bool forwarding) TAMS_REQUIRES(mu_);
  // Tests only: the router discovery state (its observers and test setters).
  ndpState* NDPForTesting() TAMS_NO_THREAD_SAFETY_ANALYSIS { return ndp_.get(); }
  // True for a tentative or permanent address of the table.
  bool hasPermanentAddressRLocked(const Address& addr) TAMS_REQUIRES_SHARED(mu_);
  // Tells the analysis that the caller holds mu_: the router discovery state and the DAD
  // callbacks run under it, reached through timers and callbacks it cannot follow.
  void assertLocked() const TAMS_ASSERT_CAPABILITY(mu_) {}

  // Source address selection under the read lock (RFC 6724 rules 1, 2, 3, 6, 7 and 8).
  stack::AddressEndpointRef acquireOutgoingPrimaryAddressRLocked(const Address& remote,
                                                                 bool allow_expired)
      TAMS_REQUIRES_SHARED(mu_);
  // The loop-back entry of the send path.
  void handleLocalPacket(stack::PacketBuffer* pkt, bool canSkipRXChecksum);
  bool hasTentativeAddr(const Address& addr);
  // Another node claims a tentative address. Errors: ErrBadAddress, ErrInvalidEndpointState.
  Error dupTentativeAddrDetected(const Address& addr, const LinkAddress& holder,
                                 std::optional<std::vector<uint8_t>> nonce);

  // The first assigned link-local unicast primary address, or the empty address.
  Address getLinkLocalAddressRLocked() TAMS_REQUIRES_SHARED(mu_);
  // MLD's version: 1 forces version 1 mode; returns the previous version.
  int SetMLDVersion(int v);
  int GetMLDVersion();

  // stack::MulticastForwardingNetworkEndpoint (forward.cc). Turning forwarding on joins the
  // all-routers groups ff01::2, ff02::2 and ff05::2, turning it off leaves them; each returns
  // the previous setting.
  bool Forwarding() const override;
  bool SetForwarding(bool v) override;
  bool MulticastForwarding() const override;
  bool SetMulticastForwarding(bool v) override;

  // Forwarding (forward.cc). Each returns no error or one forwarding error kind; the ICMPv6
  // error that belongs to a kind has been sent where it arose.
  static internal::ip::ForwardingError validateAddressesForForwarding(const Address& src,
                                                                      const Address& dst);
  internal::ip::ForwardingError forwardUnicastPacket(stack::PacketBuffer* pkt);
  internal::ip::ForwardingError forwardPacketWithRoute(stack::Route* r, stack::PacketBuffer* pkt);
  internal::ip::ForwardingError forwardMulticastPacket(stack::PacketBuffer* pkt);
  internal::ip::ForwardingError forwardValidatedMulticastPacket(
      stack::PacketBuffer* pkt, internal::multicast::InstalledRoute* route);
  void handleForwardingError(internal::ip::ForwardingError err);

  stack::NetworkInterface* nic() const { return nic_; }
  protocol* proto() const { return protocol_.get(); }

 private:
  friend class protocol;
  friend class mldState;
  friend class ndpState;
  struct ExtHdrWalk;

  // Receive path.
  bool parseAndValidate(stack::PacketBuffer* pkt);
  void parseTransport(stack::PacketBuffer* pkt, TransportProtocolNumber proto);
  // `inNICName`: the NIC the packet arrived on, when not this endpoint's (forwarded to a local
  // address of another NIC).
  void handleValidatedPacket(stack::PacketBuffer* pkt, std::string_view inNICName = {});
  Error processExtensionHeaders(stack::PacketBuffer* pkt, bool forwarding);
  Error processExtensionHeader(ExtHdrWalk& w, bool forwarding, bool* done);
  Error processIPv6HopByHopOptionsExtHdr(ExtHdrWalk& w, const header::IPv6PayloadHeader& h,
                                         bool forwarding);
  Error processIPv6DestinationOptionsExtHdr(ExtHdrWalk& w, const header::IPv6PayloadHeader& h);
  Error processIPv6RoutingExtHeader(ExtHdrWalk& w, const header::IPv6PayloadHeader& h);
  Error processFragmentExtHdr(ExtHdrWalk& w, const header::IPv6PayloadHeader& h);
  Error processIPv6RawPayloadHeader(ExtHdrWalk& w, const header::IPv6PayloadHeader& h);

  // ICMPv6.
  void handleICMP(stack::PacketBuffer* pkt, bool hasFragmentHeader,
                  std::optional<uint16_t> routerAlert);
  void handleEchoRequest(stack::PacketBuffer* pkt);
  // An MLDv2 query body (at least 24 bytes); a query that announces more sources than it
  // carries is ignored.
  void handleMulticastListenerQueryV2Locked(std::span<uint8_t> body) TAMS_REQUIRES(mu_);
  void handleNeighborSolicit(stack::PacketBuffer* pkt);
  void handleNeighborAdvert(stack::PacketBuffer* pkt);
  void handleRouterAdvert(stack::PacketBuffer* pkt);
  // Hands a received ICMPv6 error to the transport endpoint that sent the quoted packet.
  void handleControl(const stack::TransportError& err, stack::PacketBuffer* pkt);
  // A packet whose next hop could not be resolved: host unreachable to its local sender, or an
  // ICMPv6 address-unreachable error to the source of a forwarded one.
  void HandleLinkResolutionFailure(stack::PacketBuffer* pkt) override;
  bool checkLocalAddress(const Address& addr);
  Error sendNDPNS(const Address& src, const Address& dst, const Address& target,
                  const LinkAddress& remote_link, std::span<const uint8_t> options);

  // Send path.
  // `ext_hdrs`: the extension headers written between the fixed header and the payload.
  Error addIPHeader(const Address& src, const Address& dst, stack::PacketBuffer* pkt,
                    stack::NetworkHeaderParams params,
                    const header::IPv6ExtHdrSerializer& ext_hdrs);
  // Sends a packet whose IPv6 header is written: local delivery, the output hooks, fragments.
  Error writeHeaderedPacket(stack::Route* r, stack::PacketBuffer* pkt,
                            TransportProtocolNumber proto, bool headerIncluded);
  Error handleFragments(stack::Route* r, uint32_t networkMTU, stack::PacketBuffer* pkt,
                        TransportProtocolNumber proto, int* sent, int* remaining);
  Error writeOut(stack::Route* r, stack::PacketBuffer* pkt);

  // Addresses.
  ErrorOr<stack::AddressEndpointRef> addAndAcquirePermanentAddressLocked(
      AddressWithPrefix addr, stack::AddressProperties props) TAMS_REQUIRES(mu_);
  void disableLocked() TAMS_REQUIRES(mu_);
  Error joinGroupLocked(const Address& group) TAMS_REQUIRES(mu_);
  Error leaveGroupLocked(const Address& group) TAMS_REQUIRES(mu_);
  Error startDuplicateAddressDetection(const Address& addr, stack::AddressEndpoint* e)
      TAMS_REQUIRES(mu_);
  void onAddressAssignedLocked(const Address& addr) TAMS_REQUIRES(mu_);
  // `allowSLAACInvalidation`: removing a stable generated address may end its prefix's state.
  Error removePermanentEndpointLocked(stack::AddressEndpoint* e, bool allowSLAACInvalidation,
                                      stack::AddressRemovalReason reason,
                                      const internal::ip::DADResult& dadResult) TAMS_REQUIRES(mu_);
  Error removePermanentEndpointInnerLocked(stack::AddressEndpoint* e,
                                           stack::AddressRemovalReason reason,
                                           const internal::ip::DADResult& dadResult)
      TAMS_REQUIRES(mu_);

  // Constant after construction.
  stack::NetworkInterface* const nic_;
  stack::TransportDispatcher* const dispatcher_;
  const std::shared_ptr<protocol> protocol_;

  sharedStats stats_;
  std::atomic<uint32_t> enabled_{0};
  std::atomic<uint32_t> forwarding_{0};
  std::atomic<uint32_t> multicastForwarding_{0};

  mutable sync::RWMutex mu_;
  stack::AddressableEndpointState addressableEndpointState_;
  mldState mld_ TAMS_GUARDED_BY(mu_);
  // Duplicate address detection of the endpoint's own tentative addresses.
  internal::ip::DAD dad_ TAMS_GUARDED_BY(mu_);
  // Router discovery and address autoconfiguration (ndp.h).
  std::unique_ptr<ndpState> ndp_ TAMS_GUARDED_BY(mu_);
  NDPConfigurations ndpConfigs_ TAMS_GUARDED_BY(mu_);
  DADConfigurations dadConfigs_ TAMS_GUARDED_BY(mu_);
};

}  // namespace pkg::tcpip::network::ipv6

#endif  // TAMS_PKG_TCPIP_NETWORK_IPV6_IPV6_H_
