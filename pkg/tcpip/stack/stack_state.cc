/*
 * Converts the packet filter, its rules and its connection tracker to and from saved records. On a
 * save, live objects are copied under their locks into plain structs, which are then handed to the
 * sink. On a load, the structs are decoded first, then checked, and new live objects are built
 * from them; tables wait in private storage until both IP versions pass. The filter's record
 * drives the rest: it reads its modified flag, prepares the tracker, loads connections and tables,
 * and finally restarts the reaper. The record types must be registered through the function at the
 * end before anything is saved or loaded.
 */
#include "pkg/tcpip/stack/stack_state.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "pkg/tcpip/header/icmp.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/header/udp.h"
#include "pkg/tcpip/stack/tcp_state_state.h"

using pkg::state::Refuse;
using pkg::state::Sink;
using pkg::state::Source;
using namespace pkg::tcpip;         // NOLINT: the descriptors below name many types of these
using namespace pkg::tcpip::stack;  // NOLINT

namespace pkg::tcpip::stack {
namespace {

constexpr NetworkProtocolNumber kIPv4 = 0x0800;
constexpr NetworkProtocolNumber kIPv6 = 0x86dd;

// One direction of a saved connection. `tupleEntry` tells whether it is entered in its bucket;
// `conn` (the connection it belongs to) is rebuilt on load and never written.
struct tupleState {
  bool tupleEntry = false;
  bool conn = false;
  bool reply = false;
  // The addresses, ports and protocols of this direction; a load hashes them again to find the
  // bucket, so no bucket number is stored.
  tupleID id;
};

// A saved connection. `ct` (its tracker) is rebuilt on load and never written.
struct connState {
  bool ct = false;
  tupleState original;
  tupleState reply;
  // Goes with finalizeResult: it must be true exactly when that value is non-zero, and CheckConn
  // refuses any other pairing.
  bool finalizeOnce = false;
  uint32_t finalizeResult = 0;
  // The two translation states are held as plain integers so that CheckConn can test their range
  // before a load casts them to manipType.
  int32_t sourceManip = 0;
  int32_t destinationManip = 0;
  transport::tcpconntrack::TCB tcb;
  MonotonicTime lastUsed;
};

// A rule's target: its kind ("" for none) and the parameters of that kind.
struct targetState {
  std::string Kind;
  NetworkProtocolNumber NetworkProtocol = 0;
  // An index into the rules of the same table, set for JumpTarget alone; Port is set for
  // RedirectTarget and SNATTarget, and Addr for SNATTarget.
  int32_t JumpTo = 0;
  uint16_t Port = 0;
  Address Addr;
};

// Finds the kind by trying one dynamic_cast after another, so an object of a class derived from
// one of these is saved as that base. A null target gives an empty Kind, which LoadTarget turns
// back into null. A new kind needs a branch both here and in LoadTarget.
targetState SaveTarget(const Target* t) {
  targetState s;
  if (t == nullptr) return s;
  if (auto* a = dynamic_cast<const AcceptTarget*>(t)) {
    // The values are positional and follow the member order of targetState: kind, protocol, jump
    // index, port, address. Reordering those members would silently put a port where a jump index
    // belongs, as both are numbers.
    s = {"AcceptTarget", a->NetworkProtocol, 0, 0, {}};
  } else if (auto* d = dynamic_cast<const DropTarget*>(t)) {
    s = {"DropTarget", d->NetworkProtocol, 0, 0, {}};
  } else if (auto* e = dynamic_cast<const ErrorTarget*>(t)) {
    s = {"ErrorTarget", e->NetworkProtocol, 0, 0, {}};
  } else if (auto* j = dynamic_cast<const JumpTarget*>(t)) {
    s = {"JumpTarget", j->NetworkProtocol, j->JumpTo, 0, {}};
  } else if (auto* r = dynamic_cast<const ReturnTarget*>(t)) {
    s = {"ReturnTarget", r->NetworkProtocol, 0, 0, {}};
  } else if (auto* rd = dynamic_cast<const RedirectTarget*>(t)) {
    s = {"RedirectTarget", rd->NetworkProtocol, 0, rd->Port, {}};
  } else if (auto* sn = dynamic_cast<const SNATTarget*>(t)) {
    s = {"SNATTarget", sn->NetworkProtocol, 0, sn->Port, sn->Addr};
  } else {
    Refuse("a rule's target of a kind that cannot be saved");
  }
  return s;
}

// The inverse of SaveTarget: a record with kind RedirectTarget and port 8080 becomes a new
// RedirectTarget for port 8080. Each call makes its own object, so rules that shared one target
// before the save no longer share it after the load. Indices and address lengths are not judged
// here, because that takes the whole table; CheckTable does it.
std::shared_ptr<Target> LoadTarget(const targetState& s) {
  if (s.Kind.empty()) return nullptr;
  if (s.Kind == "AcceptTarget") return std::make_shared<AcceptTarget>(s.NetworkProtocol);
  if (s.Kind == "DropTarget") return std::make_shared<DropTarget>(s.NetworkProtocol);
  if (s.Kind == "ErrorTarget") return std::make_shared<ErrorTarget>(s.NetworkProtocol);
  if (s.Kind == "JumpTarget") return std::make_shared<JumpTarget>(s.JumpTo, s.NetworkProtocol);
  if (s.Kind == "ReturnTarget") return std::make_shared<ReturnTarget>(s.NetworkProtocol);
  if (s.Kind == "RedirectTarget") {
    return std::make_shared<RedirectTarget>(s.Port, s.NetworkProtocol);
  }
  if (s.Kind == "SNATTarget") {
    return std::make_shared<SNATTarget>(s.Addr, s.Port, s.NetworkProtocol);
  }
  Refuse(fmt::format("rule target of unknown kind {:?}", s.Kind));
}

// The hooks at which each table is consulted, in TableID order.
constexpr std::array<std::array<bool, NumHooks>, NumTables> kConsulted = {{
    {true, true, false, true, true},    // NAT
    {true, false, false, true, false},  // mangle
    {false, true, true, true, false},   // filter
}};

// Refuses a table that a hook traversal could not run over.
void CheckTable(const Table& t, int id, bool ipv6) {
  // Signed, so that the comparisons with -1 and with the signed rule indices below work as
  // written.
  const int n = static_cast<int>(t.Rules.size());
  const int len = ipv6 ? 16 : 4;
  const NetworkProtocolNumber proto = ipv6 ? kIPv6 : kIPv4;
  auto where = [&] { return fmt::format("{} table {}", ipv6 ? "IPv6" : "IPv4", id); };
  for (int h = 0; h < NumHooks; h++) {
    for (int at : {t.BuiltinChains[h], t.Underflows[h]}) {
      // With 6 rules, indices 0 to 5 pass and 6 is refused. The value -1 means no rule and passes
      // only at a hook where this table is not consulted: for NAT that is the third hook, whose
      // entry in kConsulted is false.
      if (at < -1 || at >= n || (kConsulted[id][h] && at < 0)) {
        Refuse(fmt::format("{}: hook {} starts or underflows at rule {} of {}", where(),
                           HookString(h), at, n));
      }
    }
    // A traversal that falls off a consulted chain asks its underflow rule for a verdict,
    // which must be a final one.
    int u = t.Underflows[h];
    // The range test above has already refused a bad index, so indexing Rules with u stays within
    // bounds. A null target passes both casts here and is refused by the loop over the rules
    // below.
    if (kConsulted[id][h] && u >= 0 &&
        (dynamic_cast<JumpTarget*>(t.Rules[u].Target.get()) != nullptr ||
         dynamic_cast<ReturnTarget*>(t.Rules[u].Target.get()) != nullptr)) {
      Refuse(fmt::format("{}: underflow rule {} jumps or returns", where(), u));
    }
  }
  for (int i = 0; i < n; i++) {
    const Rule& r = t.Rules[i];
    if (r.Target == nullptr) Refuse(fmt::format("{}: rule {} has no target", where(), i));
    // Jump targets are indices into this same table: among 5 rules a jump to 3 passes, while a
    // jump to 5 or to -1 is refused.
    if (auto* j = dynamic_cast<JumpTarget*>(r.Target.get());
        j && (j->JumpTo < 0 || j->JumpTo >= n)) {
      Refuse(fmt::format("{}: rule {} jumps to {} of {}", where(), i, j->JumpTo, n));
    }
    // A translation address is written into packets of this IP version, so its length must match
    // exactly: 4 bytes in an IPv4 table, 16 in an IPv6 one.
    if (auto* sn = dynamic_cast<SNATTarget*>(r.Target.get()); sn && sn->Addr.Len() != len) {
      Refuse(fmt::format("{}: rule {} translates to an address of length {}", where(), i,
                         sn->Addr.Len()));
    }
    const IPHeaderFilter& f = r.Filter;
    for (const Address* a : {&f.Dst, &f.DstMask, &f.Src, &f.SrcMask}) {
      // Filter addresses need not have the full length, unlike the translation address above; only
      // longer ones are refused. In an IPv4 table a length of 4 passes and 16 does not.
      if (a->Len() > len) {
        Refuse(fmt::format("{}: rule {} filters on an address of length {}", where(), i, a->Len()));
      }
    }
    (void)proto;
  }
}

// Refuses a connection that the tracker's packet paths could not handle.
void CheckConn(const connState& c) {
  for (const tupleState* t : {&c.original, &c.reply}) {
    const tupleID& id = t->id;
    // An unknown network protocol gives -1, which the next test refuses before the lengths matter.
    // Both addresses must fit the protocol, so an IPv4 identity with one 16-byte address is
    // refused.
    const int len = id.netProto == kIPv4 ? 4 : id.netProto == kIPv6 ? 16 : -1;
    if (len < 0 || id.srcAddr.Len() != len || id.dstAddr.Len() != len) {
      Refuse(fmt::format("connection of network protocol {:#x} with addresses of lengths {}/{}",
                         id.netProto, id.srcAddr.Len(), id.dstAddr.Len()));
    }
    const TransportProtocolNumber p = id.transProto;
    // ICMP has to be the variant of the identity's own IP version: ICMPv6 inside an IPv4 identity
    // is refused just like an unknown protocol.
    if (p != header::TCPProtocolNumber && p != header::UDPProtocolNumber &&
        p != (id.netProto == kIPv4 ? header::ICMPv4ProtocolNumber : header::ICMPv6ProtocolNumber)) {
      Refuse(fmt::format("connection of transport protocol {}", p));
    }
  }
  if (c.original.id.netProto != c.reply.id.netProto ||
      c.original.id.transProto != c.reply.id.transProto) {
    Refuse("connection whose directions differ in protocol");
  }
  // The original direction must always be marked as entered, since the load puts it into a bucket
  // without looking at its flag.
  if (c.original.reply || !c.reply.reply || !c.original.tupleEntry) {
    Refuse("connection with misplaced directions");
  }
  // Three rules are tested together. The result may not exceed Conflict, the once flag must be set
  // exactly when the result is non-zero, and the reply must be entered exactly when the result is
  // Success and its identity differs from the original's. So a successful connection whose two
  // identities are equal must have its reply marked as not entered.
  if (c.finalizeResult > static_cast<uint32_t>(finalizeResult::Conflict) ||
      (c.finalizeResult != 0) != c.finalizeOnce ||
      c.reply.tupleEntry != (c.finalizeResult == static_cast<uint32_t>(finalizeResult::Success) &&
                             !(c.reply.id == c.original.id))) {
    Refuse(fmt::format("connection with finalisation state {}", c.finalizeResult));
  }
  for (int32_t m : {c.sourceManip, c.destinationManip}) {
    if (m < 0 || m > static_cast<int32_t>(manipType::manipPerformedNoop)) {
      Refuse(fmt::format("connection with translation state {}", m));
    }
  }
}

}  // namespace
}  // namespace pkg::tcpip::stack

