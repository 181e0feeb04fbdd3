/*
 * Runs the virtual machine layer from outside: it builds configurations, inspects the QEMU command
 * line made from them, and boots a small test guest to drive real state changes. The asynchronous
 * calls take a completion callback, which Wait and Connect turn into blocking calls through a
 * promise, while States collects the state reports that arrive alongside. A boot test goes from
 * Machine::Create to Start, waits for the guest's ready line on the console, talks to a shell over
 * vsock, and then stops the machine. Console and States objects are declared before the machine
 * that uses them, so they are destroyed after it.
 */
#include "platform/vz/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "tests/guest/console_capture.h"
#include "tests/guest/guest.h"

using Console = tests::guest::ConsoleCapture;

namespace platform::vz {
namespace {

using namespace std::chrono_literals;

// Records every reported state; tests wait for a given one.
class States {
 public:
  // The returned callback holds a bare pointer to this object, so the object must outlive the
  // machine that reports to it. The mutex lets reports arrive on another thread than the test's.
  Machine::StateCallback Callback() {
    return [this](State s) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(static_cast<int>(s));
      cv_.notify_all();
    };
  }
  bool WaitFor(State s, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // Looks only at the latest state, so a state that was already followed by another does not
    // count. After Take has emptied the list, a new report is needed to satisfy it.
    return cv_.wait_for(lock, timeout,
                        [&] { return !seen_.empty() && seen_.back() == static_cast<int>(s); });
  }
  // Returns the history and clears it, so that each check sees only what was reported since the
  // previous one.
  std::vector<int> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    auto v = seen_;
    seen_.clear();
    return v;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> seen_;
};

// Starts an asynchronous operation and blocks for its status. A timeout becomes an ordinary
// kTimeout error, so callers check one result for both kinds of failure.
base::Status Wait(std::function<void(Machine::Done)> op, std::chrono::seconds timeout = 60s) {
  // Shared with the callback because the operation may finish after the wait has timed out: the
  // late set_value then still finds a live promise. The callback may run once only, since a second
  // set_value throws.
  auto p = std::make_shared<std::promise<base::Status>>();
  auto f = p->get_future();
  op([p](base::Status st) { p->set_value(std::move(st)); });
  if (f.wait_for(timeout) != std::future_status::ready) {
    return base::Error(base::ErrorKind::kTimeout, "operation did not complete");
  }
  return f.get();
}

// Blocks until the connection callback has run; the descriptor is moved through the promise, so
// the caller ends up owning it.
base::Result<base::UniqueFd> Connect(Machine& m, uint32_t port) {
  auto p = std::make_shared<std::promise<base::Result<base::UniqueFd>>>();
  auto f = p->get_future();
  m.ConnectVsock(port, [p](base::Result<base::UniqueFd> r) { p->set_value(std::move(r)); });
  return f.get();
}

// Gives each test the guest's files and a scratch directory of its own. Tests that need neither
// use plain TEST and so run on hosts without a guest.
class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto g = tests::guest::Find();
    // A skip here returns from SetUp and keeps the test body from running, leaving dir_ empty.
    if (!g) GTEST_SKIP() << g.error().message();
    guest_ = *g;
    // The process id keeps two runs of the same test apart, including the one that a test below
    // starts as another user.
    dir_ = std::filesystem::temp_directory_path() /
           ("vz-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // TearDown also runs after a skip, when there is no directory to remove. The error_code
    // overload keeps a failed removal from throwing.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string MakeImage(const std::string& name, off_t size) {
    std::string p = (dir_ / name).string();
    int fd = open(p.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a string cannot do.
    EXPECT_GE(fd, 0);
    // Extends the empty file without writing data, so the image reads as zeros.
    EXPECT_EQ(ftruncate(fd, size), 0);
    close(fd);
    return p;
  }
  // The smallest configuration the tests boot; each test changes its own copy. The console
  // descriptors come from `con`, which has to stay alive while the machine uses them.
  MachineConfig BaseConfig(Console& con) {
    MachineConfig c;
    c.kernel = guest_.kernel;
    c.cmdline = "console=hvc0 quiet";
    c.cpus = 1;
    c.memory_bytes = 256ull << 20;
    c.console_in = con.in_fd();
    c.console_out = con.write_fd();
    c.vsock = VsockMode::kSerial;
    // Only this port is offered, which is why a connection to 4242 is expected to fail later on.
    c.serial_vsock_ports = {tests::guest::kShellPort};
    return c;
  }

  tests::guest::Guest guest_;
  std::filesystem::path dir_;
};

TEST_F(MachineTest, CreateRejectsBadConfiguration) {
  Console con;
  struct Case {
    const char* name;
    std::function<void(MachineConfig&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"missing disk", [&](MachineConfig& c) { c.disks.push_back({(dir_ / "nope.img").string()}); },
       "disk image"},
      {"bad mac",
       [](MachineConfig& c) {
         // Five octets instead of six. The descriptor is -1, which selects user networking and not
         // a passed socket, so the address is the only thing wrong.
         c.nics.push_back({-1, "da:9b:d0:54:e0", 0});
       },
       "invalid MAC"},
      {"closed nic fd",
       [](MachineConfig& c) {
         // The address is well formed here; the number 999 is expected not to be an open
         // descriptor in the test process.
         c.nics.push_back({999, "da:9b:d0:54:e0:01", 0});
       },
       "invalid descriptor"},
      {"mtu too large",
       [](MachineConfig& c) {
         c.nics.push_back({-1, "da:9b:d0:54:e0:01", 70000});
       },
       "MTU"},
      {"no kernel", [](MachineConfig& c) { c.kernel = "/nonexistent/kernel"; }, "kernel"},
      {"share not a dir",
       [&](MachineConfig& c) {
         c.shares.push_back({"mac", guest_.kernel});
       },
       "not a directory"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh configuration for each case, so that one bad change cannot cause the next case's
    // rejection.
    MachineConfig c = BaseConfig(con);
    tc.change(c);
    auto m = Machine::Create(std::move(c), nullptr);
    ASSERT_FALSE(m);
    // Matching a word of the message proves that the intended check refused the configuration, not
    // some other one.
    EXPECT_NE(m.error().message().find(tc.want), std::string::npos) << m.error().message();
  }
}

TEST_F(MachineTest, CommandLineKeepsDeviceOrderAndEscapesPaths) {
  Console con;
  MachineConfig c = BaseConfig(con);
  // The comma is deliberate: QEMU separates options with commas and reads a doubled one as a
  // literal, so a,b.img has to appear as a,,b.img.
  std::string odd = MakeImage("a,b.img", 1 << 20);
  std::string data = MakeImage("data.img", 1 << 20);
  c.disks = {{odd, true, SyncMode::kNone}, {data, false, SyncMode::kFull}};
  int sp[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sp), 0);
  c.nics = {{-1, "da:9b:d0:54:e0:00", 0}, {sp[0], "da:9b:d0:54:e0:01", 1500}};
  // Zero processors and zero memory are accepted and raised to the minimum, unlike the values that
  // Create rejects.
  c.cpus = 0;
  c.memory_bytes = 0;
  auto m = Machine::Create(std::move(c), nullptr);
  ASSERT_TRUE(m) << m.error().message();
  std::string line;
  // The space after each argument lets the checks below match whole values: "-smp 1 " does not
  // match "-smp 16 ".
  for (const auto& a : (*m)->argv()) line += a + " ";
  EXPECT_NE(line.find("file=" + dir_.string() + "/a,,b.img,format=raw"), std::string::npos) << line;
  EXPECT_NE(line.find("cache=unsafe,readonly=on"), std::string::npos) << line;
  // The trailing space shows that the argument ends at the cache mode, so the writable disk
  // carries no readonly option.
  EXPECT_NE(line.find("id=disk1,aio=threads,discard=unmap,cache=writeback "), std::string::npos);
  EXPECT_LT(line.find("id=disk0"), line.find("id=disk1"));
  EXPECT_NE(line.find("user,id=net0,restrict=on"), std::string::npos) << line;
  // The number is the child's, not the value of sp[0]: Spawn places descriptors by their index in
  // its list. Descriptor 3 is the control connection, as the fake qemu below relies on, and the
  // socket follows it.
  EXPECT_NE(line.find("dgram,id=net1,local.type=fd,local.str=4"), std::string::npos) << line;
  EXPECT_NE(line.find("mac=da:9b:d0:54:e0:01,host_mtu=1500"), std::string::npos) << line;
  EXPECT_NE(line.find("-smp 1 "), std::string::npos) << line;   // clamped up to the minimum
  EXPECT_NE(line.find("-m 128M "), std::string::npos) << line;  // clamped up to the minimum
  // The configuration names no initrd, so this checks the default derived from the kernel's path.
  EXPECT_NE(line.find("-initrd " + guest_.kernel + ".initrd"), std::string::npos) << line;
  // The machine goes first, because its configuration names sp[0].
  m->reset();
  close(sp[0]);
  close(sp[1]);
}

// Under emulation with more than one processor, maxcpus=1 is appended, so the kernel brings up
// just the first at boot. An empty line gains no leading space, and a maxcpus already given is
// kept.
TEST(BootCommandLineTest, SoftwareEmulationBootsOnOneVcpu) {
  struct Case {
    std::string cmdline;
    bool kvm;
    int cpus;
    std::string want;
  } cases[] = {
      {"console=hvc0 quiet", false, 8, "console=hvc0 quiet maxcpus=1"},
      {"", false, 2, "maxcpus=1"},
      {"console=hvc0", false, 1, "console=hvc0"},  // nothing to bring up later
      {"console=hvc0", true, 8, "console=hvc0"},   // KVM runs every vCPU from the start
      {"maxcpus=4 console=hvc0", false, 8, "maxcpus=4 console=hvc0"},  // the caller's own choice
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdline + (c.kvm ? " kvm " : " tcg ") + std::to_string(c.cpus));
    EXPECT_EQ(BootCommandLine(c.cmdline, c.kvm, c.cpus), c.want);
  }
}

