/*
 * Checks when NfsMount mounts, refuses, retries and unmounts, with its system calls, helper calls
 * and user messages replaced by callbacks. The fixture builds the options; the callbacks end in a
 * FakeShare or in the fixture's vectors, and the tests compare those records and the captured log
 * lines with what they expect. A typical test sets the port, calls OnNfsReady as the guest would,
 * then InternalUnmountNfs as the stop would. The threaded tests use the share's gates, a fake
 * clock or random delays to make the calls overlap or time out.
 */
#include "vodu/conf/nfsmnt/nfsmnt.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"
#include "vodu/testutil/testutil.h"
#include "vodu/util/timeout.h"

namespace vodu::conf::nfsmnt {
namespace {

using namespace std::chrono_literals;

// The mount system calls of a share that exists only in memory. Either call can be held at a
// gate until the test opens it, and either can be made to fail.
class FakeShare {
 public:
  // Counts the call and records the port before it waits at the gate, so a held or failing call
  // already shows in the counters. Waiting releases mu_, which lets the test thread open the gate.
  // Only a call that gets past the injected error sets mounted_.
  base::Status Mount(uint16_t port, const std::string&) {
    base::MutexLock lock(&mu_);
    ++mount_calls_;
    last_port_ = port;
    in_mount_ = true;
    // Wakes a test thread already waiting in AwaitInMount.
    cv_.SignalAll();
    while (hold_mount_) cv_.Wait(&mu_);
    in_mount_ = false;
    if (!mount_error_.empty()) return base::Error(base::ErrorKind::kIo, mount_error_);
    mounted_ = true;
    return base::Ok();
  }
  // The injected error is read after the gate opens, so a test can still change the outcome of a
  // held call. That error leaves mounted_ as it was, and unmounting a share that is not mounted is
  // an error too, so a surplus unmount does not pass unnoticed.
  base::Status Unmount(const std::string&) {
    base::MutexLock lock(&mu_);
    ++unmount_calls_;
    while (hold_unmount_) cv_.Wait(&mu_);
    if (!unmount_error_.empty()) return base::Error(base::ErrorKind::kIo, unmount_error_);
    if (!mounted_) return base::Error(base::ErrorKind::kInvalidArgument, "not mounted");
    mounted_ = false;
    return base::Ok();
  }

  // Holding affects calls that reach the gate from now on; releasing wakes those already waiting
  // there.
  void HoldMount(bool hold) {
    base::MutexLock lock(&mu_);
    hold_mount_ = hold;
    cv_.SignalAll();
  }
  void HoldUnmount(bool hold) {
    base::MutexLock lock(&mu_);
    hold_unmount_ = hold;
    cv_.SignalAll();
  }
  // Use this only after HoldMount(true). Without the gate, Mount sets and clears in_mount_ under
  // one hold of mu_, so a waiter would never see it true and would block.
  void AwaitInMount() {
    base::MutexLock lock(&mu_);
    while (!in_mount_) cv_.Wait(&mu_);
  }
  // The error stays in force for each later call until an empty text clears it.
  void FailMount(std::string e) {
    base::MutexLock lock(&mu_);
    mount_error_ = std::move(e);
  }
  void FailUnmount(std::string e) {
    base::MutexLock lock(&mu_);
    unmount_error_ = std::move(e);
  }
  bool mounted() {
    base::MutexLock lock(&mu_);
    return mounted_;
  }
  int mount_calls() {
    base::MutexLock lock(&mu_);
    return mount_calls_;
  }
  int unmount_calls() {
    base::MutexLock lock(&mu_);
    return unmount_calls_;
  }
  uint16_t last_port() {
    base::MutexLock lock(&mu_);
    return last_port_;
  }

