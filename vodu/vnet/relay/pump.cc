#include "vodu/vnet/relay/pump.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "pkg/tcpip/stack/delivery_batch.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "vodu/netx/netx.h"
#include "vodu/vnet/stackconn/viewwriter.h"
#include "vodu/vnet/tcpiperr/tcpiperr.h"

namespace vodu::vnet::relay {

namespace tcpip = pkg::tcpip;
namespace tcp = pkg::tcpip::transport::tcp;
namespace waiter = pkg::waiter;

namespace {

constexpr waiter::EventMask kGuestEvents = waiter::ReadableMask | waiter::WritableMask |
                                           waiter::EventHUp | waiter::EventErr | waiter::EventRdHUp;
constexpr uint32_t kHostEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
// Steps of one direction per wake-up before the others get their turn.
constexpr int kRounds = 16;

class SpanPayloader final : public tcpip::Payloader {
 public:
  explicit SpanPayloader(std::span<const uint8_t> d) : d_(d) {}
  int64_t Len() override { return static_cast<int64_t>(d_.size()); }
  pkg::io::IoResult Read(std::span<uint8_t> out) override {
    const size_t n = std::min(out.size(), d_.size());
    // The stack may ask with an empty span, whose pointer may be null.
    if (n > 0) std::memcpy(out.data(), d_.data(), n);
    d_ = d_.subspan(n);
    return {n, d_.empty() ? pkg::io::IoError::kEndOfData : pkg::io::IoError::kNone};
  }

 private:
  std::span<const uint8_t> d_;
};

// Reads a host socket straight into the stack's send buffer, up to `limit` bytes; records how
// the socket stood when it stopped.
class SocketPayloader final : public tcpip::Payloader {
 public:
  SocketPayloader(int fd, int64_t limit) : fd_(fd), left_(limit) {}
  int64_t Len() override { return left_; }
  pkg::io::IoResult Read(std::span<uint8_t> out) override {
    if (stopped_ || left_ == 0) return {0, pkg::io::IoError::kEndOfData};
    if (out.empty()) return {0, pkg::io::IoError::kNone};
    const size_t want = std::min(out.size(), static_cast<size_t>(left_));
    const ssize_t n = ::recv(fd_, out.data(), want, MSG_DONTWAIT);
    if (n > 0) {
      left_ -= n;
      return {static_cast<size_t>(n), pkg::io::IoError::kNone};
    }
    stopped_ = true;
    if (n == 0) {
      eof_ = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      errno_ = errno;
    }
    return {0, pkg::io::IoError::kEndOfData};
  }
  bool eof() const { return eof_; }
  int error() const { return errno_; }