TEST_F(MachineTest, BootsPausesResumesAndStops) {
  Console con;
  States states;
  MachineConfig c = BaseConfig(con);
  std::string ro = MakeImage("root.img", 8 << 20);
  std::string rw = MakeImage("data.img", 16 << 20);
  c.disks = {{ro, true, SyncMode::kNone}, {rw, false, SyncMode::kFull}};
  c.rng = true;
  c.balloon = true;
  auto m = Machine::Create(std::move(c), states.Callback());
  ASSERT_TRUE(m) << m.error().message();
  Machine& vm = **m;
  EXPECT_TRUE(states.Take().empty());  // the state at creation is not reported

  ASSERT_TRUE(Wait([&](auto d) { vm.Start(d); }));
  // Start must report both states before it calls its completion, or this Take would miss one. The
  // numbers are State values: 4 then 1 is the way to running.
  EXPECT_EQ(states.Take(), (std::vector<int>{4, 1}));
  EXPECT_EQ(vm.state(), State::kRunning);
  ASSERT_TRUE(con.WaitFor("tams-guest: ready", 60s)) << con.Text();
  std::string text = con.Text();
  // Sectors are 512 bytes: 8 MiB / 512 = 16384, and the 16 MiB disk below gives 32768. The vda and
  // vdb names also show that the guest sees the disks in configured order.
  EXPECT_NE(text.find("tams-guest: disk vda sectors=16384 ro=1"), std::string::npos) << text;
  EXPECT_NE(text.find("tams-guest: disk vdb sectors=32768 ro=0"), std::string::npos) << text;
  EXPECT_NE(text.find("tams-guest: rng virtio_rng"), std::string::npos) << text;
  EXPECT_NE(text.find("tams-guest: balloon"), std::string::npos) << text;

  auto fd = Connect(vm, tests::guest::kShellPort);
  ASSERT_TRUE(fd) << fd.error().message();
  auto out = tests::guest::RunShell(fd->get(), "cat /proc/cmdline", 30s);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("console=hvc0 quiet"), std::string::npos) << *out;
  fd->reset();
  EXPECT_FALSE(Connect(vm, 4242));  // no such port

  ASSERT_TRUE(Wait([&](auto d) { vm.Pause(d); }));
  EXPECT_EQ(states.Take(), (std::vector<int>{5, 2}));
  EXPECT_FALSE(Wait([&](auto d) { vm.Pause(d); }));  // not running
  ASSERT_TRUE(Wait([&](auto d) { vm.Resume(d); }));
  // The exact list also proves that the refused second Pause reported no state.
  EXPECT_EQ(states.Take(), (std::vector<int>{6, 1}));

  // The test guest has no power-button handler: the request is delivered, nothing follows.
  ASSERT_TRUE(Wait([&](auto d) { vm.RequestStop(d); }));
  // Nothing signals that a request was ignored, so the test gives the guest time to react. The
  // exact list after Stop confirms that no state was reported meanwhile.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(vm.state(), State::kRunning);

  ASSERT_TRUE(Wait([&](auto d) { vm.Stop(d); }));
  EXPECT_EQ(states.Take(), (std::vector<int>{7, 0}));
  EXPECT_FALSE(Wait([&](auto d) { vm.Stop(d); }));  // already stopped
  EXPECT_FALSE(Connect(vm, tests::guest::kShellPort));
}

