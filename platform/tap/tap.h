// File: platform/tap/tap.h
//
// Host-mode network interfaces on Linux: a TAP device (/dev/net/tun) named from the bridge's
// UUID, configured over rtnetlink (MTU, link up, the host's IPv4 and IPv6 addresses), in no
// bridge. The kernel on the host side is "the host" of the bridge.
//
//   platform::tap::TapOptions o;
//   o.name = platform::tap::TapNameForUuid(uuid);   // "tams" + 11 hex digits
//   o.offload = max_link_mtu >= 65535;               // virtio-net header + TSO
//   o.ip4 = "192.168.106.1"; o.ip4_mask = "255.255.255.0";
//   platform::tap::TapError err;
//   auto tap = platform::tap::Tap::Open(o, &err);    // null: err names the case
//   ssize_t n = tap->ReadFrame(buf, cap, &hdr);      // one frame, without the TAP's header
//   tap->WriteFrame(frame, n);                       // one frame; a zero header in front
//
// Privilege. Opening a TAP that does not exist creates it, which needs CAP_NET_ADMIN. The
// per-user service lacks it: the privileged helper makes a persistent TAP of that name owned by
// the user, with its MTU, link state and addresses, and the service opens it. Configuration
// changes only what differs from the wanted state, so an already configured TAP needs no
// privilege. When attaching or configuring fails for lack of privilege (EPERM, EACCES), Open
// asks the maker registered with SetPrivilegedMaker (once per Open) to make or configure the
// TAP, then tries again without privilege. Without either path Open fails with `invalidAccess`
// and logs one line, which carries the maker's error when it had one.
//
// Lifetime. A TAP the Tap created goes when its descriptor closes. A persistent one it attached
// (the helper's, owned by this user) would stay, with its addresses and routes: the Tap's end
// clears its persistence, so that it leaves the host all the same.
//
//   platform::tap::SetPrivilegedMaker([](const TapOptions& o) { return AskHelper(o); });
//
// Header length. With `offload` the TAP is opened with IFF_VNET_HDR and TUNSETOFFLOAD
// (checksum, TSO4, TSO6): every read starts with the kernel's 10-byte virtio-net header, which
// ReadFrame hands back apart, and every write carries one (WriteFrame writes a zero header: the
// frame's checksums are complete). The maximum packet size is then 65535 + 14; without offload
// it is MTU + 14.
//
// Errors are the cases of the host-mode interface layer (`TapError`), their names the texts that
// reach the service ("invalidAccess", ...). errno maps to them in one place (FromErrno).
//
// Thread safety: ReadFrame and WriteFrame may run on different threads at once; everything else
// is for one thread.
#ifndef TAMS_PLATFORM_TAP_TAP_H_
#define TAMS_PLATFORM_TAP_TAP_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace platform::tap {

// The cases of a failed host-mode interface operation, in the numbering of the platform's
// status codes (1001 and up); kNoInterfaceRef is the start call returning no interface.
enum class TapError {
  kGeneralFailure = 1001,
  kMemFailure = 1002,
  kInvalidArgument = 1003,
  kSetupIncomplete = 1004,
  kInvalidAccess = 1005,
  kPacketTooBig = 1006,
  kBufferExhausted = 1007,
  kTooManyPackets = 1008,
  kSharingServiceBusy = 1009,
  kNoInterfaceRef = 2000,
};

// The case name ("generalFailure", ...).
const char* TapErrorName(TapError e);
// The case of a status number; any status not listed is kGeneralFailure.
TapError TapErrorFromStatus(int status);
// The case of an errno value (EPERM and EACCES: invalidAccess, EINVAL: invalidArgument, ...).
TapError FromErrno(int err);

// The TAP name for a bridge's UUID: "tams" followed by the first 11 hex digits of the UUID
// (lower case), 15 characters, the longest name an interface may have. Empty when `uuid` is not
// a UUID in the 36-character form.
std::string TapNameForUuid(std::string_view uuid);
// True for a name of that form: "tams" and 11 lower-case hex digits.
bool IsTapName(std::string_view name);

struct TapOptions {
  std::string name;      // the interface name (TapNameForUuid)
  uint32_t mtu = 1500;   // the interface's MTU
  bool offload = false;  // IFF_VNET_HDR with TUNSETOFFLOAD(CSUM | TSO4 | TSO6)
  std::string ip4;       // dotted IPv4 address of the host on the network; empty: none
  std::string ip4_mask;  // dotted mask for ip4
  std::string ip6;       // IPv6 address of the host (prefix length 64); empty: none
};

inline constexpr size_t kVnetHdrLen = 10;

// A failed step of configuring an interface: its case, the step ("set MTU and link up", ...)
// and the cause's text ("Operation not permitted", ...).
struct TapFailure {
  TapError error = TapError::kGeneralFailure;
  std::string what;
  std::string cause;
};

// Brings the existing interface `opts.name` of the calling thread's network namespace to
// `opts.mtu`, link up, and adds `opts.ip4`/`opts.ip4_mask` and `opts.ip6` (/64) where they are
// missing. Only what differs is changed, so an interface already in that state needs no
// privilege. Its index goes to *ifindex (may be null). Logs nothing; `offload` is not used.
std::optional<TapFailure> ConfigureTap(const TapOptions& opts, int* ifindex);

// Makes (or configures) the TAP `opts` names so that this process can then open it without
// privilege; its error's message goes into Open's log line.
using PrivilegedMaker = std::function<base::Status(const TapOptions& opts)>;
// Registers the maker that Open asks (null: none). Any thread; a running Open keeps the maker
// it started with.
void SetPrivilegedMaker(PrivilegedMaker maker);

class Tap {
 public:
  // Opens (or, with the privilege, creates) and configures the TAP. Null on failure, with the
  // case in *err and one log line naming the interface and the cause.
  static std::unique_ptr<Tap> Open(const TapOptions& opts, TapError* err);
  ~Tap();
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  int ifindex() const { return ifindex_; }
  // The length of the kernel's header on every read and write of the descriptor (0 or 10).
  size_t header_len() const { return offload_ ? kVnetHdrLen : 0; }
  // The largest frame a read returns: 65535 + 14 with offload, MTU + 14 without.
  size_t max_packet_size() const { return max_packet_size_; }

  // Reads one frame into buf (the kernel's header, if any, into hdr[kVnetHdrLen]). Returns the
  // frame's length, or -1 with errno (EAGAIN: nothing waiting; the descriptor is non-blocking).
  ssize_t ReadFrame(uint8_t* buf, size_t cap, uint8_t* hdr) const;
  // Writes one frame (with a zero header in front when the TAP has one). Returns 0 or an errno.
  int WriteFrame(const uint8_t* frame, size_t len) const;

 private:
  Tap() = default;
  base::UniqueFd fd_;
  std::string name_;
  int ifindex_ = 0;
  bool offload_ = false;
  size_t max_packet_size_ = 0;
  bool persistent_ = false;
};

}  // namespace platform::tap

#endif  // TAMS_PLATFORM_TAP_TAP_H_
