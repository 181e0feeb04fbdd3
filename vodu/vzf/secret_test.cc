// Proxy passwords from a real secret store: gnome-keyring-daemon on a private session bus, with
// the items written by secret-tool, the store's own command-line client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "vodu/vzf/proxy.h"

namespace vodu::vzf {
namespace {

using namespace std::chrono_literals;

// Starts argv with `in` written to its standard input and its standard output in `*out_fd`
// (when not null) and its standard error discarded. Returns the pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& in, int* out_fd) {
  int ip[2], op[2];
  if (pipe2(ip, O_CLOEXEC) != 0 || pipe2(op, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(ip[0], 0);
    dup2(op[1], 1);
    // The clients' complaints while the store is still starting are not the test's output.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 2);
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    execvp(a[0], a.data());
    _exit(127);
  }
  close(ip[0]);
  close(op[1]);
  (void)!write(ip[1], in.data(), in.size());
  close(ip[1]);
  if (out_fd) {
    *out_fd = op[0];
  } else {
    close(op[0]);
  }
  return pid;
}

int RunWithInput(const std::vector<std::string>& argv, const std::string& in) {
  pid_t pid = Spawn(argv, in, nullptr);
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string ReadLine(int fd, std::chrono::milliseconds limit) {
  std::string s;
  fcntl(fd, F_SETFL, O_NONBLOCK);
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end && s.find('\n') == std::string::npos) {
    char buf[512];
    ssize_t r = read(fd, buf, sizeof buf);
    if (r > 0) {
      s.append(buf, static_cast<size_t>(r));
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  return s.substr(0, s.find('\n'));
}

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool :
         {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"}) {
      if (access(tool, X_OK) != 0) {
        GTEST_SKIP() << tool << " not installed (Debian packages dbus, gnome-keyring, "
                     << "libsecret-tools)";
      }
    }
    dir_ = std::filesystem::temp_directory_path() / ("secret-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_ / "config" / "tamsider");
    std::filesystem::create_directories(dir_ / "runtime");
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    // The keyring lives in this home; nothing of the user's own store is touched.
    setenv("HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir_ / "runtime").c_str(), 1);
    // A bus without service activation: only the daemon started here answers for the store.
    const std::string config = (dir_ / "bus.conf").string();
    std::ofstream(config)
        << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)"
        << (dir_ / "runtime").string() << R"(</listen>
  <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
</busconfig>
)";
    int fd = -1;
    bus_ =
        Spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, "", &fd);
    std::string addr = ReadLine(fd, 5s);
    close(fd);
    ASSERT_FALSE(addr.empty()) << "dbus-daemon printed no address";
    setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    // Unlocked with a password on standard input: no prompt, nothing interactive.
    keyring_ = Spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                     "test-keyring-password", nullptr);
    // The daemon is ready once its client can store an item.
    bool stored = false;
    for (int i = 0; i < 100 && !stored; ++i) {
      stored = Store("proxy.example", "3128", "htpx", "http-pass") == 0;
      if (!stored) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(stored) << "secret-tool could not store into gnome-keyring-daemon";
  }
  void TearDown() override {
    for (pid_t p : {keyring_, bus_}) {
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  int Store(const std::string& server, const std::string& port, const std::string& protocol,
            const std::string& password) {
    return RunWithInput({"secret-tool", "store", "--label=proxy", "server", server, "port", port,
                         "protocol", protocol},
                        password);
  }
  void WriteSettings(const std::string& s) {
    std::ofstream(dir_ / "config" / "tamsider" / "proxy.json") << s;
  }

  std::filesystem::path dir_;
  pid_t bus_ = -1;
  pid_t keyring_ = -1;
};

TEST_F(SecretStoreTest, PasswordsComeFromTheStoreOnlyWhenAsked) {
  ASSERT_EQ(Store("proxy.example", "1080", "sox ", "socks-pass"), 0);
  ASSERT_EQ(Store("other.example", "3128", "htsx", "wrong-host"), 0);
  WriteSettings(R"({"HTTPEnable":1,"HTTPProxy":"proxy.example","HTTPPort":3128,"HTTPUser":"u",
                    "HTTPSEnable":1,"HTTPSProxy":"proxy.example","HTTPSPort":3128,
                    "SOCKSEnable":1,"SOCKSProxy":"proxy.example","SOCKSPort":1080})");

  base::Result<SwextProxySettings> s = SwextProxyGetSettings(/*need_auth=*/true);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->HTTPPassword, "http-pass");
  // The item of another protocol or host is not taken for this one.
  EXPECT_EQ(s->HTTPSPassword, "");
  EXPECT_EQ(s->SOCKSPassword, "socks-pass");

  s = SwextProxyGetSettings(/*need_auth=*/false);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->HTTPPassword, "");
  EXPECT_EQ(s->SOCKSPassword, "");
  EXPECT_EQ(s->HTTPUser, "u");

  // A store that went away gives no password and no error.
  kill(keyring_, SIGTERM);
  waitpid(keyring_, nullptr, 0);
  keyring_ = -1;
  s = SwextProxyGetSettings(/*need_auth=*/true);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->HTTPPassword, "");
  EXPECT_TRUE(s->HTTPEnable);
}

}  // namespace
}  // namespace vodu::vzf
