// File: vodu/vzf/native/brnet.h
//
// The native host bridge: one host-mode interface (a TAP, platform/tap) joined to one Ethernet
// link of the guest (a datagram socket, one frame per datagram). Frames the host sends on the
// interface go through the packet processor (packet.h) to the guest descriptor, with a
// virtio-net header in front when the interface offloads segmentation; frames from the guest go
// through it to the interface.
//
//   base::Result<std::shared_ptr<BridgeNetwork>> br = BridgeNetwork::Create(config);
//   if (!br) return br.error();                      // its text is the case name
//   ...
//   (*br)->close();                                  // stops and joins the packet task
//
// Each bridge has one packet task: an epoll loop over the TAP (up to 64 frames per wake-up into
// preallocated buffers) and, when the bridge reads the guest itself, the guest descriptor. So
// the host read handler never runs twice at once, and nothing is allocated per frame.
//
// `GuestReader` reads one guest descriptor for a bridge or for the VLAN router (router.h).
//
// Contract:
// - The guest descriptor belongs to the caller; the bridge never closes it.
// - After close() the bridge touches neither its TAP nor the guest descriptor again, also when
//   a caller (the VLAN router) still holds it and hands it frames.
// - Per-frame failures are dropped, silently or with one "[brnet] " log line; nothing stops the
//   bridge but close().
//
// Thread safety: tryWriteToHost may be called from any thread, also while close() runs.
#ifndef TAMS_VODU_VZF_NATIVE_BRNET_H_
#define TAMS_VODU_VZF_NATIVE_BRNET_H_

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/task.h"
#include "platform/tap/tap.h"
#include "vodu/vzf/native/packet.h"

namespace vodu::vzf::native {

// The bridge's record, decoded from the service's JSON.
struct BridgeNetworkConfig {
  int32_t guestFd = -1;
  bool shouldReadGuest = false;
  std::string uuid;
  std::string ip4Address;
  std::string ip4Mask;
  std::string ip6Address;
  std::vector<uint8_t> hostOverrideMac;
  std::vector<uint8_t> guestMac;
  std::vector<uint8_t> ndpReplyPrefix;
  bool allowMulticast = false;
  int64_t maxLinkMtu = 0;
};

// Decodes the JSON text; kInvalidArgument with the reason when a required key is missing or of
// the wrong type, or a byte array holds a value outside 0-255.
base::Result<BridgeNetworkConfig> DecodeBridgeNetworkConfig(const char* json);

// An epoll loop on its own task: handlers of registered descriptors run on it, one at a time.
class PacketLoop {
 public:
  PacketLoop();
  ~PacketLoop();
  // Before Start only. Errors: the epoll registration's, with its errno ("epoll add: ...").
  base::Status Add(int fd, std::function<void()> on_readable);
  void Start(const std::string& name);
  // Stops and joins the task; no handler runs after it returns. Not from a handler.
  void Stop();

 private:
  void Run();
  base::UniqueFd ep_;
  base::UniqueFd stop_;
  std::vector<std::function<void()>> handlers_;
  std::vector<int> fds_;  // the descriptor of each handler
  base::Task task_;
};

// Reads frames from a guest descriptor (non-blocking from creation) into one buffer of the
// maximum packet size and hands each to `on_frame` (buffer, length), synchronously.
class GuestReader {
 public:
  GuestReader(int fd, size_t max_packet_size, std::function<void(uint8_t*, size_t)> on_frame);
  // The readiness handler: reads what is waiting (up to 64 datagrams).
  void OnReadable();

 private:
  const int fd_;
  std::vector<uint8_t> buf_;
  std::function<void(uint8_t*, size_t)> on_frame_;
};

class BridgeNetwork {
 public:
  // The bridge, or an error whose text is the case name of the TAP failure.
  static base::Result<std::shared_ptr<BridgeNetwork>> Create(const BridgeNetworkConfig& config);
  ~BridgeNetwork();
  BridgeNetwork(const BridgeNetwork&) = delete;
  BridgeNetwork& operator=(const BridgeNetwork&) = delete;

  // Sends one guest frame (edited in place) to the host.
  void tryWriteToHost(uint8_t* frame, size_t len) TAMS_LOCKS_EXCLUDED(tap_mu_);
  // Stops the traffic and the interface; a second call does nothing.
  void close() TAMS_LOCKS_EXCLUDED(tap_mu_);

  const BridgeNetworkConfig& config() const { return config_; }
  bool closed() const { return closed_.load(); }
  const PacketProcessor& processor() const { return processor_; }
  // 10 or 0: the virtio-net header written in front of every frame for the guest.
  size_t header_len() const { return hdr_len_; }
  const std::string& tap_name() const { return tap_name_; }

 private:
  BridgeNetwork(const BridgeNetworkConfig& config, Mac override_mac, std::optional<Mac> guest_mac,
                size_t max_packet_size);
  void OnHostReadable();

  const BridgeNetworkConfig config_;
  PacketProcessor processor_;
  std::string tap_name_;
  size_t max_packet_size_ = 0;
  size_t hdr_len_ = 0;

  // Written by close() under the lock; the packet task reads it without (the task is joined
  // before the TAP is released).
  base::Mutex tap_mu_;
  std::unique_ptr<platform::tap::Tap> tap_ TAMS_GUARDED_BY(tap_mu_);
  const platform::tap::Tap* tap_raw_ = nullptr;  // for the packet task, valid until joined

  // The host read handler's buffers (packet task only).
  static constexpr int kBatch = 64;
  std::vector<uint8_t> rx_;      // kBatch buffers of max_packet_size_
  std::vector<uint8_t> rx_hdr_;  // the kernel's header of each
  size_t rx_len_[kBatch] = {};
  // The virtio-net header of each frame of a batch, and the batch's gathered writes (header and
  // frame per datagram), sent with one sendmmsg.
  uint8_t vnetHdr_[kBatch][10] = {};
  iovec tx_iov_[kBatch][2] = {};
  mmsghdr tx_msgs_[kBatch] = {};

  std::unique_ptr<GuestReader> guest_reader_;
  PacketLoop loop_;
  std::atomic<bool> closed_{false};
};

// Tests: the next `n` bridge creations fail with `e` before the interface is opened.
void SetBridgeCreateFaultForTesting(int n, platform::tap::TapError e);

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_BRNET_H_