 private:
  const int fd_;
  int64_t left_;
  bool stopped_ = false, eof_ = false;
  int errno_ = 0;
};

// A host read that returns at least this much, or fills the whole of a direction's first buffer,
// switches its direction to direct reads; a direct read of less than kDirectLeave switches it back
// (so that a trickle does not hold a 64 KiB chunk per write).
constexpr size_t kDirectEnter = 64 * 1024;
constexpr int64_t kDirectLeave = 16 * 1024;

// What one read or write attempt came to.
enum class Io { kDone, kWouldBlock, kEnd, kFailed };

// Bytes the stack's delivering thread relays per turn before it leaves the rest to the loop:
// what one batch of frames brings one stream (16 frames of up to 64 KiB), so that a stream
// served where its frames arrive does not wake the loop for the rest of a batch.
constexpr size_t kInlineSendMax = 1024 * 1024;
// Relays one delivering thread serves per batch of frames; more wake their loops.
constexpr size_t kMaxInlineRelays = 16;
// A relay on a hosted loop (one that shares the link reader's task) that has moved this much
// goes to a loop of its own task: bulk transfers then run beside the reader, not on it.
constexpr uint64_t kHostedBytesMax = 256 * 1024;
// A relay on a hosted loop whose guest closed first carries out its close there while the loop
// holds at most this many items, the relay included (see CloseElsewhere); half of what admits new connections there
// (loop.cc), so that closes waiting for a slow host end never keep new connections off it.
constexpr size_t kHostedClosesMax = 8;
// The first buffer of a direction that reads a host socket (see ReadBuffer). A read that fills
// it is what says that the stream carries bulk: the buffer's data is then written on before the
// next read, so the buffer itself is never found full.
constexpr size_t kFirstBufferSize = 16 * 1024;
// First buffers kept for the next connection (1 MiB at most): a churn of short connections then
// takes and gives back the same few instead of two allocator calls per direction.
constexpr size_t kPooledFirstBuffers = 64;

class FirstBuffers {
 public:
  static FirstBuffers& Get() {
    static FirstBuffers* p = new FirstBuffers();  // never destroyed: relays outlive statics
    return *p;
  }
  uint8_t* Take() {
    {
      base::MutexLock l(&mu_);
      if (!free_.empty()) {
        uint8_t* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    return new uint8_t[kFirstBufferSize];
  }
  void Give(uint8_t* b) {
    if (TAMS_POOLS) {
      base::MutexLock l(&mu_);
      if (free_.size() < kPooledFirstBuffers) {
        free_.push_back(b);
        return;
      }
    }
    delete[] b;
  }

 private:
  base::Mutex mu_;
  std::vector<uint8_t*> free_ TAMS_GUARDED_BY(mu_);
};

// Frees a direction's buffer; one of the first size goes back to FirstBuffers.
struct BufferRelease {
  size_t size = 0;
  void operator()(uint8_t* b) const {
    if (size == kFirstBufferSize) {
      FirstBuffers::Get().Give(b);
    } else {
      delete[] b;
    }
  }
};
using BufferPtr = std::unique_ptr<uint8_t[], BufferRelease>;

BufferPtr NewBuffer(size_t size) {
  if (size == kFirstBufferSize) return BufferPtr(FirstBuffers::Get().Take(), BufferRelease{size});
  return BufferPtr(new uint8_t[size], BufferRelease{size});
}

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

class Relay;

// The stack -> host direction of a relay, handed between its loop and the stack's delivering
// thread (the link reader or TCP processor that made the endpoint readable). Whoever takes it owns the
// direction's state until it gives it back; one that fails to take it leaves a mark, and the
// holder makes the loop look at the direction again when it gives it back, so that no
// notification is lost. The relay retires it before it closes its ends: from then on nobody
// takes it. Shared with the delivering threads' lists, which may hold it after the relay is gone.
class InlineSend {
 public:
  explicit InlineSend(Relay* relay) : relay_(relay) {}

  // Takes the direction. False when it is held (the holder is told) or retired.
  bool TryTake() {
    uint32_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      if (s & kRetired) return false;
      const uint32_t next = (s & kHeld) ? (s | kMissed) : (s | kHeld);
      if (state_.compare_exchange_weak(s, next, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return (s & kHeld) == 0;
      }
    }
  }
  // The loop gives it back. True when a notification came meanwhile (the loop looks again).
  bool GiveBack() {
    return (state_.fetch_and(~(kHeld | kMissed), std::memory_order_acq_rel) & kMissed) != 0;
  }
  // The loop's last take, before its relay closes the ends: waits for a delivering thread that
  // holds it (it never blocks, and its turn is bounded by kInlineSendMax).
  void Retire(bool held_by_loop) {
    if (held_by_loop) {
      state_.store(kRetired, std::memory_order_release);
      return;
    }
    uint32_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      if (s & kHeld) {
        std::this_thread::yield();
        s = state_.load(std::memory_order_acquire);
        continue;
      }
      if (state_.compare_exchange_weak(s, kRetired, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        return;
      }
    }
  }

  // On the delivering thread, with none of the stack's locks held.
  void Run();

 private:
  static constexpr uint32_t kHeld = 1;     // someone owns the direction
  static constexpr uint32_t kMissed = 2;   // the loop found it held
  static constexpr uint32_t kRetired = 4;  // the relay is closing or gone

  Relay* const relay_;  // valid while held, and while not retired
  std::atomic<uint32_t> state_{0};
};

// The relays that got readable data during the delivering thread's open batch, served when the
// batch closes (its deliveries have returned, so no endpoint lock is held), in arrival order.
class InlineSends final : public pkg::tcpip::stack::DeferredWork {
 public:
  // False when this list or the batch is full: the caller wakes the loop instead.
  bool Add(const std::shared_ptr<InlineSend>& s, pkg::tcpip::stack::DeliveryBatch* b) {
    for (const auto& e : list_) {
      if (e.get() == s.get()) return true;
    }
    if (list_.size() >= kMaxInlineRelays || !b->Defer(this)) return false;
    list_.push_back(s);
    return true;
  }

  void RunDeferred() override {
    // A relay made readable again while this runs lands in `list_` and runs in the batch's next
    // round.
    running_.swap(list_);
    for (const auto& s : running_) s->Run();
    running_.clear();
  }

 private:
  std::vector<std::shared_ptr<InlineSend>> list_, running_;
};

thread_local InlineSends t_inline_sends;

class Relay final : public LoopItem, public waiter::EventListener {
 public:
  Relay(PumpEnd a, PumpEnd b, PumpOptions opts) : opts_(std::move(opts)) {
    if (opts_.buffer_size == 0) opts_.buffer_size = kPumpBufferSize;
    // Agent messages must fit whole.
    if (opts_.mode == PumpMode::kAgentMessages) {
      opts_.buffer_size = std::max(opts_.buffer_size, kMaxAgentMessage + 4);
    }
    ends_[0].v = std::move(a);
    ends_[1].v = std::move(b);
    dirs_[0].src = 0;
    dirs_[0].dst = 1;
    dirs_[1].src = 1;
    dirs_[1].dst = 0;
  }

  ~Relay() override {
    if (!finished_) Finish(base::Error(base::ErrorKind::kCancelled, "tcp pump2: loop stopped"));
  }

  void Start() {
    SetWakeTarget();
    if (IsGuest(0) && IsGuest(1)) {
      return Fail(
          base::Error(base::ErrorKind::kInvalidArgument, "tcp pump2: two stack connections"));
    }
    for (int i = 0; i < 2; i++) {
      Dir& d = dirs_[i];
      d.views = IsGuest(d.src) && opts_.mode == PumpMode::kBytes;
      // Set before the endpoint can notify.
      if (d.views) {
        inline_dir_ = i;
        inline_ = std::make_shared<InlineSend>(this);
      }
      // A host source is first read on the event that watching it brings: adding a descriptor
      // to the epoll set reports the input that is already there.
      if (!IsGuest(d.src) && IsGuest(d.dst)) d.drained = true;
    }
    // A guest that ended its stream before its relay started (a client that connects and closes
    // at once) leaves the relay only its close: on a hosted loop crowded by closes it goes to a
    // loop of its own task before it watches anything here (see CloseElsewhere).
    const bool leave = GuestEndedBeforeStart();
    for (End& e : ends_) {
      if (auto* h = std::get_if<HostConn>(&e.v)) {
        if (!h->nonblocking) {
          const int fl = fcntl(h->fd.get(), F_GETFL);
          if (fl >= 0 && (fl & O_NONBLOCK) == 0) fcntl(h->fd.get(), F_SETFL, fl | O_NONBLOCK);
        }
        if (!leave) {
          if (auto st = loop()->Watch(h->fd.get(), this, kHostEvents); !st) {
            return Fail(st.error());
          }
        }
        e.watched = true;  // (watched once the relay stays, or where it arrives)
      } else {
        auto& g = std::get<GuestConn>(e.v);
        if (g.conn == nullptr) {
          return Fail(base::Error(base::ErrorKind::kInvalidArgument, "tcp pump2: no connection"));
        }
        e.entry.Init(this, kGuestEvents);
        g.conn->Queue()->EventRegister(&e.entry);
        e.registered = true;
      }
    }
    if (leave) {
      if (MoveOff(false)) return;
      // No loop to go to: the relay runs here.
      if (!WatchHostEnds()) return;
    }
    OnReady(0);
  }

  // On the stack's task, maybe with the endpoint's lock held. Data to read and nothing else,
  // inside a batch of the stack's: its thread relays it itself once its deliveries have
  // returned (`SendInline`). Anything else asks the loop for a turn.
  void NotifyEvent(waiter::EventMask events) override {
    if (inline_ != nullptr && (events & ~waiter::ReadableMask) == 0) {
      if (auto* b = pkg::tcpip::stack::DeliveryBatch::Current();
          b != nullptr && t_inline_sends.Add(inline_, b)) {
        return;
      }
    }
    WakeLoop();
  }

  // Any thread, while the relay exists. While the relay moves to another loop, `queued_` stays
  // set (its arrival looks at everything).
  void WakeLoop() {
    if (!queued_.exchange(true, std::memory_order_acq_rel)) {
      wake_loop_.load(std::memory_order_relaxed)->Wake(wake_id_.load(std::memory_order_relaxed));
    }
  }

  void OnArrive() override {
    // Watching the host ends here reports what they hold, as at the start.
    for (Dir& d : dirs_) d.drained = !IsGuest(d.src) && IsGuest(d.dst);
    if (!WatchHostEnds()) return;
    SetWakeTarget();
    OnReady(0);
  }

  // On the delivering thread, holding the stack -> host direction: reads what the endpoint has
  // and writes it to the host socket, both without waiting, up to kInlineSendMax. Returns whether
  // the loop must take the direction up (the socket took less, the stream ended, an error is
  // left for it to report, or there may be more); false when the endpoint is drained and
  // everything went out.
  bool SendInline() {
    Dir& d = dirs_[inline_dir_];
    if (d.done || d.eof || d.broken || d.vw_total > d.vw_sent) return true;
    tcpip::Endpoint* ep = Guest(d.src).Endpoint();
    size_t left = kInlineSendMax;
    while (left > 0) {
      if (!d.vw) d.vw = stackconn::NewViewWriter();
      d.vw->Reset(static_cast<int64_t>(std::min(left, opts_.buffer_size)));
      tcpip::ErrorOr<tcpip::ReadResult> r = ep->Read(*d.vw, tcpip::ReadOptions{});
      if (!r.has_value() || r->count <= 0) {
        d.vw->Reset(0);
        if (r.has_value() || r.error() == tcpip::ErrWouldBlock) return false;
        // The end of the stream and errors are the loop's: it ends or fails the pair.
        if (r.error() == tcpip::ErrClosedForReceive) {
          d.eof = true;
        } else {
          d.broken = tcpiperr::ToError(r.error()).Wrap("tcp pump1: read");
        }
        return true;
      }
      ep->ModerateRecvBuf(r->count);
      d.vw_total = static_cast<size_t>(r->count);
      d.vw_sent = 0;
      left -= std::min(left, d.vw_total);
      std::optional<base::Error> err;
      const uint64_t before = d.bytes;
      const Io w = SendViews(d, &err);
      inline_bytes_ += d.bytes - before;
      if (w == Io::kFailed) {
        // Nothing more goes out; the loop reports the error.
        d.broken = std::move(err);
        d.vw_total = d.vw_sent = 0;
        d.vw->Reset(0);
        return true;
      }
      if (d.vw_total != 0) return true;  // the socket took less (or nothing): the loop waits
      // Without the endpoint's lock, which the loop may want now for the host's answer. What
      // arrives after this look notifies anew.
      if (ep->Readiness(waiter::ReadableMask) == 0) return false;
    }
    return true;
  }

  // A failure inside `SendInline`: the loop fails the pair with it.
  void InlinePanic(base::Error e) {
    Dir& d = dirs_[inline_dir_];
    d.vw_total = d.vw_sent = 0;
    if (d.vw) d.vw->Reset(0);
    if (!d.broken) d.broken = std::move(e);
  }

  void OnReady(uint32_t events) override {
    queued_.store(false, std::memory_order_release);
    if (finished_) return;
    try {
      if (events != 0) NoteHostEvents(events);
      if (events & EPOLLERR) {
        for (End& e : ends_) {
          auto* h = std::get_if<HostConn>(&e.v);
          if (h == nullptr) continue;
          int err = 0;
          socklen_t len = sizeof err;
          if (getsockopt(h->fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
            return Fail(base::Error::FromErrno(err, "tcp pump1"));
          }
        }
      }
      // The host socket has only data or its end for the other direction: the stack -> host
      // direction is not concerned (its notifications come as wakes of their own), and looking
      // at it would hold its endpoint just when the guest's next bytes arrive.
      const bool host_input_only =
          events != 0 && (events & ~static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP)) == 0;
      bool more = false;
      uint64_t moved = 0;
      for (int i = 0; i < 2; i++) {
        Dir& d = dirs_[i];
        if (d.done) continue;
        const bool shared = i == inline_dir_;
        if (shared && host_input_only) continue;
        // A delivering thread that holds the direction makes this loop look again when done.
        if (shared && !inline_->TryTake()) continue;
        loop_holds_ = shared;
        if (!Step(d, &more)) return;
        // Read while the loop owns the direction (the delivering thread counts there too).
        moved = std::max(moved, d.bytes);
        if (shared) {
          loop_holds_ = false;
          if (inline_->GiveBack()) more = true;
        }
      }
      if (dirs_[0].done && dirs_[1].done) return Finish(std::nullopt);
      if (close_elsewhere_) {
        close_elsewhere_ = false;
        if (MoveOff()) return;
        // No loop to go to: the end goes on here.
        stays_ = true;
        more = true;
      }
      if (moved >= kHostedBytesMax && loop()->hosted() && MoveOff()) return;
      if (more) {
        WakeLoop();
        return;
      }
      // A reset of the guest after its side had ended shows only in the endpoint's state.
      for (int i = 0; i < 2; i++) {
        if (!IsGuest(i)) continue;
        const auto st = static_cast<tcp::EndpointState>(Guest(i).Endpoint()->State());
        if (st == tcp::EndpointState::StateError) {
          return Fail(base::Error(base::ErrorKind::kClosed, "tcp pump1: connection reset"));
        }
      }
    } catch (const std::exception& e) {
      Fail(base::Error(base::ErrorKind::kInternal, std::string("tcp pump1: panic: ") + e.what()));
    } catch (...) {
      Fail(base::Error(base::ErrorKind::kInternal, "tcp pump1: panic: unknown"));
    }
  }

 private:
  struct End {
    PumpEnd v;
    waiter::Entry entry;
    bool registered = false;
    bool watched = false;
  };
  struct Dir {
    int src = 0, dst = 1;
    bool views = false;
    bool eof = false;
    bool done = false;
    uint64_t bytes = 0;
    // Buffer path.
    BufferPtr buf;
    size_t cap = 0;  // the size of `buf`
    size_t off = 0, len = 0;
    size_t ready = 0;  // agent mode: bytes at `off` that form whole messages
    // Agent mode: the framing broke after `ready`; the whole messages before it still go out.
    // View path: the error that the delivering thread met, for the loop to report.
    std::optional<base::Error> broken;
    // Host socket to stack in bulk: the stack's buffers are filled straight from the socket.
    bool direct = false;
    // Buffer path, host source: its last read was short, and no epoll event came since.
    bool drained = false;
    // Buffer path, host source: its last read filled all the room the buffer had.
    bool filled = false;
    // View path.
    std::unique_ptr<stackconn::ViewWriter> vw;
    size_t vw_total = 0, vw_sent = 0;
  };

  // Where wakes go: this loop and id (set on the loop's task when the relay starts or arrives;
  // read by any thread after `queued_`).
  void SetWakeTarget() {
    wake_loop_.store(loop(), std::memory_order_relaxed);
    wake_id_.store(id(), std::memory_order_relaxed);
    queued_.store(false, std::memory_order_release);
  }

  // Watches the host ends again on the current loop (after a move, or a move that failed).
  // False when that failed: the pair has ended with the error.
  bool WatchHostEnds() {
    for (End& e : ends_) {
      if (auto* h = std::get_if<HostConn>(&e.v); h != nullptr && e.watched) {
        if (auto st = loop()->Watch(h->fd.get(), this, kHostEvents); !st) {
          e.watched = false;
          Fail(st.error());
          return false;
        }
      }
    }
    return true;
  }

  // From a hosted loop to a loop of its own task (see kHostedBytesMax). True when the relay
  // left this loop (it goes on there, with an `OnReady` of its own) or looks again later.
  // `watched_here`: the host ends are in this loop's epoll set (not yet, at the start).
  bool MoveOff(bool watched_here = true) {
    EventLoop* to = stays_ ? nullptr : loop()->SpillTarget();
    if (to == nullptr) return false;
    queued_.store(true, std::memory_order_release);
    for (End& e : ends_) {
      if (auto* h = std::get_if<HostConn>(&e.v); h != nullptr && e.watched && watched_here) {
        loop()->Unwatch(h->fd.get());
      }
    }
    if (loop()->MoveTo(id(), to)) return true;
    // The other loop stops: this relay stays here for good.
    stays_ = true;
    if (!WatchHostEnds()) return true;
    queued_.store(false, std::memory_order_release);
    WakeLoop();
    return true;
  }

  // Whether the end of the guest's stream `d` is carried out on a loop of its own task rather
  // than here. On a hosted loop, the guest closing first leaves its relay only the host socket's
  // shutdown, the wait for the host's end and the closes: a few system calls of the link
  // reader's. Handed to another loop, each close wakes that loop's task, and the scheduler puts
  // it (and the host peer it wakes) beside the reader and the guest's client, where it preempts
  // the reader with a new connection's SYN waiting: with one client that connects and closes
  // again and again, the slowest hundredth of its connects took 15 to 25 % longer so. So the
  // close stays while the loop holds few items (kHostedClosesMax); on a loop crowded by closes
  // whose host end is slow to come it goes elsewhere.
  bool CloseElsewhere(const Dir& d) { return IsGuest(d.src) && ClosesElsewhere(); }

  // On a hosted loop crowded past kHostedClosesMax, a relay that may move carries out its close
  // on a loop of its own task.
  bool ClosesElsewhere() const {
    return !stays_ && loop()->hosted() && loop()->Load() > kHostedClosesMax;
  }

  // On a hosted loop, at the start: a guest end has already received the end of its peer's
  // stream (whatever it sent before is still to be relayed, from wherever the relay goes).
  bool GuestEndedBeforeStart() {
    if (!ClosesElsewhere()) return false;
    for (int i = 0; i < 2; i++) {
      if (!IsGuest(i) || std::get<GuestConn>(ends_[i].v).conn == nullptr) continue;
      const auto st = static_cast<tcp::EndpointState>(Guest(i).Endpoint()->State());
      if (st == tcp::EndpointState::StateCloseWait) return true;
    }
    return false;
  }

  // Epoll events of the host end: input (or its end) for a host source that was drained, and
  // whether its end of stream or an error was ever reported.
  void NoteHostEvents(uint32_t events) {
    // Room to write alone says nothing of input: new input comes with an event of its own.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      for (Dir& d : dirs_) d.drained = false;
    }
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) host_end_seen_ = true;
  }

