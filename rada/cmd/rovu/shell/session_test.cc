// Sessions of the real driver of RunSSH against the machine SSH server of the guest
// (assets/guest/machinessh.py, on asyncssh: an SSH implementation other than ours) on a unix
// socket of the test's own, with the driver's streams on pipes, files and pseudo-terminals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tests::support::Scaled;

std::string TempDirPath() {
  char tmpl[] = "/tmp/rovush-XXXXXX";  // short: the socket path must fit in 108 bytes
  const char* d = mkdtemp(tmpl);
  return d ? d : "";
}

// The machine SSH server, one per test.
class MachineSsh {
 public:
  explicit MachineSsh(const std::string& dir)
      : socket_(dir + "/ssh.sock"), record_(dir + "/record.jsonl"), log_(dir + "/server.log") {}
  ~MachineSsh() { Kill(); }

  bool Start() {
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execl("/usr/bin/python3", "python3", MACHINE_SSH, "--unix", socket_.c_str(), "--record",
            record_.c_str(), nullptr);
      _exit(127);
    }
    for (auto end = Clock::now() + Scaled(20s); Clock::now() < end;) {
      struct stat st;
      if (stat(socket_.c_str(), &st) == 0) return true;
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::vector<json> Records() const {
    std::vector<json> out;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // The records of one event kind, in order.
  std::vector<json> Events(const std::string& event) const {
    std::vector<json> out;
    for (json& j : Records()) {
      if (j["event"] == event) out.push_back(std::move(j));
    }
    return out;
  }
  bool WaitFor(const std::string& event, std::chrono::milliseconds limit = 10s) const {
    for (auto end = Clock::now() + Scaled(limit); Clock::now() < end;
         std::this_thread::sleep_for(20ms)) {
      if (!Events(event).empty()) return true;
    }
    return false;
  }
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  const std::string& socket() const { return socket_; }

 private:
  std::string socket_, record_, log_;
  pid_t pid_ = -1;
};

std::vector<std::string> DriverArgv(const std::string& socket, std::vector<std::string> args) {
  std::vector<std::string> argv = {SHELL_DRIVER, "--socket", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

[[noreturn]] void Exec(const std::vector<std::string>& argv) {
  std::vector<char*> v;
  for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
  v.push_back(nullptr);
  execv(v[0], v.data());
  _exit(127);
}

// The driver with its three streams on pipes (standard input: /dev/null unless given).
class PipeRun {
 public:
  // `setup`: in the child, before the driver starts.
  PipeRun(const std::vector<std::string>& argv, const std::string* input = nullptr,
          std::function<void()> setup = nullptr) {
    int out[2], err[2], in[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(err), 0);
    EXPECT_EQ(pipe(in), 0);
    pid_ = fork();
    if (pid_ == 0) {
      if (input) {
        dup2(in[0], 0);
      } else {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
      }
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
      if (setup) setup();
      Exec(argv);
    }
    close(out[1]);
    close(err[1]);
    close(in[0]);
    if (input) {
      EXPECT_EQ(write(in[1], input->data(), input->size()), ssize_t(input->size()));
    }
    close(in[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~PipeRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }

  // Reads standard output until `text` has appeared in it.
  bool WaitOut(const std::string& text, std::chrono::milliseconds limit = 10s) {
    for (auto end = Clock::now() + Scaled(limit); Clock::now() < end;) {
      if (out.find(text) != std::string::npos) return true;
      struct pollfd p {
        out_, POLLIN, 0
      };
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, n);
    }
    return out.find(text) != std::string::npos;
  }

  // Reads both streams to their end and waits; the wait status, or -1 after `limit`.
  int Finish(std::chrono::milliseconds limit = 20s) {
    const auto end = Clock::now() + Scaled(limit);
    struct pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    std::string* bufs[2] = {&out, &err};
    int open_fds = 2;
    while (open_fds > 0 && Clock::now() < end) {
      if (poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        } else {
          bufs[i]->append(buf, n);
        }
      }
    }
    for (auto& f : fds) {
      if (f.fd >= 0) close(f.fd);
    }
    int status = -1;
    while (Clock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }

  std::string out, err;

 private:
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
};

// The driver on a pseudo-terminal of its own (100 columns, 30 rows), as in a terminal window.
class PtyRun {
 public:
  // `redirect`: in the child, before the driver starts (standard output to a pipe, say).
  PtyRun(const std::vector<std::string>& argv, std::function<void()> redirect = nullptr) {
    struct winsize ws {};
    ws.ws_col = 100;
    ws.ws_row = 30;
    pid_ = forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      setenv("TERM", "xterm-256color", 1);
      if (redirect) redirect();
      Exec(argv);
    }
    EXPECT_GT(pid_, 0);
    slave_name_ = ptsname(master_);
  }
  ~PtyRun() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(master_);
  }

  // Reads the terminal until `text` has appeared.
  bool ReadUntil(const std::string& text, std::chrono::milliseconds limit = 10s) {
    for (auto end = Clock::now() + Scaled(limit); Clock::now() < end;) {
      if (screen.find(text) != std::string::npos) return true;
      struct pollfd p {
        master_, POLLIN, 0
      };
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      screen.append(buf, n);
    }
    return screen.find(text) != std::string::npos;
  }
  void Type(const std::string& keys) {
    EXPECT_EQ(write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
  }
  void Resize(int cols, int rows) {
    struct winsize ws {};
    ws.ws_col = cols;
    ws.ws_row = rows;
    EXPECT_EQ(ioctl(master_, TIOCSWINSZ, &ws), 0);
  }
  // The terminal's modes as the programs on it see them.
  struct termios Modes() {
    struct termios t {};
    int fd = open(slave_name_.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(tcgetattr(fd, &t), 0);
    close(fd);
    return t;
  }
  int Wait(std::chrono::milliseconds limit = 20s) {
    for (auto end = Clock::now() + Scaled(limit); Clock::now() < end;) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        ReadUntil("\x01never", 200ms);  // what is left on the screen
        return status;
      }
      ReadUntil("\x01never", 20ms);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

  std::string screen;

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string slave_name_;
};

int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (system("/usr/bin/python3 -c 'import asyncssh' >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "python3-asyncssh is not installed: no machine SSH server to test against";
    }
    dir_ = TempDirPath();
    ASSERT_FALSE(dir_.empty());
    // The driver makes the NFS mount point (~/Tamsider) on first use: in the test's own home.
    if (const char* h = getenv("HOME")) old_home_ = h;
    setenv("HOME", dir_.c_str(), 1);
    server_ = std::make_unique<MachineSsh>(dir_);
    ASSERT_TRUE(server_->Start()) << server_->Log();
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
    server_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> Argv(std::vector<std::string> args) {
    return DriverArgv(server_->socket(), std::move(args));
  }
  json OnlyStart() {
    auto starts = server_->Events("start");
    EXPECT_EQ(starts.size(), 1u) << server_->Log();
    return starts.empty() ? json() : starts.front();
  }

  std::string dir_;
  std::optional<std::string> old_home_;
  std::unique_ptr<MachineSsh> server_;
};

TEST_F(SessionTest, StatusesWithoutTerminal) {
  struct Case {
    std::vector<std::string> args;
    int want;
    const char* out;
  } cases[] = {
      {{"--", "echo", "a  b"}, 0, "a  b\n"},
      {{"--", "sh", "-c", "exit 3"}, 3, ""},
      {{"--", "sh", "-c", "kill -9 $$"}, 137, ""},
      {{"--", "sh", "-c", "kill -USR1 $$"}, 138, ""},
      {{"--", "sh", "-c", "kill -TERM $$"}, 143, ""},
      {{"-s", "--", "echo", "x;", "exit", "4"}, 4, "x\n"},
      {{"--", "/nonexistent/program"}, 127, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    PipeRun run(Argv(c.args));
    int st = run.Finish();
    EXPECT_EQ(ExitCode(st), c.want) << run.err;
    EXPECT_EQ(run.out, c.out);
  }
  // No terminal anywhere: no pty request, and the metadata says so.
  auto starts = server_->Events("start");
  ASSERT_EQ(starts.size(), std::size(cases)) << server_->Log();
  for (const json& s : starts) {
    EXPECT_TRUE(s["term"].is_null());
    EXPECT_FALSE(s["meta"]["PtyStdin"]);
    EXPECT_FALSE(s["meta"]["PtyStdout"]);
    EXPECT_FALSE(s["meta"]["PtyStderr"]);
    EXPECT_TRUE(s["meta"]["Argv0"].is_null());
    EXPECT_EQ(s["user"], "[default]");
    EXPECT_EQ(s["machine"], "default");
  }
  // The argument list as a JSON array, the space inside its argument; with -s one line.
  EXPECT_EQ(starts[0]["command"], R"(["echo","a  b"])");
  EXPECT_TRUE(starts[0]["meta"]["RawCommand"]);
  EXPECT_EQ(starts[5]["command"], "echo x; exit 4");
  EXPECT_FALSE(starts[5]["meta"]["RawCommand"]);
}

TEST_F(SessionTest, EnvironmentUserMachineAndDirectory) {
  setenv("HTTP_PROXY", "http://127.0.0.1:7890", 1);
  setenv("TAMSENV", "FOO_FROM_TAMSENV/u", 1);
  setenv("FOO_FROM_TAMSENV", "bar", 1);
  setenv("LC_TAMS_TEST", "x", 1);
  std::string input = "line one\n";
  PipeRun run(Argv({"-u", "root", "-m", "ubuntu", "--dir", "/tmp", "-e", "LC_TAMS_TEST=y", "--",
                    "sh", "-c", "pwd; cat"}),
              &input);
  unsetenv("HTTP_PROXY");
  unsetenv("TAMSENV");
  unsetenv("FOO_FROM_TAMSENV");
  unsetenv("LC_TAMS_TEST");
  EXPECT_EQ(ExitCode(run.Finish()), 0) << run.err;
  EXPECT_EQ(run.out, "/tmp\nline one\n");
  json s = OnlyStart();
  EXPECT_EQ(s["user"], "root");
  EXPECT_EQ(s["machine"], "ubuntu");
  EXPECT_EQ(s["meta"]["Pwd"], "/tmp");
  const json& env = s["env"];
  EXPECT_EQ(env["HTTP_PROXY"], "http://host.tamsider.internal:7890");
  EXPECT_EQ(env["FOO_FROM_TAMSENV"], "bar");
  EXPECT_EQ(env["LC_TAMS_TEST"], "y");  // the extra variable wins
  EXPECT_FALSE(env.contains("PATH"));
  EXPECT_FALSE(env.contains("HOME"));
  EXPECT_FALSE(env.contains("__TAMS_CMETA"));  // the server took it as the metadata
  EXPECT_EQ(server_->Events("eof").size(), 1u);
}

TEST_F(SessionTest, WorkingDirectoryInsideTheMachinesFolder) {
  // The current directory etc inside machine ubuntu's folder under the NFS mount point.
  std::string etc = dir_ + "/Tamsider/ubuntu/etc";
  ASSERT_TRUE(std::filesystem::create_directories(etc));
  PipeRun run(Argv({"-m", "ubuntu", "--", "true"}), nullptr, [&] {
    setenv("HOME", dir_.c_str(), 1);
    if (chdir(etc.c_str()) != 0) _exit(126);
  });
  EXPECT_EQ(ExitCode(run.Finish()), 0) << run.err;
  EXPECT_EQ(OnlyStart()["meta"]["Pwd"], "/etc");
}

TEST_F(SessionTest, RunWithPathTranslatesAbsolutePaths) {
  // The home (the test's folder) is where the machine sees it; /Users is no folder of this host's.
  PipeRun run(Argv(
      {"-p", "-m", "ubuntu", "--", "echo", "/usr/x", "--out=" + dir_ + "/f", "/Users/u", "rel"}));
  EXPECT_EQ(ExitCode(run.Finish()), 0) << run.err;
  EXPECT_EQ(run.out, "/mnt/mac/usr/x --out=" + dir_ + "/f /mnt/mac/Users/u rel\n");
  PipeRun plain(Argv({"--", "echo", "/usr/x"}));
  EXPECT_EQ(ExitCode(plain.Finish()), 0) << plain.err;
  EXPECT_EQ(plain.out, "/usr/x\n");
}

TEST_F(SessionTest, CopyFilesRunsCpWithAnEmptyWorkingDirectory) {
  std::string src = dir_ + "/a file", dest = dir_ + "/dest";
  std::ofstream(src) << "payload";
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  PipeRun run(Argv({"--copy", "-m", "ubuntu", src, dir_ + "/record.jsonl", dest}));
  EXPECT_EQ(ExitCode(run.Finish()), 0) << run.err;
  json s = OnlyStart();
  EXPECT_EQ(s["argv"], json({"cp", "-rf", src, dir_ + "/record.jsonl", dest}));
  EXPECT_EQ(s["meta"]["Pwd"], "");
  EXPECT_TRUE(s["meta"]["RawCommand"]);
  EXPECT_EQ(s["user"], "[default]");
  EXPECT_EQ(s["machine"], "ubuntu");
  std::ifstream copied(dest + "/a file");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copied), {}), "payload");
}

TEST_F(SessionTest, SignalsFromAnotherProcessAreForwarded) {
  PipeRun run(Argv({"--", "sh", "-c",
                    "trap 'echo got USR1' USR1; trap 'echo got TERM; exit 7' TERM; echo ready; "
                    "while :; do sleep 0.05; done"}));
  ASSERT_TRUE(run.WaitOut("ready\n")) << run.err;  // the traps are set
  kill(run.pid(), SIGUSR1);
  ASSERT_TRUE(run.WaitOut("got USR1\n")) << run.err;
  kill(run.pid(), SIGTERM);
  int st = run.Finish();
  EXPECT_EQ(ExitCode(st), 7) << run.err;
  EXPECT_EQ(run.out, "ready\ngot USR1\ngot TERM\n");
  auto sigs = server_->Events("signal");
  ASSERT_EQ(sigs.size(), 2u);
  EXPECT_EQ(sigs[0]["name"], "USR1");
  EXPECT_EQ(sigs[1]["name"], "TERM");
}

TEST_F(SessionTest, DroppedConnectionIsAFailure) {
  PipeRun run(Argv({"--", "sleep", "30"}));
  ASSERT_TRUE(server_->WaitFor("start"));
  server_->Kill();
  int st = run.Finish();
  EXPECT_EQ(ExitCode(st), 1);
  EXPECT_NE(run.err.find("connection lost before the exit status"), std::string::npos) << run.err;
}

TEST_F(SessionTest, NoServerIsAnError) {
  server_->Kill();
  unlink(server_->socket().c_str());
  PipeRun run(Argv({"--", "true"}));
  EXPECT_EQ(ExitCode(run.Finish()), 1);
  EXPECT_NE(run.err.find("connect to machine: dial unix " + server_->socket()), std::string::npos)
      << run.err;
}

TEST_F(SessionTest, TerminalGetsPtyRawModeAndResizes) {
  PtyRun run(Argv({"--", "sh", "-c", "stty size; echo ready; read x; stty size; echo got $x"}));
  ASSERT_TRUE(run.ReadUntil("ready")) << run.screen;
  EXPECT_NE(run.screen.find("30 100"), std::string::npos) << run.screen;
  // The local terminal is raw while the session runs: the keys go to the machine's terminal.
  struct termios during = run.Modes();
  EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
  run.Resize(123, 40);
  for (auto end = Clock::now() + Scaled(5s);
       server_->Events("winch").empty() && Clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  run.Type("abc\r");
  int st = run.Wait();
  EXPECT_EQ(ExitCode(st), 0) << run.screen;
  EXPECT_NE(run.screen.find("40 123"), std::string::npos) << run.screen;
  EXPECT_NE(run.screen.find("got abc"), std::string::npos) << run.screen;
  // Restored on the way out.
  struct termios after = run.Modes();
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
  json s = OnlyStart();
  EXPECT_EQ(s["term"], "xterm-256color");
  EXPECT_EQ(s["size"][0], 100);
  EXPECT_EQ(s["size"][1], 30);
  EXPECT_TRUE(s["meta"]["PtyStdin"]);
  EXPECT_TRUE(s["meta"]["PtyStdout"]);
  EXPECT_TRUE(s["meta"]["PtyStderr"]);
  auto winch = server_->Events("winch");
  ASSERT_EQ(winch.size(), 1u);
  EXPECT_EQ(winch[0]["size"][0], 123);
  EXPECT_EQ(winch[0]["size"][1], 40);
}

TEST_F(SessionTest, CtrlCReachesARemoteSleepAsInt) {
  PtyRun run(Argv({"--", "sh", "-c", "echo ready; exec sleep 30"}));
  ASSERT_TRUE(run.ReadUntil("ready")) << run.screen;
  std::this_thread::sleep_for(200ms);
  run.Type("\x03");  // raw mode: the byte reaches the machine's terminal, which interrupts
  int st = run.Wait();
  EXPECT_EQ(ExitCode(st), 130) << run.screen;
  EXPECT_TRUE(server_->Events("signal").empty());  // no signal request was needed
}

TEST_F(SessionTest, OnlyStandardOutputOnTerminalForwardsCtrlCAsSignal) {
  std::string err_file = dir_ + "/stderr";
  PtyRun run(Argv({"--", "sh", "-c", "echo ready; exec sleep 30"}), [&] {
    int fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
  });
  ASSERT_TRUE(run.ReadUntil("ready")) << run.screen;
  struct termios during = run.Modes();
  EXPECT_TRUE(during.c_lflag & ICANON);  // not raw: the local terminal makes the signal
  run.Type("\x03");
  int st = run.Wait();
  ASSERT_TRUE(WIFEXITED(st)) << "the driver itself was ended by the signal";
  EXPECT_EQ(WEXITSTATUS(st), 130);
  auto sigs = server_->Events("signal");
  ASSERT_EQ(sigs.size(), 1u);
  EXPECT_EQ(sigs[0]["name"], "INT");
  json s = OnlyStart();
  EXPECT_FALSE(s["term"].is_null());
  EXPECT_TRUE(s["meta"]["PtyStdin"]);
  EXPECT_TRUE(s["meta"]["PtyStdout"]);
  EXPECT_FALSE(s["meta"]["PtyStderr"]);
}

TEST_F(SessionTest, PipedInputStillGetsPtyAndRawMode) {
  // echo x | tams cat: input is a pipe, output and error the terminal.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  PtyRun run(Argv({"--", "sh", "-c", "echo ready; read x; echo got $x"}), [&] {
    dup2(p[0], 0);
    close(p[1]);
  });
  close(p[0]);
  ASSERT_TRUE(run.ReadUntil("ready")) << run.screen;
  EXPECT_FALSE(run.Modes().c_lflag & ICANON);
  EXPECT_EQ(write(p[1], "piped\n", 6), 6);
  close(p[1]);
  EXPECT_EQ(ExitCode(run.Wait()), 0) << run.screen;
  EXPECT_NE(run.screen.find("got piped"), std::string::npos) << run.screen;
  EXPECT_TRUE(run.Modes().c_lflag & ICANON);
  json s = OnlyStart();
  EXPECT_EQ(s["size"][0], 100);  // the size of descriptor 2
  EXPECT_FALSE(s["meta"]["PtyStdin"]);
  EXPECT_TRUE(s["meta"]["PtyStdout"]);
  EXPECT_TRUE(s["meta"]["PtyStderr"]);
}

TEST_F(SessionTest, PipedOutputAsksPtyWithoutRawMode) {
  // tams ls | cat: standard output is a pipe, input and error the terminal.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  PtyRun run(Argv({"--", "sh", "-c", "read x; echo out $x"}), [&] {
    dup2(p[1], 1);
    close(p[0]);
  });
  close(p[1]);
  ASSERT_TRUE(server_->WaitFor("start"));
  std::this_thread::sleep_for(200ms);
  struct termios during = run.Modes();
  EXPECT_TRUE(during.c_lflag & ICANON);
  EXPECT_TRUE(during.c_lflag & ECHO);
  run.Type("zz\n");
  EXPECT_EQ(ExitCode(run.Wait()), 0) << run.screen;
  std::string piped;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) piped.append(buf, n);
  close(p[0]);
  // With a pty the machine's terminal carries all output; the tool writes it to its stdout.
  EXPECT_NE(piped.find("out zz"), std::string::npos) << piped;
  json s = OnlyStart();
  EXPECT_EQ(s["term"], "xterm-256color");
  EXPECT_EQ(s["size"][0], 100);  // the size of descriptor 2
  EXPECT_TRUE(s["meta"]["PtyStdin"]);
  EXPECT_FALSE(s["meta"]["PtyStdout"]);
  EXPECT_TRUE(s["meta"]["PtyStderr"]);
}

