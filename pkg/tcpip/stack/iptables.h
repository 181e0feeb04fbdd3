// The stack's packet filter: for each IP version three tables of rules (NAT, mangle, filter),
// consulted at five hooks on the IP layer's packet paths, with connection tracking and address
// translation (conntrack.h) behind the NAT table.
//
//   if (!s->IPTables().CheckInput(pkt, nic_name)) return drop(pkt);
//
// As made (the default tables) the filter is unmodified: every hook check passes at its first
// step (one read lock and one flag, no allocation), and connection tracking never starts. The
// first ReplaceTable allocates the connection table, arms the reaper (first run 5 s later) and
// from then on every hook check traverses its tables.
//
// Contract:
// - Thread-safe. Hook checks take `mu` for reading only long enough to copy the tables they need;
//   ReplaceTable and VisitTargets take it for writing. A traversal uses the rules it copied, so a
//   concurrent ReplaceTable does not affect it.
// - Tables given to ReplaceTable must be well formed: every chain start and underflow a consulted
//   hook uses lies inside the rule list; filter addresses are no longer than the IP version's.
// - Matchers and targets are shared, immutable after ReplaceTable (VisitTargets replaces them).
#ifndef TAMS_PKG_TCPIP_STACK_IPTABLES_H_
#define TAMS_PKG_TCPIP_STACK_IPTABLES_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/errors.h"
#include "pkg/tcpip/stack/conntrack.h"

namespace pkg::tcpip::stack {

class PacketBuffer;
class Route;
class AddressableEndpoint;

enum class Hook : uint32_t { Prerouting = 0, Input = 1, Forward = 2, Output = 3, Postrouting = 4 };
inline constexpr int NumHooks = 5;
// "Prerouting" .. "Postrouting", "NumHooks", else "Hook(<n>)".
std::string HookString(uint32_t h);

enum class TableID : int { NATID = 0, MangleID = 1, FilterID = 2 };
inline constexpr int NumTables = 3;

enum class RuleVerdict : int { RuleAccept = 0, RuleDrop = 1, RuleJump = 2, RuleReturn = 3 };

// Tests the packet's IP header. Empty addresses and interface names match everything.
struct IPHeaderFilter {
  TransportProtocolNumber Protocol = 0;
  bool CheckProtocol = false;
  Address Dst, DstMask;
  bool DstInvert = false;
  Address Src, SrcMask;
  bool SrcInvert = false;
  // A name ending in "+" matches every NIC whose name begins with the rest.
  std::string InputInterface, InputInterfaceMask;
  bool InputInterfaceInvert = false;
  std::string OutputInterface, OutputInterfaceMask;
  bool OutputInterfaceInvert = false;

  bool match(PacketBuffer* pkt, Hook hook, std::string_view inNic, std::string_view outNic) const;
  // 0x0800 for a 4-byte Src, 0x86DD for a 16-byte one; fatal otherwise.
  NetworkProtocolNumber NetworkProtocol() const;
};

struct MatchResult {
  bool matches = false;
  bool hotDrop = false;  // drop the packet at once
};

class Matcher {
 public:
  virtual ~Matcher() = default;
  virtual MatchResult Match(Hook hook, PacketBuffer* pkt, std::string_view inNic,
                            std::string_view outNic) = 0;
};

class Target {
 public:
  virtual ~Target() = default;
  // The verdict and, for RuleJump, the rule index to continue at.
  virtual std::pair<RuleVerdict, int> Action(PacketBuffer* pkt, Hook hook, const Route* r,
                                             AddressableEndpoint* ep) = 0;
};

// Accepts the packet.
struct AcceptTarget : Target {
  explicit AcceptTarget(NetworkProtocolNumber p) : NetworkProtocol(p) {}
  std::pair<RuleVerdict, int> Action(PacketBuffer*, Hook, const Route*,
                                     AddressableEndpoint*) override;
  NetworkProtocolNumber NetworkProtocol;
};

// Drops the packet.
struct DropTarget : Target {
  explicit DropTarget(NetworkProtocolNumber p) : NetworkProtocol(p) {}
  std::pair<RuleVerdict, int> Action(PacketBuffer*, Hook, const Route*,
                                     AddressableEndpoint*) override;
  NetworkProtocolNumber NetworkProtocol;
};

// Closes a table; reached by no chain of a well-formed table. Logs and drops.
struct ErrorTarget : Target {
  explicit ErrorTarget(NetworkProtocolNumber p) : NetworkProtocol(p) {}
  std::pair<RuleVerdict, int> Action(PacketBuffer*, Hook, const Route*,
                                     AddressableEndpoint*) override;
  NetworkProtocolNumber NetworkProtocol;
};

// Continues at rule `JumpTo` (a user chain); a return there resumes after the jumping rule.
struct JumpTarget : Target {
  JumpTarget(int to, NetworkProtocolNumber p) : JumpTo(to), NetworkProtocol(p) {}
  std::pair<RuleVerdict, int> Action(PacketBuffer*, Hook, const Route*,
                                     AddressableEndpoint*) override;
  int JumpTo;
  NetworkProtocolNumber NetworkProtocol;
};

// Returns from the current chain.
struct ReturnTarget : Target {
  explicit ReturnTarget(NetworkProtocolNumber p) : NetworkProtocol(p) {}
  std::pair<RuleVerdict, int> Action(PacketBuffer*, Hook, const Route*,
                                     AddressableEndpoint*) override;
  NetworkProtocolNumber NetworkProtocol;
};

// NAT table, prerouting and output: sends the connection to `Port` on this host (the receiving
// NIC's main address at prerouting, loopback at output) and accepts. Untracked packets are
// dropped: they cannot be translated consistently.
struct RedirectTarget : Target {
  RedirectTarget(uint16_t port, NetworkProtocolNumber p) : Port(port), NetworkProtocol(p) {}
  std::pair<RuleVerdict, int> Action(PacketBuffer*, Hook, const Route*,
                                     AddressableEndpoint*) override;
  uint16_t Port;
  NetworkProtocolNumber NetworkProtocol;
};

// NAT table, input and postrouting: rewrites the connection's source to `Addr`:`Port` and
// accepts. Untracked packets are dropped.
struct SNATTarget : Target {
  SNATTarget(Address addr, uint16_t port, NetworkProtocolNumber p)
      : Addr(std::move(addr)), Port(port), NetworkProtocol(p) {}
  std::pair<RuleVerdict, int> Action(PacketBuffer*, Hook, const Route*,
                                     AddressableEndpoint*) override;
  Address Addr;
  uint16_t Port;
  NetworkProtocolNumber NetworkProtocol;
};

struct Rule {
  IPHeaderFilter Filter;
  std::vector<std::shared_ptr<Matcher>> Matchers;
  std::shared_ptr<stack::Target> Target;
};

struct Table {
  std::vector<Rule> Rules;
  // Per hook: where the built-in chain starts, and the rule deciding when it returns; -1 unset.
  std::array<int, NumHooks> BuiltinChains{};
  std::array<int, NumHooks> Underflows{};
  // Bit n set when hook n has a built-in chain.
  uint32_t ValidHooks() const;
};

class IPTables {
 public:
  // The default tables. `seed` seeds the connection tracker's bucket hash.
  IPTables(std::shared_ptr<Clock> clock, uint32_t seed);
  ~IPTables();
  IPTables(const IPTables&) = delete;
  IPTables& operator=(const IPTables&) = delete;

