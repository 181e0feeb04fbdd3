#include "vodu/vmconfig/vmconfig.h"

#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "gtest/gtest.h"
#include "vodu/coredir/coredir.h"
#include "vodu/testutil/testutil.h"

namespace vodu::vmconfig {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

constexpr uint64_t kGiB = 1ull << 30;

class VmConfigTest : public testing::Test {
 protected:
  VmConfigTest() : home_env_("HOME", home_.path()), cfg_env_("TAMS_VODU_CONFIG", std::nullopt) {
    coredir::ResetForTesting();
    ResetForTesting();
    SetHostForTesting(16 * kGiB, 8);
    SetCloneProbeForTesting([](const std::string&) { return base::Ok(); });
  }
  ~VmConfigTest() override {
    ResetForTesting();
    coredir::ResetForTesting();
  }

  std::string File() const { return home_.path() + "/.tamsider/vmconfig.json"; }
  void WriteConfig(const std::string& text) {
    ASSERT_TRUE(coredir::AppDir());
    testutil::WriteFile(File(), text);
  }
  std::string ReadConfig() const { return testutil::ReadFile(File()).value_or("<missing>"); }

  TempDir home_;
  ScopedEnv home_env_;
  ScopedEnv cfg_env_;
};

TEST(VmConfigDefaultsTest, MemoryIsAThirdCappedAt8GiB) {
  struct Case {
    uint64_t physical;
    int cpus;
    uint64_t want_mib;
  } cases[] = {
      {16 * kGiB, 8, 5461},     {32 * kGiB, 10, 8192},   {24 * kGiB + 3, 4, 8192},
      {24 * kGiB - 3, 4, 8191}, {1536ull << 20, 1, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.physical);
    VmConfig d = DefaultsFor(c.physical, c.cpus);
    EXPECT_EQ(d.MemoryMiB, c.want_mib);
    EXPECT_EQ(d.CPU, c.cpus);
    EXPECT_TRUE(d.Rosetta);
    EXPECT_EQ(d.NetworkProxy, "auto");
    EXPECT_TRUE(d.NetworkBridge && d.DockerSetContext && d.SetupUseAdmin);
    EXPECT_FALSE(d.MountHideShared || d.K8sEnable || d.K8sExposeServices);
    EXPECT_EQ(d.DataDir, "");
  }
}

// What the file reader has always made of a document (decoded onto {memory 5461, cpu 8}): the
// error text ("" for none) and the record afterwards, as written to the control interface.
TEST(VmConfigJsonTest, DecodeTextsAndEncodedBytes) {
  struct Case {
    const char* text;
    const char* error;
    const char* after;
  } cases
      [] =
          {
              {R"({"memory_mib": "4096"})",
               "memory_mib: cannot unmarshal string into a field of type uint64",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"memory_mib": -1})",
               "memory_mib: cannot unmarshal number into a field of type uint64",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"memory_mib": 1.5})",
               "memory_mib: cannot unmarshal number into a field of type uint64",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"memory_mib": 18446744073709551615})", "",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":18446744073709551615,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"cpu": true})", "cpu: cannot unmarshal bool into a field of type int",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"cpu": 9223372036854775808})",
               "cpu: cannot unmarshal number into a field of type int",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"cpu": -3})", "",
               R"({"cpu":-3,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"network_proxy": 3})",
               "network_proxy: cannot unmarshal number into a field of type string",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"network_proxy": [1]})",
               "network_proxy: cannot unmarshal array into a field of type string",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"rosetta": {}})", "rosetta: cannot unmarshal object into a field of type bool",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"rosetta": 1})",
               "rosetta: cannot unmarshal number into a field of type bool", R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"([1, 2])", "cannot unmarshal non-object",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"("x")", "cannot unmarshal non-object",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"(null)", "",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"CPU": 3, "cpu": 4})", "",
               R"({"cpu":4,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"cpu": 4, "CPU": 3})", "",
               R"({"cpu":3,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"CPU": "x", "cpu": 4})", "cpu: cannot unmarshal string into a field of type int",
               R"({"cpu":8,"docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":5461,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
              {R"({"Memory_MiB": 4096, "memory_mib": null, "data_dir": "/d"})", "",
               R"({"cpu":8,"data_dir":"/d","docker.set_context":true,"k8s.enable":false,"k8s.expose_services":false,"memory_mib":4096,"mount_hide_shared":false,"network_bridge":true,"network_proxy":"auto","rosetta":true,"setup.use_admin":true})"},
          };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VmConfig v;
    v.MemoryMiB = 5461;
    v.CPU = 8;
    base::Status st = DecodeOnto(c.text, &v);
    EXPECT_EQ(st ? std::string() : st.error().message(), c.error);
    if (!st) {
      EXPECT_TRUE(st.error().Is(base::ErrorKind::kInvalidArgument));
    }
    EXPECT_EQ(base::jsonfield::Encode(v).dump(), c.after);
    // The same through an already parsed document (the control interface's SetConfig).
    VmConfig w;
    w.MemoryMiB = 5461;
    w.CPU = 8;
    base::Result<nlohmann::json> j = base::jsonfield::ParseText(c.text, 1 << 20);
    ASSERT_TRUE(j);
    (void)DecodeJsonOnto(*j, &w);
    if (std::string_view(c.text).find("CPU") == std::string_view::npos) {
      EXPECT_EQ(base::jsonfield::Encode(w).dump(), c.after);
    }
  }
}