 private:
  base::Mutex mu_;
  // One variable serves three conditions, the two gates and in_mount_. Signals therefore go to all
  // waiters, and each waiter checks its own flag again in a loop.
  base::CondVar cv_;
  bool mounted_ TAMS_GUARDED_BY(mu_) = false;
  bool in_mount_ TAMS_GUARDED_BY(mu_) = false;
  bool hold_mount_ TAMS_GUARDED_BY(mu_) = false;
  bool hold_unmount_ TAMS_GUARDED_BY(mu_) = false;
  std::string mount_error_ TAMS_GUARDED_BY(mu_);
  std::string unmount_error_ TAMS_GUARDED_BY(mu_);
  int mount_calls_ TAMS_GUARDED_BY(mu_) = 0;
  int unmount_calls_ TAMS_GUARDED_BY(mu_) = 0;
  uint16_t last_port_ TAMS_GUARDED_BY(mu_) = 0;
};

// Gives each test its own folder, share and log sink. An NfsMount built from these options must
// not outlive the fixture, because several callbacks write to the fixture's members.
class NfsMountTest : public testing::Test {
 protected:
  NfsMountTest() : dir_(tmp_.path() + "/Tamsider") {
    mkdir(dir_.c_str(), 0755);
    // The default logger outlives the fixture, so the destructor has to take the sink out again.
    base::DefaultLogger().SetSink(sink_);
  }
  // OnNfsReady leaves the folder at mode 0555, as the first test checks. An ordinary user cannot
  // delete README.txt from a folder without write permission, so the mode is restored before tmp_
  // is destroyed.
  ~NfsMountTest() override {
    chmod(dir_.c_str(), 0755);  // lets the temporary directory go
    base::DefaultLogger().SetSink(nullptr);
  }

  // Options for a service that mounts by itself. share_ is copied into the callbacks here, so a
  // test that wants another share must replace share_ before this call.
  NfsMount::Options Opts(bool may_mount = true) {
    NfsMount::Options o;
    o.mountpoint = dir_;
    // Holding the shared_ptr by value keeps the share alive for a call that is still running after
    // its NfsMount is gone, as in the hanging unmount test.
    o.mount = [s = share_](uint16_t port, const std::string& d) { return s->Mount(port, d); };
    o.unmount = [s = share_](const std::string& d) { return s->Unmount(d); };
    o.may_mount = [may_mount] { return may_mount; };
    // Reads the flag when asked, not when the options are built, so a test may change it in
    // between.
    o.has_nfs_client = [this] { return nfs_client_; };
    o.mark_hidden = [this](const std::string& d, bool hide) {
      marks_.push_back(d + (hide ? " hidden" : " shown"));
      return base::Ok();
    };
    o.tell_user = [this](const std::string& title, const std::string& text) {
      told_.push_back(title + ": " + text);
    };
    return o;
  }

  // Options of a service without the privilege whose helper mounts on `served`.
  NfsMount::Options HelperOpts(const std::string& served) {
    NfsMount::Options o = Opts(/*may_mount=*/false);
    // The request is recorded before the injected error is returned. A refused request thus
    // appears in helper_calls_ but never reaches the share's counter, while an accepted one lands
    // in the same share as an own mount.
    o.helper_mount = [this](uint16_t port, const std::string& d, bool hide) -> base::Status {
      helper_calls_.push_back("mount " + std::to_string(port) + " " + d + (hide ? " hidden" : ""));
      if (!helper_error_.empty()) return base::Error(kErrMountUnprivileged, helper_error_);
      return share_->Mount(port, d);
    };
    o.helper_unmount = [this](const std::string& d) {
      helper_calls_.push_back("unmount " + d);
      return share_->Unmount(d);
    };
    // NfsMount compares this folder with its mountpoint; a test passes another path to provoke the
    // refusal.
    o.helper_folder = [served]() -> base::Result<std::string> { return served; };
    return o;
  }

  // Adds 0 or 1 for each line, so a line that contains `part` twice still counts once.
  int LogLines(const std::string& part) const {
    int n = 0;
    for (const std::string& l : sink_->lines()) n += l.find(part) != std::string::npos;
    return n;
  }

