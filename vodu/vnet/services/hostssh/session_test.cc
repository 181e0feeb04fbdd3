// One host SSH session at a time through the framework over a socket pair, with libssh's client:
// the process's environment, terminal, streams and signals, without a network namespace.
#include <gtest/gtest.h>
#include <libssh/libssh.h>

#include <sstream>
#include <string>
#include <thread>

#include "base/log.h"
#include "vodu/ssh/pair_test_util.h"
#include "vodu/ssh/server.h"
#include "vodu/testutil/testutil.h"
#include "vodu/userutil/userutil.h"
#include "vodu/vnet/services/hostssh/hostssh.h"
#include "vodu/vnet/services/hostssh/keys.h"

namespace vodu::vnet::services::hostssh {
namespace {

// What one command left behind. The field order lets the case table write {"o\n", "e\n", 7} as
// output, errors and exit status.
struct Result {
  std::string out, err;
  uint32_t status = 0;
};

// "-" and the base name of the user's login shell.
std::string LoginArgv0() {
  auto shell = userutil::GetShell();
  std::string s = shell ? *shell : "";
  // For "/bin/bash" rfind gives 4 and the rest is "bash", so the result is "-bash". Without a
  // slash, npos + 1 wraps to 0 and the whole string is kept; without a known shell only "-"
  // remains.
  return "-" + s.substr(s.rfind('/') + 1);
}

// Serves HandleSession on a background thread for the length of one test, with HOME pointing at a
// fresh directory.
class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : home_env_("HOME", home_.path()) {
    auto pem = EnsureHostKey(home_.path());
    EXPECT_TRUE(pem) << pem.error().message();
    EXPECT_TRUE(srv_.AddHostKeyPEM(*pem));
    srv_.Handler = &HandleSession;
    // The host key and the handler are set before this line because the new thread reads srv_ from
    // here on.
    serving_ = std::thread([this] { (void)srv_.Serve(ln_); });
  }
  ~SessionTest() override {
    (void)srv_.Close();
    // Close makes Serve return, so the join ends. Destroying a thread that is still joinable would
    // terminate the program, and the thread uses srv_ and ln_ until it is done.
    serving_.join();
  }

  // Runs `cmd`; `before` and `after` send requests before and right after the exec.
  Result Exec(const std::string& cmd, const std::function<void(ssh_channel)>& before,
              const std::function<void(ssh_channel)>& after = nullptr) {
    base::UniqueFd fd = ln_->Connect();
    ssh_session s = ssh_new();
    // release() gives up ownership, so that `fd` does not close the descriptor under libssh when
    // it goes out of scope.
    socket_t raw = fd.release();
    int strict = 0;
    bool no = false;
    ssh_options_set(s, SSH_OPTIONS_FD, &raw);
    // With a descriptor set, libssh neither resolves nor dials the host; the name is only a label.
    ssh_options_set(s, SSH_OPTIONS_HOST, "pair");
    ssh_options_set(s, SSH_OPTIONS_USER, "bob");
    ssh_options_set(s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &strict);
    // Keeps libssh from reading the ssh configuration of whoever runs the test.
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    Result r;
    EXPECT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
    EXPECT_EQ(ssh_userauth_none(s, nullptr), SSH_AUTH_SUCCESS);
    ssh_channel ch = ssh_channel_new(s);
    EXPECT_EQ(ssh_channel_open_session(ch), SSH_OK);
    if (before) before(ch);
    EXPECT_EQ(ssh_channel_request_exec(ch, cmd.c_str()), SSH_OK);
    if (after) after(ch);
    ssh_channel_send_eof(ch);
    char buf[4096];
    // Reads both streams in turn, so neither can fill up unread while the other is awaited. Two
    // silent reads of 50 ms make a round of 100 ms, so 300 rounds bound the wait at about 30 s.
    for (int i = 0; i < 300 && !ssh_channel_is_eof(ch); ++i) {
      for (int is_err = 0; is_err < 2; ++is_err) {
        int n = ssh_channel_read_timeout(ch, buf, sizeof buf, is_err, 50);
        if (n > 0) (is_err ? r.err : r.out).append(buf, size_t(n));
      }
    }
    // Takes what is already buffered, without waiting, in case the loop above stopped at its
    // limit.
    for (int is_err = 0; is_err < 2; ++is_err) {
      int n;
      while ((n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, is_err)) > 0) {
        (is_err ? r.err : r.out).append(buf, size_t(n));
      }
    }
    // The exit status is a message of its own and may come after the end of the output. Reading
    // lets libssh process it; -1 means it has not come yet, and the wait ends after about 5 s.
    for (int i = 0; i < 100 && ssh_channel_get_exit_status(ch) == -1; ++i) {
      ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 50);
    }
    r.status = static_cast<uint32_t>(ssh_channel_get_exit_status(ch));
    ssh_channel_free(ch);
    ssh_disconnect(s);
    ssh_free(s);
    return r;
  }

  // The order of these members matters: home_env_ takes its value from home_ and is undone before
  // the directory goes, and ln_ exists before the constructor's body starts the thread.
  testutil::TempDir home_;
  testutil::ScopedEnv home_env_;
  ssh::Server srv_;
  std::shared_ptr<ssh::PairListener> ln_ = std::make_shared<ssh::PairListener>();
  std::thread serving_;
};

