/*
 * Names a build by its executable's modification time, counted in steps of five seconds.
 * CalculateCurrent finds the running file, CalculatePath reads its time and FromMtime makes the
 * text.
 */
#include "vodu/buildid/buildid.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <vector>

namespace vodu::buildid {

std::string FromMtime(int64_t sec, int64_t nsec) {
  double t = static_cast<double>(sec * 1000000000LL + nsec);
  // For 1700000002.6 s the quotient is 340000000.52, which rounds to 340000001.
  double id = std::round(t / 1e9 / 5);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", id);
  return buf;
}

base::Result<std::string> CalculatePath(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return base::Error::FromErrno(errno, "stat " + path);
  return FromMtime(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

base::Result<std::string> CalculateCurrent() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return base::Error(base::ErrorKind::kNotFound, "cannot find executable path");
  std::string exe(buf.data(), size_t(n));
  // Linux adds this to the link text once the running file is unlinked or replaced. With it cut
  // off, stat sees the file now at that path.
  constexpr std::string_view kDeleted = " (deleted)";
  if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted))
    exe.resize(exe.size() - kDeleted.size());
  return CalculatePath(exe);
}

}  // namespace vodu::buildid
