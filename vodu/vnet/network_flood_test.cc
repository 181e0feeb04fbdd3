// Bursts from the guest or from local programs do not starve the guest's network: the virtual
// network with the Linux kernel as the guest (a test namespace's TAP relayed to the VM's end of
// the NAT link) under four floods, at the descriptor limit the process runs with (1,024 unless
// started under `prlimit --nofile=N:N`; CMake runs it at 1,024 and at 20,000):
//   - more clients held on one published port than the process has descriptors (a child
//     process holds them);
//   - a SYN flood at 50,000 a second from the guest's own address to one destination;
//   - the same flood from spoofed sources;
//   - a burst of datagrams of 100,000 distinct flows (source and destination ports), at 50,000
//     a second.
// While each holds, the guest's outbound TCP (to a host listener through the host NAT address),
// its DNS (a UDP flow to the host NAT address's port 53, answered on the host's loopback) and a
// second published port each answer within 100 ms; when it ends, the flooded path accepts again.
// No spoofed SYN reaches a host listener. The process runs in a network namespace of its own,
// so every host socket is on a loopback of the test's. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc.h"
#include "tests/guestlink/guest_link.h"
#include "tests/support/wait.h"
#include "vodu/vnet/fdaccount/fdaccount.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/testutil/shell.h"

namespace vodu::vnet {
namespace {

namespace addr = pellitonaddr;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tests::guestlink::GuestLink;
using tests::guestlink::GuestNamespace;
using testutil::Output;

std::string g_skip;
size_t g_limit = 0;

constexpr auto kAnswerWithin = 100ms;
constexpr uint16_t kHostTcpPort = 7100;  // the guest's outbound TCP: 198.19.248.254 -> loopback
constexpr uint16_t kFloodPort = 7101;    // the SYN floods' destination, a host listener
constexpr uint16_t kHeldPort = 6202;     // the published port that the held clients fill
constexpr uint16_t kSecondPort = 6203;   // the second published port
constexpr uint16_t kHeldGuestPort = 5202;
constexpr uint16_t kSecondGuestPort = 5203;
constexpr uint16_t kClientFirstPort = 6204;  // a published port whose guest server closes last
constexpr uint16_t kClientFirstGuestPort = 5204;
constexpr double kSynRate = 50000;
constexpr auto kFloodFor = 5s;

base::UniqueFd Fd(int fd) { return base::UniqueFd(fd); }

// A socket of the guest's namespace: made on a thread that entered it.
base::UniqueFd SocketIn(const std::string& ns, int domain, int type, int proto = 0) {
  int out = -1;
  std::thread([&] {
    base::UniqueFd nsfd(::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC));
    if (!nsfd || setns(nsfd.get(), CLONE_NEWNET) != 0) return;
    out = ::socket(domain, type | SOCK_CLOEXEC, proto);
  }).join();
  return Fd(out);
}

sockaddr_in V4(const char* ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip, &sa.sin_addr);
  return sa;
}

bool WaitFd(int fd, short events, std::chrono::milliseconds within) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(within.count())) == 1;
}

// Connects `fd` to `to` and reads the two bytes "ok"; the time it took, or none.
std::optional<std::chrono::microseconds> ConnectAndReadOk(int fd, const sockaddr_in& to,
                                                          std::chrono::milliseconds within) {
  const auto t0 = Clock::now();
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0 &&
      errno != EINPROGRESS) {
    return std::nullopt;
  }
  std::string got;
  while (got.size() < 2) {
    const auto left =
        within - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    if (left <= 0ms || !WaitFd(fd, POLLIN, left)) return std::nullopt;
    char b[8];
    const ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return std::nullopt;
    got.append(b, n);
  }
  if (got.substr(0, 2) != "ok") return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
}