// These three structs are local to this source file, so they are declared here and not in the
// header. The declarations have to come before the records below that use the structs as field or
// slot types.
TAMS_STATE_DECLARE(pkg::tcpip::stack::tupleState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::connState);
TAMS_STATE_DECLARE(pkg::tcpip::stack::targetState);

TAMS_STATE_DEFINE(TransportEndpointID, b) {
  b.Name("pkg/tcpip/stack.TransportEndpointID")
      .Field("LocalPort", &TransportEndpointID::LocalPort)
      .Field("LocalAddress", &TransportEndpointID::LocalAddress)
      .Field("RemotePort", &TransportEndpointID::RemotePort)
      .Field("RemoteAddress", &TransportEndpointID::RemoteAddress);
}

TAMS_STATE_DEFINE(TransportEndpointInfo, b) {
  b.Name("pkg/tcpip/stack.TransportEndpointInfo")
      .Field("NetProto", &TransportEndpointInfo::NetProto)
      .Field("TransProto", &TransportEndpointInfo::TransProto)
      .Field("ID", &TransportEndpointInfo::ID)
      .Field("BindNICID", &TransportEndpointInfo::BindNICID)
      .Field("BindAddr", &TransportEndpointInfo::BindAddr)
      .Field("RegisterNICID", &TransportEndpointInfo::RegisterNICID);
}

