// The data path of the TCP endpoint: Read and Write, receive- and send-buffer accounting, the
// window chosen from it, and receive- and send-buffer auto-tuning.
#include <algorithm>

#include "pkg/fatal/fatal.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/header/ipv4.h"
#include "pkg/tcpip/header/ipv6.h"
#include "pkg/tcpip/header/tcp.h"
#include "pkg/tcpip/transport/tcp/endpoint.h"
#include "pkg/tcpip/transport/tcp/rcv_autotune.h"

namespace pkg::tcpip::transport::tcp {

// ---- receive side ---------------------------------------------------------------------------

int64_t endpoint::receiveBufferAvailableLocked(int64_t size) const {
  // Memory in use can exceed the size, for instance after the buffer is made smaller, so a
  // negative difference counts as no room.
  const int64_t avail = size - rcvMemUsed.load(std::memory_order_relaxed);
  return avail > 0 ? avail : 0;
}

int endpoint::receiveBufferUsed() {
  sync::MutexLock l(&rcvQueueMu);
  return RcvBufUsed;
}

int64_t endpoint::maxReceiveBufferSize() { return protocol_->options().recvBufferSize().max; }

// Takes the smaller of the two halves. With size 1000, 400 bytes of memory in use and 100 unread,
// the choices are 600 / 2 = 300 and 500 - 100 = 400, so the window is 300. The caller holds
// rcvQueueMu, which guards RcvBufUsed.
uint32_t endpoint::selectWindowLocked(int64_t size) const {
  // Half the free memory (segment overhead shrinks it when many small segments arrive), and
  // half the buffer less what waits unread.
  const int64_t w = std::min(receiveBufferAvailableLocked(size) / 2, size / 2 - RcvBufUsed);
  // Unread data above half the size makes w negative, and the unsigned cast below would turn that
  // into a huge window.
  if (w <= 0) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(w, 0xffffffff));
}

uint32_t endpoint::selectWindow() {
  sync::MutexLock l(&rcvQueueMu);
  return selectWindowLocked(ops.GetReceiveBufferSize());
}

// Returns {crossed, above}: whether a window change of delta bytes passed the threshold, and
// whether it ended at or above it. The window before the change is rebuilt from the current one,
// so call this after the change. With amss 1460 and size 65536 the threshold is 1460; a window of
// 2000 after a delta of 1000 was 1000 before, giving {true, true}.
std::pair<bool, bool> endpoint::windowCrossedACKThresholdLocked(int64_t delta, int64_t size) const {
  const int64_t threshold = std::min<int64_t>(amss, size / 4);
  const int64_t now = selectWindowLocked(size);
  const int64_t before = std::max<int64_t>(now - delta, 0);
  if (before < threshold && now >= threshold) return {true, true};
  if (before >= threshold && now < threshold) return {true, false};
  return {false, false};
}

// Queues a segment for Read, or with a null pointer marks the end of incoming data. Readers are
// woken in both cases, so that a blocked one also learns of the close.
void endpoint::readyToRead(segment* s) {
  {
    sync::MutexLock l(&rcvQueueMu);
    if (s != nullptr) {
      // After a local shutdown of reading, data is acknowledged but not kept.
      if (!RcvClosed) {
        // The queue holds its own reference, which Read drops when it removes the segment.
        s->IncRef();
        RcvBufUsed += s->payloadSize();
        rcvQueue.PushBack(s);
      }
    } else {
      RcvClosed = true;
    }
  }
  waiterQueue_->Notify(waiter::ReadableMask);
}

// Returns kNoError when Read has something to deliver. Unread bytes are tested before the closed
// and error states, so data that arrived before a close can still be read. The caller holds the
// endpoint lock and rcvQueueMu.
Error endpoint::checkReadLocked() {
  const tcp::EndpointState st = EndpointState();
  if (st == tcp::EndpointState::StateSynSent) return ErrWouldBlock;
  if (RcvBufUsed > 0) return kNoError;
  if (connected(st)) return RcvClosed ? ErrClosedForReceive : ErrWouldBlock;
  switch (st) {
    case tcp::EndpointState::StateClose:
      return ErrClosedForReceive;
    case tcp::EndpointState::StateError:
      // The exchange clears hardError, so it is reported once, to whichever of Read and Write
      // meets it first; later calls get the closed error.
      if (hardError) return std::exchange(hardError, kNoError);
      return ErrClosedForReceive;
    default:
      return ErrNotConnected;
  }
}

