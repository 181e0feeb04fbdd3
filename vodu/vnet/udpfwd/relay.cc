// The relay: one event loop (vnet/relay) per stack that moves the datagrams of every guest flow
// and every host forward. Each side is an item of the loop: its host socket is in the loop's
// epoll set, a stack endpoint's readiness wakes it, and idle timers and commands from other
// threads are jobs posted to the loop.
//
// Invariants:
// 1. Proxies, their client connections and the loop's items belong to the loop's task; other
//    threads reach them only by posting to the loop. `connTrackLock` guards a proxy's table for
//    the readers on other threads (`Clients`), and the task holds it whenever it changes it.
// 2. A side's token is the id of its item on the loop, which is never reused: a readiness report
//    or a timer firing for a side that is gone finds no item and is dropped.
// 3. A side is detached (no epoll registration, no waiter entry) before it is closed or freed.
// 4. Every job and wake posted to the loop is bounded by the live sides: readiness reports are
//    de-duplicated per side, each side has one idle timer, and commands come from bounded
//    callers (one per admitted flow, one per forward start or stop).
// 5. No side starves the others: a side moves at most kBudget datagrams per turn, and what it
//    leaves is reported again at the loop's next turn (host sockets are watched level-triggered)
//    or asked for with a wake (a stack side), after the other sides' events and the posted jobs.
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <list>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "pkg/tcpip/header/eth.h"
#include "vodu/vnet/fdaccount/fdaccount.h"
#include "vodu/vnet/netutil/netutil.h"
#include "vodu/vnet/pellitonaddr/pellitonaddr.h"
#include "vodu/vnet/relay/loop.h"
#include "vodu/vnet/stackconn/udp.h"
#include "vodu/vnet/udpfwd/udpfwd.h"
#include "vodu/vnet/udpfwd/udpfwd_internal.h"

namespace vodu::vnet::udpfwd {

namespace tcpip = pkg::tcpip;
namespace udp = pkg::tcpip::transport::udp;

namespace internal {
namespace {

constexpr const char* kArea = "vodu/vnet/udpfwd";
// Datagrams one side may move before the relay turns to the others.
constexpr int kBudget = 64;
// ICMP messages a reported error queue gives at most per report.
constexpr int kErrorQueueBatch = 64;

constexpr uint16_t kDnsPort = 53;

// The descriptor account's ceiling of UDP flows (vnet/fdaccount), within the default bounds.
size_t DefaultMaxFlows() {
  return std::clamp<size_t>(fdaccount::Account::Process().ceilings().udp_flows, kMinDefaultFlows,
                            kMaxDefaultFlows);
}

}  // namespace

// Error lines that traffic causes (a dial that fails for every datagram to an unreachable
// network, endpoints refused for spoofed sources, clients refused by a loopback-only forward)
// are capped per second, so that a peer cannot fill the log at its link's rate; the number left
// out is logged with the next line that goes through.
class LogLimiter {
 public:
  static constexpr int kLinesPerSecond = 20;

  explicit LogLimiter(tcpip::Clock* clock) : clock_(clock) {}

  void Error(const std::string& line) TAMS_LOCKS_EXCLUDED(mu_) {
    uint64_t left_out = 0;
    {
      base::MutexLock l(&mu_);
      const tcpip::MonotonicTime now = clock_->NowMonotonic();
      if (now.Sub(window_) >= std::chrono::seconds(1)) {
        window_ = now;
        lines_ = 0;
      }
      if (lines_ >= kLinesPerSecond) {
        left_out_++;
        return;
      }
      lines_++;
      left_out = std::exchange(left_out_, 0);
    }
    if (left_out > 0) {
      base::LogError("udp relay: " + std::to_string(left_out) + " similar log lines left out");
    }
    base::LogError(line);
  }

