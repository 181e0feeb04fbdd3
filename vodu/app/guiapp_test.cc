/*
 * Runs the opener against a shell script that stands in for the application and leaves a record
 * file behind. The fixture makes the script in a temporary directory; one test reads the record to
 * check argument and session, the other goes through cases in which nothing may start and checks
 * that no record appeared.
 */
#include "vodu/app/guiapp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vodu::app {
namespace {

namespace fs = std::filesystem;

class GuiAppTest : public ::testing::Test {
 protected:
  // The script fills args.tmp and renames it to args at the end, so a reader that sees args finds
  // all three lines.
  GuiAppTest() {
    char tmpl[] = "/tmp/tguiXXXXXX";
    dir_ = mkdtemp(tmpl);
    // A stand-in application: records its arguments and whether it leads its own session.
    std::ofstream(app()) << "#!/bin/sh\n"
                         << "echo \"$@\" > " << dir_ << "/args.tmp\n"
                         << "ps -o sid= -p $$ | tr -d ' ' >> " << dir_ << "/args.tmp\n"
                         << "echo $$ >> " << dir_ << "/args.tmp\n"
                         << "mv " << dir_ << "/args.tmp " << dir_ << "/args\n";
    chmod(app().c_str(), 0755);
  }
  ~GuiAppTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string app() const { return dir_ + "/tamsider"; }

  // The stand-in's record (args, session id, pid), waiting a bounded time for it.
  std::vector<std::string> Record() {
    // Up to 200 waits of 25 ms, 5 s in all; after that a missing file yields no lines and the
    // caller's size check fails.
    for (int i = 0; i < 200 && !fs::exists(dir_ + "/args"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::ifstream in(dir_ + "/args");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

  std::string dir_;
};

TEST_F(GuiAppTest, OpensTheApplicationInTheBackgroundInItsOwnSession) {
  base::Status st = OpenGuiApp([] { return base::Result<bool>(true); }, app());
  ASSERT_TRUE(st) << st.error().message();
  std::vector<std::string> rec = Record();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0], "--internal-cli-background");
  // A session's id is the process id of its leader, so equal values mean the script leads its
  // session.
  EXPECT_EQ(rec[1], rec[2]) << "the application leads a session of its own";
  EXPECT_NE(rec[1], std::to_string(getsid(0)));
}

TEST_F(GuiAppTest, SettingsAbsentAppAndErrors) {
  struct Case {
    const char* name;
    base::Result<bool> show;
    base::Result<std::string> exe;
    const char* error;  // "" for success
  } cases[] = {
      {"setting off", false, app(), ""},
      {"not installed", true, dir_ + "/missing/tamsider", ""},
      {"not executable", true, dir_ + "/plain", ""},
      {"settings unreadable", base::Error(base::ErrorKind::kInvalidArgument, "bad file"), app(),
       "get user settings: bad file"},
      {"no executable directory", true,
       base::Error(base::ErrorKind::kNotFound, "cannot find executable path"),
       "find app: cannot find executable path"},
  };
  // Created without execute permission, so the access check fails and the opener returns success
  // without starting it.
  std::ofstream(dir_ + "/plain") << "x";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status st = OpenGuiApp([&] { return c.show; }, c.exe);
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
  // Gives a wrongly started script time to write its record before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(dir_ + "/args")) << "nothing was opened";
}

}  // namespace
}  // namespace vodu::app
