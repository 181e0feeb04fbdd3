/*
 * Decides at each packet hook whether a packet may pass, by walking rule tables, and applies
 * address translation through the connection tracker. A Check method copies the tables it needs
 * under the lock, then runs one traversal per table; the first that refuses ends the check.
 * Prerouting and Output attach a tracking tuple to the packet, the NAT steps use it, and Input or
 * Postrouting detaches it and finalizes the connection. Until a table is first replaced, all
 * checks let packets through and no tracking is done. That first replacement also starts the timer
 * that reaps unused connections.
 */
#include "pkg/tcpip/stack/iptables.h"

#include "pkg/fatal/fatal.h"
#include "pkg/log/log.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::stack {

namespace {

using namespace std::chrono_literals;

constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;

// Builds accept-everything tables: nat at index 0, mangle at 1, filter at 2. The two index lists
// give, per hook, the rule where its chain starts and its underflow rule, with -1 for none. Each
// table ends in an error rule that the accept rules before it keep from being reached.
std::array<Table, NumTables> DefaultTables(NetworkProtocolNumber proto) {
  enum K { A, E };
  auto rules = [proto](std::initializer_list<K> kinds) {
    std::vector<Rule> r;
    for (K k : kinds) {
      Rule rule;
      if (k == A) {
        rule.Target = std::make_shared<AcceptTarget>(proto);
      } else {
        rule.Target = std::make_shared<ErrorTarget>(proto);
      }
      r.push_back(std::move(rule));
    }
    return r;
  };
  std::array<Table, NumTables> t;
  // In hook order the entries are prerouting, input, forward, output and postrouting, so nat's -1
  // means that it has no forward chain, and output starts at rule 2.
  t[0] = {rules({A, A, A, A, E}), {0, 1, -1, 2, 3}, {0, 1, -1, 2, 3}};
  // The mangle table's input, forward and postrouting chains start at rule 0 too.
  t[1] = {rules({A, A, E}), {0, 0, 0, 1, 0}, {0, -1, -1, 1, -1}};
  t[2] = {rules({A, A, A, E}), {-1, 0, 1, 2, -1}, {-1, 0, 1, 2, -1}};
  return t;
}

// A trailing '+' makes the filter a prefix: "eth+" matches "eth0" and also plain "eth". An empty
// filter matches whatever `invert` says.
bool ifaceMatches(const std::string& filter, bool invert, std::string_view nic) {
  if (filter.empty()) return true;
  bool m;
  if (filter.back() == '+') {
    m = nic.substr(0, filter.size() - 1) == std::string_view(filter).substr(0, filter.size() - 1) &&
        nic.size() >= filter.size() - 1;
  } else {
    m = nic == filter;
  }
  return m != invert;
}

bool addrMatches(std::span<const uint8_t> pkt, const Address& filter, const Address& mask,
                 bool invert) {
  std::span<const uint8_t> f = filter.AsSlice();
  std::span<const uint8_t> mk = mask.AsSlice();
  bool m = true;
  for (size_t i = 0; i < f.size(); i++) {
    // A mask or packet address shorter than the filter address cannot match its extra bytes.
    uint8_t mb = i < mk.size() ? mk[i] : 0;
    uint8_t pb = i < pkt.size() ? pkt[i] : 0;
    if ((pb & mb) != f[i]) {
      m = false;
      break;
    }
  }
  return m != invert;
}

enum class ChainVerdict { Accept, Drop, Return };

// One walk of one packet through one table at one hook. It refers to the table without owning it,
// so the caller's local copy must outlive it.
struct Traversal {
  const Table& t;
  Hook hook;
  PacketBuffer* pkt;
  const Route* r;
  AddressableEndpoint* ep;
  std::string_view in, out;

