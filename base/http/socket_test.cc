/*
 * Exercises the Unix and TCP sockets behind the Stream and Listener interfaces against the real
 * kernel: wake-up on close, deadlines, half-close, socket file ownership, full backlogs, peer
 * credentials and descriptor leaks. Both ends of each connection live in this process, so a helper
 * thread acts whenever the main thread has to block. That thread is joined before any ASSERT that
 * could return, since destroying a joinable std::thread terminates the program. Short sleeps let
 * the main thread block first.
 */
#include "base/http/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "base/http/test_util.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(Socket, CloseWakesBlockedCalls) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    a->Close();
  });
  char buf[10];
  Result<size_t> n = a->Read(buf, sizeof buf);
  t.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kClosed)) << n.error().message();
  // The peer sees the end of the stream.
  Result<size_t> m = b->Read(buf, sizeof buf);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, 0u);
}

TEST(Socket, DeadlinesAndHalfClose) {
  auto pair = StreamPair();
  ASSERT_TRUE(pair);
  auto& [a, b] = *pair;
  // A deadline is a fixed point in time, not a timeout per call: once passed, it would also fail
  // later reads until replaced.
  a->SetReadDeadline(Deadline::After(30ms));
  char buf[10];
  Result<size_t> n = a->Read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(ErrorKind::kTimeout));
  a->SetReadDeadline(Deadline::None());

  ASSERT_TRUE(b->Write("x"));
  ASSERT_TRUE(b->CloseWrite());
  EXPECT_EQ(testing::ReadUntilClose(*a), "x");
  Status back = a->Write("back");  // the other direction stays open
  ASSERT_TRUE(back) << back.error().message();
  // 4 is the length of "back", which arrives although b has already closed its own write side.
  EXPECT_EQ(*b->Read(buf, sizeof buf), 4u);

  // A writer into a full buffer gives up at its deadline.
  a->SetWriteDeadline(Deadline::After(50ms));
  // Nobody reads from b here, so at most 65 writes of 1 MiB have to fill the buffers. The single
  // 50 ms deadline covers all of them together, and the loop stops at the first failure.
  std::string big(1 << 20, 'z');
  Status w = a->Write(big);
  for (int i = 0; i < 64 && w; ++i) w = a->Write(big);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrorKind::kTimeout)) << w.error().message();
}

TEST(Socket, UnixListenerOwnsItsFile) {
  TempDir dir;
  std::string path = dir.Sock();
  auto ln = ListenUnix(path);
  ASSERT_TRUE(ln) << ln.error().message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner
  // only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second listener on the same path is refused, not silently taking over.
  auto again = ListenUnix(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "listen unix " + path + ": bind: Address already in use");

  auto c = DialUnix(path);
  ASSERT_TRUE(c);
  auto s = (*ln)->Accept();
  ASSERT_TRUE(s);
  auto who = PeerCredentials(**s);
  ASSERT_TRUE(who) << who.error().message();
  // This process dialed the connection, so the peer's credentials are its own.
  EXPECT_EQ(who->uid, geteuid());
  EXPECT_EQ(who->pid, getpid());

  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    (*ln)->Close();
  });
  auto none = (*ln)->Accept();
  t.join();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::kClosed));
  // The listener object is still alive here, so it is Close and not the destructor that has
  // removed the file.
  EXPECT_NE(stat(path.c_str(), &st), 0);  // removed on close
}

