// The stack's packet filter as made at start-up: the default NAT, mangle and filter tables for
// IPv4 and IPv6 (every hook's chain begins with an accept-all rule) and the gate that every hook
// check passes first. Until a table is replaced the gate lets every packet pass untouched, takes
// one read lock and allocates nothing. Replacing tables (and the rule traversal and connection
// tracking that follow) is not offered yet, so the filter stays unmodified.
//
//   if (!s->IPTables().CheckInput(pkt, nic_name)) return drop(pkt);
//
// Thread-safe.
#ifndef TAMS_PKG_TCPIP_STACK_IPTABLES_H_
#define TAMS_PKG_TCPIP_STACK_IPTABLES_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/errors.h"

namespace pkg::tcpip::stack {

class PacketBuffer;

enum class Hook : uint32_t { Prerouting = 0, Input = 1, Forward = 2, Output = 3, Postrouting = 4 };
inline constexpr int NumHooks = 5;
// "Prerouting" .. "Postrouting", "NumHooks", else "Hook(<n>)".
std::string HookString(uint32_t h);

enum class TableID : int { NATID = 0, MangleID = 1, FilterID = 2 };

enum class RuleVerdict : int { RuleAccept = 0, RuleDrop = 1, RuleJump = 2, RuleReturn = 3 };

enum class TargetKind : int { Accept = 0, Error = 1 };

struct Rule {
  // The default rules have an empty header filter and no matchers.
  TargetKind Target = TargetKind::Accept;
  NetworkProtocolNumber NetworkProtocol = 0;
  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Table {
  std::vector<Rule> Rules;
  std::array<int, NumHooks> BuiltinChains{};
  std::array<int, NumHooks> Underflows{};
  // Bit n set when hook n has a built-in chain.
  uint32_t ValidHooks() const;
};

class IPTables {
 public:
  IPTables();

  // Each returns true when the packet may continue.
  bool CheckPrerouting(PacketBuffer* pkt, std::string_view in_nic) const;
  bool CheckInput(PacketBuffer* pkt, std::string_view in_nic) const;
  bool CheckForward(PacketBuffer* pkt, std::string_view in_nic, std::string_view out_nic) const;
  bool CheckOutput(PacketBuffer* pkt, std::string_view out_nic) const;
  bool CheckPostrouting(PacketBuffer* pkt, std::string_view out_nic) const;

  Table GetTable(TableID id, bool ipv6) const;
  bool Modified() const;
  // ErrNotConnected while no table was replaced.
  Error OriginalDst() const;

 private:
  // True when the hook check can return at once without looking at any table.
  bool Skip(const PacketBuffer* pkt) const;
  bool Check(const PacketBuffer* pkt) const;

  mutable sync::RWMutex mu_;
  std::array<Table, 3> v4_;
  std::array<Table, 3> v6_;
  bool modified_ = false;
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_IPTABLES_H_
