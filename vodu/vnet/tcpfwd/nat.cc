#include "vodu/vnet/tcpfwd/nat.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <unordered_map>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "vodu/vnet/fdaccount/fdaccount.h"
#include "vodu/vnet/netutil/netutil.h"
#include "vodu/vnet/relay/pump.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/tcpiperr/tcpiperr.h"

namespace vodu::vnet::tcpfwd {

namespace tcpip = pkg::tcpip;
namespace tcp = pkg::tcpip::transport::tcp;
namespace waiter = pkg::waiter;

namespace {

constexpr size_t kDefaultBound = 65535;
// How the rate bounds of nat.h were chosen. The guest's own connections come from one source
// (the VM's address, behind which its containers are masqueraded), often towards one
// destination: bench/vnet-conns reached 3,500 to 3,900 connect+close pairs a second with one
// client and 5,300 to 7,400 with eight, all to one port. A SYN dropped by a bound costs its
// connection a retransmission a second later, so a bound at 5,000 a second cut the eight
// clients to 2,500 pairs a second. A SYN flood from one process made 14,000 host connections a
// second without a bound, and from about 27,000 SYNs a second the dials fell behind and the
// guest's other connections were dropped. So one destination (address and port) gets 10,000
// new dials a second (burst 2,000) and one source 20,000 (burst 4,000): a flood towards one
// destination takes at most half its source's rate and the source's other connections keep the
// rest; under a flood of 50,000 SYNs a second the guest's other connections, its DNS and a
// second published port answer in a few milliseconds (network_flood_test). The path got faster
// than the bounds (one client now makes 6,000 to 12,000 pairs a second, eight 15,000 to
// 19,000): counted against every dial, the bounds cut the eight clients to some 3,500 pairs a
// second, their dropped SYNs waiting for the guest's retransmission. So a dial whose handshake
// the guest completes gives its tokens back: clients that wait for their handshakes are not
// bounded at all, floods are as before. The peers bound neither: under hping3 -S -i u20
// towards one port of their gateway (the host's loopback) slirp4netns made 6,500 host
// connections in 4 s (27,000 SYNs a second reached it), held 5,500 descriptors afterwards and
// let the guest's other connections wait 2.4 to 3 s; pasta made 27,400 (of 20,000 SYNs a
// second), held 16,500 descriptors and let one of five other connections wait 3 s.
// Handshakes that fail are logged at most kFailureLogBurst times per kFailureLogPeriod, with a
// count of those left out: a guest that scans or floods SYNs would otherwise write a line for
// every port it tries. The forwarder's counters keep every failure.
constexpr int kFailureLogBurst = 10;
constexpr std::chrono::seconds kFailureLogPeriod{60};

class FailureLogBudget {
 public:
  // True when a line may be written now; `*left_out` is then the number of lines left out
  // since the last one written.
  bool Take(uint64_t* left_out) TAMS_LOCKS_EXCLUDED(mu_) {
    base::MutexLock l(&mu_);
    const auto now = std::chrono::steady_clock::now();
    if (now - window_start_ >= kFailureLogPeriod) {
      window_start_ = now;
      used_ = 0;
    }
    if (used_ >= kFailureLogBurst) {
      ++left_out_;
      return false;
    }
    ++used_;
    *left_out = std::exchange(left_out_, 0);
    return true;
  }

 private:
  base::Mutex mu_;
  std::chrono::steady_clock::time_point window_start_ TAMS_GUARDED_BY(mu_){};
  int used_ TAMS_GUARDED_BY(mu_) = 0;
  uint64_t left_out_ TAMS_GUARDED_BY(mu_) = 0;
};

FailureLogBudget& HandshakeFailureLog() {
  static FailureLogBudget* budget = new FailureLogBudget;
  return *budget;
}

FailureLogBudget& OutOfFdsLog() {
  static FailureLogBudget* budget = new FailureLogBudget;
  return *budget;
}

std::string Key(const tcpip::Address& a) {
  auto s = a.AsSlice();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

// A token bucket of new dials: `rate` a second, up to `burst` at once.
struct Bucket {
  double tokens = 0;
  base::TimePoint last{};
  bool Take(double rate, double burst, base::TimePoint now, bool spend) {
    if (last == base::TimePoint{}) {
      tokens = burst;
    } else {
      tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - last).count());
    }
    last = now;
    if (tokens < 1) return false;
    if (spend) tokens -= 1;
    return true;
  }
};

// Rate buckets kept at most: beyond it the idle ones go (a bucket full again holds nothing a new
// one would not), and when none is idle a SYN from a new address is dropped.
constexpr size_t kMaxBuckets = 8192;

}  // namespace

