// File: vodu/vnet/services/hcontrol/gob/gopeer/gopeer.h
//
// Test code only: Go peer programs (standard library only) built at test time with Debian's
// `go`, offline, and run as child processes with pipes on their standard streams.
//
//   auto exe = BuildGo(TAMS_GOPEER_DIR "/gobpeer.go", "gobpeer");
//   if (!exe) GTEST_SKIP() << exe.error().message();     // no `go` here
//   TAMS_ASSIGN_OR_RETURN(std::string out, RunFilter({*exe, "reencode"}, stream));
//
// Builds go to TAMS_GO_BUILD_DIR (the build tree) with GOCACHE and GOPATH beneath it, GOPROXY off
// and cgo off, so nothing is fetched and no C compiler is needed.
#ifndef TAMS_VODU_VNET_SERVICES_HCONTROL_GOB_GOPEER_GOPEER_H_
#define TAMS_VODU_VNET_SERVICES_HCONTROL_GOB_GOPEER_GOPEER_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

extern char** environ;

namespace vodu::vnet::services::hcsrv::gopeer {

// A running child with pipes to its standard input and output (standard error is inherited).
class Child {
 public:
  static base::Result<Child> Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return base::Error::FromErrno(errno, "pipe");
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return base::Error::FromErrno(errno, "pipe");
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      close(in[1]);
      close(out[0]);
      return base::Error::FromErrno(rc, "start " + argv[0]);
    }
    Child c;
    c.pid_ = pid;
    c.in_ = in[1];
    c.out_ = out[0];
    return c;
  }
  Child() = default;
  Child(Child&& o) noexcept { *this = std::move(o); }
  Child& operator=(Child&& o) noexcept {
    std::swap(pid_, o.pid_);
    std::swap(in_, o.in_);
    std::swap(out_, o.out_);
    return *this;
  }
  ~Child() {
    CloseInput();
    if (out_ >= 0) close(out_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      (void)Wait();
    }
  }
  int in() const { return in_; }
  int out() const { return out_; }
  void CloseInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  // One line of the child's output (without the newline); "" at its end.
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::string ReadAll() {
    std::string s;
    char buf[65536];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }
  // The exit status (128 + signal for a death by signal).
  int Wait() {
    int st = 0;
    if (pid_ <= 0) return -1;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// Feeds `input` to the program and returns what it printed; an error when it fails.
inline base::Result<std::string> RunFilter(const std::vector<std::string>& argv,
                                           const std::string& input) {
  TAMS_ASSIGN_OR_RETURN(Child c, Child::Start(argv));
  std::thread writer([&c, &input] {
    size_t at = 0;
    while (at < input.size()) {
      ssize_t n = write(c.in(), input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    c.CloseInput();
  });
  std::string out = c.ReadAll();
  writer.join();
  int status = c.Wait();
  if (status != 0) {
    return base::Error(base::ErrorKind::kUnknown,
                       argv[0] + " exited with status " + std::to_string(status));
  }
  return out;
}

// Builds `src` into TAMS_GO_BUILD_DIR/`name`. kUnavailable when no `go` is installed.
inline base::Result<std::string> BuildGo(const std::string& src, const std::string& name) {
  if (system("command -v go >/dev/null 2>&1") != 0) {
    return base::Error(base::ErrorKind::kUnavailable,
                       "go is not installed (Debian's golang-go; scripts/deps test)");
  }
  const std::string dir = TAMS_GO_BUILD_DIR;
  const std::string exe = dir + "/" + name;
  const std::string cmd = "cd " + dir + " && env GOCACHE=" + dir + "/gocache GOPATH=" + dir +
                          "/gopath GOPROXY=off GOFLAGS= GO111MODULE=off CGO_ENABLED=0 "
                          "nice -n 19 go build -o " +
                          exe + " " + src + " 2>&1";
  if (system(("mkdir -p " + dir).c_str()) != 0 || system(cmd.c_str()) != 0) {
    return base::Error(base::ErrorKind::kUnknown, "go build " + src + " failed");
  }
  return exe;
}

}  // namespace vodu::vnet::services::hcsrv::gopeer

#endif  // TAMS_VODU_VNET_SERVICES_HCONTROL_GOB_GOPEER_GOPEER_H_
