// The framework against libssh's client over socket pairs: authentication, the session
// request table, signal buffering, window changes and exit statuses.
#include "vodu/ssh/server.h"

#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "base/clock.h"
#include "base/fd.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "vodu/ssh/pair_test_util.h"

namespace vodu::ssh {
namespace {

using namespace std::chrono_literals;

// Makes a new Ed25519 key on each call. The null passphrase leaves the export unencrypted, the
// only form `AddHostKeyPEM` takes, and the text is copied before libssh's buffer is freed.
std::string GenerateKeyPEM() {
  ssh_key key = nullptr;
  char* pem = nullptr;
  EXPECT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key), SSH_OK);
  EXPECT_EQ(ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &pem), SSH_OK);
  std::string s = pem;
  ssh_string_free_char(pem);
  ssh_key_free(key);
  return s;
}

// Runs `Serve` on a thread of its own while the test body drives libssh clients over socket pairs.
// A test changes the settings of `srv_` before `Start`, because they must not change while `Serve`
// runs.
class ServerTest : public ::testing::Test {
 protected:
  // A failed assertion here leaves `Start` but not the calling test, so `serving_` may stay
  // without a thread; `TearDown` allows for that.
  void Start() {
    ASSERT_TRUE(srv_.AddHostKeyPEM(GenerateKeyPEM()));
    serving_ = std::thread([this] { served_ = srv_.Serve(ln_); });
  }
  // Clients go first, then `Close` makes `Serve` return so that the join can finish. A thread
  // still joinable at destruction would terminate the process; `joinable` is false when `Start`
  // never ran or the test joined by itself.
  void TearDown() override {
    for (ssh_session s : clients_) {
      ssh_disconnect(s);
      ssh_free(s);
    }
    (void)srv_.Close();
    if (serving_.joinable()) serving_.join();
  }
  // Gives a client that has finished the handshake but has not authenticated; each test picks its
  // own method. The session stays owned by the fixture, so tests free channels but not sessions.
  ssh_session Connect() {
    base::UniqueFd fd = ln_->Connect();
    ssh_session s = ssh_new();
    int strict = 0;
    bool no = false;
    socket_t raw = fd.release();  // the client session owns it
    ssh_options_set(s, SSH_OPTIONS_FD, &raw);
    // With a descriptor set, libssh opens no connection itself, so the host is just a label.
    ssh_options_set(s, SSH_OPTIONS_HOST, "pair");
    ssh_options_set(s, SSH_OPTIONS_USER, "alice");
    // The host key is new in each test and cannot be known beforehand. These options, set before
    // `ssh_connect`, also keep the machine's own ssh configuration and known hosts from changing
    // the outcome.
    ssh_options_set(s, SSH_OPTIONS_STRICTHOSTKEYCHECK, &strict);
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
    // Listed before the handshake, so `TearDown` frees the session even when `ssh_connect` fails.
    clients_.push_back(s);
    EXPECT_EQ(ssh_connect(s), SSH_OK) << ssh_get_error(s);
    return s;
  }
  // Returns all that was read, including bytes after the marker, or what there is after a read
  // error or 100 reads of up to 100 ms each. Comparing the result with one exact line works only
  // if the handler sends nothing more until the client has answered.
  static std::string ReadUntil(ssh_channel ch, const std::string& marker) {
    std::string out;
    char buf[1024];
    for (int i = 0; i < 100 && out.find(marker) == std::string::npos; ++i) {
      int n = ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 100);
      if (n < 0) break;
      out.append(buf, size_t(std::max(n, 0)));
    }
    return out;
  }

  Server srv_;
  std::shared_ptr<PairListener> ln_ = std::make_shared<PairListener>();
  std::thread serving_;
  // Written by the serving thread, so it may be read only after `serving_` has been joined.
  base::Status served_ = base::Ok();
  std::vector<ssh_session> clients_;
};

