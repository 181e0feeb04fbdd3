// File: vodu/vnet/dglink/dglink.h
//
// The datagram link endpoint: the stack's link on the service's end of the VM's AF_UNIX
// SOCK_DGRAM socket pair, one Ethernet frame per datagram. Its readers take frames from the
// descriptor in batches and hand them to the stack's network dispatcher without copying; its
// write path sends each outgoing packet as one datagram with one vectored write. It also runs on
// a TAP descriptor (one frame per read and write), with or without a virtio-net header on reads.
//
//   auto ep = vodu::vnet::dglink::New({
//       .FDs = {service_end},           // borrowed: the endpoint never closes it
//       .MTU = 65517,
//       .EthernetHeader = true,
//       .MACAddress = mac,
//       .GSOMaxSize = 65517,            // frames carry a virtio-net header
//       .PacketDispatchMode = dglink::PacketDispatchMode::RecvMMsg,
//       .TXChecksumOffload = true,
//       .RXChecksumOffload = true,
//   });
//   if (!ep) return ep.error();
//   stack->CreateNIC(1, *ep);           // attaching starts one reader task per descriptor
//
// Receive: each descriptor has its own reader task ("dglink reader", area "vodu/vnet/dglink").
// The frames of one read are delivered inside one `stack::DeliveryBatch`, so the stack may serve
// what they bring (small TCP segments) on the reader's task once their delivery returned.
// The batch reader (sockets, `RecvMMsg`) takes up to 16 datagrams per recvmmsg into 16 slots of
// one 64 KiB view each; the readv reader (other descriptors, or `Readv`) reads one frame per
// call into one such view. A frame of 16 KiB or more goes to the stack in its slot's view without
// a copy, and the slot gets a fresh view before the next call; a shorter one is copied into a view
// of its own size and the slot keeps its view (so no frame holds more than four times its size
// in memory the stack does not account for). A frame is dropped and counted, and the reader goes
// on, when it is shorter than the link header (an empty datagram included), when the 64 KiB
// buffer cut it, when it is longer than the MTU plus the link header (unless its virtio-net header
// asks for segmentation), or (without an Ethernet header) when it is neither IPv4 nor IPv6.
// Everything else is delivered with its EtherType as the network protocol, whatever it is.
// With a virtio-net header on reads, a frame whose header has needs-checksum or data-valid set
// reaches the stack marked as checksum-validated (the sender's kernel left the checksum partial
// or checked it); the stack verifies every other frame's checksums.
//
// Transmit: the packet's views go out in one writev, each its own iovec, up to
// `MaxSyscallHeaderBytes` / 16 iovecs (1024 when 0); pieces beyond that are copied into the last
// one. A write that fails loses that packet. A full socket buffer gives ErrWouldBlock (and counts
// in `tx_wouldblock_drops`) at once, unless `TxFullWait` is set: then the writer waits for room
// up to that long and writes again, so that a peer that reads slower than the stack sends (a VM
// under software emulation) slows the senders down instead of losing their segments. Once a wait
// ran out, later writes to that descriptor drop at once until one goes through again, so that a
// peer that stopped reading costs each writer at most one wait. With a virtio-net header (`GSOMaxSize` on
// a socket without `SoftwareGSO`, or `VnetHeaderOnRead`), each frame starts with the 10-byte
// header of virtio_net_hdr.h. The transmit-checksum capability is reported only then: without a
// header the peer could not tell a checksum left to it from a wrong one, so the stack computes
// every checksum.
//
// Companion: work that shares the first reader's task (`SetCompanion`, before attaching). That
// reader waits through the companion, which runs its own work while it waits for the reader's
// descriptors (one wait for both), and runs it after every batch of frames it delivered (what
// the frames made ready runs on this task, without a hand-over to another), and every few
// batches while frames keep coming, so that neither starves the other.
//
// Reader end: a reader ends when it is stopped (detach), when its descriptor reports hang-up or
// an error with nothing left to read, when a receive fails with anything but EAGAIN, or when the
// peer of a socket pair is gone (Linux does not wake a datagram reader when its peer closes: a
// write that finds the peer gone, ECONNREFUSED or ENOTCONN, ends the reader of that socket).
// An end that is not a stop is logged and reported to `OnClosed` with the error
// (ErrInvalidEndpointState for a peer that is gone); a stop calls `OnClosed` with no error.
// A later Attach with a dispatcher starts the readers again.
//
// Contract:
// - `New` returns the texts listed at `New`; no endpoint is made then.
// - The descriptors are borrowed: they must stay open until the endpoint is destroyed. The
//   endpoint closes only what it opened itself (its stop descriptors and epoll sets).
// - Attach(nullptr) returns only after every reader has returned from its last delivery; the
//   destructor detaches too. Attach and Wait may be called from any thread; writes come from any
//   number of stack tasks at once and never interleave (one system call per frame).
// - Input from the peer is never fatal. A packet that asks for segmentation of a kind other than
//   TCP over IPv4 or IPv6 is a broken invariant of the stack: "Unknown gso type: N".
#ifndef TAMS_VODU_VNET_DGLINK_DGLINK_H_
#define TAMS_VODU_VNET_DGLINK_DGLINK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/errors.h"
#include "pkg/tcpip/stack/registration.h"
#include "vodu/vnet/rawfile/rawfile.h"

