/*
 * Drives HelperClient through whole launches of the application with its surroundings scripted.
 * Shell scripts stand for systemctl and pkexec and record their command lines, while a replaced
 * send function records each request and returns queued answers. Start builds a launch, Link makes
 * the two awaited calls by driving the manual executor, and the tests compare the requests, the
 * programs run and the stored dismissal count. Settings live in the fixture's directory, so a
 * later launch in the same test sees the earlier count unless "cfg" is removed.
 */
#include "app/state/helper/helper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace app::helper {
namespace {

namespace phc = privhelper::phclient;
namespace pwire = privhelper::wire;
namespace fs = std::filesystem;

// One constant feeds the environment variable and the expected lines, because the path must turn
// up both in the update request and in the pkexec command.
constexpr char kHelper[] = "/opt/tamsider/bin/tamsider-privhelper";

// A launch of the application: its preferences in `dir`, recording `systemctl` and `pkexec`
// programs run through the application's runner, and a scripted helper socket (a root helper
// cannot be served here).
class HelperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so dir_ holds the real name afterwards.
    dir_ = "/tmp/tams-apphelper-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
    ::setenv("TAMS_PRIVHELPER_EXE", kHelper, 1);
  }
  void TearDown() override {
    ::unsetenv("TAMS_PRIVHELPER_EXE");
    fs::remove_all(dir_);
  }

  // Writes a program that appends its name and arguments to "calls" and exits with `status`.
  // Script("pkexec", 126), for instance, acts as a dismissed prompt. An existing script of that
  // name is overwritten, which lets each Start change the answers.
  void Script(const std::string& name, int status) {
    std::string path = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\necho " << name << " \"$@\" >> " << dir_ << "/calls\nexit "
                        << status << "\n";
    ::chmod(path.c_str(), 0755);
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream in(dir_ + "/calls");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    // Reading also clears the record, so each call returns only what ran since the last one; with
    // no file the result is empty.
    fs::remove(dir_ + "/calls");
    return out;
  }

  // One launch: `installed` is systemctl's answer, `pkexec` its exit status.
  struct Launch {
    // Declared first and therefore destroyed last: the store is opened on this executor and the
    // client refers to it. The client stands last, so it goes before everything its callbacks
    // write to.
    exec::ManualExecutor main;
    std::unique_ptr<prefs::Store> store;
    std::deque<base::Status> answers;
    // One line per request: the route's path, followed by the decoded arguments for "update" and
    // "symlink".
    std::vector<std::string> sent;
    std::vector<std::string> log;
    std::unique_ptr<HelperClient> client;
  };
  std::unique_ptr<Launch> Start(bool installed, int pkexec) {
    Script("systemctl", installed ? 0 : 1);
    Script("pkexec", pkexec);
    // The launch lives on the heap because the callbacks below keep its raw address, which must
    // not change when the launch is returned.
    auto l = std::make_unique<Launch>();
    auto store = prefs::Store::Open(l->main, dir_ + "/cfg/settings.json");
    EXPECT_TRUE(store);
    l->store = std::move(*store);
    // Both programs point at the scripts above, and d.send is replaced below, so requests never
    // need the socket named here.
    phc::PHClientDeps d = AppPHClientDeps(
        [p = l.get()](const std::string& s) { p->log.push_back(s); },
        {.socket = dir_ + "/none/s", .systemctl = dir_ + "/systemctl", .pkexec = dir_ + "/pkexec"});
    // The installed application, which the installed helper serves.
    d.self_path = vodu::ids::kInstalledAppPath;
    // A payload that does not decode leaves the bare path in the record, which then differs from
    // the expected line.
    d.send = [p = l.get()](const pwire::Route& r, std::optional<nlohmann::json> payload) {
      std::string line = r.path;
      if (r.path == "update" && payload) {
        auto u = pwire::DecodeUpdateRequest(*payload);
        if (u) line += " " + u->helper_path;
      }
      if (r.path == "symlink" && payload) {
        auto s = pwire::DecodeSymlinkRequest(*payload);
        if (s) line += " " + s->src + " " + s->dest;
      }
      p->sent.push_back(line);
      // Once the scripted answers run out, requests succeed. A case therefore lists answers only
      // up to the last one that matters: "same version" gives one for the update and lets the link
      // take this default.
      if (p->answers.empty()) return base::Status(base::Ok());
      base::Status st = p->answers.front();
      p->answers.pop_front();
      return st;
    };
    l->client = std::make_unique<HelperClient>(l->main, *l->store, std::move(d));
    return l;
  }

  // The admin step's calls for one link: ensure ready, then the link.
  std::string Link(Launch& l, const std::string& src, const std::string& dest) {
    exec::Task<base::Status> ready = l.client->EnsureReady();
    EXPECT_TRUE(l.main.RunUntil([&] { return ready.done(); }, std::chrono::seconds(20)));
    // EXPECT_TRUE does not stop the function, so this return keeps value() from being read on an
    // unfinished task.
    if (!ready.done()) return "(hung)";
    base::Status st = ready.value();
    // A failed first step ends here, which is why the failing cases expect only the update request
    // and no symlink.
    if (!st) return st.error().message();
    exec::Task<base::Status> link = l.client->Symlink({src, dest});
    EXPECT_TRUE(l.main.RunUntil([&] { return link.done(); }, std::chrono::seconds(20)));
    if (!link.done()) return "(hung)";
    return link.value() ? "" : link.value().error().message();
  }

  std::string dir_;
};

