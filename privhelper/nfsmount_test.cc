// The NFS routes: which folder they mount on and with what, through recorded system calls; and
// the kernel's own NFS client against a real NFS 4.0 server where the kernel has one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "privhelper/routes.h"
#include "tests/support/ganesha.h"
#include "vodu/testutil/testutil.h"

namespace privhelper {
namespace {

// A uid the test process is assumed not to run as. The fixture gives it a home that the test
// itself creates, so the owner of that home is the test's uid and not 4243.
constexpr uid_t kOtherUser = 4243;

// Gives an empty string when the link cannot be read. readlink() adds no terminator, so the length
// comes from its return value.
std::string ReadLink(const std::string& p) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

// The system calls as the routes make them; a mount adds its line to a mount table of the
// test's own, an unmount takes the last one away, as the kernel would.
struct Recorder {
  // One mount() as the route asked for it, with the target already resolved to the folder.
  struct MountCall {
    std::string source, target, type, data;
    unsigned long flags = 0;
  };
  struct UmountCall {
    std::string target;
    int flags = 0;
  };
  // Path of the file that stands in for the kernel's mount table; the policy is pointed at the
  // same path.
  std::string mountinfo;
  std::vector<MountCall> mounts;
  std::vector<UmountCall> umounts;
  // When not 0, the next mounts fail with this errno and add no line to the table.
  int mount_errno = 0;
  std::vector<std::string> table;  // lines of `mountinfo`

  // Rewrites the whole file from `table`. Code that changes `table` directly has to call this or
  // AddLine afterwards, or the routes go on reading the old lines.
  void Write() {
    std::string text;
    for (const std::string& l : table) text += l + "\n";
    vodu::testutil::WriteFile(mountinfo, text);
  }
  // Builds a line in the layout of /proc/self/mountinfo: the mount point is the fifth field, and
  // type and source follow the lone dash. For the share this gives "40 1 0:99 / /home/me/Tamsider
  // rw,nosuid,nodev shared:9 - nfs4 Tamsider:/ rw", with the temporary folder's path in front of
  // /home.
  void AddLine(const std::string& point, const std::string& type, const std::string& source) {
    table.push_back("40 1 0:99 / " + point + " rw,nosuid,nodev shared:9 - " + type + " " + source +
                    " rw");
    Write();
  }

