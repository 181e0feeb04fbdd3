#include "vodu/vnet/services/hostssh/keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "vodu/testutil/testutil.h"

namespace vodu::vnet::services::hostssh {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST(KeysTest, HostKeyIsMadeOnceOwnerOnlyAndReused) {
  testutil::TempDir dir;
  auto first = EnsureHostKey(dir.path());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->starts_with("-----BEGIN OPENSSH PRIVATE KEY-----")) << *first;
  const std::string path = dir.path() + "/" + kHostKeyFile;
  EXPECT_EQ(ModeOf(path), 0600u);
  chmod(path.c_str(), 0644);
  auto second = EnsureHostKey(dir.path());
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(ModeOf(path), 0600u);  // narrowed again
}

TEST(KeysTest, GuestKeyIsTheOnlyKeyOfItsOwnFileAndLeavesTheLoginKeys) {
  testutil::TempDir dir;
  const std::string logins = dir.path() + "/" + kAuthorizedKeysFile;
  const std::string own = dir.path() + "/" + kGuestAuthorizedKeysFile;
  {
    std::ofstream f(logins);
    f << "# the user's own\nssh-ed25519 AAAAother user@host";  // no final newline
  }
  chmod(logins.c_str(), 0600);
  auto line = EnsureGuestKey(dir.path());
  ASSERT_TRUE(line) << line.error().message();
  EXPECT_TRUE(line->starts_with("ssh-ed25519 ")) << *line;
  auto again = EnsureGuestKey(dir.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(*line, *again);
  auto keys = ReadAuthorizedKeys(own);
  ASSERT_TRUE(keys) << keys.error().message();
  EXPECT_EQ(*keys, (std::set<std::string>{*line}));
  EXPECT_EQ(ModeOf(own), 0600u);
  EXPECT_EQ(ModeOf(dir.path() + "/" + kGuestKeyFile), 0600u);
  // The machine-login keys are left as they were: the guest key is not one of them.
  auto login_keys = ReadAuthorizedKeys(logins);
  ASSERT_TRUE(login_keys) << login_keys.error().message();
  EXPECT_EQ(*login_keys, (std::set<std::string>{"ssh-ed25519 AAAAother"}));

  // A login key written into the server's file is dropped at the next start.
  std::ofstream(own, std::ios::app) << "ssh-ed25519 AAAAintruder x\n";
  ASSERT_TRUE(EnsureGuestKey(dir.path()));
  keys = ReadAuthorizedKeys(own);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::set<std::string>{*line}));
}

TEST(KeysTest, GuestKeyLeftAmongTheLoginKeysByAnEarlierVersionIsTakenOut) {
  testutil::TempDir dir;
  auto line = EnsureGuestKey(dir.path());
  ASSERT_TRUE(line);
  const std::string logins = dir.path() + "/" + kAuthorizedKeysFile;
  std::ofstream(logins) << "ssh-ed25519 AAAAother user@host\n" << *line << " tamsider-guest\n";
  chmod(logins.c_str(), 0600);
  ASSERT_TRUE(EnsureGuestKey(dir.path()));
  EXPECT_EQ(testutil::ReadFile(logins), "ssh-ed25519 AAAAother user@host\n");
}

TEST(KeysTest, AuthorizedKeysThatOthersMayWriteAreNotTrusted) {
  testutil::TempDir dir;
  const std::string ak = dir.path() + "/" + kAuthorizedKeysFile;
  std::ofstream(ak) << "ssh-ed25519 AAAAx\n";
  for (mode_t mode : {0620, 0602, 0666}) {
    SCOPED_TRACE(mode);
    chmod(ak.c_str(), mode);
    auto keys = ReadAuthorizedKeys(ak);
    ASSERT_FALSE(keys);
    EXPECT_TRUE(keys.error().Is(base::ErrorKind::kPermissionDenied));
  }
  chmod(ak.c_str(), 0644);
  EXPECT_TRUE(ReadAuthorizedKeys(ak));
  // Too large a file is refused, not read whole.
  std::ofstream(ak) << std::string(kMaxAuthorizedKeysSize + 1, 'a');
  EXPECT_FALSE(ReadAuthorizedKeys(ak));
  EXPECT_FALSE(ReadAuthorizedKeys(dir.path() + "/missing"));
}

}  // namespace
}  // namespace vodu::vnet::services::hostssh
