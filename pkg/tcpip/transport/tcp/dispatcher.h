// File: pkg/tcpip/transport/tcp/dispatcher.h
//
// The segment dispatcher: carries every received TCP segment from the link's receive task to a
// fixed set of processor tasks. Each endpoint is served by the processor that a keyed hash of its
// 4-tuple selects, so one connection's segments are handled in order by one task.
//
//   dispatcher d;
//   d.init(&rng, /*processors=*/4);
//   d.queuePacket(ep, id, clock, pkt);     // on the receive task
//   d.close(); d.wait();
//
// Contract:
// - `queuePacket` builds a segment (its own packet reference), drops bad checksums, enqueues it
//   on the endpoint's inbox and, unless a user holds the endpoint, queues the endpoint on its
//   processor. It takes no endpoint lock and drops silently on any refusal.
// - Inside a `stack::DeliveryBatch` (a link reader's batch of frames), a segment for an
//   endpoint that waits at no processor is served on the delivering thread instead, when the
//   batch closes (after the demultiplexer returned); at most 16 endpoints per batch, and never
//   while the dispatcher is paused. Bulk data (above 1 KiB of payload) is served there only
//   while one endpoint alone brings it: once its last kSoloBulkSegments bulk segments on that
//   thread came with no other endpoint's between them. A single stream then crosses no thread
//   (and its data is still in the CPU's cache when its relay writes it on); several streams at
//   once go to their processors, so that the reader only reads and their relays run beside it.
//   Whoever serves, one endpoint's segments are handled in order under its lock. The
//   acknowledgement that such segments call for goes out as the batch closes, after the work
//   that their data made ready (the relay that writes it on to a host socket): the peer behind
//   that socket gets the bytes first, and the ACK still leaves before the reader reads on
//   (`deferAck`).
// - A processor serves each endpoint inside a batch of its own: what the segments made ready
//   (the relay of their data) runs on the processor as it leaves the endpoint, and their
//   acknowledgement goes out after it, as on a delivering thread.
// - A processor visits an endpoint only if it can take the endpoint lock at once; a holder that
//   is not a processor hands queued segments back when it releases the lock, so a processor never
//   waits for, and never spins on, an endpoint held by a user, a timer or the forwarder. Busy
//   endpoints are served round-robin, at most 100 segments per visit.
// - The hash seed is drawn from the protocol's secure generator.
//
// Thread safety: every operation may be called from any thread.
#ifndef TAMS_PKG_TCPIP_TRANSPORT_TCP_DISPATCHER_H_
#define TAMS_PKG_TCPIP_TRANSPORT_TCP_DISPATCHER_H_

#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "base/task.h"
#include "pkg/ilist/list.h"
#include "pkg/sleep/sleep.h"
#include "pkg/sync/mutex.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::transport::tcp {

class endpoint;

// Bulk segments that one endpoint must have brought a delivering thread in a row, with no other
// endpoint's bulk between them, before its bulk is served there (see the contract).
inline constexpr int kSoloBulkSegments = 32;

// Inside a delivering thread's open batch: `ep`'s pending acknowledgement goes out when the batch
// closes (after what was deferred before it), as a user of the endpoint sends it. False when
// there is no batch or it is full: the caller sends the ACK itself.
bool deferAck(endpoint* ep);

// Endpoints waiting for one processor, in arrival order.
class epQueue {
 public:
  // Appends unless the endpoint already waits in some queue.
  void enqueue(endpoint* ep);
  // The head endpoint (its queue membership cleared), or null.
  std::shared_ptr<endpoint> dequeue();
  bool empty();

 private:
  sync::Mutex mu_;
  ilist::List<endpoint> list_ TAMS_GUARDED_BY(mu_);
};

class processor {
 public:
  processor();
  void queueEndpoint(endpoint* ep);

 private:
  friend class dispatcher;
  void start();
  void handleEndpoints();

  epQueue epQ;
  sleep::Sleeper sleeper;
  sleep::Waker newEndpointWaker;
  sleep::Waker closeWaker;
  sleep::Waker pauseWaker;
  sync::Semaphore paused;   // the processor posts it when it has parked
  sync::Semaphore resumed;  // the processor waits on it while parked
  base::Task thread;
};

class dispatcher {
 public:
  dispatcher() = default;
  ~dispatcher();
  dispatcher(const dispatcher&) = delete;
  dispatcher& operator=(const dispatcher&) = delete;

  // Closes and joins a previous run, then starts `n` processors with a fresh seed.
  void init(uint32_t seed, int n);
  void close();
  void wait();
  void pause();
  void resume();
  void queuePacket(const std::shared_ptr<endpoint>& ep, const stack::TransportEndpointID& id,
                   Clock* clock, stack::PacketBuffer* pkt);
  processor* selectProcessor(const stack::TransportEndpointID& id);
  int size() const { return static_cast<int>(processors_.size()); }
  // On the delivering thread, as its batch closes: serves `ep` as its processor would.
  void serveInline(endpoint* ep);

 private:
  std::vector<std::unique_ptr<processor>> processors_;
  uint32_t seed_ = 0;
  sync::Mutex mu_;
  bool paused_ TAMS_GUARDED_BY(mu_) = false;
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
  int inlineServing_ TAMS_GUARDED_BY(mu_) = 0;  // delivering threads serving an endpoint now
};

// Hands a newly established passive endpoint to its listener; false when the listener no longer
// accepts.
bool deliverAccepted(endpoint* ep);

}  // namespace pkg::tcpip::transport::tcp

#endif  // TAMS_PKG_TCPIP_TRANSPORT_TCP_DISPATCHER_H_