 private:
  tcpip::Clock* const clock_;
  base::Mutex mu_;
  tcpip::MonotonicTime window_ TAMS_GUARDED_BY(mu_) = tcpip::MonotonicTime::Min();
  int lines_ TAMS_GUARDED_BY(mu_) = 0;
  uint64_t left_out_ TAMS_GUARDED_BY(mu_) = 0;
};

// The idle limit of a flow or client: the time of its last datagram either way, and a timer that
// looks at it when the limit could have passed.
struct Idle {
  tcpip::MonotonicTime last;
  std::shared_ptr<tcpip::Timer> timer;
};

// One client of a proxy and the connection opened for it.
struct Conn {
  std::unique_ptr<Side> side;
  uint64_t token = 0;
  UDPAddr client;
  connTrackKey key;
  std::optional<UDPAddr> ext;     // registered in the flow registry
  uint8_t ttl = kHostDefaultTTL;  // what the host socket sends with now
  Idle idle;
};

class Proxy {
 public:
  using Dialer = std::function<base::Result<std::unique_ptr<Side>>(const UDPAddr& client)>;

  Proxy(std::unique_ptr<Side> listener, Dialer dialer, bool trackExtConn, bool perFlow)
      : listener(std::move(listener)),
        dialer(std::move(dialer)),
        trackExtConn(trackExtConn),
        perFlow(perFlow) {}

  size_t Clients() TAMS_LOCKS_EXCLUDED(connTrackLock) {
    base::MutexLock l(&connTrackLock);
    return connTrackTable.size();
  }

  // Constant after construction.
  const std::unique_ptr<Side> listener;
  const Dialer dialer;
  const bool trackExtConn;  // register each connection in the flow registry (guest flows)
  const bool perFlow;       // a guest flow: idle limit on the proxy, TTL pass-through

  base::Mutex connTrackLock;
  std::map<connTrackKey, std::unique_ptr<Conn>> connTrackTable TAMS_GUARDED_BY(connTrackLock);

  // The relay's task only.
  uint64_t token = 0;  // the listener's
  Idle idle;           // guest flows
  bool closed = false;
  // Guest flows: whether the outside ever answered, and the flow's place in the relay's
  // eviction order (unanswered flows first, oldest first).
  bool answered = false;
  // Guest flows to port 53, which have a share of the table of their own.
  bool dns = false;
  std::list<Proxy*>::iterator order;
  bool ordered = false;
};

// Where a side's token leads.
struct Target {
  Proxy* proxy = nullptr;
  Conn* conn = nullptr;  // null: the proxy's listener
};

class Core;

// A side as an item of the relay's loop; its id is the side's token.
class SideItem final : public relay::LoopItem {
 public:
  SideItem(Core* core, Target t) : core_(core), t_(t) {}
  void OnReady(uint32_t events) override;
  const Target& target() const { return t_; }

 private:
  Core* const core_;
  const Target t_;
};

class Core final : public Readiness, public std::enable_shared_from_this<Core> {
 public:
  Core(tcpip::stack::Stack* s, Options o, std::shared_ptr<relay::EventLoop> loop)
      : stack_(s),
        clock_(s->GetClock()),
        opts_(std::move(o)),
        max_flows_(opts_.max_flows != 0 ? opts_.max_flows : DefaultMaxFlows()),
        dns_share_(std::min(max_flows_ / 2, opts_.dns_share != 0 ? opts_.dns_share
                                            : max_flows_ >= 64
                                                ? std::max<size_t>(8, max_flows_ / 16)
                                                : 0)),
        loop_(std::move(loop)),
        log_(clock_),
        buf_(kRelayBufferSize) {}

  ~Core() { Stop(); }

  // Ends the loop's task after closing everything; idempotent; not from the task itself.
  void Stop() TAMS_LOCKS_EXCLUDED(stop_mu_) {
    closed_.store(true);
    {
      base::MutexLock l(&stop_mu_);
      if (stopping_) {
        while (!stopped_) stopped_cv_.Wait(&stop_mu_);
        return;
      }
      stopping_ = true;
    }
    // What was posted before runs first (adds and closes that callers wait for); an add posted
    // after finds `stop_` and closes its proxy. The loop's stop runs every job it took and
    // joins the task.
    (void)loop_->Post([this] {
      stop_ = true;
      while (!proxies_.empty()) CloseProxy(proxies_.begin()->first);
    });
    loop_->Stop();
    base::MutexLock l(&stop_mu_);
    stopped_ = true;
    stopped_cv_.SignalAll();
  }

  // Readiness.
  base::Status WatchFd(int fd, uint64_t token) override {
    relay::LoopItem* item = loop_->Find(token);
    if (item == nullptr) return base::Error(base::ErrorKind::kInternal, "watch: no such side");
    return loop_->Watch(fd, item, EPOLLIN, relay::EventLoop::Trigger::kLevel);
  }
  void UnwatchFd(int fd) override { loop_->Unwatch(fd); }
  void PostReady(uint64_t token) override { loop_->Wake(token); }