namespace vodu::vnet::dglink {

namespace tcpip = pkg::tcpip;
namespace stack = pkg::tcpip::stack;

enum class PacketDispatchMode : int {
  Readv = 0,     // one frame per read
  RecvMMsg = 1,  // up to 16 frames per recvmmsg (sockets only)
};
// "Readv" for 0; "unknown packet dispatch mode '<n>'" for any other value.
std::string PacketDispatchModeString(PacketDispatchMode m);

// How the endpoint offers segmentation to the stack: HostGSOSupported describes it to the peer
// in the virtio-net header of each frame, PellitonGSOSupported leaves it to the stack.
using SupportedGSO = stack::SupportedGSO;

struct Options {
  // Descriptors to read and write (at least one); each gets its own reader. Borrowed.
  std::vector<int> FDs;
  // The link MTU reported to the stack.
  uint32_t MTU = 0;
  // Frames carry a 14-byte Ethernet header (and link addresses are resolved).
  bool EthernetHeader = false;
  // Called once from a reader task when that reader ends, with the error that ended it (none for
  // a stop). It must not call Attach.
  std::function<void(tcpip::Error)> OnClosed;
  tcpip::LinkAddress MACAddress;
  bool SaveRestore = false;
  bool DisconnectOk = false;
  // Largest segmentation-offload packet; 0 switches segmentation offload off.
  uint32_t GSOMaxSize = 0;
  // Segmentation inside the stack instead of being described to the peer.
  bool SoftwareGSO = false;
  dglink::PacketDispatchMode PacketDispatchMode = dglink::PacketDispatchMode::Readv;
  // The stack may leave outgoing transport checksums to the link (honoured only with a
  // virtio-net header, see above).
  bool TXChecksumOffload = false;
  // The stack may skip checksum checks on received packets. Not with `VnetHeaderOnRead`: there
  // a frame skips them only when its virtio-net header says needs-checksum or data-valid.
  bool RXChecksumOffload = false;
  // Bound on the iovec array of one write (16 bytes per iovec); 0 means the default of 1024.
  int MaxSyscallHeaderBytes = 0;
  // How long a write to a full socket waits for room before the packet is dropped; 0 drops at
  // once. Counted in `tx_full_waits` and, when it ran out, `tx_wouldblock_drops`.
  std::chrono::milliseconds TxFullWait{0};
  // Reads carry a 10-byte virtio-net header that the reader skips (a TAP opened with
  // IFF_VNET_HDR and TUNSETVNETHDRSZ 10); writes carry one too. Frames of the VM's socket pair
  // never carry one on reads.
  bool VnetHeaderOnRead = false;
};

// What the endpoint did since it was made. Each field counts frames unless it says otherwise.
struct Counters {
  uint64_t rx_frames = 0;            // delivered to the stack
  uint64_t rx_calls = 0;             // receive system calls that returned at least one frame
  uint64_t rx_short = 0;             // dropped: shorter than the link header, empty included
  uint64_t rx_truncated = 0;         // dropped: longer than the receive buffer
  uint64_t rx_not_ip = 0;            // dropped (no Ethernet header): neither IPv4 nor IPv6
  uint64_t rx_oversized = 0;         // dropped: longer than the MTU and the link header allow
  uint64_t tx_frames = 0;            // written
  uint64_t tx_wouldblock_drops = 0;  // refused because the send buffer was full (EAGAIN)
  uint64_t tx_full_waits = 0;        // writes that waited for room (TxFullWait)
  uint64_t tx_errors = 0;            // refused for any other reason
};

// See "Companion" above. Called only on the reader's task.
class Companion {
 public:
  virtual ~Companion() = default;
  // Blocks until the reader's `fd` has input, hangs up or fails, or its `stop` descriptor is
  // readable, doing the companion's work meanwhile; returns as
  // rawfile::BlockingPollUntilStopped(stop, fd, POLLIN) would.
  virtual rawfile::WaitResult WaitBeside(int fd, int stop) = 0;
  // The reader's last wait is over: its descriptors are not waited for again.
  virtual void Forget() = 0;
  // Does what is ready without blocking; `poll` asks it to look at its own descriptors' events
  // too (false after a batch of frames, for work that the frames posted).
  virtual void Run(bool poll) = 0;
};

// The companion of anything that has `void RunOnce(bool poll)`, `void ForgetHost()` and a
// `WaitForHost(int fd, int stop)` whose result has `data_events` (epoll's), `stopped` and `err`
// (a hosted event loop).
template <typename T>
class CompanionOf final : public Companion {
 public:
  explicit CompanionOf(T* t) : t_(t) {}
  rawfile::WaitResult WaitBeside(int fd, int stop) override {
    const auto w = t_->WaitForHost(fd, stop);
    if (w.stopped) return {true, 0};
    if (w.err != 0) return {false, w.err};
    return rawfile::DataWaitResult(w.data_events);
  }
  void Forget() override { t_->ForgetHost(); }
  void Run(bool poll) override { t_->RunOnce(poll); }

