/*
 * Splits the frames of one guest descriptor among several host bridges, with the slot number
 * carried in the last byte of the MAC address. The extern "C" functions at the end decode JSON,
 * call a VlanRouter through a handle and turn errors into text. Frames arrive on the packet loop
 * and go through Dispatch, which needs only the table lock. Operations hold the operation lock
 * from start to finish and take the table lock inside it for short spans, in that order, so slow
 * bridge setup and teardown do not hold up dispatch.
 */
#include "vodu/vzf/native/router.h"

#include <cstring>

#include "base/jsonfield/jsonfield.h"
#include "platform/vz/syslog.h"
#include "vodu/vnet/bridge/swext.h"
#include "vodu/vzf/bridge/bridge.h"
#include "vodu/vzf/native/dispatch.h"

namespace vodu::vzf::native {

namespace {
constexpr size_t kMaxRecordText = 1 << 20;
// More slots than this cannot have distinct addresses (the slot byte keeps its top bit apart).
constexpr int64_t kMaxSlots = 128;

base::Error BadRecord(std::string text) {
  return base::Error(base::ErrorKind::kInvalidArgument, std::move(text));
}

// An error whose text is the case name (or the fixed text) that the C edge passes on.
base::Error Refused(base::ErrorKind kind, std::string text) {
  return base::Error(kind, std::move(text));
}

}  // namespace

base::Result<VlanRouterConfig> DecodeVlanRouterConfig(const char* json) {
  if (json == nullptr) return BadRecord("no record");
  // The service's own record, read with the table it was written with.
  vnet::bridge::VlanRouterRecord w;
  // Strict rules make the parser itself refuse missing and mistyped keys; only the limits that the
  // types cannot express are left for the check below.
  base::Status st =
      base::jsonfield::Parse(json, w, kMaxRecordText, {.rules = base::jsonfield::kStrict});
  if (!st) return BadRecord(st.error().message());
  // Five prefix bytes at most, since the sixth byte of the address is the slot. A count of 128
  // gives slots 0 to 127, which fit in seven bits.
  if (w.GuestFd < 0 || w.MaxVlanInterfaces < 0 || w.MaxVlanInterfaces > kMaxSlots ||
      w.MacPrefix.size() > 5) {
    return BadRecord("value out of range");
  }
  return VlanRouterConfig{.guestFd = w.GuestFd,
                          .macPrefix = std::vector<uint8_t>(w.MacPrefix.begin(), w.MacPrefix.end()),
                          .maxVlanInterfaces = w.MaxVlanInterfaces};
}

VlanRouter::VlanRouter(const VlanRouterConfig& config) : config_(config) {
  base::MutexLock lock(&table_mu_);
  // The table gets its full size here and is never resized, so a slot number stays valid as an
  // index for the router's lifetime.
  slots_.resize(static_cast<size_t>(config.maxVlanInterfaces));
}

base::Result<std::shared_ptr<VlanRouter>> VlanRouter::Create(const VlanRouterConfig& config) {
  std::shared_ptr<VlanRouter> r(new VlanRouter(config));
  // The callback holds a plain pointer because the router owns the reader; a shared pointer would
  // form a cycle and the router would never be destroyed.
  r->reader_ = std::make_unique<GuestReader>(
      config.guestFd, kGuestReadSize, [p = r.get()](uint8_t* f, size_t n) { p->Dispatch(f, n); });
  // The descriptor is registered before the loop starts. If that fails, dropping the router runs
  // its destructor and so close().
  if (base::Status st = r->loop_.Add(config.guestFd, [g = r->reader_.get()] { g->OnReadable(); });
      !st) {
    return base::Error::FromErrno(st.error().sys_errno(), "guest descriptor");
  }
  r->loop_.Start("vlan router guest reader");
  r->monitor_ = platform::tap::PathMonitor::Start([] { swext_net_cb_path_changed(); });
  // Running without a monitor is accepted: the router still forwards frames, but no path changes
  // are reported.
  if (!r->monitor_) {
    platform::vz::SystemLog(std::string("[brnet/router] no network path monitor: ") +
                            strerror(errno));
  }
  return r;
}

VlanRouter::~VlanRouter() { close(); }

// Runs for each frame the guest reader delivers. The frame goes to one slot, to all occupied
// slots, or nowhere.
void VlanRouter::Dispatch(uint8_t* frame, size_t len) {
  int slot = 0;
  const BrnetError e = extractInterfaceIndexToHost(frame, len, config_.macPrefix.data(),
                                                   config_.macPrefix.size(), &slot);
  // Dropped without a log line, unlike the other errors.
  if (e == BrnetError::kInterfaceNotFound) return;
  if (e != BrnetError::kNone) {
    platform::vz::SystemLog(std::string("[brnet/router] failed to extract pkt routing info: ") +
                            BrnetErrorName(e));
    return;
  }
  // Held while the bridges write, so an operation cannot replace or empty a slot halfway through a
  // frame.
  base::MutexLock lock(&table_mu_);
  if (slot == kAllSlots) {
    // A group frame from one of our guest addresses belongs to that slot's network alone.
    const size_t pl = config_.macPrefix.size();
    // Bytes 6 to 11 are the Ethernet source address, hence the minimum length of 12. With a source
    // ending in 0x83 the top bit is set and 0x83 & 0x7f selects slot 3.
    if (len >= 12 && pl <= 5 && std::memcmp(frame + 6, config_.macPrefix.data(), pl) == 0 &&
        (frame[11] & 0x80) != 0) {
      slot = frame[11] & 0x7f;
    } else {
      for (const auto& br : slots_) {
        if (br) br->tryWriteToHost(frame, len);
      }
      return;
    }
  }
  // The slot byte comes from the guest's frame and may exceed the table or name an empty slot;
  // such frames are dropped.
  if (static_cast<size_t>(slot) >= slots_.size() || !slots_[slot]) return;
  slots_[slot]->tryWriteToHost(frame, len);
}

// Takes the lowest free slot, so a number freed by removeBridge is handed out again.
base::Result<int> VlanRouter::addBridge(const BridgeNetworkConfig& config) {
  base::MutexLock op(&op_mu_);
  if (closed_) return Refused(base::ErrorKind::kClosed, "router closed");
  size_t i = 0;
  {
    // The table lock is released after the search, yet slot i stays free: slots are filled only
    // under op_mu_, which is still held.
    base::MutexLock lock(&table_mu_);
    while (i < slots_.size() && slots_[i]) i++;
    if (i == slots_.size()) {
      return Refused(base::ErrorKind::kFailedPrecondition,
                     BrnetErrorName(BrnetError::kTooManyInterfaces));
    }
  }
  BridgeNetworkConfig c = config;
  // Both addresses need a sixth byte, because the next lines overwrite index 5.
  if (c.hostOverrideMac.size() < 6 || c.guestMac.size() < 6) {
    return Refused(base::ErrorKind::kInvalidArgument,
                   platform::tap::TapErrorName(platform::tap::TapError::kInvalidArgument));
  }
  // For slot 3 the host address ends in 0x03 and the guest address in 0x83. Dispatch relies on
  // that top bit to recognise a guest source.
  c.hostOverrideMac[5] = static_cast<uint8_t>(i & 0x7f);
  c.guestMac[5] = static_cast<uint8_t>(i | 0x80);
  // The router's own reader consumes the shared descriptor; a bridge reading it too would take
  // frames meant for other slots.
  c.shouldReadGuest = false;
  c.guestFd = config_.guestFd;
  TAMS_ASSIGN_OR_RETURN(std::shared_ptr<BridgeNetwork> br, BridgeNetwork::Create(c));
  base::MutexLock lock(&table_mu_);
  slots_[i] = std::move(br);
  return static_cast<int>(i);
}

base::Status VlanRouter::removeBridge(uint32_t index) {
  base::MutexLock op(&op_mu_);
  if (closed_) return Refused(base::ErrorKind::kClosed, "router closed");
  std::shared_ptr<BridgeNetwork> br;
  {
    base::MutexLock lock(&table_mu_);
    if (index >= slots_.size() || !slots_[index]) {
      return Refused(base::ErrorKind::kNotFound, BrnetErrorName(BrnetError::kInterfaceNotFound));
    }
    // Emptying the slot under the lock hides the bridge from dispatch before it is closed, and
    // close() then runs without blocking frames.
    br = std::move(slots_[index]);
  }
  br->close();
  return base::Ok();
}

base::Status VlanRouter::renewBridge(uint32_t index) {
  base::MutexLock op(&op_mu_);
  if (closed_) return Refused(base::ErrorKind::kClosed, "router closed");
  std::shared_ptr<BridgeNetwork> old;
  {
    base::MutexLock lock(&table_mu_);
    if (index >= slots_.size() || !slots_[index]) {
      return Refused(base::ErrorKind::kNotFound, BrnetErrorName(BrnetError::kInterfaceNotFound));
    }
    // Copied rather than moved, so the slot stays occupied and keeps its number during the
    // renewal.
    old = slots_[index];
  }
  // The old bridge is closed before its successor is created from the same config, addresses
  // included.
  old->close();
  // On failure the slot keeps the closed bridge, which drops what dispatch still hands it.
  TAMS_ASSIGN_OR_RETURN(std::shared_ptr<BridgeNetwork> br, BridgeNetwork::Create(old->config()));
  base::MutexLock lock(&table_mu_);
  slots_[index] = std::move(br);
  return base::Ok();
}

void VlanRouter::ClearLocked() {
  std::vector<std::shared_ptr<BridgeNetwork>> gone;
  {
    base::MutexLock lock(&table_mu_);
    for (auto& s : slots_) {
      // Moving from a shared_ptr leaves it null, which marks the slot as empty.
      if (s) gone.push_back(std::move(s));
    }
  }
  for (auto& br : gone) br->close();
}

void VlanRouter::clearBridges() {
  base::MutexLock op(&op_mu_);
  if (closed_) return;
  ClearLocked();
}

void VlanRouter::close() {
  std::unique_ptr<platform::tap::PathMonitor> mon;
  {
    base::MutexLock op(&op_mu_);
    if (closed_) return;
    // Set before the teardown, so later operations are refused and a second close(), such as the
    // destructor's, returns at once.
    closed_ = true;
    mon = std::move(monitor_);
    if (mon) mon->Cancel();
    ClearLocked();
  }
  // Stopped after op_mu_ is released and the slots are emptied; a frame that still arrives finds
  // no bridge and is dropped.
  loop_.Stop();
}

std::shared_ptr<BridgeNetwork> VlanRouter::bridge(size_t index) {
  base::MutexLock lock(&table_mu_);
  return index < slots_.size() ? slots_[index] : nullptr;
}

namespace {
// Gives C callers one opaque pointer that keeps the router alive until swext_vlanrouter_close
// deletes it.
struct RouterHandle {
  std::shared_ptr<VlanRouter> r;
};
// The flat C edge: no error, or its text.
GResultErr ErrResult(const base::Status& st) {
  return GResultErr{st ? nullptr : CopyCString(st.error().message())};
}
}  // namespace

}  // namespace vodu::vzf::native