// The session channel is opened on the same connection after both forwarding requests were
// refused, so this also shows that a refusal does not end the connection.
TEST_F(ServerTest, WithoutAuthenticationHandlersNoneIsAdmittedAndTheVersionIsOurs) {
  srv_.Version = "TamsTest";
  Start();
  ssh_session c = Connect();
  EXPECT_STREQ(ssh_get_serverbanner(c), "SSH-2.0-TamsTest");
  EXPECT_EQ(ssh_userauth_none(c, nullptr), SSH_AUTH_SUCCESS);
  // Only session channels, no global requests, no subsystems.
  ssh_channel fwd = ssh_channel_new(c);
  EXPECT_NE(ssh_channel_open_forward(fwd, "192.0.2.1", 80, "127.0.0.1", 5000), SSH_OK);
  ssh_channel_free(fwd);
  int bound = 0;
  EXPECT_NE(ssh_channel_listen_forward(c, "127.0.0.1", 8080, &bound), SSH_OK);
  ssh_channel ch = ssh_channel_new(c);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  EXPECT_NE(ssh_channel_request_subsystem(ch, "sftp"), SSH_OK);
  ssh_channel_free(ch);
}

TEST_F(ServerTest, PublicKeysAreAskedOfTheHandler) {
  ssh_key good = nullptr, bad = nullptr;
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &good), SSH_OK);
  ASSERT_EQ(ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &bad), SSH_OK);
  char* b64 = nullptr;
  ASSERT_EQ(ssh_pki_export_pubkey_base64(good, &b64), SSH_OK);
  // The export holds only the base64 part, so the type is put in front to match the form in which
  // the server hands keys to `PublicKeyHandler`.
  const std::string allowed = std::string("ssh-ed25519 ") + b64;
  ssh_string_free_char(b64);
  std::string seen_user;
  srv_.PublicKeyHandler = [&](const Context& ctx, const std::string& key) {
    seen_user = ctx.User();
    return key == allowed;
  };
  // Reports through the channel whether the context kept the accepted key; returning afterwards
  // makes the framework send `Exit(0)`.
  srv_.Handler = [&](std::shared_ptr<Session> s) {
    (void)s->Write(s->Context().PublicKey() == allowed ? "key\n" : "other\n");
  };
  Start();
  ssh_session c1 = Connect();
  // Setting `PublicKeyHandler` turns "none" off, whereas the same call succeeds in the test
  // without a handler.
  EXPECT_EQ(ssh_userauth_none(c1, nullptr), SSH_AUTH_DENIED);
  EXPECT_EQ(ssh_userauth_publickey(c1, nullptr, bad), SSH_AUTH_DENIED);
  ssh_session c2 = Connect();
  ASSERT_EQ(ssh_userauth_publickey(c2, nullptr, good), SSH_AUTH_SUCCESS);
  EXPECT_EQ(seen_user, "alice");
  ssh_channel ch = ssh_channel_new(c2);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch, "x"), SSH_OK);
  EXPECT_EQ(ReadUntil(ch, "\n"), "key\n");
  ssh_channel_free(ch);
  ssh_key_free(good);
  ssh_key_free(bad);
}

