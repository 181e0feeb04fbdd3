/*
 * Runs the watcher against a real temporary directory and checks what reaches the stop queue. The
 * watcher blocks, so the deletion test gives it a thread of its own, changes the image from the
 * test thread and waits on the queue with time limits. The missing-image test calls it directly,
 * because it returns at once.
 */
#include "vodu/vmbackend/datawatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>

#include "base/fd.h"
#include "vodu/testutil/testutil.h"

namespace vodu::vmbackend {
namespace {

using namespace std::chrono_literals;

// The data watcher while the image is open (as the machine keeps it): a write stops nothing, a
// rename stops nothing; deleting the image sends one forced stop and runs the clean-up once.
TEST(DataWatchTest, DeletionStopsTheServiceOnce) {
  for (bool rename_first : {false, true}) {
    SCOPED_TRACE(rename_first ? "renamed, then a new image deleted" : "deleted");
    testutil::TempDir dir;
    const std::string img = dir.path() + "/data.img";
    testutil::WriteFile(img, "disk");
    base::UniqueFd held(open(img.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    // Room for one request, so the watcher can send and return without waiting for the receiver.
    base::Queue<types::StopRequest> stop(1);
    int cleanups = 0;
    std::optional<base::Status> result;
    std::thread watcher([&] {
      result.emplace(WatchCriticalFiles(dir.path(), stop, [&] {
        ++cleanups;
        // Fails on purpose: the stop must still be sent and the watcher must still return success.
        return base::Status(base::Error(base::ErrorKind::kIo, "docker: not found"));
      }));
    });
    std::this_thread::sleep_for(100ms);  // the watch is in place
    ASSERT_EQ(write(held.get(), "more", 4), 4);
    EXPECT_FALSE(stop.ReceiveFor(200ms).ok());
    if (rename_first) {
      ASSERT_EQ(rename(img.c_str(), (dir.path() + "/data-old.img").c_str()), 0);
      EXPECT_FALSE(stop.ReceiveFor(300ms).ok()) << "a rename is not a deletion";
      EXPECT_EQ(cleanups, 0);
      // A new file under the old name; the watch on the directory covers it as well.
      testutil::WriteFile(img, "new disk");
    }
    ASSERT_EQ(unlink(img.c_str()), 0);
    base::RecvResult<types::StopRequest> got = stop.ReceiveFor(5s);
    // Joined first, so that result and cleanups can be read without a race and a failed assertion
    // below does not destroy a running thread.
    watcher.join();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got,
              (types::StopRequest{types::StopType::kForce, types::StopReason::kDataImageDeleted}));
    EXPECT_FALSE(stop.TryReceive().ok());
    EXPECT_EQ(cleanups, 1);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(*result);
  }
}

TEST(DataWatchTest, MissingImageIsAnError) {
  testutil::TempDir dir;
  base::Queue<types::StopRequest> stop(1);
  base::Status st = WatchCriticalFiles(dir.path(), stop, nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kNotFound)) << st.error().message();
}

}  // namespace
}  // namespace vodu::vmbackend