  // Returns a verdict and, for a jump, the next rule's index. A rule that does not match is
  // reported as a jump to i + 1, which checkChain treats as moving on. The target acts only after
  // the header filter and all matchers agree; a matcher's hotDrop ends the walk at once.
  std::pair<RuleVerdict, int> checkRule(int i) {
    const Rule& rule = t.Rules[i];
    if (!rule.Filter.match(pkt, hook, in, out)) return {RuleVerdict::RuleJump, i + 1};
    for (const auto& m : rule.Matchers) {
      MatchResult res = m->Match(hook, pkt, in, out);
      if (res.hotDrop) return {RuleVerdict::RuleDrop, 0};
      if (!res.matches) return {RuleVerdict::RuleJump, i + 1};
    }
    return rule.Target->Action(pkt, hook, r, ep);
  }

  // `depth` bounds nested jumps: a table that jumps in a cycle drops the packet instead of
  // overflowing the stack.
  ChainVerdict checkChain(int i, int depth) {
    // The built-in chain runs at depth 0, so 64 nested jumps are followed and the 65th drops the
    // packet.
    if (depth > 64) return ChainVerdict::Drop;
    while (i >= 0 && i < static_cast<int>(t.Rules.size())) {
      auto [v, next] = checkRule(i);
      switch (v) {
        case RuleVerdict::RuleAccept:
          return ChainVerdict::Accept;
        case RuleVerdict::RuleDrop:
          return ChainVerdict::Drop;
        case RuleVerdict::RuleReturn:
          return ChainVerdict::Return;
        case RuleVerdict::RuleJump:
          // Going to the following rule stays in this chain and uses no recursion. This also holds
          // for a jump target that points there, so a later return verdict then leaves the current
          // chain.
          if (next == i + 1) {
            i = next;
            break;
          }
          switch (checkChain(next, depth + 1)) {
            case ChainVerdict::Accept:
              return ChainVerdict::Accept;
            case ChainVerdict::Drop:
              return ChainVerdict::Drop;
            case ChainVerdict::Return:
              // A called chain that returns resumes at the rule after the jump.
              i++;
              break;
          }
          break;
        default:
          Fatal("Unknown verdict: %d", static_cast<int>(v));
      }
    }
    // Running past the last rule without a verdict drops the packet.
    return ChainVerdict::Drop;
  }

  bool check() {
    // A hook without a chain has -1 here, which checkChain's loop rejects at once, so the packet
    // is dropped.
    int start = t.BuiltinChains[static_cast<int>(hook)];
    switch (checkChain(start, 0)) {
      case ChainVerdict::Accept:
        return true;
      case ChainVerdict::Drop:
        return false;
      case ChainVerdict::Return: {
        // A return from the outermost chain has no caller to resume, so the hook's underflow rule
        // decides as the chain's policy. Its filter and matchers are not consulted, and an index
        // outside the table drops the packet.
        int u = t.Underflows[static_cast<int>(hook)];
        if (u < 0 || u >= static_cast<int>(t.Rules.size())) return false;
        auto [v, _] = t.Rules[u].Target->Action(pkt, hook, r, ep);
        switch (v) {
          case RuleVerdict::RuleAccept:
            return true;
          case RuleVerdict::RuleDrop:
            return false;
          case RuleVerdict::RuleJump:
          case RuleVerdict::RuleReturn:
            Fatal("Underflows should only return RuleAccept or RuleDrop.");
          default:
            Fatal("Unknown verdict: %d", static_cast<int>(v));
        }
      }
    }
    return false;
  }