TEST_F(VmConfigTest, WithoutFileDefaultsAreNotCached) {
  EXPECT_EQ(*Get().value(), DefaultsFor(16 * kGiB, 8));
  WriteConfig(R"({"cpu": 2})");
  EXPECT_EQ(Get().value()->CPU, 2) << "no file must not be cached";
  WriteConfig(R"({"cpu": 3})");
  EXPECT_EQ(Get().value()->CPU, 2) << "a loaded file is cached";
}

TEST_F(VmConfigTest, DecodeIgnoresCaseAndUnknownKeysAndKeepsDefaults) {
  WriteConfig(R"({"MEMORY_MIB": 4096, "Docker.Set_Context": false, "bogus": [1],
                  "rosetta": null, "k8s.enable": true})");
  auto c = Get().value();
  EXPECT_EQ(c->MemoryMiB, 4096u);
  EXPECT_FALSE(c->DockerSetContext);
  EXPECT_TRUE(c->Rosetta);
  EXPECT_TRUE(c->K8sEnable);
  EXPECT_EQ(c->CPU, 8);
}

TEST_F(VmConfigTest, UnreadableOrInvalidFilesAreErrorsAndNotCached) {
  const std::string deep = R"({"k8s.expose_services": )" + std::string(100'000, '[') + "}";
  struct Case {
    std::string text;
    const char* fatal_prefix;
  } cases[] = {
      {deep, "decode config: json: arrays and objects nest deeper than 512 levels"},
      {std::string(5 << 20, ' ') + "{}", "read config: "},
      {R"({"memory_mib": "4096"})", "decode config: memory_mib: "},
      {R"({"memory_mib": -1})", "decode config: memory_mib: "},
      {R"({"memory_mib": 1.5})", "decode config: memory_mib: "},
      {R"({"cpu": true})", "decode config: cpu: "},
      {R"({"network_proxy": 3})", "decode config: network_proxy: "},
      {R"([1, 2])", "decode config: "},
      {"{\"cpu\": 2", "decode config: "},
      {R"({"memory_mib": 100})", "Invalid config: memory must be at least 500 MiB"},
      {R"({"network_proxy": "ftp://proxy.example:21"})", "Invalid config: invalid proxy. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    ResetForTesting();
    SetHostForTesting(16 * kGiB, 8);
    WriteConfig(c.text);
    base::Result<std::shared_ptr<const VmConfig>> loaded = Get();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message().rfind(c.fatal_prefix, 0), 0u) << loaded.error().message();
    // Nothing was cached: the file, once repaired, is read.
    WriteConfig(R"({"cpu": 2})");
    EXPECT_EQ(Get().value()->CPU, 2);
  }
}

TEST_F(VmConfigTest, GetReturnsTheRecordLoadedAtStartUp) {
  WriteConfig(R"({"cpu": 2})");
  base::Result<std::shared_ptr<const VmConfig>> loaded = Get();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->CPU, 2);
  // A file spoiled after the load reaches no later call.
  WriteConfig(R"({"cpu": true})");
  EXPECT_EQ(Get().value(), *loaded);
}

TEST_F(VmConfigTest, FileOverFourMiBIsRefusedWhileReading) {
  constexpr size_t kLimit = 4 << 20;
  const struct Case {
    size_t size;
    bool ok;
  } cases[] = {{kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ResetForTesting();
    SetHostForTesting(16 * kGiB, 8);
    // A valid document padded with white space to exactly `size` bytes.
    const std::string doc = R"({"cpu": 2})";
    WriteConfig(doc + std::string(c.size - doc.size(), ' '));
    if (c.ok) {
      base::Result<std::shared_ptr<const VmConfig>> got = Get();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ((*got)->CPU, 2);
    } else {
      base::Result<std::shared_ptr<const VmConfig>> got = Get();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "read config: read " + File() + ": larger than 4194304 bytes");
    }
  }
}

TEST_F(VmConfigTest, ValidateMessagesAndCpuClamp) {
  struct Case {
    uint64_t memory;
    int64_t cpu;
    std::string proxy;
    std::string want_error;  // empty: valid
    int64_t want_cpu;
  } cases[] = {
      {499, 8, "auto", "memory must be at least 500 MiB", 8},
      {500, 8, "none", "", 8},
      {4096, 64, "auto", "", 8},
      {4096, 0, "auto", "", 1},
      {4096, -3, "auto", "", 1},
      {4096, 4, "http://proxy.example:3128", "", 4},
      {4096, 4, "socks5://proxy.example:1080/", "", 4},
      {4096, 4, "https://u:p@proxy.example", "", 4},
      {4096, 4, "http://proxy.example:3128/x", "proxy URL must not contain a path", 4},
      {4096, 4, "ftp://proxy.example:21",
       "invalid proxy. supported: 'auto', 'none', or protocols: http, https, socks5", 4},
      {4096, 4, "proxy.example:3128", "invalid proxy URL", 4},
      {4096, 4, "", "invalid proxy URL", 4},
      {4096, 4, "http://[::1", "parse \"http://[::1\": missing ']' in host", 4},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.proxy + " mem " + std::to_string(c.memory));
    VmConfig cfg = Defaults();
    cfg.MemoryMiB = c.memory;
    cfg.CPU = c.cpu;
    cfg.NetworkProxy = c.proxy;
    base::Status st = Validate(cfg);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_EQ(cfg.CPU, c.want_cpu);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
    }
  }
}

