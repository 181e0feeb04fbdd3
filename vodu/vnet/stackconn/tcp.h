// File: vodu/vnet/stackconn/tcp.h
//
// TCP over the user-mode stack in the shape of the service's own connections: `TCPConn` is a
// `base::http::Stream` (blocking reads and writes with deadlines, half-close, close from any
// thread), `TCPListener` a `base::http::Listener`, and `ListenTCP`, `NewTCPConn`,
// `DialTCPWithBind` and `DialContextTCP` make them.
//
//   TAMS_ASSIGN_OR_RETURN(auto ln, ListenTCP(stack, {0, StackIPv4(), 22}, ipv4::ProtocolNumber));
//   TAMS_ASSIGN_OR_RETURN(std::unique_ptr<base::http::Stream> c, ln->Accept());
//
//   Context ctx(stack->GetClock(), std::chrono::seconds(5));
//   TAMS_ASSIGN_OR_RETURN(auto conn, DialContextTCP(ctx, stack, {0, guest, 80}, ipv4::ProtocolNumber));
//   conn->SetReadDeadline(Deadline::After(std::chrono::seconds(60)));
//   TAMS_ASSIGN_OR_RETURN(size_t n, conn->Read(buf, sizeof buf));   // 0: the peer's FIN
//
// Contract:
// - Errors are operation errors (errors.h): "read tcp 198.19.248.1:40000->198.19.248.2:80: i/o
//   timeout", whose kind and sentinel are the inner error's: kErrTimeout when a deadline passed,
//   kErrConnClosed (kClosed) after `Close`, else the stack error's own text (tcpiperr). The
//   peer's FIN is a read of 0 bytes, not an error.
// - `Write(span)` reports the bytes the endpoint accepted with the reason it stopped short (a
//   deadline, a failure); `Write(string_view)` (the Stream form) writes all or fails. An empty
//   write touches nothing.
// - `Close` may be called from any thread, also while reads, writes or accepts wait: they end
//   promptly with a kClosed error. It closes the endpoint; it is idempotent and the destructor
//   calls it. The object must outlive the calls running on it.
// - Deadlines run on the stack's clock (deadline.h); Deadline::None() clears them. Moving a
//   deadline also moves it for an operation that is already waiting.
// - For an event loop: `Endpoint()` and `Queue()` let it register its own entries, and
//   `TryRead`/`TryWrite` never wait (kErrWouldBlock when there is nothing to do now).
// - Waiter queues: the endpoints made here own theirs. `NewTCPConn` takes the endpoint's queue,
//   which must live as long as the endpoint (an accepted endpoint's own queue does).
// - A failed `RemoteAddr` (and every failed operation on an endpoint without a peer, whose error
//   names the remote address) logs "ep.GetRemoteAddress() failed: ..." at warning level.
//
// Thread safety: any thread. Reads are serialised (`readMu`) before the deadline lock; writes are
// serialised by the endpoint; one reader and one writer at a time is the intended use.
#ifndef TAMS_VODU_VNET_STACKCONN_TCP_H_
#define TAMS_VODU_VNET_STACKCONN_TCP_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http/stream.h"
#include "base/mutex.h"
#include "pkg/tcpip/endpoint.h"
#include "pkg/tcpip/stack/stack.h"
#include "pkg/waiter/waiter.h"
#include "vodu/vnet/stackconn/cancel.h"
#include "vodu/vnet/stackconn/deadline.h"
#include "vodu/vnet/stackconn/errors.h"
#include "vodu/vnet/stackconn/viewwriter.h"
#include "vodu/vnet/stackconn/wait_internal.h"

namespace vodu::vnet::stackconn {

class TCPConn final : public base::http::Stream, private internal::opErrorer {
 public:
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // base::http::Stream
  base::Result<size_t> Read(char* buf, size_t n) override;
  base::Status Write(std::string_view data) override;
  void Close() override;
  base::Status CloseWrite() override;
  void SetReadDeadline(base::http::Deadline d) override;
  void SetWriteDeadline(base::http::Deadline d) override;
  // "198.19.248.2:80"; empty when the endpoint has no peer.
  std::string RemoteAddress() const override;

  // Reads into `w` without copying (viewwriter.h); at most its budget.
  base::Result<size_t> ReadViews(ViewWriter& w);
  // Writes until all of `data` went, a deadline passed or the endpoint failed.
  WriteResult Write(std::span<const uint8_t> data);
  base::Status CloseRead();
  std::optional<TCPAddr> LocalAddr() const;
  std::optional<TCPAddr> RemoteAddr() const;
  pkg::tcpip::Endpoint* Endpoint() const { return ep_.get(); }
  pkg::waiter::Queue* Queue() const { return wq_; }

