/*
 * Accepts TCP connections from a forwarder and relays them to the host's loopback interface. One
 * epoll thread owns the connections; forwarder and endpoint callbacks just add jobs or connection
 * ids to queues under a mutex and wake that thread through an eventfd. A request first dials the
 * host, then completes the guest's handshake, then moves data, so a refused dial can still be
 * answered with a reset. Bytes go straight from endpoint to socket, and through a per-connection
 * buffer the other way. Connections are looked up by ids that are not reused, so a late event for
 * an ended one finds nothing.
 */
#include "tests/fwdhandler/loopback_handler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pkg/tcpip/transport/tcp/endpoint.h"

namespace tests::fwdhandler {

namespace tcpip = pkg::tcpip;
namespace tcp = pkg::tcpip::transport::tcp;
namespace waiter = pkg::waiter;
namespace io = pkg::io;
using Clock = std::chrono::steady_clock;

namespace {

// A forwarder request that is completed exactly once: explicitly, or without a reset when it
// goes away.
class Completion {
 public:
  explicit Completion(tcp::ForwarderRequestPtr r) : r_(std::move(r)) {}
  ~Completion() { Complete(false); }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;

  // Empties r_ before completing, so a second call does nothing. After a refused dial,
  // Complete(true) runs first and the destructor's Complete(false) has no effect.
  void Complete(bool reset) {
    if (r_ == nullptr) return;
    tcp::ForwarderRequestPtr r = std::move(r_);
    r->Complete(reset);
  }
  tcp::ForwarderRequest* get() const { return r_.get(); }
  // Gives up the duty to complete: this object's destructor then does nothing.
  tcp::ForwarderRequestPtr Take() { return std::move(r_); }

 private:
  tcp::ForwarderRequestPtr r_;
};

// Hands the endpoint's Read what it copies out straight to the host socket.
class SocketWriter : public io::Writer {
 public:
  explicit SocketWriter(int fd) : fd_(fd) {}
  io::IoResult Write(std::span<const uint8_t> d) override {
    size_t done = 0;
    while (done < d.size()) {
      ssize_t n = ::send(fd_, d.data() + done, d.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A full socket is a short write, not a failure: `done` tells how much went out and
        // `failed` stays false, so Pump keeps the connection.
        return {done, io::IoError::kShortWrite, EAGAIN};
      } else {
        failed = true;
        return {done, io::IoError::kOther, errno};
      }
    }
    return {done};
  }
  // Tells a broken host socket from a full one. Pump tests it before it looks at the result of the
  // endpoint's Read.
  bool failed = false;

 private:
  const int fd_;
};

// Offers a borrowed span to the endpoint's Write; the bytes must outlive the call.
class SpanPayloader : public tcpip::Payloader {
 public:
  explicit SpanPayloader(std::span<const uint8_t> d) : d_(d) {}
  int64_t Len() override { return static_cast<int64_t>(d_.size()); }
  io::IoResult Read(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), d_.size());
    std::memcpy(out.data(), d_.data(), n);
    d_ = d_.subspan(n);
    // The end is reported together with the last bytes. With 10 bytes and room for 4, the first
    // Read gives 4 and kNone; a second with room for 8 gives 6 and kEndOfData.
    return {n, d_.empty() ? io::IoError::kEndOfData : io::IoError::kNone};
  }

 private:
  std::span<const uint8_t> d_;
};

constexpr uint64_t kWakeID = 0;
constexpr waiter::EventMask kEndpointEvents = waiter::ReadableMask | waiter::WritableMask |
                                              waiter::EventHUp | waiter::EventErr |
                                              waiter::EventRdHUp;

}  // namespace

// Held by shared_ptr from the handler, the functions Handler() returns and handshakes under way,
// so it can outlive the LoopbackHandler.
class LoopbackHandler::Core : public std::enable_shared_from_this<Core> {
 public:
  Core(LoopbackOptions opts, int epfd, int evfd)
      : opts_(std::move(opts)), epfd_(epfd), evfd_(evfd) {}
  // The descriptors may be closed only after the loop is joined, as it still waits on one and
  // reads the other.
  ~Core() {
    Stop();
    ::close(epfd_);
    ::close(evfd_);
  }