TAMS_STATE_DEFINE(tupleID, b) {
  b.Name("pkg/tcpip/stack.tupleID")
      .Field("srcAddr", &tupleID::srcAddr)
      .Field("srcPortOrEchoRequestIdent", &tupleID::srcPortOrEchoRequestIdent)
      .Field("dstAddr", &tupleID::dstAddr)
      .Field("dstPortOrEchoReplyIdent", &tupleID::dstPortOrEchoReplyIdent)
      .Field("transProto", &tupleID::transProto)
      .Field("netProto", &tupleID::netProto);
}

TAMS_STATE_DEFINE(tupleState, b) {
  // The stream uses the name of the live type, tuple, and calls the last field tupleID although
  // the member is id. Renaming a member therefore does not change the stream, but editing one of
  // these strings does.
  b.Name("pkg/tcpip/stack.tuple")
      .Field("tupleEntry", &tupleState::tupleEntry)
      .Field("conn", &tupleState::conn)
      .Field("reply", &tupleState::reply)
      .Field("tupleID", &tupleState::id);
}

TAMS_STATE_DEFINE(connState, b) {
  b.Name("pkg/tcpip/stack.conn")
      .Field("ct", &connState::ct)
      .Field("original", &connState::original)
      .Field("reply", &connState::reply)
      .Field("finalizeOnce", &connState::finalizeOnce)
      .Field("finalizeResult", &connState::finalizeResult)
      .Field("sourceManip", &connState::sourceManip)
      .Field("destinationManip", &connState::destinationManip)
      .Field("tcb", &connState::tcb)
      .Field("lastUsed", &connState::lastUsed);
}

