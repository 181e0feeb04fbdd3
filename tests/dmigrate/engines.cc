/*
 * Builds a Docker migration test bed out of real processes and runs migrations on it. Start brings
 * up two engines, then a registry, then the Python sync server, each step using paths, ports or
 * sockets set by the ones before it, and finally connects a client to that server. PrepareAgent
 * then yields a pinned image reference, which MakeServices puts into the settings that Migrate
 * hands to the migration. All of them share the sockets, addresses and scratch directory kept in
 * the Engines object, whose destructor also cleans up after a Start that failed midway.
 */
#include "tests/dmigrate/engines.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "vodu/testutil/testutil.h"

namespace tests::dmigrate {
namespace {

namespace fs = std::filesystem;
using base::ErrorKind;
using base::MakeError;

constexpr const char* kRegistry = "/usr/bin/docker-registry";

// One probe of a loopback port, true once something is listening. Each probe opens a fresh socket,
// since a socket whose connect failed cannot portably be used again.
bool Connects(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::string& log) {
  pid_t pid = fork();
  if (pid == 0) {
    // Makes the child the leader of a new process group whose id equals its pid; the negative pid
    // in Reap depends on this to reach the child's own children too.
    setsid();
    FILE* f = fopen(log.c_str(), "w");
    if (f != nullptr) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    // putenv keeps the pointer it is given, hence the copy. The entries add to the inherited
    // environment, which execv passes on.
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    // Reached only if execv failed. _exit skips the exit handlers and the stdio buffers copied
    // from the parent; the parent learns of the failure only indirectly, for example when the
    // registry's port never opens.
    _exit(127);
  }
  return pid;
}

void Reap(pid_t pid) {
  // Keeps out the -1 of a process that was never started or whose fork failed: kill(-pid) would
  // then signal process 1, and waitpid(-1) would wait for any child.
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
}

}  // namespace

base::Result<std::string> Sh(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>/tmp/dm-sh-err.$$").c_str(), "r");
  if (p == nullptr) return MakeError(ErrorKind::kInternal, "popen: ", cmd);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  // pclose gives a wait status, not an exit code: exit 1 arrives as 256, and death by a signal is
  // nonzero as well.
  if (rc != 0) return MakeError(ErrorKind::kInternal, "command failed: ", cmd, "\n", out);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<std::unique_ptr<Engines>> Engines::Start() {
  if (geteuid() != 0) return MakeError(ErrorKind::kUnavailable, "needs root (dockerd)");
  for (const char* p : {kDockerCli, kRegistry, "/usr/bin/python3"}) {
    if (access(p, X_OK) != 0) {
      return MakeError(ErrorKind::kUnavailable, p, " missing (Debian docker.io, docker-registry)");
    }
  }
  // From here on an early return destroys this object, so each resource is stored in its member as
  // soon as it exists.
  std::unique_ptr<Engines> e(new Engines);
  char tmpl[] = "/tmp/tdme-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return MakeError(ErrorKind::kInternal, "mkdtemp: ", errno);
  e->dir_ = tmpl;
  auto s = tests::dockerd::Dockerd::Start({.storage_driver = "overlay2", .standard_paths = true});
  if (!s) return MakeError(ErrorKind::kUnavailable, "source engine: ", s.error().message());
  e->src_ = std::move(*s);
  auto d = tests::dockerd::Dockerd::Start({.storage_driver = "overlay2"});
  if (!d) return MakeError(ErrorKind::kUnavailable, "destination engine: ", d.error().message());
  e->dest_ = std::move(*d);
  // The registry on a loopback port of its own.
  e->reg_port_ = vodu::testutil::FreeTcpPort();
  e->reg_ = "127.0.0.1:" + std::to_string(e->reg_port_);
  {
    std::ofstream cfg(e->dir_ + "/registry.yml");
    cfg << "version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: " << e->dir_
        << "/registry\nhttp:\n  addr: " << e->reg_ << "\n";
  }
  e->registry_pid_ =
      Spawn({kRegistry, "serve", e->dir_ + "/registry.yml"}, {}, e->dir_ + "/registry.log");
  // At most 200 waits of 25 ms, about 5 seconds; the probe after the loop tells a late start from
  // none.
  for (int i = 0; i < 200 && !Connects(e->reg_port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!Connects(e->reg_port_)) return MakeError(ErrorKind::kInternal, "registry did not start");
  // The machine manager's migration side for the destination.
  e->rpc_sock_ = e->dir_ + "/rada.sock";
  // Needs both engines running, since their data root and sockets go into its environment.
  e->rada_pid_ = Spawn({"/usr/bin/python3", std::string(GUEST_DIR) + "/dockermigrate.py",
                        "--rpc-socket", e->rpc_sock_},
                       {"TAMS_MIGRATION_DATA_ROOT=" + e->dest_->data_root(),
                        "TAMS_MIGRATION_DEST_SOCKET=" + e->dest_->socket(),
                        "TAMS_MIGRATION_SRC_SOCKET=" + e->src_->socket()},
                       e->dir_ + "/rada.log");
  for (int i = 0; i < 200 && !fs::exists(e->rpc_sock_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  auto r = rada::sclient::RadaClient::New("unix", e->rpc_sock_);
  if (!r) return std::move(r).error().Wrap("sync server client");
  e->rada_ = std::move(*r);
  return e;
}

// The child processes stop before the engines whose sockets they were given, and the directory
// goes last because it holds their logs and the registry's storage.
Engines::~Engines() {
  Reap(rada_pid_);
  Reap(registry_pid_);
  rada_.reset();
  src_.reset();
  dest_.reset();
  if (!dir_.empty()) fs::remove_all(dir_);
}

std::string Engines::RadaLog() const {
  std::ifstream f(dir_ + "/rada.log");
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string Engines::D(const tests::dockerd::Dockerd& d) {
  return std::string(kDockerCli) + " -H unix://" + d.socket();
}

base::Result<std::string> Engines::PrepareAgent() {
  std::string agent_tar = dir_ + "/agent.tar";
  TAMS_RETURN_IF_ERROR(Sh("bash " + std::string(ASSETS_DIR) + "/build-migration-agent.sh " +
                          agent_tar + " " + OCITAR));
  std::string name = reg_ + "/tamsider/migration-agent:1";
  TAMS_RETURN_IF_ERROR(Sh(D(*src_) + " import " + agent_tar + " " + name + " >/dev/null"));
  TAMS_RETURN_IF_ERROR(Sh(D(*src_) + " push " + name + " >/dev/null"));
  // Must follow the push: it is the push that gives the image a registry digest to list.
  TAMS_ASSIGN_OR_RETURN(std::string d,
                        Sh(D(*src_) + " image inspect -f '{{index .RepoDigests 0}}' " + name));
  size_t at = d.find('@');
  if (at == std::string::npos) return MakeError(ErrorKind::kInternal, "agent digest: ", d);
  return name + d.substr(at);
}

// The result borrows from this object, through the hooks' captured `this` and the raw client
// pointer, so it must not be used after the Engines is destroyed. Records from several runs add
// up, as nothing here resets them.
rovu::dmigrate::Services Engines::MakeServices(const std::string& agent) {
  rovu::dmigrate::Services s;
  s.set_remote_ctx_addr = [this](const std::string& a) {
    remote_addrs_.push_back(a);
    return base::Ok();
  };
  s.set_docker_context = [this] {
    ++contexts_;
    return base::Ok();
  };
  s.fix_docker_creds_store = [] { return base::Ok(); };
  s.rada = rada_.get();
  s.src_daemon_config = dir_ + "/daemon.json";
  s.docker_json = dir_ + "/docker.json";
  s.agent_image = agent;
  return s;
}

int Engines::Migrate(const rovu::dmigrate::MigrateDockerFlags& flags,
                     const rovu::dmigrate::Services& s, std::shared_ptr<base::MemoryLogSink> sink) {
  rovu::dmigrate::MigrateDockerEnv env;
  env.src_socket = src_->socket();
  env.raw_src_socket = src_->socket();
  env.dest_socket = dest_->socket();
  // Copied, so one Services value can serve several runs.
  env.services = s;
  env.sink = sink;
  return RunMigrateDocker(flags, std::move(env));
}

}  // namespace tests::dmigrate
