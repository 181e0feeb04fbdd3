/*
 * Runs PHClient against a scripted helper and checks the exact order of update, check, install and
 * symlink events, the error texts and how the dismissal count moves. The pkexec test puts a shell
 * script in pkexec's place and keeps the count in a real JSON file, so that new clients share
 * nothing but that file. The transport tests bind a real socket in a temporary folder and answer
 * on a second thread, which has to be joined before the next exchange. An empty answer queue in
 * the fake means success, so a test that needs a failure has to queue it.
 */
#include "privhelper/phclient/phclient.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "privhelper/phclient/phclient_fake.h"

namespace privhelper::phclient {
namespace {

namespace fs = std::filesystem;

// Runs a program to its end, as the callers' runners do.
base::Result<RunOutcome> RunForTest(const std::string& path, const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid < 0) return base::Error::FromErrno(errno, "fork");
  if (pid == 0) {
    // The strings behind argv belong to the caller and live until exec replaces the child. execv
    // wants non-const pointers, hence the casts, and a null entry to end the list.
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait before the child ends. Without the retry, status would still
  // be 0 and read as a successful exit.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Exit 126 comes back as 126, while a child killed by signal 9 gives 128 + 9 = 137. The output
  // stays empty because nothing here captures it.
  return RunOutcome{"", WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)};
}

std::string TempDir() {
  // mkdtemp writes the chosen name over the six X in place, so the template has to be a writable
  // string.
  std::string t = "/tmp/tams-phc-XXXXXX";
  EXPECT_NE(::mkdtemp(t.data()), nullptr);
  return t;
}

base::Status Err(const base::ErrorTag& t) { return base::Error(t); }

// Success becomes the empty string, so one expected string in a table covers both success and a
// particular error.
std::string Text(const base::Status& st) { return st ? "" : st.error().message(); }

// Each case runs one SymlinkEntry on a new client and compares the whole event list, so an extra
// prompt fails it as much as a wrong result. The client is expected to be ready in every case,
// failures included: the preparation is not repeated for the next request.
TEST(PHClientTest, Preparation) {
  struct Case {
    const char* name;
    std::vector<base::Status> answers;  // to update, then to the link
    bool installed;
    std::vector<base::Status> installs;
    std::string result;
    std::vector<std::string> events;
    bool ready, canceled;
    int64_t count_after;
  };
  const std::string link = "send symlink";
  // A helper that replaced itself or is newer still gets the link request. connectionInvalid leads
  // to the installed check: an installed helper ends with that error, a missing one goes on to the
  // installer. A bad signature stops before the link and without a check.
  const Case cases[] = {
      {"same version",
       {base::Ok(), base::Ok()},
       true,
       {},
       "",
       {"log symlink: a -> b", "send update", link},
       true,
       false,
       1},
      {"helper replaced itself",
       {Err(wire::kErrConnectionInterrupted), base::Ok()},
       true,
       {},
       "",
       {"log symlink: a -> b", "send update", "log updated privhelper", link},
       true,
       false,
       1},
      {"helper newer",
       {wire::DowngradeError("5", "4"), base::Ok()},
       true,
       {},
       "",
       {"log symlink: a -> b", "send update", link},
       true,
       false,
       1},
      {"not installed",
       {Err(wire::kErrConnectionInvalid), base::Ok()},
       false,
       {base::Ok()},
       "",
       {"log symlink: a -> b", "send update", "check", "log installing privhelper",
        "install Allow using admin to improve compatibility?", link},
       true,
       false,
       0},
      {"dismissed",
       {Err(wire::kErrConnectionInvalid)},
       false,
       {Err(kErrCanceled)},
       "canceled",
       {"log symlink: a -> b", "send update", "check", "log installing privhelper",
        "install Allow using admin to improve compatibility?"},
       true,
       true,
       1},
      {"dismissed again",
       {Err(wire::kErrConnectionInvalid)},
       false,
       {Err(kErrCanceled)},
       "canceledAndReachedMaxDismissCount",
       {"log symlink: a -> b", "send update", "check", "log installing privhelper",
        "install Allow using admin to improve compatibility?"},
       true,
       true,
       3},
      {"installed but unreachable",
       {Err(wire::kErrConnectionInvalid)},
       true,
       {},
       "connectionInvalid",
       {"log symlink: a -> b", "send update", "check"},
       true,
       false,
       1},
      {"bad signature",
       {Err(wire::kErrBadSignature)},
       true,
       {},
       "badSignature",
       {"log symlink: a -> b", "send update"},
       true,
       false,
       1},
      {"not authorised",
       {Err(wire::kErrConnectionInvalid)},
       false,
       {base::Error(base::ErrorKind::kPermissionDenied, "install privhelper: not authorized")},
       "install privhelper: not authorized",
       {"log symlink: a -> b", "send update", "check", "log installing privhelper",
        "install Allow using admin to improve compatibility?"},
       true,
       false,
       1},
      {"link refused",
       {base::Ok(), Err(wire::kErrPathNotAllowed)},
       true,
       {},
       "pathNotAllowed",
       {"log symlink: a -> b", "send update", link},
       true,
       false,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    f.answers.assign(c.answers.begin(), c.answers.end());
    f.installs.assign(c.installs.begin(), c.installs.end());
    f.installed = c.installed;
    // A successful install takes the count from 1 to 0. A dismissal takes 0 to 1, below
    // kMaxDismissCount (2), and stays canceled; from 2 it makes 3, and the text changes to
    // canceledAndReachedMaxDismissCount. The remaining cases keep their 1.
    f.count = std::string(c.name) == "dismissed again" ? 2
              : std::string(c.name) == "dismissed"     ? 0
                                                       : 1;
    PHClient client(f.Deps());
    base::Status st = client.SymlinkEntry("a", "b");
    EXPECT_EQ(Text(st), c.result);
    EXPECT_EQ(f.events, c.events);
    EXPECT_EQ(client.ready(), c.ready);
    EXPECT_EQ(client.canceled_install(), c.canceled);
    EXPECT_EQ(f.count, c.count_after);
  }
}

TEST(PHClientTest, LaterRequestsGoStraightToTheHelper) {
  Fake f;
  // The update of the first request spends this one answer. The second request finds the queue
  // empty and succeeds, which shows that a failed preparation does not block later requests.
  f.answers = {Err(wire::kErrBadSignature)};
  PHClient client(f.Deps());
  EXPECT_EQ(Text(client.SymlinkEntry("a", "b")), "badSignature");
  f.events.clear();
  EXPECT_TRUE(client.SymlinkEntry("a", "c"));
  EXPECT_EQ(f.events, (std::vector<std::string>{"log symlink: a -> c", "send symlink"}));
}

// A program outside /opt/tamsider/bin is one the installed helper would refuse: no prompt for
// it, one log line that says what needs the installed package; an installed helper is still
// asked (and answers for itself).
TEST(PHClientTest, AProgramTheHelperWouldRefuseNeverAsksForTheInstall) {
  struct Case {
    std::string self;
    bool installed;
    bool prompts;
  };
  // Paths have to match whole: vodu.old shares its beginning with a served path and still gets no
  // prompt. The last case has a helper installed, so its failure is the connection's own error
  // rather than notServed.
  for (const Case& c : {Case{"/work/tamsider/build/bin/vodu", false, false},
                        Case{"/opt/tamsider/bin/vodu", false, true},
                        Case{"/opt/tamsider/bin/tamsider", false, true},
                        Case{"/opt/tamsider/bin/vodu.old", false, false},
                        Case{"/work/tamsider/build/bin/vodu", true, false}}) {
    SCOPED_TRACE(c.self);
    Fake f;
    f.installed = c.installed;
    // No helper answers; after an installation, the new one does.
    f.answers = {Err(wire::kErrConnectionInvalid)};
    // An empty queue would make the fake answer success, so the cases without a prompt hold a
    // second failure for whatever the client sends next.
    if (!c.prompts) f.answers.push_back(Err(wire::kErrConnectionInvalid));
    PHClientDeps d = f.Deps();
    d.self_path = c.self;
    PHClient client(std::move(d));
    base::Status st = client.SymlinkEntry("a", "b");
    bool prompted = std::count(f.events.begin(), f.events.end(),
                               "install " + std::string(kDefaultInstallReason));
    EXPECT_EQ(prompted, c.prompts);
    if (c.prompts) {
      EXPECT_TRUE(st) << Text(st);
      continue;
    }
    ASSERT_FALSE(st);
    if (c.installed) {
      EXPECT_TRUE(st.error().Is(wire::kErrConnectionInvalid)) << Text(st);
      continue;
    }
    EXPECT_TRUE(st.error().Is(kErrNotServed));
    EXPECT_TRUE(Text(st).starts_with("notServed: the host's bridges, ~/Tamsider and the links"));
    EXPECT_NE(Text(st).find("this program is " + c.self), std::string::npos) << Text(st);
    // A second request has to fail too, yet the explanation is logged once per client: the loop
    // below counts the matching lines over both requests.
    EXPECT_FALSE(client.SymlinkEntry("a", "c"));
    int logged = 0;
    for (const std::string& e : f.events) logged += e.starts_with("log notServed: ");
    EXPECT_EQ(logged, 1);
  }
}

TEST(PHClientTest, AfterADismissalNothingIsAskedAgain) {
  Fake f;
  // Both queues hold one entry, so a later send or install would succeed in the fake. The repeated
  // canceled therefore comes from the client's memory of the dismissal, not from the script.
  f.answers = {Err(wire::kErrConnectionInvalid)};
  f.installs = {Err(kErrCanceled)};
  PHClient client(f.Deps());
  EXPECT_EQ(Text(client.SymlinkEntry("a", "b")), "canceled");
  EXPECT_EQ(f.count, 1);
  f.events.clear();
  EXPECT_EQ(Text(client.SymlinkEntry("a", "b")), "canceled");
  // The same remembered cancellation now meets a count of 2 and changes its text, so the count is
  // read again for the request and not kept from the first one.
  f.count = 2;
  EXPECT_EQ(Text(client.SymlinkEntry("a", "b")), "canceledAndReachedMaxDismissCount");
  EXPECT_EQ(f.count, 2);  // no prompt, no count
  // Uninstall: succeeds at once when nothing is installed, "canceled" when it is.
  EXPECT_TRUE(client.Uninstall());
  f.installed = true;
  EXPECT_EQ(Text(client.Uninstall()), "canceled");
  // The trailing space matters: it matches the fake's event for an install with its reason, but
  // not the one for sending an uninstall.
  for (const std::string& e : f.events) EXPECT_EQ(e.find("install "), std::string::npos) << e;
}

TEST(PHClientTest, UninstallMakesTheClientFreshAgain) {
  Fake f;
  f.installed = true;
  // The first answer is for the update that precedes the request, the second for the uninstall
  // itself. A connection cut off during the uninstall counts as success.
  f.answers = {base::Ok(), Err(wire::kErrConnectionInterrupted)};
  PHClient client(f.Deps());
  EXPECT_TRUE(client.Uninstall());
  EXPECT_EQ(f.events, (std::vector<std::string>{"check", "send update", "send uninstall"}));
  EXPECT_FALSE(client.ready());
  f.installed = false;
  f.events.clear();
  EXPECT_TRUE(client.Uninstall());
  EXPECT_EQ(f.events, std::vector<std::string>{"check"});
}

TEST(PHClientTest, PkexecStatusesAndTheCountAcrossLaunches) {
  std::string dir = TempDir();
  std::string pkexec = dir + "/pkexec";
  // The script appends its arguments to the calls file and exits with the wanted status. Each
  // launch rewrites the script while calls keeps growing, so the first line read at the end
  // belongs to the first launch.
  auto recorder = [&](int status) {
    std::ofstream(pkexec) << "#!/bin/sh\necho \"$@\" >> " << dir << "/calls\nexit " << status
                          << "\n";
    ::chmod(pkexec.c_str(), 0755);
  };
  std::string defaults = dir + "/cfg/dev.tamsider.app.vodu/defaults.json";
  // Every launch builds a new client, so nothing but the defaults file carries the count over. The
  // statuses 126, 126, 127 and 0 take it through 1, 2, 2 and 0: a dismissal adds one, a missing
  // authorisation leaves it, a successful install clears it.
  auto launch = [&](int status) {
    recorder(status);
    Fake f;
    PHClientDeps d = f.Deps();
    // Replaces the fake's queue: the update finds no helper in any launch, which forces the
    // install path, and other routes succeed.
    d.send = [](const wire::Route& r, std::optional<nlohmann::json>) -> base::Status {
      if (r.path == "update") return base::Error(wire::kErrConnectionInvalid);
      return base::Ok();
    };
    d.install = [&](const std::string& reason) {
      return InstallWithPkexec(RunForTest, pkexec, "/opt/tamsider/bin/tamsider-privhelper", reason);
    };
    d.read_dismiss_count = [&] { return ReadDismissCount(defaults); };
    d.write_dismiss_count = [&](int64_t v) { WriteDismissCount(defaults, v); };
    PHClient client(d);
    return Text(client.SymlinkEntry("a", "b"));
  };
  EXPECT_EQ(launch(126), "canceled");
  EXPECT_EQ(ReadDismissCount(defaults), 1);
  struct stat st;
  ASSERT_EQ(::stat(defaults.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(launch(126), "canceledAndReachedMaxDismissCount");
  EXPECT_EQ(ReadDismissCount(defaults), 2);
  EXPECT_EQ(launch(127), "install privhelper: not authorized");
  EXPECT_EQ(ReadDismissCount(defaults), 2);
  EXPECT_EQ(launch(0), "");
  EXPECT_EQ(ReadDismissCount(defaults), 0);
  std::ifstream calls(dir + "/calls");
  std::string line;
  std::getline(calls, line);
  EXPECT_EQ(line,
            std::string("/opt/tamsider/bin/tamsider-privhelper install ") + kDefaultInstallReason);
  fs::remove_all(dir);
}

// The defaults file is shared with the application: the count is one key among its others,
// which a write keeps. Keys come out sorted, the count as a plain integer.
TEST(PHClientTest, DismissCountInTheSharedDefaultsFile) {
  std::string dir = TempDir();
  std::string path = dir + "/cfg/defaults.json";
  auto write_file = [&](const std::string& text) {
    fs::create_directories(dir + "/cfg");
    std::ofstream(path) << text;
  };
  auto read_file = [&] {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  struct ReadCase {
    const char* file;  // nullptr: no file
    int64_t want;
  };
  // Only a whole number under the exact key counts. Negative values and INT64_MAX come back
  // unchanged; a string, a fraction, null or another spelling of the key reads as 0.
  const ReadCase reads[] = {
      {nullptr, 0},
      {R"({"admin_dismissCount":2})", 2},
      {R"({"a":1,"admin_dismissCount":-3,"z":[1]})", -3},
      {R"({"admin_dismissCount":9223372036854775807})", INT64_MAX},
      {R"({"admin_dismissCount":"2"})", 0},
      {R"({"admin_dismissCount":2.5})", 0},
      {R"({"admin_dismissCount":null})", 0},
      {R"({"Admin_DismissCount":2})", 0},
      {"[2]", 0},
      {"not json", 0},
      {"", 0},
  };
  for (const ReadCase& c : reads) {
    SCOPED_TRACE(c.file ? c.file : "(none)");
    fs::remove(path);
    if (c.file) write_file(c.file);
    EXPECT_EQ(ReadDismissCount(path), c.want);
  }
  struct WriteCase {
    const char* before;  // nullptr: no file
    int64_t value;
    const char* after;
  };
  // Text that is no JSON object gives way to a new object with the one key. In an object the other
  // keys survive, nested values included, and a count of the wrong type is overwritten.
  const WriteCase writes[] = {
      {nullptr, 1, R"({"admin_dismissCount":1})"},
      {R"({"z":true,"admin_dismissCount":1,"a":{"b":[1,2]}})", 2,
       R"({"a":{"b":[1,2]},"admin_dismissCount":2,"z":true})"},
      {R"({"admin_dismissCount":"x"})", 0, R"({"admin_dismissCount":0})"},
      {"[1]", 1, R"({"admin_dismissCount":1})"},
      {"not json", 1, R"({"admin_dismissCount":1})"},
  };
  for (const WriteCase& c : writes) {
    SCOPED_TRACE(c.before ? c.before : "(none)");
    // Removing the folder and not just the file makes the first case prove that a write creates
    // the folder as well.
    fs::remove_all(dir + "/cfg");
    if (c.before) write_file(c.before);
    WriteDismissCount(path, c.value);
    EXPECT_EQ(read_file(), c.after);
    EXPECT_EQ(ReadDismissCount(path), c.value);
  }
  // A file nested too deep to read here is left as it is, with what it holds.
  std::string deep =
      R"({"admin_dismissCount":1,"x":)" + std::string(600, '[') + std::string(600, ']') + "}";
  // Brackets nested 600 deep are still valid JSON, unlike the text cases above that get replaced,
  // so overwriting here would lose real keys.
  write_file(deep);
  EXPECT_EQ(ReadDismissCount(path), 0);
  WriteDismissCount(path, 2);
  EXPECT_EQ(read_file(), deep);
  fs::remove_all(dir);
}

// ---- the transport ----

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = TempDir();
    ::chmod(dir_.c_str(), 0755);
    path_ = dir_ + "/s";
    listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ASSERT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening starts before any Serve thread exists, so a client that connects ahead of accept
    // waits in the backlog instead of being refused.
    ASSERT_EQ(::listen(listener_.get(), 4), 0);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // One connection: the reply made from the request, or none (close).
  std::thread Serve(std::function<std::optional<std::string>(const wire::Request&)> reply) {
    // The thread owns a copy of reply but borrows listener_, so a test joins it before the fixture
    // goes. It takes one connection: pair it with one SendToHelper, or the join waits in accept.
    return std::thread([this, reply] {
      base::UniqueFd c(::accept(listener_.get(), nullptr, nullptr));
      base::Result<std::string> m = wire::RecvMessage(c.get(), std::chrono::seconds(5));
      if (!m) return;
      base::Result<wire::Request> r = wire::DecodeRequest(*m);
      if (!r) return;
      std::optional<std::string> out = reply(*r);
      // Without a reply, c closes as the thread ends, and the client sees the connection drop
      // after its request was delivered.
      if (out) (void)wire::SendMessage(c.get(), *out);
    });
  }
  std::string dir_, path_;
  base::UniqueFd listener_;
};

TEST_F(TransportTest, RepliesBecomeTheHelpersErrors) {
  if (::geteuid() != 0) GTEST_SKIP() << "the server check wants a root server: run as root";
  std::thread t = Serve([](const wire::Request& r) -> std::optional<std::string> {
    return wire::EncodeReply(
        {r.request_id, wire::HandlerErrorFor(base::Error(wire::kErrPathNotAllowed))});
  });
  base::Status st =
      SendToHelper(path_, wire::SymlinkRoute(), wire::EncodeSymlinkRequest({"a", "b"}));
  t.join();
  EXPECT_EQ(Text(st), "pathNotAllowed");
  t = Serve([](const wire::Request& r) -> std::optional<std::string> {
    return wire::EncodeReply({r.request_id, std::nullopt});
  });
  st = SendToHelper(path_, wire::UpdateRoute(), wire::EncodeUpdateRequest({"/x"}));
  t.join();
  EXPECT_TRUE(st) << Text(st);
  // This has to be connectionInterrupted and not connectionInvalid: after an update, PHClient
  // takes the first as a helper that replaced itself and the second as a sign that none answers.
  t = Serve([](const wire::Request&) -> std::optional<std::string> { return std::nullopt; });
  st = SendToHelper(path_, wire::UpdateRoute(), wire::EncodeUpdateRequest({"/x"}));
  t.join();
  EXPECT_TRUE(!st && st.error().Is(wire::kErrConnectionInterrupted));
}

// No Serve thread runs, so both refusals have to come without a reply.
TEST_F(TransportTest, NoHelperOrAnUntrustedPlaceIsConnectionInvalid) {
  base::Status st = SendToHelper(dir_ + "/none", wire::UninstallRoute(), std::nullopt);
  EXPECT_TRUE(!st && st.error().Is(wire::kErrConnectionInvalid));
  EXPECT_EQ(Text(st), "connectionInvalid");
  ::chmod(dir_.c_str(), 0777);  // anyone could have put a server here
  st = SendToHelper(path_, wire::UninstallRoute(), std::nullopt);
  EXPECT_TRUE(!st && st.error().Is(wire::kErrConnectionInvalid));
}

}  // namespace
}  // namespace privhelper::phclient
