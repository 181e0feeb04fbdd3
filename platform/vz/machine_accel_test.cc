// The fallback from KVM to software emulation, driven by a stand-in for QEMU (a shell script that
// speaks just enough QMP and prints on its console as its accelerator and script say), so that
// it runs the same on hosts with and without a working /dev/kvm. "KVM" here is any device path
// that opens: /dev/null stands for a /dev/kvm that opens but cannot run the guest.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "platform/vz/accel.h"
#include "platform/vz/machine.h"
#include "tests/support/wait.h"

namespace platform::vz {
namespace {

using namespace std::chrono_literals;
using tests::support::Eventually;

// What the stand-in prints on its console after each "cont".
enum class Console {
  kSilentUnderKvm,  // nothing under KVM; "tcg says hello" under software emulation
  kTalks,           // three lines, then 1 MB, under any accelerator
  kWakesOnResume,   // under KVM only after the second "cont" (a resume); at once under TCG
};

std::string FakeScript(Console mode, const std::string& boots_file) {
  std::string speak;
  switch (mode) {
    case Console::kSilentUnderKvm:
      speak = R"([ "$accel" = tcg ] && echo "tcg says hello")";
      break;
    case Console::kTalks:
      // Guarded by the first "cont", so a resume would not print it again. Each line from `yes` is
      // 15 characters plus a newline, so 1048576 bytes are exactly 65536 whole lines.
      speak =
          R"(if [ $conts = 1 ]; then echo one; echo two; echo three; yes 0123456789abcde | head -c 1048576; fi)";
      break;
    case Console::kWakesOnResume:
      speak = R"(if [ "$accel" = tcg ] || [ $conts -ge 2 ]; then echo awake; fi)";
      break;
  }
  // The loop remembers the previous argument, so for "-accel kvm" it sees prev=-accel when a=kvm
  // and keeps "kvm". The result is appended, not written over, to the boots file before the
  // greeting, which gives one line per started process and lets a test count boots.
  return "#!/bin/sh\naccel=\nprev=\nfor a in \"$@\"; do [ \"$prev\" = -accel ] && accel=$a; "
         "prev=$a; done\necho \"$accel\" >> '" +
         boots_file + R"('
printf '%s\n' '{"QMP": {"version": {}, "capabilities": []}}' >&3
conts=0
while IFS= read -r line <&3; do
  id=$(printf '%s' "$line" | sed -n 's/.*"id":\([0-9]*\).*/\1/p')
  printf '{"return": {}, "id": %s}\n' "$id" >&3
  case $line in
    *'"cont"'*)
      conts=$((conts + 1))
      printf '%s\n' '{"event": "RESUME", "data": {}}' >&3
      )" +
         speak + R"(
      ;;
    *'"stop"'*) printf '%s\n' '{"event": "STOP", "data": {}}' >&3 ;;
    *'"quit"'*) printf '%s\n' '{"event": "SHUTDOWN", "data": {"guest": false}}' >&3; exit 0 ;;
  esac
done
)";
}

// The console's other end: everything the machine passes on, read on a thread of its own.
class ConsoleReader {
 public:
  // Sets up a pipe whose write end serves as the machine's console output, and starts the thread
  // that drains it. Without steady draining, a writer of 1 MB would block once the pipe was full.
  ConsoleReader() {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    read_.reset(p[0]);
    write_.reset(p[1]);
    in_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stop_.load()) {
        pollfd pfd{read_.get(), POLLIN, 0};
        // This object keeps its own write end open, so end of file never arrives while it lives.
        // The 20 ms timeout is what lets the loop look at `stop_` again; a blocking read would
        // hang the join in the destructor.
        if (poll(&pfd, 1, 20) <= 0) continue;
        ssize_t r = read(read_.get(), buf, sizeof buf);
        if (r <= 0) break;
        std::lock_guard<std::mutex> lock(mu_);
        text_.append(buf, static_cast<size_t>(r));
      }
    });
  }
  // The join must come before the members go, since the thread uses the descriptors, the mutex and
  // the text.
  ~ConsoleReader() {
    stop_ = true;
    thread_.join();
  }
  // Both descriptors stay owned by the reader, so a test declares its reader before the machine
  // and thereby destroys it afterwards.
  int in() const { return in_.get(); }
  int out() const { return write_.get(); }
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  base::UniqueFd read_, write_, in_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::string text_;
  std::thread thread_;
};

