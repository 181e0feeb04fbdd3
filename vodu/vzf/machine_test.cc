/*
 * Checks the machine wrapper at three depths. The spec tests encode a VzSpec and decode it with
 * the native half, without starting anything; the text tests cover the ownership-taking C string
 * helpers; the machine tests go through NewMachine, once with a kernel that does not exist and
 * once with a real guest that boots, answers over a socket and stops. Drain turns the state queue
 * into a list of numbers that the boot test compares.
 */
#include "vodu/vzf/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/guest/console_capture.h"
#include "tests/guest/guest.h"
#include "vodu/vzf/cstr.h"
#include "vodu/vzf/native/machine.h"

using Console = tests::guest::ConsoleCapture;

namespace vodu::vzf {
namespace {

using namespace std::chrono_literals;

// Encodes one full spec and checks the devices decoded from it, then breaks that spec in one way
// at a time and expects a refusal.
TEST(VzSpecTest, NativeDeviceSetFollowsTheSpec) {
  auto g = tests::guest::Find();
  VzSpec s;
  s.Cpus = 0;
  s.Memory = 0;
  s.Kernel = "/k";
  s.MacAddressPrefix = "da:9b:d0:54:e0";
  s.NetworkNat = true;
  s.NetworkFds = {7, 8, 9};
  s.Mtu = 65535;
  s.DiskData = "/d/data.img";
  s.DiskSwap = "/d/swap.img";
  s.Vsock = true;
  s.Virtiofs = true;
  s.Rosetta = true;
  auto c = native::ConfigFromSpec(EncodeVzSpec(s));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->cpus, 1);                     // clamped up
  EXPECT_EQ(c->memory_bytes, 128ull << 20);  // clamped up
  // One NAT interface plus three descriptors make four.
  ASSERT_EQ(c->nics.size(), 4u);
  const char* macs[] = {"da:9b:d0:54:e0:00", "da:9b:d0:54:e0:01", "da:9b:d0:54:e0:02",
                        "da:9b:d0:54:e0:03"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c->nics[i].mac, macs[i]);
    // The NAT interface comes first, without a descriptor or an MTU. The descriptors follow in
    // their given order: i = 1 expects 6 + 1 = 7 and i = 3 expects 9.
    EXPECT_EQ(c->nics[i].fd, i == 0 ? -1 : static_cast<int>(6 + i));
    EXPECT_EQ(c->nics[i].mtu, i == 0 ? 0 : 65535);
  }
  ASSERT_EQ(c->disks.size(), 2u);  // no root image: the data image comes first
  EXPECT_EQ(c->disks[0].path, "/d/data.img");
  EXPECT_EQ(c->disks[0].sync, platform::vz::SyncMode::kFull);
  EXPECT_EQ(c->disks[1].sync, platform::vz::SyncMode::kNone);
  ASSERT_EQ(c->shares.size(), 1u);
  EXPECT_EQ(c->shares[0].tag, "mac");
  EXPECT_EQ(c->shares[0].path, "/");
  EXPECT_EQ(c->console_in, -1);  // console null: no console device

  struct Bad {
    const char* name;
    std::function<void(VzSpec&)> change;
    const char* want;
  };
  // `want` is a part of the expected message. The prefix case has four bytes where the valid spec
  // has five, and 256 descriptors are one more than the 255 named in the error.
  const Bad bad[] = {
      {"no vsock", [](VzSpec& v) { v.Vsock = false; }, "vsock"},
      {"sound", [](VzSpec& v) { v.Sound = true; }, "sound"},
      {"prefix", [](VzSpec& v) { v.MacAddressPrefix = "da:9b:d0:54"; }, "macAddressPrefix"},
      {"256 fds", [](VzSpec& v) { v.NetworkFds.assign(256, 3); }, "255"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    // A fresh copy for each case keeps one broken field from hiding the next.
    VzSpec v = s;
    b.change(v);
    auto r = native::ConfigFromSpec(EncodeVzSpec(v));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(b.want), std::string::npos) << r.error().message();
  }
  // A record holding only a CPU count is refused, not completed with defaults.
  EXPECT_FALSE(native::ConfigFromSpec("{\"cpus\":1}"));
}