  // Each returns true when the packet may continue, false when the IP layer is to drop it.
  // `r` and `ep` may be null.
  bool CheckPrerouting(PacketBuffer* pkt, std::string_view inNic,
                       AddressableEndpoint* ep = nullptr) const;
  bool CheckInput(PacketBuffer* pkt, std::string_view inNic) const;
  bool CheckForward(PacketBuffer* pkt, std::string_view inNic, std::string_view outNic) const;
  bool CheckOutput(PacketBuffer* pkt, std::string_view outNic, const Route* r = nullptr) const;
  bool CheckPostrouting(PacketBuffer* pkt, std::string_view outNic, const Route* r = nullptr,
                        AddressableEndpoint* ep = nullptr) const;

  void ReplaceTable(TableID id, Table t, bool ipv6);
  Table GetTable(TableID id, bool ipv6) const;
  bool Modified() const;
  // ErrNotConnected while no table was replaced, or for an untracked connection;
  // ErrInvalidOptionValue for a tracked one whose destination was not translated.
  ErrorOr<FullAddress> OriginalDst(const TransportEndpointID& epID, NetworkProtocolNumber netProto,
                                   TransportProtocolNumber transProto) const;
  // Replaces every rule's target, IPv4 tables first, each set in identifier order.
  void VisitTargets(
      const std::function<std::shared_ptr<Target>(std::shared_ptr<Target>)>& transform);

  ConnTrack& ConnectionsForTesting() const { return connections_; }

 private:
  friend struct pkg::state::TypeOfImpl<IPTables>;  // its saved-state record
  struct Tables;
  // False when the hook check can pass at once (protocol not IP, or never modified); otherwise
  // copies the needed tables.
  bool shouldSkipOrPopulateTables(const PacketBuffer* pkt, std::initializer_list<TableID> ids,
                                  std::array<Table, NumTables>* out) const;
  void startReaper(Duration delay);

  // Connection state changes under const hook checks; it has its own locks.
  mutable ConnTrack connections_;
  const std::shared_ptr<Clock> clock_;

  mutable sync::RWMutex mu_;
  std::array<Table, NumTables> v4_;
  std::array<Table, NumTables> v6_;
  bool modified_ = false;
  // `modified_`, read by the hook checks without the lock: until a table is replaced, a packet
  // passes every hook without a copy of the tables or a lock.
  std::atomic<bool> anyModified_{false};

  // The reaper's state is shared with its timer action so that an action that fires while the
  // filter is destroyed finds `stopped` set instead of freed memory.
  struct Reaper {
    sync::Mutex mu;
    bool stopped = false;
    std::shared_ptr<Timer> timer;
    int start = 0;
    Duration interval{0};
  };
  std::shared_ptr<Reaper> reaper_ = std::make_shared<Reaper>();
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_IPTABLES_H_