// A guest connection served by the port-80 reverse proxy: keeps the endpoint's waiter queue
// until the endpoint is gone, and the connection's place in the relay bound while it is open.
class ReverseProxiedConn final : public base::http::Stream {
 public:
  ReverseProxiedConn(std::unique_ptr<stackconn::TCPConn> conn, std::shared_ptr<waiter::Queue> wq,
                     std::weak_ptr<tcpip::Endpoint> ep, std::shared_ptr<void> slot)
      : conn_(std::move(conn)), wq_(std::move(wq)), ep_(std::move(ep)), slot_(std::move(slot)) {}
  ~ReverseProxiedConn() override {
    if (auto st = relay::tryBestCleanup(*conn_); !st) {
      base::LogError("tcpfwd: cleanup panic", {{"error", st.error()}});
    }
    conn_.reset();
    relay::KeepQueueUntilGone(std::move(wq_), ep_);
  }
  base::Result<size_t> Read(char* b, size_t n) override { return conn_->Read(b, n); }
  base::Status Write(std::string_view d) override { return conn_->Write(d); }
  void Close() override { conn_->Close(); }
  base::Status CloseWrite() override { return conn_->CloseWrite(); }
  void SetReadDeadline(base::http::Deadline d) override { conn_->SetReadDeadline(d); }
  void SetWriteDeadline(base::http::Deadline d) override { conn_->SetWriteDeadline(d); }
  std::string RemoteAddress() const override { return conn_->RemoteAddress(); }

 private:
  std::unique_ptr<stackconn::TCPConn> conn_;
  std::shared_ptr<waiter::Queue> wq_;
  std::weak_ptr<tcpip::Endpoint> ep_;
  std::shared_ptr<void> slot_;
};

class TcpForwarder::Core : public std::enable_shared_from_this<Core> {
 public:
  // A place in one of the bounds, given back when the last copy goes.
  class Slot {
   public:
    Slot(std::shared_ptr<Core> core, bool dial, std::string src, std::string dst)
        : core_(std::move(core)), dial_(dial), src_(std::move(src)), dst_(std::move(dst)) {}
    ~Slot() { core_->Release(dial_, src_, dst_); }
    Slot(const Slot&) = delete;
    // The guest completed the handshake of this dial: the dial's tokens of the rate bounds go
    // back (see TakeRate).
    void HandshakeCompleted() {
      if (dial_) core_->RefundRate(src_, dst_);
    }
    Slot& operator=(const Slot&) = delete;

   private:
    std::shared_ptr<Core> core_;
    const bool dial_;
    const std::string src_, dst_;
  };

  Core(TcpForwarderOptions opts, std::shared_ptr<relay::Loops> loops, proxy::ProxyManager* proxy,
       size_t max_dials, size_t max_relays)
      : opts_(std::move(opts)),
        loops_(std::move(loops)),
        proxy_(proxy),
        max_dials_(max_dials),
        max_relays_(max_relays),
        max_per_src_(std::max<size_t>(1, max_dials * 3 / 4)),
        max_per_dst_(std::max<size_t>(1, max_dials / 8)),
        max_per_addr_(std::max<size_t>(1, max_dials / 2)),
        dst_rate_(opts_.dials_per_dst_per_second > 0 ? opts_.dials_per_dst_per_second
                                                     : kDialsPerDstPerSecond),
        src_rate_(opts_.dials_per_src_per_second > 0 ? opts_.dials_per_src_per_second
                                                     : kDialsPerSrcPerSecond),
        dst_burst_(std::max(1.0, std::min(kDialBurstPerDst, dst_rate_))),
        src_burst_(std::max(1.0, std::min(kDialBurstPerSrc, src_rate_))) {}