// Each case is one launch with a given count and scripted answers, checked through result,
// requests, commands, count and log.
TEST_F(HelperClientTest, SituationsOfTheFirstAdminStep) {
  const std::string update = std::string("update ") + kHelper;
  const std::string link = "symlink /opt/tamsider/bin/tamsctl /usr/local/bin/tamsctl";
  struct Case {
    const char* name;
    std::vector<base::Status> answers;  // the helper's answers, in order
    bool installed;
    int pkexec;
    int64_t count_before;
    std::string result;
    std::vector<std::string> sent;
    std::vector<std::string> calls;  // systemctl and pkexec, as run
    int64_t count_after;
    std::vector<std::string> log;
  };
  const std::string systemctl = "systemctl is-enabled --quiet tamsider-privhelper.socket";
  const std::string pkexec =
      std::string("pkexec ") + kHelper + " install " + privhelper::phclient::kDefaultInstallReason;
  const base::Status invalid = base::Error(pwire::kErrConnectionInvalid);
  // Tracing "not installed, dismissed": the update gets connectionInvalid, systemctl exits 1, so
  // pkexec runs and exits 126; the result is "canceled", the count goes from 0 to 1 and no link is
  // sent. Exit status 127 instead reports "not authorized" and leaves the count at 1, while an
  // approved installation takes it from 1 to 0.
  const Case cases[] = {
      {"same version", {base::Ok()}, true, 0, 1, "", {update, link}, {}, 1, {}},
      {"older: the helper replaced itself",
       {base::Error(pwire::kErrConnectionInterrupted)},
       true,
       0,
       0,
       "",
       {update, link},
       {},
       0,
       {"updated privhelper"}},
      {"newer: downgrade refused",
       {base::Error(pwire::kErrDowngrade)},
       true,
       0,
       0,
       "",
       {update, link},
       {},
       0,
       {}},
      {"not installed, approved",
       {invalid},
       false,
       0,
       1,
       "",
       {update, link},
       {systemctl, pkexec},
       0,
       {"installing privhelper"}},
      {"not installed, dismissed",
       {invalid},
       false,
       126,
       0,
       "canceled",
       {update},
       {systemctl, pkexec},
       1,
       {"installing privhelper"}},
      {"not installed, dismissed again",
       {invalid},
       false,
       126,
       1,
       "canceled",
       {update},
       {systemctl, pkexec},
       2,
       {"installing privhelper"}},
      {"not installed, not authorised",
       {invalid},
       false,
       127,
       1,
       "install privhelper: not authorized",
       {update},
       {systemctl, pkexec},
       1,
       {"installing privhelper"}},
      {"installed, not answering",
       {invalid},
       true,
       0,
       0,
       "connectionInvalid",
       {update},
       {systemctl},
       0,
       {}},
      {"bad signature",
       {base::Error(pwire::kErrBadSignature)},
       true,
       0,
       0,
       "badSignature",
       {update},
       {},
       0,
       {}},
      {"plist changed",
       {base::Error(pwire::kErrLaunchdPlistChanged)},
       true,
       0,
       0,
       "launchdPlistChanged",
       {update},
       {},
       0,
       {}},
      {"link refused",
       {base::Ok(), base::Error(pwire::kErrPathNotAllowed)},
       true,
       0,
       0,
       "pathNotAllowed",
       {update, link},
       {},
       0,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the previous case's settings but keeps dir_, where Start rewrites the scripts.
    fs::remove_all(dir_ + "/cfg");
    auto l = Start(c.installed, c.pkexec);
    // Setting the count after the client exists is enough, because the client loads it at the
    // start of each call.
    ASSERT_TRUE(l->store->Set(prefs::kAdminDismissCount, c.count_before));
    l->answers.assign(c.answers.begin(), c.answers.end());
    EXPECT_EQ(Link(*l, "/opt/tamsider/bin/tamsctl", "/usr/local/bin/tamsctl"), c.result);
    EXPECT_EQ(l->sent, c.sent);
    EXPECT_EQ(Calls(), c.calls);
    EXPECT_EQ(l->store->Get(prefs::kAdminDismissCount), c.count_after);
    // The preference is in the file, for the next launch.
    auto again = prefs::Store::Open(l->main, dir_ + "/cfg/settings.json");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->Get(prefs::kAdminDismissCount), c.count_after);
    std::vector<std::string> log;
    for (const std::string& s : l->log) {
      // Other lines the client may log are left out, so the cases need to list only these two.
      if (s == "installing privhelper" || s == "updated privhelper") log.push_back(s);
    }
    EXPECT_EQ(log, c.log);
  }
}