  void Start() {
    // The thread holds a plain `this` and so does not keep Core alive; the join in Stop must come
    // before destruction.
    thread_ = std::thread([this] { Loop(); });
    pthread_setname_np(thread_.native_handle(), "fwd loopback");
  }

  // Runs every job already posted, ends every connection (reset) and joins the loop task.
  void Stop() {
    {
      std::lock_guard l(mu_);
      // A later call returns at once, so the destructor does not join a second time.
      if (stopped_) return;
      stopped_ = true;
    }
    Wake();
    // mu_ must be free here: the loop takes it to fetch its last batch. Nor may the first Stop
    // come from the loop task, which would be joining itself.
    if (thread_.joinable()) thread_.join();
  }

  // From any task: `job` runs on the loop task. False (and `job` dropped) once stopped.
  bool Post(std::function<void()> job) {
    bool wake;
    {
      std::lock_guard l(mu_);
      if (stopped_) return false;
      jobs_.push_back(std::move(job));
      // Only the first post since the loop last emptied the queues writes to the eventfd. Three
      // quick posts cost one wake-up, and the loop takes all three jobs together.
      wake = !wake_pending_;
      wake_pending_ = true;
    }
    if (wake) Wake();
    return true;
  }

  // From a waiter callback (which must not block): connection `id` has something to do.
  void PostReady(uint64_t id) {
    bool wake;
    {
      std::lock_guard l(mu_);
      // Dropping the id loses nothing, since a stopping loop ends all its connections anyway.
      if (stopped_) return;
      ready_.push_back(id);
      wake = !wake_pending_;
      wake_pending_ = true;
    }
    if (wake) Wake();
  }

  void OnRequest(tcp::ForwarderRequestPtr r) {
    // Counted before the stop check, so requests that arrive after Stop are included.
    stats_.requests++;
    // Dropping the job when stopped drops the request, which completes itself without a reset.
    Post([this, r = std::move(r)]() mutable { StartDial(std::move(r)); });
  }

  // Keeps the waiter queue of an endpoint we let go of until the endpoint itself is gone.
  void Bury(std::shared_ptr<waiter::Queue> wq, const std::shared_ptr<tcpip::Endpoint>& ep) {
    std::lock_guard l(mu_);
    graveyard_.emplace_back(std::move(wq), ep);
  }

  // Counters are loaded one by one while the loop may be running, so they need not all belong to
  // the same moment.
  LoopbackStats Stats() const {
    return {.requests = stats_.requests.load(),
            .refused = stats_.refused.load(),
            .dial_failed = stats_.dial_failed.load(),
            .handshake_failed = stats_.handshake_failed.load(),
            .connections = stats_.connections.load(),
            .open = stats_.open.load(),
            .bytes_to_host = stats_.bytes_to_host.load(),
            .bytes_to_guest = stats_.bytes_to_guest.load(),
            .resets = stats_.resets.load()};
  }

 private:
  // Moves forward only. Socket events are ignored in kHandshake, and Pump does nothing before
  // kOpen.
  enum class Phase { kDialing, kHandshake, kOpen };

  // Belongs to the loop task; the notifying task uses just core, id and the atomic `queued`.
  struct Conn : waiter::EventListener {
    Conn(Core* core, uint64_t id, tcp::ForwarderRequestPtr r)
        : core(core), id(id), req(std::move(r)) {}
    // On the endpoint's notifying task: only queue the connection.
    void NotifyEvent(waiter::EventMask) override {
      // Several events before the next pump leave one entry in ready_, because only the exchange
      // that finds false posts.
      if (!queued.exchange(true)) core->PostReady(id);
    }