namespace native = vodu::vzf::native;

// Failure is reported as a null handle, and the reason goes only to the system log.
extern "C" void* swext_vlanrouter_new(const char* configJsonStr) {
  base::Result<native::VlanRouterConfig> cfg = native::DecodeVlanRouterConfig(configJsonStr);
  if (!cfg) {
    platform::vz::SystemLog("[brnet/router] invalid router config: " + cfg.error().message());
    return nullptr;
  }
  auto r = native::VlanRouter::Create(*cfg);
  if (!r) {
    platform::vz::SystemLog("[brnet/router] create failed: " + r.error().message());
    return nullptr;
  }
  return new native::RouterHandle{std::move(*r)};
}

extern "C" GResultIntErr swext_vlanrouter_addBridge(void* ptr, const char* configJsonStr) {
  auto* h = static_cast<native::RouterHandle*>(ptr);
  base::Result<native::BridgeNetworkConfig> cfg = native::DecodeBridgeNetworkConfig(configJsonStr);
  if (!cfg) {
    // The number is 0 on failure, which is also a valid slot, so a caller must look at the error
    // text first.
    return GResultIntErr{0, native::CopyCString("invalid bridge config: " + cfg.error().message())};
  }
  base::Result<int> slot = h->r->addBridge(*cfg);
  if (!slot) return GResultIntErr{0, native::CopyCString(slot.error().message())};
  return GResultIntErr{*slot, nullptr};
}

extern "C" GResultErr swext_vlanrouter_removeBridge(void* ptr, uint32_t index) {
  return native::ErrResult(static_cast<native::RouterHandle*>(ptr)->r->removeBridge(index));
}

extern "C" GResultErr swext_vlanrouter_renewBridge(void* ptr, uint32_t index, int64_t unused) {
  (void)unused;
  return native::ErrResult(static_cast<native::RouterHandle*>(ptr)->r->renewBridge(index));
}

extern "C" void swext_vlanrouter_clearBridges(void* ptr) {
  static_cast<native::RouterHandle*>(ptr)->r->clearBridges();
}

// Accepts null, which is what a failed swext_vlanrouter_new returns. The handle is deleted here
// and must not be used afterwards.
extern "C" void swext_vlanrouter_close(void* ptr) {
  if (ptr == nullptr) return;
  auto* h = static_cast<native::RouterHandle*>(ptr);
  h->r->close();
  delete h;
}