  // Must stay above dir_: members are initialised in declaration order, and dir_ is built from
  // tmp_.path().
  vodu::testutil::TempDir tmp_;
  const std::string dir_;
  std::shared_ptr<FakeShare> share_ = std::make_shared<FakeShare>();
  std::shared_ptr<base::MemoryLogSink> sink_ = std::make_shared<base::MemoryLogSink>();
  bool nfs_client_ = true;
  // Calls in the order they arrived: marks as "folder hidden" or "folder shown", messages as
  // "title: text", helper requests as "mount port folder" or "unmount folder".
  std::vector<std::string> marks_, told_, helper_calls_;
  std::string helper_error_;
};

// SetNfsPort is left out on purpose. The readme and the folder's mode must be in place although
// the mount itself is refused.
TEST_F(NfsMountTest, WithoutForwardFailsAfterPreparingTheFolder) {
  NfsMount nfs(Opts());
  base::Status st = nfs.OnNfsReady();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nfs port forward not available");
  EXPECT_EQ(testutil::ReadFile(dir_ + "/README.txt"), std::string(ReadmeText()));
  struct stat sb {};
  ASSERT_EQ(stat(dir_.c_str(), &sb), 0);
  // The mask drops the file type bits from st_mode. 0555 lets everyone read and enter the folder
  // but gives nobody write permission, so ordinary programs cannot put files into the bare folder.
  EXPECT_EQ(sb.st_mode & 07777, 0555u);
  EXPECT_EQ(share_->mount_calls(), 0);
  EXPECT_FALSE(nfs.mounted());
}

TEST_F(NfsMountTest, MountsOnceAndHoldsTheShare) {
  NfsMount nfs(Opts());
  nfs.SetNfsPort(50000);
  ASSERT_TRUE(nfs.OnNfsReady());
  EXPECT_TRUE(nfs.mounted());
  EXPECT_TRUE(nfs.holds_share());
  EXPECT_EQ(share_->last_port(), 50000);
  // A repeated report succeeds without another mount call, hence the count of 1 and the single log
  // line below.
  ASSERT_TRUE(nfs.OnNfsReady());
  EXPECT_EQ(share_->mount_calls(), 1);
  EXPECT_EQ(LogLines("NFS mounted"), 1);

  ASSERT_TRUE(nfs.InternalUnmountNfs());
  EXPECT_FALSE(nfs.mounted());
  EXPECT_FALSE(nfs.holds_share());
  EXPECT_FALSE(share_->mounted());
  // Nothing left to unmount: the exit clean-up's second call does nothing.
  ASSERT_TRUE(nfs.InternalUnmountNfs());
  EXPECT_EQ(share_->unmount_calls(), 1);
}

TEST_F(NfsMountTest, WithoutPrivilegeSaysSoOnceAndMountsNothing) {
  NfsMount::Options o = Opts(/*may_mount=*/false);
  std::vector<std::string>& told = told_;
  NfsMount nfs(o);
  nfs.SetNfsPort(50000);
  // Each readiness of the guest hears that nothing was mounted; the user hears it once.
  for (int i = 0; i < 3; ++i) {
    base::Status st = nfs.OnNfsReady();
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrMountUnprivileged));
    EXPECT_EQ(st.error().message(),
              "nfs mount is off: mounting needs privileges this service does not have");
  }
  EXPECT_EQ(share_->mount_calls(), 0);
  EXPECT_FALSE(nfs.mounted());
  EXPECT_EQ(LogLines("NFS mount is off"), 1);
  EXPECT_EQ(LogLines("NFS mounted"), 0);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0],
            "Linux files not mounted: The Docker volumes and Linux machines are not "
            "mounted on " +
                dir_ +
                ": mounting needs privileges (CAP_SYS_ADMIN) that the "
                "service does not have.");
  EXPECT_EQ(testutil::ReadFile(dir_ + "/README.txt"), std::string(ReadmeText()));
  // With nothing mounted, the stop succeeds without calling the unmount callback.
  EXPECT_TRUE(nfs.InternalUnmountNfs());
  EXPECT_EQ(share_->unmount_calls(), 0);
}

// An ordinary mount error reaches the caller unchanged and is not remembered, unlike the lack of
// an NFS client in the next test.
TEST_F(NfsMountTest, FailedMountIsReturnedAndNotCounted) {
  share_->FailMount("mount nfs: mount(): Connection refused");
  NfsMount nfs(Opts());
  nfs.SetNfsPort(50000);
  base::Status st = nfs.OnNfsReady();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mount nfs: mount(): Connection refused");
  EXPECT_FALSE(nfs.mounted());
  EXPECT_EQ(LogLines("NFS mount failed"), 1);
  // The guest's next readiness tries again.
  share_->FailMount("");
  EXPECT_TRUE(nfs.OnNfsReady());
  // One failed call and one retry.
  EXPECT_EQ(share_->mount_calls(), 2);
}

