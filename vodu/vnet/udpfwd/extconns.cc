// The process-wide flow registry: which guest flow owns the host socket with a given local
// address.
#include <map>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "vodu/vnet/udpfwd/udpfwd.h"
#include "vodu/vnet/udpfwd/udpfwd_internal.h"

namespace vodu::vnet::udpfwd {

namespace internal {
namespace {

struct extEntry {
  UDPAddr client;
  uint64_t owner = 0;
};

struct extConns {
  base::Mutex localExtConnsLock;
  std::map<connTrackKey, extEntry> localExtConns TAMS_GUARDED_BY(localExtConnsLock);
};

// Made on first use and never destroyed, so that relays closing during process exit find it.
extConns& Registry() {
  static extConns* r = new extConns;
  return *r;
}

}  // namespace

connTrackKey connTrackKey::Of(const UDPAddr& a) {
  connTrackKey k;
  k.Len = static_cast<uint8_t>(a.ip.size() <= 16 ? a.ip.size() : 0);
  for (size_t i = 0; i < k.Len; i++) k.IP[i] = a.ip[i];
  k.Port = a.port;
  return k;
}

void RegisterExternalConn(const UDPAddr& local, const UDPAddr& client, uint64_t owner) {
  extConns& r = Registry();
  base::MutexLock l(&r.localExtConnsLock);
  r.localExtConns[connTrackKey::Of(Unmapped(local))] = extEntry{client, owner};
}

void ForgetExternalConn(const UDPAddr& local, uint64_t owner) {
  extConns& r = Registry();
  base::MutexLock l(&r.localExtConnsLock);
  auto it = r.localExtConns.find(connTrackKey::Of(Unmapped(local)));
  if (it != r.localExtConns.end() && it->second.owner == owner) r.localExtConns.erase(it);
}

size_t ExternalConnsForTesting() {
  extConns& r = Registry();
  base::MutexLock l(&r.localExtConnsLock);
  return r.localExtConns.size();
}

}  // namespace internal

std::optional<UDPAddr> LookupExternalConn(const UDPAddr& local) {
  internal::extConns& r = internal::Registry();
  base::MutexLock l(&r.localExtConnsLock);
  auto it = r.localExtConns.find(internal::connTrackKey::Of(internal::Unmapped(local)));
  if (it == r.localExtConns.end()) return std::nullopt;
  return it->second.client;
}

}  // namespace vodu::vnet::udpfwd