TEST_F(SessionTest, BareRunStartsALoginShell) {
  PtyRun run(Argv({}));
  ASSERT_TRUE(run.ReadUntil("", 1s));
  run.Type("echo $0 done; exit 6\r");
  int st = run.Wait();
  EXPECT_EQ(ExitCode(st), 6) << run.screen;
  json s = OnlyStart();
  EXPECT_TRUE(s["command"].is_null());
  EXPECT_FALSE(s["meta"]["RawCommand"]);
  ASSERT_EQ(s["argv"].size(), 2u);
  EXPECT_EQ(s["argv"][1], "-l");
}

TEST_F(SessionTest, OwnFaultTakesItsDefaultActionAfterTheTerminalIsRestored) {
  PtyRun run(Argv({"--fault-after-ms", "1500", "--", "sh", "-c", "echo ready; exec sleep 30"}), [] {
    struct rlimit none {};
    setrlimit(RLIMIT_CORE, &none);  // no core file of the test's fault
  });
  ASSERT_TRUE(run.ReadUntil("ready")) << run.screen;
  EXPECT_FALSE(run.Modes().c_lflag & ICANON);  // raw while the session runs
  int st = run.Wait();
  ASSERT_TRUE(WIFSIGNALED(st)) << "status " << st << ": the fault was caught, not taken";
  EXPECT_EQ(WTERMSIG(st), SIGILL);
  struct termios after = run.Modes();
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
  EXPECT_TRUE(server_->Events("signal").empty());  // not forwarded
}