// A listener whose backlog is full: a dial waits for room (as a blocking connect does) instead
// of reporting an unconnected socket as connected.
TEST(Socket, UnixDialWaitsForAFullBacklog) {
  std::string path = ::testing::TempDir() + "/backlog-" + std::to_string(getpid()) + ".sock";
  // A file left by an earlier process with the same pid would make bind fail.
  unlink(path.c_str());
  // A raw socket lets the test choose the backlog. It is non-blocking so that accept4 returns at
  // once when nothing is queued and the acceptor can check its time limit.
  UniqueFd ln(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(ln.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(ln.get(), 0), 0);
  std::vector<std::unique_ptr<Stream>> queued;
  // Fill the backlog: dials that get in at once, until one has to wait (short deadline).
  for (int i = 0; i < 8; ++i) {
    auto s = DialUnix(path, Deadline::After(std::chrono::milliseconds(50)));
    if (!s) {
      EXPECT_TRUE(s.error().Is(ErrorKind::kTimeout)) << s.error().message();
      break;
    }
    queued.push_back(std::move(*s));
  }
  // Fewer than 8 means that the loop ended at a dial that timed out, so the backlog really is
  // full.
  ASSERT_LT(queued.size(), 8u);
  // Room appears when the listener accepts: the next dial gets in and can write.
  std::vector<UniqueFd> accepted_fds;
  std::thread acceptor([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    size_t accepted = 0;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // The bound is one more than the queued dials: with 2 queued, the loop ends after 3 accepts,
    // the last being the dial made below.
    while (accepted <= queued.size() && std::chrono::steady_clock::now() < until) {
      UniqueFd c(::accept4(ln.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.valid()) {
        ++accepted;
        // Keeps the accepted end open; closing it here could make the dialer's Write fail.
        accepted_fds.push_back(std::move(c));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  });
  auto s = DialUnix(path, Deadline::After(tests::support::Scaled(std::chrono::seconds(5))));
  acceptor.join();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->Write("x").has_value());
  unlink(path.c_str());
}

TEST(Socket, PathTooLong) {
  // The path has 205 bytes, while sun_path holds 108 on Linux.
  auto ln = ListenUnix("/tmp/" + std::string(200, 'a'));
  ASSERT_FALSE(ln);
  EXPECT_TRUE(ln.error().Is(ErrorKind::kInvalidArgument));
}

TEST(Socket, TcpHasNoPeerCredentials) {
  // Port 0 lets the kernel pick a free port, which Address then reports.
  auto ln = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().message();
  auto c = DialTcp((*ln)->Address(), Deadline::After(tests::support::Scaled(5s)));
  ASSERT_TRUE(c) << c.error().message();
  auto who = PeerCredentials(**c);
  ASSERT_FALSE(who);
  EXPECT_TRUE(who.error().Is(ErrorKind::kUnimplemented));
  EXPECT_FALSE(ListenTcp("localhost:1"));  // numeric hosts only
  EXPECT_FALSE(ListenTcp("127.0.0.1:70000"));
}

// Descriptors open in this process (the directory stream's own one left out).
size_t OpenFds() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;
}

TEST(Socket, FailedOpensLeaveNoDescriptorAndOwnersCloseTheirs) {
  TempDir dir;
  auto unix_in_use = ListenUnix(dir.Sock());
  ASSERT_TRUE(unix_in_use) << unix_in_use.error().message();
  auto tcp_in_use = ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(tcp_in_use) << tcp_in_use.error().message();
  std::string closed_port;
  {
    auto gone = ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(gone);
    // The listener is destroyed at the end of this block, which leaves an address to dial with no
    // listener behind it.
    closed_port = (*gone)->Address();
  }
  // Taken after the listeners above are open, as they stay open to the end and belong to the
  // baseline.
  const size_t before = OpenFds();
  struct Case {
    const char* name;
    std::function<bool()> open;
  };
  const Case cases[] = {
      {"listen on a unix path in use", [&] { return bool(ListenUnix(dir.Sock())); }},
      {"listen on a tcp port in use", [&] { return bool(ListenTcp((*tcp_in_use)->Address())); }},
      {"dial a missing unix socket", [&] { return bool(DialUnix(dir.Sock("none.sock"))); }},
      {"dial a closed tcp port", [&] { return bool(DialTcp(closed_port, Deadline::After(5s))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.open());
    // Compared after each case, so that a leak is reported under the name of the open that caused
    // it.
    EXPECT_EQ(OpenFds(), before);
  }
  {
    auto ln = ListenTcp("127.0.0.1:0");
    ASSERT_TRUE(ln);
    auto dialed = DialTcp((*ln)->Address(), Deadline::After(tests::support::Scaled(5s)));
    ASSERT_TRUE(dialed);
    auto accepted = (*ln)->Accept();
    ASSERT_TRUE(accepted);
    auto pair = StreamPair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(OpenFds(), before + 6);  // listener and its wake-up, two ends, a pair
  }
  // Nothing in the block called Close, so the count returns to the baseline through the
  // destructors alone.
  EXPECT_EQ(OpenFds(), before);
}

}  // namespace
}  // namespace base::http
