/*
 * Hands out counters and keyed maps from one process-wide arena and implements the keyed maps.
 * Filling in a stats record calls the two factory functions, which append under the arena's mutex
 * and return pointers that stay valid. A map's Increment looks for its key under a shared lock and
 * takes the exclusive lock only to add a new one.
 */
#include "pkg/tcpip/stats.h"

#include <deque>
#include <mutex>
#include <shared_mutex>

namespace pkg::tcpip {

namespace internal {
namespace {
struct Arena {
  sync::Mutex mu;
  // Deques, because appending at the end builds the element in place and leaves pointers to
  // earlier ones valid.
  std::deque<StatCounter> counters;
  std::deque<IntegralStatCounterMap> maps;
};
Arena& A() {
  // Initialised once even if threads race here, and never deleted, so counters remain usable
  // during static destruction.
  static Arena* a = new Arena;  // counters live as long as the process
  return *a;
}
}  // namespace

StatCounter* NewCounter() {
  Arena& a = A();
  std::lock_guard l(a.mu);
  return &a.counters.emplace_back();
}

IntegralStatCounterMap* NewCounterMap() {
  Arena& a = A();
  std::lock_guard l(a.mu);
  IntegralStatCounterMap* m = &a.maps.emplace_back();
  m->Init();
  return m;
}
}  // namespace internal

void IntegralStatCounterMap::Init() {
  std::lock_guard l(mu_);
  counter_map_.clear();
}

StatCounter* IntegralStatCounterMap::Get(uint64_t key) {
  std::shared_lock l(mu_);
  auto it = counter_map_.find(key);
  return it == counter_map_.end() ? nullptr : it->second.get();
}

std::vector<uint64_t> IntegralStatCounterMap::Keys() {
  std::shared_lock l(mu_);
  std::vector<uint64_t> keys;
  keys.reserve(counter_map_.size());
  for (const auto& [k, v] : counter_map_) keys.push_back(k);
  return keys;
}

void IntegralStatCounterMap::Increment(uint64_t key) {
  {
    std::shared_lock l(mu_);
    auto it = counter_map_.find(key);
    if (it != counter_map_.end()) {
      it->second->Increment();
      return;
    }
  }
  std::lock_guard l(mu_);
  // Another thread may have added the key between the two locks; `c` is null only if the entry is
  // new.
  auto& c = counter_map_[key];  // looked up again under the write lock
  if (!c) c = std::make_unique<StatCounter>();
  c->Increment();
}

// Adds to `dst` rather than overwriting it. A counter added to the struct needs its own line here.
void TransportEndpointStats::Clone(TransportEndpointStats* dst) const {
  dst->PacketsReceived.IncrementBy(PacketsReceived.Value());
  dst->PacketsSent.IncrementBy(PacketsSent.Value());
  dst->ReceiveErrors.ReceiveBufferOverflow.IncrementBy(ReceiveErrors.ReceiveBufferOverflow.Value());
  dst->ReceiveErrors.MalformedPacketsReceived.IncrementBy(
      ReceiveErrors.MalformedPacketsReceived.Value());
  dst->ReceiveErrors.ClosedReceiver.IncrementBy(ReceiveErrors.ClosedReceiver.Value());
  dst->ReceiveErrors.ChecksumErrors.IncrementBy(ReceiveErrors.ChecksumErrors.Value());
  dst->ReadErrors.ReadClosed.IncrementBy(ReadErrors.ReadClosed.Value());
  dst->ReadErrors.InvalidEndpointState.IncrementBy(ReadErrors.InvalidEndpointState.Value());
  dst->ReadErrors.NotConnected.IncrementBy(ReadErrors.NotConnected.Value());
  dst->SendErrors.SendToNetworkFailed.IncrementBy(SendErrors.SendToNetworkFailed.Value());
  dst->SendErrors.NoRoute.IncrementBy(SendErrors.NoRoute.Value());
  dst->WriteErrors.WriteClosed.IncrementBy(WriteErrors.WriteClosed.Value());
  dst->WriteErrors.InvalidEndpointState.IncrementBy(WriteErrors.InvalidEndpointState.Value());
  dst->WriteErrors.InvalidArgs.IncrementBy(WriteErrors.InvalidArgs.Value());
}

}  // namespace pkg::tcpip
