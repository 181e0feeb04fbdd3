#include "vodu/vnet/dglink/dglink.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <utility>

#include "base/fd.h"
#include "base/log.h"
#include "pkg/buffer/buffer.h"
#include "pkg/buffer/view.h"
#include "pkg/tcpip/header/eth.h"
#include "pkg/tcpip/stack/delivery_batch.h"
#include "pkg/tcpip/stack/packet_buffer.h"
#include "vodu/vnet/dglink/virtio_net_hdr.h"
#include "vodu/vnet/rawfile/rawfile.h"
#include "vodu/vnet/stopfd/stopfd.h"

namespace vodu::vnet::dglink {

namespace buffer = pkg::buffer;

std::string PacketDispatchModeString(PacketDispatchMode m) {
  if (m == PacketDispatchMode::Readv) return "Readv";
  return "unknown packet dispatch mode '" + std::to_string(static_cast<int>(m)) + "'";
}

namespace internal {

// The receive buffer of one frame: one 64 KiB view, behind a 10-byte scratch area for the
// virtio-net header when reads carry one.
constexpr size_t kBufSize = 65536;
constexpr size_t kBatchSize = 16;
// Frames shorter than this are copied into a view of their own size and the slot keeps its
// 64 KiB view: a short frame handed over in place would hold 64 KiB while the stack accounts for
// its length only (a guest sending tiny out-of-order segments would make every receive buffer
// hold a hundred times what it counts). Longer frames go to the stack in the slot's view,
// without a copy, holding at most four times their size.
constexpr size_t kCopyBelow = kBufSize / 4;

class IovecBuffer {
 public:
  IovecBuffer() = default;
  IovecBuffer(const IovecBuffer&) = delete;
  IovecBuffer& operator=(const IovecBuffer&) = delete;
  ~IovecBuffer() { Release(); }

  void SetSkipsVnetHdr(bool skips) { skips_vnet_hdr_ = skips; }
  // The iovecs of the next read, with a fresh view where the last one was handed over. The array
  // lives in this object, so a message header may keep pointing at it.
  std::span<iovec> NextIovecs() {
    if (view_ == nullptr) view_ = buffer::NewViewForOverwrite(kBufSize);
    size_t n = 0;
    if (skips_vnet_hdr_) iov_[n++] = {vnet_hdr_, kVirtioNetHdrSize};
    iov_[n++] = {view_->AsSlice().data(), kBufSize};
    return {iov_, n};
  }
  size_t Capacity() const { return kBufSize + SkippedBytes(); }
  size_t SkippedBytes() const { return skips_vnet_hdr_ ? kVirtioNetHdrSize : 0; }
  bool empty() const { return view_ == nullptr; }
  // The frame's virtio-net header asks for segmentation: it may then exceed the link MTU.
  bool AnnouncesGSO() const { return skips_vnet_hdr_ && vnet_hdr_[1] != 0; }
  // The frame's virtio-net header vouches for its transport checksum: the sender's kernel left
  // it to be completed (needs-checksum: the frame never crossed a wire) or checked it already
  // (data-valid). False without a header.
  bool ChecksumVouched() const {
    return skips_vnet_hdr_ &&
           (vnet_hdr_[0] & (kVirtioNetHdrFNeedsCsum | kVirtioNetHdrFDataValid)) != 0;
  }
  // The first byte of the frame. REQUIRES: a frame of at least one byte was read.
  uint8_t FirstByte() const { return view_->AsSlice()[0]; }
  // A view holding the frame's `len` bytes for the caller: a copy for a short frame (the slot
  // keeps its view), else the slot's own view, cut to the frame.
  buffer::View* Take(size_t len) {
    if (len < kCopyBelow) return buffer::NewViewWithData(view_->AsSlice().first(len));
    view_->CapLength(static_cast<int64_t>(len));
    return std::exchange(view_, nullptr);
  }
  void Release() {
    if (view_ != nullptr) view_->Release();
    view_ = nullptr;
  }