TEST_F(SessionTest, ClosedOutputEndsTheSession) {
  // tams yes | head -1: the reader goes away; the tool ends instead of copying forever.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 2);
    Exec(Argv({"--", "yes"}));
  }
  close(p[1]);
  char buf[64];
  EXPECT_GT(read(p[0], buf, sizeof buf), 0);
  close(p[0]);
  int status = -1;
  for (auto end = Clock::now() + Scaled(10s); Clock::now() < end;
       std::this_thread::sleep_for(20ms)) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << "the driver kept running after its output was closed";
  }
  EXPECT_EQ(ExitCode(status), 141);
}

// --- Output streams, byte-exact ---------------------------------------------------------------

// SHA-256 of a byte stream, in hex as sha256sum prints it.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const char* data, size_t n) {
    EVP_DigestUpdate(ctx_, data, n);
    bytes_ += n;
  }
  std::string Hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_, md, &len);
    std::string hex;
    char b[3];
    for (unsigned int i = 0; i < len; ++i) {
      snprintf(b, sizeof b, "%02x", md[i]);
      hex += b;
    }
    return hex;
  }
  size_t bytes() const { return bytes_; }

 private:
  EVP_MD_CTX* ctx_;
  size_t bytes_ = 0;
};

// The digest of what testdata/streams.py writes for `stream` ("out" or "err") alone.
std::string ExpectedDigest(const std::string& stream, size_t size) {
  std::string cmd =
      std::string("/usr/bin/python3 ") + STREAMS_PY + " " + stream + " " + std::to_string(size);
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return "popen failed";
  Sha256 sha;
  std::vector<char> buf(1 << 20);
  for (size_t n; (n = fread(buf.data(), 1, buf.size(), f)) > 0;) sha.Update(buf.data(), n);
  if (pclose(f) != 0) return "generator failed";
  return sha.bytes() == size ? sha.Hex() : "generator wrote " + std::to_string(sha.bytes());
}