  // Like check(), but for the nat table. When the connection's handlePacket returns true, the
  // rules are skipped and the packet passes; otherwise they run and may set up a translation
  // through their targets. A packet without a tuple is still judged by the rules but gets no
  // binding.
  bool checkNAT() {
    tuple* tp = pkt->tuple();
    if (tp != nullptr && tp->connection()->handlePacket(pkt, hook, r)) return true;
    if (!check()) return false;
    if (tp == nullptr) return true;
    // Destinations are translated where a packet enters the stack or is generated locally, sources
    // where it is delivered or leaves.
    bool dnat;
    switch (hook) {
      case Hook::Prerouting:
      case Hook::Output:
        dnat = true;
        break;
      case Hook::Input:
      case Hook::Postrouting:
        dnat = false;
        break;
      case Hook::Forward:
        Fatal("should not attempt NAT in forwarding");
      default:
        Fatal("unhandled hook = %d", static_cast<int>(hook));
    }
    // The rules accepted the packet without translating it in this direction. Recording a no-op
    // translation settles that for the connection, and the packet is then handed to it again; the
    // result is ignored because the packet has already been accepted.
    if (!(dnat ? pkt->dnatDone() : pkt->snatDone())) {
      tp->connection()->maybePerformNoopNAT(dnat);
      tp->connection()->handlePacket(pkt, hook, r);
    }
    return true;
  }
};

}  // namespace

// Index 5 is the hook count and prints as "NumHooks"; larger values print as a number, such as
// "Hook(6)".
std::string HookString(uint32_t h) {
  static constexpr const char* kNames[] = {"Prerouting", "Input",       "Forward",
                                           "Output",     "Postrouting", "NumHooks"};
  if (h <= 5) return kNames[h];
  return "Hook(" + std::to_string(h) + ")";
}

// Sets bit h for each hook that has a chain. The default nat table lacks just forward (bit 2),
// which gives 1 + 2 + 8 + 16 = 27.
uint32_t Table::ValidHooks() const {
  uint32_t v = 0;
  for (int h = 0; h < NumHooks; h++) {
    if (BuiltinChains[h] != -1) v |= 1u << h;
  }
  return v;
}

// ---- targets ------------------------------------------------------------------------------

std::pair<RuleVerdict, int> AcceptTarget::Action(PacketBuffer*, Hook, const Route*,
                                                 AddressableEndpoint*) {
  return {RuleVerdict::RuleAccept, 0};
}

std::pair<RuleVerdict, int> DropTarget::Action(PacketBuffer*, Hook, const Route*,
                                               AddressableEndpoint*) {
  return {RuleVerdict::RuleDrop, 0};
}

std::pair<RuleVerdict, int> ErrorTarget::Action(PacketBuffer*, Hook, const Route*,
                                                AddressableEndpoint*) {
  log::Debugf("ErrorTarget triggered.");
  return {RuleVerdict::RuleDrop, 0};
}

// `JumpTo` is an index into the same table's rules, which checkChain follows as a nested chain.
std::pair<RuleVerdict, int> JumpTarget::Action(PacketBuffer*, Hook, const Route*,
                                               AddressableEndpoint*) {
  return {RuleVerdict::RuleJump, JumpTo};
}

std::pair<RuleVerdict, int> ReturnTarget::Action(PacketBuffer*, Hook, const Route*,
                                                 AddressableEndpoint*) {
  return {RuleVerdict::RuleReturn, 0};
}

