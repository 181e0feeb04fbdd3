/*
 * Drives the console pipe without a machine: a test writes guest-like lines into one end and
 * checks their effects. Output travels through a second pipe to the fixture's reader thread,
 * notifications and reports arrive through callbacks, and stop and health requests arrive in
 * one-slot queues. Output, notes and reports share one mutex and one condition variable. A test
 * calls Open before Send, after any setup the console should find in place, such as a history file
 * or an already full stop queue. That something does not happen is shown by letting a time limit
 * run out.
 */
#include "vodu/vm/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/support/wait.h"

namespace vodu::vm {
namespace {

using namespace std::chrono_literals;
using tests::support::Scaled;

// A console pipe whose output goes to a pipe the fixture reads, with recorded notifications.
class ConsoleFixture : public ::testing::Test {
 protected:
  ConsoleFixture() {
    int p[2];
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function, which a
    // constructor does not allow.
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    out_read_ = p[0];
    out_write_ = p[1];
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t r;
      while ((r = read(out_read_, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        out_.append(buf, static_cast<size_t>(r));
        cv_.notify_all();
      }
    });
  }
  ~ConsoleFixture() override {
    // Teardown follows the flow of data. Closing the input gives the console end of file, the
    // pause lets it write what it still holds, and closing the output's write end then ends the
    // reader, so join can return. The read end closes last, when no thread uses it.
    in_.reset();
    std::this_thread::sleep_for(50ms);  // let the console task finish its last line
    close(out_write_);
    reader_.join();
    close(out_read_);
  }
  // Creates the pipe under test and keeps its write end in in_, where Send writes. An empty
  // history path is the default, for tests that need no earlier log.
  void Open(std::string history = "") {
    ConsoleOptions o;
    o.stop = stop_;
    o.health = health_;
    o.history_path = std::move(history);
    o.out_fd = out_write_;
    o.notify = [this](const std::string& t, const std::string& m, const std::string& s, bool silent,
                      const std::string& url) {
      std::lock_guard<std::mutex> lock(mu_);
      // All five arguments become strings, with the flag spelled as "silent" or "sound", so a test
      // can compare a whole notification with one list.
      notes_.push_back({t, m, s, silent ? "silent" : "sound", url});
      cv_.notify_all();
      return base::Ok();
    };
    o.report = [this](const KernelReport& r) {
      std::lock_guard<std::mutex> lock(mu_);
      // Kind and text are joined, so one string check covers both, as in "kernel panic: [
      // 9.000000] Kernel panic - not syncing: ...".
      reports_.push_back(r.kind + r.text);
      cv_.notify_all();
    };
    auto fd = NewConsoleLogPipe(std::move(o));
    ASSERT_TRUE(fd);
    in_ = std::move(*fd);
  }
  void Send(const std::string& s) {
    // A short write fails the test here, rather than later as a puzzling missing line.
    ASSERT_EQ(write(in_.get(), s.data(), s.size()), (ssize_t)s.size());
  }
  bool WaitOut(const std::string& s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, Scaled(5s), [&] { return out_.find(s) != std::string::npos; });
  }
  // The reports after `wait` (scaled): the recorder writes them on its own thread.
  size_t Reports(std::chrono::milliseconds wait) {
    // Sleeps for the whole time instead of returning at the first report, so an unwanted extra
    // report in that time is counted too.
    std::this_thread::sleep_for(Scaled(wait));
    std::lock_guard<std::mutex> lock(mu_);
    return reports_.size();
  }