    Core* const core;
    const uint64_t id;
    Completion req;
    Phase phase = Phase::kDialing;
    int fd = -1;
    Clock::time_point deadline;
    std::shared_ptr<waiter::Queue> wq;
    waiter::Entry entry;
    bool registered = false;
    // True while this connection is counted in dialing_, so that DialDone and End together
    // subtract it once.
    bool dial_pending = false;
    std::shared_ptr<tcpip::Endpoint> ep;
    std::atomic<bool> queued{false};
    // Guest to host.
    bool g2h_done = false;
    // Host to guest: bytes received from the host socket and not yet taken by the endpoint.
    std::vector<uint8_t> buf;
    // The bytes waiting for the endpoint are buf[off, off + len).
    size_t off = 0, len = 0;
    bool host_eof = false;
    bool h2g_done = false;
  };

  void Wake() {
    uint64_t one = 1;
    (void)!::write(evfd_, &one, sizeof one);
  }

  void Loop() {
    epoll_event evs[64];
    auto next_reap = Clock::now() + std::chrono::seconds(1);
    for (;;) {
      // Dial deadlines are checked after each wait, hence the short one: a deadline 10 ms into a
      // 50 ms wait is noticed about 40 ms late. Otherwise one second is enough for reaping.
      const int timeout = dialing_ > 0 ? 50 : 1000;
      const int n = epoll_wait(epfd_, evs, 64, timeout);
      // An interrupted wait returns -1, which skips this loop but still serves the queues below.
      for (int i = 0; i < n; i++) {
        const uint64_t id = evs[i].data.u64;
        if (id == kWakeID) {
          // The eventfd is level-triggered, so leaving its counter unread would make epoll_wait
          // return at once each time.
          uint64_t v;
          (void)!::read(evfd_, &v, sizeof v);
          continue;
        }
        Conn* c = Find(id);
        if (c == nullptr) continue;
        if (c->phase == Phase::kDialing) {
          DialDone(c);
        } else if (c->phase == Phase::kOpen) {
          if (evs[i].events & EPOLLERR) {
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
            if (err != 0) {
              End(c, true);
              continue;
            }
          }
          Pump(c);
        }
      }
      std::vector<std::function<void()>> jobs;
      std::vector<uint64_t> ready;
      bool stopping;
      {
        std::lock_guard l(mu_);
        // Swapped out so that jobs run without mu_, which they may take themselves: HandshakeDone
        // can reach Bury.
        jobs.swap(jobs_);
        ready.swap(ready_);
        wake_pending_ = false;
        // Read under the same lock as the swap. Post refuses once stopped_ is set, so the batch
        // taken with `stopping` true is the last one and the break below strands no job.
        stopping = stopped_;
      }
      for (auto& j : jobs) j();
      jobs.clear();
      for (uint64_t id : ready) {
        Conn* c = Find(id);
        if (c == nullptr) continue;
        // Cleared before the pump: an event that arrives during it then queues the connection
        // again. Clearing afterwards would lose that event.
        c->queued.store(false);
        Pump(c);
      }
      const auto now = Clock::now();
      if (dialing_ > 0) {
        // Collected first because End erases from conns_, which would invalidate the iterator of
        // the loop above.
        std::vector<Conn*> late;
        for (auto& [id, c] : conns_) {
          if (c->phase == Phase::kDialing && now >= c->deadline) late.push_back(c.get());
        }
        for (Conn* c : late) {
          stats_.dial_failed++;
          // There is no endpoint yet, so the reset touches only the host socket; the request
          // itself completes without one when the Conn is destroyed.
          End(c, true);
        }
      }
      if (now >= next_reap) {
        Reap();
        next_reap = now + std::chrono::seconds(1);
      }
      if (stopping) break;
    }
    std::vector<Conn*> all;
    for (auto& [id, c] : conns_) all.push_back(c.get());
    for (Conn* c : all) End(c, true);
  }

  Conn* Find(uint64_t id) {
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.get();
  }