  // On the link's receive task: decide, then hand over to a loop. Takes no lock of the stack.
  void OnRequest(tcp::ForwarderRequestPtr r) {
    stats_.requests++;
    const tcpip::stack::TransportEndpointID& id = r->ID();
    if (!netutil::ShouldForward(id.LocalAddress)) {
      stats_.not_forwarded++;
      r->Complete(false);
      return;
    }
    if (opts_.source_allowed && !opts_.source_allowed(id.RemoteAddress)) {
      stats_.spoofed++;
      r->Complete(false);
      return;
    }
    // A destination is an address and a port: a flood towards one port of the host leaves the
    // host's other ports their rate and their dials (the address as a whole has a bound of its
    // own, for a scan of its ports).
    std::string src = Key(id.RemoteAddress);
    std::string dst = Key(id.LocalAddress) + static_cast<char>(id.LocalPort >> 8) +
                      static_cast<char>(id.LocalPort & 0xff);
    if (!TakeRate(src, dst)) {
      stats_.rate_limited++;
      r->Complete(false);
      return;
    }
    std::shared_ptr<Slot> slot = Admit(true, std::move(src), std::move(dst));
    if (slot == nullptr) {
      stats_.dropped++;
      r->Complete(false);
      return;
    }
    std::shared_ptr<void> setup;  // held until the relay starts
    relay::EventLoop* loop = loops_->PickForGuest(&setup);
    // Ahead of the loop's other work: a client that closes and connects again at once has its
    // new SYN read in the batch that brought the last connection's ACK and FIN, and the new
    // dial (and its SYN-ACK) need not wait for that connection's relay to start. When the loop
    // has stopped, the request completes itself (no reset) as it goes.
    loop->PostAhead([self = shared_from_this(), loop, r = std::move(r), slot = std::move(slot),
                     setup = std::move(setup)] { self->StartDial(loop, r, slot, setup); });
  }

  TcpForwarderStats Stats() const {
    return {.requests = stats_.requests.load(),
            .not_forwarded = stats_.not_forwarded.load(),
            .dropped = stats_.dropped.load(),
            .rate_limited = stats_.rate_limited.load(),
            .spoofed = stats_.spoofed.load(),
            .dials = stats_.dials.load(),
            .refused = stats_.refused.load(),
            .unreachable = stats_.unreachable.load(),
            .dial_failed = stats_.dial_failed.load(),
            .handshake_failed = stats_.handshake_failed.load(),
            .connections = stats_.connections.load(),
            .open = stats_.open.load(),
            .dialing = stats_.dialing.load(),
            .bytes_to_host = stats_.bytes_to_host.load(),
            .bytes_to_guest = stats_.bytes_to_guest.load(),
            .resets = stats_.resets.load()};
  }

  relay::Loops* loops() const { return loops_.get(); }
  size_t max_dials() const { return max_dials_; }
  size_t max_relays() const { return max_relays_; }

 private:
  // The rate bounds: the destination's first, then the source's; both spent only when both
  // admit. A dial whose handshake the guest then completes gives its tokens back
  // (RefundRate), so the bounds count the SYNs that never become connections (a flood of raw
  // SYNs, answers the guest resets or never acknowledges, refused and failed dials). A client
  // that connects again and again waits for each handshake, so it never has more than a few
  // tokens out and runs as fast as the path, however fast that is; what a flood costs is still
  // bounded by the rates.
  bool TakeRate(const std::string& src, const std::string& dst) {
    const base::TimePoint now = opts_.clock->Now();
    base::MutexLock l(&rate_mu_);
    Bucket* d = FindBucket(dst_buckets_, dst, now, dst_rate_, dst_burst_);
    if (d == nullptr || !d->Take(dst_rate_, dst_burst_, now, false)) return false;
    Bucket* s = FindBucket(src_buckets_, src, now, src_rate_, src_burst_);
    if (s == nullptr || !s->Take(src_rate_, src_burst_, now, true)) return false;
    d->tokens -= 1;
    return true;
  }