  std::shared_ptr<base::Queue<types::StopRequest>> stop_ =
      std::make_shared<base::Queue<types::StopRequest>>(1);
  std::shared_ptr<base::Queue<bool>> health_ = std::make_shared<base::Queue<bool>>(1);
  base::UniqueFd in_;
  int out_read_ = -1, out_write_ = -1;
  std::thread reader_;
  // Started in the constructor and joined in the destructor. It touches out_, mu_ and cv_, so it
  // must have ended before those members are destroyed.
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::vector<std::vector<std::string>> notes_;
  std::vector<std::string> reports_;
};

TEST(IsKernelLineTest, Table) {
  struct Case {
    const char* line;
    bool kernel;
  };
  // A kernel line opens with a bracketed timestamp: optional padding, digits, a dot, digits, and
  // the closing bracket. "[ 5.]" lacks digits after the dot, "[.5]" lacks them before it, and an
  // unclosed bracket fails. Nothing has to follow the bracket, so "[0.1]" passes.
  const Case cases[] = {
      {"[    5.693114] Kernel panic - not syncing: x", true},
      {"[12345.000001] x", true},
      {"[0.1]", true},
      {"[info] Kernel panic - not syncing: x", false},
      {"[ 5.] x", false},
      {"[.5] x", false},
      {"[    5.693114 x", false},
      {"[", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsKernelLine(c.line), c.kernel);
  }
}

TEST_F(ConsoleFixture, PrefixesLinesAndPassesEmojiLinesThrough) {
  Open();
  // Ends in CR LF, as a terminal would send it. The expected text below has "blocks" directly
  // before the newline, so the carriage return must be gone from the output.
  Send("[    1.000000] virtio_blk virtio1: [vda] 16384 512-byte logical blocks\r\n");
  Send("hello from init\n");
  Send("🌲 vodu | already prefixed\n");
  // Lines come out in the order they went in, so once the last one is there the first two can be
  // checked without another wait.
  ASSERT_TRUE(WaitOut("already prefixed\n"));
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_NE(out_.find("👾 kernel | [    1.000000] virtio_blk virtio1: [vda] 16384 512-byte logical "
                      "blocks\n"),
            std::string::npos);
  EXPECT_NE(out_.find("🐧 system | hello from init\n"), std::string::npos);
  // The newline in front of the emoji shows that the line starts with its own prefix and did not
  // get a second one.
  EXPECT_NE(out_.find("\n🌲 vodu | already prefixed\n"), std::string::npos);
}

TEST_F(ConsoleFixture, PanicSendsOneForcedStop) {
  Open();
  Send("[    5.693114] Kernel panic - not syncing: sysrq triggered crash\n");
  // This second panic line and the end marker after it match the panic text too, yet must not add
  // another stop request.
  Send("[    5.693115] Kernel panic - not syncing: again\n");
  Send("[    5.695124] ---[ end Kernel panic - not syncing: sysrq triggered crash ]---\n");
  auto r = stop_->ReceiveFor(Scaled(std::chrono::seconds(5)));
  ASSERT_EQ(r.status, base::RecvStatus::kOk);
  EXPECT_EQ(*r.value,
            (types::StopRequest{types::StopType::kForce, types::StopReason::kKernelPanic}));
  // Receiving the first request emptied the queue, so a second one would have room to arrive. The
  // timeout therefore means none was sent.
  EXPECT_EQ(stop_->ReceiveFor(std::chrono::milliseconds(600)).status, base::RecvStatus::kTimeout);
  ASSERT_EQ(Reports(0ms), 1u);
  std::lock_guard<std::mutex> lock(mu_);
  // rfind with position 0 can match only at the start, which makes this a "begins with" check.
  EXPECT_EQ(reports_[0].rfind("kernel panic: [    5.693114] Kernel panic", 0), 0u) << reports_[0];
  EXPECT_NE(reports_[0].find("end Kernel panic"), std::string::npos);
}

TEST_F(ConsoleFixture, CorruptionComesOnlyFromKernelLines) {
  std::string history = ::testing::TempDir() + "/vodu-history.log";
  {
    // Opening without append mode drops what an earlier run left. The inner scope closes the file,
    // so the text is on disk before the console can look at it.
    std::ofstream h(history);
    h << "🐧 system | DATA IS LIKELY CORRUPTED (printed by a user program)\n";
  }
  Open(history);
  Send("DATA IS LIKELY CORRUPTED\n");  // user space on the console: logged, no effect
  Send("[    9.000000] Kernel panic - not syncing: Attempted to kill init!\n");
  auto r = stop_->ReceiveFor(Scaled(std::chrono::seconds(5)));
  ASSERT_EQ(r.status, base::RecvStatus::kOk);
  // Two corruption texts exist by now, one in the history under the system prefix and one sent
  // without a timestamp. Neither comes from the kernel, so the reason stays a plain panic.
  EXPECT_EQ(r.value->reason, types::StopReason::kKernelPanic);

  {
    std::ofstream h(history, std::ios::app);
    // Same text, now under the kernel prefix. It is added after Open, so the next panic can turn
    // into data corruption only if the history is read at the time of the panic rather than at
    // startup.
    h << "👾 kernel | [   10.000000] btrfs: DATA IS LIKELY CORRUPTED\n";
  }
  // The recorder of the first panic is idle again: a second panic is handled.
  Send("[   10.100000] Kernel panic - not syncing: corrupted\n");
  r = stop_->ReceiveFor(Scaled(std::chrono::seconds(5)));
  ASSERT_EQ(r.status, base::RecvStatus::kOk);
  EXPECT_EQ(r.value->reason, types::StopReason::kDataCorruption);
  // The reports hold each panic's own kernel lines, never the history's other lines.
  ASSERT_EQ(Reports(300ms), 2u);
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_EQ(reports_[0],
            "kernel panic: [    9.000000] Kernel panic - not syncing: Attempted to kill init!\n");
  EXPECT_EQ(reports_[1], "data corruption: [   10.100000] Kernel panic - not syncing: corrupted\n");
}

TEST_F(ConsoleFixture, ForgedPanicFromUserSpaceDoesNothing) {
  Open();
  // The panic text alone is not enough. This line has a bracket without a timestamp, and the next
  // has only a stray closing bracket before the text.
  Send("[info] Kernel panic - not syncing: not really\n");
  Send("echo ] Kernel panic - not syncing: nope\n");
  EXPECT_EQ(stop_->ReceiveFor(std::chrono::milliseconds(500)).status, base::RecvStatus::kTimeout);
  // A line that triggers nothing is still logged.
  EXPECT_TRUE(WaitOut("not really"));
}

TEST_F(ConsoleFixture, WarningReportsOnceAndAsksForHealthChecks) {
  Open();
  Send("[    2.000000] ------------[ cut here ]------------\n");
  Send("[    2.000001] WARNING: CPU: 0 PID: 1 at x\n");
  // Taking this request out frees the single slot, so the watchdog line below can place one of its
  // own.
  auto t = health_->ReceiveFor(Scaled(std::chrono::seconds(2)));
  EXPECT_EQ(t.status, base::RecvStatus::kOk);
  Send("[    2.100000] NETDEV WATCHDOG: eth0: transmit queue 0 timed out\n");
  EXPECT_EQ(health_->ReceiveFor(Scaled(std::chrono::seconds(2))).status, base::RecvStatus::kOk);
  // Two separate warnings, but one report: the second falls into the recording that the first one
  // started, and the checks below find both texts in reports_[0].
  EXPECT_EQ(Reports(800ms), 1u);
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_NE(reports_[0].find("WARNING: CPU: 0"), std::string::npos);
  EXPECT_NE(reports_[0].find("NETDEV WATCHDOG"), std::string::npos);
}

TEST_F(ConsoleFixture, OomKillNotifies) {
  Open();
  // The task name is taken from the parentheses, so "(node)" becomes “node” in the title.
  Send("[    5.653935] Out of memory: Killed process 1234 (node) total-vm:66544kB, anon-rss:1kB\n");
  Send("[    5.700000] Out of memory: Killed process\n");  // no name: no notification
  std::unique_lock<std::mutex> lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, Scaled(5s), [&] { return !notes_.empty(); }));
  EXPECT_EQ(notes_[0], (std::vector<std::string>{
                           "Out of memory: “node”",
                           "Stopped task to save memory. Consider increasing memory limit in "
                           "Settings.",
                           "", "silent", "tamsider://settings"}));
  // The lock is released during the pause because the notify callback needs it. If it were held, a
  // second notification would block and the count below would miss it.
  lock.unlock();
  std::this_thread::sleep_for(200ms);
  lock.lock();
  EXPECT_EQ(notes_.size(), 1u);
}