  bool IsGuest(int i) const { return std::holds_alternative<GuestConn>(ends_[i].v); }
  stackconn::TCPConn& Guest(int i) { return *std::get<GuestConn>(ends_[i].v).conn; }
  int Fd(int i) const { return std::get<HostConn>(ends_[i].v).fd.get(); }

  // One direction, until it would block, ends or has had its rounds (`*more` then). False when
  // the pair ended.
  bool Step(Dir& d, bool* more) {
    for (int round = 0; round < kRounds; round++) {
      // What was read goes out first.
      if (d.views ? d.vw_total > d.vw_sent : Pending(d) > 0) {
        const Io w = d.views ? FlushViews(d) : FlushBuffer(d);
        if (w == Io::kFailed) return false;
        if (w == Io::kWouldBlock) return true;
        continue;
      }
      if (d.broken) {
        Fail(std::move(*d.broken));
        return false;
      }
      if (d.eof) {
        if (!d.views && d.len > 0) {
          // Agent mode: a message cut short by the end of the stream. A complete header without
          // any of its body counts as a clean end.
          if (d.len != 4) {
            Fail(base::Error(base::ErrorKind::kProtocol, "unexpected EOF"));
            return false;
          }
        }
        if (CloseElsewhere(d)) {
          close_elsewhere_ = true;
          return true;
        }
        EndDirection(d);
        return true;
      }
      // A host source drained by a short read is read again on its next edge; until then it
      // holds no buffer it does not need.
      if (d.drained) {
        (void)Idle(d);
        return true;
      }
      const Io r = d.views ? ReadViews(d) : d.direct ? ReadDirect(d) : ReadBuffer(d);
      if (r == Io::kFailed) return false;
      if (r == Io::kWouldBlock) return true;
    }
    *more = true;
    return true;
  }

