/*
 * Joins a guest's datagram socket to a host TAP interface. One packet task waits in PacketLoop:
 * host frames are read in batches, processed and sent to the guest with sendmmsg, while guest
 * frames, when reading them is enabled, pass through GuestReader to tryWriteToHost. Create opens
 * the TAP, registers the handlers and starts the task last; close joins the task before it
 * releases the TAP. The TAP is owned under `tap_mu_`, and the packet task also reads through a
 * borrowed pointer that is valid until that join. The C entries at the end wrap a bridge in a heap
 * handle.
 */
#include "vodu/vzf/native/brnet.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/jsonfield/jsonfield.h"
#include "platform/vz/syslog.h"
#include "vodu/vnet/bridge/swext.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/native/dispatch.h"
#include "vodu/vzf/native/privhelper.h"

namespace vodu::vzf::native {

namespace {

constexpr size_t kMaxRecordText = 1 << 20;
constexpr size_t kMaxWire = 65535;  // the longest header plus frame written to the guest

void Log(const std::string& line) { platform::vz::SystemLog(line); }

std::atomic<int> g_fault_count{0};
std::atomic<platform::tap::TapError> g_fault{platform::tap::TapError::kGeneralFailure};

base::Error BadRecord(std::string text) {
  return base::Error(base::ErrorKind::kInvalidArgument, std::move(text));
}

}  // namespace

// The error is stored before the count, so a Create that sees the new count also sees the error
// that belongs to it.
void SetBridgeCreateFaultForTesting(int n, platform::tap::TapError e) {
  g_fault.store(e);
  g_fault_count.store(n);
}

// Parses the record in strict mode and converts it to the native type. Null input and parse
// failures come back as kInvalidArgument with the reason as text.
base::Result<BridgeNetworkConfig> DecodeBridgeNetworkConfig(const char* json) {
  if (json == nullptr) return BadRecord("no record");
  // The service's own record, read with the table it was written with.
  vnet::bridge::BridgeNetworkConfig w;
  base::Status st =
      base::jsonfield::Parse(json, w, kMaxRecordText, {.rules = base::jsonfield::kStrict});
  if (!st) return BadRecord(st.error().message());
  auto bytes = [](const std::vector<uint16_t>& v) {
    return std::vector<uint8_t>(v.begin(), v.end());
  };
  return BridgeNetworkConfig{.guestFd = w.GuestFd,
                             .shouldReadGuest = w.ShouldReadGuest,
                             .uuid = std::move(w.UUID),
                             .ip4Address = std::move(w.Ip4Address),
                             .ip4Mask = std::move(w.Ip4Mask),
                             .ip6Address = std::move(w.Ip6Address),
                             .hostOverrideMac = bytes(w.HostOverrideMAC),
                             .guestMac = bytes(w.GuestMAC),
                             .ndpReplyPrefix = bytes(w.NDPReplyPrefix),
                             .allowMulticast = w.AllowMulticast,
                             .maxLinkMtu = w.MaxLinkMTU};
}

// --- PacketLoop --------------------------------------------------------------------------------

PacketLoop::PacketLoop()
    : ep_(::epoll_create1(EPOLL_CLOEXEC)), stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The task runs on `this`, so it has to be joined before the members go.
PacketLoop::~PacketLoop() { Stop(); }

// The handler's index serves as the event key, so `handlers_` and `fds_` must grow together, and
// only after epoll has accepted the descriptor. Neither vector is locked: add everything before
// Start.
base::Status PacketLoop::Add(int fd, std::function<void()> on_readable) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = handlers_.size();
  if (::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, fd, &ev) < 0) {
    return base::Error::FromErrno(errno, "epoll add");
  }
  handlers_.push_back(std::move(on_readable));
  fds_.push_back(fd);
  return base::Ok();
}

void PacketLoop::Start(const std::string& name) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  // A key that no handler index reaches marks the stop event.
  ev.data.u64 = UINT64_MAX;
  (void)::epoll_ctl(ep_.get(), EPOLL_CTL_ADD, stop_.get(), &ev);
  task_ = base::StartTask(name, "vodu/vzf/native", [this] { Run(); });
}

