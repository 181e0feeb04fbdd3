/*
 * Checks that refused bridges lead to one notice and that statuses come back as they went in. The
 * first test feeds made-up statuses to the notice and reads what a recording callback collected.
 * The second forks a child that gives up its privileges inside private namespaces, asks the bridge
 * layer for two bridges and sends the error texts and notices back through a pipe. The parent
 * compares that text only after the child has exited with 0.
 */
#include "vodu/app/bridgesoff.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "vodu/vzf/bridge/bridge.h"

namespace vodu::app {
namespace {

struct Sent {
  std::vector<std::string> notices;
  // The callback holds a pointer to this object, so the object must outlive the notice; both tests
  // declare it first, and locals are destroyed in reverse order.
  BridgesOffNotice::Notify Recorder() {
    return [this](const std::string& title, const std::string& text) {
      notices.push_back(title + ": " + text);
      return base::Ok();
    };
  }
};

const char kHelper[] = "/opt/tamsider/bin/tamsider-privhelper";
const std::string kNotice =
    std::string(kBridgesOffTitle) +
    ": This computer reaches containers and Linux machines by their addresses through network "
    "interfaces that only the privileged helper may make for this user. Install it with: pkexec "
    "/opt/tamsider/bin/tamsider-privhelper install";

TEST(BridgesOffNoticeTest, OnlyARefusedTapTellsAndOnlyOnce) {
  struct Case {
    const char* what;
    // Statuses given one after another to a single notice object; {refused, Ok, refused, refused}
    // gives 1 notice, since only the first refusal finds the flag clear.
    std::vector<base::Status> outcomes;
    size_t notices;
  };
  const base::Status refused = base::Error(base::ErrorKind::kUnavailable, "invalidAccess");
  const Case cases[] = {
      {"a bridge that came up", {base::Ok()}, 0},
      {"another failure", {base::Error(base::ErrorKind::kUnavailable, "generalFailure")}, 0},
      {"bad arguments", {base::Error(base::ErrorKind::kInvalidArgument, "invalidArgument")}, 0},
      {"one refusal", {refused}, 1},
      {"refusals of every bridge of the run", {refused, base::Ok(), refused, refused}, 1},
      {"a refusal wrapped in its context",
       {base::Error(base::ErrorKind::kUnavailable, "create rada host bridge: invalidAccess")},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sent sent;
    BridgesOffNotice notice(kHelper, sent.Recorder());
    for (const base::Status& st : c.outcomes) {
      base::Status back = notice.Note(st);
      // The outcome passes through unchanged.
      ASSERT_EQ(bool(back), bool(st));
      if (!st) {
        EXPECT_EQ(back.error().message(), st.error().message());
      }
    }
    ASSERT_EQ(sent.notices.size(), c.notices);
    if (c.notices) {
      EXPECT_EQ(sent.notices[0], kNotice);
    }
  }
}

// A user whose service may not make TAPs, on a computer without the privileged helper: the
// bridge layer's own refusal of two bridges makes exactly one notice.
TEST(BridgesOffNoticeTest, WithoutAHelperTheRealBridgesTellOnce) {
  // Root is needed for the namespaces, mounts and device node; the child then switches to id
  // 65534, which leaves it no capability to make a TAP.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (namespaces, another uid)";
  if (::access("/dev/net/tun", F_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  // Results travel as text because the child's memory is a copy: a vector filled there stays
  // invisible to the parent.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(p[0]);
    // A network namespace of its own, and an empty /run: no helper socket, whatever this
    // computer has installed. Anyone may open /dev/net/tun, as on a desktop: the kernel's
    // refusal to make a TAP is what sends the bridge to the helper.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=755") != 0 ||
        ::mknod("/run/tun", S_IFCHR | 0666, makedev(10, 200)) != 0 ||
        ::chmod("/run/tun", 0666) != 0 ||
        ::mount("/run/tun", "/dev/net/tun", nullptr, MS_BIND, nullptr) != 0 ||
        ::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    Sent sent;
    BridgesOffNotice notice(kHelper, sent.Recorder());
    std::string out;
    for (const char* uuid :
         {"0F0C6E2A-9B6D-4C5E-8F70-112233445566", "0F0C6E2A-9B7D-4C5E-8F70-112233445566"}) {
      int sv[2];
      if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) ::_exit(3);
      const std::string config =
          std::string(R"({"guestFd":)") + std::to_string(sv[0]) +
          R"(,"shouldReadGuest":false,"uuid":")" + uuid +
          R"(","ip4Address":"192.168.96.1","ip4Mask":"255.255.255.0","ip6Address":"",)"
          R"("hostOverrideMac":[2,0,0,0,0,1],"guestMac":[2,0,0,0,0,2],)"
          R"("allowMulticast":false,"maxLinkMtu":1500})";
      GResultCreate c = swext_brnet_create(config.c_str());
      if (c.ptr != nullptr) swext_brnet_close(c.ptr);
      // Copied before the free below; a null error counts as success.
      const std::string err = c.err ? c.err : "ok";
      std::free(c.err);
      out += err + "\n";
      (void)notice.Note(err == "ok" ? base::Ok() : base::Error(base::ErrorKind::kUnavailable, err));
    }
    for (const std::string& n : sent.notices) out += n + "\n";
    // Exit codes tell the parent what broke: 2 isolation, 3 socket pair, 4 incomplete write. _exit
    // skips the exit handlers that the fork inherited from the test process.
    ssize_t n = ::write(p[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 4);
  }
  ::close(p[1]);
  std::string got;
  char buf[4096];
  // Reading ends at 0, which comes only once no write end is open, hence the parent's close above.
  // Draining before waitpid keeps the child from blocking on a full pipe.
  for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "invalidAccess\ninvalidAccess\n" + kNotice + "\n");
}

}  // namespace
}  // namespace vodu::app
