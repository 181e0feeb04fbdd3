/*
 * Checks how the transport for directory shares is chosen and explained, and how virtiofsd's
 * command line, user namespace and seccomp filter behave. The table tests pass hand-made
 * ShareHost, UsernsSettings and ShareChoice values to functions that read nothing from the host.
 * The later tests need the real kernel: RunAsUser forks, gives up root if the process has it, runs
 * a body and hands back its text and wait status. Bodies report through a pipe and an exit code,
 * because a gtest failure recorded in the forked child would be lost with it. Exit code 77 marks a
 * host that refuses user namespaces, which becomes a skip.
 */
#include "platform/vz/virtiofs.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "base/fd.h"

namespace platform::vz {
namespace {

// The ids a test that runs as root becomes for what a service without privilege meets.
constexpr uid_t kUser = 54321;

// nr_open stays above virtiofsd's aim of 1000000, so fs.nr_open limits nothing unless a row lowers
// it. virtiofsd_error stays empty, which stands for a daemon that can be run.
ShareHost Host(bool admin, bool resource, uint64_t hard, std::string refused = "") {
  ShareHost h;
  h.cap_sys_admin = admin;
  h.cap_sys_resource = resource;
  h.nofile_hard = hard;
  h.nr_open = 1048576;
  h.userns_refused = std::move(refused);
  return h;
}

TEST(ChooseShareTransportTest, TableOfHosts) {
  const std::string refused = "user namespaces are refused: user.max_user_namespaces is 0 (x)";
  // With a hard limit of 1048576 and no refusal this host would get virtiofs in a user namespace;
  // the daemon's error alone turns it to 9p.
  ShareHost no_daemon = Host(false, false, 1048576);
  no_daemon.virtiofsd_error = "/usr/lib/qemu/virtiofsd: No such file or directory";
  // CAP_SYS_RESOURCE makes the hard limit of 1024 irrelevant: the limit becomes min(1000000,
  // 40000) = 40000. That is below 65536, so kAuto falls back to 9p, and the reason names
  // fs.nr_open rather than the hard limit.
  ShareHost low_nr_open = Host(true, true, 1024);
  low_nr_open.nr_open = 40000;
  struct Case {
    const char* name;
    ShareTransport requested;
    bool read_only;
    ShareHost host;
    ShareTransport want;
    VirtiofsdMode mode;
    uint64_t nofile;
    std::string why;  // a part of the reason for 9p, or of the error
    // Last and defaulted, so that rows expecting a choice can leave it out.
    bool error = false;
  };
  // Two rows pin the edge of the descriptor minimum: 65536 still gives virtiofs, while
  // min(1000000, 65535) = 65535 falls short and gives 9p. The minimum counts under kAuto alone, so
  // an explicit request for virtiofs with a hard limit of 20000 is granted with that number. Where
  // a row holds {} and 0 for mode and limit, the loop does not compare them.
  const Case cases[] = {
      {"root raises the limit for its child", ShareTransport::kAuto, false, Host(true, true, 20000),
       ShareTransport::kVirtiofs, VirtiofsdMode::kPrivileged, 1000000, ""},
      {"root without CAP_SYS_RESOURCE under a hard limit of 20000",
       ShareTransport::kAuto,
       false,
       Host(true, false, 20000),
       ShareTransport::k9p,
       {},
       0,
       "virtiofsd could hold at most 20000 open files (the hard limit)"},
      {"a user with systemd's hard limit", ShareTransport::kAuto, false, Host(false, false, 524288),
       ShareTransport::kVirtiofs, VirtiofsdMode::kUserNamespace, 524288, ""},
      {"a hard limit above virtiofsd's aim", ShareTransport::kAuto, false,
       Host(false, false, 1048576), ShareTransport::kVirtiofs, VirtiofsdMode::kUserNamespace,
       1000000, ""},
      {"no hard limit", ShareTransport::kAuto, false, Host(false, false, UINT64_MAX),
       ShareTransport::kVirtiofs, VirtiofsdMode::kUserNamespace, 1000000, ""},
      {"a hard limit just enough", ShareTransport::kAuto, false,
       Host(false, false, kVirtiofsMinDescriptors), ShareTransport::kVirtiofs,
       VirtiofsdMode::kUserNamespace, kVirtiofsMinDescriptors, ""},
      {"a hard limit one short",
       ShareTransport::kAuto,
       false,
       Host(false, false, kVirtiofsMinDescriptors - 1),
       ShareTransport::k9p,
       {},
       0,
       "at most 65535 open files (the hard limit)"},
      {"a user with CAP_SYS_RESOURCE raises before entering its namespace", ShareTransport::kAuto,
       false, Host(false, true, 20000), ShareTransport::kVirtiofs, VirtiofsdMode::kUserNamespace,
       1000000, ""},
      {"fs.nr_open below the need",
       ShareTransport::kAuto,
       false,
       low_nr_open,
       ShareTransport::k9p,
       {},
       0,
       "at most 40000 open files (fs.nr_open)"},
      {"a user refused a namespace",
       ShareTransport::kAuto,
       false,
       Host(false, false, 1048576, refused),
       ShareTransport::k9p,
       {},
       0,
       refused},
      {"root needs no namespace", ShareTransport::kAuto, false, Host(true, true, 1048576, refused),
       ShareTransport::kVirtiofs, VirtiofsdMode::kPrivileged, 1000000, ""},
      {"a read-only share",
       ShareTransport::kAuto,
       true,
       Host(true, true, 1048576),
       ShareTransport::k9p,
       {},
       0,
       "a share is read-only"},
      {"no virtiofsd",
       ShareTransport::kAuto,
       false,
       no_daemon,
       ShareTransport::k9p,
       {},
       0,
       "virtiofsd: No such file or directory"},
      {"9p asked for",
       ShareTransport::k9p,
       false,
       Host(true, true, 1048576),
       ShareTransport::k9p,
       {},
       0,
       ""},
      {"virtiofs asked for under a descriptor cap", ShareTransport::kVirtiofs, false,
       Host(false, false, 20000), ShareTransport::kVirtiofs, VirtiofsdMode::kUserNamespace, 20000,
       ""},
      {"virtiofs asked for, namespaces refused",
       ShareTransport::kVirtiofs,
       false,
       Host(false, false, 1048576, refused),
       {},
       {},
       0,
       "virtiofs: " + refused,
       true},
      {"virtiofs asked for, read-only share",
       ShareTransport::kVirtiofs,
       true,
       Host(true, true, 1048576),
       {},
       {},
       0,
       "virtiofs: a share is read-only",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<ShareChoice> got = ChooseShareTransport(c.requested, c.read_only, c.host);
    // An error is compared whole, with its "virtiofs: " prefix, whereas a 9p reason need only
    // contain the expected part. There is no ShareChoice to look at after an error.
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.why);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->transport, c.want);
    // Mode and limit matter under virtiofs alone: the fallback to 9p returns a fresh ShareChoice
    // that carries just the reason.
    if (c.want == ShareTransport::kVirtiofs) {
      EXPECT_EQ(got->mode, c.mode);
      EXPECT_EQ(got->nofile, c.nofile);
      EXPECT_EQ(got->why, "");
    } else if (c.why.empty()) {
      // An empty expectation needs a branch of its own: find("") matches at position 0 of any
      // string, so an unexpected reason would pass.
      EXPECT_EQ(got->why, "");
    } else {
      EXPECT_NE(got->why.find(c.why), std::string::npos) << got->why;
    }
  }
}

TEST(VirtiofsdArgvTest, LimitSourceAndOptions) {
  // Of this choice VirtiofsdArgv reads just nofile, which must turn up in --rlimit-nofile.
  ShareChoice c{ShareTransport::kVirtiofs, VirtiofsdMode::kUserNamespace, 524288, ""};
  const std::vector<std::string> want = {"/usr/lib/qemu/virtiofsd",
                                         "--fd=3",
                                         "--thread-pool-size=16",
                                         "--rlimit-nofile=524288",
                                         "-o",
                                         "source=/",
                                         "-o",
                                         "cache=auto",
                                         "-o",
                                         "announce_submounts",
                                         "-o",
                                         "sandbox=chroot",
                                         "-o",
                                         "xattr"};
  // Comparing the whole vector fixes the order too: an "-o" must stand directly before the value
  // it introduces.
  EXPECT_EQ(VirtiofsdArgv("/usr/lib/qemu/virtiofsd", "/", c), want);
  // virtiofsd splits its options at commas: a folder's commas (and backslashes) are escaped.
  std::vector<std::string> odd = VirtiofsdArgv("/v", "/srv/a,b\\c", c);
  // Stops the test before odd[5] could read past the end. Index 5 is the source option: path,
  // --fd, --thread-pool-size, --rlimit-nofile and the first "-o" take 0 to 4.
  ASSERT_GT(odd.size(), 5u);
  // Without the C++ escapes, the folder /srv/a,b\c becomes /srv/a\,b\\c: one backslash is put
  // before the comma and one before the backslash.
  EXPECT_EQ(odd[5], "source=/srv/a\\,b\\\\c");
}

// The settings are compared as text, so an empty string, which stands for a file that does not
// exist, never counts as a refusal. "0" refuses for the first two settings, but "1" does for the
// AppArmor one. The probe's own error stays in the message in either case, in parentheses when a
// setting explains it.
TEST(ExplainUsernsRefusalTest, NamesTheSettingThatRefuses) {
  const std::string probe = "user namespace: unshare(CLONE_NEWUSER): Operation not permitted";
  struct Case {
    UsernsSettings s;
    std::string want;
  } cases[] = {
      {{"0", "63000", ""},
       "user namespaces are refused: kernel.unprivileged_userns_clone is 0 (" + probe + ")"},
      {{"1", "0", ""},
       "user namespaces are refused: user.max_user_namespaces is 0 (" + probe + ")"},
      {{"", "63000", "1"},
       "user namespaces are refused: AppArmor restricts them "
       "(kernel.apparmor_restrict_unprivileged_userns is 1) (" +
           probe + ")"},
      // Nothing the kernel says explains it (a container's seccomp filter): the probe's error.
      {{"1", "63000", "0"}, "user namespaces are refused: " + probe},
      {{"", "", ""}, "user namespaces are refused: " + probe},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(ExplainUsernsRefusal(probe, c.s), c.want);
  }
}

// The 9p rows leave mode as {}, since the text mentions mode and limit under virtiofs alone. An
// empty reason must give a bare "9p" without parentheses.
TEST(DescribeShareChoiceTest, OneLinePerChoice) {
  struct Case {
    ShareChoice choice;
    std::string want;
  } cases[] = {
      {{ShareTransport::kVirtiofs, VirtiofsdMode::kUserNamespace, 524288, ""},
       "virtiofs (virtiofsd in a user namespace of its own, up to 524288 open files)"},
      {{ShareTransport::kVirtiofs, VirtiofsdMode::kPrivileged, 1000000, ""},
       "virtiofs (virtiofsd with the service's privileges, up to 1000000 open files)"},
      {{ShareTransport::k9p, {}, 0, "a share is read-only"}, "9p (a share is read-only)"},
      {{ShareTransport::k9p, {}, 0, ""}, "9p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeShareChoice(c.choice), c.want);
  }
}

// What a forked child wrote and how it ended.
struct ChildRun {
  // With -1 the low seven bits are set, so WIFEXITED is false and a run whose waitpid failed
  // cannot pass for a clean exit.
  int status = -1;
  std::string out;
};

// Runs `body` in a forked child, as kUser when this process is root (so that it meets what a
// service without privilege meets), with `out` as the descriptor its report goes to; the child's
// exit status is what `body` returns.
ChildRun RunAsUser(const std::function<int(int out)>& body) {
  // Close-on-exec keeps these ends out of programs the body starts; they get the write end only
  // when the body lists it in SpawnSpec::fds.
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  base::UniqueFd rd(p[0]), wr(p[1]);
  // Giving up root and entering a namespace cannot be undone, so both happen in a child and the
  // test process keeps its ids for the tests that follow.
  pid_t pid = fork();
  if (pid == 0) {
    // The order matters: groups and gid go first, because once setresuid has given up root the
    // process may no longer change them.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setresgid(kUser, kUser, kUser) != 0 ||
                           setresuid(kUser, kUser, kUser) != 0)) {
      _exit(100);
    }
    // Changing ids made the process undumpable, which gives its /proc files to root; a process
    // started as the user is dumpable.
    prctl(PR_SET_DUMPABLE, 1);
    // _exit skips the exit handlers and the stdio buffers copied from the parent, which would
    // otherwise run or be written a second time.
    _exit(body(wr.get()));
  }
  // The parent's copy of the write end must be closed before reading, or read would never see the
  // end of the pipe.
  wr.reset();
  ChildRun run;
  // The pipe is drained before waitpid: a child that writes more than the pipe holds blocks until
  // someone reads, and waiting for it first would hang both.
  char buf[4096];
  ssize_t n;
  while ((n = read(rd.get(), buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  waitpid(pid, &run.status, 0);
  return run;
}

// Returns 0 when the whole text was written and 1 otherwise, so that a body can return the result
// as its exit status.
int Say(int fd, const std::string& text) {
  return write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1;
}

// virtiofsd's namespace with its filter, on the real kernel: a switch to an id the namespace
// lacks is a no-op that succeeds, so is a chown to one; everything else is the kernel's own
// answer (an unfiltered setuid to such an id fails as it should, a chown to the mapped ids
// reaches the file system).
TEST(CredentialSwitchFilterTest, SwitchesToUnmappedIdsAreNoOps) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
  const std::string dir = ::testing::TempDir() + "/vfs-filter-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  // The child runs as kUser and creates a file in here; left to root, the directory would refuse
  // it.
  if (geteuid() == 0) {
    ASSERT_EQ(chown(dir.c_str(), kUser, kUser), 0);
  }
  // Giving dir_fd makes Python call fchownat, the chown call the filter looks at. The missing file
  // shows who answered: chown(0, 0) matches neither the mapped uid nor -1, so the filter returns 0
  // before any path is looked up, while chown(u, g) passes to the kernel and fails with "No such
  // file or directory". chown(-1, g) takes the -1 branch for the uid, matches the gid and is let
  // through. setuid is not filtered, so the kernel rejects the unmapped id 0.
  const char* script = R"py(
import os, sys
d = sys.argv[1]
u, g = os.geteuid(), os.getegid()
print("map", " ".join(open("/proc/self/uid_map").read().split()) == "%d %d 1" % (u, u))
os.setresuid(-1, 0, -1); print("setresuid(0) keeps euid", os.geteuid() == u)
os.setresgid(-1, 0, -1); print("setresgid(0) keeps egid", os.getegid() == g)
fd = os.open(d, os.O_RDONLY)
open(os.path.join(d, "f"), "w").close()
os.chown("f", 0, 0, dir_fd=fd)
st = os.stat("f", dir_fd=fd); print("chown(0, 0) keeps the owner", (st.st_uid, st.st_gid) == (u, g))
os.chown("missing", 0, 0, dir_fd=fd); print("chown(0, 0) of a missing file succeeds")
try:
    os.chown("missing", u, g, dir_fd=fd); print("chown(u, g) of a missing file succeeds")
except OSError as e:
    print("chown(u, g) of a missing file", e.strerror)
os.chown("f", -1, g, dir_fd=fd); print("chown(-1, g) done")
try:
    os.setuid(0); print("setuid(0) succeeds")
except OSError as e:
    print("setuid(0)", e.strerror)
)py";
  ChildRun run = RunAsUser([&](int out) {
    UserNamespace ns = VirtiofsdUserNamespace();
    // Probing first separates a host that refuses namespaces, which is a skip, from a failure of
    // the filter or of Spawn.
    if (base::Status probe = ProbeUserNamespace(ns); !probe) {
      Say(out, "refused: " + probe.error().message());
      return 77;
    }
    base::UniqueFd devnull(open("/dev/null", O_RDONLY | O_CLOEXEC));
    SpawnSpec spec;
    spec.path = "/usr/bin/python3";
    spec.argv = {"python3", "-c", script, dir};
    // Standard error goes into the same pipe, so a Python traceback ends up in run.out and is
    // shown when the test fails.
    spec.fds = {devnull.get(), out, out};
    spec.userns = std::move(ns);
    base::Result<Child> child = Spawn(spec);
    // Gives 2, or 3 if the message could not be written, so a failed spawn is never taken for
    // success.
    if (!child) return Say(out, "spawn: " + child.error().message()) + 2;
    int status = Reap(*child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
  });
  // Comes before the skip and the assertions, which return from the test and would leave the
  // directory behind.
  std::filesystem::remove_all(dir);
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 77) GTEST_SKIP() << run.out;
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.out;
  EXPECT_EQ(run.out,
            "map True\n"
            "setresuid(0) keeps euid True\n"
            "setresgid(0) keeps egid True\n"
            "chown(0, 0) keeps the owner True\n"
            "chown(0, 0) of a missing file succeeds\n"
            "chown(u, g) of a missing file No such file or directory\n"
            "chown(-1, g) done\n"
            "setuid(0) Invalid argument\n");
}

// Where the kernel refuses a new user namespace (here: one whose user.max_user_namespaces is 0,
// as the sysctl does for a whole host), the probe fails at that step and the reason names the
// setting.
TEST(ProbeUserNamespaceTest, RefusalIsReportedWithTheSetting) {
  // The first probe must succeed for the test to mean anything: it shows that the later refusal
  // comes from the limit set here, not from the host. The exit codes 4, 5 and 6 tell which step
  // went wrong.
  ChildRun run = RunAsUser([](int out) {
    if (base::Status ok = ProbeUserNamespace(VirtiofsdUserNamespace()); !ok) {
      Say(out, "refused: " + ok.error().message());
      return 77;
    }
    // A namespace of the test's own, in which no further one may be made.
    const std::string map = std::to_string(geteuid()) + " " + std::to_string(geteuid()) + " 1";
    // The map text is built before this call, because until uid_map is written geteuid() gives the
    // overflow id instead of the user's. For a test started as root the text is "54321 54321 1".
    if (unshare(CLONE_NEWUSER) != 0) return 4;
    // Writes the text in a single call, as uid_map requires: the kernel accepts one write to it
    // and refuses a second.
    auto put = [](const char* path, const std::string& text) {
      base::UniqueFd fd(open(path, O_WRONLY | O_CLOEXEC));
      return fd.valid() &&
             write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    };
    if (!put("/proc/self/uid_map", map) || !put("/proc/sys/user/max_user_namespaces", "0")) {
      return 5;
    }
    base::Status probe = ProbeUserNamespace(VirtiofsdUserNamespace());
    // A probe that succeeds here means the limit of 0 was not applied, so it is the failure case.
    if (probe) return 6;
    return Say(out, ExplainUsernsRefusal(probe.error().message(), ReadUsernsSettings()));
  });
  if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 77) GTEST_SKIP() << run.out;
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.out;
  // "No space left on device" is ENOSPC, the kernel's answer when a limit on the number of
  // namespaces is reached; a lack of permission would read differently.
  EXPECT_EQ(run.out,
            "user namespaces are refused: user.max_user_namespaces is 0 (user namespace: "
            "unshare(CLONE_NEWUSER): No space left on device)");
}

