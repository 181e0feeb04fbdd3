// File: tests/support/wait.h
//
// Waiting in tests without fixed sleeps: a bounded poll of a condition, and readiness probes for a
// peer's TCP port or unix socket. Every deadline is multiplied by the factor in the environment
// variable TAMS_TEST_TIME_SCALE (a positive number, 1 when unset or not a number), so that a slow
// host or a sanitizer build gives the waits more time without editing a test.
//
//   using tests::support::Eventually;
//   ASSERT_TRUE(Eventually([&] { return ep->EndpointState() == StateEstablished; }));
//   ASSERT_TRUE(Eventually([&] { return ns.Exec("test -e /run/x") == 0; }, 10s, 20ms));
//
//   Spawn("socat TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1 ...");
//   ASSERT_TRUE(tests::support::WaitListening(port));
//
// A probe of a TCP port connects and closes at once, so the peer sees one empty connection: use it
// for servers that take many. A `socat` or `nc` that serves a single connection, or a server in a
// namespace of the test's, is probed from the namespace's listening table instead
// (WaitListeningInNetns, GuestNamespace::WaitListening).
//
// Thread-compatible: each call polls on the calling thread only. Eventually and the time scale
// are header-only; the probes need the library tests_support.
#ifndef TAMS_TESTS_SUPPORT_WAIT_H_
#define TAMS_TESTS_SUPPORT_WAIT_H_

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace tests::support {

// The factor of TAMS_TEST_TIME_SCALE (read once per process); 1 when unset or not a positive number.
inline double TimeScale() {
  static const double scale = [] {
    const char* v = std::getenv("TAMS_TEST_TIME_SCALE");
    if (v == nullptr || *v == '\0') return 1.0;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    if (end == v || *end != '\0' || !std::isfinite(d) || d <= 0) return 1.0;
    return d;
  }();
  return scale;
}

// `limit` multiplied by TimeScale().
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) {
  return std::chrono::milliseconds(
      static_cast<std::chrono::milliseconds::rep>(std::ceil(limit.count() * TimeScale())));
}

// Calls `pred` every `every` until it returns true or Scaled(limit) has passed; true when it held.
// The condition is checked once more at the deadline, so a slow last poll is not lost.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(5),
                       std::chrono::microseconds every = std::chrono::milliseconds(1)) {
  const auto end = std::chrono::steady_clock::now() + Scaled(limit);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(every);
  }
  return pred();
}

// Waits until a TCP connection to `host`:`port` (a loopback IPv4 or IPv6 literal) is accepted; the
// probe's connection is closed at once. False after Scaled(limit), and at once for any other host.
bool WaitListening(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10),
                   const std::string& host = "127.0.0.1");

// Waits until a stream connection to the unix socket at `path` is accepted (closed at once).
bool WaitListeningUnix(const std::string& path,
                       std::chrono::milliseconds limit = std::chrono::seconds(10));

// Waits until a socket of `proto` ("tcp" or "udp") is bound to `port` inside the network
// namespace `netns` (one the test made), read from the namespace's listening table: the probe
// takes no connection, so it suits a server that serves one. False after Scaled(limit).
bool WaitListeningInNetns(const std::string& netns, const std::string& proto, uint16_t port,
                          std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tests::support

#endif  // TAMS_TESTS_SUPPORT_WAIT_H_
