/*
 * Turns TCP endpoints of the user-mode stack into blocking connections and listeners. `ListenTCP`
 * and `DialTCPWithBind` create an endpoint that owns its waiter queue, and both accepted and
 * dialed endpoints become connections through `NewTCPConn`. Blocking calls try the endpoint first,
 * register a waiter when it would block, try again, check the cancel signals, and then sleep. The
 * signals are shared state: `Close` fires `closed_` before it closes the endpoint, so a call that
 * meets the resulting endpoint error can tell a local close from a stack failure.
 */
#include "vodu/vnet/stackconn/tcp.h"

#include <utility>

#include "pkg/log/log.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "vodu/vnet/tcpiperr/tcpiperr.h"

namespace vodu::vnet::stackconn {

namespace tcpip = pkg::tcpip;
namespace waiter = pkg::waiter;
namespace tcp = pkg::tcpip::transport::tcp;
using internal::OpWaiter;
using internal::WaitRegistration;

namespace {

constexpr int kListenBacklog = 4096;
// `State()` is compared as a plain number, so the enum value is converted once here.
constexpr uint32_t kStateClose = static_cast<uint32_t>(tcp::EndpointState::StateClose);

// The queue a TCP endpoint made without one given owns; it lives as long as the endpoint.
waiter::Queue* OwnQueue(tcpip::Endpoint* ep) {
  // Null for an endpoint of another type. `ListenTCP` and `DialTCPWithBind` then close the
  // endpoint and return a kInternal error, since without its queue they could not wait on it.
  auto* t = dynamic_cast<tcp::endpoint*>(ep);
  return t != nullptr ? t->waiterQueue() : nullptr;
}

// A TCP endpoint brings its stack's clock. Other endpoint types, such as a wrapper, get a
// process-wide standard clock that is released on purpose: connections keep the raw pointer, so it
// must outlive them all.
tcpip::Clock* ClockOf(tcpip::Endpoint* ep) {
  if (auto* t = dynamic_cast<tcp::endpoint*>(ep)) return t->clock();
  static tcpip::Clock* const fallback = tcpip::NewStdClock().release();
  return fallback;
}

// Bind failures in `DialTCPWithBind` print this text as it stands, and a test compares the whole
// message, so the spacing and the field order matter. An empty link address leaves nothing after
// "LinkAddr:".
std::string FullAddressRecord(const tcpip::FullAddress& a) {
  return "{NIC:" + std::to_string(a.nic) + " Addr:" + a.addr.String() +
         " Port:" + std::to_string(a.port) + " LinkAddr:" + a.link_addr.String() + "}";
}

}  // namespace

// ---- TCPConn ----------------------------------------------------------------------------------

TCPConn::TCPConn(waiter::Queue* wq, std::shared_ptr<tcpip::Endpoint> ep, tcpip::Clock* clock)
    : deadlines_(clock), wq_(wq), ep_(std::move(ep)) {}

std::unique_ptr<TCPConn> NewTCPConn(waiter::Queue* wq, std::shared_ptr<tcpip::Endpoint> ep,
                                    tcpip::Clock* clock) {
  // This must come before `ep` is moved into the connection, because `ClockOf` still needs the
  // endpoint.
  if (clock == nullptr) clock = ClockOf(ep.get());
  return std::unique_ptr<TCPConn>(new TCPConn(wq, std::move(ep), clock));
}

TCPConn::~TCPConn() { Close(); }

// Both addresses are asked of the endpoint at the moment of the error rather than stored at
// construction. A side that the endpoint cannot name is passed on as nullopt.
base::Error TCPConn::newOpError(std::string_view op, const base::Error& inner) const {
  return OpError(op, "tcp", LocalAddr(), RemoteAddr(), inner);
}

base::Result<size_t> TCPConn::read(pkg::io::Writer& dst, bool block) {
  base::MutexLock l(&readMu_);
  // The shared pointer keeps this signal alive for the whole call, since `commonRead` is given the
  // bare pointer and may wait on it for long.
  std::shared_ptr<CancelSignal> cancel = deadlines_.readCancel();
  // The read ends on either signal: the deadline's or the one `Close` fires. `block` is the one
  // difference between `Read` and `TryRead`, which otherwise share this path, the lock and the
  // error form.
  auto r = internal::commonRead(dst, ep_.get(), wq_, {cancel.get(), &closed_}, nullptr, nullptr,
                                *this, block);
  if (!r) return r.error();
  // Receive-buffer auto-tuning measures what the reader consumes.
  if (r->n > 0) ep_->ModerateRecvBuf(static_cast<int>(r->n));
  return r->n;
}

base::Result<size_t> TCPConn::Read(char* buf, size_t n) {
  tcpip::SliceWriter w(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
  return read(w, true);
}

base::Result<size_t> TCPConn::TryRead(char* buf, size_t n) {
  tcpip::SliceWriter w(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf), n));
  return read(w, false);
}