  // The lambdas hold a pointer to this recorder, so it has to stay in place for as long as a
  // policy uses them. The fixture declares rec_ before policy_, which makes it outlive the policy.
  MountSyscalls Syscalls() {
    MountSyscalls s;
    s.mount = [this](const std::string& source, const std::string& target, const std::string& type,
                     unsigned long flags, const std::string& data) {
      // The target is a descriptor's name: what it names while the call runs is the folder.
      mounts.push_back({source, target.starts_with("/proc/self/fd/") ? ReadLink(target) : target,
                        type, data, flags});
      // The call is already recorded here, so a test can see a failed attempt too.
      if (mount_errno != 0) {
        errno = mount_errno;
        return -1;
      }
      // Uses the resolved folder and not the descriptor's name, because a later unmount looks the
      // line up by path.
      AddLine(mounts.back().target, type, source);
      return 0;
    };
    s.umount = [this](const std::string& target, int flags) {
      umounts.push_back({target, flags});
      // Goes from the newest line to the oldest, since the last mount on a folder lies on top.
      // With two lines the index takes the values 1 and 0; the test before the decrement ends the
      // loop without the unsigned index wrapping inside the body.
      for (size_t i = table.size(); i-- > 0;) {
        // The spaces on both sides make it match a whole field, so a folder whose name merely
        // begins with the target is left alone.
        if (table[i].find(" " + target + " ") != std::string::npos) {
          table.erase(table.begin() + static_cast<long>(i));
          Write();
          return 0;
        }
      }
      // umount2() gives the same errno for a path that is not a mount point.
      errno = EINVAL;
      return -1;
    };
    return s;
  }
};

class NfsRouteTest : public ::testing::Test {
 protected:
  // Builds home/me/Tamsider under a temporary folder, owned by the running uid, and a policy whose
  // outside effects all land in rec_ or marks_. EXPECT is used because ASSERT cannot return from a
  // constructor.
  NfsRouteTest() {
    home_ = tmp_.path() + "/home/me";
    folder_ = home_ + "/Tamsider";
    EXPECT_EQ(::mkdir((tmp_.path() + "/home").c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(home_.c_str(), 0755), 0);
    EXPECT_EQ(::mkdir(folder_.c_str(), 0755), 0);
    rec_.mountinfo = tmp_.path() + "/mountinfo";
    // Creates the file with no lines, so the first route call finds an empty mount table.
    rec_.Write();
    // Three answers: the caller's own home, a home for kOtherUser that a test must create itself,
    // and an error for every other uid.
    policy_.home_of = [this](uid_t uid) -> base::Result<std::string> {
      if (uid == ::getuid()) return home_;
      if (uid == kOtherUser) return tmp_.path() + "/home/other";
      return base::Error(base::ErrorKind::kNotFound, "no such user");
    };
    policy_.sys = rec_.Syscalls();
    policy_.mountinfo = rec_.mountinfo;
    // Runs the work in this process. In a forked child the recorder's vectors would change only in
    // the child's copy, and the tests could not look at them.
    policy_.in_callers_namespace = [](const Caller&, const std::function<base::Status()>& fn) {
      return fn();
    };
    policy_.mark_hidden = [this](const std::string& target, bool hide) {
      marks_.push_back(target + (hide ? " hidden" : " shown"));
      return base::Ok();
    };
  }

  Caller Me() const { return Caller{::getpid(), ::getuid(), ::getgid(), ""}; }

  vodu::testutil::TempDir tmp_;
  std::string home_, folder_;
  Recorder rec_;
  MountPolicy policy_;
  // One entry per mark_hidden call, such as "<folder> hidden", in call order.
  std::vector<std::string> marks_;
};

TEST_F(NfsRouteTest, MountsTheCallersFolderWithTheHelpersOptionsAndUnmountsAtStop) {
  // Both passes share one recorder, so its lists are cleared first. The table needs no clearing,
  // because each pass ends with the share unmounted.
  for (bool hide : {false, true}) {
    SCOPED_TRACE(hide ? "hidden" : "shown");
    rec_.mounts.clear();
    rec_.umounts.clear();
    marks_.clear();
    base::Status st = HandleNfsMount({folder_, 50000, hide}, Me(), policy_);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(rec_.mounts.size(), 1u);
    const Recorder::MountCall& m = rec_.mounts[0];
    EXPECT_EQ(m.source, "Tamsider:/");
    // Holds whether the route passes the path or a /proc/self/fd name, as the recorder resolves
    // the latter during the call.
    EXPECT_EQ(m.target, folder_);
    EXPECT_EQ(m.type, "nfs4");
    EXPECT_EQ(m.flags, static_cast<unsigned long>(MS_NOSUID | MS_NODEV));
    // Compared whole, so an added, dropped or reordered option fails here. The port is the 50000
    // of the request; timeo counts tenths of a second, so 100 is ten seconds.
    EXPECT_EQ(m.data,
              "vers=4.0,proto=tcp,port=50000,addr=127.0.0.1,clientaddr=0.0.0.0,soft,timeo=100,"
              "retrans=1,rsize=131072,wsize=131072");
    EXPECT_TRUE(rec_.umounts.empty());  // nothing was mounted before
    EXPECT_EQ(marks_, std::vector<std::string>{folder_ + (hide ? " hidden" : " shown")});

    // At stop: forced, links not followed; then nothing is left to unmount.
    st = HandleNfsUnmount({folder_}, Me(), policy_);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(rec_.umounts.size(), 1u);
    EXPECT_EQ(rec_.umounts[0].target, folder_);
    EXPECT_EQ(rec_.umounts[0].flags, MNT_FORCE | UMOUNT_NOFOLLOW);
    EXPECT_TRUE(rec_.table.empty());
    // With no line left in the table, a second stop succeeds without a system call: the count of
    // unmounts stays at 1.
    st = HandleNfsUnmount({folder_}, Me(), policy_);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(rec_.umounts.size(), 1u);
  }
}

TEST_F(NfsRouteTest, TheShareLeftFromAnEarlierRunGoesFirstAndNothingElseIsUnmounted) {
  // The type and source are those of the helper's own mount, which is how the leftover is
  // recognised.
  rec_.AddLine(folder_, "nfs4", "Tamsider:/");
  base::Status st = HandleNfsMount({folder_, 2049, false}, Me(), policy_);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(rec_.umounts.size(), 1u);
  // No MNT_FORCE here, unlike the unmount at stop.
  EXPECT_EQ(rec_.umounts[0].flags, UMOUNT_NOFOLLOW);
  EXPECT_EQ(rec_.mounts.size(), 1u);

  // Another file system on the folder is the user's own business: neither route touches it.
  rec_.table.clear();
  rec_.AddLine(folder_, "fuse.sshfs", "me@example.org:/");
  rec_.umounts.clear();
  st = HandleNfsUnmount({folder_}, Me(), policy_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "what is mounted on " + folder_ + " is not the guest's share");
  EXPECT_TRUE(rec_.umounts.empty());
}

TEST_F(NfsRouteTest, ABusyShareIsDetached) {
  rec_.AddLine(folder_, "nfs4", "Tamsider:/");
  int calls = 0;
  // The copy has to be taken before umount is replaced, or the new lambda would end up calling
  // itself.
  MountSyscalls inner = policy_.sys;
  policy_.sys.umount = [&](const std::string& target, int flags) {
    // The first call fails as busy and is recorded by hand, since it does not reach the recorder.
    // The table keeps its line, so the second call, passed on to the recorder, finds it and
    // succeeds.
    if (calls++ == 0) {
      rec_.umounts.push_back({target, flags});
      errno = EBUSY;
      return -1;
    }
    return inner.umount(target, flags);
  };
  base::Status st = HandleNfsUnmount({folder_}, Me(), policy_);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(rec_.umounts.size(), 2u);
  // The retry adds MNT_DETACH to the flags of the first try, which takes the folder out of the
  // tree even while files on it are open.
  EXPECT_EQ(rec_.umounts[1].flags, MNT_FORCE | MNT_DETACH | UMOUNT_NOFOLLOW);
}

TEST_F(NfsRouteTest, Refusals) {
  // These folders exist, so their cases are refused for where they lie and not because nothing is
  // there.
  ASSERT_EQ(::mkdir((tmp_.path() + "/home/other").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp_.path() + "/home/other/Tamsider").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp_.path() + "/elsewhere").c_str(), 0755), 0);
  struct Case {
    const char* what;
    // Runs right before the case, and may replace folder_ with something else; null when the plain
    // folder will do.
    std::function<void()> setup;
    std::string path;
    uid_t uid;
    std::string error;  // the error's whole text
    base::ErrorKind kind = base::ErrorKind::kPermissionDenied;
  };
  // The ending shared by the refusals of a path. The loop also looks for it to pick the cases that
  // the unmount route must refuse in the same words.
  const std::string mine = " is not this user's " + folder_;
  const Case cases[] = {
      {"another user's folder", nullptr, tmp_.path() + "/home/other/Tamsider", ::getuid(),
       "mount point " + tmp_.path() + "/home/other/Tamsider" + mine},
      {"a folder outside the home", nullptr, tmp_.path() + "/elsewhere", ::getuid(),
       "mount point " + tmp_.path() + "/elsewhere" + mine},
      {"the home itself", nullptr, home_, ::getuid(), "mount point " + home_ + mine},
      {"a way round through ..", nullptr, home_ + "/../me/Tamsider", ::getuid(),
       "mount point " + home_ + "/../me/Tamsider" + mine},
      {"a trailing slash", nullptr, folder_ + "/", ::getuid(),
       "mount point " + folder_ + "/" + mine},
      {"a relative path", nullptr, "Tamsider", ::getuid(), "mount point Tamsider" + mine},
      {"a folder below", nullptr, folder_ + "/docker", ::getuid(),
       "mount point " + folder_ + "/docker" + mine},
      {"a control character", nullptr, folder_ + "\n\x1b[0m", ::getuid(),
       "mount point " + folder_ + "??[0m" + mine},
      {"a folder that is a link",
       [&] {
         ASSERT_EQ(::rmdir(folder_.c_str()), 0);
         ASSERT_EQ(::symlink((tmp_.path() + "/elsewhere").c_str(), folder_.c_str()), 0);
       },
       folder_, ::getuid(), folder_ + " is a link or not a folder"},
      {"a file",
       [&] {
         ASSERT_EQ(::rmdir(folder_.c_str()), 0);
         vodu::testutil::WriteFile(folder_, "x");
       },
       folder_, ::getuid(), folder_ + " is a link or not a folder"},
      {"no folder", [&] { ASSERT_EQ(::rmdir(folder_.c_str()), 0); }, folder_, ::getuid(),
       "open " + folder_ + ": No such file or directory", base::ErrorKind::kNotFound},
      {"a caller whose home is not its own", nullptr, tmp_.path() + "/home/other/Tamsider",
       kOtherUser,
       "home folder " + tmp_.path() + "/home/other does not belong to uid " +
           std::to_string(kOtherUser)},
      {"a user without a password entry", nullptr, folder_, 4299, "no such user",
       base::ErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.setup) c.setup();
    rec_.mounts.clear();
    Caller who = Me();
    // Only the uid is swapped; pid and gid remain those of the test process.
    who.uid = c.uid;
    base::Status st = HandleNfsMount({c.path, 2049, false}, who, policy_);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(st.error().Is(c.kind)) << base::ErrorKindName(st.error().kind());
    EXPECT_TRUE(rec_.mounts.empty());
    // marks_ is not cleared between cases, since no refused mount may add to it.
    EXPECT_TRUE(marks_.empty());
    if (c.error.find(mine) != std::string::npos) {
      // The unmount route holds to the same folder.
      rec_.AddLine(c.path, "nfs4", "Tamsider:/");
      st = HandleNfsUnmount({c.path}, who, policy_);
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_TRUE(rec_.umounts.empty());
      rec_.table.clear();
      // Empties the file as well, or the next case would start with this one's share in the mount
      // table.
      rec_.Write();
    }
    // Back to a plain folder for the next case.
    ::unlink(folder_.c_str());
    ::mkdir(folder_.c_str(), 0755);
  }
}

TEST_F(NfsRouteTest, TheWorkRunsInAChildInTheCallersNamespaceAndItsOutcomeComesBack) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (setns)";
  // Clears the fixture's shortcut, so the route does its work in a child process.
  policy_.in_callers_namespace = nullptr;
  base::Status st = HandleNfsMount({folder_, 2049, true}, Me(), policy_);
  ASSERT_TRUE(st) << st.error().message();
  // The child's recorder wrote the mount table; the mark is made here.
  EXPECT_NE(vodu::testutil::ReadFile(rec_.mountinfo).value_or("").find(" " + folder_ + " "),
            std::string::npos);
  // The mount call was recorded in the child's copy of rec_; only the file is seen by both
  // processes.
  EXPECT_TRUE(rec_.mounts.empty());
  EXPECT_EQ(marks_, std::vector<std::string>{folder_ + " hidden"});
  rec_.table.clear();
  // The file still shows the child's share while this process's table is empty. Left so, the next
  // mount would first try to unmount that share, and the recorder would answer EINVAL.
  rec_.Write();
  // Set before the call, so the child inherits it when it is forked.
  rec_.mount_errno = ENODEV;
  st = HandleNfsMount({folder_, 2049, false}, Me(), policy_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mount nfs: mount(): No such device");
  // The path begins with the caller's folder and has one letter more, so a comparison of prefixes
  // would let it through.
  st = HandleNfsMount({folder_ + "x", 2049, false}, Me(), policy_);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kPermissionDenied));
  EXPECT_EQ(st.error().message(), "mount point " + folder_ + "x is not this user's " + folder_);
}

