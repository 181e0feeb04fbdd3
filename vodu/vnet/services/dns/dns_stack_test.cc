// The DNS server's UDP transport on the user-mode stack, with the host's resolver scripted:
// forwarded requests run on a bounded pool, so a resolver that hangs neither grows the server
// nor delays the static answers, and requests beyond the pool's queue are dropped.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <vector>

#include "pkg/tcpip/header/eth.h"
#include "vodu/vnet/services/dns/dns.h"
#include "vodu/vnet/stackconn/stackconn_test_util.h"
#include "vodu/vnet/stackconn/udp.h"

namespace vodu::vnet::services::dnssrv {
namespace {

namespace st = stackconn::testing;

// A query for `name` type A with id `id`, without EDNS0.
std::vector<uint8_t> Query(uint16_t id, const std::string& name) {
  std::vector<uint8_t> m = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t at = 0;
  while (at < name.size()) {
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - at));
    m.insert(m.end(), name.begin() + at, name.begin() + dot);
    at = dot + 1;
  }
  m.insert(m.end(), {0, 0, 1, 0, 1});
  return m;
}

TEST(DnsServerStack, ForwardedRequestsRunOnABoundedPool) {
  st::TwoStacks net;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  DnsOptions o;
  o.query = [&](const std::string& name, uint16_t) {
    calls.fetch_add(1);
    std::unique_lock l(mu);
    cv.wait(l, [&] { return release; });
    return dnssd::QueryResult{{{name, 1, 1, {192, 0, 2, 1}, 60}}, {}};
  };
  o.host_online = [] { return true; };
  o.udp_workers = 1;
  o.udp_queue = 1;
  auto srv = ListenDNS(net.a.get(), staticDnsHosts(), reverseDnsHosts(), st::kAddrA, o);
  ASSERT_TRUE(srv) << srv.error().message();

  auto c = stackconn::DialUDP(net.b.get(), std::nullopt, pkg::tcpip::FullAddress{0, st::kAddrA, 53},
                              ::pkg::tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(c) << c.error().message();
  // Five forwarded requests: one runs (and hangs), one waits in the queue, three are dropped.
  for (uint16_t id = 1; id <= 5; ++id) {
    ASSERT_TRUE((*c)->Write(Query(id, "x" + std::to_string(id) + ".test")).ok());
    if (id == 1) {
      ASSERT_TRUE(st::Eventually([&] { return calls.load() == 1; }));
    }
  }
  // A static name is answered at once all the same.
  ASSERT_TRUE((*c)->Write(Query(100, "vm.tamsider.internal")).ok());
  std::vector<uint8_t> buf(512);
  std::set<uint16_t> ids;
  auto read = [&] {
    auto d = (*c)->TryReadFrom(buf);
    if (!d) return false;
    ids.insert(static_cast<uint16_t>(buf[0] << 8 | buf[1]));
    return true;
  };
  ASSERT_TRUE(st::Eventually(read));
  EXPECT_EQ(ids, std::set<uint16_t>{100});
  EXPECT_EQ(calls.load(), 1);
  {
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(st::Eventually([&] {
    read();
    return ids.size() == 3;
  }));
  EXPECT_EQ(ids, (std::set<uint16_t>{1, 2, 100}));
  // Nothing else comes: the other three were dropped.
  EXPECT_FALSE(st::Eventually(read, std::chrono::milliseconds(300)));
  EXPECT_EQ(calls.load(), 2);
  (*srv)->Close();
}

}  // namespace
}  // namespace vodu::vnet::services::dnssrv