base::Result<size_t> TCPConn::ReadViews(ViewWriter& w) { return read(w, true); }

WriteResult TCPConn::Write(std::span<const uint8_t> data) {
  // Closed is tested before the deadline, so a connection that is both closed and late reports
  // closed. Both tests precede the empty check, which means an empty write on a closed connection
  // still fails.
  if (closed_.Fired()) return {0, newOpError("write", base::Error(kErrConnClosed))};
  std::shared_ptr<CancelSignal> cancel = deadlines_.writeCancel();
  if (cancel->Fired()) return {0, newOpError("write", base::Error(kErrTimeout))};
  if (data.empty()) return {0, base::Ok()};
  OpWaiter w;
  // Declared after `w` so that it is destroyed first: the registration refers to `w` and must be
  // gone before `w` is. It stays empty when the endpoint takes all the data without blocking.
  std::optional<WaitRegistration> reg;
  size_t total = 0;
  // Example with 10 bytes: the endpoint takes 6, so the next payloader covers the last 4. If that
  // would block, the first pass registers and retries, and later passes check the signals and
  // wait. The signals are not consulted while the endpoint keeps taking bytes.
  while (total < data.size()) {
    internal::SpanPayloader p(data.subspan(total));
    tcpip::ErrorOr<int64_t> r = ep_->Write(p, tcpip::WriteOptions{});
    if (r.has_value() && *r > 0) {
      // A partial write is offered the rest at once.
      total += static_cast<size_t>(*r);
      continue;
    }
    if (!r.has_value() && r.error() != tcpip::ErrWouldBlock) {
      // `Close` on another thread can surface here as an endpoint error. As `closed_` fires first,
      // the caller gets the closed error instead of the stack's text, along with the bytes
      // accepted so far.
      if (closed_.Fired()) return {total, newOpError("write", base::Error(kErrConnClosed))};
      return {total, newOpError("write", StackError(r.error()))};
    }
    // No room (a count of 0 without an error is no room either).
    if (!reg) {
      // Register, then try again before waiting: room that freed in between is not missed.
      reg.emplace(&w, wq_, waiter::WritableMask,
                  std::initializer_list<CancelSignal*>{cancel.get(), &closed_});
      continue;
    }
    // Reached when the endpoint still has no room although the waiter is registered. Testing the
    // signals before sleeping, and again after each wakeup that brought no room, is what ends the
    // write on a close or a deadline.
    if (closed_.Fired()) return {total, newOpError("write", base::Error(kErrConnClosed))};
    if (cancel->Fired()) return {total, newOpError("write", base::Error(kErrTimeout))};
    w.Wait();
  }
  return {total, base::Ok()};
}

// The count is dropped here, so after a failure the caller cannot tell how much of `data` the
// endpoint had already accepted. Callers that need it use the span form.
base::Status TCPConn::Write(std::string_view data) {
  WriteResult r =
      Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  return std::move(r.status);
}

// Makes a single offer and may accept less than `data`; the caller offers the rest later.
// Would-block comes back as the bare sentinel without an operation error, and a count of 0 without
// an error is treated the same way.
base::Result<size_t> TCPConn::TryWrite(std::span<const uint8_t> data) {
  if (closed_.Fired()) return newOpError("write", base::Error(kErrConnClosed));
  if (deadlines_.writeCancel()->Fired()) return newOpError("write", base::Error(kErrTimeout));
  if (data.empty()) return size_t{0};
  internal::SpanPayloader p(data);
  tcpip::ErrorOr<int64_t> r = ep_->Write(p, tcpip::WriteOptions{});
  if (r.has_value() && *r > 0) return static_cast<size_t>(*r);
  if (!r.has_value() && r.error() != tcpip::ErrWouldBlock) {
    return newOpError("write", StackError(r.error()));
  }
  return base::Error(kErrWouldBlock);
}

void TCPConn::Close() {
  // The order matters: calls woken by the endpoint closing look at `closed_` to choose their
  // error, so it has to be set by then.
  closed_.Fire();
  ep_->Close();
}

