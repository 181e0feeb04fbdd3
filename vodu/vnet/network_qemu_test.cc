// The virtual network with a real VM: the test guest booted under QEMU with its first network
// device on the NAT link's socket pair (QEMU's datagram back-end, MTU 1500, no virtio-net
// header). The guest's own tools talk to the stack; the stack reaches the guest's agent.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "pkg/tcpip/header/eth.h"
#include "platform/vz/machine.h"
#include "tests/guest/console_capture.h"
#include "tests/guest/guest.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/testutil/snmp.h"

namespace vodu::vnet {
namespace {

namespace vz = platform::vz;
namespace addr = pellitonaddr;
using testutil::SnmpCounter;
using namespace std::chrono_literals;

base::Status Wait(std::function<void(vz::Machine::Done)> op) {
  auto p = std::make_shared<std::promise<base::Status>>();
  auto f = p->get_future();
  op([p](base::Status st) { p->set_value(std::move(st)); });
  if (f.wait_for(60s) != std::future_status::ready) {
    return base::Error(base::ErrorKind::kTimeout, "operation did not complete");
  }
  return f.get();
}

base::Result<base::UniqueFd> Connect(vz::Machine& m, uint32_t port) {
  auto p = std::make_shared<std::promise<base::Result<base::UniqueFd>>>();
  auto f = p->get_future();
  m.ConnectVsock(port, [p](base::Result<base::UniqueFd> r) { p->set_value(std::move(r)); });
  return f.get();
}

// The counter `name` of the line pair of `proto` ("Ip", "Tcp", ...) in /proc/net/snmp text.

TEST(NetworkQemuTest, GuestToolsReachTheStackAndTheStackReachesTheAgent) {
  auto g = tests::guest::Find();
  if (!g) GTEST_SKIP() << g.error().message();

  base::Result<Started> st = StartUnixgramPair(1500);
  ASSERT_TRUE(st) << st.error().message();
  std::unique_ptr<Network> net = std::move(st->network);

  // An echo server on the second services address (not an address of the stack's interface:
  // the interface is promiscuous).
  auto ln = stackconn::ListenTCP(net->Stack(), {Network::kNIC, addr::Services2IP4(), 7},
                                 pkg::tcpip::header::IPv4ProtocolNumber);
  ASSERT_TRUE(ln) << ln.error().message();
  std::thread echo([l = ln->get()] {
    for (;;) {
      auto c = l->Accept();
      if (!c) return;
      char buf[4096];
      for (;;) {
        auto n = (*c)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        if (!(*c)->Write(std::string_view(buf, *n))) break;
      }
    }
  });

  tests::guest::ConsoleCapture con;
  vz::MachineConfig c;
  c.kernel = g->kernel;
  c.cmdline = "console=hvc0 quiet";
  c.cpus = 1;
  c.memory_bytes = 256ull << 20;
  c.console_in = con.in_fd();
  c.console_out = con.write_fd();
  c.vsock = vz::VsockMode::kSerial;
  c.serial_vsock_ports = {tests::guest::kShellPort};
  c.nics = {{st->vm_end.get(), addr::kGuestMAC, 1500}};
  auto m = vz::Machine::Create(std::move(c), [](vz::State) {});
  ASSERT_TRUE(m) << m.error().message();
  vz::Machine& vm = **m;
  ASSERT_TRUE(Wait([&](auto d) { vm.Start(d); }));
  ASSERT_TRUE(con.WaitFor("tams-guest: ready", 60s)) << con.Text();
  EXPECT_NE(con.Text().find("tams-guest: network eth0 198.19.248.2"), std::string::npos)
      << con.Text();

  auto sh = Connect(vm, tests::guest::kShellPort);
  ASSERT_TRUE(sh) << sh.error().message();
  auto ping = tests::guest::RunShell(sh->get(), "ping -c3 -W5 198.19.248.254", 60s);
  ASSERT_TRUE(ping) << ping.error().message();
  EXPECT_NE(ping->find("3 packets received"), std::string::npos) << *ping;
  auto nc = tests::guest::RunShell(sh->get(),
                                   "(echo hello stack; sleep 1) | nc -w 5 198.19.248.201 7", 60s);
  ASSERT_TRUE(nc) << nc.error().message();
  EXPECT_NE(nc->find("hello stack"), std::string::npos) << *nc;

  // The service's dial reaches the agent stand-in on the guest's TCP port 103.
  stackconn::Context ctx(net->Stack()->GetClock(), 20s);
  auto agent = net->DialGuestTCP(ctx, addr::kGuestPortAgent);
  ASSERT_TRUE(agent) << agent.error().message();
  ASSERT_TRUE(
      (*agent)->Write("POST /sys/wake HTTP/1.1\r\nHost: agent\r\nContent-Length: 2\r\n\r\n{}"));
  (*agent)->SetReadDeadline(base::http::Deadline::After(20s));
  std::string reply;
  char buf[1024];
  for (;;) {
    auto n = (*agent)->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    reply.append(buf, *n);
  }
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;

  // Every checksum the guest's kernel checked was right.
  auto snmp = tests::guest::RunShell(sh->get(), "cat /proc/net/snmp", 30s);
  ASSERT_TRUE(snmp) << snmp.error().message();
  EXPECT_EQ(SnmpCounter(*snmp, "Ip", "InHdrErrors"), 0) << *snmp;
  EXPECT_EQ(SnmpCounter(*snmp, "Tcp", "InCsumErrors"), 0) << *snmp;
  EXPECT_EQ(SnmpCounter(*snmp, "Icmp", "InCsumErrors"), 0) << *snmp;
  EXPECT_GT(SnmpCounter(*snmp, "Tcp", "InSegs"), 0) << *snmp;
  sh->reset();

  ASSERT_TRUE(Wait([&](auto d) { vm.Stop(d); }));
  (*ln)->Close();
  echo.join();
  net->Close();
}

}  // namespace
}  // namespace vodu::vnet