// Does nothing when the task was never started or has already been joined. Otherwise it waits for
// the handler in progress, so a handler must not call it on its own loop.
void PacketLoop::Stop() {
  if (!task_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(stop_.get(), &one, sizeof(one));
  task_.Join();
}

void PacketLoop::Run() {
  epoll_event evs[8];
  for (;;) {
    const int n = ::epoll_wait(ep_.get(), evs, 8, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The whole batch is searched for the stop event first, so no handler runs once a stop has
    // been seen, wherever it stands in the array.
    for (int i = 0; i < n; i++) {
      if (evs[i].data.u64 == UINT64_MAX) return;
    }
    for (int i = 0; i < n; i++) {
      handlers_[evs[i].data.u64]();
      // A descriptor that hangs up with nothing left to read would wake the loop for ever.
      if ((evs[i].events & EPOLLHUP) != 0 && (evs[i].events & EPOLLIN) == 0) {
        (void)::epoll_ctl(ep_.get(), EPOLL_CTL_DEL, fds_[evs[i].data.u64], nullptr);
        Log("[brnet] descriptor " + std::to_string(fds_[evs[i].data.u64]) + " hung up");
      }
    }
  }
}

// --- GuestReader -------------------------------------------------------------------------------

GuestReader::GuestReader(int fd, size_t max_packet_size,
                         std::function<void(uint8_t*, size_t)> on_frame)
    : fd_(fd), buf_(max_packet_size), on_frame_(std::move(on_frame)) {
  // O_NONBLOCK belongs to the open file description, so other descriptors duplicated from this one
  // become non-blocking too.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

void GuestReader::OnReadable() {
  // Several datagrams per wake-up; the loop comes back while more are waiting.
  for (int i = 0; i < 64; i++) {
    // A datagram longer than the buffer is cut to the buffer's size by recv.
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (n > 0) {
      on_frame_(buf_.data(), static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      Log("[brnet] guest read error: " + std::to_string(errno));
    }
    // A zero-length datagram is skipped without a word.
    if (n == 0) continue;
    // Nothing more to read, or an error. After EINTR no data is lost, because epoll is
    // level-triggered here and reports the waiting datagrams again.
    return;
  }
}

// --- BridgeNetwork -----------------------------------------------------------------------------

BridgeNetwork::BridgeNetwork(const BridgeNetworkConfig& config, Mac override_mac,
                             std::optional<Mac> guest_mac, size_t max_packet_size)
    : config_(config),
      processor_(ProcessorConfig{.host_override_mac = override_mac,
                                 .allow_multicast = config.allowMulticast,
                                 .ndp_reply_prefix = config.ndpReplyPrefix,
                                 .guest_mac = guest_mac,
                                 .max_frame = max_packet_size}),
      max_packet_size_(max_packet_size) {}

// Builds a bridge in a fixed order: check the addresses, open the TAP, size the buffers, register
// the handlers, start the task. A failure at any step returns an error and releases what was
// acquired so far through the destructors.
base::Result<std::shared_ptr<BridgeNetwork>> BridgeNetwork::Create(
    const BridgeNetworkConfig& config) {
  using platform::tap::TapError;
  // The case name is the error's whole text: the flat C edge passes it on as it is.
  auto fail = [](TapError e) {
    return base::Error(e == TapError::kInvalidArgument ? base::ErrorKind::kInvalidArgument
                                                       : base::ErrorKind::kUnavailable,
                       platform::tap::TapErrorName(e));
  };
  // Only the first six bytes of each address are copied below; a shorter one would be read past
  // its end.
  if (config.hostOverrideMac.size() < 6 || config.guestMac.size() < 6) {
    return fail(TapError::kInvalidArgument);
  }
  Mac ov, gm;
  std::memcpy(ov.data(), config.hostOverrideMac.data(), 6);
  std::memcpy(gm.data(), config.guestMac.data(), 6);

  platform::tap::TapOptions o;
  o.name = platform::tap::TapNameForUuid(config.uuid);
  if (o.name.empty()) return fail(TapError::kInvalidArgument);
  o.mtu = PacketProcessor::realExternalMtu;
  // Offload is requested from a link MTU of 65535 upwards; 1500, for example, leaves it off.
  o.offload = config.maxLinkMtu >= 65535;
  if (!config.ip4Address.empty()) {
    o.ip4 = config.ip4Address;
    o.ip4_mask = config.ip4Mask;
  }
  o.ip6 = config.ip6Address;

  // fetch_sub returns the count before the decrement, so a count of 2 fails exactly the next two
  // calls that get here. The first test keeps ordinary calls from driving the count below zero.
  if (g_fault_count.load() > 0 && g_fault_count.fetch_sub(1) > 0) return fail(g_fault.load());

  // The service runs without CAP_NET_ADMIN: the privileged helper makes its TAPs.
  static std::once_flag maker_once;
  std::call_once(maker_once,
                 [] { platform::tap::SetPrivilegedMaker(HelperTapMaker(&PrivhelperClient())); });
  TapError terr = TapError::kGeneralFailure;
  std::unique_ptr<platform::tap::Tap> tap = platform::tap::Tap::Open(o, &terr);
  if (!tap) return fail(terr);

  std::shared_ptr<BridgeNetwork> br(new BridgeNetwork(config, ov, gm, tap->max_packet_size()));
  br->tap_name_ = tap->name();
  // A TAP with packets of 65535 bytes or more puts a 10-byte header before each frame to the
  // guest; otherwise the frame goes out alone.
  br->hdr_len_ = tap->max_packet_size() >= 65535 ? 10 : 0;
  br->rx_.resize(kBatch * br->max_packet_size_);
  br->rx_hdr_.resize(kBatch * platform::tap::kVnetHdrLen);
  // The packet task reads through this pointer without `tap_mu_`. It stays valid because close
  // joins the task before it destroys the TAP.
  br->tap_raw_ = tap.get();
  {
    base::MutexLock lock(&br->tap_mu_);
    br->tap_ = std::move(tap);
  }
  // A failed registration releases the TAP with the bridge: nothing keeps the interface.
  if (base::Status st = br->loop_.Add(br->tap_raw_->fd(), [p = br.get()] { p->OnHostReadable(); });
      !st) {
    return fail(platform::tap::FromErrno(st.error().sys_errno()));
  }
  if (config.shouldReadGuest) {
    // The handlers hold raw pointers, as a shared_ptr stored inside the bridge's own loop would
    // keep the bridge alive for ever. The destructor's close joins the task, so the pointers do
    // not outlive the bridge.
    br->guest_reader_ = std::make_unique<GuestReader>(
        config.guestFd, br->max_packet_size_,
        [p = br.get()](uint8_t* f, size_t n) { p->tryWriteToHost(f, n); });
    if (base::Status st =
            br->loop_.Add(config.guestFd, [r = br->guest_reader_.get()] { r->OnReadable(); });
        !st) {
      return fail(platform::tap::FromErrno(st.error().sys_errno()));
    }
  }
  // Started last, when every buffer and handler the task uses is in place.
  br->loop_.Start("host bridge " + br->tap_name_);
  return br;
}

BridgeNetwork::~BridgeNetwork() { close(); }

// Works in three passes: read up to kBatch frames into fixed slots, process them and collect those
// to be sent, then send the collected ones in as few calls as possible. Frames beyond the batch
// wait for the next wake-up.
void BridgeNetwork::OnHostReadable() {
  const platform::tap::Tap& tap = *tap_raw_;
  const size_t kh = tap.header_len();
  int got = 0;
  while (got < kBatch) {
    // Frame `got` has its own slot: frame 2 starts at 2 * max_packet_size_, and its kernel header
    // at 2 * kVnetHdrLen.
    const ssize_t n = tap.ReadFrame(rx_.data() + got * max_packet_size_, max_packet_size_,
                                    rx_hdr_.data() + got * platform::tap::kVnetHdrLen);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        Log(std::string("[brnet] read error: ") +
            platform::tap::TapErrorName(platform::tap::FromErrno(errno)));
      }
      break;
    }
    rx_len_[got++] = static_cast<size_t>(n);
  }
  int out = 0;
  for (int i = 0; i < got; i++) {
    uint8_t* f = rx_.data() + i * max_packet_size_;
    const size_t len = rx_len_[i];
    // Header and frame together may fill kMaxWire exactly: with a 10-byte header a frame of 65525
    // bytes passes and one of 65526 is dropped without a log line.
    if (len + hdr_len_ > kMaxWire) continue;
    BrnetError e = processor_.processToGuest(f, len);
    VnetHdr h;
    // The header is built for every frame, also when none is written.
    const BrnetError he = buildVnetHdr(f, len, &h);
    // A processing result takes precedence; the header's result counts only when processing
    // succeeded.
    if (e == BrnetError::kNone) e = he;
    if (e == BrnetError::kDropPacket) continue;
    if (e == BrnetError::kRedirectToHost) {
      // The frame goes back out of the TAP it came from, after the same processing as a guest
      // frame.
      tryWriteToHost(f, len);
      continue;
    }
    if (e != BrnetError::kNone) {
      Log(std::string("[brnet] error processing/building hdr: ") + BrnetErrorName(e));
      continue;
    }
    if (kh != 0) {
      // The kernel says whether the frame's checksum is left to the receiver; a frame whose
      // checksum is already complete must not be marked for completion (that would overwrite a
      // correct checksum with a wrong one): it is valid data.
      const uint8_t kflags = rx_hdr_[i * platform::tap::kVnetHdrLen];
      if ((kflags & kVnetNeedsCsum) == 0) h.flags &= static_cast<uint8_t>(~kVnetNeedsCsum);
    }
    // Indexed by `out`, not `i`, so skipped frames leave no gaps in the array given to sendmmsg.
    // The frame data itself stays in slot `i`.
    uint8_t* hdr = vnetHdr_[out];
    h.Encode(hdr);
    tx_iov_[out][0] = {hdr, hdr_len_};
    tx_iov_[out][1] = {f, len};
    tx_msgs_[out].msg_hdr = msghdr{};
    // Without a header the message starts at the second entry, so only the frame is sent.
    tx_msgs_[out].msg_hdr.msg_iov = hdr_len_ != 0 ? tx_iov_[out] : tx_iov_[out] + 1;
    tx_msgs_[out].msg_hdr.msg_iovlen = hdr_len_ != 0 ? 2 : 1;
    out++;
  }
  // Every frame is tried once: a failed one is dropped and the rest go on.
  int i = 0;
  while (i < out) {
    // sendmmsg may send just part of the list. With five frames and a result of 2, the next call
    // starts at frame 2; if that one fails it is skipped and sending resumes at frame 3.
    const int sent = ::sendmmsg(config_.guestFd, tx_msgs_ + i, static_cast<unsigned>(out - i),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      i += sent;
      continue;
    }
    // A full datagram socket: EAGAIN on Linux, ENOBUFS elsewhere; both drop silently.
    const int e = sent < 0 ? errno : EIO;
    if (e != ENOBUFS && e != EAGAIN && e != EWOULDBLOCK) {
      Log("[brnet] write error: " + std::to_string(e));
    }
    i++;
  }
}

// Serves both guest frames and redirected host frames. Processing happens before the lock is
// taken, so `tap_mu_` is held only for the check and the writes.
void BridgeNetwork::tryWriteToHost(uint8_t* frame, size_t len) {
  WriteOptions opts;
  const BrnetError e = processor_.processToHost(frame, len, &opts);
  if (e != BrnetError::kNone) {
    Log(std::string("[brnet] error processing to host: ") + BrnetErrorName(e));
    return;
  }
  base::MutexLock lock(&tap_mu_);
  // A closed bridge never touches its descriptor (its number may belong to somebody else).
  if (!tap_) return;
  int rc = tap_->WriteFrame(frame, len);
  // The same bytes are written a second time when processing asked for it, but only after the
  // first write succeeded.
  if (rc == 0 && opts.duplicate) rc = tap_->WriteFrame(frame, len);
  if (rc != 0) {
    Log(std::string("[brnet] host write error: ") +
        platform::tap::TapErrorName(platform::tap::FromErrno(rc)));
  }
}

void BridgeNetwork::close() {
  // The exchange lets one caller do the work. A concurrent second call returns at once, possibly
  // before the first has finished.
  if (closed_.exchange(true)) return;
  // The packet task ends before the TAP goes, so no handler runs on a released descriptor.
  loop_.Stop();
  std::unique_ptr<platform::tap::Tap> tap;
  {
    base::MutexLock lock(&tap_mu_);
    // Ownership is taken under the lock and the TAP destroyed after it, so a writer either
    // finishes first or finds null, and nobody waits on the lock during the teardown.
    tap = std::move(tap_);
  }
  tap.reset();
}

// --- C entries ---------------------------------------------------------------------------------

namespace {
// Gives the C caller its own reference to the bridge behind an opaque pointer.
struct BrnetHandle {
  std::shared_ptr<BridgeNetwork> br;
};
}  // namespace

}  // namespace vodu::vzf::native

using vodu::vzf::native::BridgeNetwork;
using vodu::vzf::native::BridgeNetworkConfig;

// Returns either `ptr` or `err`. A null record gives "invalid bridge config: no record", while a
// failure in Create passes its error name on without a prefix.
extern "C" GResultCreate swext_brnet_create(const char* configJsonStr) {
  GResultCreate r{nullptr, nullptr, false};
  base::Result<BridgeNetworkConfig> cfg =
      vodu::vzf::native::DecodeBridgeNetworkConfig(configJsonStr);
  if (!cfg) {
    r.err = vodu::vzf::native::CopyCString("invalid bridge config: " + cfg.error().message());
    return r;
  }
  auto br = BridgeNetwork::Create(*cfg);
  if (!br) {
    r.err = vodu::vzf::native::CopyCString(br.error().message());
    return r;
  }
  r.ptr = new vodu::vzf::native::BrnetHandle{std::move(*br)};
  return r;
}

// Accepts null. Any other pointer is deleted here and must not be used or closed again. The
// explicit close releases the TAP even if another reference to the bridge is still held.
extern "C" void swext_brnet_close(void* ptr) {
  if (ptr == nullptr) return;
  auto* h = static_cast<vodu::vzf::native::BrnetHandle*>(ptr);
  h->br->close();
  delete h;
}