TEST(CStrTest, EOrJson) {
  struct Case {
    const char* in;
    bool ok;
    const char* want;
  };
  // A lone "E" is still an error, with an empty message.
  const Case cases[] = {{"Efetch(1)", false, "fetch(1)"}, {"E", false, ""}, {"[1]", true, "[1]"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // TakeEOrJson frees its argument, so it must get a heap copy and not the literal.
    auto r = TakeEOrJson(strdup(c.in));
    EXPECT_EQ(static_cast<bool>(r), c.ok);
    EXPECT_EQ(r ? *r : r.error().message(), c.want);
  }
  EXPECT_TRUE(ErrFromC(nullptr));
  EXPECT_EQ(ErrFromC(strdup("boom")).error().message(), "boom");
}

// Collects states up to and including `until`. A closed queue, or 60 seconds without a state, also
// ends the loop, so a missing state shows up as a short list in the comparison and not as a hang.
std::vector<int> Drain(base::Queue<MachineState>& q, MachineState until) {
  std::vector<int> seen;
  while (true) {
    auto r = q.ReceiveFor(std::chrono::seconds(60));
    if (r.status != base::RecvStatus::kOk) break;
    seen.push_back(static_cast<int>(*r.value));
    if (*r.value == until) break;
  }
  return seen;
}

TEST(MachineTest, NewMachineFailureLeavesNothingBehind) {
  int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  VzSpec s;
  s.Kernel = "/nonexistent/kernel";
  s.Vsock = true;
  s.Console = ConsoleSpec{fd, fd};
  std::vector<base::UniqueFd> files;
  files.emplace_back(fd);
  // std::move only casts here; NewMachine takes the contents on success alone, so `files` can
  // still be examined below.
  auto r = Machine::NewMachine(std::move(files), s);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("/nonexistent/kernel"), std::string::npos);
  // F_GETFD returns -1 for a closed descriptor, so a value of 0 or more proves that it is open.
  EXPECT_GE(fcntl(fd, F_GETFD), 0);  // the retained file was not closed
  ASSERT_EQ(files.size(), 1u);       // and is still the caller's
  EXPECT_EQ(files[0].get(), fd);
}

// Needs a guest image and is skipped when none is found.
TEST(MachineTest, BootsThroughTheCEntriesAndStops) {
  auto g = tests::guest::Find();
  if (!g) GTEST_SKIP() << g.error().message();
  native::SetGuestSocketPorts({tests::guest::kShellPort});
  auto con = std::make_unique<Console>();
  VzSpec s;
  s.Cpus = 1;
  s.Memory = 256ull << 20;
  s.Kernel = g->kernel;
  s.Cmdline = "console=hvc0 quiet";
  s.Console = ConsoleSpec{con->in_fd(), con->write_fd()};
  s.MacAddressPrefix = "da:9b:d0:54:e0";
  s.Rng = true;
  s.Vsock = true;
  auto created = Machine::NewMachine(con->HandOver(), s);  // the machine keeps and closes both
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_FALSE(created->rosetta_canceled);
  std::shared_ptr<Machine> m = created->machine;
  EXPECT_NE(m->handle(), 0u);

  ASSERT_TRUE(m->Start());
  // The queue yields the passing state 4 before kRunning, which is 1.
  EXPECT_EQ(Drain(m->StateChan(), MachineState::kRunning), (std::vector<int>{4, 1}));
  ASSERT_TRUE(con->WaitFor("tams-guest: ready", 60s));
  auto fd = m->ConnectVsock(tests::guest::kShellPort);
  ASSERT_TRUE(fd) << fd.error().message();
  auto out = tests::guest::RunShell(fd->get(), "echo hello-from-guest", 30s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "hello-from-guest\n");
  fd->reset();

  // The first Stop succeeds and yields 7, then 0; the second finds the machine already stopped and
  // must report the native error.
  ASSERT_TRUE(m->Stop());
  EXPECT_EQ(Drain(m->StateChan(), MachineState::kStopped), (std::vector<int>{7, 0}));
  auto again = m->Stop();
  ASSERT_FALSE(again);  // the native error text comes through unchanged
  EXPECT_NE(again.error().message().find("invalid state transition"), std::string::npos);

  EXPECT_TRUE(m->Close());
  // The second Close finds a null pointer, skips the finalize and succeeds.
  EXPECT_TRUE(m->Close());
  auto st = m->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "machine closed");
  EXPECT_TRUE(st.error().Is(kErrMachineClosed));
  EXPECT_FALSE(m->ConnectVsock(1024));
  // The native object ended: its deinit callback cleared the handle.
  for (int i = 0; i < 100 && m->handle() != 0; ++i) std::this_thread::sleep_for(10ms);
  // The loop above polls 100 times at 10 ms, so the callback has about one second to arrive.
  EXPECT_EQ(m->handle(), 0u);
  con.reset();  // the console reader sees the end: Close closed the retained write end
}

}  // namespace
}  // namespace vodu::vzf