// A host folder shared with the guest, over each transport this host can run: the guest reads a
// host file and writes one the host then reads.
TEST_F(MachineTest, SharesAHostFolderReadAndWrite) {
  struct Case {
    const char* name;
    ShareTransport transport;
    const char* mount;
    bool root;  // the host's "/" is shared, as the service shares it, not the folder alone
  };
  const Case cases[] = {
      {"9p", ShareTransport::k9p, "mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000",
       false},
      {"virtiofs", ShareTransport::kVirtiofs, "mount -t virtiofs", false},
      {"9p of /", ShareTransport::k9p, "mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000",
       true},
      {"virtiofs of /", ShareTransport::kVirtiofs, "mount -t virtiofs", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    if (tc.transport == ShareTransport::kVirtiofs) {
      std::string why = VirtiofsUnavailable("/usr/lib/qemu/virtiofsd");
      // An empty string means virtiofs can run. Otherwise the loop moves on, since GTEST_SKIP
      // would end the test and drop the remaining cases.
      if (!why.empty()) {
        std::printf("virtiofs case skipped: %s\n", why.c_str());
        continue;
      }
    }
    // The index in the table names the folder (share-0 to share-3), so a file left by an earlier
    // case cannot make a later one pass.
    std::filesystem::path folder = dir_ / (std::string("share-") + std::to_string(&tc - cases));
    std::filesystem::create_directories(folder);
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before the guest boots.
    std::ofstream(folder / "from-host.txt") << "written on the host\n";
    Console con;
    MachineConfig c = BaseConfig(con);
    c.memory_bytes = 512ull << 20;
    c.shares.push_back({"mac", tc.root ? "/" : folder.string()});
    // With "/" shared, the folder's full host path continues below the mount point; with the
    // folder itself shared, the mount point is the folder.
    const std::string in_guest = "/mnt/mac" + (tc.root ? folder.string() : std::string());
    c.share_transport = tc.transport;
    auto m = Machine::Create(std::move(c), nullptr);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ((*m)->shares(), tc.transport);
    ASSERT_TRUE(Wait([&](auto d) { (*m)->Start(d); }));
    ASSERT_TRUE(con.WaitFor("tams-guest: ready", 60s)) << con.Text();
    auto fd = Connect(**m, tests::guest::kShellPort);
    ASSERT_TRUE(fd) << fd.error().message();
    // The && chain reaches the final echo only if the mount, the read and the write all succeeded.
    // The sync pushes the guest's cached write to the host before the host looks for it.
    auto out = tests::guest::RunShell(fd->get(),
                                      std::string("mkdir -p /mnt/mac && ") + tc.mount +
                                          " mac /mnt/mac && cat " + in_guest +
                                          "/from-host.txt && echo from the guest > " + in_guest +
                                          "/from-guest.txt && sync && echo shared-ok",
                                      60s);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_NE(out->find("written on the host"), std::string::npos) << *out;
    EXPECT_NE(out->find("shared-ok"), std::string::npos) << *out;
    std::string back;
    std::getline(std::ifstream(folder / "from-guest.txt"), back);
    // getline drops the line end that the guest's echo added.
    EXPECT_EQ(back, "from the guest");
    fd->reset();
    ASSERT_TRUE(Wait([&](auto d) { (*m)->Stop(d); }));
  }
}

// The service's own case: no CAP_SYS_ADMIN, the host's "/" shared with the guest over virtiofs,
// virtiofsd in a user namespace of its own (a test run as root runs this one again as kUser,
// without capabilities). The guest sees the user's files as the user's and every other owner as
// 65534; what its root and what the user's uid create is the user's on the host; links, renames,
// xattrs, mmap, a Unix socket and a FIFO work as on a local folder, O_TMPFILE fails as the
// kernel says; and the guest's root reads nothing the user may not.
TEST_F(MachineTest, VirtiofsWithoutPrivilegeKeepsTheHostsOwnersAndRights) {
  constexpr uid_t kUser = 54321;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) is missing";
    // Resolved here because inside the command /proc/self/exe would name whichever program reads
    // it, not this test.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string cmd =
        "/usr/bin/setpriv --reuid=" + std::to_string(kUser) + " --regid=" + std::to_string(kUser) +
        " --clear-groups --inh-caps=-all --bounding-set=-all " + self +
        " --gtest_filter=MachineTest.VirtiofsWithoutPrivilegeKeepsTheHostsOwnersAndRights"
        " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    // The output is read to its end first; a child with more to print than the pipe holds would
    // otherwise block and never exit.
    int status = pclose(p);
    std::printf("%s", out.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "as uid " << kUser << ": " << out;
    // A skipped test still exits with 0, so the status alone would pass a skip off as a success.
    if (out.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << "skipped as the user";
    return;
  }
  const std::string virtiofsd = MachineConfig{}.virtiofsd;
  if (std::string why = VirtiofsUnavailable(virtiofsd); !why.empty()) GTEST_SKIP() << why;
  // An absolute host path: the guest runs the probe through the shared "/", as /mnt/mac followed
  // by this path.
  const std::string probe = TAMS_FSPROBE;
  const std::string ids = std::to_string(geteuid()) + ":" + std::to_string(getegid());
  std::filesystem::path folder = dir_ / "share";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "host.txt") << "written on the host\n";
  // Set explicitly, because the mode at creation depends on the umask and the guest is expected to
  // see exactly 640.
  ASSERT_EQ(chmod((folder / "host.txt").c_str(), 0640), 0);
  Console con;
  MachineConfig c = BaseConfig(con);
  c.memory_bytes = 512ull << 20;
  c.shares.push_back({"mac", "/"});
  // This host's descriptor limit may cap virtiofsd (the automatic choice then takes 9p); the
  // guest here walks a few files only.
  c.share_transport = ShareTransport::kVirtiofs;
  auto m = Machine::Create(std::move(c), nullptr);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ((*m)->shares(), ShareTransport::kVirtiofs);
  ASSERT_TRUE(Wait([&](auto d) { (*m)->Start(d); }));
  ASSERT_TRUE(con.WaitFor("tams-guest: ready", 60s)) << con.Text();
  auto fd = Connect(**m, tests::guest::kShellPort);
  ASSERT_TRUE(fd) << fd.error().message();
  const std::string g = "/mnt/mac" + folder.string();
  // The braces keep the || to the shadow check, so either answer lets the chain go on. Directory r
  // stays as the guest's root made it, while u is handed to the user's ids so that the probe run
  // with --as can write there.
  auto out =
      tests::guest::RunShell(fd->get(),
                             "mkdir -p /mnt/mac && mount -t virtiofs mac /mnt/mac && "
                             "echo host $(stat -c '%u:%g %a' " +
                                 g + "/host.txt) && cat " + g +
                                 "/host.txt && "
                                 "echo etc $(stat -c '%u:%g' /mnt/mac/etc/passwd) && "
                                 "{ cat /mnt/mac/etc/shadow >/dev/null 2>&1 && echo shadow read || "
                                 "echo shadow refused; } && "
                                 "mkdir " +
                                 g + "/r " + g + "/u && chown " + ids + " " + g +
                                 "/u && "
                                 "echo ROOT && /mnt/mac" +
                                 probe + " " + g +
                                 "/r && "
                                 "echo USER && /mnt/mac" +
                                 probe + " --as " + ids + " " + g + "/u && sync && echo done",
                             120s);
  ASSERT_TRUE(out) << out.error().message();
  // The same lines are expected from both runs: even what the guest's root creates shows the
  // user's ids as owner.
  std::string probe_lines =
      "create ok " + ids +
      " 640\nmkdir ok\nsymlink ok\nhardlink ok\nrename ok\n"
      "tmpfile error EOPNOTSUPP (Operation not supported)\nxattr ok\nmmap ok\nchmod ok\n"
      "chown-self ok\nsocket ok\nfifo ok\n";
  // One unbroken piece of text, so a missing, extra or reordered line fails the check.
  EXPECT_NE(out->find("host " + ids +
                      " 640\nwritten on the host\netc 65534:65534\nshadow refused\n"
                      "ROOT\n" +
                      probe_lines + "USER\n" + probe_lines + "done"),
            std::string::npos)
      << *out;
  fd->reset();
  ASSERT_TRUE(Wait([&](auto d) { (*m)->Stop(d); }));
  // On the host, what the guest's root and the user's uid made is the user's, with the modes
  // they gave.
  for (const char* sub : {"r", "u"}) {
    SCOPED_TRACE(sub);
    struct stat st;
    ASSERT_EQ(stat((folder / sub / "file").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, getegid());
    // The mask drops the file type and keeps the permission and special bits. The probe reported
    // 640 at creation, so 0604 shows that its later chmod reached the host.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    ASSERT_EQ(lstat((folder / sub / "d1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    // lstat examines the link itself, where stat would follow it to its target.
    ASSERT_EQ(lstat((folder / sub / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(lstat((folder / sub / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ASSERT_EQ(lstat((folder / sub / "sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_uid, geteuid());
  }
}

TEST_F(MachineTest, GuestPowerOffReportsStoppingThenStopped) {
  Console con;
  States states;
  auto m = Machine::Create(BaseConfig(con), states.Callback());
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_TRUE(Wait([&](auto d) { (*m)->Start(d); }));
  ASSERT_TRUE(con.WaitFor("tams-guest: ready", 60s)) << con.Text();
  auto fd = Connect(**m, tests::guest::kShellPort);
  ASSERT_TRUE(fd) << fd.error().message();
  // The command is written directly, without waiting for a reply, because the guest goes down
  // while running it. It is 11 characters and a line end, hence 12.
  ASSERT_EQ(write(fd->get(), "poweroff -f\n", 12), 12);
  // The guest started this stop, so there is no completion to wait for; the reported state is the
  // only signal, and Take must come after it.
  EXPECT_TRUE(states.WaitFor(State::kStopped, 30s));
  EXPECT_EQ(states.Take(), (std::vector<int>{4, 1, 7, 0}));
  fd->reset();
  // A stopped machine starts again.
  ASSERT_TRUE(Wait([&](auto d) { (*m)->Start(d); }));
  ASSERT_TRUE(Wait([&](auto d) { (*m)->Stop(d); }));
  // A stop asked for by the host reports the same sequence as the guest's own power-off above.
  EXPECT_EQ(states.Take(), (std::vector<int>{4, 1, 7, 0}));
}

TEST_F(MachineTest, QemuFailingToBootReportsError) {
  Console con;
  States states;
  MachineConfig c = BaseConfig(con);
  // The kernel disappears between creation and start: QEMU refuses to run.
  std::string kernel = MakeImage("kernel", 4096);
  c.kernel = kernel;
  // Named explicitly because the default would be derived from the stand-alone kernel file, which
  // has no initrd beside it.
  c.initrd = guest_.kernel + ".initrd";
  auto m = Machine::Create(std::move(c), states.Callback());
  ASSERT_TRUE(m) << m.error().message();
  // Only after Create, which itself rejects a kernel that does not exist.
  ASSERT_EQ(unlink(kernel.c_str()), 0);
  auto st = Wait([&](auto d) { (*m)->Start(d); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("qemu exited with status"), std::string::npos)
      << st.error().message();
  // The failed start ends in 3, the error state, and not in 0 as a stop does.
  EXPECT_EQ(states.Take(), (std::vector<int>{4, 3}));
}

TEST_F(MachineTest, ControlStreamWithoutLineEndsIsCutOff) {
  // A "qemu" that floods its control connection with bytes and never a line end: the machine
  // must not buffer without bound; it drops the connection, and the start fails once the
  // process ends.
  std::string fake = (dir_ / "fake-qemu").string();
  {
    // The inner scope closes the file before it is run: Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream f(fake);
    // The zero bytes contain no line end, and descriptor 3 is the control connection. Because of
    // exec, tr takes the shell's place as the spawned process, so its failing write after the
    // connection is dropped ends the "qemu" itself.
    f << "#!/bin/sh\nexec tr -d '\\n' </dev/zero >&3\n";
  }
  ASSERT_EQ(chmod(fake.c_str(), 0755), 0);
  Console con;
  States states;
  MachineConfig c = BaseConfig(con);
  c.qemu = fake;
  auto m = Machine::Create(std::move(c), states.Callback());
  ASSERT_TRUE(m) << m.error().message();
  auto st = Wait([&](auto d) { (*m)->Start(d); });
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("qemu exited"), std::string::npos) << st.error().message();
}

}  // namespace
}  // namespace platform::vz