  // The loop's task: a side's descriptor events, or 0 for its readiness report.
  void OnSideReady(const Target& t, uint64_t token, uint32_t events) {
    if ((events & EPOLLERR) != 0) {
      OnSocketError(t);
      // The error handling may have closed the side.
      if (loop_->Find(token) == nullptr) return;
    }
    Dispatch(t);
  }

  bool closed() const { return closed_.load(); }

  // Runs `fn` on the task and waits for it; false when the relay has stopped (and closed
  // everything).
  bool RunAndWait(std::function<void()> fn) TAMS_LOCKS_EXCLUDED(stop_mu_) {
    if (loop_->OnLoopTask()) {
      fn();
      return true;
    }
    auto done = std::make_shared<Latch>();
    if (!loop_->Post([fn = std::move(fn), done] {
          fn();
          done->Release();
        })) {
      WaitStopped();
      return false;
    }
    done->Wait();
    return true;
  }

  bool Post(std::function<void()> fn) { return loop_->Post(std::move(fn)); }

  void AddProxy(std::shared_ptr<Proxy> p);
  void CloseProxy(Proxy* p);

  void HandleFlow(udp::ForwarderRequest& r);
  base::Result<std::unique_ptr<UDPProxy>> StartUDPHostForward(std::string_view listen,
                                                              std::string_view target4,
                                                              std::string_view target6);
  Stats GetStats() const;

 private:
  // A one-shot wait for a posted command.
  class Latch {
   public:
    void Release() TAMS_LOCKS_EXCLUDED(mu_) {
      base::MutexLock l(&mu_);
      done_ = true;
      cv_.SignalAll();
    }
    void Wait() TAMS_LOCKS_EXCLUDED(mu_) {
      base::MutexLock l(&mu_);
      while (!done_) cv_.Wait(&mu_);
    }

   private:
    base::Mutex mu_;
    base::CondVar cv_;
    bool done_ TAMS_GUARDED_BY(mu_) = false;
  };

  void WaitStopped() TAMS_LOCKS_EXCLUDED(stop_mu_) {
    base::MutexLock l(&stop_mu_);
    while (!stopped_) stopped_cv_.Wait(&stop_mu_);
  }

  void Dispatch(const Target& t);
  void OnListenerReadable(Proxy* p);
  void OnConnReadable(Proxy* p, Conn* c);
  void OnIdle(const Target& t);
  void OnSocketError(const Target& t);
  Conn* Connect(Proxy* p, const UDPAddr& client);
  void CloseConn(Proxy* p, Conn* c);
  void PassTTL(Proxy* p, Conn* c);
  std::shared_ptr<tcpip::Timer> StartIdle(uint64_t token);
  void OnIdleToken(uint64_t token);
  // Whether the idle limit has passed for `idle`; re-arms the timer for the rest otherwise.
  bool Expired(Idle& idle);
  // A new item on the loop for a side; its id is the side's token.
  uint64_t NewToken(Proxy* p, Conn* c) {
    return loop_->Add(std::make_unique<SideItem>(this, Target{p, c}));
  }

  // Makes room for a flow at `max_flows_`: closes the oldest flow of the kind (DNS or not) that
  // the outside never answered, else the oldest answered one.
  void EvictOne(bool dns);
  // The rate bound of new flows other than DNS (kNewFlowsPerSecond, burst kNewFlowBurst).
  bool TakeFlowRate() TAMS_LOCKS_EXCLUDED(rate_mu_) {
    const tcpip::MonotonicTime now = clock_->NowMonotonic();
    base::MutexLock l(&rate_mu_);
    if (!rate_started_) {
      rate_started_ = true;
      rate_tokens_ = kNewFlowBurst;
    } else {
      const double secs = std::chrono::duration<double>(now.Sub(rate_last_)).count();
      rate_tokens_ = std::min<double>(kNewFlowBurst, rate_tokens_ + secs * kNewFlowsPerSecond);
    }
    rate_last_ = now;
    if (rate_tokens_ < 1) return false;
    rate_tokens_ -= 1;
    return true;
  }
  // A guest flow admitted by HandleFlow has gone (or never came to be).
  void FlowGone(bool dns) {
    flows_.fetch_sub(1);
    kind_flows_[dns].fetch_sub(1);
  }
  void Order(Proxy* p, std::list<Proxy*>& into);
  void Unorder(Proxy* p);

