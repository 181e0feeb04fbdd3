/*
 * Finds the host's version, taken from the running kernel's release text, and compares versions
 * number by number. Parse is the one judge of validity: Compare, Major and KernelVersionOf all
 * rely on it, and an invalid version travels as an empty string. Two separate overrides under one
 * mutex let tests replace what Get and KernelVersion report.
 */
#include "vodu/osver/osver.h"

#include <sys/utsname.h>

#include <array>
#include <cctype>

#include "base/mutex.h"

namespace vodu::osver {
namespace {

base::Mutex g_mu;
std::optional<std::string> g_override TAMS_GUARDED_BY(g_mu);
std::optional<std::string> g_kernel_override TAMS_GUARDED_BY(g_mu);

// "vMAJOR[.MINOR[.PATCH]]" with decimal numbers and an optional "-prerelease"/"+build" tail.
std::optional<std::array<long, 3>> Parse(const std::string& v) {
  if (v.size() < 2 || v[0] != 'v') return std::nullopt;
  // For "v6.1.0-13" the tail starts at 6, so 5 characters give "6.1.0". Without a tail the count
  // becomes huge and substr stops at the end of the text.
  std::string core = v.substr(1, v.find_first_of("-+") - 1);
  std::array<long, 3> parts{0, 0, 0};
  size_t i = 0;
  int n = 0;
  while (true) {
    // Rejects a fourth part, and an empty one as in "v5." or "v5..1".
    if (n == 3 || i >= core.size() || !std::isdigit(static_cast<unsigned char>(core[i]))) {
      return std::nullopt;
    }
    if (core[i] == '0' && i + 1 < core.size() &&
        std::isdigit(static_cast<unsigned char>(core[i + 1]))) {
      return std::nullopt;  // leading zeros are not valid
    }
    long x = 0;
    while (i < core.size() && std::isdigit(static_cast<unsigned char>(core[i]))) {
      x = x * 10 + (core[i] - '0');
      // Checked after each digit, so a long run of digits cannot overflow, and an accepted part
      // fits the int of MajorNumber.
      if (x > 1000000000) return std::nullopt;
      ++i;
    }
    parts[n++] = x;
    if (i == core.size()) return parts;
    if (core[i] != '.') return std::nullopt;
    ++i;
  }
}

}  // namespace

std::string Get() {
  {
    base::MutexLock l(&g_mu);
    // The override is looked up on each call, before the cached value, so setting or clearing it
    // takes effect at once.
    if (g_override) return *g_override;
  }
  // The running kernel's own version: the kernel override of the tests does not change it.
  static const std::string platform = [] {
    struct utsname u {};
    return uname(&u) == 0 ? KernelVersionOf(u.release) : std::string();
  }();
  return platform;
}

int Compare(const std::string& a, const std::string& b) {
  auto pa = Parse(a), pb = Parse(b);
  // Valid against invalid gives 1 - 0 = 1, the reverse gives -1, and two invalid versions give 0.
  if (!pa || !pb) return (pa ? 1 : 0) - (pb ? 1 : 0);
  for (int i = 0; i < 3; ++i) {
    if ((*pa)[i] != (*pb)[i]) return (*pa)[i] < (*pb)[i] ? -1 : 1;
  }
  return 0;
}

bool IsAtLeast(const std::string& version) { return Compare(Get(), version) >= 0; }

std::string Major() {
  auto p = Parse(Get());
  return p ? std::to_string((*p)[0]) : "";
}

int MajorNumber() {
  auto p = Parse(Get());
  return p ? static_cast<int>((*p)[0]) : 0;
}

void SetForTesting(std::optional<std::string> version) {
  base::MutexLock l(&g_mu);
  g_override = std::move(version);
}

std::string KernelVersionOf(const std::string& release) {
  // The leading run of digits and dots; each part without leading zeros ("5.04" is not one).
  size_t end = 0;
  while (end < release.size() &&
         (std::isdigit(static_cast<unsigned char>(release[end])) || release[end] == '.')) {
    ++end;
  }
  // "5." becomes "v5." and then "v5"; "amd64" has no leading digits, leaves just "v" and ends as
  // "".
  std::string v = "v" + release.substr(0, end);
  while (!v.empty() && v.back() == '.') v.pop_back();
  return Parse(v) ? v : "";
}

std::string KernelVersion() {
  {
    base::MutexLock l(&g_mu);
    if (g_kernel_override) return *g_kernel_override;
  }
  struct utsname u {};
  if (uname(&u) != 0) return "";
  return KernelVersionOf(u.release);
}

void SetKernelForTesting(std::optional<std::string> version) {
  base::MutexLock l(&g_mu);
  g_kernel_override = std::move(version);
}

}  // namespace vodu::osver
