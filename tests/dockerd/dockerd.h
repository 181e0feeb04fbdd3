// File: tests/dockerd/dockerd.h
//
// A private Docker engine for tests: Debian's `dockerd` started on a unix socket in a fresh
// directory, with its own data root, exec root, pid file, configuration and containerd
// namespaces, no bridge and no iptables rules (or, with own_network, all of them inside a
// network namespace of its own), so that it touches nothing outside that directory and runs
// beside other instances. Images come from local tars only.
//
//   auto d = tests::dockerd::Dockerd::Start();
//   if (!d) GTEST_SKIP() << d.error().message();      // not root, no dockerd, ...
//   auto docker = vodu::dockerclient::Client::NewWithUnixSocket((*d)->socket());
//   TAMS_ASSIGN_OR_RETURN(std::string tar, (*d)->BusyboxRootfsTar());
//
// Stopping (the destructor): SIGTERM to the engine's pid, SIGKILL after 15 s, then the same for
// the containerd it started if that is still alive; mounts left under the directory are
// detached and the directory is removed.
//
// Thread safety: Start and the destructor from one thread; the accessors from any.
#ifndef TAMS_TESTS_DOCKERD_DOCKERD_H_
#define TAMS_TESTS_DOCKERD_DOCKERD_H_

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "base/http/stream.h"

namespace tests::dockerd {

// A file as the request body of an import (the busybox tar): `ok` when it opened; `size` for the
// Content-Length.
class FileReader final : public base::http::Reader {
 public:
  explicit FileReader(const std::string& path);
  bool ok() const { return fd_.valid(); }
  uint64_t size() const;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  base::UniqueFd fd_;
};

struct DockerdOptions {
  std::string storage_driver = "vfs";
  // Runs the engine in a mount namespace of its own in which its data root is /var/lib/docker
  // (shared, for binds with rshared propagation) and it also listens on /var/run/docker.sock
  // (on a private /run), as an engine that owns the machine would; socket() stays reachable.
  bool standard_paths = false;
  // Runs the engine in a network namespace of its own (loopback up, nothing else) with its
  // default bridge, iptables and IPv6 on, so that containers get addresses and ports can be
  // published; every rule and address stays inside that namespace.
  bool own_network = false;
};

class Dockerd {
 public:
  // Starts the engine and waits (up to 30 s) until it answers "/_ping". The error says why the
  // engine cannot run here (kUnavailable), with the end of its log when it started and failed.
  static base::Result<std::unique_ptr<Dockerd>> Start(const DockerdOptions& options = {});
  ~Dockerd();
  Dockerd(const Dockerd&) = delete;
  Dockerd& operator=(const Dockerd&) = delete;

  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_; }
  // The data root as this process sees it (dir() + "/data").
  std::string data_root() const { return dir_ + "/data"; }
  pid_t pid() const { return pid_; }

  // Builds (once) a tar of a root file system with a static busybox as /bin/busybox and links
  // to it (sh, echo, cat, sleep, true, false, ls) and returns its path.
  base::Result<std::string> BusyboxRootfsTar();
  // The last lines of the engine's log, for failure messages.
  std::string LogTail(size_t max_bytes = 2000) const;

 private:
  Dockerd() = default;
  void Stop();

  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
  std::string tar_;
};

}  // namespace tests::dockerd

#endif  // TAMS_TESTS_DOCKERD_DOCKERD_H_
