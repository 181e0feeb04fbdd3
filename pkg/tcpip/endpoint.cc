/*
 * Stores and reports per-endpoint socket options, keeps the queue of pending socket errors, tracks
 * endpoints that must outlive their users, and copies bytes into a fixed slice. Simple option
 * values live in atomics, while linger and the error queue each take their own mutex. Errors enter
 * through `QueueErr`, directly or by way of `QueueLocalErr`, and leave through `DequeueErr` or a
 * purge; their raw links are kept in step with the owning list. `InitHandler` has to come first,
 * because the buffer and device setters call through the handler without a null check.
 */
#include "pkg/tcpip/endpoint.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "pkg/fatal/fatal.h"

namespace pkg::tcpip {

void SocketOptions::InitHandler(SocketOptionsHandler* handler, StackHandler* stack_handler,
                                SendBufferLimitsFunc send_limits,
                                ReceiveBufferLimitsFunc receive_limits) {
  // Plain, unlocked stores: no other thread may use the block until this returns.
  handler_ = handler;
  stack_handler_ = stack_handler;
  get_send_buffer_limits_ = std::move(send_limits);
  get_receive_buffer_limits_ = std::move(receive_limits);
}

void SocketOptions::SetIPv4RecvError(bool v) {
  ipv4_recv_err_enabled_.exchange(v ? 1 : 0);
  // Both address families share one queue, so turning off either one discards the errors of both.
  if (!v) PurgeErrQueue();
}

void SocketOptions::SetIPv6RecvError(bool v) {
  ipv6_recv_err_enabled_.exchange(v ? 1 : 0);
  if (!v) PurgeErrQueue();
}

void SocketOptions::PurgeErrQueue() {
  // Declared outside the locked block so that the errors and their payloads are released after the
  // mutex is let go.
  std::list<std::shared_ptr<SockError>> drop;
  {
    sync::MutexLock l(&err_queue_mu_);
    drop.swap(err_queue_);
    // A caller may still hold an error obtained from `PeekErr`; cleared links let it be queued
    // again and leave no pointers to freed neighbours.
    for (auto& e : drop) e->queue_links.Reset();
  }
}

LingerOption SocketOptions::GetLinger() {
  sync::MutexLock l(&mu_);
  return linger_;
}

void SocketOptions::SetLinger(const LingerOption& v) {
  sync::MutexLock l(&mu_);
  linger_ = v;
}

Error SocketOptions::SetBindToDevice(NICID id) {
  // The `||`-free test on 0 skips the handler, so unbinding works even when the handler knows no
  // NIC.
  if (id != 0 && !handler_->HasNIC(id)) return ErrUnknownDevice;
  bind_to_device_.store(id);
  return {};
}

std::pair<int64_t, int64_t> SocketOptions::SendBufferLimits() {
  // Asks the stack on each call and caches nothing, so the answer follows the stack's current
  // settings.
  SendBufferSizeOption o = get_send_buffer_limits_(stack_handler_);
  return {o.min, o.max};
}

std::pair<int64_t, int64_t> SocketOptions::ReceiveBufferLimits() {
  ReceiveBufferSizeOption o = get_receive_buffer_limits_(stack_handler_);
  return {o.min, o.max};
}

void SocketOptions::SetSendBufferSize(int64_t size, bool notify) {
  // The handler may adjust the size, so its result is what gets stored. Writers are woken only
  // after the store, so that they see the new size when they recheck for space.
  if (notify) size = handler_->OnSetSendBufferSize(size);
  send_buffer_size_.store(size);
  if (notify) handler_->WakeupWriters();
}

void SocketOptions::SetReceiveBufferSize(int64_t size, bool notify) {
  // Holds the handler's follow-up action until the new size is stored. It stays empty without
  // `notify`, or when the handler returns none.
  std::function<void()> post_set;
  if (notify) {
    auto r = handler_->OnSetReceiveBufferSize(size, receive_buffer_size_.load());
    size = r.first;
    post_set = std::move(r.second);
  }
  receive_buffer_size_.store(size);
  if (post_set) post_set();
}

void SocketOptions::QueueErr(std::shared_ptr<SockError> err) {
  if (err == nullptr) return;
  sync::MutexLock l(&err_queue_mu_);
  PushErrLocked(std::move(err));
}

void SocketOptions::PushErrLocked(std::shared_ptr<SockError> err) {
  if (err->queue_links.queue != nullptr) {
    // On a queue already (this one or another): its links belong to that queue.
    auto copy = std::make_shared<SockError>(
        SockError{err->err,
                  err->cause,
                  OwnedView(err->payload == nullptr ? nullptr : err->payload->Clone()),
                  err->dst,
                  err->offender,
                  err->net_proto,
                  {}});
    err = std::move(copy);
  }
  // Read before the push, while the back is still the predecessor. Queueing B behind A gives
  // B.prev = A and A.next = B; on an empty queue both links of the new error are null.
  SockError* last = err_queue_.empty() ? nullptr : err_queue_.back().get();
  err->queue_links.queue = this;
  err->queue_links.prev = last;
  err->queue_links.next = nullptr;
  if (last != nullptr) last->queue_links.next = err.get();
  err_queue_.push_back(std::move(err));
}

std::shared_ptr<SockError> SocketOptions::PeekErr() {
  sync::MutexLock l(&err_queue_mu_);
  // The error stays queued and shared with the caller; passing it to `QueueErr` would therefore
  // queue a copy.
  return err_queue_.empty() ? nullptr : err_queue_.front();
}

std::shared_ptr<SockError> SocketOptions::DequeueErr() {
  sync::MutexLock l(&err_queue_mu_);
  if (err_queue_.empty()) return nullptr;
  std::shared_ptr<SockError> e = std::move(err_queue_.front());
  err_queue_.pop_front();
  e->queue_links.Reset();
  // The new front still points back at the removed error, which may be freed once the caller drops
  // it.
  if (!err_queue_.empty()) err_queue_.front()->queue_links.prev = nullptr;
  return e;
}

void SocketOptions::QueueLocalErr(Error err, NetworkProtocolNumber net, uint32_t info,
                                  const FullAddress& dst, OwnedView payload) {
  auto e = std::make_shared<SockError>();
  e->err = err;
  e->cause = LocalSockError(info);
  e->payload = std::move(payload);
  e->dst = dst;
  e->net_proto = net;
  QueueErr(std::move(e));
}

SendBufferSizeOption GetStackSendBufferLimits(StackHandler* s) {
  SendBufferSizeOption o;
  // An `Error` tests true when it holds a failure.
  if (Error err = s->Option(o)) {
    Fatal("s.Option(tcpip.SendBufferSizeOption{Min:%lld, Default:%lld, Max:%lld}) = %s",
          static_cast<long long>(o.min), static_cast<long long>(o.default_size),
          static_cast<long long>(o.max), std::string(err.String()).c_str());
  }
  return o;
}

ReceiveBufferSizeOption GetStackReceiveBufferLimits(StackHandler* s) {
  ReceiveBufferSizeOption o;
  if (Error err = s->Option(o)) {
    Fatal("s.Option(tcpip.ReceiveBufferSizeOption{Min:%lld, Default:%lld, Max:%lld}) = %s",
          static_cast<long long>(o.min), static_cast<long long>(o.default_size),
          static_cast<long long>(o.max), std::string(err.String()).c_str());
  }
  return o;
}

namespace {
struct Dangling {
  sync::Mutex mu;
  std::vector<std::shared_ptr<Endpoint>> endpoints TAMS_GUARDED_BY(mu);
};
Dangling& D() {
  // Allocated once and never deleted, so the set stays usable while other static objects are
  // destroyed at exit.
  static Dangling* d = new Dangling;
  return *d;
}
}  // namespace

void AddDanglingEndpoint(std::shared_ptr<Endpoint> ep) {
  Dangling& d = D();
  sync::MutexLock l(&d.mu);
  // A linear scan keeps each endpoint in the set once, so a single delete is enough to drop it.
  for (const auto& e : d.endpoints) {
    if (e == ep) return;
  }
  d.endpoints.push_back(std::move(ep));
}

void DeleteDanglingEndpoint(Endpoint* ep) {
  // Declared before the lock, hence destroyed after it: if this is the last reference, the
  // endpoint's destructor runs without the mutex and may use this set.
  std::shared_ptr<Endpoint> drop;  // released after the lock
  Dangling& d = D();
  sync::MutexLock l(&d.mu);
  auto it = std::find_if(d.endpoints.begin(), d.endpoints.end(),
                         [ep](const std::shared_ptr<Endpoint>& e) { return e.get() == ep; });
  if (it == d.endpoints.end()) return;
  drop = std::move(*it);
  d.endpoints.erase(it);
}

std::vector<std::shared_ptr<Endpoint>> GetDanglingEndpoints() {
  Dangling& d = D();
  sync::MutexLock l(&d.mu);
  // Returns a copy whose references keep the endpoints alive even if they are deleted from the set
  // meanwhile.
  return d.endpoints;
}

io::IoResult SliceWriter::Write(std::span<const uint8_t> data) {
  // With 4 bytes left and 10 offered, 4 are copied, the slice becomes empty and the result is 4
  // with `kShortWrite`. A later non-empty write returns 0 with the same error, while an empty
  // write succeeds.
  size_t n = std::min(data.size(), dst_.size());
  if (n > 0) std::memcpy(dst_.data(), data.data(), n);
  dst_ = dst_.subspan(n);
  if (n < data.size()) return io::IoResult{n, io::IoError::kShortWrite};
  return io::IoResult{n};
}

}  // namespace pkg::tcpip
