// The notifier with the Linux kernel as the guest: `socat TCP-LISTEN:9000,fork OPEN:events.bin`
// in a guest namespace behind the stack receives the batches byte for byte, and again after the
// listener was stopped and started anew.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/task.h"
#include "tests/guestlink/guest_link.h"
#include "vodu/fsnotify/fsnotify.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/testutil/shell.h"

namespace vodu::fsnotify {
namespace {

namespace addr = vnet::pellitonaddr;
using namespace std::chrono_literals;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;

class FsnotifyKernelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ns = GuestNamespace::Create({.mtu = 1500,
                                      .vnet_header = false,
                                      .stack_mac = addr::kGatewayMAC,
                                      .guest_mac = addr::kGuestMAC,
                                      .static_neighbours = false});
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    if (ns->Exec("sh -c 'command -v socat >/dev/null'") != 0) GTEST_SKIP() << "socat missing";
    auto st = vnet::StartUnixgramPair(1500);
    ASSERT_TRUE(st) << st.error().message();
    net_ = std::move(st->network);
    gl_ = std::make_unique<GuestLink>(std::move(*ns), std::move(st->vm_end));
  }
  void TearDown() override {
    StopListener();
    if (net_) net_->Close();
    gl_.reset();
  }
  void StartListener(const std::string& file) {
    vnet::testutil::Output("ip netns exec " + gl_->ns().name() +
                           " sh -c 'setsid socat -u TCP-LISTEN:9000,fork,reuseaddr OPEN:" + file +
                           ",creat,append >/dev/null 2>&1 & echo $!' > " + dir_.path() + "/pid");
  }
  void StopListener() {
    auto pid = vodu::testutil::ReadFile(dir_.path() + "/pid");
    if (pid) pid->erase(pid->find_last_not_of(" \n") + 1);
    if (pid && !pid->empty()) {
      // The listener and its per-connection children: the process group setsid made for it.
      (void)system(("/bin/kill -TERM -- -" + *pid + " 2>/dev/null").c_str());
      vodu::testutil::WriteFile(dir_.path() + "/pid", "");
    }
  }
  // The file's content once it holds `n` bytes (5 s at most).
  std::string WaitFile(const std::string& file, size_t n) {
    std::string got;
    for (int i = 0; i < 100; i++) {
      got = vodu::testutil::ReadFile(file).value_or("");
      if (got.size() >= n) break;
      std::this_thread::sleep_for(50ms);
    }
    return got;
  }

  vodu::testutil::TempDir dir_;
  std::unique_ptr<vnet::Network> net_;
  std::unique_ptr<GuestLink> gl_;
};

TEST_F(FsnotifyKernelTest, SocatReceivesTheBatchesAlsoAfterItRestarts) {
  const std::string first = dir_.path() + "/events.bin";
  const std::string second = dir_.path() + "/events2.bin";
  StartListener(first);
  std::this_thread::sleep_for(300ms);

  base::Queue<std::string> events(0);
  VmNotifier::Options o;
  o.dial = [this](const vnet::stackconn::Context& ctx)
      -> base::Result<std::unique_ptr<base::http::Stream>> {
    TAMS_ASSIGN_OR_RETURN(auto c, net_->DialGuestTCPRetry(ctx, kGuestPort));
    return std::unique_ptr<base::http::Stream>(std::move(c));
  };
  o.events = &events;
  o.redial_pause = 100ms;
  VmNotifier n(std::move(o));
  base::Task run = base::StartTask("fsnotify proxy", "test", [&] { EXPECT_TRUE(n.Run()); });
  struct Stop {
    VmNotifier& n;
    base::Task& t;
    ~Stop() {
      n.Close();
      if (t.joinable()) t.Join();
    }
  } stop{n, run};

  const std::string m43 = EncodeBatch({{kModified, "/mnt/mac/Users/a/f"}});
  const std::string m16 = EncodeBatch({});
  ASSERT_EQ(m43.size(), 43u);
  ASSERT_EQ(m16.size(), 16u);
  // The first batches may find the connection still being made; send until both arrived.
  std::string got;
  for (int i = 0; i < 100 && n.SentForTesting() < 2; i++) {
    ASSERT_TRUE(events.SendFor(n.SentForTesting() == 0 ? m43 : m16, 5s));
    std::this_thread::sleep_for(50ms);
  }
  got = WaitFile(first, 59);
  EXPECT_EQ(got, m43 + m16);

  // The listener goes away and comes back writing another file.
  StopListener();
  std::this_thread::sleep_for(300ms);
  StartListener(second);
  std::this_thread::sleep_for(300ms);
  const std::string m3 = EncodeBatch({{kRemoved | kInodeMeta, "/mnt/mac/tmp/gone"}});
  const uint64_t before = n.SentForTesting();
  for (int i = 0; i < 200; i++) {
    ASSERT_TRUE(events.SendFor(m3, 5s));
    std::this_thread::sleep_for(50ms);
    if (n.SentForTesting() > before + 1) break;  // one may have gone into the dead connection
  }
  got = WaitFile(second, m3.size());
  ASSERT_GE(got.size(), m3.size());
  EXPECT_EQ(got.substr(0, m3.size()), m3);
}

}  // namespace
}  // namespace vodu::fsnotify
