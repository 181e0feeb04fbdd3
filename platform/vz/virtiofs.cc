#include "platform/vz/virtiofs.h"

#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace platform::vz {
namespace {

// Worker threads of each virtiofsd: without them one thread serves every request of the guest.
constexpr int kVirtiofsThreads = 16;

// The effective capabilities of this process (0 when /proc cannot tell).
uint64_t EffectiveCaps() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    unsigned long long eff = 0;
    if (sscanf(line.c_str(), "CapEff: %llx", &eff) == 1) return eff;
  }
  return 0;
}

// The first line of a file, trimmed; empty when it cannot be read.
std::string ReadLine(const char* path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\n' || line.back() == '\r')) {
    line.pop_back();
  }
  return line;
}

// virtiofsd reads its options as comma-separated lists, in which a backslash escapes.
std::string OptValue(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

UsernsSettings ReadUsernsSettings() {
  UsernsSettings s;
  s.unprivileged_userns_clone = ReadLine("/proc/sys/kernel/unprivileged_userns_clone");
  s.max_user_namespaces = ReadLine("/proc/sys/user/max_user_namespaces");
  s.apparmor_restrict = ReadLine("/proc/sys/kernel/apparmor_restrict_unprivileged_userns");
  return s;
}

std::string ExplainUsernsRefusal(const std::string& probe_error, const UsernsSettings& s) {
  std::string setting;
  if (s.unprivileged_userns_clone == "0") {
    setting = "kernel.unprivileged_userns_clone is 0";
  } else if (s.max_user_namespaces == "0") {
    setting = "user.max_user_namespaces is 0";
  } else if (s.apparmor_restrict == "1") {
    setting = "AppArmor restricts them (kernel.apparmor_restrict_unprivileged_userns is 1)";
  }
  std::string why = "user namespaces are refused: ";
  if (setting.empty()) return why + probe_error;
  return why + setting + " (" + probe_error + ")";
}

ShareHost ReadShareHost(const std::string& virtiofsd) {
  ShareHost h;
  if (access(virtiofsd.c_str(), X_OK) != 0) h.virtiofsd_error = virtiofsd + ": " + strerror(errno);
  const uint64_t caps = EffectiveCaps();
  h.cap_sys_admin = (caps >> CAP_SYS_ADMIN) & 1;
  h.cap_sys_resource = (caps >> CAP_SYS_RESOURCE) & 1;
  struct rlimit rl {};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    h.nofile_hard = rl.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_max);
  }
  std::string nr_open = ReadLine("/proc/sys/fs/nr_open");
  if (!nr_open.empty()) h.nr_open = strtoull(nr_open.c_str(), nullptr, 10);
  if (h.virtiofsd_error.empty() && !h.cap_sys_admin) {
    base::Status probe = ProbeUserNamespace(VirtiofsdUserNamespace());
    if (!probe)
      h.userns_refused = ExplainUsernsRefusal(probe.error().message(), ReadUsernsSettings());
  }
  return h;
}

base::Result<ShareChoice> ChooseShareTransport(ShareTransport requested, bool read_only,
                                               const ShareHost& host) {
  ShareChoice c;
  if (requested == ShareTransport::k9p) return c;
  c.mode = host.cap_sys_admin ? VirtiofsdMode::kPrivileged : VirtiofsdMode::kUserNamespace;
  // Raised as far as the service may: to virtiofsd's aim with CAP_SYS_RESOURCE, else to the
  // hard limit; never past fs.nr_open, which bounds every limit.
  const uint64_t ceiling = std::min(kVirtiofsWantDescriptors, host.nr_open);
  c.nofile = host.cap_sys_resource ? ceiling : std::min(ceiling, host.nofile_hard);
  std::string why = host.virtiofsd_error;
  if (why.empty() && read_only) why = "a share is read-only";
  if (why.empty() && c.mode == VirtiofsdMode::kUserNamespace) why = host.userns_refused;
  if (why.empty() && requested == ShareTransport::kAuto && c.nofile < kVirtiofsMinDescriptors) {
    why = "virtiofsd could hold at most " + std::to_string(c.nofile) + " open files (" +
          (host.cap_sys_resource || host.nofile_hard >= ceiling ? "fs.nr_open" : "the hard limit") +
          "), one per file the guest looks up";
  }
  if (!why.empty()) {
    if (requested == ShareTransport::kVirtiofs) {
      return base::Error(base::ErrorKind::kFailedPrecondition, "virtiofs: " + why);
    }
    return ShareChoice{.why = std::move(why)};
  }
  c.transport = ShareTransport::kVirtiofs;
  return c;
}