// Handler and client move in lockstep: each line the handler writes is awaited before the client
// sends what the next step needs. A change to one side's order needs the same change on the other,
// or both wait for each other.
TEST_F(ServerTest, SessionRequestsSignalsWindowsAndExit) {
  // Shared with the handler's task, which may still be inside its last Send when the test ends.
  auto results = std::make_shared<base::Queue<std::string>>(8);
  srv_.Handler = [results](std::shared_ptr<Session> s) {
    PtyResult pty = s->Pty();
    std::string env;
    for (const std::string& e : s->Environ()) env += e + ";";
    // The size from the pty request itself is the first entry of the window queue, so this
    // receives 80x24 without any window change.
    auto w0 = pty.winch->Receive();
    (void)s->Write("cmd=" + s->RawCommand() + " env=" + env + " term=" + pty.pty.Term +
                   " size=" + std::to_string(w0->Width) + "x" + std::to_string(w0->Height) +
                   " agent=" + (s->Context().AgentForwardingRequested() ? "yes" : "no") + "\n");
    auto w1 = pty.winch->Receive();  // the zero-row change never arrives
    (void)s->Write("winch=" + std::to_string(w1->Width) + "x" + std::to_string(w1->Height) + "\n");
    char buf[16];
    (void)s->Read(buf, 3);  // "go\n": every signal before it has been buffered
    // Holds more than the 128 signals the session can have buffered, so delivery does not have to
    // wait for the loop below.
    base::Queue<std::string> sigs(256);
    s->Signals(&sigs);
    int n = 0;
    std::string first, last;
    // Half a second without a signal counts as the end, since the queue is not closed while the
    // channel is open.
    while (auto r = sigs.ReceiveFor(500ms)) {
      if (n == 0) first = *r;
      last = *r;
      ++n;
    }
    // `sigs` is a local, so it is unregistered before it goes out of scope; once this call returns
    // nothing more is sent to it.
    s->Signals(nullptr);
    (void)s->Write("signals=" + std::to_string(n) + " " + first + ".." + last + "\n");
    (void)results->Send(s->Exit(-1) ? "exit ok" : "exit failed");
    auto again = s->Exit(0);
    (void)results->Send(!again && again.error().Is(kErrExitTwice) ? "second refused" : "second?");
  };
  Start();
  ssh_session c = Connect();
  ASSERT_EQ(ssh_userauth_none(c, nullptr), SSH_AUTH_SUCCESS);
  ssh_channel ch = ssh_channel_new(c);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  EXPECT_EQ(ssh_channel_request_env(ch, "LANG", "C"), SSH_OK);
  EXPECT_EQ(ssh_channel_request_pty_size(ch, "xterm-256color", 80, 24), SSH_OK);
  EXPECT_NE(ssh_channel_request_pty_size(ch, "vt100", 10, 10), SSH_OK);  // a second pty
  EXPECT_EQ(ssh_channel_request_auth_agent(ch), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch, "ls -l"), SSH_OK);
  EXPECT_NE(ssh_channel_request_env(ch, "LATE", "1"), SSH_OK);         // env after exec
  EXPECT_NE(ssh_channel_request_exec(ch, "again"), SSH_OK);            // a second exec
  EXPECT_NE(ssh_channel_request_pty_size(ch, "vt100", 5, 5), SSH_OK);  // pty after exec
  EXPECT_EQ(ReadUntil(ch, "\n"),
            "cmd=ls -l env=LANG=C; term=xterm-256color size=80x24 agent=yes\n");
  ssh_channel_change_pty_size(ch, 80, 0);
  ssh_channel_change_pty_size(ch, 100, 30);
  EXPECT_EQ(ReadUntil(ch, "\n"), "winch=100x30\n");
  // Of 130 signals the first 128 are kept: one INT and 127 USR1. The last two are dropped, which
  // gives the "signals=128 INT..USR1" expected below.
  for (int i = 0; i < 130; ++i) ssh_channel_request_send_signal(ch, i == 0 ? "INT" : "USR1");
  ASSERT_EQ(ssh_channel_write(ch, "go\n", 3), 3);
  EXPECT_EQ(ReadUntil(ch, "\n"), "signals=128 INT..USR1\n");
  for (int i = 0; i < 50 && ssh_channel_get_exit_status(ch) == -1; ++i) {
    char buf[64];
    ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 100);
  }
  EXPECT_EQ(static_cast<uint32_t>(ssh_channel_get_exit_status(ch)), 4294967295u);
  EXPECT_EQ(results->Receive(), "exit ok");
  EXPECT_EQ(results->Receive(), "second refused");
  ssh_channel_free(ch);
}