 private:
  bool skips_vnet_hdr_ = false;
  buffer::View* view_ = nullptr;
  uint8_t vnet_hdr_[kVirtioNetHdrSize] = {};
  iovec iov_[2] = {};
};

// What one round of reading did.
struct DispatchResult {
  bool keep_reading = false;  // frames were read: read again
  tcpip::Error err;           // why reading ends; kNoError when it was stopped
};

// An inbound reader of one descriptor (the three operations the dispatch loop runs: `Stop`,
// `dispatch`, `release`), with its stop descriptor.
class Reader {
 public:
  Reader(Endpoint* e, int fd, stopfd::StopFD stop)
      : e_(e), fd_(fd), efd_(stop.EFD()), stop_(std::move(stop)) {}
  virtual ~Reader() = default;

  int fd() const { return fd_; }
  // Asks the reader to end. Any thread.
  void Stop() TAMS_LOCKS_EXCLUDED(stop_mu_) {
    base::MutexLock l(&stop_mu_);
    stop_.Stop();
    stopped_ = true;
  }
  // The peer of this socket is gone: the reader ends with an error.
  void PeerGone() {
    peer_gone_.store(true);
    Stop();
  }
  bool peer_gone() const { return peer_gone_.load(); }
  // Before the reader task starts: a new stop descriptor in place of one that fired.
  base::Status Arm() TAMS_LOCKS_EXCLUDED(stop_mu_) {
    base::MutexLock l(&stop_mu_);
    if (!stopped_) return {};
    auto s = stopfd::StopFD::New();
    if (!s) return std::unexpected(s.error());
    if (auto st = SwapStopFD(stop_.EFD(), s->EFD()); !st) return st;
    stop_ = std::move(*s);
    efd_ = stop_.EFD();
    stopped_ = false;
    peer_gone_.store(false);
    return {};
  }

  // Set by Attach while no reader task runs.
  void set_companion(Companion* c) { companion_ = c; }
  Companion* companion() const { return companion_; }

  // Reads and delivers what is there.
  virtual DispatchResult dispatch() = 0;
  // Drops the buffers the reader holds.
  virtual void release() = 0;

 protected:
  // The stop descriptor changes from `old_efd` to `new_efd` (the batch reader re-registers it).
  virtual base::Status SwapStopFD(int old_efd, int new_efd) {
    (void)old_efd;
    (void)new_efd;
    return {};
  }
  // One frame of `n` bytes read into `b`: delivered to the stack, or dropped and counted.
  void HandleFrame(IovecBuffer& b, size_t n, bool truncated);
  // Runs `call` (a non-blocking receive) until it returns a count; while nothing is there it
  // waits through the companion for the data descriptor and the stop descriptor. A count of -1:
  // stopped.
  template <typename Call>
  rawfile::ReadResult ReadBesideCompanion(Call call);
  // A receive call that returned at least one frame.
  void CountCall() { e_->counters_.rx_calls.fetch_add(1, std::memory_order_relaxed); }

  Endpoint* const e_;
  const int fd_;
  // The stop descriptor to wait on; changed only by Arm, while no reader task runs.
  int efd_;
  Companion* companion_ = nullptr;