std::vector<std::string> VirtiofsdArgv(const std::string& virtiofsd, const std::string& source,
                                       const ShareChoice& choice) {
  return {virtiofsd, "--fd=3", "--thread-pool-size=" + std::to_string(kVirtiofsThreads),
          // What the child was given already (SpawnSpec::nofile); virtiofsd would otherwise try
          // its own aim and, refused, keep a soft limit that may be far lower.
          "--rlimit-nofile=" + std::to_string(choice.nofile), "-o", "source=" + OptValue(source),
          "-o", "cache=auto", "-o", "announce_submounts",
          // Its namespace sandbox pivots into the shared folder, which cannot be done for "/",
          // the folder the service shares: a chroot can.
          "-o", "sandbox=chroot", "-o", "xattr"};
}

UserNamespace VirtiofsdUserNamespace() {
  UserNamespace ns;
  ns.uid = geteuid();
  ns.gid = getegid();
  // What virtiofsd keeps for its requests, with CAP_SYS_CHROOT for its sandbox and CAP_SETPCAP
  // for dropping the rest from its bounding set (without it, virtiofsd fails at start).
  ns.caps = {CAP_CHOWN,  CAP_DAC_OVERRIDE, CAP_FOWNER,     CAP_FSETID, CAP_SETGID,
             CAP_SETUID, CAP_SETPCAP,      CAP_SYS_CHROOT, CAP_MKNOD,  CAP_SETFCAP};
  ns.filter = CredentialSwitchFilter(ns.uid, ns.gid);
  return ns;
}

std::vector<sock_filter> CredentialSwitchFilter(uid_t uid, gid_t gid) {
#if !defined(__x86_64__)
#error "the credential filter knows the system call numbers of x86-64 only"
#endif
  // Not a boundary (the namespace is): the filter only keeps virtiofsd from failing requests
  // whose caller has an id the namespace cannot hold. Arguments are compared by their low 32
  // bits, the width of uid_t and gid_t.
  constexpr uint32_t kNone = 0xffffffff;  // (uid_t)-1: "leave unchanged"
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr uint32_t kNoop = SECCOMP_RET_ERRNO | 0;  // skipped, returns 0
  auto load = [](uint32_t off) { return sock_filter BPF_STMT(BPF_LD | BPF_W | BPF_ABS, off); };
  auto jeq = [](uint32_t k, uint8_t jt, uint8_t jf) {
    return sock_filter BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, jt, jf);
  };
  auto ret = [](uint32_t k) { return sock_filter BPF_STMT(BPF_RET | BPF_K, k); };
  const uint32_t arg2 = offsetof(seccomp_data, args[2]);  // low half on little-endian
  const uint32_t arg3 = offsetof(seccomp_data, args[3]);
  // Jumps count the instructions skipped; the numbers name each instruction's place.
  return {
      /* 0 */ load(offsetof(seccomp_data, arch)),
      /* 1 */ jeq(AUDIT_ARCH_X86_64, 1, 0),
      /* 2 */ ret(kAllow),
      /* 3 */ load(offsetof(seccomp_data, nr)),
      /* 4 */ jeq(SYS_setresuid, 9, 0),  // to 14
      /* 5 */ jeq(SYS_setresgid, 8, 0),  // to 14
      /* 6 */ jeq(SYS_fchownat, 0, 6),   // else to 13
      // fchownat(dirfd, path, uid, gid, flags): a real change when both ids are the mapped
      // ones or -1.
      /* 7 */ load(arg2),
      /* 8 */ jeq(uid, 1, 0),    // to 10
      /* 9 */ jeq(kNone, 0, 4),  // else to 14
      /* 10 */ load(arg3),
      /* 11 */ jeq(gid, 1, 0),    // to 13
      /* 12 */ jeq(kNone, 0, 1),  // else to 14
      /* 13 */ ret(kAllow),
      /* 14 */ ret(kNoop),
  };
}

std::string DescribeShareChoice(const ShareChoice& choice) {
  if (choice.transport != ShareTransport::kVirtiofs) {
    return choice.why.empty() ? "9p" : "9p (" + choice.why + ")";
  }
  return std::string("virtiofs (virtiofsd ") +
         (choice.mode == VirtiofsdMode::kUserNamespace ? "in a user namespace of its own"
                                                       : "with the service's privileges") +
         ", up to " + std::to_string(choice.nofile) + " open files)";
}

}  // namespace platform::vz