// Runs the same expectations for an own mount and for the helper's. The client counts as absent
// only after a mount has failed, so the first report still makes one call and the later two make
// none.
TEST_F(NfsMountTest, WithoutAnNfsClientSaysSoOnceAndSkipsTheMount) {
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own mount" : "the helper's");
    told_.clear();
    share_->FailMount("mount nfs: mount(): No such device");
    nfs_client_ = false;
    NfsMount nfs(own ? Opts() : HelperOpts(dir_));
    nfs.SetNfsPort(50000);
    // Both rounds share one FakeShare whose counter keeps running, so the expectation is relative
    // to this starting value.
    const int calls = share_->mount_calls();
    for (int i = 0; i < 3; ++i) {
      base::Status st = nfs.OnNfsReady();
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kErrNoNfsClient));
      EXPECT_EQ(st.error().message(), "nfs mount is off: the kernel has no NFS client");
    }
    EXPECT_EQ(share_->mount_calls(), calls + 1);  // tried once, then skipped
    EXPECT_FALSE(nfs.mounted());
    EXPECT_EQ(told_, std::vector<std::string>{
                         "Linux files not mounted: The Docker volumes and Linux machines are not "
                         "mounted on " +
                         dir_ + ": this computer's kernel has no NFS client (nfs4)."});
    EXPECT_TRUE(nfs.InternalUnmountNfs());
  }
  // The sink is not emptied between the rounds: one line from each of the two NfsMount objects
  // makes 2.
  EXPECT_EQ(LogLines("NFS mount is off: the kernel has no NFS client"), 2);
}

// The service may not mount here, so both requests have to go through the helper, with the hide
// setting passed along in the mount request.
TEST_F(NfsMountTest, WithoutPrivilegeTheHelperMountsAndUnmounts) {
  for (bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "hidden" : "shown");
    helper_calls_.clear();
    NfsMount::Options o = HelperOpts(dir_);
    o.hide_shared = [hide] { return hide; };
    NfsMount nfs(o);
    nfs.SetNfsPort(50000);
    base::Status st = nfs.OnNfsReady();
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_TRUE(nfs.mounted());
    // This second report must not reach the helper, since the list below holds a single mount
    // request.
    EXPECT_TRUE(nfs.OnNfsReady());
    ASSERT_TRUE(nfs.InternalUnmountNfs());
    EXPECT_FALSE(share_->mounted());
    EXPECT_EQ(helper_calls_,
              (std::vector<std::string>{"mount 50000 " + dir_ + (hide ? " hidden" : ""),
                                        "unmount " + dir_}));
    // The helper marks its own mount; the service marks nothing.
    EXPECT_TRUE(marks_.empty());
    EXPECT_TRUE(told_.empty());
  }
}