  void StartDial(tcp::ForwarderRequestPtr r) {
    const tcpip::stack::TransportEndpointID& id = r->ID();
    // The requested address picks just the IP family; the dial goes to the host's loopback. With a
    // port_map that turns 80 into 8080, a request for port 80 dials 8080.
    const uint16_t port = opts_.port_map ? opts_.port_map(id.LocalPort) : id.LocalPort;
    const bool v6 = id.LocalAddress.Len() == 16;
    sockaddr_storage ss{};
    socklen_t sl;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_loopback;
      sl = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      sl = sizeof *a;
    }
    const uint64_t cid = next_id_++;
    auto owned = std::make_unique<Conn>(this, cid, std::move(r));
    Conn* c = owned.get();
    // In the map before anything can fail, so that End cleans up after each failure below.
    conns_.emplace(cid, std::move(owned));
    c->fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c->fd < 0) {
      stats_.dial_failed++;
      End(c, false);
      return;
    }
    const int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    // Edge-triggered and never re-armed: Pump has to go on until nothing moves, or queue the
    // connection again, or a ready socket would stay silent.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.u64 = cid;
    if (epoll_ctl(epfd_, EPOLL_CTL_ADD, c->fd, &ev) != 0) {
      stats_.dial_failed++;
      End(c, false);
      return;
    }
    dialing_++;
    c->dial_pending = true;
    c->deadline = Clock::now() + opts_.dial_timeout;
    if (::connect(c->fd, reinterpret_cast<sockaddr*>(&ss), sl) == 0 || errno != EINPROGRESS) {
      DialDone(c);
    }
  }

  // The dial of `c` finished one way or the other.
  void DialDone(Conn* c) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == 0) {
      // Still connecting (a spurious wake-up) unless the socket has a peer.
      sockaddr_storage peer;
      socklen_t pl = sizeof peer;
      if (getpeername(c->fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) {
        if (errno == ENOTCONN) return;
        err = errno;
      }
    }
    c->dial_pending = false;
    dialing_--;
    // Only these two errors are passed to the guest as a reset; other failures complete the
    // request without one.
    if (err == ECONNREFUSED || err == ECONNRESET) {
      stats_.refused++;
      c->req.Complete(true);
      End(c, false);
      return;
    }
    if (err != 0) {
      stats_.dial_failed++;
      End(c, false);
      return;
    }
    c->phase = Phase::kHandshake;
    c->wq = std::make_shared<waiter::Queue>();
    c->entry.Init(c, kEndpointEvents);
    c->wq->EventRegister(&c->entry);
    c->registered = true;
    // The request moves to the handshake, which completes it once the outcome is known (never
    // while the handshake is still under way).
    tcp::ForwarderRequest* r = c->req.get();
    // Completion cannot be copied, so it is shared with the callback. If the callback is destroyed
    // without having run, the request is still completed.
    auto req = std::make_shared<Completion>(c->req.Take());
    // The Conn may be gone when the outcome arrives, so it is named by id, while core and the
    // queue handed over as a raw pointer are kept alive by the captures.
    r->CreateEndpointAsync(c->wq.get(), [core = shared_from_this(), id = c->id, wq = c->wq,
                                         req](tcp::ForwarderRequest::EndpointResult res) mutable {
      req->Complete(false);
      std::shared_ptr<tcpip::Endpoint> ep;
      if (res) ep = *res;
      const bool ok = res.has_value();
      // The job captures copies, so ep and wq are still at hand when Post refuses after a stop and
      // the endpoint has to be ended here.
      if (!core->Post([core, id, ep, wq, ok] { core->HandshakeDone(id, ep, wq, ok); })) {
        if (ep != nullptr) {
          ep->Abort();
          core->Bury(std::move(wq), ep);
        }
      }
    });
  }

  void HandshakeDone(uint64_t id, std::shared_ptr<tcpip::Endpoint> ep,
                     std::shared_ptr<waiter::Queue> wq, bool ok) {
    Conn* c = Find(id);
    if (c == nullptr) {
      // The connection ended meanwhile (the handler stopped).
      if (ep != nullptr) {
        ep->Abort();
        Bury(std::move(wq), ep);
      }
      return;
    }
    if (!ok) {
      stats_.handshake_failed++;
      End(c, true);
      return;
    }
    c->ep = std::move(ep);
    c->phase = Phase::kOpen;
    // Allocated only now, so dials and handshakes under way hold no buffer.
    c->buf.resize(opts_.buffer_size);
    stats_.connections++;
    stats_.open++;
    // Socket edges and endpoint events seen during the handshake were passed over, so this first
    // pump has to pick up whatever they announced.
    Pump(c);
  }

  // Moves what can be moved both ways, until nothing moves or both directions have ended.
  void Pump(Conn* c) {
    if (c->phase != Phase::kOpen) return;
    // Bounds one connection's turn, so that a busy one cannot hold up the rest of the loop.
    for (int round = 0; round < 32; round++) {
      bool progress = false;
      if (!c->g2h_done) {
        SocketWriter w(c->fd);
        auto r = c->ep->Read(w, {});
        if (w.failed) return End(c, true);
        if (r) {
          if (r->count > 0) {
            stats_.bytes_to_host += static_cast<uint64_t>(r->count);
            progress = true;
          }
        } else if (r.error() == tcpip::ErrClosedForReceive) {
          // The guest's FIN, after all the data before it.
          ::shutdown(c->fd, SHUT_WR);
          c->g2h_done = true;
          progress = true;
        } else if (r.error() != tcpip::ErrWouldBlock) {
          return End(c, true);
        }
      }
      if (!c->h2g_done) {
        if (c->len == 0) c->off = 0;
        // The buffer does not wrap; space before `off` returns only when it is empty. With 100
        // bytes, off 60 and len 40, room is 0 until the endpoint has taken all 40.
        const size_t room = c->buf.size() - c->off - c->len;
        // A recv of zero bytes returns 0, which would look like the host's end of stream, so a
        // full buffer must skip it.
        if (room > 0 && !c->host_eof) {
          ssize_t n = ::recv(c->fd, c->buf.data() + c->off + c->len, room, MSG_DONTWAIT);
          if (n > 0) {
            c->len += static_cast<size_t>(n);
            progress = true;
          } else if (n == 0) {
            c->host_eof = true;
          } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            return End(c, true);
          }
        }
        if (c->len > 0) {
          SpanPayloader p(std::span<const uint8_t>(c->buf.data() + c->off, c->len));
          auto w = c->ep->Write(p, {});
          if (w) {
            const size_t n = static_cast<size_t>(*w);
            // The endpoint may take only part; the rest stays in place and is offered again in the
            // next round.
            c->off += n;
            c->len -= n;
            stats_.bytes_to_guest += n;
            if (n > 0) progress = true;
          } else if (w.error() != tcpip::ErrWouldBlock) {
            return End(c, true);
          }
        }
        // The host's end is passed on only after the buffered bytes have been taken, or the guest
        // would lose the tail.
        if (c->len == 0 && c->host_eof) {
          (void)c->ep->Shutdown(tcpip::ShutdownWrite);
          c->h2g_done = true;
          progress = true;
        }
      }
      if (c->g2h_done && c->h2g_done) return End(c, false);
      if (!progress) {
        // With the guest's side already ended, a reset from it shows only in the state.
        const auto st = static_cast<tcp::EndpointState>(c->ep->State());
        if (st == tcp::EndpointState::StateError || st == tcp::EndpointState::StateClose) {
          return End(c, true);
        }
        return;
      }
    }
    // Others have their turn first.
    if (!c->queued.exchange(true)) PostReady(c->id);
  }

  // Ends `c`: normally (both directions done), or with a reset of both sides. `c` is gone after.
  void End(Conn* c, bool reset) {
    if (c->dial_pending) {
      c->dial_pending = false;
      dialing_--;
    }
    if (c->registered) {
      // No callback of the queue runs into `c` once this returns.
      c->wq->EventUnregister(&c->entry);
      c->registered = false;
    }
    if (c->ep != nullptr) {
      if (reset) {
        stats_.resets++;
        // Abort drops the guest's connection, while Close below ends it in order. Requests that
        // never got an endpoint are not counted as resets.
        c->ep->Abort();
      } else {
        c->ep->Close();
      }
      Bury(c->wq, c->ep);
      c->ep.reset();
      stats_.open--;
    }
    if (c->fd >= 0) {
      epoll_ctl(epfd_, EPOLL_CTL_DEL, c->fd, nullptr);
      if (reset) {
        // Lingering for zero seconds makes close send a reset instead of a FIN, so the host sees
        // the failure too.
        const linger lg{.l_onoff = 1, .l_linger = 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      }
      ::close(c->fd);
      c->fd = -1;
    }
    // A request still in hand completes without a reset here.
    conns_.erase(c->id);
  }

  void Reap() {
    std::lock_guard l(mu_);
    // The graveyard holds weak references, so it does not prolong an endpoint's life; an expired
    // one can no longer notify its queue.
    std::erase_if(graveyard_, [](const auto& g) { return g.second.expired(); });
  }

  const LoopbackOptions opts_;
  const int epfd_;
  const int evfd_;
  std::thread thread_;

  // Owned by the loop task.
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  uint64_t next_id_ = 1;  // 0 is the eventfd's
  // Number of connections with dial_pending set; it selects the wait time in Loop.
  int dialing_ = 0;

  std::mutex mu_;
  std::vector<std::function<void()>> jobs_;  // guarded by mu_
  std::vector<uint64_t> ready_;              // guarded by mu_
  // True from the first post until the loop next takes the queues.
  bool wake_pending_ = false;                // guarded by mu_
  bool stopped_ = false;                     // guarded by mu_
  // Waiter queues of endpoints that may still notify them.
  std::vector<std::pair<std::shared_ptr<waiter::Queue>, std::weak_ptr<tcpip::Endpoint>>>
      graveyard_;  // guarded by mu_

  struct {
    // Atomic because requests are counted, and Stats is read, outside the loop task.
    std::atomic<uint64_t> requests{0}, refused{0}, dial_failed{0}, handshake_failed{0},
        connections{0}, open{0}, bytes_to_host{0}, bytes_to_guest{0}, resets{0};
  } stats_;
};