  void RefundRate(const std::string& src, const std::string& dst) {
    base::MutexLock l(&rate_mu_);
    GiveBack(dst_buckets_, dst, dst_burst_);
    GiveBack(src_buckets_, src, src_burst_);
  }

  // A bucket that went in the meantime (it was idle and full) needs nothing back.
  static void GiveBack(std::unordered_map<std::string, Bucket>& m, const std::string& key,
                       double burst) {
    if (auto it = m.find(key); it != m.end())
      it->second.tokens = std::min(burst, it->second.tokens + 1);
  }

  static Bucket* FindBucket(std::unordered_map<std::string, Bucket>& m, const std::string& key,
                            base::TimePoint now, double rate, double burst) {
    if (auto it = m.find(key); it != m.end()) return &it->second;
    if (m.size() >= kMaxBuckets) {
      std::erase_if(m, [&](auto& kv) {
        Bucket b = kv.second;
        (void)b.Take(rate, burst, now, false);
        return b.tokens >= burst;
      });
      if (m.size() >= kMaxBuckets) return nullptr;
    }
    return &m[key];
  }

  std::shared_ptr<Slot> Admit(bool dial, std::string src, std::string dst) {
    {
      base::MutexLock l(&mu_);
      if (dial) {
        if (dials_ >= max_dials_) return nullptr;
        const std::string addr = AddrOf(dst);
        size_t& s = per_src_[src];
        size_t& d = per_dst_[dst];
        size_t& a = per_addr_[addr];
        if (s >= max_per_src_ || d >= max_per_dst_ || a >= max_per_addr_) {
          if (s == 0) per_src_.erase(src);
          if (d == 0) per_dst_.erase(dst);
          if (a == 0) per_addr_.erase(addr);
          return nullptr;
        }
        s++;
        d++;
        a++;
        dials_++;
      } else {
        if (relays_ >= max_relays_) return nullptr;
        relays_++;
      }
    }
    return std::make_shared<Slot>(shared_from_this(), dial, std::move(src), std::move(dst));
  }

  void Release(bool dial, const std::string& src, const std::string& dst) {
    base::MutexLock l(&mu_);
    if (!dial) {
      relays_--;
      return;
    }
    dials_--;
    if (auto it = per_src_.find(src); it != per_src_.end() && --it->second == 0) per_src_.erase(it);
    if (auto it = per_dst_.find(dst); it != per_dst_.end() && --it->second == 0) per_dst_.erase(it);
    if (auto it = per_addr_.find(AddrOf(dst)); it != per_addr_.end() && --it->second == 0) {
      per_addr_.erase(it);
    }
  }

  // The address of a destination key (the address's bytes, then the port's two).
  static std::string AddrOf(const std::string& dst) {
    return dst.size() >= 2 ? dst.substr(0, dst.size() - 2) : dst;
  }

  void StartDial(relay::EventLoop* loop, tcp::ForwarderRequestPtr r, std::shared_ptr<Slot> slot,
                 std::shared_ptr<void> setup) {
    if (r->ID().LocalPort == 80 && r->ID().LocalAddress != opts_.host_nat4 &&
        r->ID().LocalAddress != opts_.host_nat6) {
      proxy::ProxyManager::HttpState hs = proxy_->HttpProxyState();
      if (hs.requiresHttpProxy) {
        slot.reset();
        return ToReverseProxy(loop, std::move(r), std::move(hs.httpRevProxy));
      }
    }
    stats_.dials++;
    stats_.dialing++;
    const tcpip::stack::TransportEndpointID id = r->ID();
    proxy_->DialForward(
        loop, id.LocalAddress, id.LocalPort,
        [self = shared_from_this(), loop, r, slot, setup](proxy::DialResult res) mutable {
          self->stats_.dialing--;
          self->DialDone(loop, std::move(r), std::move(res), std::move(setup), std::move(slot));
        },
        opts_.dial_timeout);
  }

