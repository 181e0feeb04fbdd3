// Loading a saved packet filter from damaged bytes: the load must refuse what it cannot use and
// never crash, read outside its input or install a table a traversal could not run. The first
// byte picks the mode: 0 loads the rest as a stream; otherwise the rest is a list of
// (offset, value) edits, three bytes each, applied to a valid saved filter with connections.
// A filter that loads must also pass traffic and save and load again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pkg/tcpip/stack/filter_test_packets.h"
#include "pkg/tcpip/stack/stack_state.h"

using namespace pkg::tcpip;         // NOLINT: harness
using namespace pkg::tcpip::stack;  // NOLINT
using namespace pkg::tcpip::stack::testing;

namespace {

Rule R(std::shared_ptr<Target> t, IPHeaderFilter f = {}) { return Rule{f, {}, std::move(t)}; }

void Pass(IPTables& t, const Spec& s, bool out) {
  PacketBuffer* p = ToPacket(Build(s));
  if (out) {
    if (t.CheckOutput(p, "eth0")) (void)t.CheckPostrouting(p, "eth0");
  } else {
    if (t.CheckPrerouting(p, "tap0")) (void)t.CheckInput(p, "tap0");
  }
  p->DecRef();
}

std::vector<uint8_t> MakeSeed() {
  IPTables t(std::make_shared<FakeClock>(), 5);
  auto accept = std::make_shared<AcceptTarget>(kV4);
  std::vector<Rule> nat;
  nat.push_back(R(std::make_shared<RedirectTarget>(8080, kV4),
                  IPHeaderFilter{.Protocol = kTCP, .CheckProtocol = true}));
  nat.push_back(R(accept));
  nat.push_back(R(accept));
  nat.push_back(R(std::make_shared<SNATTarget>(V4(192, 0, 2, 99), 5555, kV4),
                  IPHeaderFilter{.Dst = V4(203, 0, 113, 0), .DstMask = V4(255, 255, 255, 0)}));
  nat.push_back(R(accept));
  nat.push_back(R(std::make_shared<ErrorTarget>(kV4)));
  t.ReplaceTable(TableID::NATID, Table{nat, {0, 2, -1, 2, 3}, {1, 2, -1, 2, 4}}, false);
  std::vector<Rule> filter;
  filter.push_back(R(std::make_shared<JumpTarget>(3, kV4)));
  filter.push_back(R(accept));
  filter.push_back(R(accept));
  filter.push_back(
      R(std::make_shared<DropTarget>(kV4),
        IPHeaderFilter{.Protocol = kUDP, .CheckProtocol = true, .InputInterface = "tap+"}));
  filter.push_back(R(std::make_shared<ReturnTarget>(kV4)));
  t.ReplaceTable(TableID::FilterID, Table{filter, {-1, 0, 1, 2, -1}, {-1, 1, 1, 2, -1}}, false);
  Pass(t,
       {.src = V4(192, 0, 2, 1),
        .dst = V4(198, 51, 100, 7),
        .proto = kTCP,
        .sport = 40000,
        .dport = 80,
        .flags = 0x02,
        .seq = 1},
       false);
  Pass(t,
       {.src = V4(192, 0, 2, 1),
        .dst = V4(203, 0, 113, 5),
        .proto = kUDP,
        .sport = 1000,
        .dport = 53},
       true);
  std::vector<uint8_t> out;
  if (!pkg::state::Save(out, t).has_value()) std::abort();
  return out;
}

void Run(const std::vector<uint8_t>& in) {
  IPTables t(std::make_shared<FakeClock>(), 5);
  {
    pkg::state::Arena arena;
    if (!pkg::state::Load(in, &t, &arena).has_value()) return;
  }
  // What loaded is usable: traffic passes through every hook, and it saves and loads again.
  Pass(t,
       {.src = V4(192, 0, 2, 1),
        .dst = V4(198, 51, 100, 7),
        .proto = kTCP,
        .sport = 40000,
        .dport = 80,
        .flags = 0x10,
        .seq = 2},
       false);
  Pass(t,
       {.src = V4(198, 51, 100, 7),
        .dst = V4(192, 0, 2, 1),
        .proto = kUDP,
        .sport = 53,
        .dport = 1000},
       true);
  std::vector<uint8_t> again;
  if (!pkg::state::Save(again, t).has_value()) std::abort();
  IPTables back(std::make_shared<FakeClock>(), 5);
  pkg::state::Arena arena;
  if (!pkg::state::Load(again, &back, &arena).has_value()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<uint8_t> seed = (RegisterStackStateTypes(), MakeSeed());
  if (size == 0) return 0;
  if (data[0] == 0) {
    Run(std::vector<uint8_t>(data + 1, data + size));  // exact size, so ASan sees overreads
    return 0;
  }
  std::vector<uint8_t> edited = seed;
  // Every three bytes edit one byte, or cut the image short; a cut to nothing ends the edits.
  for (size_t i = 1; i + 3 <= size && !edited.empty(); i += 3) {
    size_t off = (size_t{data[i]} << 8 | data[i + 1]) % (edited.size() + 1);
    if (off == edited.size()) {
      edited.resize(data[i + 2] % edited.size());  // a cut
    } else {
      edited[off] = data[i + 2];
    }
  }
  Run(edited);
  return 0;
}