// In the first case the helper is asked on both reports, and its error text is used for the result
// and for the user. In the second the served folder differs from the mountpoint, so NfsMount
// refuses without asking the helper and the list of calls stays empty.
TEST_F(NfsMountTest, WithoutAHelperOrAnotherHomeTheUserHearsWhyOnce) {
  // `helper_error` is what the fake helper answers, empty for success. `error` is the text
  // expected from each OnNfsReady, `told` the single message expected for the user.
  struct Case {
    const char* what;
    std::string served;
    std::string helper_error;
    std::string error;
    std::vector<std::string> helper_calls;
    std::string told;
  };
  const Case cases[] = {
      {"no helper answering",
       dir_,
       "nfs mount is off: no privileged helper is installed and answering; install it with: "
       "pkexec /opt/tamsider/libexec/tamsider-privhelper install",
       "nfs mount is off: no privileged helper is installed and answering; install it with: "
       "pkexec /opt/tamsider/libexec/tamsider-privhelper install",
       {"mount 50000 " + dir_, "mount 50000 " + dir_},
       "Linux files not mounted: nfs mount is off: no privileged helper is installed and "
       "answering; install it with: pkexec /opt/tamsider/libexec/tamsider-privhelper install"},
      {"a HOME that is not the account's",
       "/home/me/Tamsider",
       "",
       "nfs mount is off: the privileged helper mounts only on the account's own "
       "/home/me/Tamsider, and this service's is " +
           dir_,
       {},
       "Linux files not mounted: The Docker volumes and Linux machines are not mounted on " + dir_ +
           ": the privileged helper mounts only on the account's own /home/me/Tamsider, and "
           "this service's is " +
           dir_ + " (HOME is not the account's home)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    helper_calls_.clear();
    told_.clear();
    helper_error_ = c.helper_error;
    NfsMount nfs(HelperOpts(c.served));
    nfs.SetNfsPort(50000);
    // Two reports are enough to tell an error returned each time from a message shown once.
    for (int i = 0; i < 2; ++i) {
      base::Status st = nfs.OnNfsReady();
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Is(kErrMountUnprivileged));
      EXPECT_EQ(st.error().message(), c.error);
    }
    EXPECT_FALSE(nfs.mounted());
    EXPECT_EQ(helper_calls_, c.helper_calls);
    EXPECT_EQ(told_, std::vector<std::string>{c.told});
    EXPECT_EQ(testutil::ReadFile(dir_ + "/README.txt"), std::string(ReadmeText()));
  }
}

TEST_F(NfsMountTest, AnOwnMountIsMarkedHiddenWhileTheSettingIsOn) {
  for (bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "hidden" : "shown");
    marks_.clear();
    NfsMount::Options o = Opts();
    o.hide_shared = [hide] { return hide; };
    NfsMount nfs(o);
    nfs.SetNfsPort(50000);
    ASSERT_TRUE(nfs.OnNfsReady());
    ASSERT_TRUE(nfs.InternalUnmountNfs());
    // The order matters: the mark is set for the mount and taken back for the unmount. With the
    // setting off, neither call may happen.
    const std::vector<std::string> want =
        hide ? std::vector<std::string>{dir_ + " hidden", dir_ + " shown"}
             : std::vector<std::string>{};
    EXPECT_EQ(marks_, want);
  }
}

// After a failed unmount mounted() stays true, which is what lets a second InternalUnmountNfs try
// again instead of finding nothing to do.
TEST_F(NfsMountTest, FailedUnmountKeepsTheMountAndIsRetried) {
  NfsMount nfs(Opts());
  nfs.SetNfsPort(50000);
  ASSERT_TRUE(nfs.OnNfsReady());
  share_->FailUnmount("unmount nfs: umount2(): Device or resource busy");
  base::Status st = nfs.InternalUnmountNfs();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unmount nfs: umount2(): Device or resource busy");
  EXPECT_TRUE(nfs.mounted());
  EXPECT_FALSE(nfs.holds_share());  // released before the attempt
  share_->FailUnmount("");
  EXPECT_TRUE(nfs.InternalUnmountNfs());
  EXPECT_FALSE(nfs.mounted());
  EXPECT_FALSE(share_->mounted());
}

TEST_F(NfsMountTest, HangingUnmountReturnsAtTheLimitAndFinishesLater) {
  // The options hold a plain pointer to the clock, so it is declared before nfs and destroyed
  // after it.
  base::FakeClock clock;
  NfsMount::Options o = Opts();
  o.clock = &clock;
  auto nfs = std::make_unique<NfsMount>(std::move(o));
  nfs->SetNfsPort(50000);
  ASSERT_TRUE(nfs->OnNfsReady());
  share_->HoldUnmount(true);

  std::optional<base::Status> result;
  // `result` needs no lock, because the test reads it only after join.
  std::thread stopper([&] { result.emplace(nfs->InternalUnmountNfs()); });
  // Time may move only once the stopper waits on the clock. If it moved earlier, the limit would
  // be counted from the later time and the join below would not return.
  ASSERT_TRUE(clock.AwaitWaiters(1));
  // The two steps add up to 10 s of fake time, so the limit has to be reached by then for the
  // stopper to finish.
  clock.Advance(9s);
  clock.Advance(1s);
  stopper.join();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(util::kErrDeadlineExceeded));
  EXPECT_EQ(LogLines("NFS unmount failed"), 1);

  // The object may go while its unmount is still under way; the unmount then completes.
  nfs.reset();
  share_->HoldUnmount(false);
  // The late unmount runs where the test cannot join it, so the test polls: 500 rounds of 2 ms,
  // about one second of real time at most on an idle machine.
  for (int i = 0; i < 500 && share_->mounted(); ++i) std::this_thread::sleep_for(2ms);
  EXPECT_FALSE(share_->mounted());
}