// Both half-closes report a failure under the operation name "close". They leave `closed_` alone,
// so the other direction keeps working.
base::Status TCPConn::CloseRead() {
  if (tcpip::Error e = ep_->Shutdown(tcpip::ShutdownRead)) {
    return newOpError("close", StackError(e));
  }
  return base::Ok();
}

base::Status TCPConn::CloseWrite() {
  if (tcpip::Error e = ep_->Shutdown(tcpip::ShutdownWrite)) {
    return newOpError("close", StackError(e));
  }
  return base::Ok();
}

void TCPConn::SetReadDeadline(base::http::Deadline d) { deadlines_.SetReadDeadline(d); }
void TCPConn::SetWriteDeadline(base::http::Deadline d) { deadlines_.SetWriteDeadline(d); }

std::optional<TCPAddr> TCPConn::LocalAddr() const {
  auto a = ep_->GetLocalAddress();
  if (!a.has_value()) return std::nullopt;
  return fullToTCPAddr(*a);
}

std::optional<TCPAddr> TCPConn::RemoteAddr() const {
  auto a = ep_->GetRemoteAddress();
  if (!a.has_value()) {
    pkg::log::Warningf("ep.GetRemoteAddress() failed: %s", std::string(a.error().String()).c_str());
    return std::nullopt;
  }
  return fullToTCPAddr(*a);
}

std::string TCPConn::RemoteAddress() const {
  std::optional<TCPAddr> a = RemoteAddr();
  return a ? a->String() : std::string();
}

// ---- TCPListener ------------------------------------------------------------------------------

TCPListener::TCPListener(tcpip::stack::Stack* s, std::shared_ptr<tcpip::Endpoint> ep,
                         waiter::Queue* wq)
    : stack_(s), ep_(std::move(ep)), wq_(wq) {}

TCPListener::~TCPListener() { Close(); }

base::Error TCPListener::acceptError(const base::Error& inner) const {
  return OpError("accept", "tcp", std::nullopt, Addr(), inner);
}

base::Result<std::unique_ptr<TCPConn>> TCPListener::AcceptTCP() {
  if (closed_.Fired()) return acceptError(base::Error(kErrEndOfStream));
  OpWaiter w;
  std::optional<WaitRegistration> reg;
  for (;;) {
    tcpip::ErrorOr<tcpip::Endpoint::Accepted> r = ep_->Accept(nullptr);
    if (r.has_value()) {
      // The accepted endpoint arrives with a queue of its own, separate from the listener's `wq_`.
      // Passing the stack's clock puts the connection's deadlines on the same time as the stack.
      return NewTCPConn(r->queue, std::move(r->endpoint), stack_->GetClock());
    }
    if (r.error() != tcpip::ErrWouldBlock) {
      // An endpoint closed directly, without `Close` on this object, is recognised by its state
      // and also reads as end of stream. After `Shutdown` neither test holds, so the stack's own
      // text is returned.
      if (closed_.Fired() || ep_->State() == kStateClose) {
        return acceptError(base::Error(kErrEndOfStream));
      }
      return acceptError(StackError(r.error()));
    }
    if (!reg) {
      reg.emplace(&w, wq_, waiter::ReadableMask,
                  std::initializer_list<CancelSignal*>{&cancel_, &closed_});
      continue;
    }
    // Close outranks `Shutdown` when both have fired. The canceled error is returned bare, without
    // the "accept tcp" prefix.
    if (closed_.Fired()) return acceptError(base::Error(kErrEndOfStream));
    if (cancel_.Fired()) return base::Error(kErrCanceled);
    w.Wait();
  }
}

base::Result<std::unique_ptr<base::http::Stream>> TCPListener::Accept() {
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<TCPConn> c, AcceptTCP());
  return std::unique_ptr<base::http::Stream>(std::move(c));
}

void TCPListener::Close() {
  closed_.Fire();
  ep_->Close();
}

void TCPListener::Shutdown() {
  (void)ep_->Shutdown(tcpip::ShutdownRead | tcpip::ShutdownWrite);
  // The endpoint is shut down before the signal fires, so an accept woken here retries against an
  // endpoint that is already shut down. The endpoint call repeats on later calls, while the signal
  // fires once.
  std::call_once(cancelOnce_, [this] { cancel_.Fire(); });
}

std::optional<TCPAddr> TCPListener::Addr() const {
  auto a = ep_->GetLocalAddress();
  if (!a.has_value()) return std::nullopt;
  return fullToTCPAddr(*a);
}

std::string TCPListener::Address() const {
  std::optional<TCPAddr> a = Addr();
  return a ? a->String() : std::string();
}

