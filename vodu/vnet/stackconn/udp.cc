/*
 * Gives a packet endpoint of the user-mode stack blocking reads and writes that end when data
 * moves, a deadline passes or the connection closes. Each direction watches two signals: the
 * cancel signal taken from `deadlines_` and `closed_`, which Close fires. Reads go through the
 * shared commonRead helper, while writes run their own loop of attempt, register, attempt, wait.
 * The Try forms watch the same signals but report would-block instead of waiting. DialUDP builds
 * the endpoint, binds before it connects, and closes what it made when either step fails.
 */
#include "vodu/vnet/stackconn/udp.h"

#include <utility>

#include "pkg/log/log.h"
#include "pkg/tcpip/transport/udp/endpoint.h"
#include "pkg/tcpip/transport/udp/protocol.h"

namespace vodu::vnet::stackconn {

namespace tcpip = pkg::tcpip;
namespace waiter = pkg::waiter;
namespace udp = pkg::tcpip::transport::udp;
using internal::OpWaiter;
using internal::WaitRegistration;

UDPConn::UDPConn(tcpip::stack::Stack* s, waiter::Queue* wq, std::shared_ptr<tcpip::Endpoint> ep)
    : deadlines_(s->GetClock()), stack_(s), ep_(std::move(ep)), wq_(wq) {}

std::unique_ptr<UDPConn> NewUDPConn(tcpip::stack::Stack* s, waiter::Queue* wq,
                                    std::shared_ptr<tcpip::Endpoint> ep) {
  // Plain `new`, because the constructor is private: this friend function may call it,
  // std::make_unique could not.
  return std::unique_ptr<UDPConn>(new UDPConn(s, wq, std::move(ep)));
}

UDPConn::~UDPConn() { Close(); }

base::Error UDPConn::newOpError(std::string_view op, const base::Error& inner) const {
  return OpError(op, "udp", LocalAddr(), std::nullopt, inner);
}

base::Error UDPConn::newRemoteOpError(std::string_view op, const std::optional<UDPAddr>& to,
                                      const base::Error& inner) const {
  return OpError(op, "udp", LocalAddr(), to, inner);
}

base::Result<Datagram> UDPConn::readFrom(std::span<uint8_t> buf, bool block) {
  tcpip::SliceWriter w(buf);
  tcpip::FullAddress from;
  // The local shared_ptr keeps the signal alive until the read returns, since commonRead gets only
  // its raw pointer.
  std::shared_ptr<CancelSignal> cancel = deadlines_.readCancel();
  auto r = internal::commonRead(w, ep_.get(), wq_, {cancel.get(), &closed_}, &from, &lastTTL_,
                                *this, block);
  if (!r) return r.error();
  if (r->eof) return base::Error(kErrEndOfStream);
  return Datagram{r->n, fullToUDPAddr(from)};
}

base::Result<Datagram> UDPConn::ReadFrom(std::span<uint8_t> buf) { return readFrom(buf, true); }

base::Result<Datagram> UDPConn::TryReadFrom(std::span<uint8_t> buf) { return readFrom(buf, false); }

base::Result<size_t> UDPConn::Read(std::span<uint8_t> buf) {
  // A result of 0 is a successful read, such as of an empty datagram, because end of stream
  // arrives as an error.
  TAMS_ASSIGN_OR_RETURN(Datagram d, ReadFrom(buf));
  return d.n;
}

WriteResult UDPConn::WriteTo(std::span<const uint8_t> data, const std::optional<UDPAddr>& to) {
  // Close is checked ahead of the deadline, so when both have fired the caller sees
  // kErrConnClosed, not a timeout.
  if (closed_.Fired()) return {0, newRemoteOpError("write", to, base::Error(kErrConnClosed))};
  std::shared_ptr<CancelSignal> cancel = deadlines_.writeCancel();
  if (cancel->Fired()) return {0, newRemoteOpError("write", to, base::Error(kErrTimeout))};
  // `opts.to` will point at `dest`, so `dest` has to live as long as the attempts below.
  tcpip::FullAddress dest;
  tcpip::WriteOptions opts;
  if (to) {
    dest = SocketAddrToFull(*to);
    opts.to = &dest;
  }
  // A fresh payloader per attempt makes a retry offer the datagram from its first byte again,
  // whatever the failed attempt consumed.
  auto attempt = [&] {
    internal::SpanPayloader p(data);
    return ep_->Write(p, opts);
  };
  OpWaiter w;
  // Declared after `w` so that it is destroyed first, as it was given the address of `w`. It stays
  // empty when the first attempt succeeds.
  std::optional<WaitRegistration> reg;
  tcpip::ErrorOr<int64_t> r = attempt();
  while (!r.has_value() && r.error() == tcpip::ErrWouldBlock) {
    if (!reg) {
      // Register, then write again before waiting: room that freed between the failed write
      // and the registration would otherwise go unnoticed until the deadline.
      reg.emplace(&w, wq_, waiter::WritableMask,
                  std::initializer_list<CancelSignal*>{cancel.get(), &closed_});
    } else {
      if (closed_.Fired()) return {0, newRemoteOpError("write", to, base::Error(kErrConnClosed))};
      if (cancel->Fired()) return {0, newRemoteOpError("write", to, base::Error(kErrTimeout))};
      // A wake-up is only a hint. If the next attempt would still block, the loop comes back,
      // checks both signals and waits again; an endpoint full twice takes three attempts and one
      // wait.
      w.Wait();
    }
    r = attempt();
  }
  if (!r.has_value()) return {0, newRemoteOpError("write", to, StackError(r.error()))};
  return {static_cast<size_t>(*r), base::Ok()};
}

WriteResult UDPConn::TryWriteTo(std::span<const uint8_t> data, const std::optional<UDPAddr>& to) {
  if (closed_.Fired()) return {0, newRemoteOpError("write", to, base::Error(kErrConnClosed))};
  if (deadlines_.writeCancel()->Fired()) {
    return {0, newRemoteOpError("write", to, base::Error(kErrTimeout))};
  }
  tcpip::FullAddress dest;
  tcpip::WriteOptions opts;
  if (to) {
    dest = SocketAddrToFull(*to);
    opts.to = &dest;
  }
  internal::SpanPayloader p(data);
  tcpip::ErrorOr<int64_t> r = ep_->Write(p, opts);
  if (!r.has_value()) {
    // Returned bare, without addresses, as the normal answer to an event loop; other failures name
    // the operation and both ends.
    if (r.error() == tcpip::ErrWouldBlock) return {0, base::Error(kErrWouldBlock)};
    return {0, newRemoteOpError("write", to, StackError(r.error()))};
  }
  return {static_cast<size_t>(*r), base::Ok()};
}

void UDPConn::Close() {
  // Fired before the endpoint is closed, so a waiter woken by the endpoint's closing already finds
  // the signal set. The destructor calls Close again after an explicit one, so both steps can run
  // twice.
  closed_.Fire();
  ep_->Close();
}

std::optional<UDPAddr> UDPConn::LocalAddr() const {
  auto a = ep_->GetLocalAddress();
  if (!a.has_value()) return std::nullopt;
  return fullToUDPAddr(*a);
}

std::optional<UDPAddr> UDPConn::RemoteAddr() const {
  auto a = ep_->GetRemoteAddress();
  if (!a.has_value()) {
    pkg::log::Warningf("ep.GetRemoteAddress() failed: %s", std::string(a.error().String()).c_str());
    return std::nullopt;
  }
  return fullToUDPAddr(*a);
}

base::Result<std::unique_ptr<UDPConn>> DialUDP(tcpip::stack::Stack* s,
                                               const std::optional<tcpip::FullAddress>& local,
                                               const std::optional<tcpip::FullAddress>& remote,
                                               tcpip::NetworkProtocolNumber network) {
  // Without a queue of ours the endpoint makes its own, which lives exactly as long as it does.
  auto made = s->NewEndpoint(udp::ProtocolNumber, network, nullptr);
  if (!made.has_value()) return StackError(made.error());
  std::shared_ptr<tcpip::Endpoint> ep = std::move(*made);
  // The concrete type is needed for waiterQueue(), which supplies the queue for the connection.
  auto* u = dynamic_cast<udp::endpoint*>(ep.get());
  if (u == nullptr) {
    ep->Close();
    return base::Error(base::ErrorKind::kInternal, "dial udp: not a UDP endpoint");
  }
  if (local) {
    if (tcpip::Error e = ep->Bind(*local)) {
      // No UDPConn exists yet whose destructor would close the endpoint, so this path does it
      // itself.
      ep->Close();
      return OpError("bind", "udp", std::nullopt, fullToUDPAddr(*local), StackError(e));
    }
  }
  // `u` stays valid although `ep` is moved in the same call: the move changes the owner, not the
  // object.
  std::unique_ptr<UDPConn> c = NewUDPConn(s, u->waiterQueue(), std::move(ep));
  if (remote) {
    if (tcpip::Error e = c->Endpoint()->Connect(*remote)) {
      c->Close();
      return OpError("connect", "udp", std::nullopt, fullToUDPAddr(*remote), StackError(e));
    }
  }
  return c;
}

}  // namespace vodu::vnet::stackconn
