/*
 * Listens for TCP inside the user-mode stack and joins accepted connections to unix sockets on the
 * host. ListenUnixNATForward makes the listener and hands a NatAcceptor to the event loop; the
 * stack's readable event wakes the loop, OnReady drains the accept queue, and Handle dials the
 * host side and gives both ends to a pump. The forward and its acceptor share the mutex-guarded
 * Target, and Close removes the acceptor on the loop by its id.
 */
#include "vodu/vnet/tcpfwd/unixnat.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/log.h"
#include "pkg/tcpip/network/ipv4/ipv4.h"
#include "vodu/vnet/relay/pump.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/tcpfwd/hostfwd.h"

namespace vodu::vnet::tcpfwd {

namespace tcpip = pkg::tcpip;
namespace waiter = pkg::waiter;

namespace {

base::Result<base::UniqueFd> ConnectUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The equal case is refused too, so that a zero byte of the cleared struct ends the path: on
  // Linux sun_path has 108 bytes and the longest path taken is 107.
  if (path.size() >= sizeof sa.sun_path) {
    return base::Error(base::ErrorKind::kInvalidArgument, "dial unix " + path + ": bad path");
  }
  std::memcpy(sa.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return base::Error::FromErrno(errno, "dial unix " + path);
  // A unix connect completes at once or fails at once (EAGAIN: the listener's backlog is full).
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return base::Error::FromErrno(errno, "dial unix " + path);
  }
  return fd;
}

class NatAcceptor final : public relay::LoopItem, public waiter::EventListener {
 public:
  NatAcceptor(std::unique_ptr<stackconn::TCPListener> ln,
              std::shared_ptr<UnixNATForward::Target> target, UnixNATMode mode)
      : ln_(std::move(ln)), target_(std::move(target)), mode_(mode) {}
  ~NatAcceptor() override {
    // Unregisters first, so that closing the listener cannot send an event to an entry that is
    // going away.
    if (registered_) ln_->Queue()->EventUnregister(&entry_);
    ln_->Close();
  }

  void Start() {
    entry_.Init(this, waiter::ReadableMask);
    ln_->Queue()->EventRegister(&entry_);
    registered_ = true;
    // Connections that arrived before the registration raised no event for this entry, so the
    // queue is drained once by hand.
    OnReady(0);
  }

  void NotifyEvent(waiter::EventMask) override {
    // Only the call that turns queued_ from false to true wakes the loop; a burst of events costs
    // one Wake.
    if (!queued_.exchange(true)) loop()->Wake(id());
  }

  void OnReady(uint32_t) override {
    // Cleared before accepting, so that a connection arriving after the last Accept causes a new
    // Wake. Cleared afterwards, its event could be swallowed.
    queued_.store(false);
    for (;;) {
      tcpip::ErrorOr<tcpip::Endpoint::Accepted> r = ln_->Endpoint()->Accept(nullptr);
      if (!r.has_value()) return;  // would block, or the listener is closed
      std::unique_ptr<stackconn::TCPConn> conn = stackconn::NewTCPConn(r->queue, r->endpoint);
      Handle(std::move(conn));
    }
  }

 private:
  void Handle(std::unique_ptr<stackconn::TCPConn> conn) {
    std::string path;
    {
      // Copies the path so that the lock is not held while dialling.
      base::MutexLock l(&target_->mu);
      path = target_->connectAddr;
    }
    if (path.empty()) {
      (void)relay::tryClose(*conn);
      return;
    }
    if (*open_ >= kMaxUnixNATRelays) {
      // The guest opens connections; each costs descriptors on this host.
      base::LogDebug("unix-nat forward: too many connections", {{"addr", path}});
      (void)relay::tryClose(*conn);
      return;
    }
    base::Result<base::UniqueFd> host = ConnectUnix(path);
    if (!host) {
      base::LogError("unix-nat forward: dial failed", {{"error", host.error()}, {"addr", path}});
      (void)relay::tryClose(*conn);
      return;
    }
    (*open_)++;
    // The count goes up before the pump starts: an on_done that came first would take 0 below
    // zero, and the wrapped size_t would refuse later connections.
    relay::PumpOptions o{.on_done = [open = open_](const relay::PumpResult&) { (*open)--; }};
    if (mode_ == UnixNATMode::kAgentMessages) {
      relay::pump2SshAgent(loop(), relay::HostConn{std::move(*host)},
                           relay::GuestConn{std::move(conn), nullptr, {}}, std::move(o));
    } else {
      relay::pump2(loop(), relay::HostConn{std::move(*host)},
                   relay::GuestConn{std::move(conn), nullptr, {}}, std::move(o));
    }
  }

  std::unique_ptr<stackconn::TCPListener> ln_;
  std::shared_ptr<UnixNATForward::Target> target_;
  const UnixNATMode mode_;
  // Relays open now; their ends (on this loop) may come after this acceptor is gone.
  std::shared_ptr<size_t> open_ = std::make_shared<size_t>(0);
  waiter::Entry entry_;
  bool registered_ = false;
  std::atomic<bool> queued_{false};
};

}  // namespace

UnixNATForward::~UnixNATForward() { (void)Close(); }

void UnixNATForward::SetAddr(std::string path) {
  base::MutexLock l(&target_->mu);
  target_->connectAddr = std::move(path);
}

base::Status UnixNATForward::Close() {
  // A second call, the destructor's included, does nothing.
  if (closed_) return base::Ok();
  closed_ = true;
  relay::EventLoop* loop = loop_;
  const uint64_t id = acceptor_;
  (void)relay::RunOnLoop(loop, [loop, id] { loop->Remove(id); });
  return base::Ok();
}

base::Result<std::unique_ptr<UnixNATForward>> ListenUnixNATForward(relay::EventLoop* loop,
                                                                   tcpip::stack::Stack* s,
                                                                   std::string target,
                                                                   const tcpip::FullAddress& listen,
                                                                   UnixNATMode mode) {
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<stackconn::TCPListener> ln,
                        stackconn::ListenTCP(s, listen, tcpip::network::ipv4::ProtocolNumber));
  std::unique_ptr<UnixNATForward> f(new UnixNATForward());
  f->loop_ = loop;
  f->SetAddr(std::move(target));
  // The lambda uses locals by reference, so it depends on RunOnLoop returning only after it has
  // run. Start follows Add because NotifyEvent needs the item's loop and id.
  const bool ran = relay::RunOnLoop(loop, [&] {
    auto a = std::make_unique<NatAcceptor>(std::move(ln), f->target_, mode);
    NatAcceptor* raw = a.get();
    f->acceptor_ = loop->Add(std::move(a));
    raw->Start();
  });
  if (!ran) {
    // No acceptor was added, so the destructor's Close must not ask the loop to remove id 0.
    f->closed_ = true;
    return base::Error(base::ErrorKind::kClosed, "unix-nat forward: loop stopped");
  }
  return f;
}

}  // namespace vodu::vnet::tcpfwd