  // One attempt each, never waiting: the count (0 at the peer's FIN for TryRead), kErrWouldBlock
  // when nothing can move now, or the operation error.
  base::Result<size_t> TryRead(char* buf, size_t n);
  base::Result<size_t> TryWrite(std::span<const uint8_t> data);

 private:
  friend std::unique_ptr<TCPConn> NewTCPConn(pkg::waiter::Queue* wq,
                                             std::shared_ptr<pkg::tcpip::Endpoint> ep,
                                             pkg::tcpip::Clock* clock);
  TCPConn(pkg::waiter::Queue* wq, std::shared_ptr<pkg::tcpip::Endpoint> ep,
          pkg::tcpip::Clock* clock);
  base::Error newOpError(std::string_view op, const base::Error& inner) const override;
  base::Result<size_t> read(pkg::io::Writer& dst, bool block);

  deadlineTimer deadlines_;
  pkg::waiter::Queue* const wq_;
  const std::shared_ptr<pkg::tcpip::Endpoint> ep_;
  CancelSignal closed_;  // fired by Close
  base::Mutex readMu_;   // one reader at a time in the endpoint
};

// A connection over a connected endpoint and its queue. `clock` times the deadlines; null means
// the clock of the TCP endpoint's stack.
std::unique_ptr<TCPConn> NewTCPConn(pkg::waiter::Queue* wq,
                                    std::shared_ptr<pkg::tcpip::Endpoint> ep,
                                    pkg::tcpip::Clock* clock = nullptr);

class TCPListener final : public base::http::Listener {
 public:
  ~TCPListener() override;
  TCPListener(const TCPListener&) = delete;
  TCPListener& operator=(const TCPListener&) = delete;

  // Waits for a connection. After `Close`: the "accept" operation error around kErrEndOfStream
  // (kErrListenerClosed). After `Shutdown`: kErrCanceled, or the "accept" error with the
  // stack's text; never a connection.
  base::Result<std::unique_ptr<base::http::Stream>> Accept() override;
  // The same, typed.
  base::Result<std::unique_ptr<TCPConn>> AcceptTCP();
  // Closes the listening endpoint and wakes waiting accepts. Idempotent; any thread.
  void Close() override;
  // Shuts the endpoint down for both directions and cancels waiting accepts (once).
  void Shutdown();
  std::optional<TCPAddr> Addr() const;
  std::string Address() const override;
  pkg::tcpip::Endpoint* Endpoint() const { return ep_.get(); }
  pkg::waiter::Queue* Queue() const { return wq_; }

 private:
  friend base::Result<std::unique_ptr<TCPListener>> ListenTCP(
      pkg::tcpip::stack::Stack* s, const pkg::tcpip::FullAddress& addr,
      pkg::tcpip::NetworkProtocolNumber network);
  TCPListener(pkg::tcpip::stack::Stack* s, std::shared_ptr<pkg::tcpip::Endpoint> ep,
              pkg::waiter::Queue* wq);
  base::Error acceptError(const base::Error& inner) const;

  pkg::tcpip::stack::Stack* const stack_;
  const std::shared_ptr<pkg::tcpip::Endpoint> ep_;
  pkg::waiter::Queue* const wq_;  // the endpoint's own
  std::once_flag cancelOnce_;
  CancelSignal cancel_;  // fired by Shutdown
  CancelSignal closed_;  // fired by Close
};

// Listens on `addr` with a backlog of 4096. Errors: the stack's text when no endpoint can be
// made; "bind tcp <addr>: ..." or "listen tcp <addr>: ...".
base::Result<std::unique_ptr<TCPListener>> ListenTCP(pkg::tcpip::stack::Stack* s,
                                                     const pkg::tcpip::FullAddress& addr,
                                                     pkg::tcpip::NetworkProtocolNumber network);

// Connects to `remote`, bound first to `local` unless that is the empty FullAddress. Ends with
// the context's error when it ends first (before anything was sent when it already had).
// Errors: "ep.Bind({NIC:0 Addr:198.19.248.1 Port:40000 LinkAddr:}) = <stack text>",
// "connect tcp <remote>: <stack text>".
base::Result<std::unique_ptr<TCPConn>> DialTCPWithBind(const Context& ctx,
                                                       pkg::tcpip::stack::Stack* s,
                                                       const pkg::tcpip::FullAddress& local,
                                                       const pkg::tcpip::FullAddress& remote,
                                                       pkg::tcpip::NetworkProtocolNumber network);
base::Result<std::unique_ptr<TCPConn>> DialContextTCP(const Context& ctx,
                                                      pkg::tcpip::stack::Stack* s,
                                                      const pkg::tcpip::FullAddress& remote,
                                                      pkg::tcpip::NetworkProtocolNumber network);

}  // namespace vodu::vnet::stackconn

#endif  // TAMS_VODU_VNET_STACKCONN_TCP_H_
