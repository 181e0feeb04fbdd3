#include "pkg/tcpip/stack/iptables.h"

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::stack {

namespace {

constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;

std::array<Table, 3> DefaultTables(NetworkProtocolNumber proto) {
  auto rules = [proto](std::initializer_list<TargetKind> kinds) {
    std::vector<Rule> r;
    for (TargetKind k : kinds) r.push_back({k, proto});
    return r;
  };
  using K = TargetKind;
  std::array<Table, 3> t;
  t[0] = {rules({K::Accept, K::Accept, K::Accept, K::Accept, K::Error}),
          {0, 1, -1, 2, 3},
          {0, 1, -1, 2, 3}};
  t[1] = {rules({K::Accept, K::Accept, K::Error}), {0, 0, 0, 1, 0}, {0, -1, -1, 1, -1}};
  t[2] = {rules({K::Accept, K::Accept, K::Accept, K::Error}), {-1, 0, 1, 2, -1}, {-1, 0, 1, 2, -1}};
  return t;
}

}  // namespace

std::string HookString(uint32_t h) {
  static constexpr const char* kNames[] = {"Prerouting", "Input",       "Forward",
                                           "Output",     "Postrouting", "NumHooks"};
  if (h <= 5) return kNames[h];
  return "Hook(" + std::to_string(h) + ")";
}

uint32_t Table::ValidHooks() const {
  uint32_t v = 0;
  for (int h = 0; h < NumHooks; h++) {
    if (BuiltinChains[h] != -1) v |= 1u << h;
  }
  return v;
}

IPTables::IPTables() : v4_(DefaultTables(kIPv4)), v6_(DefaultTables(kIPv6)) {}

bool IPTables::Skip(const PacketBuffer* pkt) const {
  if (pkt->NetworkProtocolNumber != kIPv4 && pkt->NetworkProtocolNumber != kIPv6) return true;
  sync::ReaderLock l(&mu_);
  return !modified_;
}

// No table can be replaced yet, so past the gate every default chain starts with an accept rule
// that matches every packet.
bool IPTables::Check(const PacketBuffer* pkt) const {
  if (Skip(pkt)) return true;
  return true;
}

bool IPTables::CheckPrerouting(PacketBuffer* pkt, std::string_view) const { return Check(pkt); }
bool IPTables::CheckInput(PacketBuffer* pkt, std::string_view) const { return Check(pkt); }
bool IPTables::CheckForward(PacketBuffer* pkt, std::string_view, std::string_view) const {
  return Check(pkt);
}
bool IPTables::CheckOutput(PacketBuffer* pkt, std::string_view) const { return Check(pkt); }
bool IPTables::CheckPostrouting(PacketBuffer* pkt, std::string_view) const { return Check(pkt); }

Table IPTables::GetTable(TableID id, bool ipv6) const {
  int i = static_cast<int>(id);
  if (i < 0 || i > 2) Fatal("unknown table id %d", i);
  sync::ReaderLock l(&mu_);
  return ipv6 ? v6_[i] : v4_[i];
}

bool IPTables::Modified() const {
  sync::ReaderLock l(&mu_);
  return modified_;
}

Error IPTables::OriginalDst() const {
  // Connection tracking starts only with the first table replacement.
  return ErrNotConnected;
}

}  // namespace pkg::tcpip::stack