base::Result<std::unique_ptr<LoopbackHandler>> LoopbackHandler::Create(LoopbackOptions opts) {
  // With an empty buffer Pump would never have room to receive, so neither host data nor the
  // host's end would be seen.
  if (opts.buffer_size == 0) opts.buffer_size = LoopbackOptions{}.buffer_size;
  const int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return std::unexpected(base::Error::FromErrno(errno, "epoll_create1"));
  const int evfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (evfd < 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(epfd);
    return std::unexpected(base::Error::FromErrno(e, "eventfd"));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeID;
  if (epoll_ctl(epfd, EPOLL_CTL_ADD, evfd, &ev) != 0) {
    const int e = errno;
    ::close(epfd);
    ::close(evfd);
    return std::unexpected(base::Error::FromErrno(e, "epoll_ctl"));
  }
  // From here on Core owns both descriptors and closes them.
  auto core = std::make_shared<Core>(std::move(opts), epfd, evfd);
  core->Start();
  return std::unique_ptr<LoopbackHandler>(new LoopbackHandler(std::move(core)));
}

// Stops explicitly, since functions from Handler() or a pending handshake may keep Core alive long
// after this.
LoopbackHandler::~LoopbackHandler() { core_->Stop(); }

tcp::Forwarder::Handler LoopbackHandler::Handler() {
  // Still callable after the handler is destroyed: Post then refuses and the request completes
  // without a reset.
  return [core = core_](tcp::ForwarderRequestPtr r) { core->OnRequest(std::move(r)); };
}

LoopbackStats LoopbackHandler::GetStats() const { return core_->Stats(); }

}  // namespace tests::fwdhandler