  size_t Pending(const Dir& d) const {
    return opts_.mode == PumpMode::kAgentMessages ? d.ready : d.len;
  }

  // Shuts the destination's write side and the source's read side.
  void EndDirection(Dir& d) {
    d.done = true;
    d.buf.reset();
    d.off = d.len = d.ready = 0;
    if (d.vw) d.vw->Reset(0);
    // Straight on the endpoints: a failure here (the peer already reset) is of no interest,
    // and the connection's own error path would log the missing peer address.
    if (IsGuest(d.dst)) {
      (void)Guest(d.dst).Endpoint()->Shutdown(tcpip::ShutdownWrite);
    } else {
      ::shutdown(Fd(d.dst), SHUT_WR);
    }
    if (IsGuest(d.src)) {
      (void)Guest(d.src).Endpoint()->Shutdown(tcpip::ShutdownRead);
    } else if (!dirs_[d.dst].done) {
      // (Once the other direction is done too, the pair ends and closes the socket at once.)
      ::shutdown(Fd(d.src), SHUT_RD);
    }
  }

  Io ReadViews(Dir& d) {
    if (!d.vw) d.vw = stackconn::NewViewWriter();
    d.vw->Reset(static_cast<int64_t>(opts_.buffer_size));
    tcpip::Endpoint* ep = Guest(d.src).Endpoint();
    tcpip::ErrorOr<tcpip::ReadResult> r = ep->Read(*d.vw, tcpip::ReadOptions{});
    if (r.has_value() && r->count > 0) {
      ep->ModerateRecvBuf(r->count);
      d.vw_total = static_cast<size_t>(r->count);
      d.vw_sent = 0;
      return Io::kDone;
    }
    d.vw->Reset(0);
    if (r.has_value() || r.error() == tcpip::ErrWouldBlock) return Io::kWouldBlock;
    if (r.error() == tcpip::ErrClosedForReceive) {
      d.eof = true;
      return Io::kDone;
    }
    Fail(tcpiperr::ToError(r.error()).Wrap("tcp pump1: read"));
    return Io::kFailed;
  }