std::pair<RuleVerdict, int> RedirectTarget::Action(PacketBuffer* pkt, Hook hook, const Route* r,
                                                   AddressableEndpoint* ep) {
  // The translation is stored on the tracked connection, so without a tuple there is nothing to
  // apply it to and the packet is dropped.
  if (pkt->tuple() == nullptr) return {RuleVerdict::RuleDrop, 0};
  if (hook != Hook::Prerouting && hook != Hook::Output) return {RuleVerdict::RuleDrop, 0};
  Address addr;
  // Locally generated packets are redirected to the loopback address of their IP version; received
  // ones go to the main address of the endpoint passed in.
  if (hook == Hook::Output) {
    addr = pkt->NetworkProtocolNumber == kIPv4
               ? AddrFrom4({127, 0, 0, 1})
               : AddrFrom16({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  } else if (ep != nullptr) {
    addr = ep->MainAddress().address;
  } else {
    // Without the receiving NIC's address, keep the packet's own destination.
    addr = pkt->Network().DestinationAddress();
  }
  pkt->tuple()->connection()->performNAT(pkt, hook, r, Port, addr, /*dnat=*/true);
  return {RuleVerdict::RuleAccept, 0};
}

std::pair<RuleVerdict, int> SNATTarget::Action(PacketBuffer* pkt, Hook hook, const Route* r,
                                               AddressableEndpoint*) {
  if (pkt->tuple() == nullptr) return {RuleVerdict::RuleDrop, 0};
  // The two hooks at which checkNAT deals with source translation; at others the packet is
  // dropped.
  if (hook != Hook::Input && hook != Hook::Postrouting) return {RuleVerdict::RuleDrop, 0};
  pkt->tuple()->connection()->performNAT(pkt, hook, r, Port, Addr, /*dnat=*/false);
  return {RuleVerdict::RuleAccept, 0};
}

// ---- header filter ------------------------------------------------------------------------

NetworkProtocolNumber IPHeaderFilter::NetworkProtocol() const {
  if (Src.Len() == 4) return kIPv4;
  if (Src.Len() == 16) return kIPv6;
  Fatal("invalid address in IPHeaderFilter: %s", Src.String().c_str());
}

// All conditions must hold, each address and interface test after its own inversion. Which
// interface names are compared depends on the hook, since a received packet has no output
// interface yet and a generated one has no input interface.
bool IPHeaderFilter::match(PacketBuffer* pkt, Hook hook, std::string_view inNic,
                           std::string_view outNic) const {
  std::span<uint8_t> nh = pkt->NetworkHeader().Slice();
  TransportProtocolNumber proto;
  std::span<const uint8_t> src, dst;
  if (pkt->NetworkProtocolNumber == kIPv4) {
    // A header too short to read counts as no match, whatever the invert flags say, so the walk
    // moves on to the next rule.
    if (nh.size() < 20) return false;
    proto = nh[9];
    src = nh.subspan(12, 4);
    dst = nh.subspan(16, 4);
  } else if (pkt->NetworkProtocolNumber == kIPv6) {
    if (nh.size() < 40) return false;
    proto = nh[6];
    src = nh.subspan(8, 16);
    dst = nh.subspan(24, 16);
  } else {
    Fatal("unknown network protocol with EtherType: %d",
          static_cast<int>(pkt->NetworkProtocolNumber));
  }
  if (CheckProtocol && Protocol != proto) return false;
  if (!addrMatches(dst, Dst, DstMask, DstInvert)) return false;
  if (!addrMatches(src, Src, SrcMask, SrcInvert)) return false;
  switch (hook) {
    case Hook::Prerouting:
    case Hook::Input:
      return ifaceMatches(InputInterface, InputInterfaceInvert, inNic);
    case Hook::Output:
      return ifaceMatches(OutputInterface, OutputInterfaceInvert, outNic);
    case Hook::Forward:
      return ifaceMatches(InputInterface, InputInterfaceInvert, inNic) &&
             ifaceMatches(OutputInterface, OutputInterfaceInvert, outNic);
    case Hook::Postrouting:
      return true;
    default:
      Fatal("unknown hook: %d", static_cast<int>(hook));
  }
}

// ---- IPTables -----------------------------------------------------------------------------

IPTables::IPTables(std::shared_ptr<Clock> clock, uint32_t seed)
    : connections_(clock, seed),
      clock_(std::move(clock)),
      v4_(DefaultTables(kIPv4)),
      v6_(DefaultTables(kIPv6)) {}

// Taking the reaper's lock waits for a sweep in progress, so none can use `connections_` once it
// is destroyed.
IPTables::~IPTables() {
  sync::MutexLock l(&reaper_->mu);
  reaper_->stopped = true;
  if (reaper_->timer != nullptr) reaper_->timer->Stop();
  reaper_->timer.reset();
}

// Returns true when the packet should pass unchecked. Otherwise it copies the requested tables
// into `out`, so that the walk runs without the lock and a concurrent ReplaceTable does not change
// rules under it. Slots that were not requested stay empty and must not be traversed.
bool IPTables::shouldSkipOrPopulateTables(const PacketBuffer* pkt,
                                          std::initializer_list<TableID> ids,
                                          std::array<Table, NumTables>* out) const {
  if (pkt->NetworkProtocolNumber != kIPv4 && pkt->NetworkProtocolNumber != kIPv6) return true;
  sync::ReaderLock l(&mu_);
  if (!modified_) return true;
  const auto& set = pkt->NetworkProtocolNumber == kIPv4 ? v4_ : v6_;
  for (TableID id : ids) (*out)[static_cast<int>(id)] = set[static_cast<int>(id)];
  return false;
}

bool IPTables::CheckPrerouting(PacketBuffer* pkt, std::string_view inNic,
                               AddressableEndpoint* ep) const {
  // Avoids the lock and the table array while no table has been replaced;
  // shouldSkipOrPopulateTables looks again under the lock.
  if (!anyModified_.load(std::memory_order_acquire)) return true;
  std::array<Table, NumTables> t;
  if (shouldSkipOrPopulateTables(pkt, {TableID::MangleID, TableID::NATID}, &t)) return true;
  // The tuple has to be attached before the nat traversal, which finds the connection through it.
  // Received packets have their checksum validated here, unlike those in CheckOutput.
  pkt->set_tuple(connections_.getConnAndUpdate(pkt, /*skipChecksumValidation=*/false));
  if (!Traversal{t[1], Hook::Prerouting, pkt, nullptr, ep, inNic, {}}.check()) return false;
  return Traversal{t[0], Hook::Prerouting, pkt, nullptr, ep, inNic, {}}.checkNAT();
}

bool IPTables::CheckInput(PacketBuffer* pkt, std::string_view inNic) const {
  if (!anyModified_.load(std::memory_order_acquire)) return true;
  std::array<Table, NumTables> t;
  if (shouldSkipOrPopulateTables(pkt, {TableID::NATID, TableID::FilterID}, &t)) return true;
  if (!Traversal{t[0], Hook::Input, pkt, nullptr, nullptr, inNic, {}}.checkNAT()) return false;
  if (!Traversal{t[2], Hook::Input, pkt, nullptr, nullptr, inNic, {}}.check()) return false;
  // Finalizing waits until both tables have accepted, so a packet dropped above does not finalize
  // its connection. The tuple is saved before it is cleared, and finalize() has the last word on
  // the verdict.
  if (tuple* tp = pkt->tuple()) {
    pkt->set_tuple(nullptr);
    return tp->connection()->finalize();
  }
  return true;
}

bool IPTables::CheckForward(PacketBuffer* pkt, std::string_view inNic,
                            std::string_view outNic) const {
  if (!anyModified_.load(std::memory_order_acquire)) return true;
  std::array<Table, NumTables> t;
  if (shouldSkipOrPopulateTables(pkt, {TableID::FilterID}, &t)) return true;
  // The tuple from prerouting stays on the packet here, because CheckPostrouting does no lookup of
  // its own.
  return Traversal{t[2], Hook::Forward, pkt, nullptr, nullptr, inNic, outNic}.check();
}

bool IPTables::CheckOutput(PacketBuffer* pkt, std::string_view outNic, const Route* r) const {
  if (!anyModified_.load(std::memory_order_acquire)) return true;
  std::array<Table, NumTables> t;
  if (shouldSkipOrPopulateTables(pkt, {TableID::MangleID, TableID::NATID, TableID::FilterID}, &t)) {
    return true;
  }
  // The tuple set here also serves CheckPostrouting, so it is not cleared at the end of this
  // check.
  pkt->set_tuple(connections_.getConnAndUpdate(pkt, /*skipChecksumValidation=*/true));
  if (!Traversal{t[1], Hook::Output, pkt, r, nullptr, {}, outNic}.check()) return false;
  if (!Traversal{t[0], Hook::Output, pkt, r, nullptr, {}, outNic}.checkNAT()) return false;
  return Traversal{t[2], Hook::Output, pkt, r, nullptr, {}, outNic}.check();
}

bool IPTables::CheckPostrouting(PacketBuffer* pkt, std::string_view outNic, const Route* r,
                                AddressableEndpoint* ep) const {
  if (!anyModified_.load(std::memory_order_acquire)) return true;
  std::array<Table, NumTables> t;
  if (shouldSkipOrPopulateTables(pkt, {TableID::MangleID, TableID::NATID}, &t)) return true;
  if (!Traversal{t[1], Hook::Postrouting, pkt, r, ep, {}, outNic}.check()) return false;
  // Translation comes after mangle has accepted, and the tuple is detached only once both have
  // passed.
  if (!Traversal{t[0], Hook::Postrouting, pkt, r, ep, {}, outNic}.checkNAT()) return false;
  if (tuple* tp = pkt->tuple()) {
    pkt->set_tuple(nullptr);
    return tp->connection()->finalize();
  }
  return true;
}

void IPTables::ReplaceTable(TableID id, Table t, bool ipv6) {
  int i = static_cast<int>(id);
  if (i < 0 || i >= NumTables) Fatal("unknown table id %d", i);
  sync::MutexLock l(&mu_);
  // Runs on the first replacement only, for either IP version. The tracker must be initialized
  // before `modified_` is set, since packets start to use it from then on.
  if (!modified_) {
    connections_.init();
    startReaper(5s);
  }
  (ipv6 ? v6_ : v4_)[i] = std::move(t);
  modified_ = true;
  // Stored last with release order, so a check that sees it true also sees what was written before
  // it.
  anyModified_.store(true, std::memory_order_release);
}

Table IPTables::GetTable(TableID id, bool ipv6) const {
  int i = static_cast<int>(id);
  if (i < 0 || i >= NumTables) Fatal("unknown table id %d", i);
  sync::ReaderLock l(&mu_);
  return ipv6 ? v6_[i] : v4_[i];
}

bool IPTables::Modified() const {
  sync::ReaderLock l(&mu_);
  return modified_;
}

ErrorOr<FullAddress> IPTables::OriginalDst(const TransportEndpointID& epID,
                                           NetworkProtocolNumber netProto,
                                           TransportProtocolNumber transProto) const {
  sync::ReaderLock l(&mu_);
  // Before the first replacement the tracker is not initialized, so it must not be asked.
  if (!modified_) return ErrNotConnected;
  return connections_.originalDst(epID, netProto, transProto);
}

// Replaces every target of both IP versions by what `transform` returns, which must not be null
// because checkRule calls it. The lock is held throughout, so `transform` must not call methods
// here that take it.
void IPTables::VisitTargets(
    const std::function<std::shared_ptr<Target>(std::shared_ptr<Target>)>& transform) {
  sync::MutexLock l(&mu_);
  for (auto* set : {&v4_, &v6_}) {
    for (Table& t : *set) {
      for (Rule& r : t.Rules) r.Target = transform(std::move(r.Target));
    }
  }
}

// Schedules the repeating sweep. The callback holds a weak reference, because the state owns the
// timer and a strong one would form a cycle that keeps both alive.
void IPTables::startReaper(Duration delay) {
  std::shared_ptr<Reaper> st = reaper_;
  // Held until `timer` is assigned, so a callback that fires early cannot find it unset.
  sync::MutexLock l(&st->mu);
  st->start = 0;
  st->interval = delay;
  ConnTrack* ct = &connections_;
  std::weak_ptr<Reaper> weak = st;
  st->timer = clock_->AfterFunc(delay, [weak, ct] {
    std::shared_ptr<Reaper> st = weak.lock();
    if (st == nullptr) return;
    sync::MutexLock l(&st->mu);
    // The destructor sets `stopped` under this lock before the tracker goes away.
    if (st->stopped) return;
    // Each sweep says where the next one continues and how long to wait, and the same timer is
    // armed again with that delay.
    auto [next, interval] = ct->reapUnused(st->start, st->interval);
    st->start = next;
    st->interval = interval;
    st->timer->Reset(interval);
  });
}

}  // namespace pkg::tcpip::stack