ErrorOr<ReadResult> endpoint::Read(io::Writer& dst, const ReadOptions& opts) {
  LockUser();
  Error err;
  segment* first;
  {
    sync::MutexLock l(&rcvQueueMu);
    err = checkReadLocked();
    first = rcvQueue.Front();
  }
  if (err) {
    UnlockUser();
    return std::unexpected(err);
  }
  // The read queue changes only under the endpoint lock, which this user holds; rcvQueueMu
  // guards the counters that readiness and window selection read meanwhile.
  int total = 0;
  bool writerFailed = false;
  bool sendUpdate = false;
  for (segment* s = first; s != nullptr;) {
    const int before = s->payloadSize();
    io::IoResult w = s->ReadTo(dst, opts.peek);
    // A peek leaves the payload in place, so its count comes from the writer; a real read is
    // measured by how much the payload shrank.
    const int n = opts.peek ? static_cast<int>(w.n) : before - s->payloadSize();
    total += n;
    // Fetched before the segment is unlinked and its reference dropped, since s may be gone
    // afterwards.
    segment* next = s->Next();
    if (!opts.peek) {
      int freed = 0;
      // A segment's memory counts as freed only once its whole payload is consumed. A partly read
      // one stays at the front of the queue for the next Read.
      if (s->payloadSize() == 0) {
        freed = s->segMemSize();
        {
          sync::MutexLock l(&rcvQueueMu);
          rcvQueue.Remove(s);
        }
        s->DecRef();
      }
      sync::MutexLock l(&rcvQueueMu);
      RcvBufUsed -= n;
      if (freed > 0) {
        auto [crossed, above] = windowCrossedACKThresholdLocked(freed, ops.GetReceiveBufferSize());
        // The flag stays set once a segment opens the window past the threshold, so a read over
        // many segments sends at most one ACK, after the loop.
        sendUpdate = sendUpdate || (crossed && above);
      }
    }
    if (w.err != io::IoError::kNone || n < before) {
      // A short write means that the destination is full, which is a normal end of the read and
      // not an error.
      writerFailed = w.err != io::IoError::kNone && w.err != io::IoError::kShortWrite;
      break;
    }
    s = next;
  }
  if (sendUpdate && connected(EndpointState()) && snd != nullptr && rcv != nullptr) {
    snd->sendEmptySegment(header::TCPFlagAck, snd->SndNxt);
  }
  unlockUserAndServe();
  // Bytes already delivered have left the queue, so a writer failure after some progress returns
  // the count, not the error.
  if (total == 0 && writerFailed) return std::unexpected(ErrBadBuffer);
  ReadResult r;
  r.count = total;
  r.total = total;
  return r;
}

// Measures how many bytes the application copies per round trip and grows the receive buffer when
// that rises. The caller passes the bytes it has just copied.
void endpoint::ModerateRecvBuf(int copied) {
  LockUser();
  bool sendUpdate = false;
  {
    sync::MutexLock l(&rcvQueueMu);
    auto& p = RcvAutoParams;
    const MonotonicTime now = clock()->NowMonotonic();
    if (p.Disabled) {
      // Auto-tuning is off: nothing to measure.
    } else if (p.RTT == Duration(0) || now.Sub(p.MeasureTime) < p.RTT) {
      // The round is still running, or no RTT is known yet, so the bytes are only added up.
      p.CopiedBytes += copied;
    } else {
      const int64_t c = p.CopiedBytes + copied;
      const int64_t b = ops.GetReceiveBufferSize();
      // PrevCopiedBytes moves only upwards, so it holds the largest round so far. After rounds of
      // 100, 80 and 120 bytes, only the first and the third reach the tuning.
      if (c > p.PrevCopiedBytes) {
        // No division by a zero previous round: the arithmetic skips the growth term then.
        if (auto w = autoTunedReceiveBufferSize({.copied = c,
                                                 .prevCopied = p.PrevCopiedBytes,
                                                 .amss = amss,
                                                 .current = b,
                                                 .max = maxReceiveBufferSize()})) {
          const int64_t before = receiveBufferAvailableLocked(b) / 2;
          ops.SetReceiveBufferSize(*w, false);
          const int64_t after = receiveBufferAvailableLocked(*w) / 2;
          auto [crossed, above] = windowCrossedACKThresholdLocked(after - before, b);
          sendUpdate = crossed && above;
        }
        p.PrevCopiedBytes = c;
      }
      p.MeasureTime = now;
      p.CopiedBytes = 0;
    }
  }
  // Building the ACK takes rcvQueueMu again to choose the window.
  if (sendUpdate && connected(EndpointState()) && snd != nullptr && rcv != nullptr) {
    snd->sendEmptySegment(header::TCPFlagAck, snd->SndNxt);
  }
  UnlockUser();
}