  Io FlushViews(Dir& d) {
    std::optional<base::Error> err;
    const Io w = SendViews(d, &err);
    if (w == Io::kFailed) Fail(std::move(*err));
    return w;
  }

  // One vectored write of what the views hold; a failure goes to `*err` (the caller reports it).
  Io SendViews(Dir& d, std::optional<base::Error>* err) {
    const std::vector<iovec>& bufs = d.vw->Buffers();
    iovec iov[IOV_MAX];
    int cnt = 0;
    size_t skip = d.vw_sent;
    for (const iovec& b : bufs) {
      if (cnt == IOV_MAX) break;
      if (skip >= b.iov_len) {
        skip -= b.iov_len;
        continue;
      }
      iov[cnt].iov_base = static_cast<uint8_t*>(b.iov_base) + skip;
      iov[cnt].iov_len = b.iov_len - skip;
      skip = 0;
      cnt++;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(cnt);
    const ssize_t n = ::sendmsg(Fd(d.dst), &m, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::kWouldBlock;
      *err = base::Error::FromErrno(errno, "tcp pump1: write");
      return Io::kFailed;
    }
    if (static_cast<size_t>(n) > d.vw_total - d.vw_sent) {
      *err = base::Error(base::ErrorKind::kIo, "invalid write result");
      return Io::kFailed;
    }
    d.vw_sent += static_cast<size_t>(n);
    d.bytes += static_cast<uint64_t>(n);
    if (d.vw_sent == d.vw_total) {
      d.vw_sent = d.vw_total = 0;
      d.vw->Reset(0);  // the views go back to the stack at once
    }
    return Io::kDone;
  }

  // Host socket to stack without the pump's buffer (`d.direct`).
  Io ReadDirect(Dir& d) {
    tcpip::Endpoint* ep = Guest(d.dst).Endpoint();
    d.buf.reset();  // drained: this direction needs no buffer of its own now
    const auto limit = static_cast<int64_t>(opts_.buffer_size);
    SocketPayloader pl(Fd(d.src), limit);
    // The copy runs without the endpoint's locks, so that its segments are processed meanwhile.
    tcpip::ErrorOr<int64_t> r = ep->Write(pl, tcpip::WriteOptions{});
    const int64_t taken = limit - pl.Len();
    if (!r.has_value()) {
      if (r.error() == tcpip::ErrWouldBlock && taken == 0) return Io::kWouldBlock;
      Fail(tcpiperr::ToError(r.error()).Wrap("tcp pump1: write"));
      return Io::kFailed;
    }
    const int64_t n = *r;
    if (n != taken) {
      // Bytes read from the socket that the stack did not take: the stream would have a hole.
      Fail(base::Error(base::ErrorKind::kIo, "tcp pump1: write took less than was read"));
      return Io::kFailed;
    }
    d.bytes += static_cast<uint64_t>(n);
    direct_bytes_ += static_cast<uint64_t>(n);
    if (n < kDirectLeave) d.direct = false;
    if (pl.error() != 0) {
      Fail(base::Error::FromErrno(pl.error(), "tcp pump1: read"));
      return Io::kFailed;
    }
    if (pl.eof()) {
      d.eof = true;
      return Io::kDone;
    }
    // Nothing taken: the socket is drained (the edge is armed again).
    return n > 0 ? Io::kDone : Io::kWouldBlock;
  }

  Io ReadBuffer(Dir& d) {
    if (IsGuest(d.src)) {
      // No buffer for an endpoint with nothing to read.
      tcpip::Endpoint* ep = Guest(d.src).Endpoint();
      if (d.buf == nullptr && ep->Readiness(waiter::ReadableMask) == 0) return Io::kWouldBlock;
    }
    if (d.buf == nullptr) {
      // A byte stream starts with a small buffer: a connection's end or a message of a
      // request and its answer then costs no mapping of the whole buffer's size (the
      // allocator maps blocks of 128 KiB and more, and unmaps them when they go).
      d.cap = opts_.mode == PumpMode::kBytes ? std::min(opts_.buffer_size, kFirstBufferSize)
                                             : opts_.buffer_size;
      d.buf = NewBuffer(d.cap);
      d.off = d.len = d.ready = 0;
      d.filled = false;
    } else if (d.filled && d.cap < opts_.buffer_size) {
      // The last read filled the small buffer: the stream carries more, it gets the whole size.
      BufferPtr big = NewBuffer(opts_.buffer_size);
      std::memcpy(big.get(), d.buf.get() + d.off, d.len);
      d.buf = std::move(big);
      d.cap = opts_.buffer_size;
      d.off = 0;
    }
    if (d.len == 0) d.off = 0;
    if (d.off + d.len == d.cap && d.off > 0) {
      std::memmove(d.buf.get(), d.buf.get() + d.off, d.len);
      d.off = 0;
    }
    const size_t room = d.cap - d.off - d.len;
    uint8_t* at = d.buf.get() + d.off + d.len;
    size_t got = 0;
    if (IsGuest(d.src)) {
      tcpip::Endpoint* ep = Guest(d.src).Endpoint();
      tcpip::SliceWriter w(std::span<uint8_t>(at, room));
      tcpip::ErrorOr<tcpip::ReadResult> r = ep->Read(w, tcpip::ReadOptions{});
      if (r.has_value() && r->count > 0) {
        ep->ModerateRecvBuf(r->count);
        got = static_cast<size_t>(r->count);
      } else if (r.has_value() || r.error() == tcpip::ErrWouldBlock) {
        return Idle(d);
      } else if (r.error() == tcpip::ErrClosedForReceive) {
        d.eof = true;
        return Io::kDone;
      } else {
        Fail(tcpiperr::ToError(r.error()).Wrap("tcp pump1: read"));
        return Io::kFailed;
      }
    } else {
      const ssize_t n = ::recv(Fd(d.src), at, room, MSG_DONTWAIT);
      if (n == 0) {
        d.eof = true;
        return Io::kDone;
      }
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Idle(d);
        Fail(base::Error::FromErrno(errno, "tcp pump1: read"));
        return Io::kFailed;
      }
      got = static_cast<size_t>(n);
      d.filled = got == room;
      // Bulk towards the stack goes into its buffers straight from the socket: a read of
      // kDirectEnter, or one that filled the small first buffer (which holds less than that).
      if ((got >= kDirectEnter || (d.filled && d.cap < kDirectEnter)) && IsGuest(d.dst) &&
          opts_.mode == PumpMode::kBytes) {
        d.direct = true;
      }
      // A stream socket that gave less than there was room for is empty now, and the
      // edge-triggered watch reports what comes later: the next read would only find EAGAIN.
      // Not once its end was reported (that edge is spent, the end is still to be read), nor
      // with two host ends (the events do not say whose they are).
      if (got < room && !host_end_seen_ && IsGuest(d.dst)) d.drained = true;
    }
    d.len += got;
    if (opts_.mode == PumpMode::kAgentMessages) return Frame(d);
    return Io::kDone;
  }

