/*
 * Locates a bootable test guest on disk and runs commands over an already connected shell
 * descriptor. Find only inspects the file system and PATH, starting nothing. RunShell follows each
 * command with an echo of a unique marker and reads until it comes back, because the byte stream
 * has no other sign that a command has ended.
 */
#include "tests/guest/guest.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace tests::guest {

base::Result<Guest> Find() {
  namespace fs = std::filesystem;
  std::string dir;
  // An empty variable counts as unset; a non-empty one is final, so a wrong path fails the check
  // below rather than starting the search.
  if (const char* env = getenv("TAMS_TEST_GUEST_DIR"); env && *env) {
    dir = env;
  } else {
    for (fs::path p = fs::current_path(); !p.empty(); p = p.parent_path()) {
      if (fs::exists(p / "test-guest" / "kernel")) {
        dir = (p / "test-guest").string();
        break;
      }
      // The root is its own parent, so an absolute path never becomes empty and the loop would not
      // end without this.
      if (p == p.parent_path()) break;
    }
  }
  if (dir.empty() || !fs::exists(fs::path(dir) / "kernel") ||
      !fs::exists(fs::path(dir) / "kernel.initrd")) {
    return base::Error(base::ErrorKind::kNotFound,
                       "test guest not built (run assets/build-test-guest.sh build/test-guest)");
  }
  bool qemu = false;
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) entries start at 0 and 9; then start becomes 14 and the
  // loop ends.
  while (start <= dirs.size() && !qemu) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    qemu = access((dirs.substr(start, end - start) + "/qemu-system-x86_64").c_str(), X_OK) == 0;
    start = end + 1;
  }
  if (!qemu) {
    return base::Error(base::ErrorKind::kNotFound,
                       "qemu-system-x86_64 not installed (Debian package qemu-system-x86)");
  }
  return Guest{dir, dir + "/kernel"};
}

base::Result<std::string> RunShell(int fd, const std::string& command,
                                   std::chrono::milliseconds timeout) {
  // A new number per call keeps a late marker from a timed-out command from ending a later one.
  static int counter = 0;
  std::string marker = "__tams_done_" + std::to_string(++counter) + "__";
  std::string line = command + "\necho " + marker + "\n";
  if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return base::Error::FromErrno(errno, "write shell");
  }
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Searches everything gathered so far, as the marker may arrive split across two reads.
    size_t pos = out.find(marker + "\n");
    if (pos != std::string::npos) return out.substr(0, pos);
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return base::Error(base::ErrorKind::kTimeout, "shell command timed out; output: " + out);
    }
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which alone decides when
    // to give up.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r <= 0) return base::Error(base::ErrorKind::kClosed, "shell closed; output: " + out);
    out.append(buf, static_cast<size_t>(r));
  }
}

}  // namespace tests::guest
