// The service's wrappers of the file-event streams over the real native half: a watched path's
// changes arrive on the bridge's queue as messages, the closed and stream-less errors, and an
// empty list that watches nothing.
#include "vodu/vzf/fsevents.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "tests/support/wait.h"
#include "vodu/vzf/bridge/callbacks.h"
#include "vodu/vzf/native/fsevents_testutil.h"

namespace vodu::vzf {
namespace {

using namespace std::chrono_literals;
using native::testing::DecodeMessage;
using native::testing::Sh;

class FsVmNotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tams-fsvm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto n = FsVmNotifier::New();
    ASSERT_TRUE(n) << n.error().message();
    n_ = std::move(*n);
  }
  void TearDown() override {
    n_.reset();
    Sh("rm -rf " + dir_);
  }

  // The next message with an entry for `guest_path`, within `limit` (scaled).
  std::optional<uint32_t> FlagsFor(const std::string& guest_path, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + tests::support::Scaled(limit);
    while (std::chrono::steady_clock::now() < until) {
      auto got = bridge::SwextFseventsKrpcEventsChan().ReceiveFor(100ms);
      if (got.status != base::RecvStatus::kOk) continue;
      auto entries = DecodeMessage(*got.value);
      EXPECT_TRUE(entries);
      if (!entries) return std::nullopt;
      for (const auto& e : *entries) {
        if (e.path == guest_path) return e.flags;
      }
    }
    return std::nullopt;
  }

  bridge::FseventsReceiver receiving_;
  std::string dir_;
  std::unique_ptr<FsVmNotifier> n_;
};

TEST_F(FsVmNotifierTest, WatchedPathChangesReachTheQueue) {
  ASSERT_TRUE(n_->Start());
  ASSERT_TRUE(n_->UpdatePaths({dir_}));
  ASSERT_TRUE(Sh("echo x > " + dir_ + "/a"));
  auto f = FlagsFor("/mnt/mac" + dir_ + "/a", 5s);
  ASSERT_TRUE(f);
  EXPECT_TRUE(*f & 0x01) << *f;
  // A new list replaces the old one: the old path is no longer followed.
  ASSERT_TRUE(Sh("mkdir " + dir_ + "/b"));
  ASSERT_TRUE(n_->UpdatePaths({dir_ + "/b"}));
  ASSERT_TRUE(Sh("echo x >> " + dir_ + "/a && echo y > " + dir_ + "/b/c"));
  EXPECT_EQ(FlagsFor("/mnt/mac" + dir_ + "/b/c", 5s).value_or(0) & 0x01, 0x01u);
  EXPECT_FALSE(FlagsFor("/mnt/mac" + dir_ + "/a", 500ms));
}

TEST_F(FsVmNotifierTest, EmptyListWatchesNothing) {
  ASSERT_TRUE(n_->UpdatePaths({dir_}));
  ASSERT_TRUE(n_->UpdatePaths({}));
  ASSERT_TRUE(Sh("echo x > " + dir_ + "/a"));
  EXPECT_FALSE(FlagsFor("/mnt/mac" + dir_ + "/a", 500ms));
}

TEST_F(FsVmNotifierTest, StoppedAndClosedErrors) {
  ASSERT_TRUE(n_->Start());
  ASSERT_TRUE(n_->Stop());
  base::Status st = n_->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "streamNil");
  st = n_->UpdatePaths({dir_});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "streamNil");

  EXPECT_TRUE(n_->Close());
  EXPECT_TRUE(n_->Close());
  for (base::Status s : {n_->Start(), n_->Stop(), n_->UpdatePaths({dir_})}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "FsVmNotifier closed");
  }
}

}  // namespace
}  // namespace vodu::vzf