// Returns the size to use and a function that sends the window update. The ACK waits for that
// function because selectWindow reads the size from ops. The function takes the endpoint lock
// itself, so it must run without that lock held.
std::pair<int64_t, std::function<void()>> endpoint::OnSetReceiveBufferSize(int64_t size,
                                                                           int64_t old) {
  LockUser();
  bool sendUpdate;
  {
    sync::MutexLock l(&rcvQueueMu);
    const int scale = rcv != nullptr ? rcv->RcvWndScale : 0;
    // Keeps the size from becoming zero when shifted by the window scale: with scale 7, a request
    // for 100 is raised to 128.
    if ((size >> scale) == 0) size = int64_t{1} << scale;
    RcvAutoParams.Disabled = true;  // the user chose: auto-tuning stays off
    const int64_t delta =
        receiveBufferAvailableLocked(size) / 2 - receiveBufferAvailableLocked(old) / 2;
    auto [crossed, above] = windowCrossedACKThresholdLocked(delta, size);
    sendUpdate = crossed && above;
  }
  UnlockUser();
  return {size, [this, sendUpdate] {
            if (!sendUpdate) return;
            LockUser();
            // The endpoint lock was released in between, so the connection state is checked again.
            if (connected(EndpointState()) && snd != nullptr && rcv != nullptr) {
              snd->sendEmptySegment(header::TCPFlagAck, snd->SndNxt);
            }
            UnlockUser();
          }};
}

// ---- send side ------------------------------------------------------------------------------

ErrorOr<int64_t> endpoint::isEndpointWritableLocked() {
  const tcp::EndpointState st = EndpointState();
  if (connected(st)) {
    if (SndClosed) return std::unexpected(ErrClosedForSend);
    const int64_t space = ops.GetSendBufferSize() - SndBufUsed;
    if (space <= 0) return std::unexpected(ErrWouldBlock);
    return space;
  }
  switch (st) {
    case tcp::EndpointState::StateSynSent:
    case tcp::EndpointState::StateSynRecv:
    case tcp::EndpointState::StateConnecting:
      return std::unexpected(ErrWouldBlock);
    case tcp::EndpointState::StateError:
      if (hardError) return std::unexpected(std::exchange(hardError, kNoError));
      return std::unexpected(ErrClosedForSend);
    default:
      return std::unexpected(ErrClosedForSend);
  }
}

// Copies up to the free space into one segment, queues it and starts sending. The result can be
// less than the payload's length. Locks are taken endpoint first, then sndQueueMu, also when they
// are retaken after the copy.
ErrorOr<int64_t> endpoint::Write(Payloader& p, const WriteOptions& opts) {
  LockUser();
  sndQueueMu.Lock();
  ErrorOr<int64_t> space = isEndpointWritableLocked();
  if (!space) {
    sndQueueMu.Unlock();
    UnlockUser();
    return std::unexpected(space.error());
  }
  const int64_t want = std::min<int64_t>(p.Len(), *space);
  // The space is positive here, so this is an empty payload. It succeeds with 0, but only after
  // the state check, so an empty write to a closed endpoint still fails.
  if (want <= 0) {
    sndQueueMu.Unlock();
    UnlockUser();
    return 0;
  }
  buffer::Buffer data;
  io::IoResult r;
  if (opts.atomic) {
    // Both locks stay held during the copy, so no other writer can use up the space just measured.
    r = data.WriteFromReader(p, want);
  } else {
    // Segment processing goes on during a long copy.
    sndQueueMu.Unlock();
    UnlockUser();
    r = data.WriteFromReader(p, want);
    LockUser();
    sndQueueMu.Lock();
  }
  // Running out of source data is not a failure; the bytes gathered so far are still sent.
  if (r.err != io::IoError::kNone && r.err != io::IoError::kEndOfData) {
    sndQueueMu.Unlock();
    UnlockUser();
    return std::unexpected(ErrBadBuffer);
  }
  if (data.Size() == 0) {
    sndQueueMu.Unlock();
    UnlockUser();
    return 0;
  }
  if (!opts.atomic) {
    // While unlocked, the endpoint may have closed or another writer may have filled the buffer.
    // If 1000 bytes were free and another writer queued 700, this one is cut to 300.
    space = isEndpointWritableLocked();
    if (!space) {
      sndQueueMu.Unlock();
      UnlockUser();
      return std::unexpected(space.error());
    }
    if (*space < data.Size()) data.Truncate(*space);
  }
  const int64_t n = data.Size();
  segmentPtr seg = newOutgoingSegment(info.ID, clock(), std::move(data));
  segment* raw = seg.release();  // the write list holds the creator's reference
  SndBufUsed += static_cast<int>(n);
  snd->writeList.PushBack(raw);
  sndQueueMu.Unlock();
  sendData(raw);
  unlockUserAndServe();
  return n;
}