  // Nothing to read now: a drained direction gives its buffer back.
  Io Idle(Dir& d) {
    if (d.len == 0) d.buf.reset();
    return Io::kWouldBlock;
  }

  // Agent mode: extends `ready` over the whole messages now in the buffer.
  Io Frame(Dir& d) {
    const uint8_t* p = d.buf.get() + d.off;
    while (d.len - d.ready >= 4) {
      const uint32_t n = BigEndian32(p + d.ready);
      if (n > kMaxAgentMessage) {
        d.broken = base::MakeError(base::ErrorKind::kProtocol, "agent message of ", n,
                                   " bytes is above the limit of ", kMaxAgentMessage);
        break;
      }
      if (d.len - d.ready < 4 + size_t{n}) break;
      d.ready += 4 + size_t{n};
    }
    return Io::kDone;
  }

  Io FlushBuffer(Dir& d) {
    const size_t want = Pending(d);
    const uint8_t* p = d.buf.get() + d.off;
    size_t n = 0;
    if (IsGuest(d.dst)) {
      SpanPayloader pl(std::span<const uint8_t>(p, want));
      tcpip::ErrorOr<int64_t> r = Guest(d.dst).Endpoint()->Write(pl, tcpip::WriteOptions{});
      if (!r.has_value()) {
        if (r.error() == tcpip::ErrWouldBlock) return Io::kWouldBlock;
        Fail(tcpiperr::ToError(r.error()).Wrap("tcp pump1: write"));
        return Io::kFailed;
      }
      if (*r < 0 || static_cast<size_t>(*r) > want) {
        Fail(base::Error(base::ErrorKind::kIo, "invalid write result"));
        return Io::kFailed;
      }
      if (*r == 0) return Io::kWouldBlock;
      n = static_cast<size_t>(*r);
    } else {
      const ssize_t w = ::send(Fd(d.dst), p, want, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Io::kWouldBlock;
        Fail(base::Error::FromErrno(errno, "tcp pump1: write"));
        return Io::kFailed;
      }
      n = static_cast<size_t>(w);
    }
    d.off += n;
    d.len -= n;
    if (opts_.mode == PumpMode::kAgentMessages) d.ready -= n;
    d.bytes += n;
    if (d.len == 0) d.off = 0;
    return Io::kDone;
  }