 private:
  base::Mutex stop_mu_;
  stopfd::StopFD stop_ TAMS_GUARDED_BY(stop_mu_);
  bool stopped_ TAMS_GUARDED_BY(stop_mu_) = false;
  std::atomic<bool> peer_gone_{false};
};

void Reader::HandleFrame(IovecBuffer& b, size_t n, bool truncated) {
  Endpoint::AtomicCounters& c = e_->counters_;
  if (truncated) {
    c.rx_truncated.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (n < b.SkippedBytes()) {
    c.rx_short.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const size_t len = n - b.SkippedBytes();
  const size_t hdr_size = static_cast<size_t>(e_->hdr_size_);
  // A frame the link's MTU does not allow is no frame the peer may send: dropped and counted,
  // so that it never reaches the stack as a packet larger than its own MTU.
  if (e_->mtu_ > 0 && len > e_->mtu_ + hdr_size && !b.AnnouncesGSO()) {
    c.rx_oversized.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  tcpip::NetworkProtocolNumber proto = 0;
  if (hdr_size > 0) {
    if (len < hdr_size) {
      c.rx_short.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  } else {
    if (len == 0) {
      c.rx_short.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    switch (b.FirstByte() >> 4) {
      case 4:
        proto = pkg::tcpip::header::IPv4ProtocolNumber;
        break;
      case 6:
        proto = pkg::tcpip::header::IPv6ProtocolNumber;
        break;
      default:
        c.rx_not_ip.fetch_add(1, std::memory_order_relaxed);
        return;
    }
  }
  stack::PacketBuffer* pkt =
      stack::NewPacketBuffer({.Payload = buffer::Buffer::MakeWithView(b.Take(len))});
  if (hdr_size > 0) {
    auto [eth, ok] = pkt->LinkHeader().Consume(static_cast<int>(hdr_size));
    (void)ok;  // len >= hdr_size
    proto = pkg::tcpip::header::Ethernet(eth).Type();
  }
  pkt->NetworkProtocolNumber = proto;
  // Only what the frame's own header states is trusted; the stack checks every other frame.
  if (b.ChecksumVouched()) pkt->RXChecksumValidated = true;
  c.rx_frames.fetch_add(1, std::memory_order_relaxed);
  e_->dispatcher_.load(std::memory_order_acquire)->DeliverNetworkPacket(proto, pkt);
  pkt->DecRef();
}

template <typename Call>
rawfile::ReadResult Reader::ReadBesideCompanion(Call call) {
  return rawfile::ReadUntilStopped(call, [&] { return companion_->WaitBeside(fd_, efd_); });
}

// One frame per read: readv on a descriptor that is not a socket (a TAP), recvmsg on a socket
// (so that a datagram cut by the buffer is recognised by MSG_TRUNC).
class ReadvReader final : public Reader {
 public:
  ReadvReader(Endpoint* e, int fd, bool is_socket, bool skips_vnet_hdr, stopfd::StopFD stop)
      : Reader(e, fd, std::move(stop)), is_socket_(is_socket) {
    buf_.SetSkipsVnetHdr(skips_vnet_hdr);
  }

  DispatchResult dispatch() override {
    const std::span<iovec> iov = buf_.NextIovecs();
    rawfile::ReadResult r;
    bool truncated = false;
    if (is_socket_) {
      msghdr m{};
      m.msg_iov = iov.data();
      m.msg_iovlen = iov.size();
      if (companion_ != nullptr) {
        r = ReadBesideCompanion([&] {
          m.msg_flags = 0;
          return recvmsg(fd_, &m, MSG_DONTWAIT);
        });
      } else {
        r = rawfile::BlockingRecvmsgUntilStopped(efd_, fd_, &m);
      }
      truncated = (m.msg_flags & MSG_TRUNC) != 0;
    } else if (companion_ != nullptr) {
      r = ReadBesideCompanion([&] { return readv(fd_, iov.data(), static_cast<int>(iov.size())); });
      truncated = static_cast<size_t>(r.count) == buf_.Capacity();
    } else {
      r = rawfile::BlockingReadvUntilStopped(efd_, fd_, iov);
      // A read cannot say that it cut the frame; one that fills the whole buffer may have.
      truncated = static_cast<size_t>(r.count) == buf_.Capacity();
    }
    if (r.count == -1) return {.keep_reading = false};
    if (r.err) return {.keep_reading = false, .err = r.err};
    // End of file on a descriptor that is not a socket; on a socket an empty datagram.
    if (r.count == 0 && !is_socket_) {
      return {.keep_reading = false, .err = tcpip::ErrInvalidEndpointState};
    }
    CountCall();
    stack::DeliveryBatch batch;
    HandleFrame(buf_, static_cast<size_t>(r.count), truncated);
    // The frames already queued behind the first go into the same batch (up to kBatchSize),
    // read without waiting: the work the stack leaves to this thread then runs once for all of
    // them. An error or the end of the file is left to the next round, which reports it.
    for (size_t k = 1; k < kBatchSize; k++) {
      const std::span<iovec> more = buf_.NextIovecs();
      ssize_t n;
      bool cut = false;
      if (is_socket_) {
        msghdr m{};
        m.msg_iov = more.data();
        m.msg_iovlen = more.size();
        n = recvmsg(fd_, &m, MSG_DONTWAIT);
        cut = (m.msg_flags & MSG_TRUNC) != 0;
      } else {
        n = readv(fd_, more.data(), static_cast<int>(more.size()));
        cut = n > 0 && static_cast<size_t>(n) == buf_.Capacity();
      }
      if (n < 0 || (n == 0 && !is_socket_)) break;
      CountCall();
      HandleFrame(buf_, static_cast<size_t>(n), cut);
    }
    return {.keep_reading = true};
  }
  void release() override { buf_.Release(); }

 private:
  const bool is_socket_;
  IovecBuffer buf_;
};

// Up to 16 datagrams per recvmmsg, waiting in epoll on the data descriptor and the stop
// descriptor.
class RecvMMsgReader final : public Reader {
 public:
  static base::Result<std::unique_ptr<RecvMMsgReader>> Make(Endpoint* e, int fd,
                                                            bool skips_vnet_hdr) {
    auto stop = stopfd::StopFD::New();
    if (!stop) return std::unexpected(stop.error());
    base::UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
    if (!ep.valid()) return std::unexpected(base::Error::FromErrno(errno, ""));
    // Level-triggered read filters on both descriptors.
    epoll_event data{};
    data.events = EPOLLIN | EPOLLRDHUP;
    data.data.fd = fd;
    if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, fd, &data) != 0) {
      return std::unexpected(base::Error::FromErrno(errno, ""));
    }
    epoll_event st{};
    st.events = EPOLLIN;
    st.data.fd = stop->EFD();
    if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, stop->EFD(), &st) != 0) {
      return std::unexpected(base::Error::FromErrno(errno, ""));
    }
    return std::unique_ptr<RecvMMsgReader>(
        new RecvMMsgReader(e, fd, std::move(ep), skips_vnet_hdr, std::move(*stop)));
  }

  DispatchResult dispatch() override {
    // Only slots whose view went to the stack get a new one; the others are read into again.
    for (size_t i = 0; i < kBatchSize; i++) {
      if (bufs_[i].empty()) {
        const std::span<iovec> iov = bufs_[i].NextIovecs();
        msgs_[i].msg_hdr.msg_iov = iov.data();
        msgs_[i].msg_hdr.msg_iovlen = iov.size();
      }
      msgs_[i].msg_len = 0;
    }
    const rawfile::ReadResult r = companion_ != nullptr ? ReadBesideCompanion([&] {
      return static_cast<ssize_t>(recvmmsg(fd_, msgs_.data(), kBatchSize, MSG_DONTWAIT, nullptr));
    })
                                                        : rawfile::BlockingRecvMMsgUntilStopped(
                                                              ep_.get(), efd_, fd_, msgs_);
    if (r.count == -1) return {.keep_reading = false};
    if (r.err) return {.keep_reading = false, .err = r.err};
    CountCall();
    stack::DeliveryBatch batch;
    for (ssize_t k = 0; k < r.count; k++) {
      HandleFrame(bufs_[k], msgs_[k].msg_len, (msgs_[k].msg_hdr.msg_flags & MSG_TRUNC) != 0);
    }
    return {.keep_reading = true};
  }
  void release() override {
    for (auto& b : bufs_) b.Release();
  }

 protected:
  base::Status SwapStopFD(int old_efd, int new_efd) override {
    epoll_event st{};
    st.events = EPOLLIN;
    st.data.fd = new_efd;
    if (epoll_ctl(ep_.get(), EPOLL_CTL_ADD, new_efd, &st) != 0) {
      return std::unexpected(base::Error::FromErrno(errno, "epoll_ctl"));
    }
    (void)epoll_ctl(ep_.get(), EPOLL_CTL_DEL, old_efd, nullptr);
    return {};
  }

 private:
  RecvMMsgReader(Endpoint* e, int fd, base::UniqueFd ep, bool skips_vnet_hdr, stopfd::StopFD stop)
      : Reader(e, fd, std::move(stop)), ep_(std::move(ep)) {
    for (size_t i = 0; i < kBatchSize; i++) {
      bufs_[i].SetSkipsVnetHdr(skips_vnet_hdr);
      msgs_[i] = {};
    }
  }

  base::UniqueFd ep_;
  std::array<IovecBuffer, kBatchSize> bufs_;
  std::array<mmsghdr, kBatchSize> msgs_;
};

}  // namespace internal

namespace {

base::Error NewError(std::string text) {
  return base::Error(base::ErrorKind::kInvalidArgument, std::move(text));
}

// "<prefix> = <cause>", of the cause's kind.
base::Error Because(const std::string& prefix, const base::Error& cause) {
  return base::Error(cause.kind(), prefix + " = " + cause.message());
}

}  // namespace

base::Result<std::shared_ptr<Endpoint>> New(Options opts) {
  if (opts.FDs.empty())
    return std::unexpected(NewError("opts.FD is empty, at least one FD must be specified"));
  if (opts.MaxSyscallHeaderBytes < 0) {
    return std::unexpected(NewError("opts.MaxSyscallHeaderBytes is negative"));
  }
  std::shared_ptr<Endpoint> e(new Endpoint());
  // With a header on reads, each frame's header says whether its checksum needs no check
  // (HandleFrame): no blanket capability then.
  if (opts.RXChecksumOffload && !opts.VnetHeaderOnRead) {
    e->caps_ |= stack::RXChecksumOffloadCapability;
  }
  if (opts.EthernetHeader) {
    e->hdr_size_ = static_cast<int>(pkg::tcpip::header::EthernetMinimumSize);
    e->caps_ |= stack::ResolutionRequiredCapability;
  }
  if (opts.SaveRestore) e->caps_ |= stack::SaveRestoreCapability;
  if (opts.DisconnectOk) e->caps_ |= stack::DisconnectOkCapability;
  e->mtu_ = opts.MTU;
  e->addr_ = opts.MACAddress;
  e->closed_ = std::move(opts.OnClosed);
  e->packet_dispatch_mode_ = opts.PacketDispatchMode;
  e->max_syscall_header_bytes_ = opts.MaxSyscallHeaderBytes;
  e->vnet_hdr_on_read_ = opts.VnetHeaderOnRead;
  // One iovec is 16 bytes; a bound too small for even one keeps one.
  if (opts.MaxSyscallHeaderBytes > 0 && opts.MaxSyscallHeaderBytes < 16384) {
    e->writev_max_iovs_ = std::max(1, opts.MaxSyscallHeaderBytes / 16);
  }

  e->tx_full_wait_ = std::max(opts.TxFullWait, std::chrono::milliseconds(0));
  e->tx_state_ = std::make_unique<Endpoint::TxState[]>(opts.FDs.size());
  for (int fd : opts.FDs) {
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
      return std::unexpected(
          base::Error::FromErrno(errno, "unix.SetNonblock(" + std::to_string(fd) + ") failed"));
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
      return std::unexpected(
          base::Error::FromErrno(errno, "unix.Fstat(" + std::to_string(fd) + ",...) failed"));
    }
    const bool is_socket = S_ISSOCK(st.st_mode);
    e->fds_.push_back({fd, is_socket});
    if (is_socket && opts.GSOMaxSize != 0) {
      e->gso_kind_ =
          opts.SoftwareGSO ? SupportedGSO::PellitonGSOSupported : SupportedGSO::HostGSOSupported;
      e->gso_max_size_ = opts.GSOMaxSize;
    }
    if (opts.VnetHeaderOnRead) {
      e->gso_kind_ = SupportedGSO::HostGSOSupported;
      e->gso_max_size_ = opts.GSOMaxSize;
    }

    // The inbound reader of this descriptor.
    std::unique_ptr<internal::Reader> r;
    const int mode = static_cast<int>(opts.PacketDispatchMode);
    if (is_socket && opts.PacketDispatchMode == PacketDispatchMode::RecvMMsg) {
      auto b = internal::RecvMMsgReader::Make(e.get(), fd, opts.VnetHeaderOnRead);
      if (!b) {
        return std::unexpected(Because(
            "createInboundDispatcher(...)",
            Because("newRecvMMsgDispatcher(" + std::to_string(fd) + ", " + e->Describe() + ")",
                    b.error())));
      }
      r = std::move(*b);
    } else if (is_socket && mode != 0) {
      return std::unexpected(
          NewError("createInboundDispatcher(...) = unknown dispatch mode " + std::to_string(mode)));
    } else {
      auto stop = stopfd::StopFD::New();
      if (!stop) {
        return std::unexpected(
            Because("createInboundDispatcher(...)",
                    Because("newReadVDispatcher(" + std::to_string(fd) + ", " + e->Describe() + ")",
                            stop.error())));
      }
      r = std::make_unique<internal::ReadvReader>(e.get(), fd, is_socket, opts.VnetHeaderOnRead,
                                                  std::move(*stop));
    }
    e->readers_.push_back(std::move(r));
  }
  // The peer can complete a checksum the stack leaves undone only when the frame's header says
  // so; without one every checksum is the stack's.
  if (opts.TXChecksumOffload && e->gso_kind_ == SupportedGSO::HostGSOSupported) {
    e->caps_ |= stack::TXChecksumOffloadCapability;
  }
  return e;
}

Endpoint::~Endpoint() {
  Attach(nullptr);
  base::MutexLock l(&attach_mu_);
  tasks_.clear();  // joins readers that ended on their own
}

std::string Endpoint::Describe() const {
  std::string fds;
  for (const FdInfo& f : fds_) {
    if (!fds.empty()) fds += " ";
    fds += "{fd:" + std::to_string(f.fd) + " isSocket:" + (f.is_socket ? "true" : "false") + "}";
  }
  return "&{fds:[" + fds + "] mtu:" + std::to_string(mtu_) +
         " hdrSize:" + std::to_string(hdr_size_) + " addr:" + addr_.String() +
         " caps:" + std::to_string(caps_) +
         " packetDispatchMode:" + PacketDispatchModeString(packet_dispatch_mode_) +
         " gsoMaxSize:" + std::to_string(gso_max_size_) +
         " gsoKind:" + std::to_string(static_cast<int>(gso_kind_)) +
         " maxSyscallHeaderBytes:" + std::to_string(max_syscall_header_bytes_) +
         " writevMaxIovs:" + std::to_string(writev_max_iovs_) + "}";
}

void Endpoint::Attach(stack::NetworkDispatcher* d) {
  base::MutexLock l(&attach_mu_);
  if (d != nullptr && dispatcher_.load() == nullptr) {
    tasks_.clear();  // readers that ended on their own since the last attach
    dispatcher_.store(d, std::memory_order_release);
    for (size_t i = 0; i < readers_.size(); i++)
      readers_[i]->set_companion(i == 0 ? companion_ : nullptr);
    for (auto& r : readers_) {
      if (auto st = r->Arm(); !st) {
        base::LogError("dglink: cannot start a reader", {{"fd", r->fd()}, {"error", st.error()}});
        continue;
      }
      {
        base::MutexLock w(&wg_mu_);
        running_++;
      }
      internal::Reader* reader = r.get();
      tasks_.push_back(base::StartTask("dglink reader", "vodu/vnet/dglink",
                                       [this, reader] { DispatchLoop(reader); }));
    }
  } else if (d == nullptr && dispatcher_.load() != nullptr) {
    StopReaders();
    dispatcher_.store(nullptr, std::memory_order_release);
  }
}

void Endpoint::SetCompanion(Companion* c) {
  base::MutexLock l(&attach_mu_);
  companion_ = c;
}

void Endpoint::StopReaders() {
  for (auto& r : readers_) r->Stop();
  Wait();
  for (auto& t : tasks_) {
    if (t.joinable()) t.Join();
  }
  tasks_.clear();
}

void Endpoint::Wait() {
  base::MutexLock l(&wg_mu_);
  while (running_ > 0) wg_cv_.Wait(&wg_mu_);
}

void Endpoint::DispatchLoop(internal::Reader* r) {
  // While frames keep coming, the companion's descriptor is looked at after every few batches.
  constexpr unsigned kCompanionPollEvery = 4;
  tcpip::Error err;
  Companion* const c = r->companion();
  for (unsigned batches = 1;; batches++) {
    const internal::DispatchResult got = r->dispatch();
    if (got.err) {
      err = got.err;
      break;
    }
    if (!got.keep_reading) break;
    if (c != nullptr) c->Run(batches % kCompanionPollEvery == 0);
  }
  if (c != nullptr) c->Forget();
  if (!err && r->peer_gone()) {
    err = tcpip::ErrInvalidEndpointState;
    base::LogWarn("dglink reader ended: the peer of the socket is gone", {{"fd", r->fd()}});
  } else if (err) {
    base::LogError("dglink reader ended", {{"fd", r->fd()}, {"error", std::string(err.String())}});
  }
  if (closed_) closed_(err);
  r->release();
  base::MutexLock l(&wg_mu_);
  if (--running_ == 0) wg_cv_.SignalAll();
}

void Endpoint::AddHeader(stack::PacketBuffer* pkt) {
  if (hdr_size_ == 0) return;
  pkg::tcpip::header::Ethernet(pkt->LinkHeader().Push(hdr_size_))
      .Encode(pkt->EgressRoute.LocalLinkAddress, pkt->EgressRoute.RemoteLinkAddress,
              pkt->NetworkProtocolNumber);
}

bool Endpoint::ParseHeader(stack::PacketBuffer* pkt) {
  if (hdr_size_ == 0) return true;
  return pkt->LinkHeader().Consume(hdr_size_).second;
}

stack::WritePacketsResult Endpoint::WritePackets(std::vector<stack::PacketBuffer*>& pkts) {
  int n = 0;
  for (stack::PacketBuffer* pkt : pkts) {
    if (tcpip::Error err = WritePacket(pkt); err) return {n, err};
    n++;
  }
  return {n, tcpip::kNoError};
}

void Endpoint::BuildIovecs(stack::PacketBuffer* pkt, rawfile::IovecList* iov,
                           TxScratch* scratch) const {
  const size_t limit = static_cast<size_t>(writev_max_iovs_);
  TxHeader tx;
  if (gso_kind_ == SupportedGSO::HostGSOSupported) {
    tx = BuildTxHeader(pkt, hdr_size_, (caps_ & stack::TXChecksumOffloadCapability) != 0);
    tx.hdr.Encode(scratch->vnet_hdr);
    rawfile::AppendIovecFromBytes(iov, scratch->vnet_hdr, limit);
  }
  // The checksum seed goes out in place of the two bytes of the field: the packet's own bytes
  // may be shared with clones and are never written here.
  scratch->seed[0] = static_cast<uint8_t>(tx.csum_seed >> 8);
  scratch->seed[1] = static_cast<uint8_t>(tx.csum_seed);
  const size_t field = tx.csum_field < 0 ? SIZE_MAX : static_cast<size_t>(tx.csum_field);
  size_t off = 0;
  pkt->ForEachSlice([&](std::span<const uint8_t> s) {
    const size_t end = off + s.size();
    if (field == SIZE_MAX || end <= field || off >= field + 2) {
      rawfile::AppendIovecFromBytes(iov, s, limit);
    } else {
      const size_t a = std::max(off, field), b = std::min(end, field + 2);
      rawfile::AppendIovecFromBytes(iov, s.first(a - off), limit);
      rawfile::AppendIovecFromBytes(
          iov, std::span<const uint8_t>(scratch->seed + (a - field), b - a), limit);
      rawfile::AppendIovecFromBytes(iov, s.subspan(b - off), limit);
    }
    off = end;
  });
}

size_t Endpoint::IovecsForTesting(stack::PacketBuffer* pkt) const {
  rawfile::IovecList iov;
  TxScratch scratch;
  BuildIovecs(pkt, &iov, &scratch);
  return iov.size();
}

tcpip::Error Endpoint::WritePacket(stack::PacketBuffer* pkt) {
  const size_t index = pkt->Hash % fds_.size();
  const FdInfo& fi = fds_[index];
  rawfile::IovecList iov;
  TxScratch scratch;
  BuildIovecs(pkt, &iov, &scratch);
  if (iov.size() == 0) return tcpip::kNoError;
  tcpip::Error err = rawfile::NonBlockingWriteIovec(fi.fd, iov.get());
  if (err == tcpip::ErrWouldBlock && fi.is_socket && tx_full_wait_.count() > 0) {
    err = WaitAndWrite(index, iov);
  }
  if (!err) {
    counters_.tx_frames.fetch_add(1, std::memory_order_relaxed);
    if (tx_full_wait_.count() > 0 && tx_state_[index].stalled.load(std::memory_order_relaxed)) {
      tx_state_[index].stalled.store(false, std::memory_order_relaxed);
    }
    return err;
  }
  if (err == tcpip::ErrWouldBlock) {
    counters_.tx_wouldblock_drops.fetch_add(1, std::memory_order_relaxed);
  } else {
    counters_.tx_errors.fetch_add(1, std::memory_order_relaxed);
    // A datagram socket whose peer was closed says so only to a writer.
    if (fi.is_socket && (err == tcpip::ErrConnectionRefused || err == tcpip::ErrNotConnected) &&
        !readers_[index]->peer_gone()) {
      readers_[index]->PeerGone();
    }
  }
  return err;
}

tcpip::Error Endpoint::WaitAndWrite(size_t index, const rawfile::IovecList& iov) {
  TxState& ts = tx_state_[index];
  // A peer that let the last wait run out gets no second one until it takes a frame again.
  if (ts.stalled.load(std::memory_order_relaxed)) return tcpip::ErrWouldBlock;
  counters_.tx_full_waits.fetch_add(1, std::memory_order_relaxed);
  const int fd = fds_[index].fd;
  const auto deadline = std::chrono::steady_clock::now() + tx_full_wait_;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd pf{fd, POLLOUT, 0};
    const int n = ::poll(&pf, 1, static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    // Room, an error or a hang-up: the write says which.
    const tcpip::Error err = rawfile::NonBlockingWriteIovec(fd, iov.get());
    if (err != tcpip::ErrWouldBlock) return err;
  }
  ts.stalled.store(true, std::memory_order_relaxed);
  return tcpip::ErrWouldBlock;
}

tcpip::Error Endpoint::InjectOutbound(const tcpip::Address& dest, std::span<const uint8_t> frame) {
  (void)dest;
  return rawfile::NonBlockingWrite(fds_[0].fd, frame);
}

Counters Endpoint::GetCounters() const {
  auto ld = [](const std::atomic<uint64_t>& a) { return a.load(std::memory_order_relaxed); };
  return {.rx_frames = ld(counters_.rx_frames),
          .rx_calls = ld(counters_.rx_calls),
          .rx_short = ld(counters_.rx_short),
          .rx_truncated = ld(counters_.rx_truncated),
          .rx_not_ip = ld(counters_.rx_not_ip),
          .rx_oversized = ld(counters_.rx_oversized),
          .tx_frames = ld(counters_.tx_frames),
          .tx_wouldblock_drops = ld(counters_.tx_wouldblock_drops),
          .tx_full_waits = ld(counters_.tx_full_waits),
          .tx_errors = ld(counters_.tx_errors)};
}

}  // namespace vodu::vnet::dglink
