// A whole migration between two real engines, set up by tests/dmigrate: the source in a mount
// namespace of its own (so its data root is /var/lib/docker, as the agent's binds expect), the
// destination beside it, the agent image pulled by digest from a registry on 127.0.0.1, and the
// machine manager's sync server and loader (assets/guest/dockermigrate.py) on the destination side.
#include "tests/dmigrate/engines.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "rada/cmd/rovu/dmigrate/entry.h"
#include "rada/cmd/rovu/dmigrate/migrator.h"
#include "tests/dockerd/dockerd.h"

namespace rovu::dmigrate {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Runs a shell command; returns its standard output, or nullopt (and a failure) when it failed.
std::optional<std::string> Sh(const std::string& cmd) {
  auto out = tests::dmigrate::Sh(cmd);
  if (!out) {
    ADD_FAILURE() << out.error().message();
    return std::nullopt;
  }
  return *out;
}

class EnginesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = tests::dmigrate::Engines::Start();
    if (!e && e.error().Is(base::ErrorKind::kUnavailable)) GTEST_SKIP() << e.error().message();
    ASSERT_TRUE(e.has_value()) << e.error().message();
    e_ = std::move(*e);
    src_ = &e_->src();
    dest_ = &e_->dest();
    dir_ = e_->dir();
    reg_ = e_->registry();
  }

  void TearDown() override {
    if (src_) (void)Sh(D(*src_) + " network rm tdmnet >/dev/null 2>&1 || true");
    if (dest_) {
      (void)Sh(D(*dest_) + " rm -f $(" + D(*dest_) + " ps -aq) >/dev/null 2>&1 || true");
      (void)Sh(D(*dest_) + " network rm tdmnet >/dev/null 2>&1 || true");
    }
    e_.reset();
  }

  static std::string D(const tests::dockerd::Dockerd& d) { return tests::dmigrate::Engines::D(d); }

  // The agent image pushed to the registry; its pinned reference.
  std::string PrepareAgent() {
    auto agent = e_->PrepareAgent();
    EXPECT_TRUE(agent.has_value()) << agent.error().message();
    return agent.value_or("");
  }

  Services MakeServices(const std::string& agent) { return e_->MakeServices(agent); }

  int Migrate(const MigrateDockerFlags& flags, const Services& s,
              std::shared_ptr<base::MemoryLogSink> sink) {
    return e_->Migrate(flags, s, std::move(sink));
  }

  std::unique_ptr<tests::dmigrate::Engines> e_;
  tests::dockerd::Dockerd* src_ = nullptr;
  tests::dockerd::Dockerd* dest_ = nullptr;
  std::string dir_, reg_;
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
  std::string rada_log = e_->RadaLog();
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
  EXPECT_EQ(e_->remote_addrs(), (std::vector<std::string>{src_->socket(), ""}));
  EXPECT_EQ(e_->contexts(), 1);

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
  EXPECT_TRUE(e_->remote_addrs().empty());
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