 private:
  T* const t_;
};

// A link that can share its reader's task with a companion (the endpoint, or a link that wraps
// one).
class CompanionHost {
 public:
  virtual ~CompanionHost() = default;
  // Shares the first descriptor's reader task with `c` (nullptr: none) from the next Attach
  // on. Only while detached; `c` must outlive the readers of that attachment.
  virtual void SetCompanion(Companion* c) = 0;
};

class Endpoint;

// Makes an endpoint (detached). Errors:
//   "opts.FD is empty, at least one FD must be specified"
//   "opts.MaxSyscallHeaderBytes is negative"
//   "unix.SetNonblock(<fd>) failed: <reason>"
//   "unix.Fstat(<fd>,...) failed: <reason>"
//   "createInboundDispatcher(...) = <cause>", the cause being "unknown dispatch mode <n>",
//   "newRecvMMsgDispatcher(<fd>, <endpoint>) = <reason>" or
//   "newReadVDispatcher(<fd>, <endpoint>) = <reason>".
base::Result<std::shared_ptr<Endpoint>> New(Options opts);

namespace internal {
class Reader;
}

class Endpoint final : public stack::LinkEndpoint, public stack::GSOEndpoint, public CompanionHost {
 public:
  ~Endpoint() override;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // stack::LinkEndpoint
  uint32_t MTU() const override { return mtu_; }
  uint16_t MaxHeaderLength() const override { return static_cast<uint16_t>(hdr_size_); }
  tcpip::LinkAddress LinkAddress() const override { return addr_; }
  stack::LinkEndpointCapabilities Capabilities() const override { return caps_; }
  void Attach(stack::NetworkDispatcher* d) override TAMS_LOCKS_EXCLUDED(attach_mu_);
  bool IsAttached() const override { return dispatcher_.load() != nullptr; }
  // Blocks until every reader task has ended.
  void Wait() override TAMS_LOCKS_EXCLUDED(wg_mu_);
  uint16_t ARPHardwareType() const override { return hdr_size_ > 0 ? 1 : 0; }
  void AddHeader(stack::PacketBuffer* pkt) override;
  bool ParseHeader(stack::PacketBuffer* pkt) override;
  stack::WritePacketsResult WritePackets(std::vector<stack::PacketBuffer*>& pkts) override;