// Aims at two congestion windows of full segments: a window of 40 segments, if above kInitialCwnd,
// with 1460-byte payloads gives 116800 bytes. The result does not fall below the current size
// unless the protocol maximum forces it.
int64_t endpoint::computeTCPSendBufferSizeLocked() {
  const int64_t cur = ops.GetSendBufferSize();
  if (AutoTuneSndBufDisabled || snd == nullptr) return cur;
  int64_t n = 2 * std::max<int64_t>(kInitialCwnd, snd->cs.SndCwnd) * snd->MaxPayloadSize;
  if (n < cur) n = cur;
  return std::min<int64_t>(n, protocol_->options().sendBufferSize().max);
}

void endpoint::updateSndBufferUsage(int64_t acked) {
  const int64_t b = ops.GetSendBufferSize();
  bool notify;
  int64_t n;
  {
    sync::MutexLock l(&sndQueueMu);
    const bool wasHalfFull = SndBufUsed >= b / 2;
    // The FIN's sequence number is acknowledged too, but it took no buffer.
    SndBufUsed = static_cast<int>(std::max<int64_t>(SndBufUsed - acked, 0));
    n = computeTCPSendBufferSizeLocked();
    // Writers are woken only when usage falls from at least half to below half of the new size,
    // not on each ACK. With size 1000 unchanged, going from 600 to 400 notifies; going from 400 to
    // 200 does not.
    notify = wasHalfFull && SndBufUsed < n / 2;
  }
  if (notify) {
    ops.SetSendBufferSize(n, false);
    waiterQueue_->Notify(waiter::WritableMask);
  }
}

int64_t endpoint::OnSetSendBufferSize(int64_t size) {
  sync::MutexLock l(&sndQueueMu);
  // From here on computeTCPSendBufferSizeLocked returns the current size, so acknowledgements no
  // longer grow the buffer.
  AutoTuneSndBufDisabled = true;
  return size;
}

void endpoint::WakeupWriters() {
  LockUser();
  const int64_t b = ops.GetSendBufferSize();
  int64_t u;
  {
    sync::MutexLock l(&sndQueueMu);
    u = SndBufUsed;
  }
  UnlockUser();
  // Notifies when free space is at least half of what is used, that is, up to about two thirds
  // full: with 900 bytes, 600 used passes and 700 does not.
  if (b - u >= u / 2) waiterQueue_->Notify(waiter::WritableMask);
}

// ---- segmentation offload ----------------------------------------------------------------

void endpoint::initGSO() {
  if (route->HasHostGSOCapability()) {
    initHostGSO();
  } else if (route->HasPellitonGSOCapability()) {
    gso = stack::GSO{.Type = stack::GSOType::kGSOPelliton, .MaxSize = route->GSOMaxSize()};
  } else {
    gso = stack::GSO{};
  }
}

void endpoint::initHostGSO() {
  gso = stack::GSO{};
  switch (route->NetProto()) {
    case header::IPv4ProtocolNumber:
      gso.Type = stack::GSOType::kGSOTCPv4;
      gso.L3HdrLen = static_cast<uint16_t>(header::IPv4MinimumSize);
      break;
    case header::IPv6ProtocolNumber:
      gso.Type = stack::GSOType::kGSOTCPv6;
      gso.L3HdrLen = static_cast<uint16_t>(header::IPv6MinimumSize);
      break;
    default:
      // Without a known network protocol there is no header length or type to give the host, so
      // this is fatal.
      Fatal("Unknown netProto: %d", static_cast<int>(route->NetProto()));
  }
  gso.NeedsCsum = true;
  gso.CsumOffset = header::TCPChecksumOffset;
  gso.MaxSize = route->GSOMaxSize();
}

}  // namespace pkg::tcpip::transport::tcp