struct StreamsResult {
  int status = -1;  // the wait status; -1 when the driver did not end in time
  size_t out_bytes = 0, err_bytes = 0;
  std::string out_sha, err_sha;
  std::string err_tail;  // the last bytes of standard error, for the driver's own messages
};

// Runs the driver with standard output and error on pipes, read to their end and hashed. A slow
// reader takes at most 4 KiB at a time and pauses 200 us after each read, so that the session
// must hold back the output instead of buffering it or dropping it.
StreamsResult RunStreams(const std::vector<std::string>& argv, bool slow,
                         std::chrono::seconds limit) {
  StreamsResult r;
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
    Exec(argv);
  }
  close(out[1]);
  close(err[1]);
  Sha256 sha[2];
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::vector<char> buf(slow ? 4096 : 1 << 20);
  const auto end = Clock::now() + limit;
  for (int open_fds = 2; open_fds > 0 && Clock::now() < end;) {
    if (poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      sha[i].Update(buf.data(), n);
      if (i == 1) {
        r.err_tail.append(buf.data(), n);
        if (r.err_tail.size() > 512) r.err_tail.erase(0, r.err_tail.size() - 512);
      }
      if (slow) std::this_thread::sleep_for(200us);
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  for (;;) {
    if (waitpid(pid, &r.status, WNOHANG) == pid) break;
    if (Clock::now() >= end) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      r.status = -1;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  r.out_bytes = sha[0].bytes();
  r.err_bytes = sha[1].bytes();
  r.out_sha = sha[0].Hex();
  r.err_sha = sha[1].Hex();
  return r;
}

constexpr size_t kKiB = 1024, kMiB = 1024 * 1024;

struct StreamCase {
  const char* name;
  size_t out, err;
  bool slow = false;
};

// Sizes around the 16 KiB pieces in which the server's side of a session moves data, and a few
// large ones: every byte of both streams, interleaved, arrives in order and the status is 0.
const StreamCase kSmallStreams[] = {
    {"nothing", 0, 0},
    {"1 byte each", 1, 1},
    {"16 KiB - 1 and 16 KiB + 1", 16 * kKiB - 1, 16 * kKiB + 1},
    {"16 KiB each", 16 * kKiB, 16 * kKiB},
    {"16 KiB + 1 and 16 KiB - 1", 16 * kKiB + 1, 16 * kKiB - 1},
    {"stdout alone, 16 KiB", 16 * kKiB, 0},
    {"stderr alone, 16 KiB + 1", 0, 16 * kKiB + 1},
    {"1 MiB and 1 MiB / 3", kMiB, kMiB / 3},
    {"16 MiB and 1 MiB", 16 * kMiB, kMiB},
    {"slow reader: 16 KiB + 1 each", 16 * kKiB + 1, 16 * kKiB + 1, true},
    {"slow reader: 1 MiB and 1 MiB", kMiB, kMiB, true},
};
// 1 GiB passes asyncssh's re-exchange of keys (after 1 GiB); sshd's runs at every 64 MiB here.
const StreamCase kLargeStreams[] = {
    {"64 MiB and 64 KiB", 64 * kMiB, 64 * kKiB},
    {"256 MiB and 4 MiB", 256 * kMiB, 4 * kMiB},
    {"1 GiB and 16 MiB", 1024 * kMiB, 16 * kMiB},
};

// Runs every case through `argv_for` (the driver's arguments for "streams.py emit OUT ERR").
void CheckStreams(const std::vector<StreamCase>& cases,
                  const std::function<std::vector<std::string>(size_t, size_t)>& argv_for,
                  const std::function<std::string()>& server_log) {
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    StreamsResult r = RunStreams(argv_for(c.out, c.err), c.slow, 240s);
    ASSERT_EQ(ExitCode(r.status), 0) << r.err_tail << "\n" << server_log();
    EXPECT_EQ(r.out_bytes, c.out);
    EXPECT_EQ(r.err_bytes, c.err);
    EXPECT_EQ(r.out_sha, ExpectedDigest("out", c.out));
    EXPECT_EQ(r.err_sha, ExpectedDigest("err", c.err));
  }
}

std::vector<std::string> EmitArgs(size_t out, size_t err) {
  return {"/usr/bin/python3", STREAMS_PY, "emit", std::to_string(out), std::to_string(err)};
}

TEST_F(SessionTest, OutputStreamsArriveWhole) {
  CheckStreams(
      {std::begin(kSmallStreams), std::end(kSmallStreams)},
      [&](size_t out, size_t err) {
        std::vector<std::string> a = {"--"};
        for (std::string& s : EmitArgs(out, err)) a.push_back(std::move(s));
        return Argv(a);
      },
      [&] { return server_->Log(); });
}

TEST_F(SessionTest, LargeOutputStreamsArriveWhole) {
  CheckStreams(
      {std::begin(kLargeStreams), std::end(kLargeStreams)},
      [&](size_t out, size_t err) {
        std::vector<std::string> a = {"--"};
        for (std::string& s : EmitArgs(out, err)) a.push_back(std::move(s));
        return Argv(a);
      },
      [&] { return server_->Log(); });
}

// OpenSSH's sshd in inetd mode, one per connection to a unix socket of the test's own. The tool's
// sessions authenticate with "none", which sshd grants to an account with an empty password: the
// server runs in a mount namespace of its own where /etc/passwd and /etc/shadow are copies that
// add such an account, "tams@default" (uid 0, as the test). Nothing outside that namespace sees
// the account, and only the test's socket reaches the server.
class OpenSshd {
 public:
  explicit OpenSshd(const std::string& dir)
      : dir_(dir), socket_(dir + "/sshd.sock"), log_(dir + "/sshd.log") {}
  ~OpenSshd() { Stop(); }

  // An empty string when it runs, else why it cannot run here.
  std::string Start() {
    if (geteuid() != 0) return "sshd needs root";
    if (access("/usr/sbin/sshd", X_OK) != 0) return "openssh-server is not installed";
    if (system(("ssh-keygen -q -t ed25519 -N '' -f " + dir_ + "/hostkey").c_str()) != 0) {
      return "ssh-keygen failed";
    }
    mkdir("/run/sshd", 0755);  // sshd's privilege separation directory
    std::ofstream(dir_ + "/sshd.conf")
        << "HostKey " << dir_ << "/hostkey\n"
        << "PidFile none\nUsePAM no\nPermitRootLogin yes\nPermitEmptyPasswords yes\n"
        << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
        << "PubkeyAuthentication no\nAcceptEnv *\nRekeyLimit 64M\nLogLevel VERBOSE\n";
    for (const char* f : {"passwd", "shadow"}) {
      std::ifstream in(std::string("/etc/") + f);
      if (!in) return std::string("no /etc/") + f;
      std::stringstream copy;
      copy << in.rdbuf();
      copy << (std::string(f) == "passwd" ? "tams@default:x:0:0::/root:/bin/sh\n"
                                          : "tams@default::19000:0:99999:7:::\n");
      std::ofstream(dir_ + "/" + f) << copy.str();
    }
    chmod((dir_ + "/shadow").c_str(), 0600);
    listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_.get(), 16) != 0) {
      return std::string("listen: ") + strerror(errno);
    }
    acceptor_ = std::thread([this] { Accept(); });
    return "";
  }
  void Stop() {
    if (!acceptor_.joinable()) return;
    shutdown(listen_.get(), SHUT_RDWR);
    acceptor_.join();
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    children_.clear();
  }
  const std::string& socket() const { return socket_; }
  std::string Log() const {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  struct Fd {
    int fd = -1;
    ~Fd() { reset(-1); }
    void reset(int f) {
      if (fd >= 0) close(fd);
      fd = f;
    }
    int get() const { return fd; }
  };

  void Accept() {
    const std::string passwd = dir_ + "/passwd", shadow = dir_ + "/shadow";
    const std::string conf = dir_ + "/sshd.conf";
    for (;;) {
      int conn = accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      pid_t pid = fork();
      if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
            mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            mount(shadow.c_str(), "/etc/shadow", nullptr, MS_BIND, nullptr) != 0) {
          _exit(126);
        }
        dup2(conn, 0);
        dup2(conn, 1);
        dup2(log, 2);
        execl("/usr/sbin/sshd", "sshd", "-i", "-e", "-f", conf.c_str(), nullptr);
        _exit(127);
      }
      close(conn);
      close(log);
      if (pid > 0) children_.push_back(pid);
    }
  }

  std::string dir_, socket_, log_;
  Fd listen_;
  std::thread acceptor_;
  std::vector<pid_t> children_;  // the acceptor's alone until it is joined
};

class OpenSshdStreamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDirPath();
    ASSERT_FALSE(dir_.empty());
    sshd_ = std::make_unique<OpenSshd>(dir_);
    if (std::string why = sshd_->Start(); !why.empty()) GTEST_SKIP() << why;
  }
  void TearDown() override {
    sshd_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // The emit command as a shell line (sshd runs every command through the user's shell).
  std::vector<std::string> Argv(size_t out, size_t err) {
    std::string line;
    for (const std::string& a : EmitArgs(out, err)) line += (line.empty() ? "" : " ") + a;
    return DriverArgv(sshd_->socket(), {"-u", "tams", "-s", "--", line});
  }
  void Check(const StreamCase* begin, const StreamCase* end) {
    CheckStreams(
        {begin, end}, [&](size_t out, size_t err) { return Argv(out, err); },
        [&] { return sshd_->Log(); });
  }

  std::string dir_;
  std::unique_ptr<OpenSshd> sshd_;
};

TEST_F(OpenSshdStreamsTest, OutputStreamsArriveWhole) {
  Check(std::begin(kSmallStreams), std::end(kSmallStreams));
}

TEST_F(OpenSshdStreamsTest, LargeOutputStreamsArriveWhole) {
  Check(std::begin(kLargeStreams), std::end(kLargeStreams));
}

}  // namespace