TEST_F(SessionTest, EnvironmentIsSortedWithoutTheMetadata) {
  Result r = Exec(R"(["/usr/bin/env"])", [](ssh_channel ch) {
    // ZZ is sent before AA, so a sorted result cannot come from the order of the requests. The
    // forged PWD has to lose to the home directory.
    ssh_channel_request_env(ch, "ZZ_FROM_CLIENT", "1");
    ssh_channel_request_env(ch, "__TAMS_CMETA", R"({"RawCommand":true})");
    ssh_channel_request_env(ch, "PWD", "/forged");
    ssh_channel_request_env(ch, "AA_FROM_CLIENT", "2");
  });
  EXPECT_EQ(r.status, 0u) << r.err;
  std::istringstream in(r.out);
  std::string line, prev;
  bool sorted = true;
  while (std::getline(in, line)) {
    if (line < prev) sorted = false;
    prev = line;
  }
  EXPECT_TRUE(sorted) << r.out;
  // The newline at the end of each wanted string pins the whole value; a longer path that merely
  // starts with the home directory would not match.
  for (const std::string& want :
       {std::string("AA_FROM_CLIENT=2\n"), std::string("ZZ_FROM_CLIENT=1\n"),
        "PWD=" + home_.path() + "\n", std::string("SSH_CONNECTION=::1 0 ::1 22\n")}) {
    EXPECT_NE(r.out.find(want), std::string::npos) << want << r.out;
  }
  EXPECT_EQ(r.out.find("__TAMS_CMETA"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("/forged"), std::string::npos) << r.out;
}

TEST_F(SessionTest, StreamsTerminalAndMetadataFlags) {
  // Rows whose standard output is a terminal expect "\r\n", since the terminal turns each newline
  // into that pair. Errors sent to a pipe keep the plain "\n".
  struct Case {
    const char* name;
    std::string cmd;
    std::string meta;  // empty: none sent
    bool pty;
    Result want;
  } cases[] = {
      {"no pty: output and errors apart",
       "echo o; echo e >&2; exit 7",
       "",
       false,
       {"o\n", "e\n", 7}},
      {"pty: TERM and size of the request",
       "echo $TERM; stty size",
       "",
       true,
       {"xterm\r\n33 90\r\n", "", 0}},
      {"pty for standard output only",
       "tty; echo e >&2",
       R"({"PtyStdout":true})",
       true,
       {"not a tty\r\n", "e\n", 0}},
      {"only the three standard streams are open",
       "ls /proc/self/fd | wc -l",
       "",
       true,
       {"4\r\n", "", 0}},  // 0, 1, 2 and the directory ls reads
      // The exit status waits for the output only a little: a background child that keeps the
      // pipe open does not hold the session for its 5 s.
      {"output of an exited process, not of its lingering child",
       "(sleep 5; echo late) & echo early",
       "",
       false,
       {"early\n", "", 0}},
      {"shell runs as a login shell", "echo $0", "", false, {LoginArgv0() + "\n", "", 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = Exec(c.cmd, [&](ssh_channel ch) {
      // Sent in each case, ahead of the terminal request, so the terminal row shows that "xterm"
      // wins over "vt100".
      ssh_channel_request_env(ch, "TERM", "vt100");
      if (!c.meta.empty()) ssh_channel_request_env(ch, "__TAMS_CMETA", c.meta.c_str());
      // The call takes columns before rows, while stty prints rows first: 90 and 33 come back as
      // "33 90".
      if (c.pty) ssh_channel_request_pty_size(ch, "xterm", 90, 33);
    });
    EXPECT_EQ(r.out, c.want.out);
    EXPECT_EQ(r.err, c.want.err);
    EXPECT_EQ(r.status, c.want.status);
  }
}

TEST_F(SessionTest, SignalsBeforeTheStartAndUnknownNames) {
  auto sink = std::make_shared<base::MemoryLogSink>();
  // The server runs in this process, so its messages reach the sink. The logger is shared by the
  // whole process and is set back below, before the checks.
  base::DefaultLogger().SetSink(sink);
  // TERM right after the exec request, before the process can have started: delivered once it
  // runs, so the 30 s sleep ends by the signal.
  Result r = Exec(
      R"(["/bin/sleep","30"])",
      [](ssh_channel ch) { ssh_channel_request_env(ch, "__TAMS_CMETA", R"({"rawcommand":true})"); },
      [](ssh_channel ch) {
        // The unknown name goes first: it must be logged and must not keep the TERM behind it from
        // being delivered.
        ssh_channel_request_send_signal(ch, "WINCH");
        ssh_channel_request_send_signal(ch, "TERM");
      });
  base::DefaultLogger().SetSink(base::StderrLogSink());
  // The status of a process ended by a signal is -1, which is 2^32 - 1 = 4294967295 unsigned. A
  // sleep that ran to its end would give 0.
  EXPECT_EQ(r.status, 4294967295u) << r.out << r.err;
  std::string log = sink->text();
  EXPECT_NE(log.find("SSH signal forward failed: unknown signal WINCH"), std::string::npos) << log;
}

}  // namespace
}  // namespace vodu::vnet::services::hostssh
