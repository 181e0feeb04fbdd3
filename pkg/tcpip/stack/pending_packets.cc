#include "pkg/tcpip/stack/pending_packets.h"

#include <algorithm>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/stack/route.h"
#include "pkg/tcpip/stack/stack.h"

namespace pkg::tcpip::stack {

packetsPendingLinkResolution::packetsPendingLinkResolution(NIC* nic) : nic_(nic) {}

packetsPendingLinkResolution::~packetsPendingLinkResolution() { cancel(); }

Error packetsPendingLinkResolution::enqueue(Route* r, PacketBuffer* pkt) {
  mu_.Lock();
  // Asked again under the lock, so that the resolution cannot end between the answer and the
  // parking: its hand-over (dequeue) needs this lock.
  Route::Resolution res = r->resolvedFieldsOrPending(nullptr);
  if (res.Err.ok()) {
    mu_.Unlock();
    pkt->EgressRoute = res.Fields;
    return nic_->writeResolvedPacket(pkt);
  }
  if (res.Err != ErrWouldBlock) {
    mu_.Unlock();
    return res.Err;
  }
  const CompletionQueue& q = res.Pending;
  auto [it, fresh] = packets_.try_emplace(q.get());
  waiting& w = it->second;
  w.q = q;
  w.packets.push_back({res.Fields, PacketRef::Share(pkt)});
  if (w.packets.size() > maxPendingPacketsPerResolution) {
    // Give up the oldest packet of this resolution; it never reaches the link.
    pendingPacket oldest = std::move(w.packets.front());
    w.packets.pop_front();
    incrementOutgoingPacketErrors(oldest.pkt.get());
    if (w.packets.size() != maxPendingPacketsPerResolution) {
      Fatal("holding more queued packets than expected; got = %zu, want <= %zu", w.packets.size(),
            maxPendingPacketsPerResolution);
    }
  }
  if (!fresh) {
    mu_.Unlock();
    return kNoError;
  }
  cancel_chans_.push_back(q);
  std::deque<pendingPacket> pushed_out;
  bool push = false;
  if (cancel_chans_.size() > maxPendingResolutions) {
    CompletionQueue old = std::move(cancel_chans_.front());
    cancel_chans_.pop_front();
    if (cancel_chans_.size() > maxPendingResolutions) {
      Fatal("max pending resolutions reached; got %zu active resolutions, max = %zu",
            cancel_chans_.size(), maxPendingResolutions);
    }
    auto oit = packets_.find(old.get());
    if (oit == packets_.end()) Fatal("must have a packet queue for an uncancelled channel");
    pushed_out = std::move(oit->second.packets);
    packets_.erase(oit);
    push = true;
  }
  mu_.Unlock();
  if (push) {
    // Failing up to 256 packets is not the sender's work: it runs on a task of its own, which
    // keeps the NIC alive until it is done.
    auto nic = nic_->shared_from_this();
    auto list = std::make_shared<std::deque<pendingPacket>>(std::move(pushed_out));
    nic->GetStack()->GetClock()->AfterFunc(Duration(0), [nic, list] {
      nic->link_res_queue_->dequeuePackets(std::move(*list), LinkAddress(), ErrAborted);
    });
  }
  return kNoError;
}

void packetsPendingLinkResolution::dequeue(const CompletionQueue& q, const LinkAddress& addr,
                                           Error err) {
  std::deque<pendingPacket> list;
  {
    sync::MutexLock l(&mu_);
    auto it = packets_.find(q.get());
    if (it == packets_.end()) return;  // pushed out or cancelled before
    list = std::move(it->second.packets);
    packets_.erase(it);
    auto c = std::find(cancel_chans_.begin(), cancel_chans_.end(), q);
    if (c != cancel_chans_.end()) cancel_chans_.erase(c);
  }
  dequeuePackets(std::move(list), addr, err);
}

void packetsPendingLinkResolution::dequeuePackets(std::deque<pendingPacket> list,
                                                  const LinkAddress& addr, Error err) {
  for (pendingPacket& p : list) {
    if (err.ok()) {
      p.routeInfo.RemoteLinkAddress = addr;
      p.pkt->EgressRoute = p.routeInfo;
      (void)nic_->writeResolvedPacket(p.pkt.get());
    } else {
      incrementOutgoingPacketErrors(p.pkt.get());
      auto ep = nic_->GetNetworkEndpoint(p.pkt->NetworkProtocolNumber);
      if (auto* lr = dynamic_cast<LinkResolvableNetworkEndpoint*>(ep.get())) {
        lr->HandleLinkResolutionFailure(p.pkt.get());
      }
    }
    p.pkt.reset();  // each packet goes once handled, not when the whole list has been
  }
}

void packetsPendingLinkResolution::cancel() {
  std::unordered_map<resolutionDone*, waiting> dropped;  // its packets go on return, unlocked
  {
    sync::MutexLock l(&mu_);
    dropped.swap(packets_);
    cancel_chans_.clear();
  }
}

void packetsPendingLinkResolution::incrementOutgoingPacketErrors(PacketBuffer*) {
  // The stack's counters do not count in this system; the call marks where they would.
}

size_t packetsPendingLinkResolution::PendingPackets() {
  sync::MutexLock l(&mu_);
  size_t n = 0;
  for (auto& [q, w] : packets_) n += w.packets.size();
  return n;
}

size_t packetsPendingLinkResolution::PendingResolutions() {
  sync::MutexLock l(&mu_);
  return cancel_chans_.size();
}

}  // namespace pkg::tcpip::stack
