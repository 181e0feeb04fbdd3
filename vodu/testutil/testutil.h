// File: vodu/testutil/testutil.h
//
// Small fixtures for the service's unit tests: a temporary directory removed at the end, an
// environment variable set (or unset) for one scope, and a private D-Bus session bus with a
// dbus-monitor on it.
//
//   vodu::testutil::TempDir home;
//   vodu::testutil::ScopedEnv h("HOME", home.path());
//
//   vodu::testutil::SessionBusMonitor bus("type='signal',interface='dev.tamsider.vodu.private'");
//   if (!bus.ok()) GTEST_SKIP() << bus.why();
//   ...                                        // post signals on the session bus
//   std::string seen = bus.ReadUntil("newDaemonPid", std::chrono::seconds(5));
//
// Not thread-safe: tests change the environment from their main thread only.
#ifndef TAMS_VODU_TESTUTIL_TESTUTIL_H_
#define TAMS_VODU_TESTUTIL_TESTUTIL_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vodu::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets `name` to `value` (or unsets it for std::nullopt) and restores the old value at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Whole-file helpers; ReadFile returns std::nullopt when the file cannot be read.
std::optional<std::string> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// A TCP port of 127.0.0.1 that was free a moment ago (bound to port 0, then released); 0 when
// no socket could be made.
uint16_t FreeTcpPort();

// Bytes as lower-case hex pairs ("2f 6d 00"), separated by a space unless `spaced` is false.
std::string HexBytes(std::string_view bytes, bool spaced = true);

// Runs a program (found through PATH) with its standard output in a pipe; returns its pid
// (-1 on failure) and the pipe's read end in `*out`.
pid_t SpawnWithOutput(const std::vector<std::string>& argv, int* out);

// A program started with SpawnWithOutput that is ended (SIGTERM), reaped and its pipe closed
// when the object goes, on every way out of a test.
class SpawnedChild {
 public:
  explicit SpawnedChild(const std::vector<std::string>& argv)
      : pid_(SpawnWithOutput(argv, &out_)) {}
  ~SpawnedChild();
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;
  pid_t pid() const { return pid_; }  // -1 when it could not be started
  int out() const { return out_; }    // its standard output's read end

 private:
  int out_ = -1;
  pid_t pid_;
};
// Reads `fd` until the text read holds `until` or `d` has passed; returns what was read.
std::string ReadFor(int fd, std::chrono::milliseconds d, const std::string& until);

// A dbus-daemon of its own session bus, DBUS_SESSION_BUS_ADDRESS pointing at it for the
// object's life, and a dbus-monitor on it for one match rule, listening once `ok()`.
class SessionBusMonitor {
 public:
  explicit SessionBusMonitor(const std::string& match);
  ~SessionBusMonitor();  // stops both and restores the variable
  SessionBusMonitor(const SessionBusMonitor&) = delete;
  SessionBusMonitor& operator=(const SessionBusMonitor&) = delete;

  bool ok() const { return why_.empty(); }
  const std::string& why() const { return why_; }
  // All the monitor printed so far, reading until it holds `until` or `d` passed.
  std::string ReadUntil(const std::string& until, std::chrono::milliseconds d);

 private:
  std::string why_;
  pid_t daemon_ = -1;
  pid_t monitor_ = -1;
  int daemon_fd_ = -1;
  int monitor_fd_ = -1;
  std::string seen_;
  std::optional<ScopedEnv> env_;
};

}  // namespace vodu::testutil

#endif  // TAMS_VODU_TESTUTIL_TESTUTIL_H_