class MachineAccelTest : public ::testing::Test {
 protected:
  // The accelerator choice is shared by the whole process, so it is reset both before and after
  // each test; otherwise one test's fallback would make the next start under TCG. The process id
  // in the directory name keeps parallel runs apart.
  MachineAccelTest()
      : dir_(std::filesystem::temp_directory_path() / ("vz-accel-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "kernel") << "not a kernel: the stand-in never reads it\n";
    ResetAccelForTesting();
    SetAccelFallbackHandler([this](const std::string& why) {
      std::lock_guard<std::mutex> lock(mu_);
      reasons_.push_back(why);
    });
  }
  ~MachineAccelTest() override {
    // The handler captures this fixture, so it is removed before `reasons_` and its mutex are
    // destroyed.
    SetAccelFallbackHandler(nullptr);
    ResetAccelForTesting();
    std::error_code ec;
    // The overload with an error code reports failure without throwing, which a destructor must
    // not do.
    std::filesystem::remove_all(dir_, ec);
  }

  MachineConfig Config(Console mode, const ConsoleReader& console, const std::string& device) {
    std::string path = (dir_ / "fake-qemu").string();
    // The temporary stream closes at the end of the statement, so the script is complete on disk
    // before anything runs it. It still needs the execute permission set next.
    std::ofstream(path) << FakeScript(mode, boots_file());
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    MachineConfig config;
    config.qemu = path;
    config.kernel = (dir_ / "kernel").string();
    config.cmdline = "console=hvc0";
    config.cpus = 2;
    config.console_in = console.in();
    config.console_out = console.out();
    config.kvm_device = device;
    config.kvm_silence_limit = 300ms;
    return config;
  }

  // The accelerator of each boot of the stand-in, in order.
  std::vector<std::string> Boots() {
    // A missing file reads as no boots: the stream fails to open and the loop ends at once.
    std::vector<std::string> out;
    std::ifstream in(boots_file());
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  std::vector<std::string> Reasons() {
    std::lock_guard<std::mutex> lock(mu_);
    return reasons_;
  }

  std::string boots_file() const { return (dir_ / "boots").string(); }

  const std::filesystem::path dir_;
  std::mutex mu_;
  std::vector<std::string> reasons_;
};

// States seen by a machine's callback.
struct States {
  std::mutex mu;
  std::vector<State> seen;
  // The callback holds a pointer to this object, so it must outlive the machine; the tests declare
  // it first.
  Machine::StateCallback Callback() {
    return [this](State s) {
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(s);
    };
  }
  std::vector<State> Get() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

// Turns an asynchronous operation into a blocking call: the completion stores its status on the
// machine's thread, and this thread polls for it under the same mutex. It must not be called from
// a machine callback, because the completion could then never run.
base::Status Wait(Machine& m, void (Machine::*op)(Machine::Done)) {
  std::mutex mu;
  std::optional<base::Status> result;
  (m.*op)([&](base::Status st) {
    std::lock_guard<std::mutex> lock(mu);
    result = std::move(st);
  });
  bool done = Eventually([&] {
    std::lock_guard<std::mutex> lock(mu);
    return result.has_value();
  });
  if (!done) return base::Error(base::ErrorKind::kTimeout, "no completion");
  std::lock_guard<std::mutex> lock(mu);
  return *result;
}

TEST_F(MachineAccelTest, SilentKvmBootsAgainUnderSoftwareEmulation) {
  ConsoleReader console;
  States states;
  auto m =
      Machine::Create(Config(Console::kSilentUnderKvm, console, "/dev/null"), states.Callback());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE((*m)->kvm());
  ASSERT_TRUE(Wait(**m, &Machine::Start));

  // Only the TCG boot prints this text, so its arrival proves that the second boot got as far as
  // its "cont".
  ASSERT_TRUE(Eventually([&] {
    return console.text().find("tcg says hello") != std::string::npos;
  })) << "console: "
      << console.text();
  EXPECT_FALSE((*m)->kvm());
  EXPECT_EQ(Boots(), (std::vector<std::string>{"kvm", "tcg"}));
  const std::vector<std::string>& argv = (*m)->argv();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "tcg"), argv.end());
  // The configuration asks for two vCPUs, so "console=hvc0" gains " maxcpus=1" under TCG.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "console=hvc0 maxcpus=1"), argv.end())
      << "the second boot starts on one vCPU, as software emulation does";
  // The owner saw one start and nothing of the second boot.
  EXPECT_EQ(states.Get(), (std::vector<State>{State::kStarting, State::kRunning}));
  ASSERT_EQ(Reasons().size(), 1u);
  EXPECT_NE(Reasons()[0].find("silent"), std::string::npos) << Reasons()[0];
  EXPECT_NE(KvmFallbackReason().find("/dev/null"), std::string::npos);

  // The machine works as any other: it pauses, resumes and stops.
  ASSERT_TRUE(Wait(**m, &Machine::Pause));
  ASSERT_TRUE(Wait(**m, &Machine::Resume));
  ASSERT_TRUE(Wait(**m, &Machine::Stop));
  EXPECT_EQ(states.Get().back(), State::kStopped);

  // The choice holds for the process: the next machine starts under software emulation at once.
  std::filesystem::remove(boots_file());
  // The boots file was just removed, so the count starts from zero and the two earlier lines
  // cannot be mistaken for this machine's.
  auto next = Machine::Create(Config(Console::kSilentUnderKvm, console, "/dev/null"), nullptr);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_FALSE((*next)->kvm());
  ASSERT_TRUE(Wait(**next, &Machine::Start));
  ASSERT_TRUE(Eventually([&] { return Boots().size() == 1; }));
  EXPECT_EQ(Boots(), (std::vector<std::string>{"tcg"}));
  EXPECT_EQ(Reasons().size(), 1u) << "the fallback is told once per process";
}

TEST_F(MachineAccelTest, TalkingGuestStaysOnKvmAndItsConsoleIsPassedOnWhole) {
  ConsoleReader console;
  auto m = Machine::Create(Config(Console::kTalks, console, "/dev/null"), nullptr);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(Wait(**m, &Machine::Start));
  // 14 bytes for the three short lines plus 1048576, so 1048590 in all.
  const size_t want = std::string("one\ntwo\nthree\n").size() + 1048576;
  ASSERT_TRUE(Eventually([&] { return console.text().size() >= want; }))
      << console.text().size() << " bytes of " << want;
  std::string text = console.text();
  // The wait above accepts more than `want`; the exact size also rules out output passed on twice.
  EXPECT_EQ(text.size(), want);
  EXPECT_EQ(text.substr(0, 14), "one\ntwo\nthree\n");
  EXPECT_EQ(text.substr(14, 16), "0123456789abcde\n");
  // Well past the silence limit: still the first boot.
  std::this_thread::sleep_for(600ms);
  EXPECT_TRUE((*m)->kvm());
  EXPECT_EQ(Boots(), (std::vector<std::string>{"kvm"}));
  EXPECT_TRUE(Reasons().empty());
  ASSERT_TRUE(Wait(**m, &Machine::Stop));
}

TEST_F(MachineAccelTest, SilenceWhilePausedDoesNotCount) {
  ConsoleReader console;
  auto m = Machine::Create(Config(Console::kWakesOnResume, console, "/dev/null"), nullptr);
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(Wait(**m, &Machine::Start));
  ASSERT_TRUE(Wait(**m, &Machine::Pause));
  std::this_thread::sleep_for(900ms);  // three silence limits, paused
  // This sends the second "cont", which raises the script's count to 2 and makes it speak under
  // KVM.
  ASSERT_TRUE(Wait(**m, &Machine::Resume));
  ASSERT_TRUE(Eventually([&] { return console.text().find("awake") != std::string::npos; }));
  EXPECT_TRUE((*m)->kvm());
  // "awake" alone would not settle it, since a TCG boot prints it too; the single "kvm" line shows
  // that the paused 900 ms caused no fallback.
  EXPECT_EQ(Boots(), (std::vector<std::string>{"kvm"}));
  EXPECT_TRUE(Reasons().empty());
}

TEST_F(MachineAccelTest, StopBeforeTheLimitEndsTheMachineWithoutASecondBoot) {
  ConsoleReader console;
  States states;
  MachineConfig config = Config(Console::kSilentUnderKvm, console, "/dev/null");
  // Longer than the usual 300 ms, so that a slow start and stop still finish before the limit.
  config.kvm_silence_limit = 2s;
  auto m = Machine::Create(std::move(config), states.Callback());
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(Wait(**m, &Machine::Start));
  ASSERT_TRUE(Wait(**m, &Machine::Stop));
  // Gives a second boot, wrongly begun when the first process ended, time to write its line.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Boots(), (std::vector<std::string>{"kvm"}));
  EXPECT_EQ(states.Get().back(), State::kStopped);
  EXPECT_TRUE(Reasons().empty());
  EXPECT_TRUE(KvmFallbackReason().empty());
}

TEST_F(MachineAccelTest, NoDeviceMeansSoftwareEmulationFromTheStart) {
  ConsoleReader console;
  auto m = Machine::Create(
      Config(Console::kSilentUnderKvm, console, (dir_ / "no-such-kvm").string()), nullptr);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_FALSE((*m)->kvm());
  ASSERT_TRUE(Wait(**m, &Machine::Start));
  ASSERT_TRUE(
      Eventually([&] { return console.text().find("tcg says hello") != std::string::npos; }));
  EXPECT_EQ(Boots(), (std::vector<std::string>{"tcg"}));
  EXPECT_TRUE(Reasons().empty()) << "no fallback: KVM was never tried";
  // Asks the chooser directly for the same missing path, to check that its reason carries the
  // system's error text.
  AccelChoice choice = ChooseAccel((dir_ / "no-such-kvm").string());
  EXPECT_FALSE(choice.kvm);
  EXPECT_NE(choice.reason.find("No such file"), std::string::npos) << choice.reason;
}

}  // namespace
}  // namespace platform::vz
