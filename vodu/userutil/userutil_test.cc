#include "vodu/userutil/userutil.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "gtest/gtest.h"

namespace vodu::userutil {
namespace {

// Cross-check with the passwd file itself (the seventh field of our uid's line).
TEST(UserutilTest, ShellMatchesPasswdFile) {
  std::ifstream f("/etc/passwd");
  std::string line, want;
  while (std::getline(f, line)) {
    std::vector<std::string> fields;
    std::stringstream ss(line);
    for (std::string part; std::getline(ss, part, ':');) fields.push_back(part);
    if (fields.size() >= 7 && fields[2] == std::to_string(getuid())) {
      want = fields[6];
      break;
    }
  }
  if (want.empty()) GTEST_SKIP() << "uid not in /etc/passwd";
  auto got = GetShell();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);
}

}  // namespace
}  // namespace vodu::userutil