TEST_F(NfsRouteTest, RefusalsOfOwnershipAndMountsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (chown, a tmpfs on the folder)";
  // Another user's folder in the caller's home.
  ASSERT_EQ(::chown(folder_.c_str(), kOtherUser, kOtherUser), 0);
  // The home still belongs to the caller, so this refusal comes from the owner of the folder
  // itself.
  base::Status st = HandleNfsMount({folder_, 2049, false}, Me(), policy_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            folder_ + " does not belong to uid " + std::to_string(::getuid()));
  ASSERT_EQ(::chown(folder_.c_str(), ::getuid(), ::getgid()), 0);

  // Something else mounted on the folder, in a mount namespace of a child's own.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The order matters: the mounts are made private before the tmpfs goes on, as a shared root
    // would pass it on to the namespace the test runner lives in.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "mode=755") != 0) {
      ::_exit(2);
    }
    // The recorder's table has no line for the tmpfs, so the refusal cannot rest on that table.
    // The child leaves through _exit, which skips the destructors that would delete the temporary
    // folder under the parent.
    base::Status s = HandleNfsMount({folder_, 2049, false}, Me(), policy_);
    ::_exit(!s && s.error().message() == folder_ + " is already a mount point" &&
                    rec_.mounts.empty()
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 2 means the child could not set up its mounts, 1 that the route answered otherwise.
  // The raw status is printed, so these show as 512 and 256.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The kernel's own NFS client mounts a real NFS 4.0 server's export on the folder through the
// helper's own system calls, in the caller's mount namespace that a child of the helper enters.
TEST(NfsMountKernelTest, MountsARealExportOnTheFolderAndUnmountsIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, mount(2))";
  if (::access(tests::support::kGaneshaPath, X_OK) != 0) {
    GTEST_SKIP() << "nfs-ganesha is not installed (scripts/deps test)";
  }
  // Namespaces of the test's own: the server's port and the mount stay in them.
  ASSERT_EQ(::unshare(CLONE_NEWNET | CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_TRUE(tests::support::LoopbackUp());
  vodu::testutil::TempDir tmp;
  const std::string exported = tmp.path() + "/export";
  ASSERT_EQ(::mkdir(exported.c_str(), 0755), 0);
  vodu::testutil::WriteFile(exported + "/README.txt", "the guest's notice\n");
  // Declared after tmp, so it is destroyed before the folder it works in is removed.
  tests::support::Ganesha server(tmp.path());
  ASSERT_TRUE(server.Start()) << server.Log();
  // Asked after the start, so the server is exercised even where the kernel cannot mount from it.
  if (!tests::support::KernelHasNfs4()) {
    GTEST_SKIP() << "the kernel has no NFS 4 client (nfs4 is not in /proc/filesystems); the "
                    "server ran and accepted connections on 127.0.0.1:"
                 << tests::support::Ganesha::kPort;
  }
  const std::string home = tmp.path() + "/home";
  ASSERT_EQ(::mkdir(home.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/Tamsider").c_str(), 0755), 0);
  // The system calls, the mount table and the way into the namespace keep their defaults, so this
  // test reaches the kernel.
  MountPolicy policy;
  policy.home_of = [&](uid_t) -> base::Result<std::string> { return home; };
  policy.mark_hidden = nullptr;
  // The pid is this process's own, so the namespace to enter is the one unshared above.
  const Caller me{::getpid(), ::getuid(), ::getgid(), ""};
  base::Status st =
      HandleNfsMount({home + "/Tamsider", tests::support::Ganesha::kPort, false}, me, policy);
  ASSERT_TRUE(st) << st.error().message() << "\n" << server.Log();
  // The folder was created empty, so README.txt can be seen there only through the mount.
  EXPECT_EQ(tests::support::List(home + "/Tamsider"), std::set<std::string>{"README.txt"});
  std::ifstream mounts("/proc/self/mounts");
  std::string line, ours;
  while (std::getline(mounts, line)) {
    // Keeps the last match, the topmost mount on the folder; with no match it stays empty and the
    // checks below fail.
    if (line.find(" " + home + "/Tamsider ") != std::string::npos) ours = line;
  }
  EXPECT_NE(ours.find("Tamsider:/ "), std::string::npos) << ours;
  EXPECT_NE(ours.find("nosuid"), std::string::npos) << ours;
  EXPECT_NE(ours.find("nodev"), std::string::npos) << ours;
  st = HandleNfsUnmount({home + "/Tamsider"}, me, policy);
  EXPECT_TRUE(st) << st.error().message();
  // The empty folder underneath shows again.
  EXPECT_TRUE(tests::support::List(home + "/Tamsider").empty());
}

}  // namespace
}  // namespace privhelper