TEST_F(ServerTest, FloodsOfChannelsAndEnvironmentAreBounded) {
  Start();
  ssh_session c = Connect();
  ASSERT_EQ(ssh_userauth_none(c, nullptr), SSH_AUTH_SUCCESS);
  std::vector<ssh_channel> open;
  // Tries 12 channels; the last two exceed the limit of 10 and are freed at once, while the
  // connection goes on serving the others.
  for (size_t i = 0; i < kMaxSessionsPerConnection + 2; ++i) {
    ssh_channel ch = ssh_channel_new(c);
    if (ssh_channel_open_session(ch) != SSH_OK) {
      ssh_channel_free(ch);
      continue;
    }
    open.push_back(ch);
  }
  EXPECT_EQ(open.size(), kMaxSessionsPerConnection);
  const std::string value(1000, 'v');
  size_t accepted = 0;
  // 400 variables of about 1000 bytes make some 400,000 bytes, well beyond the limit of 262,144,
  // so some must be refused. No `exec` precedes them, as that alone would have them refused.
  for (int i = 0; i < 400; ++i) {
    if (ssh_channel_request_env(open[0], ("V" + std::to_string(i)).c_str(), value.c_str()) ==
        SSH_OK) {
      ++accepted;
    }
  }
  EXPECT_LT(accepted, 400u);
  // Name and value take at most 1004 bytes; counting 1010 leaves a little room for overhead, so at
  // least 262144 / 1010 = 259 requests must fit.
  EXPECT_GE(accepted, kMaxEnvBytes / 1010);
  for (ssh_channel ch : open) ssh_channel_free(ch);
}

// Input the session had no room for stays with libssh; the client's end of input, which may
// arrive meanwhile, is the end only once that input has been read too.
TEST_F(ServerTest, InputHeldBackBeforeTheClientsEofIsReadWhole) {
  // 768 KiB against a buffer of 256 KiB, so most of the input has to wait outside the session's
  // buffer while the handler sleeps.
  constexpr size_t kSent = 3 * kMaxSessionBuffer;
  srv_.Handler = [](std::shared_ptr<Session> s) {
    std::this_thread::sleep_for(500ms);  // the buffer fills, the rest is held, the EOF arrives
    std::vector<char> buf(4 * kMaxSessionBuffer);  // each read takes all the buffer holds
    size_t total = 0;
    for (;;) {
      auto n = s->Read(buf.data(), buf.size());
      if (!n || *n == 0) break;
      total += *n;
    }
    (void)s->Write(std::to_string(total) + "\n");
  };
  Start();
  ssh_session c = Connect();
  ASSERT_EQ(ssh_userauth_none(c, nullptr), SSH_AUTH_SUCCESS);
  ssh_channel ch = ssh_channel_new(c);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  ASSERT_EQ(ssh_channel_request_exec(ch, "count"), SSH_OK);
  const std::string data(kSent, 'x');
  ASSERT_EQ(ssh_channel_write(ch, data.data(), uint32_t(data.size())), int(data.size()));
  // Ends only the client's direction, so the handler can still write its total after reading the
  // end of input.
  ASSERT_EQ(ssh_channel_send_eof(ch), SSH_OK);
  EXPECT_EQ(ReadUntil(ch, "\n"), std::to_string(kSent) + "\n");
  ssh_channel_free(ch);
}

// The refused shell must leave the channel usable: the `exec` after it is accepted, and a count of
// exactly one run shows that only the `exec` reached the handler.
TEST_F(ServerTest, RefusedShellRunsNoHandlerAndCloseEndsServe) {
  std::atomic<int> runs{0};
  srv_.Handler = [&](std::shared_ptr<Session>) { ++runs; };
  srv_.SessionRequestCallback = [](Session&, std::string_view req) { return req != "shell"; };
  Start();
  ssh_session c = Connect();
  ASSERT_EQ(ssh_userauth_none(c, nullptr), SSH_AUTH_SUCCESS);
  ssh_channel ch = ssh_channel_new(c);
  ASSERT_EQ(ssh_channel_open_session(ch), SSH_OK);
  EXPECT_NE(ssh_channel_request_shell(ch), SSH_OK);
  EXPECT_EQ(ssh_channel_request_exec(ch, "true"), SSH_OK);
  // Each read also lets libssh process incoming packets, among them the exit status, which reads
  // as -1 until it arrives. The wait ends after about 5 s.
  for (int i = 0; i < 50 && ssh_channel_get_exit_status(ch) == -1; ++i) {
    char buf[64];
    ssh_channel_read_timeout(ch, buf, sizeof buf, 0, 100);
  }
  EXPECT_EQ(ssh_channel_get_exit_status(ch), 0);  // the framework's Exit(0) after the handler
  EXPECT_EQ(runs.load(), 1);
  ssh_channel_free(ch);
  ASSERT_TRUE(srv_.Close());
  // Joined here so that `served_` can be read; `TearDown` then finds nothing to join, and its
  // second `Close` is harmless because `Close` is idempotent.
  serving_.join();
  ASSERT_FALSE(served_);
  EXPECT_TRUE(served_.error().Is(kErrServerClosed));
}

