/*
 * Runs NotifyWith against a shell script that takes the helper's place, writes down its arguments
 * and exits with a chosen status. The tests then compare the recorded arguments or the error text.
 * A path with no file behind it covers the failure to start.
 */
#include "vodu/guihelper/guihelper.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "vodu/testutil/testutil.h"

namespace vodu::guihelper {
namespace {

// A stand-in for the notification helper that records its arguments, one per line, the way the
// real helper receives them (its command line is fixed by the helper's own interface).
class FakeHelper {
 public:
  explicit FakeHelper(int exit_status, const std::string& says = "") {
    path_ = dir_.path() + "/" + kHelperName;
    args_ = dir_.path() + "/args";
    // `says` lands inside single quotes as printf's format string, so it must hold neither a
    // single quote nor a percent sign. The arguments are written before the exit, so a failing
    // status records them too.
    testutil::WriteFile(path_, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   args_ + "'\nprintf '" + says + "'\nexit " +
                                   std::to_string(exit_status) + "\n");
    chmod(path_.c_str(), 0755);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> Args() const {
    std::vector<std::string> out;
    std::string text = testutil::ReadFile(args_).value_or("");
    size_t start = 0;
    // Empty lines are kept, so an empty argument comes back as an empty string: "a\n\nb\n" gives
    // "a", "" and "b".
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }

 private:
  testutil::TempDir dir_;
  std::string path_, args_;
};

TEST(NotifyTest, PassesAllFiveValuesInOrder) {
  struct Case {
    bool silent;
    std::string subtitle, url;
    std::vector<std::string> want;
  } cases[] = {
      {true, "", "", {"notify", "Title", "Body text", "", "--no-sound", ""}},
      {false,
       "Sub",
       "tamsider://logs",
       {"notify", "Title", "Body text", "Sub", "--sound", "tamsider://logs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silent);
    FakeHelper h(0, "posted");
    auto st = NotifyWith(h.path(), "Title", "Body text", c.subtitle, c.silent, c.url);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(h.Args(), c.want);
  }
}

TEST(NotifyTest, FailingHelperReportsItsOutput) {
  FakeHelper h(1, "Unknown command");
  auto st = NotifyWith(h.path(), "t", "m", "", false, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "run guihelper: exit status 1; output: Unknown command");
}

TEST(NotifyTest, MissingHelper) {
  testutil::TempDir dir;
  auto st = NotifyWith(dir.path() + "/" + kHelperName, "t", "m", "", false, "");
  ASSERT_FALSE(st);
  // Only the start is compared, since the rest depends on this run's temporary path.
  EXPECT_EQ(st.error().message().rfind("run guihelper: fork/exec ", 0), 0u) << st.error().message();
  // Beside this test binary there is no helper either.
  EXPECT_FALSE(Notify("t", "m", "", false, ""));
}

}  // namespace
}  // namespace vodu::guihelper
