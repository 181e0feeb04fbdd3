/*
 * Tests StatsFile at three levels: the periodic thread on a fake clock, direct Flush calls against
 * a directory that does not exist yet, and the counters of a real Network with a guest stack
 * behind it. Source is the changeable text behind the first two; its mutex is needed because the
 * periodic thread reads it while the test sets it. Writes and the file's inode together tell a
 * skipped write from one that left the same bytes.
 */
#include "vodu/vnet/statsfile/statsfile.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/clock.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "pkg/tcpip/header/eth.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/testutil/guest_stack.h"

namespace vodu::vnet {
namespace {

using namespace std::chrono_literals;

// Gives 0 when stat fails, the same value the timer test starts from to mean that there is no
// earlier inode.
ino_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A source whose text the test changes.
struct Source {
  base::Mutex mu;
  std::string text TAMS_GUARDED_BY(mu) = "a 1\n";
  int calls TAMS_GUARDED_BY(mu) = 0;
  void Set(std::string t) {
    base::MutexLock l(&mu);
    text = std::move(t);
  }
  std::string Get() {
    base::MutexLock l(&mu);
    calls++;
    return text;
  }
};

// The periodic check writes the first text, skips a period without change (the file stays the
// same file), writes again after a change, and Stop writes the last change.
TEST(StatsFileTest, WritesOnTheTimerOnlyWhenTheTextChanged) {
  vodu::testutil::TempDir dir;
  const std::string path = dir.path() + "/" + kStatsFileName;
  base::FakeClock clock;
  Source src;
  StatsFile f(
      path, [&] { return src.Get(); }, 60s, &clock);
  f.Start();
  // Waits until the thread sits on the clock; an Advance before that would pass before its
  // deadline was even set.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_FALSE(vodu::testutil::ReadFile(path)) << "nothing before the first period";
  clock.Advance(59s);
  ASSERT_TRUE(clock.AwaitWaiters(1));
  EXPECT_EQ(f.Writes(), 0u);

  struct Step {
    const char* text;  // nullptr: unchanged
    uint64_t writes;
  };
  std::optional<std::string> want = "a 1\n";
  ino_t last_inode = 0;
  // The first step adds 60s to the 59s already gone, which passes the first deadline at 60s. The
  // expected counts run 1 (first text), 1 (same), 2 (changed), 2 (same).
  for (const Step& s : {Step{nullptr, 1}, Step{nullptr, 1}, Step{"a 2\n", 2}, Step{nullptr, 2}}) {
    SCOPED_TRACE(s.writes);
    if (s.text) {
      src.Set(s.text);
      want = s.text;
    }
    clock.Advance(s.text || s.writes == 1 ? 60s : 61s);
    // The task has gone round once it waits again.
    ASSERT_TRUE(clock.AwaitWaiters(1));
    EXPECT_EQ(f.Writes(), s.writes);
    EXPECT_EQ(vodu::testutil::ReadFile(path), want);
    ino_t inode = Inode(path);
    if (s.text) {
      // The new file is made while the old one still exists, so their inode numbers differ.
      EXPECT_NE(inode, last_inode) << "a changed text replaces the file";
    } else if (last_inode != 0) {
      EXPECT_EQ(inode, last_inode) << "an unchanged text leaves the file alone";
    }
    last_inode = inode;
  }
  src.Set("a 3\n");
  // No period passes after this change, so the third write can come only from Stop's own flush.
  f.Stop();
  EXPECT_EQ(f.Writes(), 3u);
  EXPECT_EQ(vodu::testutil::ReadFile(path), "a 3\n");
  // A second Stop returns at the stopping_ flag, before any flush.
  f.Stop();
  EXPECT_EQ(f.Writes(), 3u);
}

TEST(StatsFileTest, AFailedWriteIsTriedAgain) {
  vodu::testutil::TempDir dir;
  const std::string path = dir.path() + "/missing/" + kStatsFileName;
  Source src;
  StatsFile f(path, [&] { return src.Get(); });
  EXPECT_FALSE(f.Flush());
  ASSERT_EQ(::mkdir((dir.path() + "/missing").c_str(), 0755), 0);
  // The failed attempt left last_ and written_ as they were, so the same text still counts as
  // unwritten.
  EXPECT_TRUE(f.Flush());
  EXPECT_EQ(f.Writes(), 1u);
  EXPECT_EQ(vodu::testutil::ReadFile(path), "a 1\n");
}

// Reading stops at the first pair that is not a name and an unsigned number; a repeated name fails
// the test, as emplace then inserts nothing.
std::map<std::string, uint64_t> Parse(const std::string& text) {
  std::map<std::string, uint64_t> m;
  std::istringstream in(text);
  std::string name;
  uint64_t v = 0;
  while (in >> name >> v) EXPECT_TRUE(m.emplace(name, v).second) << "one line per name: " << name;
  return m;
}

// The network's own text: the stack-wide records, the NIC's, the NAT's and the relay's counters;
// a guest connection through the NAT to a host listener moves the NAT's, and the file follows.
TEST(StatsFileTest, NetworkCountersMoveWithGuestTraffic) {
  base::Result<Started> st = StartUnixgramPair(1500);
  ASSERT_TRUE(st) << st.error().message();
  std::unique_ptr<Network> net = std::move(st->network);
  testutil::GuestStack guest(std::move(st->vm_end));
  vodu::testutil::TempDir dir;
  const std::string path = dir.path() + "/" + kStatsFileName;
  StatsFile f(path, [&] { return net->StatsText(); });

  ASSERT_TRUE(f.Flush());
  std::optional<std::string> before_text = vodu::testutil::ReadFile(path);
  ASSERT_TRUE(before_text);
  std::map<std::string, uint64_t> before = Parse(*before_text);
  for (const char* name :
       {"stack.DroppedPackets", "stack.IP.PacketsReceived", "stack.TCP.SegmentsSent",
        "stack.UDP.PacketsReceived", "stack.ICMP.V4.PacketsSent.ICMPv4PacketStats.EchoReply",
        "stack.ARP.OutgoingRepliesSent", "stack.NICs.Rx.Packets", "nic.1.Rx.Packets",
        "nic.1.Tx.Bytes", "tcpfwd.connections", "tcpfwd.bytes_to_host", "udpfwd.flows_started"}) {
    EXPECT_TRUE(before.count(name)) << name;
  }
  EXPECT_EQ(before["tcpfwd.connections"], 0u);
  ASSERT_TRUE(f.Flush());
  EXPECT_EQ(f.Writes(), 1u) << "nothing moved, nothing written";

  base::UniqueFd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::bind(ln.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(ln.get(), 4), 0);
  // The bind left the port at 0, so the kernel picked a free one, which is read back here for the
  // dial.
  ASSERT_EQ(::getsockname(ln.get(), reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string payload(10000, 'x');
  {
    stackconn::Context ctx;
    auto c = stackconn::DialContextTCP(ctx, guest.get(),
                                       {0, pellitonaddr::HostNatIP4(), ntohs(sa.sin_port)},
                                       pkg::tcpip::header::IPv4ProtocolNumber);
    ASSERT_TRUE(c) << c.error().message();
    base::UniqueFd peer(::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE((*c)->Write(payload));
    std::string got;
    char buf[4096];
    // A stream read may return less than was sent; with a 4096-byte buffer the 10000 bytes take at
    // least three.
    while (got.size() < payload.size()) {
      ssize_t n = ::read(peer.get(), buf, sizeof buf);
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, payload);
  }

  ASSERT_TRUE(f.Flush());
  EXPECT_EQ(f.Writes(), 2u);
  std::map<std::string, uint64_t> after = Parse(vodu::testutil::ReadFile(path).value_or(""));
  // Compared before the lookups below, since operator[] would add a missing name and change the
  // size.
  EXPECT_EQ(after.size(), before.size()) << "the same names, the moved values";
  EXPECT_GE(after["tcpfwd.requests"], 1u);
  EXPECT_GE(after["tcpfwd.connections"], 1u);
  EXPECT_GE(after["tcpfwd.dials"], 1u);
  // The last flush calls net->StatsText(), so it comes before the network closes.
  f.Stop();
  net->Close();
}

}  // namespace
}  // namespace vodu::vnet