  void Fail(base::Error e) {
    if (finished_) return;
    // "1": the first direction to end failed; "2": the other had ended cleanly before.
    const bool second = dirs_[0].done || dirs_[1].done;
    base::LogDebug(second ? "tcp pump2 error 2" : "tcp pump2 error 1", {{"error", e}});
    Finish(std::move(e));
  }

  // Closes both ends (resetting them after an error), reports, and leaves the loop.
  void Finish(std::optional<base::Error> err) {
    // From here on the loop alone owns every direction.
    if (inline_ != nullptr) {
      inline_->Retire(loop_holds_);
      loop_holds_ = false;
    }
    finished_ = true;
    const bool reset = err.has_value();
    for (End& e : ends_) {
      if (e.registered) {
        // No callback runs into this relay once this returns.
        std::get<GuestConn>(e.v).conn->Queue()->EventUnregister(&e.entry);
        e.registered = false;
      }
      if (auto* h = std::get_if<HostConn>(&e.v)) {
        // Closing the descriptor (it is the only one of its socket) takes it out of the epoll
        // set as well.
        e.watched = false;
        if (reset && h->fd.valid()) {
          const linger lg{.l_onoff = 1, .l_linger = 0};
          setsockopt(h->fd.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        h->fd.reset();
      } else {
        auto& g = std::get<GuestConn>(e.v);
        if (g.conn != nullptr) {
          if (reset) {
            (void)tryAbort(*g.conn);
          } else if (auto st = tryBestCleanup(*g.conn); !st) {
            base::LogError("tcpfwd: cleanup panic", {{"error", st.error()}});
          }
          g.conn.reset();
        }
        if (g.queue != nullptr) KeepQueueUntilGone(std::move(g.queue), std::move(g.endpoint));
      }
    }
    for (Dir& d : dirs_) {
      d.buf.reset();
      d.vw.reset();
    }
    PumpResult res{.error = std::move(err),
                   .a_to_b = dirs_[0].bytes,
                   .b_to_a = dirs_[1].bytes,
                   .relayed_inline = inline_bytes_,
                   .read_direct = direct_bytes_};
    auto done = std::move(opts_.on_done);
    if (done) done(res);
    if (loop() != nullptr && loop()->Find(id()) == this) loop()->Remove(id());
  }

  PumpOptions opts_;
  End ends_[2];
  Dir dirs_[2];
  bool finished_ = false;
  bool stays_ = false;            // a move failed: the relay stays on its loop
  bool close_elsewhere_ = false;  // the guest's stream ended: the relay moves off (CloseElsewhere)
  bool host_end_seen_ = false;    // epoll reported the host end's end of stream, hang-up or error
  std::atomic<bool> queued_{true};  // no wake before the relay starts
  std::atomic<EventLoop*> wake_loop_{nullptr};
  std::atomic<uint64_t> wake_id_{0};
  // The direction that the delivering thread may relay (-1: none) and its hand-over; set before
  // the endpoint is registered, constant after.
  int inline_dir_ = -1;
  std::shared_ptr<InlineSend> inline_;
  bool loop_holds_ = false;    // the loop holds `inline_` (loop task only)
  uint64_t inline_bytes_ = 0;  // written by the delivering thread, under `inline_`
  uint64_t direct_bytes_ = 0;  // read straight into the stack's send buffer (loop task only)
};

void InlineSend::Run() {
  if (!TryTake()) return;
  bool wake = true;
  try {
    wake = relay_->SendInline();
  } catch (const std::exception& e) {
    relay_->InlinePanic(
        base::Error(base::ErrorKind::kInternal, std::string("tcp pump1: panic: ") + e.what()));
  } catch (...) {
    relay_->InlinePanic(base::Error(base::ErrorKind::kInternal, "tcp pump1: panic: unknown"));
  }
  // The loop is woken while the direction is still held: the relay may be gone once it is not.
  if (wake) relay_->WakeLoop();
  uint32_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if (s & kMissed) {
      if (state_.compare_exchange_weak(s, s & ~kMissed, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
        relay_->WakeLoop();
        s &= ~kMissed;
      }
      continue;
    }
    if (state_.compare_exchange_weak(s, s & ~kHeld, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return;
    }
  }
}

uint64_t StartPair(EventLoop* loop, PumpEnd a, PumpEnd b, PumpOptions opts) {
  auto r = std::make_unique<Relay>(std::move(a), std::move(b), std::move(opts));
  Relay* raw = r.get();
  const uint64_t id = loop->Add(std::move(r));
  raw->Start();
  return id;
}

struct Buried {
  std::shared_ptr<waiter::Queue> queue;
  std::weak_ptr<tcpip::Endpoint> endpoint;
};

base::Mutex buried_mu;
std::vector<Buried>* buried TAMS_GUARDED_BY(buried_mu) = nullptr;
size_t next_reap TAMS_GUARDED_BY(buried_mu) = 64;

}  // namespace

uint64_t pump2(EventLoop* loop, PumpEnd a, PumpEnd b, PumpOptions opts) {
  return StartPair(loop, std::move(a), std::move(b), std::move(opts));
}

uint64_t pump2SshAgent(EventLoop* loop, PumpEnd a, PumpEnd b, PumpOptions opts) {
  opts.mode = PumpMode::kAgentMessages;
  return StartPair(loop, std::move(a), std::move(b), std::move(opts));
}

bool IsNodelayPort(uint16_t port) {
  switch (port) {
    case 22:
    case 2222:
    case 25565:
    case 2375:
    case 2049:
    case 103:
      return true;
    default:
      return false;
  }
}

namespace {
base::Status SetNodelay(int fd, bool on) {
  const int v = on ? 1 : 0;
  if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
    return base::Error::FromErrno(errno, "setsockopt TCP_NODELAY");
  }
  return base::Ok();
}
}  // namespace

base::Status setNodelayForPort(int fd, uint16_t peer_port) {
  // A new socket has Nagle's algorithm on: only the no-delay ports need a call.
  if (!IsNodelayPort(peer_port)) return base::Ok();
  return SetNodelay(fd, true);
}

base::Status setExtNodelay(int fd, uint16_t extra_port) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return base::Error::FromErrno(errno, "getpeername");
  }
  uint16_t peer = 0;
  if (ss.ss_family == AF_INET) {
    peer = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    peer = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  } else {
    return base::Error(base::ErrorKind::kInvalidArgument, "set ext opts: not a TCP socket");
  }
  TAMS_RETURN_IF_ERROR(
      SetNodelay(fd, IsNodelayPort(peer) || (extra_port != 0 && IsNodelayPort(extra_port))));
  if (!netx::SetLongKeepaliveFd(fd)) {
    return base::Error(base::ErrorKind::kInvalidArgument, "set ext opts: not a TCP socket");
  }
  return base::Ok();
}

base::Status tryClose(stackconn::TCPConn& conn) {
  try {
    conn.Close();
    return base::Ok();
  } catch (const std::exception& e) {
    return base::Error(base::ErrorKind::kInternal, std::string("tcpfwd: close panic: ") + e.what());
  } catch (...) {
    return base::Error(base::ErrorKind::kInternal, "tcpfwd: close panic: unknown");
  }
}

base::Status tryAbort(stackconn::TCPConn& conn) {
  try {
    conn.Endpoint()->Abort();
    return base::Ok();
  } catch (const std::exception& e) {
    return base::Error(base::ErrorKind::kInternal, std::string("tcpfwd: abort panic: ") + e.what());
  } catch (...) {
    return base::Error(base::ErrorKind::kInternal, "tcpfwd: abort panic: unknown");
  }
}

base::Status tryBestCleanup(stackconn::TCPConn& conn) {
  if (auto st = tryClose(conn); !st) return tryAbort(conn);
  return base::Ok();
}

void KeepQueueUntilGone(std::shared_ptr<waiter::Queue> queue,
                        std::weak_ptr<tcpip::Endpoint> endpoint) {
  if (endpoint.expired()) return;
  base::MutexLock l(&buried_mu);
  if (buried == nullptr) buried = new std::vector<Buried>();
  if (buried->size() >= next_reap) {
    std::erase_if(*buried, [](const Buried& b) { return b.endpoint.expired(); });
    next_reap = std::max<size_t>(64, buried->size() * 2);
  }
  buried->push_back({std::move(queue), std::move(endpoint)});
}

}  // namespace vodu::vnet::relay