// Accept outcomes from a script; the fake clock's time of each call.
class FlakyListener final : public base::http::Listener {
 public:
  FlakyListener(base::Clock* clock, std::vector<base::ErrorKind> script)
      : clock_(clock), script_(std::move(script)) {}
  // In the script `kUnknown` stands for a successful accept and other kinds are returned as
  // errors. Past the end of the script each call gives `kClosed`, which is not temporary, so
  // `Serve` cannot loop forever.
  base::Result<std::unique_ptr<base::http::Stream>> Accept() override {
    base::MutexLock lock(&mu_);
    calls_.push_back(clock_->Now());
    size_t i = calls_.size() - 1;
    base::ErrorKind k = i < script_.size() ? script_[i] : base::ErrorKind::kClosed;
    if (k != base::ErrorKind::kUnknown) return base::Error(k, "scripted accept failure");
    int sp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    base::UniqueFd peer(sp[0]);  // closed at once: the handshake fails
    return std::unique_ptr<base::http::Stream>(new FdStream(base::UniqueFd(sp[1])));
  }
  // `Accept` never blocks, so there is no waiting call to wake.
  void Close() override {}
  std::string Address() const override { return "flaky"; }
  // Returns a copy under the lock, because the test polls it while the serving thread still
  // appends.
  std::vector<base::TimePoint> calls() const {
    base::MutexLock lock(&mu_);
    return calls_;
  }

 private:
  base::Clock* const clock_;
  const std::vector<base::ErrorKind> script_;
  mutable base::Mutex mu_;
  std::vector<base::TimePoint> calls_ TAMS_GUARDED_BY(mu_);
};

TEST(ServerBackoffTest, TemporaryAcceptFailuresDoubleTheDelayAcrossASuccess) {
  using K = base::ErrorKind;
  base::FakeClock clock;
  // Three temporary failures, one connection, one more temporary failure, then a hard one.
  auto ln = std::make_shared<FlakyListener>(
      &clock, std::vector<K>{K::kUnavailable, K::kUnavailable, K::kUnavailable, K::kUnknown,
                             K::kUnavailable, K::kClosed});
  Server srv;
  srv.Clock = &clock;
  ASSERT_TRUE(srv.AddHostKeyPEM(GenerateKeyPEM()));
  base::Status served = base::Ok();
  std::thread t([&] { served = srv.Serve(ln); });
  // Fake time moves 1 ms at a time and only when something waits on the clock, so the server's own
  // running time adds nothing to the gaps. Six calls use up the script.
  while (ln->calls().size() < 6) {
    if (clock.AwaitWaiters(1, 50ms)) clock.Advance(1ms);
  }
  t.join();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().Is(base::ErrorKind::kClosed));
  auto c = ln->calls();
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < c.size(); ++i) {
    gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(c[i] - c[i - 1]).count());
  }
  // The delay doubles from 5 to 20 ms, the successful accept is followed by the next call at once,
  // and the fourth failure waits 40 ms because success does not reset the delay.
  EXPECT_EQ(gaps, (std::vector<int64_t>{5, 10, 20, 0, 40}));
}

}  // namespace
}  // namespace vodu::ssh