TAMS_STATE_DEFINE(targetState, b) {
  b.Name("pkg/tcpip/stack.targetState")
      .Field("Kind", &targetState::Kind)
      .Field("NetworkProtocol", &targetState::NetworkProtocol)
      .Field("JumpTo", &targetState::JumpTo)
      .Field("Port", &targetState::Port)
      .Field("Addr", &targetState::Addr);
}

TAMS_STATE_DEFINE(ConnTrack, b) {
  b.Name("pkg/tcpip/stack.ConnTrack")
      .Slot<uint32_t>("seed")
      .Slot<bool>("clock")
      .Slot<bool>("rand")
      .Slot<std::vector<connState>>("buckets");
  b.LoadOnly();
  b.Save([](Sink& s, const ConnTrack& cct) {
    auto& ct = const_cast<ConnTrack&>(cct);  // for its locks only
    std::vector<connState> conns;
    {
      sync::ReaderLock l(&ct.mu_);
      if (ct.buckets_ != nullptr) {
        std::unordered_set<const conn*> seen;
        for (int i = 0; i < ConnTrack::kBuckets; i++) {
          struct ConnTrack::bucket& bk = ct.buckets_[i];
          sync::ReaderLock bl(&bk.mu);
          for (tuple* t = bk.tuples.Front(); t != nullptr; t = tupleList::Next(t)) {
            conn* c = t->conn_;
            // A connection can be met twice, once through each direction and often in different
            // buckets. It is saved at the first meeting, with both directions, and skipped at the
            // second.
            if (!seen.insert(c).second) continue;
            connState cs;
            {
              sync::ReaderLock cl(&c->mu_);
              cs.sourceManip = static_cast<int32_t>(c->sourceManip_);
              cs.destinationManip = static_cast<int32_t>(c->destinationManip_);
              // The values follow the member order of tupleState: entered, conn, reply, id. The
              // reply flag comes from the position, false for the original and true for the reply,
              // which is what CheckConn demands.
              cs.original = {c->original_.linked_, false, false, c->original_.id_};
              cs.reply = {c->reply_.linked_, false, true, c->reply_.id_};
            }
            cs.finalizeResult = c->finalizeResult_.load();
            // A std::once_flag cannot be asked whether it has run, so the flag is derived from the
            // result: non-zero means that finalisation took place.
            cs.finalizeOnce = cs.finalizeResult != 0;
            {
              // The TCP observer and the last use are guarded by a different lock than the
              // translation state, so they are copied in a second step. Here the tracker and
              // bucket locks are still held, and the connection's first lock is already released.
              sync::ReaderLock sl(&c->stateMu_);
              cs.tcb = c->tcb_;
              cs.lastUsed = c->lastUsed_;
            }
            conns.push_back(std::move(cs));
          }
        }
      }
    }
    s.SaveValue(0, ct.seed_);
    s.SaveValue(3, std::move(conns));
  });
  b.Load([](Source& s, ConnTrack& ct) {
    uint32_t seed = 0;
    s.Load(0, &seed);  // the loaded tracker keeps its own seed
    s.LoadValue<std::vector<connState>>(3, [&ct](std::vector<connState> conns) {
      // Every connection is checked, and then the total, before the tracker is touched, so a
      // refusal at this stage leaves the connections it held in place. A total equal to the limit
      // is accepted.
      for (const connState& c : conns) CheckConn(c);
      if (conns.size() > static_cast<size_t>(ct.maxConnections_)) {
        Refuse(fmt::format("{} connections for a tracker of at most {}", conns.size(),
                           ct.maxConnections_));
      }
      // Connections need a bucket array to go into, so an uninitialised tracker is set up first.
      // With no connections to load it is left as it is, and the null test below ends the work.
      if (!conns.empty() && !ct.initialized()) ct.init();
      sync::ReaderLock l(&ct.mu_);
      if (ct.buckets_ == nullptr) return;
      // The connections held so far give way to the loaded ones. Each bucket is locked alone,
      // as the packet paths expect.
      std::vector<conn*> old;
      {
        std::unordered_set<conn*> seen;
        for (int i = 0; i < ConnTrack::kBuckets; i++) {
          sync::ReaderLock bl(&ct.buckets_[i].mu);
          for (tuple* t = ct.buckets_[i].tuples.Front(); t != nullptr; t = tupleList::Next(t)) {
            if (seen.insert(t->conn_).second) old.push_back(t->conn_);
          }
        }
      }
      // Removal happens in a second pass, because taking tuples out during the walk above would
      // disturb the list being walked, and a connection's two directions may lie in different
      // buckets.
      for (conn* c : old) {
        for (tuple* t : {&c->original_, &c->reply_}) {
          sync::MutexLock bl(&ct.buckets_[ct.bucket(t->id_)].mu);
          ct.buckets_[ct.bucket(t->id_)].tuples.Remove(t);
        }
        ct.retire(c);
      }
      for (const connState& cs : conns) {
        // fetch_add returns the count before the increment. With a limit of 2, a previous count of
        // 1 is accepted and becomes 2; a previous count of 2 is taken back and refused. This comes
        // before the allocation, so a refusal has no new connection to free.
        if (ct.count_.fetch_add(1) >= ct.maxConnections_) {
          ct.count_.fetch_sub(1);
          Refuse("tracker past its connection limit");
        }
        auto* c = new conn(&ct, cs.lastUsed);
        c->original_ = tuple();
        // Both directions point back to their connection, and both identities are set before the
        // tuples are entered, since the bucket is computed from the identity and a packet may find
        // a tuple as soon as it is in its list.
        c->original_.conn_ = c;
        c->original_.id_ = cs.original.id;
        c->reply_.conn_ = c;
        c->reply_.reply_ = true;
        c->reply_.id_ = cs.reply.id;
        // Running an empty function uses up the once flag, so a later call_once on it does not
        // finalise the connection a second time. The saved result is then stored directly.
        if (cs.finalizeOnce) std::call_once(c->finalizeOnce_, [] {});
        c->finalizeResult_.store(cs.finalizeResult);
        {
          sync::MutexLock ml(&c->mu_);
          c->sourceManip_ = static_cast<manipType>(cs.sourceManip);
          c->destinationManip_ = static_cast<manipType>(cs.destinationManip);
        }
        {
          sync::MutexLock sl(&c->stateMu_);
          c->tcb_ = cs.tcb;
        }
        for (tuple* t : {&c->original_, &c->reply_}) {
          // The original is entered in every case, the reply only if it was entered when saved.
          // Each push goes to the front, so of two loaded connections that share a bucket the
          // later one comes first.
          if (t == &c->reply_ && !cs.reply.tupleEntry) continue;
          sync::MutexLock bl(&ct.buckets_[ct.bucket(t->id_)].mu);
          ct.buckets_[ct.bucket(t->id_)].tuples.PushFront(t);
        }
      }
    });
  });
}