// Accepts on `ln` and answers every connection with "ok", then closes it: at once, or once the
// client closed its end (`wait_for_eof`), so that the client's side closes first.
class Answerer {
 public:
  explicit Answerer(base::UniqueFd ln, bool wait_for_eof = false) : ln_(std::move(ln)) {
    t_ = std::thread([this, wait_for_eof] {
      std::vector<base::UniqueFd> open;
      std::vector<pollfd> fds;
      while (!stop_) {
        fds.assign(1, pollfd{ln_.get(), POLLIN, 0});
        for (const base::UniqueFd& c : open) fds.push_back(pollfd{c.get(), POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
        for (size_t i = fds.size(); i-- > 1;) {
          if (fds[i].revents == 0) continue;
          char b[16];
          if (::read(fds[i].fd, b, sizeof b) > 0) continue;
          open[i - 1] = std::move(open.back());  // the client's end: close ours
          open.pop_back();
        }
        if ((fds[0].revents & POLLIN) == 0) continue;
        base::UniqueFd c(::accept4(ln_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c) continue;
        accepted_++;
        (void)!::write(c.get(), "ok", 2);
        if (wait_for_eof) open.push_back(std::move(c));
      }
    });
  }
  ~Answerer() {
    stop_ = true;
    t_.join();
  }
  int accepted() const { return accepted_; }

 private:
  base::UniqueFd ln_;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread t_;
};

base::UniqueFd Listen(base::UniqueFd fd, const sockaddr_in& at, int backlog) {
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd.get(), backlog) != 0) {
    return {};
  }
  return fd;
}

// Echoes every datagram on 127.0.0.1:53: the host's resolver as the guest's DNS flows reach it.
class DnsEcho {
 public:
  DnsEcho() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in at = V4("127.0.0.1", 53);
    ok_ = ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    t_ = std::thread([this] {
      while (!stop_) {
        if (!WaitFd(fd_.get(), POLLIN, 50ms)) continue;
        char b[512];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(fd_.get(), b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          (void)::sendto(fd_.get(), b, n, 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    });
  }
  ~DnsEcho() {
    stop_ = true;
    t_.join();
  }
  bool ok() const { return ok_; }

 private:
  base::UniqueFd fd_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

uint16_t Checksum(const void* data, size_t len, uint32_t sum = 0) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i + 1 < len; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (len & 1) sum += p[len - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 packet with a TCP SYN or a UDP datagram (4 bytes of data), checksums filled.
std::vector<uint8_t> Packet(bool tcp, uint32_t src, uint32_t dst, uint16_t sport, uint16_t dport) {
  const size_t l4 = tcp ? sizeof(tcphdr) : sizeof(udphdr) + 4;
  std::vector<uint8_t> p(sizeof(iphdr) + l4);
  auto* ip = reinterpret_cast<iphdr*>(p.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
  ip->tot_len = htons(static_cast<uint16_t>(p.size()));
  ip->saddr = src;
  ip->daddr = dst;
  uint8_t pseudo[12];
  std::memcpy(pseudo, &src, 4);
  std::memcpy(pseudo + 4, &dst, 4);
  pseudo[8] = 0;
  pseudo[9] = ip->protocol;
  pseudo[10] = static_cast<uint8_t>(l4 >> 8);
  pseudo[11] = static_cast<uint8_t>(l4);
  uint32_t sum = 0;
  for (int i = 0; i < 12; i += 2) sum += (pseudo[i] << 8) | pseudo[i + 1];
  uint8_t* l4p = p.data() + sizeof(iphdr);
  if (tcp) {
    auto* t = reinterpret_cast<tcphdr*>(l4p);
    t->source = htons(sport);
    t->dest = htons(dport);
    t->seq = htonl(sport * 7919u);
    t->doff = 5;
    t->syn = 1;
    t->window = htons(64240);
    t->check = htons(Checksum(l4p, l4, sum));
  } else {
    auto* u = reinterpret_cast<udphdr*>(l4p);
    u->source = htons(sport);
    u->dest = htons(dport);
    u->len = htons(static_cast<uint16_t>(l4));
    std::memcpy(l4p + sizeof(udphdr), "scan", 4);
    u->check = htons(Checksum(l4p, l4, sum));
    if (u->check == 0) u->check = 0xffff;
  }
  return p;
}

class NetworkFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    auto ns = GuestNamespace::Create({.mtu = 1500,
                                      .stack_mac = addr::kGatewayMAC,
                                      .guest_mac = addr::kGuestMAC,
                                      .static_neighbours = false});
    if (!ns) GTEST_SKIP() << "cannot make the guest namespace: " << ns.error().message();
    base::Result<Started> st = StartUnixgramPair(1500);
    ASSERT_TRUE(st) << st.error().message();
    net_ = std::move(st->network);
    gl_ = std::make_unique<GuestLink>(std::move(*ns), std::move(st->vm_end));
    const std::string& n = gl_->ns().name();
    // The held clients' connections wait in the guest's accept queue, not in descriptors.
    ASSERT_EQ(gl_->ns().Exec("sysctl -qw net.core.somaxconn=65535"), 0);

    // The guest's outbound TCP reaches this listener through the host NAT address.
    auto host_ln = Listen(Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                          V4("127.0.0.1", kHostTcpPort), 1024);
    ASSERT_TRUE(host_ln.valid());
    host_tcp_ = std::make_unique<Answerer>(std::move(host_ln));
    dns_ = std::make_unique<DnsEcho>();
    ASSERT_TRUE(dns_->ok());
    // The published ports' guest servers: the first never accepts (its clients are held in the
    // kernel's queue), the second answers.
    held_guest_ = Listen(SocketIn(n, AF_INET, SOCK_STREAM), V4("0.0.0.0", kHeldGuestPort), 65535);
    ASSERT_TRUE(held_guest_.valid());
    auto second_ln =
        Listen(SocketIn(n, AF_INET, SOCK_STREAM), V4("0.0.0.0", kSecondGuestPort), 1024);
    ASSERT_TRUE(second_ln.valid());
    second_guest_ = std::make_unique<Answerer>(std::move(second_ln));
    auto client_first_ln =
        Listen(SocketIn(n, AF_INET, SOCK_STREAM), V4("0.0.0.0", kClientFirstGuestPort), 1024);
    ASSERT_TRUE(client_first_ln.valid());
    client_first_guest_ = std::make_unique<Answerer>(std::move(client_first_ln), true);
    for (auto [host, guest] : {std::pair{kHeldPort, kHeldGuestPort},
                               {kSecondPort, kSecondGuestPort},
                               {kClientFirstPort, kClientFirstGuestPort}}) {
      auto f = net_->Forwards().StartForward({.Host = "tcp:127.0.0.1:" + std::to_string(host),
                                              .Guest = "tcp:" + std::to_string(guest)});
      ASSERT_TRUE(f) << f.error().message();
    }
    // Every path answers before any flood (this also resolves the gateway's link address).
    for (int i = 0; i < 50 && !OutboundTcp(); i++) std::this_thread::sleep_for(100ms);
    ExpectEverythingAnswers("before the flood");
  }
  void TearDown() override {
    if (net_) net_->Close();
    second_guest_.reset();
    client_first_guest_.reset();
    host_tcp_.reset();
    dns_.reset();
    gl_.reset();
    net_.reset();
  }

  const std::string& ns() const { return gl_->ns().name(); }

  std::optional<std::chrono::microseconds> OutboundTcp() {
    base::UniqueFd fd = SocketIn(ns(), AF_INET, SOCK_STREAM);
    return ConnectAndReadOk(fd.get(), V4(addr::kHostNatIP4, kHostTcpPort), 1000ms);
  }
  std::optional<std::chrono::microseconds> SecondForward() {
    base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return ConnectAndReadOk(fd.get(), V4("127.0.0.1", kSecondPort), 1000ms);
  }
  std::optional<std::chrono::microseconds> Dns() {
    base::UniqueFd fd = SocketIn(ns(), AF_INET, SOCK_DGRAM);
    const sockaddr_in to = V4(addr::kHostNatIP4, 53);
    const auto t0 = Clock::now();
    if (::sendto(fd.get(), "query", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 5) {
      return std::nullopt;
    }
    if (!WaitFd(fd.get(), POLLIN, 1000ms)) return std::nullopt;
    char b[16];
    if (::recv(fd.get(), b, sizeof b, 0) != 5 || std::memcmp(b, "query", 5) != 0) {
      return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
  }

  // Each path answers within kAnswerWithin. A path gets three tries: a probe whose first segment
  // the test's own link relay lost under the flood (the guest's kernel retries after 1 s) does
  // not count, a path that the network starves fails all three.
  void ExpectEverythingAnswers(const std::string& when) {
    SCOPED_TRACE(when);
    // The tolerance of a slow host (tests/support/wait.h); 100 ms when unscaled.
    const std::chrono::microseconds answer_within = tests::support::Scaled(kAnswerWithin);
    for (auto [name, probe] :
         {std::pair<const char*, std::optional<std::chrono::microseconds> (NetworkFloodTest::*)()>{
              "outbound TCP", &NetworkFloodTest::OutboundTcp},
          {"DNS", &NetworkFloodTest::Dns},
          {"second forward", &NetworkFloodTest::SecondForward}}) {
      SCOPED_TRACE(name);
      std::string tries;
      std::optional<std::chrono::microseconds> best;
      for (int i = 0; i < 3 && !(best && *best < answer_within); i++) {
        const auto t = (this->*probe)();
        tries += t ? " " + std::to_string(t->count()) + " us" : " none";
        if (t && (!best || *t < *best)) best = t;
      }
      ASSERT_TRUE(best.has_value()) << "no answer within 1 s in three tries";
      EXPECT_LT(*best, answer_within) << "tries:" << tries;
      std::printf("[ figure ] %s: %s answered in%s\n", when.c_str(), name, tries.c_str());
    }
  }

  // Sends `packets` from the guest's namespace through a raw socket at kSynRate a second for
  // kFloodFor (all at once when `burst`), probing every path meanwhile.
  // kChurn connections through the forward of `host_port` while the guest's own connect; the
  // process's resident size 15 s after, against `rss_before` (KiB).
  void Churn(uint16_t host_port, size_t rss_before);

  void FloodWhileProbing(const std::vector<std::vector<uint8_t>>& packets, bool burst,
                         const std::string& what) {
    base::UniqueFd raw = SocketIn(ns(), AF_INET, SOCK_RAW, IPPROTO_RAW);
    ASSERT_TRUE(raw.valid());
    const int sndbuf = 8 << 20;
    ::setsockopt(raw.get(), SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
    std::atomic<bool> done{false};
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
      const auto t0 = Clock::now();
      size_t i = 0;
      while (i < packets.size()) {
        const size_t due =
            burst ? packets.size()
                  : static_cast<size_t>(std::chrono::duration<double>(Clock::now() - t0).count() *
                                        kSynRate);
        for (; i < packets.size() && i < due; i++) {
          const auto* ip = reinterpret_cast<const iphdr*>(packets[i].data());
          sockaddr_in to{};
          to.sin_family = AF_INET;
          to.sin_addr.s_addr = ip->daddr;
          while (::sendto(raw.get(), packets[i].data(), packets[i].size(), 0,
                          reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 &&
                 errno == ENOBUFS) {
            std::this_thread::sleep_for(100us);
          }
          sent++;
        }
        std::this_thread::sleep_for(1ms);
      }
      done = true;
    });
    std::this_thread::sleep_for(burst ? 200ms : 500ms);
    ExpectEverythingAnswers("during " + what);
    if (!burst) {
      EXPECT_FALSE(done.load()) << "the flood ended before the probes";
      std::this_thread::sleep_for(1s);
      ExpectEverythingAnswers("later during " + what);
    }
    sender.join();
    std::printf("[ figure ] %s: %zu packets sent\n", what.c_str(), sent.load());
  }

  std::unique_ptr<Network> net_;
  std::unique_ptr<GuestLink> gl_;
  std::unique_ptr<Answerer> host_tcp_;
  std::unique_ptr<Answerer> second_guest_;
  std::unique_ptr<Answerer> client_first_guest_;
  std::unique_ptr<DnsEcho> dns_;
  base::UniqueFd held_guest_;
};

// In a child just forked from this process: closes every descriptor but the standard streams and
// those in `keep`. A fork copies all of them, also a connection that one of this process's threads
// had open at that moment (a guest server's accepted client between its answer and its close):
// the child would keep that connection open for as long as it lives, and the relay of its forward
// would wait for the guest's end of it for ever.
void CloseInheritedExcept(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 3;
  for (const int fd : keep) {
    const auto u = static_cast<unsigned>(fd);
    if (u > from) ::close_range(from, u - 1, 0);
    from = std::max(from, u + 1);
  }
  ::close_range(from, ~0U, 0);
}

// The inodes of the sockets that the process `pid` has open ("self" for this one).
std::vector<std::string> SocketInodes(const std::string& pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.rfind("socket:", 0) == 0) out.push_back(target);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// How many of this process's sockets the process `pid` holds as well.
size_t SocketsSharedWith(pid_t pid) {
  const std::vector<std::string> mine = SocketInodes("self");
  const std::vector<std::string> its = SocketInodes(std::to_string(pid));
  std::vector<std::string> both;
  std::set_intersection(mine.begin(), mine.end(), its.begin(), its.end(), std::back_inserter(both));
  return both.size();
}

// A child process in the guest's namespace serves `port` as a program that holds its clients
// would: it accepts every connection, reads what comes and closes a connection once its client
// has closed. Its descriptors are its own, not the network's process's. The constructor returns
// once the child listens (or has failed).
class GuestServer {
 public:
  GuestServer(const std::string& ns, uint16_t port, size_t max) {
    int p[2], ready[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      ::close(p[0]);
      ::close(p[1]);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      CloseInheritedExcept({p[0], ready[1]});
      rlimit rl{max + 64, max + 64};
      (void)::setrlimit(RLIMIT_NOFILE, &rl);
      const int nsfd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY);
      if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) ::_exit(1);
      base::UniqueFd ln =
          Listen(Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0)), V4("0.0.0.0", port), 65535);
      const int ep = ::epoll_create1(0);
      if (!ln || ep < 0) ::_exit(1);
      epoll_event ev{.events = EPOLLIN, .data = {.fd = ln.get()}};
      ::epoll_ctl(ep, EPOLL_CTL_ADD, ln.get(), &ev);
      ev.data.fd = p[0];
      ::epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev);
      (void)!::write(ready[1], "r", 1);
      ::close(ready[1]);
      for (;;) {
        epoll_event evs[256];
        const int n = ::epoll_wait(ep, evs, 256, -1);
        for (int i = 0; i < n; i++) {
          const int fd = evs[i].data.fd;
          if (fd == p[0]) ::_exit(0);
          if (fd == ln.get()) {
            for (;;) {
              const int c = ::accept4(ln.get(), nullptr, nullptr, SOCK_NONBLOCK);
              if (c < 0) break;
              epoll_event cev{.events = EPOLLIN | EPOLLRDHUP, .data = {.fd = c}};
              ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
            }
            continue;
          }
          char b[4096];
          const ssize_t r = ::read(fd, b, sizeof b);
          if (r == 0 || (r < 0 && errno != EAGAIN)) ::close(fd);
        }
      }
    }
    ::close(p[0]);
    ::close(ready[1]);
    stop_ = Fd(p[1]);
    base::UniqueFd r(ready[0]);
    char b = 0;
    listening_ = pid_ > 0 &&
                 WaitFd(r.get(), POLLIN, tests::support::Scaled(std::chrono::milliseconds(10s))) &&
                 ::read(r.get(), &b, 1) == 1;
  }
  ~GuestServer() {
    if (pid_ <= 0) return;
    stop_.reset();
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool started() const { return pid_ > 0 && listening_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool listening_ = false;
  base::UniqueFd stop_;
};

// A child process holds `n` connections to 127.0.0.1:port (with a descriptor limit of its own)
// until `Release`.
class HeldClients {
 public:
  HeldClients(uint16_t port, size_t n) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      CloseInheritedExcept({p[0]});
      rlimit rl{n + 64, n + 64};
      (void)::setrlimit(RLIMIT_NOFILE, &rl);
      const sockaddr_in to = V4("127.0.0.1", port);
      for (size_t i = 0; i < n; i++) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        (void)::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      char b;
      (void)!::read(p[0], &b, 1);  // until the parent lets go
      ::_exit(0);
    }
    ::close(p[0]);
    release_ = Fd(p[1]);
  }
  ~HeldClients() { Release(); }
  void Release() {
    if (pid_ <= 0) return;
    release_.reset();
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  base::UniqueFd release_;
};

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

TEST_F(NetworkFloodTest, MoreHeldClientsOnOneForwardThanDescriptors) {
  const fdaccount::Ceilings& c = fdaccount::Account::Process().ceilings();
  ASSERT_EQ(c.limit, g_limit);
  held_guest_.reset();
  GuestServer server(ns(), kHeldGuestPort, g_limit + 1000);
  ASSERT_TRUE(server.started());
  // It holds none of this process's sockets (a guest connection among them would never end).
  EXPECT_EQ(SocketsSharedWith(server.pid()), 0u);
  // The probes' connections through the second forward have ended (else its share is smaller;
  // a probe that gave up may leave its guest dial for the dial's 30 s, and a loaded machine
  // takes longer still to end it).
  for (int i = 0; i < 1800 && fdaccount::Account::Process().InboundHeld() > 0; i++) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(fdaccount::Account::Process().InboundHeld(), 0u);
  std::this_thread::sleep_for(300ms);
  HeldClients clients(kHeldPort, g_limit + 1000);
  ASSERT_TRUE(clients.started());
  // The forward fills its share (half of the inbound ceiling, the only busy forward) and stops.
  const size_t share = c.inbound / 2;
  size_t held = 0;
  for (int i = 0; i < 300 && (held = fdaccount::Account::Process().InboundHeld()) < share; i++) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(held, share) << "inbound ceiling " << c.inbound;
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fdaccount::Account::Process().InboundHeld(), share) << "it went on accepting";
  const size_t open = OpenDescriptors();
  std::printf("[ figure ] limit %zu: forward holds %zu clients, process has %zu descriptors open\n",
              g_limit, share, open);
  EXPECT_LT(open + c.reserve, g_limit);
  ExpectEverythingAnswers("held clients");
  // When they go, the forward accepts again.
  clients.Release();
  for (int i = 0; i < 300 && fdaccount::Account::Process().InboundHeld() > 0; i++) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(fdaccount::Account::Process().InboundHeld(), 0u);
  base::UniqueFd again(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in to = V4("127.0.0.1", kHeldPort);
  ASSERT_EQ(::connect(again.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  size_t now = 0;
  for (int i = 0; i < 50 && (now = fdaccount::Account::Process().InboundHeld()) == 0; i++) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(now, 1u) << "the forward did not take a new client after the burst";
  ExpectEverythingAnswers("after the held clients");
}

std::vector<std::vector<uint8_t>> Syns(bool spoofed, size_t n) {
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> out;
  uint32_t guest, dst;
  inet_pton(AF_INET, addr::kGuestIP4, &guest);
  inet_pton(AF_INET, addr::kHostNatIP4, &dst);
  for (size_t i = 0; i < n; i++) {
    uint32_t src = guest;
    if (spoofed) {
      // 100.64.0.0/10 (shared address space) and anything else that is not the guest's.
      src = (i % 2 == 0) ? htonl(0x64400000u | (rng() & 0x003fffffu)) : htonl(rng() | 0x01000000u);
      if (src == guest) src ^= htonl(1);
    }
    out.push_back(Packet(true, src, dst, static_cast<uint16_t>(1024 + i % 64000), kFloodPort));
  }
  return out;
}

class SynFloodTest : public NetworkFloodTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SynFloodTest, GuestKeepsItsNetworkAndSpoofedSynsReachNoListener) {
  const bool spoofed = GetParam();
  auto ln = Listen(Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                   V4("127.0.0.1", kFloodPort), 4096);
  ASSERT_TRUE(ln.valid());
  Answerer target(std::move(ln));
  const tcpfwd::TcpForwarderStats before = net_->TcpStats();
  const size_t n = static_cast<size_t>(kSynRate * std::chrono::duration<double>(kFloodFor).count());
  FloodWhileProbing(Syns(spoofed, n), false, spoofed ? "spoofed SYN flood" : "SYN flood");
  std::this_thread::sleep_for(500ms);
  const tcpfwd::TcpForwarderStats after = net_->TcpStats();
  std::printf(
      "[ figure ] %s: requests %lu dials %lu rate-limited %lu over a count %lu spoofed "
      "%lu, host listener accepted %d\n",
      spoofed ? "spoofed" : "one source",
      static_cast<unsigned long>(after.requests - before.requests),
      static_cast<unsigned long>(after.dials - before.dials),
      static_cast<unsigned long>(after.rate_limited - before.rate_limited),
      static_cast<unsigned long>(after.dropped - before.dropped),
      static_cast<unsigned long>(after.spoofed - before.spoofed), target.accepted());
  if (spoofed) {
    EXPECT_EQ(target.accepted(), 0) << "a spoofed SYN reached the host listener";
    // A loaded host's stack may still be working through the flood's last SYNs.
    (void)tests::support::Eventually(
        [&] { return net_->TcpStats().spoofed - before.spoofed >= n * 9 / 10; }, 5s, 10ms);
    EXPECT_GE(net_->TcpStats().spoofed - before.spoofed, n * 9 / 10);
  } else {
    // The destination's rate bound: its burst and its rate over the flood, with a second of
    // slack for the probes' timing.
    const double bound =
        tcpfwd::kDialBurstPerDst +
        tcpfwd::kDialsPerDstPerSecond * (std::chrono::duration<double>(kFloodFor).count() + 1);
    EXPECT_LE(after.dials - before.dials, static_cast<uint64_t>(bound));
    EXPECT_GT(after.rate_limited - before.rate_limited + after.dropped - before.dropped, 0u);
  }
  ExpectEverythingAnswers("after the SYN flood");
  // The flooded destination itself accepts again.
  base::UniqueFd fd = SocketIn(ns(), AF_INET, SOCK_STREAM);
  const int before_accepts = target.accepted();
  std::optional<std::chrono::microseconds> t;
  for (int i = 0; i < 20 && !t; i++) {
    fd = SocketIn(ns(), AF_INET, SOCK_STREAM);
    t = ConnectAndReadOk(fd.get(), V4(addr::kHostNatIP4, kFloodPort), 1000ms);
  }
  EXPECT_TRUE(t.has_value()) << "the flooded destination does not accept again";
  EXPECT_GT(target.accepted(), before_accepts);
}

INSTANTIATE_TEST_SUITE_P(Sources, SynFloodTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Spoofed" : "OneSource"; });

// What a guest connection whose handshake never completes costs while it waits: 5,000 SYNs from
// the guest's address to eight ports of the host, whose answers the guest's kernel never takes up
// (its resets are dropped), each dial reaching a host listener that holds it in its backlog. The
// allocator's bytes in use, at their highest, over the records that the bounds let in. A burst
// of as many SYNs whose answers the guest's kernel still resets goes first: the stack's pools of
// packets and segments grow to a burst's size once (that growth is printed too), and what the
// second burst adds is the records alone.
TEST_F(NetworkFloodTest, HalfOpenSynsCostASmallRecordEach) {
  constexpr int kPorts = 8;
  constexpr uint16_t kFirstPort = 7110;
  constexpr size_t kSyns = 5000;
  std::vector<base::UniqueFd> listeners;
  for (int i = 0; i < kPorts; i++) {
    listeners.push_back(Listen(Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
                               V4("127.0.0.1", static_cast<uint16_t>(kFirstPort + i)), 4096));
    ASSERT_TRUE(listeners.back().valid());
  }
  uint32_t guest, dst;
  inet_pton(AF_INET, addr::kGuestIP4, &guest);
  inet_pton(AF_INET, addr::kHostNatIP4, &dst);
  std::vector<std::vector<uint8_t>> warm, syns;
  for (size_t i = 0; i < kSyns; i++) {
    warm.push_back(Packet(true, guest, dst, static_cast<uint16_t>(30000 + i),
                          static_cast<uint16_t>(kFirstPort + i % kPorts)));
    syns.push_back(Packet(true, guest, dst, static_cast<uint16_t>(20000 + i),
                          static_cast<uint16_t>(kFirstPort + i % kPorts)));
  }
  base::UniqueFd raw = SocketIn(ns(), AF_INET, SOCK_RAW, IPPROTO_RAW);
  ASSERT_TRUE(raw.valid());
  const int sndbuf = 8 << 20;
  ::setsockopt(raw.get(), SOL_SOCKET, SO_SNDBUFFORCE, &sndbuf, sizeof sndbuf);
  // Sends at 10,000 a second (below the destinations' rate bound, so that the count bounds
  // decide) and 1 s more; the highest figure of the allocator meanwhile.
  auto flood = [&](const std::vector<std::vector<uint8_t>>& packets) {
    size_t peak = base::AllocatedBytes();
    const auto t0 = Clock::now();
    for (size_t i = 0; i < packets.size();) {
      const size_t due =
          static_cast<size_t>(std::chrono::duration<double>(Clock::now() - t0).count() * 10000);
      for (; i < packets.size() && i < due; i++) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = dst;
        while (::sendto(raw.get(), packets[i].data(), packets[i].size(), 0,
                        reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 &&
               errno == ENOBUFS) {
          std::this_thread::sleep_for(100us);
        }
      }
      peak = std::max(peak, base::AllocatedBytes());
      std::this_thread::sleep_for(1ms);
    }
    for (int i = 0; i < 20; i++) {
      peak = std::max(peak, base::AllocatedBytes());
      std::this_thread::sleep_for(50ms);
    }
    return peak;
  };
  std::this_thread::sleep_for(300ms);
  const size_t cold = base::AllocatedBytes();
  const tcpfwd::TcpForwarderStats sw = net_->TcpStats();
  const size_t warm_peak = flood(warm);
  // Its handshakes end with the guest's resets.
  (void)tests::support::Eventually(
      [&] {
        const tcpfwd::TcpForwarderStats now = net_->TcpStats();
        return now.handshake_failed - sw.handshake_failed >= now.dials - sw.dials;
      },
      5s, 50ms);
  const tcpfwd::TcpForwarderStats st0 = net_->TcpStats();
  // (A loaded machine's loops may fall behind the burst, and the count bounds drop the rest.)
  ASSERT_GE(st0.dials - sw.dials, kSyns / 4) << "the first burst made too few dials";
  ASSERT_EQ(st0.handshake_failed - sw.handshake_failed, st0.dials - sw.dials)
      << "the first burst's handshakes did not all end";
  ASSERT_EQ(gl_->ns().Exec("iptables -A OUTPUT -p tcp --tcp-flags RST RST -j DROP"), 0)
      << "iptables is needed to hold the handshakes open";
  const size_t before = base::AllocatedBytes();
  const size_t peak = flood(syns);
  const size_t settled = base::AllocatedBytes();
  const tcpfwd::TcpForwarderStats st1 = net_->TcpStats();
  const uint64_t dials = st1.dials - st0.dials;
  const uint64_t failed = (st1.dial_failed - st0.dial_failed) + (st1.refused - st0.refused) +
                          (st1.handshake_failed - st0.handshake_failed);
  const uint64_t held = dials - failed;
  const size_t grown = peak > before ? peak - before : 0;
  std::printf(
      "[ figure ] half-open: a burst of %zu SYNs whose answers are reset +%zu KiB in use at its "
      "highest; then %zu "
      "SYNs, %lu dials (%lu failed), %lu connected, %lu rate-limited, %lu over a count; peak "
      "+%zu KiB in use (+%zu KiB once the SYNs ended), %zu bytes per half-open connection\n",
      kSyns, warm_peak > cold ? (warm_peak - cold) >> 10 : 0, kSyns,
      static_cast<unsigned long>(dials), static_cast<unsigned long>(failed),
      static_cast<unsigned long>(st1.connections - st0.connections),
      static_cast<unsigned long>(st1.rate_limited - st0.rate_limited),
      static_cast<unsigned long>(st1.dropped - st0.dropped), grown >> 10,
      settled > before ? (settled - before) >> 10 : 0, held > 0 ? grown / held : 0);
  EXPECT_EQ(st1.connections - st0.connections, 0u) << "a handshake completed";
  // The dial bounds let in as many as they allow of one source; each holds a host connection.
  const size_t max_dials = fdaccount::Account::Process().ceilings().dials;
  ASSERT_GE(held, std::min<size_t>(max_dials / 2, kSyns) * 9 / 10);
  EXPECT_LE(grown, size_t{5} << 20) << "5,000 half-open SYNs took more than 5 MiB";
  // A record of the forwarder and the NAT's dial state, no endpoint of the stack: about 940 bytes
  // in allocations, 1.1 to 1.5 KiB in this figure (the pools still grow a little); with an
  // endpoint a half-open connection took 4.9 KiB. Below a few hundred records (a low descriptor
  // limit) the tables' own growth outweighs them.
  if (held >= 500) {
    EXPECT_LE(grown / held, 2048u) << "a half-open connection costs more than 2 KiB";
  }
  // Both bursts together, the pools' growth included: at most 1 KiB for each SYN of one burst.
  EXPECT_LE(peak > cold ? peak - cold : 0, kSyns * 1024) << "the two bursts took more";
}

TEST_F(NetworkFloodTest, BurstOf100000UdpSourcePorts) {
  uint32_t guest, dst;
  inet_pton(AF_INET, addr::kGuestIP4, &guest);
  inet_pton(AF_INET, addr::kHostNatIP4, &dst);
  std::vector<std::vector<uint8_t>> packets;
  for (size_t i = 0; i < 100000; i++) {
    // Distinct flows: 50,000 source ports, each to two destination ports (none is 53).
    packets.push_back(Packet(false, guest, dst, static_cast<uint16_t>(10000 + i / 2),
                             static_cast<uint16_t>(20000 + i % 2)));
  }
  // At the SYN floods' rate: 2 s of new flows.
  FloodWhileProbing(packets, false, "UDP burst");
  const udpfwd::Stats st = net_->UdpStats();
  std::printf(
      "[ figure ] UDP burst: flows started %lu rate-limited %lu evicted %lu refused %lu open %lu\n",
      static_cast<unsigned long>(st.flows_started),
      static_cast<unsigned long>(st.flows_rate_limited),
      static_cast<unsigned long>(st.flows_evicted), static_cast<unsigned long>(st.flows_refused),
      static_cast<unsigned long>(st.flows_open));
  // New flows beyond the rate bound are dropped at once; the DNS probes were not.
  EXPECT_GT(st.flows_rate_limited, 0u);
  EXPECT_LE(st.flows_open, fdaccount::Account::Process().ceilings().udp_flows + 64);
  EXPECT_GT(st.flows_evicted, 0u);
  std::this_thread::sleep_for(1s);
  ExpectEverythingAnswers("after the UDP burst");
}

// The resident memory of this process (VmRSS), in KiB.
size_t RssKib() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  size_t kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// A local program that opens and closes connections on a published port as fast as it can (a
// test suite against a container, a health check in a loop) shares the network's loops with the
// guest: kChurn connections through one forward, and meanwhile every new connection of the
// guest's own answers within 100 ms (a probe every 50 ms, each with the three tries above); what
// the churn took is handed back: 15 s after its end the process is resident in at most twice
// what it was before. Both close orders: the guest's server first (the guest keeps TIME-WAIT),
// and the local client first (the network keeps it, for every one of the connections).
TEST_F(NetworkFloodTest, ChurnOnAForwardLeavesTheGuestItsConnections) {
  base::ReturnFreedMemoryEagerly();  // the service's allocator policy
  // Room for the churn's ports: each connection leaves a TIME-WAIT on loopback.
  ASSERT_EQ(std::system("sysctl -qw net.ipv4.ip_local_port_range='1024 65535' "
                        "net.ipv4.tcp_tw_reuse=1"),
            0);
  // Both churns are held to the size before the first.
  const size_t rss_before = RssKib();
  for (auto [name, port] : {std::pair{"the guest closes first", kSecondPort},
                            {"the client closes first", kClientFirstPort}}) {
    SCOPED_TRACE(name);
    std::printf("[ figure ] churn, %s\n", name);
    Churn(port, rss_before);
  }
}

void NetworkFloodTest::Churn(uint16_t host_port, size_t rss_before) {
  constexpr size_t kChurn = 100000;
  constexpr int kClients = 4;
  std::atomic<size_t> started{0}, answered{0}, failed{0};
  std::atomic<bool> stop{false};
  const sockaddr_in to = V4("127.0.0.1", host_port);
  std::vector<std::thread> clients;
  const auto t0 = Clock::now();
  for (int i = 0; i < kClients; i++) {
    clients.emplace_back([&] {
      while (!stop && started++ < kChurn) {
        base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd && ConnectAndReadOk(fd.get(), to, 2000ms)) {
          answered++;
        } else {
          failed++;
        }
      }
    });
  }
  // The guest's own connections while the churn lasts.
  const std::chrono::microseconds answer_within = tests::support::Scaled(kAnswerWithin);
  size_t probes = 0, slow = 0;
  std::chrono::microseconds worst{0};
  std::string slow_tries;
  const auto give_up = t0 + tests::support::Scaled(std::chrono::milliseconds(180s));
  while (answered + failed < kChurn && Clock::now() < give_up) {
    std::optional<std::chrono::microseconds> best;
    std::string tries;
    for (int i = 0; i < 3 && !(best && *best < answer_within); i++) {
      const auto t = OutboundTcp();
      tries += t ? " " + std::to_string(t->count()) + " us" : " none";
      if (t && (!best || *t < *best)) best = t;
    }
    probes++;
    if (!best || *best >= answer_within) {
      slow++;
      if (slow_tries.size() < 400) slow_tries += " [" + tries + " ]";
    } else {
      worst = std::max(worst, *best);
    }
    std::this_thread::sleep_for(50ms);
  }
  stop = true;
  for (std::thread& t : clients) t.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "[ figure ] churn: %zu connections answered, %zu failed in %.1f s; %zu guest probes, %zu "
      "slow, the slowest of the others %ld us\n",
      answered.load(), failed.load(), secs, probes, slow, static_cast<long>(worst.count()));
  EXPECT_EQ(answered + failed, kChurn) << "the churn did not end in time";
  EXPECT_EQ(failed.load(), 0u);
  EXPECT_GE(probes, 10u);
  EXPECT_EQ(slow, 0u) << "guest connections that took 100 ms or more:" << slow_tries;
  std::this_thread::sleep_for(15s);
  const size_t rss_after = RssKib();
  std::printf("[ figure ] churn: resident %zu KiB before, %zu KiB 15 s after\n", rss_before,
              rss_after);
  EXPECT_LE(rss_after, 2 * rss_before);
  ExpectEverythingAnswers("after the churn");
}

}  // namespace
}  // namespace vodu::vnet