TEST_F(HelperClientTest, LaterStepsOfALaunch) {
  const std::string link = "symlink /opt/tamsider/bin/docker /usr/local/bin/docker";
  // After a dismissal nothing is asked again in the launch, and the count stays.
  {
    auto l = Start(false, 126);
    // Only the first request has a scripted answer. If the second Link sent anything, it would get
    // the default success and return "" instead of "canceled".
    l->answers = {base::Error(pwire::kErrConnectionInvalid)};
    EXPECT_EQ(Link(*l, "/opt/tamsider/bin/docker", "/usr/local/bin/docker"), "canceled");
    EXPECT_EQ(l->store->Get(prefs::kAdminDismissCount), 1);
    // Discards the programs run for the first prompt, so the later check sees only the second
    // attempt.
    Calls();
    l->sent.clear();
    EXPECT_EQ(Link(*l, "/opt/tamsider/bin/docker", "/usr/local/bin/docker"), "canceled");
    EXPECT_TRUE(l->sent.empty());
    EXPECT_TRUE(Calls().empty());
    EXPECT_EQ(l->store->Get(prefs::kAdminDismissCount), 1);
  }
  // After a failed update the links go straight to the helper; the update is sent once.
  {
    // The block above left a count of 1 in the settings file.
    fs::remove_all(dir_ + "/cfg");
    auto l = Start(true, 0);
    // The first Link ends at the update. In the next two, EnsureReady succeeds without a request,
    // so exactly two symlink lines are recorded.
    l->answers = {base::Error(pwire::kErrBadSignature)};
    EXPECT_EQ(Link(*l, "/opt/tamsider/bin/docker", "/usr/local/bin/docker"), "badSignature");
    l->sent.clear();
    EXPECT_EQ(Link(*l, "/opt/tamsider/bin/docker", "/usr/local/bin/docker"), "");
    EXPECT_EQ(Link(*l, "/opt/tamsider/bin/docker", "/usr/local/bin/docker"), "");
    EXPECT_EQ(l->sent, (std::vector<std::string>{link, link}));
  }
  // A later message replaces the prompt's reason; the first is the default.
  {
    auto l = Start(true, 0);
    EXPECT_EQ(l->client->client().install_reason(), "Allow using admin to improve compatibility?");
    l->client->SetInstallReason("Tamsider needs admin to link its tools.");
    EXPECT_EQ(l->client->client().install_reason(), "Tamsider needs admin to link its tools.");
  }
}

// The variable is read on every call, so changing it between the checks takes effect at once;
// TearDown removes it again.
TEST_F(HelperClientTest, TheHelperOfferedIsTheOneBesideTheApplication) {
  ::unsetenv("TAMS_PRIVHELPER_EXE");
  EXPECT_EQ(BundledHelperPath(), phc::SelfDir() + "/tamsider-privhelper");
  EXPECT_EQ(AppPHClientDeps(nullptr).helper_bundle_path, phc::SelfDir() + "/tamsider-privhelper");
  ::setenv("TAMS_PRIVHELPER_EXE", "/x/y", 1);
  EXPECT_EQ(AppPHClientDeps(nullptr).helper_bundle_path, "/x/y");
}

}  // namespace
}  // namespace app::helper