base::Result<std::unique_ptr<TCPListener>> ListenTCP(tcpip::stack::Stack* s,
                                                     const tcpip::FullAddress& addr,
                                                     tcpip::NetworkProtocolNumber network) {
  // Without a queue of ours the endpoint makes its own, which lives exactly as long as it does.
  auto made = s->NewEndpoint(tcp::ProtocolNumber, network, nullptr);
  if (!made.has_value()) return StackError(made.error());
  std::shared_ptr<tcpip::Endpoint> ep = std::move(*made);
  // A raw pointer into the endpoint. It stays valid after `ep` is moved below, because the
  // listener holds the endpoint for its whole life.
  waiter::Queue* wq = OwnQueue(ep.get());
  if (wq == nullptr) {
    ep->Close();
    return base::Error(base::ErrorKind::kInternal, "listen tcp: not a TCP endpoint");
  }
  if (tcpip::Error e = ep->Bind(addr)) {
    ep->Close();
    return OpError("bind", "tcp", std::nullopt, fullToTCPAddr(addr), StackError(e));
  }
  if (tcpip::Error e = ep->Listen(kListenBacklog)) {
    ep->Close();
    return OpError("listen", "tcp", std::nullopt, fullToTCPAddr(addr), StackError(e));
  }
  return std::unique_ptr<TCPListener>(new TCPListener(s, std::move(ep), wq));
}

// ---- dialing ----------------------------------------------------------------------------------

base::Result<std::unique_ptr<TCPConn>> DialTCPWithBind(const Context& ctx, tcpip::stack::Stack* s,
                                                       const tcpip::FullAddress& local,
                                                       const tcpip::FullAddress& remote,
                                                       tcpip::NetworkProtocolNumber network) {
  auto made = s->NewEndpoint(tcp::ProtocolNumber, network, nullptr);
  if (!made.has_value()) return StackError(made.error());
  std::shared_ptr<tcpip::Endpoint> ep = std::move(*made);
  waiter::Queue* wq = OwnQueue(ep.get());
  if (wq == nullptr) {
    ep->Close();
    return base::Error(base::ErrorKind::kInternal, "dial tcp: not a TCP endpoint");
  }
  // The connect always completes in the background: register before it starts.
  OpWaiter w;
  std::optional<WaitRegistration> reg;
  reg.emplace(&w, wq, waiter::WritableMask,
              std::initializer_list<CancelSignal*>{&ctx.DoneSignal()});
  // Common exit for failures once the waiter is registered: the entry leaves the queue first, as
  // the endpoint owns that queue, and then the endpoint is closed.
  auto fail = [&](base::Error e) -> base::Error {
    reg.reset();
    ep->Close();
    return e;
  };
  if (std::optional<base::Error> e = ctx.Err()) return fail(*e);
  // With an empty `local` there is no bind, and the local address and port are left to the stack.
  if (!(local == tcpip::FullAddress{})) {
    if (tcpip::Error e = ep->Bind(local)) {
      return fail(base::Error(tcpiperr::Tag(e), "ep.Bind(" + FullAddressRecord(local) +
                                                    ") = " + std::string(e.String())));
    }
  }
  tcpip::Error err = ep->Connect(remote);
  if (err == tcpip::ErrConnectStarted) {
    for (;;) {
      // Checked before sleeping, for a context that ended during `Connect`, and again after
      // waking, because the context's signal wakes the same waiter as the endpoint does.
      if (std::optional<base::Error> e = ctx.Err()) return fail(*e);
      w.Wait();
      if (std::optional<base::Error> e = ctx.Err()) return fail(*e);
      // Only the end of the handshake decides; a writable event before it is not the outcome.
      if (tcp::connecting(static_cast<tcp::EndpointState>(ep->State()))) continue;
      // The handshake is over, and this holds its outcome: no error means connected, otherwise it
      // is the reason, such as a refusal.
      err = ep->LastError();
      break;
    }
  }
  if (err) {
    return fail(OpError("connect", "tcp", std::nullopt, fullToTCPAddr(remote), StackError(err)));
  }
  // Unregisters the local waiter before the connection takes over the endpoint and its queue.
  reg.reset();
  return NewTCPConn(wq, std::move(ep), s->GetClock());
}

base::Result<std::unique_ptr<TCPConn>> DialContextTCP(const Context& ctx, tcpip::stack::Stack* s,
                                                      const tcpip::FullAddress& remote,
                                                      tcpip::NetworkProtocolNumber network) {
  return DialTCPWithBind(ctx, s, tcpip::FullAddress{}, remote, network);
}

}  // namespace vodu::vnet::stackconn