  // stack::GSOEndpoint
  uint32_t GSOMaxSize() const override { return gso_max_size_; }
  dglink::SupportedGSO SupportedGSO() const override { return gso_kind_; }
  // Writes `frame` as one datagram on the first descriptor (the destination is not used).
  tcpip::Error InjectOutbound(const tcpip::Address& dest, std::span<const uint8_t> frame);

  // CompanionHost
  void SetCompanion(Companion* c) override TAMS_LOCKS_EXCLUDED(attach_mu_);

  Counters GetCounters() const;
  // The iovec limit of one write.
  int WritevMaxIovsForTesting() const { return writev_max_iovs_; }
  // The number of iovecs the write of `pkt` would take (the link header added).
  size_t IovecsForTesting(stack::PacketBuffer* pkt) const;

 private:
  friend base::Result<std::shared_ptr<Endpoint>> New(Options opts);
  friend class internal::Reader;
  struct FdInfo {
    int fd = -1;
    bool is_socket = false;
  };
  // Per descriptor: the last wait for room ran out and no write went through since.
  struct TxState {
    std::atomic<bool> stalled{false};
  };
  struct AtomicCounters {
    std::atomic<uint64_t> rx_frames{0}, rx_calls{0}, rx_short{0}, rx_truncated{0}, rx_not_ip{0},
        rx_oversized{0}, tx_frames{0}, tx_wouldblock_drops{0}, tx_full_waits{0}, tx_errors{0};
  };

  Endpoint() = default;
  // "&{fds:[...] mtu:... ...}", for error texts.
  std::string Describe() const;
  tcpip::Error WritePacket(stack::PacketBuffer* pkt);
  // After ErrWouldBlock: waits for room on `index` (up to `tx_full_wait_`) and writes again.
  tcpip::Error WaitAndWrite(size_t index, const rawfile::IovecList& iov);
  // Bytes that a write sends in place of the packet's own: the virtio-net header and the
  // checksum seed.
  struct TxScratch {
    uint8_t vnet_hdr[10];
    uint8_t seed[2];
  };
  void BuildIovecs(stack::PacketBuffer* pkt, rawfile::IovecList* iov, TxScratch* scratch) const;
  void DispatchLoop(internal::Reader* r);
  void StopReaders() TAMS_REQUIRES(attach_mu_);

  // Constant after New.
  std::vector<FdInfo> fds_;
  std::chrono::milliseconds tx_full_wait_{0};
  std::unique_ptr<TxState[]> tx_state_;  // one per descriptor
  uint32_t mtu_ = 0;
  int hdr_size_ = 0;
  tcpip::LinkAddress addr_;
  stack::LinkEndpointCapabilities caps_ = 0;
  std::function<void(tcpip::Error)> closed_;
  dglink::PacketDispatchMode packet_dispatch_mode_ = dglink::PacketDispatchMode::Readv;
  uint32_t gso_max_size_ = 0;
  dglink::SupportedGSO gso_kind_ = dglink::SupportedGSO::GSONotSupported;
  int max_syscall_header_bytes_ = 0;
  int writev_max_iovs_ = 1024;
  bool vnet_hdr_on_read_ = false;
  std::vector<std::unique_ptr<internal::Reader>> readers_;  // one per descriptor, same order
  Companion* companion_ TAMS_GUARDED_BY(attach_mu_) = nullptr;

  // Set only by Attach, while no reader runs; read by the readers.
  std::atomic<stack::NetworkDispatcher*> dispatcher_{nullptr};
  base::Mutex attach_mu_;
  std::vector<base::Task> tasks_ TAMS_GUARDED_BY(attach_mu_);

  // The wait group of the reader tasks.
  base::Mutex wg_mu_;
  base::CondVar wg_cv_;
  int running_ TAMS_GUARDED_BY(wg_mu_) = 0;

  AtomicCounters counters_;
};

}  // namespace vodu::vnet::dglink

#endif  // TAMS_VODU_VNET_DGLINK_DGLINK_H_
