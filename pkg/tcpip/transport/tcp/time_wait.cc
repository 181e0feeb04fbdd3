#include "pkg/tcpip/transport/tcp/time_wait.h"

#include "pkg/tcpip/transport/tcp/output.h"
#include "pkg/tcpip/transport/tcp/protocol_options.h"
#include "pkg/tcpip/transport/tcp/segment.h"

namespace pkg::tcpip::transport::tcp {

namespace {

// Answers to bare ACKs and SYNs that a record gives, at most one per this interval (an ACK
// loop between two ends that disagree must not run at line rate).
constexpr Duration kAckInterval = std::chrono::milliseconds(500);
// A record's last timestamp must be this old before a connect takes its four-tuple over.
constexpr Duration kReuseAge = std::chrono::seconds(1);

}  // namespace

timeWaitTable::timeWaitTable(stack::Stack* s, const protocolOptions* options, size_t capacity)
    : stack_(s), options_(options), capacity_(capacity) {}

timeWaitTable::~timeWaitTable() {
  sync::MutexLock l(&mu_);
  if (timer_) timer_->Stop();
}

bool timeWaitTable::enabled() const {
  return capacity_ > 0 && options_->timeWaitTimeout() > Duration(0);
}

void timeWaitTable::unlinkLocked(node* n) {
  (n->prev != nullptr ? n->prev->next : oldest_) = n->next;
  (n->next != nullptr ? n->next->prev : newest_) = n->prev;
  n->prev = n->next = nullptr;
}

void timeWaitTable::pushBackLocked(node* n) {
  n->prev = newest_;
  n->next = nullptr;
  (newest_ != nullptr ? newest_->next : oldest_) = n;
  newest_ = n;
}

void timeWaitTable::eraseLocked(map::iterator it) {
  unlinkLocked(&it->second);
  records_.erase(it);
  count_.store(records_.size(), std::memory_order_relaxed);
}

void timeWaitTable::armLocked(MonotonicTime now) {
  if (oldest_ == nullptr) return;
  const MonotonicTime due = oldest_->expiry;
  // The timer is early at worst: a firing re-arms for what is then the oldest.
  if (timer_ && !due.Before(armedFor_) && armedFor_ != MonotonicTime::Max()) return;
  armedFor_ = due;
  const Duration d = due.Sub(now);
  if (timer_) {
    timer_->Reset(d);
    return;
  }
  std::weak_ptr<timeWaitTable> weak = weak_from_this();
  timer_ = stack_->GetClock()->AfterFunc(d, [weak] {
    if (auto t = weak.lock()) t->expire();
  });
}

void timeWaitTable::restartLocked(node* n, MonotonicTime now) {
  n->expiry = now.Add(options_->timeWaitTimeout());
  unlinkLocked(n);
  pushBackLocked(n);
  armLocked(now);
}

void timeWaitTable::expire() {
  sync::MutexLock l(&mu_);
  const MonotonicTime now = stack_->GetClock()->NowMonotonic();
  armedFor_ = MonotonicTime::Max();
  while (oldest_ != nullptr && !now.Before(oldest_->expiry)) {
    eraseLocked(records_.find(oldest_->rec.id));
  }
  if (records_.empty()) {
    // Nothing stays behind a burst: the buckets go with the records.
    map().swap(records_);
    return;
  }
  armLocked(now);
}

void timeWaitTable::add(const timeWaitRecord& r) {
  if (!enabled()) return;
  const MonotonicTime now = stack_->GetClock()->NowMonotonic();
  sync::MutexLock l(&mu_);
  if (auto it = records_.find(r.id); it != records_.end()) eraseLocked(it);
  while (records_.size() >= capacity_ && oldest_ != nullptr) {
    eraseLocked(records_.find(oldest_->rec.id));
  }
  auto [it, inserted] = records_.try_emplace(r.id);
  node* n = &it->second;
  n->rec = r;
  n->expiry = now.Add(options_->timeWaitTimeout());
  pushBackLocked(n);
  count_.store(records_.size(), std::memory_order_relaxed);
  armLocked(now);
}

bool timeWaitTable::takeOver(const stack::TransportEndpointID& id, bool reuse) {
  if (empty()) return true;
  const MonotonicTime now = stack_->GetClock()->NowMonotonic();
  sync::MutexLock l(&mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return true;
  if (!reuse || now.Sub(it->second.rec.tsRecentTime) < kReuseAge) return false;
  eraseLocked(it);
  return true;
}

std::optional<timeWaitRecord> timeWaitTable::findForTesting(const stack::TransportEndpointID& id) {
  sync::MutexLock l(&mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return it->second.rec;
}

timeWaitTable::verdict timeWaitTable::handle(const stack::TransportEndpointID& id,
                                             stack::PacketBuffer* pkt) {
  if (empty()) return verdict::kNoRecord;
  Clock* clock = stack_->GetClock();
  timeWaitRecord answer;
  {
    sync::MutexLock l(&mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return verdict::kNoRecord;
    auto parsed = newIncomingSegment(id, clock, pkt);
    // A segment that cannot be read, or whose checksum fails, changes nothing.
    if (!parsed || !(*parsed)->csumValid) return verdict::kConsumed;
    segment* s = parsed->get();
    node* n = &it->second;
    timeWaitRecord& r = n->rec;
    const MonotonicTime now = clock->NowMonotonic();
    const bool rst = s->flagIsSet(header::TCPFlagRst);
    const bool syn = s->flagIsSet(header::TCPFlagSyn);
    const bool ack = s->flagIsSet(header::TCPFlagAck);
    const bool sawTS = r.ts && s->parsedOptions.TS;
    // PAWS: a timestamp older than the last one seen marks an old duplicate.
    const bool pawsReject =
        sawTS && !rst && static_cast<int32_t>(r.tsRecent - s->parsedOptions.TSVal) > 0;
    const seqnum::Size len = s->logicalLen();
    const bool inWindow = !pawsReject && s->sequenceNumber == r.rcvNxt && (len == 0 || rst);
    if (inWindow) {
      if (rst) {
        eraseLocked(it);
        return verdict::kConsumed;
      }
      restartLocked(n, now);
      if (sawTS) {
        r.tsRecent = s->parsedOptions.TSVal;
        r.tsRecentTime = now;
      }
      return verdict::kConsumed;
    }
    if (syn && !rst && !ack && !pawsReject &&
        (r.rcvNxt.LessThan(s->sequenceNumber) ||
         (sawTS && static_cast<int32_t>(r.tsRecent - s->parsedOptions.TSVal) < 0))) {
      eraseLocked(it);
      return verdict::kNewConnection;
    }
    if (rst) return verdict::kConsumed;
    // A SYN without ACK below RCV.NXT may be a new connection with a random number as well as
    // an old duplicate: it does not restart the period.
    if (pawsReject || ack) restartLocked(n, now);
    // Data and FINs are answered every time; bare ACKs and SYNs at most once per interval.
    const bool limited = syn || len == 0;
    if (limited) {
      if (n->lastAck != MonotonicTime() && now.Sub(n->lastAck) < kAckInterval) {
        return verdict::kConsumed;
      }
      n->lastAck = now;
    }
    answer = r;
  }
  (void)sendTimeWaitAck(stack_, answer);
  return verdict::kConsumed;
}

Error sendTimeWaitAck(stack::Stack* s, const timeWaitRecord& r) {
  ErrorOr<std::shared_ptr<stack::Route>> found =
      s->FindRoute(r.nic, r.id.LocalAddress, r.id.RemoteAddress, r.net, false);
  if (!found) return found.error();
  stack::Route* route = found->get();
  optionBuffer ob;
  makeOptions(r.ts, r.tsOffset.TSVal(s->GetClock()->NowMonotonic()), r.tsRecent, false, {}, &ob);
  PacketRef p = PacketRef::Adopt(stack::NewPacketBuffer(
      {.ReserveHeaderBytes = static_cast<int>(header::TCPMinimumSize + kMaxOptionSize) +
                             routeMaxHeaderLength(route)}));
  outgoingFields f;
  f.id = r.id;
  f.ttl = r.ttl != 0 ? r.ttl : routeDefaultTTL(route);
  f.tos = r.tos;
  f.flags = header::TCPFlagAck;
  f.seq = r.sndNxt.raw();
  f.ack = r.rcvNxt.raw();
  f.rcvWnd = r.rcvWnd;
  f.opts = ob.bytes();
  return sendTCP(route, f, p.get(), stack::GSO{}, nullptr);
}

}  // namespace pkg::tcpip::transport::tcp