// A service without privilege on this host: ReadShareHost probes and agrees with the probe.
TEST(ReadShareHostTest, ProbesOnlyWithoutPrivilege) {
  ChildRun run = RunAsUser([](int out) {
    // Any executable will do: ReadShareHost checks that the path may be executed but does not run
    // it.
    ShareHost h = ReadShareHost("/bin/sh");
    base::Status probe = ProbeUserNamespace(VirtiofsdUserNamespace());
    // An empty userns_refused should go with a probe that succeeds, and a filled one with a probe
    // that fails, so the test holds on hosts of both kinds.
    std::string line =
        std::string(h.cap_sys_admin ? "admin" : "user") + " " +
        (h.userns_refused.empty() == static_cast<bool>(probe) ? "agrees" : "differs") + " " +
        (h.virtiofsd_error.empty() ? "runs" : h.virtiofsd_error);
    return Say(out, line);
  });
  ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status << run.out;
  // The line is compared only when the test began as root, for then the child is known to have
  // become kUser without CAP_SYS_ADMIN. Otherwise the process keeps whatever capabilities it was
  // started with, and a privileged one would skip the probe and could report "admin".
  if (geteuid() == 0) {
    EXPECT_EQ(run.out, "user agrees runs");
  }
  ShareHost missing = ReadShareHost("/nonexistent/virtiofsd");
  EXPECT_EQ(missing.virtiofsd_error, "/nonexistent/virtiofsd: No such file or directory");
  EXPECT_EQ(missing.userns_refused, "");  // nothing to run: no probe
}

}  // namespace
}  // namespace platform::vz