  // `dial` (the place in the dial bounds) is held until the guest's handshake has ended, so that
  // handshakes a flood never completes count against its source and destination, not against
  // the relays of everyone.
  void DialDone(relay::EventLoop* loop, tcp::ForwarderRequestPtr r, proxy::DialResult res,
                std::shared_ptr<void> setup, std::shared_ptr<Slot> dial) {
    const tcpip::Address dst = r->ID().LocalAddress;
    if (res.error) {
      if (res.error->Is(base::ErrorKind::kCancelled)) {
        r->Complete(false);
        return;
      }
      const std::string line =
          "TCP forward [" + res.DialText() + "] dial failed: " + res.error->message();
      if (res.via_proxy) {
        base::LogWarn(line);
      } else if (res.sys_errno == EMFILE || res.sys_errno == ENFILE) {
        // Out of descriptors is never routine: a warning, rate-limited as a flood repeats it.
        uint64_t left_out = 0;
        if (OutOfFdsLog().Take(&left_out)) {
          base::LogWarn(left_out > 0 ? line + " (" + std::to_string(left_out) + " more not logged)"
                                     : line);
        }
      } else {
        base::LogDebug(line);
      }
      switch (res.sys_errno) {
        case ECONNREFUSED:
        case ECONNRESET:
          stats_.refused++;
          r->Complete(true);
          return;
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENETUNREACH: {
          base::LogDebug("inject ICMP unreachable");
          stats_.unreachable++;
          const bool net = res.sys_errno == ENETUNREACH;
          if (dst.Len() == 4) {
            if (opts_.inject_dest_unreachable4) {
              (void)opts_.inject_dest_unreachable4(r->Pkt(), net ? 0 : 1);
            }
          } else if (opts_.inject_dest_unreachable6) {
            (void)opts_.inject_dest_unreachable6(r->Pkt(), net ? 0 : 3);
          }
          r->Complete(false);
          return;
        }
        default:
          stats_.dial_failed++;
          r->Complete(false);
          return;
      }
    }
    std::shared_ptr<Slot> relay = Admit(false, {}, {});
    if (relay == nullptr) {
      stats_.dropped++;
      r->Complete(false);
      return;
    }
    // The opening packet is no longer needed: no ICMP error can follow a connected dial.
    (void)r->TakePkt();
    auto wq = std::make_shared<waiter::Queue>();
    auto fd = std::make_shared<base::UniqueFd>(std::move(res.fd));
    // No TCP option applies to the local end of a TLS tunnel.
    const uint16_t port = res.host_tcp ? r->ID().LocalPort : 0;
    const bool nonblocking = res.nonblocking;
    tcp::ForwarderRequest* req = r.get();
    // The handshake's end runs on this loop, where the relay starts (a forwarder task takes it
    // only when the loop has stopped).
    req->CreateEndpointOnAck(
        wq.get(),
        [self = shared_from_this(), loop, r, wq, fd, relay, port, nonblocking,
         dialled = res.dialled, setup = std::move(setup),
         dial = std::move(dial)](tcp::ForwarderRequest::EndpointResult er) mutable {
          std::shared_ptr<tcpip::Endpoint> ep;
          std::optional<base::Error> err;
          if (er.has_value()) {
            dial->HandshakeCompleted();
            ep = *er;
          } else {
            err = tcpiperr::ToError(er.error());
            // The failed handshake's endpoint may still notify the queue.
            relay::KeepQueueUntilGone(wq, r->HandshakeEndpoint());
          }
          dial.reset();
          r->Complete(false);
          r.reset();
          auto job = [self, loop, ep, wq, fd, relay, dialled, port, nonblocking, err,
                      setup]() mutable {
            self->Established(loop, std::move(ep), std::move(wq), std::move(*fd), nonblocking,
                              relay, dialled, port, err);
            setup.reset();
          };
          setup.reset();
          if (loop->OnLoopTask()) {
            job();
          } else if (!loop->Post(std::move(job)) && ep != nullptr) {
            ep->Abort();
            relay::KeepQueueUntilGone(wq, ep);
          }
        },
        // A copy: a loop that refuses the job leaves it to the forwarder.
        [loop](std::function<void()>& job) { return loop->Post(job); });
  }