// The host sockets must reach only the test's namespaces, and port 53 of loopback must be the
// test's: the whole process moves to a network namespace of its own before any thread starts.
// The descriptor limit: TAMS_TEST_NOFILE when set; else the caller's when soft and hard are one
// figure up to 100,000 (prlimit --nofile=N:N); else 1,024.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using vodu::vnet::g_skip;
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  if (const char* want = std::getenv("TAMS_TEST_NOFILE"); want != nullptr) {
    rl.rlim_cur = rl.rlim_max = std::strtoul(want, nullptr, 10);
    setrlimit(RLIMIT_NOFILE, &rl);
  } else if (rl.rlim_cur != rl.rlim_max || rl.rlim_cur > 100000) {
    rl.rlim_cur = rl.rlim_max = 1024;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  getrlimit(RLIMIT_NOFILE, &rl);
  vodu::vnet::g_limit = rl.rlim_cur;
  std::printf("[ figure ] descriptor limit %zu\n", vodu::vnet::g_limit);
  if (geteuid() != 0) {
    g_skip = "needs root for network namespaces";
  } else if (unshare(CLONE_NEWNET) != 0) {
    g_skip = "cannot make a network namespace";
  } else if (std::system("ip link set lo up") != 0) {
    g_skip = "cannot bring up loopback";
  }
  signal(SIGPIPE, SIG_IGN);
  return RUN_ALL_TESTS();
}
