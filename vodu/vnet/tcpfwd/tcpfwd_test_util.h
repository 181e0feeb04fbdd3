// Test helpers of the TCP forwarding: network namespaces the test makes and enters on a helper
// thread, blocking socket helpers, and an ICMP destination-unreachable injector over the stack
// (the stand-in for the ICMP forwarder's). Test code only.
#ifndef TAMS_VODU_VNET_TCPFWD_TCPFWD_TEST_UTIL_H_
#define TAMS_VODU_VNET_TCPFWD_TCPFWD_TEST_UTIL_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "pkg/tcpip/header/checksum.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "pkg/tcpip/stack/route.h"
#include "pkg/tcpip/stack/stack.h"
#include "tests/support/wait.h"

namespace vodu::vnet::tcpfwd::testing {

inline int Sh(const std::string& cmd) { return std::system(cmd.c_str()); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A network namespace of the test's own, deleted (with what runs in it) on destruction.
class TestNetns {
 public:
  explicit TestNetns(const std::string& tag) : name_("tf" + tag + "-" + std::to_string(getpid())) {
    ok_ = Sh("ip netns add " + name_ + " && ip -n " + name_ + " link set lo up") == 0;
  }
  ~TestNetns() {
    Sh("ip netns pids " + name_ + " 2>/dev/null | xargs -r kill -9");
    Sh("ip netns del " + name_ + " 2>/dev/null");
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  int Ip(const std::string& args) const { return Sh("ip -n " + name_ + " " + args); }
  int Exec(const std::string& cmd) const { return Sh("ip netns exec " + name_ + " " + cmd); }

  // Runs `fn` on a new thread inside the namespace (threads it starts stay there) and waits.
  bool Run(const std::function<void()>& fn) const {
    bool entered = false;
    std::thread t([&] {
      base::UniqueFd fd(open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd.valid() || setns(fd.get(), CLONE_NEWNET) != 0) return;
      entered = true;
      fn();
    });
    t.join();
    return entered;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// A poll timeout of `ms` milliseconds stretched by the tests' time factor (tests/support/wait.h),
// so that a loaded or sanitizer-slowed host gives a peer more time to answer.
inline int ScaledMs(int ms) {
  return static_cast<int>(tests::support::Scaled(std::chrono::milliseconds(ms)).count());
}

inline sockaddr_storage SockAddr(const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  }
  return ss;
}

inline socklen_t SockLen(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A blocking TCP listener on `ip` with port `port` (0: any) in the calling thread's namespace.
inline base::UniqueFd ListenOn(const std::string& ip, uint16_t port, uint16_t* chosen) {
  sockaddr_storage ss = SockAddr(ip, port);
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6) setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), SockLen(ss)) != 0 ||
      ::listen(fd.get(), 1024) != 0) {
    return base::UniqueFd();
  }
  socklen_t len = sizeof ss;
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  if (chosen != nullptr) {
    *chosen = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  return fd;
}

// Accepts one connection on `lfd` within `ms` milliseconds (scaled by the tests' time factor).
inline base::UniqueFd AcceptWithin(int lfd, int ms) {
  pollfd p{lfd, POLLIN, 0};
  if (poll(&p, 1, ScaledMs(ms)) != 1) return base::UniqueFd();
  return base::UniqueFd(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
}

inline base::UniqueFd ConnectTo(const std::string& ip, uint16_t port) {
  sockaddr_storage ss = SockAddr(ip, port);
  base::UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), SockLen(ss)) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// Reads until end of stream or `ms` (scaled) without data; returns the bytes and whether it ended.
inline std::pair<std::string, bool> ReadToEnd(int fd, int ms) {
  std::string out;
  char buf[65536];
  const int limit = ScaledMs(ms);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, limit) != 1) return {out, false};
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return {out, true};
    if (n < 0) return {out, false};
    out.append(buf, static_cast<size_t>(n));
  }
}

inline bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

inline std::string Pattern(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

// An ICMPv4 destination unreachable for `pkt` (the guest's packet, network header first) from
// `gateway` to the packet's own source, quoting 68 bytes, written into the stack.
inline base::Status InjectUnreachable4(pkg::tcpip::stack::Stack* s,
                                       const pkg::tcpip::Address& gateway,
                                       pkg::tcpip::stack::PacketBuffer* pkt, uint8_t code) {
  namespace tcpip = pkg::tcpip;
  std::vector<uint8_t> quote;
  for (auto part : {pkt->NetworkHeader().Slice(), pkt->TransportHeader().Slice()}) {
    quote.insert(quote.end(), part.begin(), part.end());
  }
  if (quote.size() < 20) return base::Error(base::ErrorKind::kInvalidArgument, "no header");
  if (quote.size() > 68) quote.resize(68);
  const tcpip::Address src = tcpip::AddrFrom4Slice(std::span<const uint8_t>(&quote[12], 4));
  std::vector<uint8_t> p(28 + quote.size(), 0);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 1;
  std::memcpy(&p[12], gateway.AsSlice().data(), 4);
  std::memcpy(&p[16], src.AsSlice().data(), 4);
  auto csum = [](const uint8_t* d, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += (uint32_t{d[i]} << 8) | d[i + 1];
    if (n & 1) sum += uint32_t{d[n - 1]} << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
  };
  const uint16_t ih = csum(p.data(), 20);
  p[10] = static_cast<uint8_t>(ih >> 8);
  p[11] = static_cast<uint8_t>(ih);
  p[20] = 3;
  p[21] = code;
  std::memcpy(&p[28], quote.data(), quote.size());
  const uint16_t ic = csum(&p[20], p.size() - 20);
  p[22] = static_cast<uint8_t>(ic >> 8);
  p[23] = static_cast<uint8_t>(ic);
  tcpip::ErrorOr<std::shared_ptr<tcpip::stack::Route>> found =
      s->FindRoute(1, gateway, src, tcpip::header::IPv4ProtocolNumber, false);
  if (!found) {
    return base::Error(base::ErrorKind::kUnavailable, std::string(found.error().String()));
  }
  std::shared_ptr<tcpip::stack::Route> route = std::move(*found);
  tcpip::stack::PacketBuffer* out = tcpip::stack::NewPacketBuffer(
      {.ReserveHeaderBytes = static_cast<int>(route->MaxHeaderLength()),
       .Payload = pkg::buffer::Buffer::MakeWithData(p)});
  const tcpip::Error werr = route->WriteHeaderIncludedPacket(out);
  out->DecRef();
  if (werr) return base::Error(base::ErrorKind::kIo, std::string(werr.String()));
  return base::Ok();
}

}  // namespace vodu::vnet::tcpfwd::testing

#endif  // TAMS_VODU_VNET_TCPFWD_TCPFWD_TEST_UTIL_H_
