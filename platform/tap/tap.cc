/*
 * Opens a TAP device, brings it to the wanted state over rtnetlink and moves frames through it.
 * Tap::Open attaches the interface first, because ConfigureTap can only look up a link that
 * exists, and then sets MTU, link state and addresses. If either step lacks privilege, Open asks
 * the registered maker and repeats that step. Errno values and libnl codes are both reduced to
 * TapError, and Fail logs the failed step and its cause.
 */
#include "platform/tap/tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_tun.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <bit>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/mutex.h"
#include "platform/vz/syslog.h"

namespace platform::tap {

const char* TapErrorName(TapError e) {
  switch (e) {
    case TapError::kGeneralFailure:
      return "generalFailure";
    case TapError::kMemFailure:
      return "memFailure";
    case TapError::kInvalidArgument:
      return "invalidArgument";
    case TapError::kSetupIncomplete:
      return "setupIncomplete";
    case TapError::kInvalidAccess:
      return "invalidAccess";
    case TapError::kPacketTooBig:
      return "packetTooBig";
    case TapError::kBufferExhausted:
      return "bufferExhausted";
    case TapError::kTooManyPackets:
      return "tooManyPackets";
    case TapError::kSharingServiceBusy:
      return "sharingServiceBusy";
    case TapError::kNoInterfaceRef:
      return "noInterfaceRef";
  }
  // Reached only by a value outside the enum, which a cast can produce.
  return "generalFailure";
}

TapError TapErrorFromStatus(int status) {
  // 1001 needs no place in the range, as the fallback already gives that case.
  if (status >= 1002 && status <= 1009) return static_cast<TapError>(status);
  return TapError::kGeneralFailure;
}

// Calls from different steps share this table. For instance, a TAP that another descriptor holds
// gives EBUSY, hence kSharingServiceBusy, and a missing /dev/net/tun gives ENOENT, hence
// kSetupIncomplete.
TapError FromErrno(int err) {
  switch (err) {
    case EPERM:
    case EACCES:
      return TapError::kInvalidAccess;
    case EINVAL:
    case EADDRNOTAVAIL:
    case ENAMETOOLONG:
      return TapError::kInvalidArgument;
    case ENOMEM:
    case ENOBUFS:
      return TapError::kMemFailure;
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return TapError::kSetupIncomplete;
    case EMSGSIZE:
      return TapError::kPacketTooBig;
    case EAGAIN:
      return TapError::kBufferExhausted;
    case EBUSY:
    case EEXIST:
      return TapError::kSharingServiceBusy;
    default:
      return TapError::kGeneralFailure;
  }
}

std::string TapNameForUuid(std::string_view uuid) {
  if (uuid.size() != 36) return "";
  std::string hex;
  for (size_t i = 0; i < uuid.size(); i++) {
    const char c = uuid[i];
    // The hyphens of the 8-4-4-4-12 form sit at these indexes; a hyphen elsewhere fails the hex
    // check below.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return "";
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return "";
    hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  // "01234567-89AB-cdef-0123-456789abcdef" gives "tams0123456789a". UUIDs that agree in their
  // first 11 digits share a name.
  return "tams" + hex.substr(0, 11);
}

bool IsTapName(std::string_view name) {
  // The length test comes first, so the rest after "tams" is exactly 11 characters. Upper-case
  // digits are refused because TapNameForUuid writes lower case.
  if (name.size() != 15 || name.substr(0, 4) != "tams") return false;
  for (char c : name.substr(4)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// Held only to copy or replace g_maker, not while a maker runs.
base::Mutex g_maker_mu;
PrivilegedMaker g_maker TAMS_GUARDED_BY(g_maker_mu);

// libnl's error numbers, mapped to the same cases as errno.
TapError FromNlError(int nle) {
  // libnl returns its codes negated while the NLE_ constants are positive; either sign is
  // accepted.
  switch (nle < 0 ? -nle : nle) {
    case NLE_PERM:
    case NLE_NOACCESS:
      return TapError::kInvalidAccess;
    case NLE_INVAL:
    case NLE_RANGE:
    case NLE_AF_NOSUPPORT:
      return TapError::kInvalidArgument;
    case NLE_NOMEM:
      return TapError::kMemFailure;
    case NLE_NODEV:
    case NLE_OBJ_NOTFOUND:
      return TapError::kSetupIncomplete;
    case NLE_BUSY:
      return TapError::kSharingServiceBusy;
    default:
      return TapError::kGeneralFailure;
  }
}

void Log(const std::string& line) { platform::vz::SystemLog("[brnet] " + line); }

// The one log line of a failed open; the missing privilege gets the advice that fixes it, or
// the error of the maker that was asked to make the TAP.
TapError Fail(const std::string& name, const std::string& what, TapError e, const char* cause,
              const std::string& maker_error) {
  std::string line = "host-mode interface " + name + ": " + what + ": " + cause;
  // A maker's error replaces the general advice: the helper was asked and has said why it failed.
  if (!maker_error.empty()) {
    line += " (the privileged helper did not make it: " + maker_error + ")";
  } else if (e == TapError::kInvalidAccess) {
    line +=
        " (no persistent TAP owned by this user and no CAP_NET_ADMIN to create one; the "
        "privileged helper makes it)";
  }
  Log(line);
  return e;
}

// Frees the socket on every return path of ConfigureTap. The allocation may fail, so `sk` has to
// be checked before use.
struct NlSock {
  nl_sock* sk = nl_socket_alloc();
  ~NlSock() {
    if (sk != nullptr) nl_socket_free(sk);
  }
};

int PrefixFromMask(const std::string& mask) {
  in_addr a{};
  if (inet_pton(AF_INET, mask.c_str(), &a) != 1) return -1;
  const uint32_t m = ntohl(a.s_addr);
  const int len = std::popcount(m);
  // Contiguous ones from the top only.
  if (len != 0 && (m != ~uint32_t{0} << (32 - len))) return -1;
  return len;
}

// True when the interface already holds `want` (address and prefix length).
bool HasAddress(nl_cache* cache, int ifindex, nl_addr* want) {
  for (nl_object* o = nl_cache_get_first(cache); o != nullptr; o = nl_cache_get_next(o)) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    // The cache holds the addresses of all links in the namespace, so other interfaces are passed
    // over.
    if (rtnl_addr_get_ifindex(a) != ifindex) continue;
    nl_addr* local = rtnl_addr_get_local(a);
    if (local != nullptr && nl_addr_cmp(local, want) == 0) return true;
  }
  return false;
}

// Adds `text`/`plen` to the interface unless it is there already. 0 or a libnl error.
int EnsureAddress(nl_sock* sk, nl_cache* cache, int ifindex, int family, const std::string& text,
                  int plen) {
  nl_addr* local = nullptr;
  int rc = nl_addr_parse(text.c_str(), family, &local);
  // Whatever the parser's own code was, unusable text is reported as an invalid argument.
  if (rc < 0) return -NLE_INVAL;
  nl_addr_set_prefixlen(local, plen);
  if (HasAddress(cache, ifindex, local)) {
    nl_addr_put(local);
    return 0;
  }
  rtnl_addr* a = rtnl_addr_alloc();
  rtnl_addr_set_ifindex(a, ifindex);
  rtnl_addr_set_local(a, local);
  // The host's address is usable at once: no duplicate detection on a link only we share.
  if (family == AF_INET6) rtnl_addr_set_flags(a, IFA_F_NODAD);
  rc = rtnl_addr_add(sk, a, 0);
  rtnl_addr_put(a);
  // The address object took its own reference to `local`, so this one is released separately.
  nl_addr_put(local);
  // The address may have appeared after the cache was read; that is the wanted state, so it counts
  // as success.
  return rc == -NLE_EXIST ? 0 : rc;
}

}  // namespace

std::optional<TapFailure> ConfigureTap(const TapOptions& opts, int* ifindex) {
  auto failure = [](std::string what, int nle) {
    return TapFailure{FromNlError(nle), std::move(what), nl_geterror(nle)};
  };
  NlSock nl;
  if (nl.sk == nullptr) return TapFailure{TapError::kMemFailure, "netlink socket", "out of memory"};
  int rc = nl_connect(nl.sk, NETLINK_ROUTE);
  if (rc < 0) return failure("netlink connect", rc);
  rtnl_link* link = nullptr;
  rc = rtnl_link_get_kernel(nl.sk, 0, opts.name.c_str(), &link);
  if (rc < 0) return failure("look up link", rc);
  const int index = rtnl_link_get_ifindex(link);
  // Handed out before anything is changed, so the caller has the index even if a later step fails.
  if (ifindex != nullptr) *ifindex = index;
  const bool up = (rtnl_link_get_flags(link) & IFF_UP) != 0;
  // Changing a link needs CAP_NET_ADMIN. Skipping the request when MTU and link state already
  // match lets an unprivileged process use a TAP prepared for it.
  if (rtnl_link_get_mtu(link) != opts.mtu || !up) {
    rtnl_link* change = rtnl_link_alloc();
    rtnl_link_set_mtu(change, opts.mtu);
    rtnl_link_set_flags(change, IFF_UP);
    rc = rtnl_link_change(nl.sk, link, change, 0);
    rtnl_link_put(change);
  }
  // Released before rc is examined, so both outcomes free it. If no change was needed, rc still
  // holds the successful lookup.
  rtnl_link_put(link);
  if (rc < 0) return failure("set MTU and link up", rc);

  if (opts.ip4.empty() && opts.ip6.empty()) return std::nullopt;
  nl_cache* cache = nullptr;
  rc = rtnl_addr_alloc_cache(nl.sk, &cache);
  if (rc < 0) return failure("read addresses", rc);
  // Failures are kept here instead of returned at once, so that the cache is freed on the way out.
  std::optional<TapFailure> f;
  if (!opts.ip4.empty()) {
    const int plen = PrefixFromMask(opts.ip4_mask);
    rc = plen < 0 ? -NLE_INVAL : EnsureAddress(nl.sk, cache, index, AF_INET, opts.ip4, plen);
    if (rc < 0) f = failure("add IPv4 address " + opts.ip4, rc);
  }
  // Not tried after an IPv4 failure, so the first failure is the one reported.
  if (!f && !opts.ip6.empty()) {
    rc = EnsureAddress(nl.sk, cache, index, AF_INET6, opts.ip6, 64);
    if (rc < 0) f = failure("add IPv6 address " + opts.ip6, rc);
  }
  nl_cache_free(cache);
  return f;
}

void SetPrivilegedMaker(PrivilegedMaker maker) {
  base::MutexLock lock(&g_maker_mu);
  g_maker = std::move(maker);
}

std::unique_ptr<Tap> Tap::Open(const TapOptions& opts, TapError* err) {
  const std::string& name = opts.name;
  // IFNAMSIZ is 16 and includes the terminating zero, so 15 characters are the most that fit.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    *err = Fail(name, "bad interface name", TapError::kInvalidArgument, "invalid argument", "");
    return nullptr;
  }
  PrivilegedMaker maker;
  {
    // Open works on a copy: the maker can take its time, or even register another maker, without
    // this lock being held.
    base::MutexLock lock(&g_maker_mu);
    maker = g_maker;
  }
  // The maker is asked at most once: for the attach, or else for the configuration.
  bool asked = false;
  std::string maker_error;
  // True only if the maker ran now and succeeded, which is when a retry makes sense. With no
  // maker, or one already asked, the first error stands.
  auto ask_maker = [&]() {
    if (!maker || asked) return false;
    asked = true;
    base::Status st = maker(opts);
    if (!st) maker_error = st.error().message();
    return static_cast<bool>(st);
  };

  std::unique_ptr<Tap> t(new Tap());
  t->name_ = name;
  t->offload_ = opts.offload;
  // Counts the frame without the kernel's header: 1514 for an MTU of 1500.
  t->max_packet_size_ = opts.offload ? 65535 + 14 : opts.mtu + 14;

  t->fd_.reset(::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!t->fd_.valid()) {
    const int e = errno;
    *err = Fail(name, "open /dev/net/tun", FromErrno(e), strerror(e), "");
    return nullptr;
  }
  ifreq ifr{};
  // The structure is zeroed and the name is shorter than the field, so the copy ends up
  // terminated.
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI | (opts.offload ? IFF_VNET_HDR : 0);
  // An existing persistent TAP owned by this user is attached; otherwise this creates one,
  // which needs CAP_NET_ADMIN, or the maker makes one that this user owns.
  int e = ioctl(t->fd_.get(), TUNSETIFF, &ifr) < 0 ? errno : 0;
  // The maker's own errors are its message; the attach's errno stays the case.
  if ((e == EPERM || e == EACCES) && ask_maker()) {
    // The failed attempt left the descriptor unattached, so the same one can be used again.
    e = ioctl(t->fd_.get(), TUNSETIFF, &ifr) < 0 ? errno : 0;
  }
  if (e != 0) {
    *err = Fail(name, "attach TAP", FromErrno(e), strerror(e), maker_error);
    return nullptr;
  }
  if (opts.offload) {
    // ReadFrame and WriteFrame split at exactly kVnetHdrLen bytes, so the size is set explicitly;
    // any other size would shift every frame.
    int hdr = static_cast<int>(kVnetHdrLen);
    const unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (ioctl(t->fd_.get(), TUNSETVNETHDRSZ, &hdr) < 0 ||
        ioctl(t->fd_.get(), TUNSETOFFLOAD, offloads) < 0) {
      e = errno;
      *err = Fail(name, "set offloads", FromErrno(e), strerror(e), "");
      return nullptr;
    }
  }

  // On lack of privilege the whole configuration is run again after the maker, and it then finds
  // little or nothing left to change.
  std::optional<TapFailure> f = ConfigureTap(opts, &t->ifindex_);
  if (f && f->error == TapError::kInvalidAccess && ask_maker())
    f = ConfigureTap(opts, &t->ifindex_);
  if (f) {
    *err = Fail(name, f->what, f->error, f->cause.c_str(), maker_error);
    return nullptr;
  }
  // (A failed Open leaves a persistent TAP as it found it.)
  ifreq got{};
  // Set only at the very end: on the earlier returns persistent_ is still false, so the destructor
  // leaves the device's persistence alone.
  t->persistent_ = ioctl(t->fd_.get(), TUNGETIFF, &got) == 0 && (got.ifr_flags & IFF_PERSIST) != 0;
  return t;
}

// Runs while the descriptor is still open, since members are destroyed after this body. Once
// persistence is cleared, closing the descriptor removes the interface.
Tap::~Tap() {
  // The owner of an attached TAP may clear its persistence without CAP_NET_ADMIN.
  if (persistent_ && fd_.valid()) (void)ioctl(fd_.get(), TUNSETPERSIST, 0);
}

ssize_t Tap::ReadFrame(uint8_t* buf, size_t cap, uint8_t* hdr) const {
  if (!offload_) return ::read(fd_.get(), buf, cap);
  // Scatter read: the first 10 bytes go to `hdr` and the frame starts at buf[0], with no copying.
  // A read of 70 bytes therefore returns 60.
  iovec iov[2] = {{hdr, kVnetHdrLen}, {buf, cap}};
  const ssize_t n = ::readv(fd_.get(), iov, 2);
  if (n < 0) return n;
  // Too short to hold the header: reported as an empty frame, which also keeps the subtraction
  // below from going negative.
  if (static_cast<size_t>(n) < kVnetHdrLen) return 0;
  return n - static_cast<ssize_t>(kVnetHdrLen);
}

int Tap::WriteFrame(const uint8_t* frame, size_t len) const {
  static const uint8_t kZeroHdr[kVnetHdrLen] = {};
  ssize_t n;
  if (offload_) {
    // The header and frame go out in one call because the TAP takes each write as one packet. The
    // casts are needed as iovec has no const form; writev only reads the data.
    iovec iov[2] = {{const_cast<uint8_t*>(kZeroHdr), kVnetHdrLen},
                    {const_cast<uint8_t*>(frame), len}};
    n = ::writev(fd_.get(), iov, 2);
  } else {
    n = ::write(fd_.get(), frame, len);
  }
  return n < 0 ? errno : 0;
}

}  // namespace platform::tap