  // Constant after construction.
  tcpip::stack::Stack* const stack_;
  tcpip::Clock* const clock_;
  const Options opts_;
  const size_t max_flows_;
  const size_t dns_share_;  // flows only DNS may use
  // Shared with the idle timers, which may fire after the relay has gone: a stopped loop takes
  // no job.
  const std::shared_ptr<relay::EventLoop> loop_;
  LogLimiter log_;

  std::atomic<bool> closed_{false};             // no new flows or forwards
  std::atomic<size_t> flows_{0};                // admitted guest flows not yet closed
  std::atomic<size_t> kind_flows_[2] = {0, 0};  // of them, not DNS and DNS
  base::Mutex rate_mu_;
  bool rate_started_ TAMS_GUARDED_BY(rate_mu_) = false;
  double rate_tokens_ TAMS_GUARDED_BY(rate_mu_) = 0;
  tcpip::MonotonicTime rate_last_ TAMS_GUARDED_BY(rate_mu_);
  mutable std::atomic<uint64_t> flows_rate_limited_{0};
  mutable std::atomic<uint64_t> flows_started_{0}, flows_refused_{0}, flows_evicted_{0},
      clients_refused_{0}, dropped_{0}, ttl_sets_{0};

  base::Mutex stop_mu_;
  base::CondVar stopped_cv_;
  bool stopping_ TAMS_GUARDED_BY(stop_mu_) = false;
  bool stopped_ TAMS_GUARDED_BY(stop_mu_) = false;