  void Established(relay::EventLoop* loop, std::shared_ptr<tcpip::Endpoint> ep,
                   std::shared_ptr<waiter::Queue> wq, base::UniqueFd fd, bool nonblocking,
                   std::shared_ptr<Slot> relay, const proxy::DialTarget& dialled, uint16_t port,
                   const std::optional<base::Error>& err) {
    if (ep == nullptr) {
      stats_.handshake_failed++;
      uint64_t left_out = 0;
      if (HandshakeFailureLog().Take(&left_out)) {
        std::string line = "TCP forward [" + dialled.String() + "] create endpoint failed: " +
                           (err ? err->message() : std::string("no endpoint"));
        if (left_out > 0) line += " (" + std::to_string(left_out) + " more not logged)";
        base::LogError(line);
      }
      return;
    }
    std::unique_ptr<stackconn::TCPConn> conn = stackconn::NewTCPConn(wq.get(), ep);
    // The dial set the keep-alive; the destination's port decides the no-delay option (port 0:
    // a socket that is no TCP socket, left alone).
    if (auto st = port != 0 ? relay::setNodelayForPort(fd.get(), port) : base::Ok(); !st) {
      base::LogError("TCP forward [" + dialled.String() +
                     "] set opts failed: " + st.error().message());
      if (auto c = relay::tryBestCleanup(*conn); !c) {
        base::LogError("tcpfwd: cleanup panic", {{"error", c.error()}});
      }
      conn.reset();
      relay::KeepQueueUntilGone(std::move(wq), ep);
      return;
    }
    stats_.connections++;
    stats_.open++;
    std::weak_ptr<tcpip::Endpoint> watch = ep;
    ep.reset();
    relay::pump2(loop, relay::HostConn{std::move(fd), nonblocking},
                 relay::GuestConn{std::move(conn), std::move(wq), std::move(watch)},
                 {.on_done = [self = shared_from_this(), relay](const relay::PumpResult& res) {
                   self->stats_.open--;
                   self->stats_.bytes_to_guest += res.a_to_b;
                   self->stats_.bytes_to_host += res.b_to_a;
                   if (res.error) self->stats_.resets++;
                 }});
  }

  // Plain HTTP while an HTTP proxy is required: the guest's handshake completes at once and the
  // connection goes to the port-80 reverse proxy, which forwards its requests.
  void ToReverseProxy(relay::EventLoop* loop, tcp::ForwarderRequestPtr r,
                      std::shared_ptr<proxy::httpReverseProxy> rp) {
    if (rp == nullptr) {
      base::LogError("TCP forward: missing HTTP reverse proxy");
      r->Complete(false);
      return;
    }
    std::shared_ptr<Slot> relay = Admit(false, {}, {});
    if (relay == nullptr) {
      stats_.dropped++;
      r->Complete(false);
      return;
    }
    (void)r->TakePkt();
    auto wq = std::make_shared<waiter::Queue>();
    const std::string local = proxy::JoinHostPort(r->ID().LocalAddress, 80);
    tcp::ForwarderRequest* req = r.get();
    req->CreateEndpointOnAck(
        wq.get(),
        [self = shared_from_this(), r, wq, relay, rp,
         local](tcp::ForwarderRequest::EndpointResult er) mutable {
          if (!er.has_value()) relay::KeepQueueUntilGone(wq, r->HandshakeEndpoint());
          r->Complete(false);
          r.reset();
          if (!er.has_value()) {
            self->stats_.handshake_failed++;
            base::LogError("TCP forward [" + local +
                           "] create endpoint failed: " + tcpiperr::ToError(er.error()).message());
            return;
          }
          self->stats_.connections++;
          std::shared_ptr<tcpip::Endpoint> ep = *er;
          // The stack may notify the queue until the endpoint is gone, also after the reverse
          // proxy has closed the connection.
          auto conn = std::make_unique<ReverseProxiedConn>(stackconn::NewTCPConn(wq.get(), ep), wq,
                                                           ep, relay);
          ep.reset();
          rp->HandleConn(std::move(conn), local);
        },
        [loop](std::function<void()>& job) { return loop->Post(job); });
  }