TEST_F(VmConfigTest, SaveKeepsOnlyDifferencesSortedWithTabs) {
  ASSERT_TRUE(Update([](VmConfig& c) {
    c.MemoryMiB = 4096;
    c.K8sEnable = true;
    c.CPU = 64;  // clamped to 8, the default: not stored
  }));
  EXPECT_EQ(ReadConfig(), "{\n\t\"k8s.enable\": true,\n\t\"memory_mib\": 4096\n}");
  ASSERT_TRUE(Update([](VmConfig& c) { c.CPU = 0; }));
  EXPECT_EQ(ReadConfig(), "{\n\t\"cpu\": 1,\n\t\"k8s.enable\": true,\n\t\"memory_mib\": 4096\n}");
  ASSERT_TRUE(Update([](VmConfig& c) { c = Defaults(); }));
  EXPECT_EQ(ReadConfig(), "{}");
  struct stat st;
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(VmConfigTest, SavedFileRoundTrips) {
  VmConfig want = Defaults();
  ASSERT_TRUE(Update([&](VmConfig& c) {
    c.MemoryMiB = 2048;
    c.CPU = 3;
    c.Rosetta = false;
    c.NetworkProxy = "socks5://proxy.example:1080";
    c.NetworkBridge = false;
    c.MountHideShared = true;
    c.DockerSetContext = false;
    c.SetupUseAdmin = false;
    c.K8sEnable = true;
    c.K8sExposeServices = true;
    want = c;
  }));
  ResetForTesting();
  SetHostForTesting(16 * kGiB, 8);
  EXPECT_EQ(*Get().value(), want);
}

TEST_F(VmConfigTest, BroadcastsOnlyRealChanges) {
  auto q = Changes().Subscribe();
  ASSERT_TRUE(Update([](VmConfig& c) { c.CPU = 99; }));  // clamps to the default 8
  EXPECT_FALSE(q->ReceiveFor(std::chrono::milliseconds(50)).ok());
  ASSERT_TRUE(Update([](VmConfig& c) { c.NetworkBridge = false; }));
  auto change = q->ReceiveFor(std::chrono::seconds(5));
  ASSERT_TRUE(change.ok());
  EXPECT_TRUE(change->Old.NetworkBridge);
  EXPECT_FALSE(change->New.NetworkBridge);
  nlohmann::json j = base::jsonfield::Encode(*change);
  EXPECT_EQ(j["old"]["network_bridge"], true);
  EXPECT_EQ(j["new"]["network_bridge"], false);
  Changes().Unsubscribe(q);
}

TEST_F(VmConfigTest, FailedUpdateChangesNothing) {
  ASSERT_TRUE(Update([](VmConfig& c) { c.MemoryMiB = 4096; }));
  auto q = Changes().Subscribe();
  auto st = Update([](VmConfig& c) {
    c.MemoryMiB = 499;
    c.K8sEnable = true;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "memory must be at least 500 MiB");
  EXPECT_EQ(Get().value()->MemoryMiB, 4096u);
  EXPECT_FALSE(Get().value()->K8sEnable);

  // A write that fails: nothing cached, nothing broadcast.
  ScopedEnv bad("TAMS_VODU_CONFIG", home_.path() + "/missing/dir/vmconfig.json");
  ASSERT_FALSE(Update([](VmConfig& c) { c.K8sEnable = true; }));
  EXPECT_FALSE(Get().value()->K8sEnable);
  EXPECT_FALSE(q->ReceiveFor(std::chrono::milliseconds(50)).ok());
  Changes().Unsubscribe(q);
}

TEST_F(VmConfigTest, ProxyCredentialsStayPrivate) {
  const std::string url = "http://alice:s3cret@proxy.example:3128";
  ASSERT_TRUE(Update([&](VmConfig& c) { c.NetworkProxy = url; }));
  struct stat st;
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "a file with a proxy password must not be world-readable";

  VmConfig shown = Get().value()->Redacted();
  EXPECT_EQ(shown.NetworkProxy, "http://xxxxx@proxy.example:3128");
  nlohmann::json j = base::jsonfield::Encode(shown);
  EXPECT_EQ(j.dump().find("s3cret"), std::string::npos);

  // A client that echoes the redacted record back keeps the stored credentials.
  ASSERT_TRUE(Update([&](VmConfig& c) {
    c = shown;
    c.MemoryMiB = 3000;
  }));
  EXPECT_EQ(Get().value()->NetworkProxy, url);
  EXPECT_EQ(Get().value()->MemoryMiB, 3000u);

  // Error texts never carry the password either.
  VmConfig bad = Defaults();
  bad.NetworkProxy = "http://alice:s3cret@[::1";
  auto err = Validate(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message().find("s3cret"), std::string::npos) << err.error().message();

  ASSERT_TRUE(Update([&](VmConfig& c) { c.NetworkProxy = "none"; }));
  ASSERT_EQ(stat(File().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(VmConfigTest, DataDirIsCreatedAndProbed) {
  std::vector<std::string> probed;
  SetCloneProbeForTesting([&](const std::string& d) {
    probed.push_back(d);
    return base::Ok();
  });
  std::string dir = home_.path() + "/ext/images";
  ASSERT_TRUE(Update([&](VmConfig& c) { c.DataDir = dir; }));
  struct stat st;
  EXPECT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(probed, std::vector<std::string>{dir});
  EXPECT_NE(ReadConfig().find("\"data_dir\": \"" + dir + "\""), std::string::npos);

  testutil::WriteFile(home_.path() + "/blocker", "");
  auto e = Update([&](VmConfig& c) { c.DataDir = home_.path() + "/blocker/images"; });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message().rfind("create data dir: mkdir ", 0), 0u) << e.error().message();

  SetCloneProbeForTesting([](const std::string&) {
    return base::Status(base::Error(base::ErrorKind::kFailedPrecondition,
                                    "data storage location must be on a file system with "
                                    "copy-on-write clones (btrfs, or XFS with reflink)"));
  });
  e = Update([&](VmConfig& c) { c.DataDir = home_.path() + "/other"; });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "validate data dir: data storage location must be on a file system with copy-on-write "
            "clones (btrfs, or XFS with reflink)");
}

// An unmounted external volume: creating its folder is refused, and the volume is missing.
TEST_F(VmConfigTest, MissingExternalVolume) {
  struct stat st;
  if (stat("/Volumes", &st) == 0) GTEST_SKIP() << "/Volumes exists on this machine";
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // As root, drop to an unprivileged user so that creating /Volumes is refused.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    VmConfig c = Defaults();
    c.DataDir = "/Volumes/Ext/tamsider";
    auto st = Validate(c);
    std::string msg = st ? "ok" : st.error().message();
    (void)!write(p[1], msg.data(), msg.size());
    _exit(0);
  }
  close(p[1]);
  char buf[512] = {};
  ssize_t n = read(p[0], buf, sizeof buf - 1);
  close(p[0]);
  int status;
  waitpid(pid, &status, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf),
            "external data drive is not accessible: stat /Volumes/Ext: No such file or directory");
}

// The real probe on this machine's temporary file system, when it cannot clone.
TEST_F(VmConfigTest, RealProbeOnAFileSystemWithoutClones) {
  struct statfs sf;
  ASSERT_EQ(statfs(home_.path().c_str(), &sf), 0);
  if (sf.f_type != EXT4_SUPER_MAGIC && sf.f_type != TMPFS_MAGIC) {
    GTEST_SKIP() << "temporary directory is on a file system that may clone";
  }
  SetCloneProbeForTesting(nullptr);
  auto e = Update([&](VmConfig& c) { c.DataDir = home_.path() + "/data2"; });
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(),
            "validate data dir: data storage location must be on a file system with copy-on-write "
            "clones (btrfs, or XFS with reflink)");
  struct stat st;
  EXPECT_NE(stat((home_.path() + "/data2/.tamsider-test").c_str(), &st), 0)
      << "probe file left behind";
}

// A saver killed at any moment leaves the old or the new file, never a torn one.
TEST_F(VmConfigTest, KilledSaveLeavesOldOrNewFile) {
  ASSERT_TRUE(Update([](VmConfig& c) { c.MemoryMiB = 4096; }));
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (uint64_t i = 0;; ++i) {
        auto st = Update([i](VmConfig& c) { c.MemoryMiB = (i % 2) ? 4096 : 6000; });
        if (!st) _exit(3);
      }
    }
    usleep(std::uniform_int_distribution<int>(500, 15000)(rng));
    kill(pid, SIGKILL);
    int status;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ResetForTesting();
    SetHostForTesting(16 * kGiB, 8);
    uint64_t mem = 0;
    base::Result<std::shared_ptr<const VmConfig>> got = Get();
    ASSERT_TRUE(got) << got.error().message();
    mem = (*got)->MemoryMiB;
    EXPECT_TRUE(mem == 4096 || mem == 6000) << mem;
  }
}

}  // namespace
}  // namespace vodu::vmconfig
