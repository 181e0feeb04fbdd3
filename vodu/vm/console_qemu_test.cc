// The console pipe behind a real guest: kernel panics and out-of-memory kills of the test guest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/guest/guest.h"
#include "vodu/vm/console.h"
#include "vodu/vzf/machine.h"
#include "vodu/vzf/native/machine.h"

namespace vodu::vm {
namespace {

using namespace std::chrono_literals;

// Boots a real guest whose console runs through the log pipe under test. The pipe's output goes
// into a second pipe, which reader_ drains into out_; notifications land in notes_. Both are
// written on other threads, so every access takes mu_, and each append signals cv_ to wake a
// waiting test.
class GuestConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = tests::guest::Find();
    if (!g) GTEST_SKIP() << g.error().message();
    guest_ = *g;
    int p[2];
    // O_CLOEXEC keeps both ends out of any program started later. A leftover copy of the write end
    // there would stop the reader from seeing end of file.
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    out_read_ = p[0];
    out_write_ = p[1];
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t r;
      // The loop ends when read returns 0, after the write end is closed, or a negative value on
      // an error.
      while ((r = read(out_read_, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lock(mu_);
        out_.append(buf, static_cast<size_t>(r));
        cv_.notify_all();
      }
    });
  }
  void TearDown() override {
    // The machine goes first, so that the guest stops printing before the output pipe is taken
    // down. After a skipped SetUp there is no machine and no reader, and nothing is left to undo.
    if (machine_) (void)machine_->Close();
    if (reader_.joinable()) {
      std::this_thread::sleep_for(100ms);
      // Closing the write end is what ends the reader's loop. With join placed before it, the
      // reader would stay blocked in read and teardown would hang.
      close(out_write_);
      reader_.join();
      close(out_read_);
    }
  }
  // Starts the guest with `memory` bytes and returns once its shell is connected. The order
  // matters: the pipe must exist before the machine that writes to it, and the guest must report
  // ready before the connection to its shell port.
  void Boot(uint64_t memory) {
    ConsoleOptions o;
    o.stop = stop_;
    o.health = health_;
    o.out_fd = out_write_;
    o.notify = [this](const std::string& t, const std::string& m, const std::string& s, bool silent,
                      const std::string& url) {
      std::lock_guard<std::mutex> lock(mu_);
      notes_.push_back({t, m, s, silent ? "silent" : "sound", url});
      cv_.notify_all();
      return base::Ok();
    };
    o.report = [](const KernelReport&) {};
    auto w = NewConsoleLogPipe(std::move(o));
    ASSERT_TRUE(w);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    vzf::native::SetGuestSocketPorts({tests::guest::kShellPort});
    vzf::VzSpec s;
    s.Cpus = 1;
    s.Memory = memory;
    s.Kernel = guest_.kernel;
    s.Cmdline = "console=hvc0 quiet";
    // The spec takes only the descriptor numbers. Ownership moves into `files` just below, which
    // keeps the same numbers open, so the number has to be read here, before *w is moved from.
    s.Console = vzf::ConsoleSpec{in, w->get()};
    s.Vsock = true;
    std::vector<base::UniqueFd> files;
    files.emplace_back(in);
    files.push_back(std::move(*w));
    auto created = vzf::Machine::NewMachine(std::move(files), s);
    ASSERT_TRUE(created) << created.error().message();
    machine_ = created->machine;
    ASSERT_TRUE(machine_->Start());
    ASSERT_TRUE(WaitOut("🐧 system | tams-guest: ready\n", 60s)) << Out();
    auto fd = machine_->ConnectVsock(tests::guest::kShellPort);
    ASSERT_TRUE(fd) << fd.error().message();
    shell_ = std::move(*fd);
  }
  bool WaitOut(const std::string& s, std::chrono::seconds d) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested before the first wait and searches all output since the start, so
    // text that came before the call counts too.
    return cv_.wait_for(lock, d, [&] { return out_.find(s) != std::string::npos; });
  }
  std::string Out() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }
  void Shell(const std::string& cmd) {
    std::string line = cmd + "\n";
    ASSERT_EQ(write(shell_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  tests::guest::Guest guest_;
  // One slot, so a second stop request finds no room until the first is received.
  std::shared_ptr<base::Queue<types::StopRequest>> stop_ =
      std::make_shared<base::Queue<types::StopRequest>>(1);
  std::shared_ptr<base::Queue<bool>> health_ = std::make_shared<base::Queue<bool>>(1);
  std::shared_ptr<vzf::Machine> machine_;
  base::UniqueFd shell_;
  int out_read_ = -1, out_write_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_;
  std::vector<std::vector<std::string>> notes_;
};

TEST_F(GuestConsoleTest, RealKernelPanicStopsTheMachine) {
  Boot(256ull << 20);
  // Writing "c" to this file makes the Linux kernel crash itself on purpose, which gives a genuine
  // panic message.
  Shell("echo c > /proc/sysrq-trigger");
  auto r = stop_->ReceiveFor(std::chrono::seconds(30));
  ASSERT_EQ(r.status, base::RecvStatus::kOk) << Out();
  EXPECT_EQ(*r.value,
            (types::StopRequest{types::StopType::kForce, types::StopReason::kKernelPanic}));
  // The prefix and the message are looked up separately because the kernel's timestamp between
  // them differs from run to run.
  EXPECT_NE(Out().find("👾 kernel | ["), std::string::npos);
  EXPECT_NE(Out().find("] Kernel panic - not syncing: sysrq triggered crash"), std::string::npos);
  // What the main loop does with a forced stop: the machine goes to stopped.
  ASSERT_TRUE(machine_->Stop());
  std::vector<int> states;
  while (true) {
    auto s = machine_->StateChan().ReceiveFor(std::chrono::seconds(30));
    // A timeout leaves the list short, so the comparison below fails instead of the test hanging.
    if (s.status != base::RecvStatus::kOk) break;
    states.push_back(static_cast<int>(*s.value));
    if (*s.value == vzf::MachineState::kStopped) break;
  }
  // The whole sequence is compared, so a missing, extra or reordered state fails the test.
  EXPECT_EQ(states, (std::vector<int>{4, 1, 7, 0}));
}

TEST_F(GuestConsoleTest, RealOomKillNotifies) {
  Boot(128ull << 20);
  // /dev/zero never yields a newline, so tail keeps buffering one endless line until the 128 MiB
  // guest runs out of memory.
  Shell("tail /dev/zero");
  // The lock is held to the end of the test except while cv_ waits. That is why out_ is read
  // directly here: Out() or WaitOut() would lock mu_ a second time on the same thread.
  std::unique_lock<std::mutex> lock(mu_);
  ASSERT_TRUE(cv_.wait_for(lock, 60s, [&] { return !notes_.empty(); })) << out_;
  // The log copy of the console is written by another reader than the monitor's, so the
  // kernel's line may reach it a moment after the notification.
  EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] {
    return out_.find("] Out of memory: Killed process") != std::string::npos;
  })) << out_;
  EXPECT_EQ(notes_[0], (std::vector<std::string>{
                           "Out of memory: “tail”",
                           "Stopped task to save memory. Consider increasing memory limit in "
                           "Settings.",
                           "", "silent", "tamsider://settings"}));
  EXPECT_EQ(stop_->TryReceive().status, base::RecvStatus::kEmpty);  // no stop for an OOM kill
}

}  // namespace
}  // namespace vodu::vm
