/*
 * Checks the polling helpers with real sockets and short limits. Servers that start late are
 * played by a second thread that sleeps before it listens, and each such thread is joined before
 * the objects it uses go away. Elapsed time is compared with scaled limits where the wait should
 * run out, and with a fixed bound where a refusal should be immediate.
 */
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace tests::support {
namespace {

using namespace std::chrono_literals;

// A listening TCP socket on 127.0.0.1 (port 0 picks one), or a bound one that does not listen.
struct TcpSocket {
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. If
  // bind fails, port stays 0, and the tests assert on that before going on.
  explicit TcpSocket(bool listen_now) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) return;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    if (listen_now) Listen();
  }
  ~TcpSocket() { close(fd); }
  // Kept apart from bind so that a test can learn the port first and open it for connections
  // later.
  bool Listen() { return listen(fd, 8) == 0; }
  int fd;
  uint16_t port = 0;
};

TEST(TimeScaleTest, ReadsAPositiveFactorAndIgnoresTheRest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process reads the variable again
  struct Case {
    const char* value;
    long long want_ms;  // Scaled(1000ms)
  } cases[] = {{"2.5", 2500}, {"1", 1000}, {"0.5", 500}, {"", 1000},    {"abc", 1000},
               {"3x", 1000},  {"0", 1000}, {"-2", 1000}, {"inf", 1000}, {"nan", 1000}};
  for (const Case& c : cases) {
    // TimeScale keeps its value in a static, so one process can test only one setting. Each case
    // therefore runs in a child that reports through its exit status: for "2.5", 1000 ms must
    // become 2500 for status 0.
    EXPECT_EXIT(
        {
          setenv("TAMS_TEST_TIME_SCALE", c.value, 1);
          std::exit(Scaled(1000ms).count() == c.want_ms ? 0 : 1);
        },
        testing::ExitedWithCode(0), "")
        << "TAMS_TEST_TIME_SCALE=" << c.value;
  }
}

TEST(EventuallyTest, SeesAConditionAnotherThreadMakes) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    done = true;
  });
  EXPECT_TRUE(Eventually([&] { return done.load(); }));
  t.join();
}

TEST(EventuallyTest, GivesUpAfterItsDeadlineAndChecksOnceMoreAtTheEnd) {
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Eventually(
      [&] {
        ++calls;
        return false;
      },
      50ms, 5ms));
  // The limit is scaled here as well, or the check would be too weak when the time scale is above
  // 1.
  EXPECT_GE(std::chrono::steady_clock::now() - start, Scaled(50ms));
  // At least one call comes from the loop and one from the final check after the deadline.
  EXPECT_GE(calls, 2);
  // A condition that comes true only as the deadline passes still counts.
  const auto deadline = std::chrono::steady_clock::now() + Scaled(20ms);
  // The 50 ms interval is longer than the 20 ms limit: the first poll fails, the sleep runs past
  // the deadline, and only the final check can succeed.
  EXPECT_TRUE(Eventually([&] { return std::chrono::steady_clock::now() >= deadline; }, 20ms, 50ms));
}

TEST(WaitListeningTest, WaitsForAPortThatStartsListeningLater) {
  // Bound but not listening, so connections are refused until the thread calls Listen and the
  // first polls must fail.
  TcpSocket s(false);
  ASSERT_NE(s.port, 0);
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    s.Listen();
  });
  EXPECT_TRUE(WaitListening(s.port, 5s));
  t.join();
}

TEST(WaitListeningTest, FalseWhenNothingListens) {
  TcpSocket s(false);  // bound, so no other program takes the port meanwhile
  ASSERT_NE(s.port, 0);
  EXPECT_FALSE(WaitListening(s.port, 100ms));
}

TEST(WaitListeningTest, RefusesAddressesOutsideLoopback) {
  TcpSocket s(true);
  ASSERT_NE(s.port, 0);
  EXPECT_TRUE(WaitListening(s.port, 1s, "127.0.0.1"));
  for (const char* host : {"192.0.2.1", "0.0.0.0", "2001:db8::1", "not an address"}) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitListening(s.port, 5s, host)) << host;
    // Far below the 5 s limit, which shows that the refusal came without polling.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << host;
  }
}

TEST(WaitListeningTest, UnixSocketThatAppearsLater) {
  std::string path = "/tmp/tams-wait-test-" + std::to_string(getpid()) + ".sock";
  // Removes a socket file left by an earlier run with the same pid, since bind fails on an
  // existing path.
  unlink(path.c_str());
  EXPECT_FALSE(WaitListeningUnix(path, 50ms));
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    std::memcpy(un.sun_path, path.data(), path.size());
    // The file appears at bind, but connections are accepted only after listen, so the probe has
    // to keep polling through both stages.
    if (bind(fd, reinterpret_cast<sockaddr*>(&un), sizeof un) == 0) listen(fd, 8);
  });
  EXPECT_TRUE(WaitListeningUnix(path, 5s));
  // The thread uses fd and path, so it must finish before they are closed and removed.
  t.join();
  close(fd);
  unlink(path.c_str());
}

}  // namespace
}  // namespace tests::support
