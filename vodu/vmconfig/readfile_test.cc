/*
 * Tests the bounded file reader against files around the limit and against paths that are not
 * regular files. A table of setup functions creates one kind of object after another at the same
 * path and compares the content or the error text. A second test separates a missing file, which
 * is a success without a value, from other failures to open.
 */
#include "vodu/vmconfig/readfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/fd.h"
#include "gtest/gtest.h"
#include "vodu/testutil/testutil.h"

namespace vodu::vmconfig {
namespace {

// The expected texts below spell out "larger than 16 bytes", so they have to change along with
// this value.
constexpr size_t kLimit = 16;

TEST(ReadSmallFileTest, ReadsUpToTheLimitAndRefusesTheRest) {
  testutil::TempDir dir;
  const std::string path = dir.path() + "/file";
  struct Case {
    const char* name;
    std::function<void()> make;  // creates `path`
    // Set to nullopt in the rows with an error; the success branch dereferences it unchecked.
    std::optional<std::string> want;
    const char* error;  // the error's text after "read <path>: ", or nullptr
  };
  const Case cases[] = {
      {"empty", [&] { testutil::WriteFile(path, ""); }, "", nullptr},
      {"below the limit", [&] { testutil::WriteFile(path, std::string(kLimit - 1, 'a')); },
       std::string(kLimit - 1, 'a'), nullptr},
      {"at the limit", [&] { testutil::WriteFile(path, std::string(kLimit, 'b')); },
       std::string(kLimit, 'b'), nullptr},
      {"one byte over", [&] { testutil::WriteFile(path, std::string(kLimit + 1, 'c')); },
       std::nullopt, "larger than 16 bytes"},
      // Read whole, a sparse file of 64 GiB would take minutes and all memory.
      {"huge sparse file",
       [&] {
         base::UniqueFd fd(open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644));
         ASSERT_TRUE(fd.valid());
         // The off_t operand makes the shift 64-bit: 64 << 30 is 2^36 and would overflow a 32-bit
         // int. Extending by ftruncate sets the size without writing data.
         ASSERT_EQ(ftruncate(fd.get(), off_t{64} << 30), 0);
       },
       std::nullopt, "larger than 16 bytes"},
      // Without O_NONBLOCK the open of a FIFO would wait for a writer forever.
      {"fifo", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, std::nullopt,
       "not a regular file"},
      {"endless device", [&] { ASSERT_EQ(symlink("/dev/zero", path.c_str()), 0); }, std::nullopt,
       "not a regular file"},
      {"directory", [&] { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, std::nullopt,
       "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous row left. unlink handles files, the FIFO and the symlink (not its
    // target), rmdir the directory; whichever does not apply fails, and that is ignored.
    unlink(path.c_str());
    rmdir(path.c_str());
    c.make();
    auto got = ReadSmallFile(path, kLimit);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "read " + path + ": " + c.error);
      EXPECT_TRUE(got.error().Is(base::ErrorKind::kInvalidArgument));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      ASSERT_TRUE(got->has_value());
      EXPECT_EQ(**got, *c.want);
    }
  }
}

TEST(ReadSmallFileTest, MissingFileIsNoFileAndOtherOpenErrorsAreErrors) {
  testutil::TempDir dir;
  auto missing = ReadSmallFile(dir.path() + "/none", kLimit);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());

  // /dev/null is not a directory, so the open fails with ENOTDIR and not ENOENT. Only the start of
  // the message is compared, which leaves the system's error text open.
  auto not_dir = ReadSmallFile("/dev/null/x", kLimit);
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().message().rfind("open /dev/null/x: ", 0), 0u)
      << not_dir.error().message();
}

}  // namespace
}  // namespace vodu::vmconfig