TAMS_STATE_DEFINE(IPHeaderFilter, b) {
  using F = IPHeaderFilter;
  b.Name("pkg/tcpip/stack.IPHeaderFilter")
      .Field("Protocol", &F::Protocol)
      .Field("CheckProtocol", &F::CheckProtocol)
      .Field("Dst", &F::Dst)
      .Field("DstMask", &F::DstMask)
      .Field("DstInvert", &F::DstInvert)
      .Field("Src", &F::Src)
      .Field("SrcMask", &F::SrcMask)
      .Field("SrcInvert", &F::SrcInvert)
      .Field("InputInterface", &F::InputInterface)
      .Field("InputInterfaceMask", &F::InputInterfaceMask)
      .Field("InputInterfaceInvert", &F::InputInterfaceInvert)
      .Field("OutputInterface", &F::OutputInterface)
      .Field("OutputInterfaceMask", &F::OutputInterfaceMask)
      .Field("OutputInterfaceInvert", &F::OutputInterfaceInvert);
}

TAMS_STATE_DEFINE(Rule, b) {
  b.Name("pkg/tcpip/stack.Rule")
      .Field("Filter", &Rule::Filter)
      .Slot<std::vector<std::string>>("Matchers")
      .Slot<targetState>("Target");
  b.Save([](Sink& s, const Rule& r) {
    // The Matchers slot is not written by this function, so a rule with matchers would lose them
    // and match more packets after a load; the save is refused instead.
    if (!r.Matchers.empty()) Refuse("a rule with matchers cannot be saved");
    s.Save(0, &r.Filter);
    s.SaveValue(2, SaveTarget(r.Target.get()));
  });
  b.Load([](Source& s, Rule& r) {
    s.Load(0, &r.Filter);
    s.LoadValue<std::vector<std::string>>(1, [](std::vector<std::string> m) {
      if (!m.empty()) Refuse(fmt::format("rule matcher of unknown kind {:?}", m.front()));
    });
    targetState t;
    s.Load(2, &t);
    r.Matchers.clear();
    // An empty kind leaves the rule without a target at this point; CheckTable refuses such a rule
    // once the table is complete.
    r.Target = LoadTarget(t);
  });
}

