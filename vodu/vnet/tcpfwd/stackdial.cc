/*
 * Opens a TCP connection through the user-mode stack without blocking the loop. DialGuest hands a
 * GuestDial item to the loop, then starts it. Stack events only wake the loop, whose OnReady reads
 * the endpoint's state. Connect result, timer and destruction all end in Deliver, which gives up
 * the callback.
 */
#include "vodu/vnet/tcpfwd/stackdial.h"

#include <atomic>

#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/protocol.h"
#include "vodu/vnet/tcpiperr/tcpiperr.h"

namespace vodu::vnet::tcpfwd {

namespace tcpip = pkg::tcpip;
namespace tcp = pkg::tcpip::transport::tcp;
namespace waiter = pkg::waiter;

namespace {

std::string AddrText(const tcpip::FullAddress& a) {
  const std::string s = a.addr.String();
  if (s.find(':') != std::string::npos) return "[" + s + "]:" + std::to_string(a.port);
  return s + ":" + std::to_string(a.port);
}

class GuestDial final : public relay::LoopItem, public waiter::EventListener {
 public:
  GuestDial(tcpip::FullAddress remote, GuestDialDone done)
      : remote_(remote), done_(std::move(done)) {}
  ~GuestDial() override {
    // A callback still held here means no outcome was delivered, so the caller gets kCancelled.
    if (done_) Fail(base::Error(base::ErrorKind::kCancelled, "connect tcp: loop stopped"));
  }

  void Start(tcpip::stack::Stack* s, tcpip::NetworkProtocolNumber network,
             std::chrono::nanoseconds timeout) {
    auto made = s->NewEndpoint(tcp::ProtocolNumber, network, nullptr);
    if (!made.has_value()) return Fail(tcpiperr::ToError(made.error()));
    ep_ = std::move(*made);
    auto* t = dynamic_cast<tcp::endpoint*>(ep_.get());
    if (t == nullptr) {
      return Fail(base::Error(base::ErrorKind::kInternal, "connect tcp: not a TCP endpoint"));
    }
    wq_ = t->waiterQueue();
    entry_.Init(this, waiter::WritableMask | waiter::EventHUp | waiter::EventErr);
    // Registered before Connect, so that a handshake that ends quickly cannot slip past unnoticed.
    wq_->EventRegister(&entry_);
    registered_ = true;
    loop()->SetTimer(this, loop()->clock()->DeadlineAfter(timeout));
    tcpip::Error err = ep_->Connect(remote_);
    // The handshake is pending; any other result, success included, is settled at once.
    if (err == tcpip::ErrConnectStarted) return;
    Outcome(err);
  }

  void NotifyEvent(waiter::EventMask) override {
    // Events that arrive before OnReady runs share one wake.
    if (!queued_.exchange(true)) loop()->Wake(id());
  }

  void OnReady(uint32_t) override {
    // Cleared before the state is read, so a later event queues a fresh wake.
    queued_.store(false);
    if (!done_) return;
    if (tcp::connecting(static_cast<tcp::EndpointState>(ep_->State()))) return;
    Outcome(ep_->LastError());
  }

  void OnTimer() override {
    Fail(base::Error(base::ErrorKind::kTimeout,
                     "connect tcp " + AddrText(remote_) + ": i/o timeout"));
  }

 private:
  void Unregister() {
    if (registered_) {
      wq_->EventUnregister(&entry_);
      registered_ = false;
    }
  }

  void Outcome(tcpip::Error err) {
    if (err) {
      return Fail(tcpiperr::ToError(err).Wrap("connect tcp " + AddrText(remote_)));
    }
    Unregister();
    std::unique_ptr<stackconn::TCPConn> c = stackconn::NewTCPConn(wq_, std::move(ep_));
    Deliver(std::move(c));
  }

  void Fail(base::Error e) {
    // Must precede the endpoint's release: wq_ is a raw pointer obtained from it.
    Unregister();
    if (ep_ != nullptr) {
      ep_->Close();
      ep_.reset();
    }
    Deliver(std::move(e));
  }

  void Deliver(base::Result<std::unique_ptr<stackconn::TCPConn>> r) {
    // Moved to a local because Remove may destroy this item; the emptied done_ also prevents a
    // second delivery.
    auto done = std::move(done_);
    done_ = nullptr;
    if (loop() != nullptr && loop()->Find(id()) == this) loop()->Remove(id());
    if (done) done(std::move(r));
  }

  const tcpip::FullAddress remote_;
  GuestDialDone done_;
  std::shared_ptr<tcpip::Endpoint> ep_;
  waiter::Queue* wq_ = nullptr;
  waiter::Entry entry_;
  bool registered_ = false;
  std::atomic<bool> queued_{false};
};

}  // namespace

void DialGuest(relay::EventLoop* loop, tcpip::stack::Stack* s, const tcpip::FullAddress& remote,
               tcpip::NetworkProtocolNumber network, std::chrono::nanoseconds timeout,
               GuestDialDone done) {
  auto d = std::make_unique<GuestDial>(remote, std::move(done));
  GuestDial* raw = d.get();
  // Added first because Start uses loop(); Start may also finish the dial, so raw is not used
  // afterwards.
  loop->Add(std::move(d));
  raw->Start(s, network, timeout);
}

}  // namespace vodu::vnet::tcpfwd