// A stop with nothing mounted succeeds, yet it still bars later mounts. Otherwise a late readiness
// report could leave a mount behind after the exit clean-up.
TEST_F(NfsMountTest, NoMountStartsOnceStopping) {
  NfsMount nfs(Opts());
  nfs.SetNfsPort(50000);
  ASSERT_TRUE(nfs.InternalUnmountNfs());
  base::Status st = nfs.OnNfsReady();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "nfs mount refused: the service is stopping");
  EXPECT_EQ(share_->mount_calls(), 0);
}

// The guest reports readiness while the stop begins: the stop waits for the mount under way
// and then takes it down.
TEST_F(NfsMountTest, StopDuringMountLeavesNothingMounted) {
  NfsMount nfs(Opts());
  nfs.SetNfsPort(50000);
  share_->HoldMount(true);
  std::optional<base::Status> ready, stop;
  std::thread guest([&] { ready.emplace(nfs.OnNfsReady()); });
  // The guest must be inside Mount before the stop begins. If the stop came first, the mount would
  // be refused and the counts of 1 below would not hold.
  share_->AwaitInMount();
  std::thread core([&] { stop.emplace(nfs.InternalUnmountNfs()); });
  std::this_thread::sleep_for(20ms);  // the stop is now waiting for the mount
  share_->HoldMount(false);
  guest.join();
  core.join();
  EXPECT_TRUE(*ready);
  EXPECT_TRUE(*stop);
  EXPECT_FALSE(share_->mounted());
  EXPECT_FALSE(nfs.mounted());
  EXPECT_EQ(share_->mount_calls(), 1);
  EXPECT_EQ(share_->unmount_calls(), 1);
}

// Runs the two calls in whichever order the threads happen to take, 200 times.
TEST_F(NfsMountTest, ReadyRacingStopNeverLeavesAMount) {
  // The constant seed repeats the same delays of 0 to 199 microseconds on each run, though the
  // thread scheduling still varies.
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    auto share = std::make_shared<FakeShare>();
    // A fresh share starts its counters at 0 for this round. It has to be in place before Opts()
    // copies share_.
    share_ = share;
    NfsMount nfs(Opts());
    nfs.SetNfsPort(50000);
    const auto d1 = std::chrono::microseconds(rng() % 200);
    const auto d2 = std::chrono::microseconds(rng() % 200);
    std::thread guest([&] {
      std::this_thread::sleep_for(d1);
      (void)nfs.OnNfsReady();
    });
    std::thread core([&] {
      std::this_thread::sleep_for(d2);
      EXPECT_TRUE(nfs.InternalUnmountNfs());
    });
    guest.join();
    core.join();
    EXPECT_FALSE(share->mounted());
    EXPECT_FALSE(nfs.mounted());
    // Holds for either order: if the stop wins, the mount is refused and both counts are 0; if the
    // mount wins, it is taken down again and both are 1.
    EXPECT_EQ(share->mount_calls(), share->unmount_calls());
  }
}

TEST(NfsMountHelpersTest, OptionsAndMountpoints) {
  EXPECT_EQ(MountOptionsText(50000),
            "vers=4.0,proto=tcp,port=50000,addr=127.0.0.1,clientaddr=0.0.0.0,soft,timeo=100,"
            "retrans=1,rsize=131072,wsize=131072");
  // A path that does not exist gives false, not an error. /proc is a mount of its own on Linux,
  // while a new temporary directory belongs to the file system around it.
  EXPECT_FALSE(IsMountpoint("/nonexistent/tamsider-test"));
  EXPECT_TRUE(IsMountpoint("/proc"));
  vodu::testutil::TempDir t;
  EXPECT_FALSE(IsMountpoint(t.path()));
}

}  // namespace
}  // namespace vodu::conf::nfsmnt