  // The loop's task only.
  bool stop_ = false;
  std::map<Proxy*, std::shared_ptr<Proxy>> proxies_;
  // Per kind (0: not DNS, 1: DNS): guest flows the outside never answered, oldest first, and
  // the others, in the order of their first answer.
  std::list<Proxy*> unanswered_[2];
  std::list<Proxy*> answered_[2];
  std::vector<uint8_t> buf_;
};

// ---- The loop's work --------------------------------------------------------------------------

void SideItem::OnReady(uint32_t events) { core_->OnSideReady(t_, id(), events); }

void Core::Dispatch(const Target& t) {
  if (t.conn == nullptr) {
    OnListenerReadable(t.proxy);
  } else {
    OnConnReadable(t.proxy, t.conn);
  }
}

std::shared_ptr<tcpip::Timer> Core::StartIdle(uint64_t token) {
  // The timer runs on the stack's clock; the job runs only while the loop does, and so while
  // the core lives.
  std::weak_ptr<relay::EventLoop> loop = loop_;
  return clock_->AfterFunc(opts_.idle_timeout, [this, loop, token] {
    if (auto l = loop.lock()) (void)l->Post([this, token] { OnIdleToken(token); });
  });
}

void Core::OnIdleToken(uint64_t token) {
  if (auto* item = static_cast<SideItem*>(loop_->Find(token))) OnIdle(item->target());
}

bool Core::Expired(Idle& idle) {
  const tcpip::Duration since = clock_->NowMonotonic().Sub(idle.last);
  if (since >= opts_.idle_timeout) return true;
  idle.timer->Reset(opts_.idle_timeout - since);
  return false;
}

void Core::OnIdle(const Target& t) {
  if (t.conn == nullptr) {
    if (Expired(t.proxy->idle)) CloseProxy(t.proxy);
  } else if (Expired(t.conn->idle)) {
    CloseConn(t.proxy, t.conn);
  }
}

void Core::OnSocketError(const Target& t) {
  if (t.conn == nullptr || !opts_.udp_error_handler) return;
  auto* host = dynamic_cast<HostSide*>(t.conn->side.get());
  if (host == nullptr || !host->recverr()) return;
  opts_.udp_error_handler(host->fd());
  // Whatever the handler left would report the error again and again.
  host->DrainErrorQueue(kErrorQueueBatch);
}

// ---- Proxies ---------------------------------------------------------------------------------

void Core::AddProxy(std::shared_ptr<Proxy> p) {
  if (stop_) {
    // The relay is closing: the proxy goes with it.
    p->closed = true;
    if (p->perFlow) FlowGone(p->dns);
    return;
  }
  Proxy* raw = p.get();
  raw->token = NewToken(raw, nullptr);
  if (base::Status st = raw->listener->Attach(this, raw->token); !st) {
    base::LogError("udp relay: " + st.error().message());
    loop_->Remove(raw->token);
    raw->closed = true;
    if (raw->perFlow) FlowGone(raw->dns);
    return;
  }
  proxies_[raw] = std::move(p);
  if (raw->perFlow) {
    raw->idle.last = clock_->NowMonotonic();
    raw->idle.timer = StartIdle(raw->token);
    Order(raw, unanswered_[raw->dns]);
  }
  // A flow's endpoint already holds its opening datagram, and reports only what comes later.
  OnListenerReadable(raw);
}

void Core::CloseProxy(Proxy* p) {
  if (p->closed) return;
  p->closed = true;
  std::vector<Conn*> conns;
  {
    base::MutexLock l(&p->connTrackLock);
    for (auto& [key, c] : p->connTrackTable) conns.push_back(c.get());
  }
  for (Conn* c : conns) CloseConn(p, c);
  if (p->idle.timer) p->idle.timer->Stop();
  Unorder(p);
  p->listener->Detach();
  p->listener->Close();
  if (p->perFlow) FlowGone(p->dns);
  loop_->Remove(p->token);
  // Last: this may free the proxy.
  proxies_.erase(p);
}

void Core::Order(Proxy* p, std::list<Proxy*>& into) {
  Unorder(p);
  p->order = into.insert(into.end(), p);
  p->ordered = true;
}

void Core::Unorder(Proxy* p) {
  if (!p->ordered) return;
  (p->answered ? answered_ : unanswered_)[p->dns].erase(p->order);
  p->ordered = false;
}

void Core::EvictOne(bool dns) {
  const bool unanswered = !unanswered_[dns].empty();
  std::list<Proxy*>& from = unanswered ? unanswered_[dns] : answered_[dns];
  if (from.empty()) return;  // every flow is still on its way in: the slack holds them
  flows_evicted_.fetch_add(1);
  log_.Error("UDP flow table full (" + std::to_string(max_flows_) + " flows): closing the oldest " +
             (unanswered ? "unanswered" : "answered") + (dns ? " DNS" : "") + " flow");
  CloseProxy(from.front());
}

Conn* Core::Connect(Proxy* p, const UDPAddr& client) {
  {
    base::MutexLock l(&p->connTrackLock);
    if (p->connTrackTable.size() >= opts_.max_clients) {
      clients_refused_.fetch_add(1);
      return nullptr;
    }
  }
  base::Result<std::unique_ptr<Side>> side = p->dialer(client);
  if (!side) {
    log_.Error("UDP dial failed: " + side.error().message());
    return nullptr;
  }
  auto c = std::make_unique<Conn>();
  c->side = std::move(*side);
  c->token = NewToken(p, c.get());
  c->client = client;
  c->key = connTrackKey::Of(client);
  if (base::Status st = c->side->Attach(this, c->token); !st) {
    log_.Error("UDP dial failed: " + st.error().message());
    loop_->Remove(c->token);
    return nullptr;
  }
  Conn* raw = c.get();
  std::optional<UDPAddr> ext = p->trackExtConn ? raw->side->LocalAddr() : std::nullopt;
  {
    base::MutexLock l(&p->connTrackLock);
    p->connTrackTable[raw->key] = std::move(c);
    if (ext) {
      // connTrackLock before localExtConnsLock.
      RegisterExternalConn(*ext, client, raw->token);
      raw->ext = std::move(ext);
    }
  }
  raw->idle.last = clock_->NowMonotonic();
  raw->idle.timer = StartIdle(raw->token);
  return raw;
}

void Core::CloseConn(Proxy* p, Conn* c) {
  c->side->Detach();
  if (c->idle.timer) c->idle.timer->Stop();
  loop_->Remove(c->token);
  std::unique_ptr<Conn> owned;
  {
    base::MutexLock l(&p->connTrackLock);
    auto it = p->connTrackTable.find(c->key);
    if (it != p->connTrackTable.end() && it->second.get() == c) {
      owned = std::move(it->second);
      p->connTrackTable.erase(it);
    }
  }
  // The two locks one after the other, not nested.
  if (c->ext) ForgetExternalConn(*c->ext, c->token);
  c->side->Close();
}

void Core::PassTTL(Proxy* p, Conn* c) {
  auto* listener = static_cast<StackSide*>(p->listener.get());
  auto* host = dynamic_cast<HostSide*>(c->side.get());
  if (host == nullptr) return;
  const uint8_t t = listener->conn()->LastTTL();
  if (t == c->ttl) return;
  // Remembered first: a value the host refuses is reported once, not for every datagram.
  c->ttl = t;
  ttl_sets_.fetch_add(1);
  if (base::Status st = host->SetTTL(t); !st) {
    log_.Error("UDP set TTL failed " + st.error().message());
  }
}

void Core::OnListenerReadable(Proxy* p) {
  p->listener->TakeReadyReport();
  for (int i = 0; i < kBudget; i++) {
    ReadOutcome r = p->listener->Read(buf_);
    switch (r.status) {
      case IoStatus::kEmpty:
        return;
      case IoStatus::kDrop:
        continue;
      case IoStatus::kEnd:
        CloseProxy(p);
        return;
      case IoStatus::kFailed:
        log_.Error("UDP proxy conn ReadFrom() failed: " + r.error->message());
        CloseProxy(p);
        return;
      case IoStatus::kOk:
        break;
    }
    const tcpip::MonotonicTime now = clock_->NowMonotonic();
    if (p->perFlow) p->idle.last = now;
    Conn* c = nullptr;
    {
      base::MutexLock l(&p->connTrackLock);
      auto it = p->connTrackTable.find(connTrackKey::Of(r.from));
      if (it != p->connTrackTable.end()) c = it->second.get();
    }
    if (c == nullptr) c = Connect(p, r.from);
    if (c == nullptr) continue;  // the datagram is dropped; the next one dials again
    if (p->perFlow) PassTTL(p, c);
    c->idle.last = now;
    WriteOutcome w = c->side->Write(std::span<const uint8_t>(buf_.data(), r.n), nullptr);
    switch (w.status) {
      case IoStatus::kOk:
        break;
      case IoStatus::kDrop:
        dropped_.fetch_add(1);
        break;
      default:
        if (w.error) log_.Error("UDP write failed: " + w.error->message());
        if (p->perFlow) {
          CloseProxy(p);
          return;
        }
        // One client's connection failing ends that connection, not the forward.
        CloseConn(p, c);
        break;
    }
  }
  // More may be waiting: a stack side reports only when it fills again, so ask for a turn.
  p->listener->RequestReadyReport();
}

void Core::OnConnReadable(Proxy* p, Conn* c) {
  c->side->TakeReadyReport();
  for (int i = 0; i < kBudget; i++) {
    ReadOutcome r = c->side->Read(buf_);
    switch (r.status) {
      case IoStatus::kEmpty:
        return;
      case IoStatus::kDrop:
        continue;
      case IoStatus::kEnd:
      case IoStatus::kFailed:
        CloseConn(p, c);
        return;
      case IoStatus::kOk:
        break;
    }
    const tcpip::MonotonicTime now = clock_->NowMonotonic();
    c->idle.last = now;
    if (p->perFlow) {
      p->idle.last = now;
      if (!p->answered) {
        Unorder(p);
        p->answered = true;
        Order(p, answered_[p->dns]);
      }
    }
    WriteOutcome w = p->listener->Write(std::span<const uint8_t>(buf_.data(), r.n), &c->client);
    switch (w.status) {
      case IoStatus::kOk:
        break;
      case IoStatus::kDrop:
        dropped_.fetch_add(1);
        break;
      default:
        CloseConn(p, c);
        return;
    }
  }
  c->side->RequestReadyReport();
}

// ---- Guest flows -----------------------------------------------------------------------------

void Core::HandleFlow(udp::ForwarderRequest& r) {
  if (closed()) return;
  const tcpip::stack::TransportEndpointID& id = r.ID();
  if (!netutil::ShouldForward(id.LocalAddress)) return;
  tcpip::Address dst = id.LocalAddress;
  if (dst == pellitonaddr::HostNatIP4()) {
    dst = pellitonaddr::LoopbackPellitonIP4();
  } else if (dst == pellitonaddr::HostNatIP6()) {
    dst = pellitonaddr::LoopbackPellitonIP6();
  }
  // A full table makes room rather than refusing every new flow: the relay's task closes an
  // old flow before it adds this one. Flows admitted so, whose closing is still on its way,
  // stay within a small slack above the limit; beyond it the datagram is dropped. Flows to port
  // 53 have `dns_share_` places that no other flow may take: a burst of other flows makes room
  // among its own kind, and DNS keeps working.
  const bool dns = id.LocalPort == kDnsPort;
  if (!dns && !TakeFlowRate()) {
    flows_rate_limited_.fetch_add(1);
    return;
  }
  const size_t others_max = max_flows_ - dns_share_;
  const size_t before = flows_.fetch_add(1);
  const size_t kind_before = kind_flows_[dns].fetch_add(1);
  bool evict = false, evict_dns = dns;
  bool refuse = false;
  if (!dns) {
    refuse = kind_before >= others_max + kEvictionSlack;
    if (kind_before >= others_max) {
      evict = true;
    } else if (before >= max_flows_) {
      evict = true;  // DNS holds more than its share: one of its flows goes
      evict_dns = true;
    }
  } else {
    refuse = before >= max_flows_ + kEvictionSlack;
    if (before >= max_flows_) {
      evict = true;
      evict_dns = kind_before >= dns_share_;
    }
  }
  if (refuse) {
    FlowGone(dns);
    flows_refused_.fetch_add(1);
    log_.Error("UDP flow table full: dropping a new flow to " + id.LocalAddress.String());
    return;
  }
  // Made here, on the delivering task, so that the flow's next datagram finds it. Without a
  // queue of ours the endpoint has its own, which lives as long as the endpoint does.
  auto ep = r.CreateEndpoint(nullptr);
  if (!ep) {
    FlowGone(dns);
    log_.Error("r.CreateEndpoint() = " + std::string(ep.error().String()));
    return;
  }
  flows_started_.fetch_add(1);
  tcpip::SocketOptions* so = (*ep)->GetSocketOptions();
  so->SetReceiveTTL(true);
  so->SetReceiveHopLimit(true);
  pkg::waiter::Queue* wq = (*ep)->waiterQueue();
  auto conn = stackconn::NewUDPConn(stack_, wq, *ep);
  const std::span<const uint8_t> b = dst.AsSlice();
  const UDPAddr target{std::vector<uint8_t>(b.begin(), b.end()), id.LocalPort};
  const uint16_t guest_port = id.RemotePort;
  const bool recverr = static_cast<bool>(opts_.udp_error_handler);
  auto dialer = [target, guest_port,
                 recverr](const UDPAddr&) -> base::Result<std::unique_ptr<Side>> {
    TAMS_ASSIGN_OR_RETURN(std::unique_ptr<HostSide> h, DialHost(target, guest_port, recverr));
    return std::unique_ptr<Side>(std::move(h));
  };
  auto p = std::make_shared<Proxy>(std::make_unique<StackSide>(std::move(conn)), dialer,
                                   /*trackExtConn=*/true, /*perFlow=*/true);
  p->dns = dns;
  // The task runs posted items only while the core lives; a dropped item frees the proxy.
  if (!Post([this, p, evict, evict_dns] {
        if (evict) EvictOne(evict_dns);
        AddProxy(p);
      })) {
    // Closed meanwhile: the proxy's endpoint closes with it.
    FlowGone(dns);
  }
}

// ---- Host forwards ---------------------------------------------------------------------------

base::Result<std::unique_ptr<UDPProxy>> Core::StartUDPHostForward(std::string_view listen,
                                                                  std::string_view target4,
                                                                  std::string_view target6) {
  if (closed()) return base::Error(base::ErrorKind::kClosed, "udp relay closed");
  TAMS_ASSIGN_OR_RETURN(Listener l, ListenUDP(listen));
  TAMS_ASSIGN_OR_RETURN(UDPAddr t4, ParseAddrPort(target4, /*services=*/true));
  TAMS_ASSIGN_OR_RETURN(UDPAddr t6, ParseAddrPort(target6, /*services=*/true));
  for (const UDPAddr* t : {&t4, &t6}) {
    if (t->port == 0) {
      return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid port in ", t->String());
    }
  }
  const bool loopback_only = l.loopback_only;
  auto listener = std::make_unique<HostSide>(std::move(l.fd), /*recverr=*/false);
  std::optional<UDPAddr> local = listener->LocalAddr();
  if (!local) return base::Error(base::ErrorKind::kIo, "listen udp: no local address");
  tcpip::stack::Stack* s = stack_;
  auto dialer = [s, t4, t6,
                 loopback_only](const UDPAddr& client) -> base::Result<std::unique_ptr<Side>> {
    if (loopback_only && !IsLoopback(client)) {
      return base::Error(base::ErrorKind::kPermissionDenied,
                         "rejecting connection from non-loopback address " + client.String());
    }
    const UDPAddr& target = ChooseTarget(client, t4, t6);
    TAMS_ASSIGN_OR_RETURN(
        std::unique_ptr<stackconn::UDPConn> c,
        stackconn::DialUDP(s, std::nullopt, stackconn::SocketAddrToFull(target),
                           target.ip.size() == 4 ? tcpip::header::IPv4ProtocolNumber
                                                 : tcpip::header::IPv6ProtocolNumber));
    return std::unique_ptr<Side>(std::make_unique<StackSide>(std::move(c)));
  };
  auto p = std::make_shared<Proxy>(std::move(listener), dialer, /*trackExtConn=*/false,
                                   /*perFlow=*/false);
  if (!Post([this, p] { AddProxy(p); })) {
    return base::Error(base::ErrorKind::kClosed, "udp relay closed");
  }
  return std::unique_ptr<UDPProxy>(new UDPProxy(shared_from_this(), p, *local));
}

Stats Core::GetStats() const {
  Stats s;
  s.flows_open = flows_.load();
  s.flows_started = flows_started_.load();
  s.flows_refused = flows_refused_.load();
  s.flows_evicted = flows_evicted_.load();
  s.flows_rate_limited = flows_rate_limited_.load();
  s.clients_refused = clients_refused_.load();
  s.datagrams_dropped = dropped_.load();
  s.ttl_sets = ttl_sets_.load();
  return s;
}

}  // namespace internal

// ---- The interface ---------------------------------------------------------------------------

UDPProxy::UDPProxy(std::shared_ptr<internal::Core> core, std::shared_ptr<internal::Proxy> proxy,
                   UDPAddr local)
    : core_(std::move(core)), proxy_(std::move(proxy)), local_(std::move(local)) {}

UDPProxy::~UDPProxy() { (void)Close(); }

base::Status UDPProxy::Close() {
  if (!proxy_) return base::Ok();
  std::shared_ptr<internal::Proxy> p = std::move(proxy_);
  internal::Core* core = core_.get();
  // When the relay has stopped, it closed the proxy on its way out.
  core->RunAndWait([core, p] { core->CloseProxy(p.get()); });
  return base::Ok();
}

size_t UDPProxy::Clients() const { return proxy_ ? proxy_->Clients() : 0; }

base::Result<std::unique_ptr<Relay>> Relay::New(tcpip::stack::Stack* s, Options o) {
  // The loop's own clock serves no timer of the relay's: idle limits run on the stack's clock.
  base::Result<std::unique_ptr<relay::EventLoop>> loop =
      relay::EventLoop::Create("udp relay", base::Clock::Real(), internal::kArea);
  if (!loop) return loop.error().Wrap("udp relay");
  auto core = std::make_shared<internal::Core>(s, std::move(o),
                                               std::shared_ptr<relay::EventLoop>(std::move(*loop)));
  return std::unique_ptr<Relay>(new Relay(std::move(core)));
}

Relay::~Relay() { Close(); }

void Relay::HandleFlow(udp::ForwarderRequest& r) { core_->HandleFlow(r); }

udp::Forwarder::HandlerFunc Relay::FlowHandler() {
  return [this](udp::ForwarderRequest& r) { HandleFlow(r); };
}

base::Result<std::unique_ptr<UDPProxy>> Relay::StartUDPHostForward(std::string_view listen,
                                                                   std::string_view target4,
                                                                   std::string_view target6) {
  return core_->StartUDPHostForward(listen, target4, target6);
}

void Relay::Close() { core_->Stop(); }

Stats Relay::GetStats() const { return core_->GetStats(); }

}  // namespace vodu::vnet::udpfwd