  const TcpForwarderOptions opts_;
  const std::shared_ptr<relay::Loops> loops_;
  proxy::ProxyManager* const proxy_;  // outlives every request: the forwarder goes before it
  const size_t max_dials_, max_relays_, max_per_src_, max_per_dst_, max_per_addr_;
  const double dst_rate_, src_rate_, dst_burst_, src_burst_;

  base::Mutex rate_mu_;
  std::unordered_map<std::string, Bucket> dst_buckets_ TAMS_GUARDED_BY(rate_mu_);
  std::unordered_map<std::string, Bucket> src_buckets_ TAMS_GUARDED_BY(rate_mu_);

  base::Mutex mu_;
  size_t dials_ TAMS_GUARDED_BY(mu_) = 0;
  size_t relays_ TAMS_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, size_t> per_src_ TAMS_GUARDED_BY(mu_);
  std::unordered_map<std::string, size_t> per_dst_ TAMS_GUARDED_BY(mu_);   // address and port
  std::unordered_map<std::string, size_t> per_addr_ TAMS_GUARDED_BY(mu_);  // address

  struct {
    std::atomic<uint64_t> requests{0}, not_forwarded{0}, dropped{0}, rate_limited{0}, spoofed{0},
        dials{0}, refused{0}, unreachable{0}, dial_failed{0}, handshake_failed{0}, connections{0},
        open{0}, dialing{0}, bytes_to_host{0}, bytes_to_guest{0}, resets{0};
  } stats_;
};

base::Result<std::unique_ptr<TcpForwarder>> NewTcpForwarder(tcpip::stack::Stack* s,
                                                            TcpForwarderOptions opts) {
  if (opts.clock == nullptr) opts.clock = base::Clock::Real();
  const fdaccount::Ceilings& c = fdaccount::Account::Process().ceilings();
  const size_t max_dials =
      std::max<size_t>(1, std::min(opts.max_dials ? opts.max_dials : kDefaultBound, c.dials));
  const size_t max_relays =
      std::max<size_t>(1, std::min(opts.max_relays ? opts.max_relays : kDefaultBound, c.relays));
  base::LogInfo("tcp forwarder bounds", {{"dials", static_cast<uint64_t>(max_dials)},
                                         {"relays", static_cast<uint64_t>(max_relays)}});
  TAMS_ASSIGN_OR_RETURN(
      std::unique_ptr<relay::Loops> loops,
      relay::Loops::Create(opts.loops > 0 ? opts.loops : 2, opts.clock, opts.hosted_loop));
  std::unique_ptr<TcpForwarder> f(new TcpForwarder());
  f->proxy_ = proxy::newProxyManager(opts.host_nat4, opts.host_nat6, opts.proxy);
  f->core_ = std::make_shared<TcpForwarder::Core>(std::move(opts),
                                                  std::shared_ptr<relay::Loops>(std::move(loops)),
                                                  f->proxy_.get(), max_dials, max_relays);
  // The handler only admits the request and posts it to a loop: it runs on the link's receive
  // task, which saves every connection a hand-over to the forwarder's pool.
  f->fwd_ = tcp::NewForwarder(
      s, 0, 65535, [core = f->core_](tcp::ForwarderRequestPtr r) { core->OnRequest(std::move(r)); },
      tcp::kForwarderInlineHandler);
  return f;
}

TcpForwarder::~TcpForwarder() {
  // No new request after this; the loops then end every dial and relay still there.
  fwd_.reset();
  core_->loops()->Stop();
}

tcpip::stack::TransportHandler TcpForwarder::HandlerFunc() { return fwd_->HandlerFunc(); }
TcpForwarderStats TcpForwarder::GetStats() const { return core_->Stats(); }
relay::Loops* TcpForwarder::Loops() const { return core_->loops(); }
size_t TcpForwarder::MaxDials() const { return core_->max_dials(); }
size_t TcpForwarder::MaxRelays() const { return core_->max_relays(); }

}  // namespace vodu::vnet::tcpfwd