TAMS_STATE_DEFINE(Table, b) {
  // Nothing is checked here, as chain starts, underflows and jumps can be judged only against the
  // full list of rules. The filter's own load does that through CheckTable.
  b.Name("pkg/tcpip/stack.Table")
      .Field("Rules", &Table::Rules)
      .Field("BuiltinChains", &Table::BuiltinChains)
      .Field("Underflows", &Table::Underflows);
}

TAMS_STATE_DEFINE(IPTables, b) {
  using Tables = std::array<Table, NumTables>;
  b.Name("pkg/tcpip/stack.IPTables")
      .Field("connections", &IPTables::connections_)
      .Slot<bool>("reaper")
      .Slot<bool>("mu")
      .Slot<Tables>("v4Tables")
      .Slot<Tables>("v6Tables")
      .Slot<bool>("modified");
  b.LoadOnly();
  b.Save([](Sink& s, const IPTables& t) {
    s.Save(0, &t.connections_);
    Tables v4, v6;
    bool modified;
    {
      // The copies are made under the shared lock and encoded after it is released, so writers do
      // not wait for the encoding. Copied rules still point to the same target objects as the live
      // ones.
      sync::ReaderLock l(&t.mu_);
      v4 = t.v4_;
      v6 = t.v6_;
      modified = t.modified_;
    }
    s.SaveValue(3, std::move(v4));
    s.SaveValue(4, std::move(v6));
    s.SaveValue(5, modified);
  });
  b.Load([](Source& s, IPTables& t) {
    bool modified = false;
    // Slot 5 is read ahead of slot 0 because the flag decides whether the tracker must be
    // initialised before its connections arrive.
    s.Load(5, &modified);
    // Connections are entered only into a filter that tracks them.
    if (modified && !t.connections_.initialized()) t.connections_.init();
    s.Load(0, &t.connections_);
    // The tables are loaded into storage of the load's own and put in place once complete
    // (the rules of a table are decoded after the table itself).
    auto tables = std::make_shared<std::array<Tables, 2>>();
    s.Load(3, &(*tables)[0]);
    s.Load(4, &(*tables)[1]);
    // The closure shares ownership of the storage, which therefore outlives this function until
    // the step has run. Both IP versions are checked before the lock is taken, so one bad IPv6
    // table also keeps the IPv4 tables from being replaced.
    s.AfterLoad([&t, tables, modified] {
      for (int v = 0; v < 2; v++) {
        for (int i = 0; i < NumTables; i++) CheckTable((*tables)[v][i], i, v == 1);
      }
      sync::MutexLock l(&t.mu_);
      t.v4_ = std::move((*tables)[0]);
      t.v6_ = std::move((*tables)[1]);
      t.modified_ = modified;
      // Stored last and with release order: a thread that reads the new value with acquire order
      // also sees the writes made before it.
      t.anyModified_.store(modified, std::memory_order_release);
    });
  });
  // A modified filter's reaper runs again, first 5 s after the load.
  b.AfterLoad([](IPTables& t) {
    if (!t.Modified()) return;
    {
      sync::MutexLock l(&t.reaper_->mu);
      // A timer left from before the load is stopped first, so that its schedule does not run on
      // beside the new one started below.
      if (t.reaper_->timer != nullptr) t.reaper_->timer->Stop();
    }
    t.startReaper(std::chrono::seconds(5));
  });
}

namespace pkg::tcpip::stack {

void RegisterStackStateTypes() {
  // The first call registers everything, and later calls do nothing. A concurrent caller waits
  // until the first has finished, so the types are registered whenever this function returns.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterStateTypes();
    transport::tcpconntrack::RegisterStateTypes();
    RegisterTCPStateTypes();
    using pkg::state::Register;
    Register<TransportEndpointID>();
    Register<TransportEndpointInfo>();
    Register<tupleID>();
    Register<tupleState>();
    Register<connState>();
    Register<ConnTrack>();
    Register<IPHeaderFilter>();
    Register<targetState>();
    Register<Rule>();
    Register<Table>();
    Register<IPTables>();
  });
}

}  // namespace pkg::tcpip::stack
