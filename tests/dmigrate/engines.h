// File: tests/dmigrate/engines.h
//
// The two real engines of a Docker migration, as the migration's engine test and benchmark set
// them up: the source engine in a mount namespace of its own (its data root is /var/lib/docker,
// as the agent's binds expect), the destination beside it, a registry on a loopback port for the
// agent image (pulled by digest), and the machine manager's sync server and loader
// (assets/guest/dockermigrate.py) on the destination side.
//
//   auto e = tests::dmigrate::Engines::Start();
//   if (!e && e.error().Is(base::ErrorKind::kUnavailable)) GTEST_SKIP() << e.error().message();
//   TAMS_ASSIGN_OR_RETURN(std::string agent, (*e)->PrepareAgent());
//   int status = (*e)->Migrate({.format = "json"}, (*e)->MakeServices(agent), sink);
//
// Stopping (the destructor): the sync server, the registry and both engines; the directory is
// removed.
//
// Thread safety: one thread; the service hooks of MakeServices record into this object.
#ifndef TAMS_TESTS_DMIGRATE_ENGINES_H_
#define TAMS_TESTS_DMIGRATE_ENGINES_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "rada/cmd/rovu/dmigrate/entry.h"
#include "rada/cmd/rovu/dmigrate/migrator.h"
#include "rada/sclient/client.h"
#include "tests/dockerd/dockerd.h"

namespace tests::dmigrate {

// The docker command line of Debian's docker.io.
inline constexpr const char* kDockerCli = "/usr/bin/docker";

// Runs a shell command; its standard output without the final newlines, or an error with the
// command and what it printed.
base::Result<std::string> Sh(const std::string& cmd);

class Engines {
 public:
  // Starts both engines, the registry and the sync server. kUnavailable when this machine
  // cannot run them (not root, a program missing, an engine that does not start).
  static base::Result<std::unique_ptr<Engines>> Start();
  ~Engines();
  Engines(const Engines&) = delete;
  Engines& operator=(const Engines&) = delete;

  tests::dockerd::Dockerd& src() { return *src_; }
  tests::dockerd::Dockerd& dest() { return *dest_; }
  // A scratch directory removed with this object.
  const std::string& dir() const { return dir_; }
  // The registry's "127.0.0.1:<port>".
  const std::string& registry() const { return reg_; }
  // The sync server's log so far, for failure messages.
  std::string RadaLog() const;
  // The docker command line aimed at `d`.
  static std::string D(const tests::dockerd::Dockerd& d);

  // Builds the agent image, imports it into the source and pushes it to the registry; returns
  // its pinned reference ("<name>@sha256:...").
  base::Result<std::string> PrepareAgent();
  // The migration's services: the sync server's client, settings files in dir(), `agent`; the
  // service hooks record into remote_addrs() and contexts().
  rovu::dmigrate::Services MakeServices(const std::string& agent);
  // A whole `migrate docker` run from the source into the destination; its exit status.
  int Migrate(const rovu::dmigrate::MigrateDockerFlags& flags, const rovu::dmigrate::Services& s,
              std::shared_ptr<base::MemoryLogSink> sink);

  const std::vector<std::string>& remote_addrs() const { return remote_addrs_; }
  int contexts() const { return contexts_; }

 private:
  Engines() = default;

  std::string dir_, reg_, rpc_sock_;
  int reg_port_ = 0;
  pid_t registry_pid_ = -1, rada_pid_ = -1;
  std::unique_ptr<tests::dockerd::Dockerd> src_, dest_;
  std::unique_ptr<rada::sclient::RadaClient> rada_;
  std::vector<std::string> remote_addrs_;
  int contexts_ = 0;
};

}  // namespace tests::dmigrate

#endif  // TAMS_TESTS_DMIGRATE_ENGINES_H_