TEST_F(ConsoleFixture, OverlongLineIsCutAndReadingGoesOn) {
  Open();
  // Goes 5000 bytes over the limit. The output must hold exactly kMaxLine characters followed by "
  // [cut]", and the panic sent next must still be read as a line of its own.
  std::string big(kMaxLine + 5000, 'x');
  Send(big + "\n");
  Send("[    3.000000] Kernel panic - not syncing: after the long line\n");
  ASSERT_TRUE(WaitOut("after the long line"));
  auto r = stop_->ReceiveFor(Scaled(std::chrono::seconds(5)));
  EXPECT_EQ(r.status, base::RecvStatus::kOk);
  std::lock_guard<std::mutex> lock(mu_);
  EXPECT_NE(out_.find("🐧 system | " + std::string(kMaxLine, 'x') + " [cut]\n"), std::string::npos);
  // A run even one character longer than the limit would mean the cut came too late.
  EXPECT_EQ(out_.find(std::string(kMaxLine + 1, 'x')), std::string::npos);
}

TEST_F(ConsoleFixture, FullStopQueueDoesNotStallTheConsole) {
  // Fills the only slot before the console opens, so the panic's stop request cannot be delivered
  // at once.
  ASSERT_TRUE(stop_->TrySend({types::StopType::kGraceful, types::StopReason::kSignal}));
  Open();
  Send("[    1.000000] Kernel panic - not syncing: first\n");
  std::this_thread::sleep_for(400ms);  // the handler now waits on the full stop queue
  // Must come through while the panic request is still stuck. If reading waited for the queue, the
  // guest's console output would stall as well.
  Send("still draining\n");
  EXPECT_TRUE(WaitOut("still draining"));
  (void)stop_->Receive();  // make room: the panic's request follows
  auto r = stop_->ReceiveFor(Scaled(std::chrono::seconds(5)));
  ASSERT_EQ(r.status, base::RecvStatus::kOk);
  EXPECT_EQ(r.value->reason, types::StopReason::kKernelPanic);
}

TEST(TryReadLogHistoryTest, KeepsLastLines) {
  std::string p = ::testing::TempDir() + "/history.log";
  {
    std::ofstream f(p);
    for (int i = 0; i < 100; ++i) f << "line " << i << "\n";
  }
  auto h = TryReadLogHistory(p, 3);
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, "line 97\nline 98\nline 99");
  // A missing file is an error, not an empty history.
  EXPECT_FALSE(TryReadLogHistory(p + ".missing", 3));
}

}  // namespace
}  // namespace vodu::vm
