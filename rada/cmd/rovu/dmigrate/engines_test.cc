// A whole migration between two real engines: the source in a mount namespace of its own (so
// its data root is /var/lib/docker, as the agent's binds expect), the destination beside it, the
// agent image pulled by digest from a registry on 127.0.0.1, and the machine manager's sync
// server and loader (assets/guest/dockermigrate.py) on the destination side.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "rada/cmd/rovu/dmigrate/entry.h"
#include "rada/cmd/rovu/dmigrate/migrator.h"
#include "rada/sclient/client.h"
#include "tests/dockerd/dockerd.h"

namespace rovu::dmigrate {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The docker command line of Debian's docker.io.
constexpr const char* kDockerCli = "/usr/bin/docker";
constexpr const char* kRegistry = "/usr/bin/docker-registry";

// Runs a shell command; returns its standard output, or nullopt when it failed.
std::optional<std::string> Sh(const std::string& cmd) {
  FILE* p = popen((cmd + " 2>/tmp/dm-sh-err.$$").c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (rc != 0) {
    ADD_FAILURE() << "command failed: " << cmd << "\n" << out;
    return std::nullopt;
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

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
    setsid();
    FILE* f = fopen(log.c_str(), "w");
    if (f != nullptr) {
      dup2(fileno(f), 1);
      dup2(fileno(f), 2);
    }
    for (const std::string& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> a;
    for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execv(a[0], a.data());
    _exit(127);
  }
  return pid;
}

void Reap(pid_t pid) {
  if (pid <= 0) return;
  kill(-pid, SIGTERM);
  int st;
  waitpid(pid, &st, 0);
}

class EnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (dockerd)";
    for (const char* p : {kDockerCli, kRegistry, "/usr/bin/python3"}) {
      if (access(p, X_OK) != 0) GTEST_SKIP() << p << " missing (Debian docker.io, docker-registry)";
    }
    char tmpl[] = "/tmp/tdme-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto s = tests::dockerd::Dockerd::Start({.storage_driver = "overlay2", .standard_paths = true});
    if (!s) GTEST_SKIP() << "source engine: " << s.error().message();
    src_ = std::move(*s);
    auto d = tests::dockerd::Dockerd::Start({.storage_driver = "overlay2"});
    if (!d) GTEST_SKIP() << "destination engine: " << d.error().message();
    dest_ = std::move(*d);
    // The registry on a loopback port of its own.
    reg_port_ = FreePort();
    reg_ = "127.0.0.1:" + std::to_string(reg_port_);
    {
      std::ofstream cfg(dir_ + "/registry.yml");
      cfg << "version: 0.1\nstorage:\n  filesystem:\n    rootdirectory: " << dir_
          << "/registry\nhttp:\n  addr: " << reg_ << "\n";
    }
    registry_pid_ = Spawn({kRegistry, "serve", dir_ + "/registry.yml"}, {}, dir_ + "/registry.log");
    for (int i = 0; i < 200 && !Connects(reg_port_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(Connects(reg_port_)) << "registry did not start";
    // The machine manager's migration side for the destination.
    rpc_sock_ = dir_ + "/rada.sock";
    rada_pid_ = Spawn({"/usr/bin/python3", std::string(GUEST_DIR) + "/dockermigrate.py",
                       "--rpc-socket", rpc_sock_},
                      {"TAMS_MIGRATION_DATA_ROOT=" + dest_->data_root(),
                       "TAMS_MIGRATION_DEST_SOCKET=" + dest_->socket(),
                       "TAMS_MIGRATION_SRC_SOCKET=" + src_->socket()},
                      dir_ + "/rada.log");
    for (int i = 0; i < 200 && !fs::exists(rpc_sock_); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    auto r = rada::sclient::RadaClient::New("unix", rpc_sock_);
    ASSERT_TRUE(r.has_value());
    rada_ = std::move(*r);
  }

  void TearDown() override {
    if (src_) (void)Sh(D(*src_) + " network rm tdmnet >/dev/null 2>&1 || true");
    if (dest_) {
      (void)Sh(D(*dest_) + " rm -f $(" + D(*dest_) + " ps -aq) >/dev/null 2>&1 || true");
      (void)Sh(D(*dest_) + " network rm tdmnet >/dev/null 2>&1 || true");
    }
    Reap(rada_pid_);
    Reap(registry_pid_);
    rada_.reset();
    src_.reset();
    dest_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  static std::string D(const tests::dockerd::Dockerd& d) {
    return std::string(kDockerCli) + " -H unix://" + d.socket();
  }

  // Imports the busybox root as `name`, and the agent image, pushed to the registry; returns
  // the agent's pinned reference.
  std::string PrepareAgent() {
    std::string agent_tar = dir_ + "/agent.tar";
    EXPECT_TRUE(Sh("bash " + std::string(ASSETS_DIR) + "/build-migration-agent.sh " + agent_tar +
                   " " + OCITAR));
    std::string name = reg_ + "/tamsider/migration-agent:1";
    EXPECT_TRUE(Sh(D(*src_) + " import " + agent_tar + " " + name + " >/dev/null"));
    EXPECT_TRUE(Sh(D(*src_) + " push " + name + " >/dev/null"));
    auto digest = Sh(D(*src_) + " image inspect -f '{{index .RepoDigests 0}}' " + name);
    EXPECT_TRUE(digest.has_value());
    std::string d = digest.value_or("");
    return name + d.substr(d.find('@'));
  }

  Services MakeServices(const std::string& agent) {
    Services s;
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

  int Migrate(const MigrateDockerFlags& flags, const Services& s,
              std::shared_ptr<base::MemoryLogSink> sink) {
    MigrateDockerEnv env;
    env.src_socket = src_->socket();
    env.raw_src_socket = src_->socket();
    env.dest_socket = dest_->socket();
    env.services = s;
    env.sink = sink;
    return RunMigrateDocker(flags, std::move(env));
  }

  std::string dir_, reg_, rpc_sock_;
  int reg_port_ = 0;
  pid_t registry_pid_ = -1, rada_pid_ = -1;
  std::unique_ptr<tests::dockerd::Dockerd> src_, dest_;
  std::unique_ptr<rada::sclient::RadaClient> rada_;
  std::vector<std::string> remote_addrs_;
  int contexts_ = 0;
};

TEST_F(EnginesTest, WholeMigration) {
  const std::string agent = PrepareAgent();
  const std::string S = D(*src_), T = D(*dest_);
  auto busybox = src_->BusyboxRootfsTar();
  ASSERT_TRUE(busybox.has_value()) << busybox.error().message();
  // A locally imported image, and one pulled from the registry (it has a digest).
  ASSERT_TRUE(Sh(S + " import " + *busybox + " localimg:1 >/dev/null"));
  ASSERT_TRUE(Sh(S + " tag localimg:1 " + reg_ + "/app:1 && " + S + " push " + reg_ +
                 "/app:1 >/dev/null && " + S + " rmi " + reg_ + "/app:1 >/dev/null && " + S +
                 " pull " + reg_ + "/app:1 >/dev/null"));
  // A three-layer image: the import and two commits.
  ASSERT_TRUE(
      Sh(S + " run --name l1 --network none localimg:1 sh -c 'echo one > /one' && " + S +
         " commit l1 three:step >/dev/null && " + S +
         " run --name l2 --network none three:step sh -c 'echo two > /two; rm /bin/ls' && " + S +
         " commit l2 three:1 >/dev/null && " + S + " rm l1 l2 >/dev/null && " + S +
         " rmi three:step >/dev/null"));
  // A named volume with data, mounted by a container started today (running, from the pulled
  // image); a user-defined bridge network used by a container that never ran.
  ASSERT_TRUE(Sh(S + " volume create data >/dev/null"));
  ASSERT_TRUE(Sh(S + " run -d --name today --network none -v data:/data " + reg_ +
                 "/app:1 sh -c 'echo hello > /data/f; dd if=/dev/zero of=/data/big bs=1k "
                 "count=512 2>/dev/null; echo x > /upper; sleep 3600' >/dev/null"));
  std::string subnet = "198.18." + std::to_string(getpid() % 250) + ".0/24";
  ASSERT_TRUE(Sh(S + " network create --subnet " + subnet +
                 " -o com.docker.network.bridge.name=tdm" + std::to_string(getpid() % 100000) +
                 " tdmnet >/dev/null"));
  ASSERT_TRUE(Sh(S + " create --name never --network tdmnet three:1 true >/dev/null"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto src_sum = Sh(S + " exec today sh -c 'cat /data/f; wc -c < /data/big'");
  ASSERT_TRUE(src_sum.has_value());
  const int64_t since = time(nullptr) - 1;

  auto sink = std::make_shared<base::MemoryLogSink>();
  int status = Migrate({.format = "json"}, MakeServices(agent), sink);
  std::string rada_log;
  {
    std::ifstream f(dir_ + "/rada.log");
    rada_log.assign(std::istreambuf_iterator<char>(f), {});
  }
  ASSERT_EQ(status, 0) << sink->text() << rada_log;
  // Valid JSON lines, sorted keys, progress to 100, no failure.
  double last = -1;
  for (const std::string& l : sink->lines()) {
    json j = json::parse(l);
    EXPECT_NE(j["level"], "error") << l;
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << l;
    if (j.contains("progress")) last = j["progress"];
  }
  EXPECT_DOUBLE_EQ(last, 100.0) << sink->text();
  EXPECT_EQ(sink->text().find("fastpath failed"), std::string::npos) << sink->text();
  EXPECT_EQ(remote_addrs_, (std::vector<std::string>{src_->socket(), ""}));
  EXPECT_EQ(contexts_, 1);

  // Exactly the selected items, containers created and not started.
  auto names = Sh(T + " ps -a --format '{{.Names}} {{.State}}' | sort");
  EXPECT_EQ(names.value_or(""), "never created\ntoday created");
  auto imgs = Sh(T + " images --format '{{.Repository}}:{{.Tag}}' | sort");
  EXPECT_EQ(imgs.value_or(""), reg_ + "/app:1\nlocalimg:1\nthree:1");
  // The three-layer image came through the fast path with its id and its layers.
  EXPECT_EQ(Sh(T + " image inspect -f '{{.Id}} {{len .RootFS.Layers}}' three:1"),
            Sh(S + " image inspect -f '{{.Id}} {{len .RootFS.Layers}}' three:1"));
  EXPECT_EQ(Sh(T + " volume ls -q").value_or(""), "data");
  EXPECT_EQ(Sh(T + " network ls --filter driver=bridge --format '{{.Name}}'").value_or(""),
            "tdmnet");
  // The container's own files and the volume's data arrived.
  ASSERT_TRUE(Sh(T + " start today >/dev/null"));
  EXPECT_EQ(Sh(T + " exec today sh -c 'cat /data/f; wc -c < /data/big'"), src_sum);
  EXPECT_EQ(Sh(T + " exec today cat /upper").value_or(""), "x");
  // The running source container was paused around the copy and runs again.
  auto events = Sh(S + " events --since " + std::to_string(since) + " --until " +
                   std::to_string(time(nullptr)) +
                   " --filter container=today --format '{{.Action}}' | grep pause");
  // Paused once for the volume and once for its own files, unpaused after each.
  EXPECT_EQ(events.value_or(""), "pause\nunpause\npause\nunpause");
  EXPECT_EQ(Sh(S + " inspect -f '{{.State.Status}}' today").value_or(""), "running");
  // The agent is gone.
  EXPECT_EQ(Sh(S + " ps -q --filter ancestor=" + agent).value_or("x"), "");

  // A second run meets a destination with data and is refused.
  sink->Clear();
  status = Migrate({.format = "text"}, MakeServices(agent), sink);
  EXPECT_EQ(status, 1);
}

TEST_F(EnginesTest, NonEmptyDestinationAndKindSwitches) {
  const std::string agent = PrepareAgent();
  const std::string S = D(*src_), T = D(*dest_);
  auto busybox = src_->BusyboxRootfsTar();
  ASSERT_TRUE(busybox.has_value());
  ASSERT_TRUE(Sh(S + " import " + *busybox + " localimg:1 >/dev/null"));
  ASSERT_TRUE(Sh(S + " volume create keep >/dev/null"));
  ASSERT_TRUE(Sh(T + " volume create already >/dev/null"));
  auto m = NewMigratorWithUnixSockets(src_->socket(), dest_->socket());
  ASSERT_TRUE(m.has_value());
  auto sink = std::make_shared<base::MemoryLogSink>();
  OutLog log(OutLog::Format::kJson, sink);
  (*m)->SetLog(&log);
  (*m)->SetServices(MakeServices(agent));
  base::Status st = (*m)->MigrateAll({});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "Tamsider's Docker engine already has data: volumes. Use '-f' to force migration or "
            "'tams delete docker' to clear existing data.");
  EXPECT_TRUE(remote_addrs_.empty());
  // Forced, without images: the volume moves, no image does; a setting of the source's own
  // joins the system's Docker settings and the Docker machine restarts.
  std::ofstream(dir_ + "/daemon.json") << R"({"debug": true, "experimental": false})";
  std::ofstream(dir_ + "/docker.json") << R"({"log-level": "warn"})";
  st = (*m)->MigrateAll({.force = true, .images = false});
  ASSERT_TRUE(st.has_value()) << st.error().message() << sink->text();
  std::ifstream cfg(dir_ + "/docker.json");
  EXPECT_EQ(json::parse(cfg), json({{"debug", true}, {"log-level", "warn"}}));
  EXPECT_NE(sink->text().find("Migrating daemon config: "), std::string::npos);
  EXPECT_EQ(Sh(T + " images -q").value_or("x"), "");
  EXPECT_EQ(Sh(T + " volume ls -q | sort").value_or(""), "already\nkeep");
}

TEST_F(EnginesTest, FailingVolumeIsReportedAndOthersGoOn) {
  const std::string agent = PrepareAgent();
  const std::string S = D(*src_), T = D(*dest_);
  auto busybox = src_->BusyboxRootfsTar();
  ASSERT_TRUE(busybox.has_value());
  ASSERT_TRUE(Sh(S + " import " + *busybox + " localimg:1 >/dev/null"));
  ASSERT_TRUE(Sh(S + " volume create good >/dev/null && " + S + " volume create bad >/dev/null"));
  // The destination already holds "bad" without its data directory: the sync server refuses
  // the stream, the volume fails, the others land.
  ASSERT_TRUE(Sh(T + " volume create bad >/dev/null && rm -rf " + dest_->data_root() +
                 "/volumes/bad/_data"));
  auto sink = std::make_shared<base::MemoryLogSink>();
  int status = Migrate({.force = true, .format = "json"}, MakeServices(agent), sink);
  EXPECT_EQ(status, 0) << sink->text();
  status = Migrate({.force = true, .format = "text"}, MakeServices(agent), sink);
  EXPECT_EQ(status, 1);
  bool logged = false;
  for (const std::string& l : sink->lines()) {
    json j = json::parse(l);
    if (j["level"] == "error" && j["msg"].get<std::string>().starts_with("volume bad: ")) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged) << sink->text();
  EXPECT_NE(Sh(T + " volume ls -q").value_or("").find("good"), std::string::npos);
}

}  // namespace
}  // namespace rovu::dmigrate
