// tams-fsprobe [--as UID:GID] DIR: what a program in the guest (or in a container) can do in a
// folder of a host share, one line per check:
//   NAME ok [detail]          the operation did what it does on a local folder
//   NAME error ENAME (text)   it failed with that errno
// Checks, in this order, each on its own names in DIR: create (with the new file's owner and
// mode as detail "uid:gid mode"), mkdir, symlink (and readlink), hardlink (link count 2), rename
// across folders, tmpfile (O_TMPFILE, then linked in), xattr (user.* set, get, list, remove),
// mmap (a shared writable map, read back through read(2)), chmod, chown-self, socket (a Unix
// stream socket bound in DIR, connected, one message each way) and fifo (mkfifo, both ends,
// one message). --as switches to the given ids first (from root). A watchdog ends the probe
// after 20 s ("timeout NAME"), so a check that would hang says so instead of hanging.
//
// Statically linked: the guests and the test containers have no libraries of ours.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string dir;
const char* volatile current = "start";

std::string At(const char* name) { return dir + "/" + name; }

void OnAlarm(int) {
  char line[128];
  int n = snprintf(line, sizeof line, "timeout %s\n", current);
  (void)!write(STDOUT_FILENO, line, static_cast<size_t>(n));
  _exit(3);
}

void Ok(const char* name, const std::string& detail = "") {
  printf("%s ok%s%s\n", name, detail.empty() ? "" : " ", detail.c_str());
  fflush(stdout);
}

void Fail(const char* name, int err) {
  printf("%s error %s (%s)\n", name, strerrorname_np(err) ? strerrorname_np(err) : "?",
         strerror(err));
  fflush(stdout);
}

// Runs one check: `fn` returns 0 or an errno.
template <class Fn>
void Check(const char* name, Fn fn, std::string* detail = nullptr) {
  current = name;
  errno = 0;
  int err = fn();
  if (err == 0) {
    Ok(name, detail ? *detail : "");
  } else {
    Fail(name, err);
  }
}

int Errno() { return errno ? errno : EIO; }

int WriteFile(const std::string& path, const char* text, mode_t mode) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Errno();
  ssize_t n = write(fd, text, strlen(text));
  int err = n == static_cast<ssize_t>(strlen(text)) ? 0 : Errno();
  close(fd);
  return err;
}

int ReadBack(const std::string& path, const char* want) {
  char buf[64] = {};
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno();
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n < 0) return Errno();
  return strcmp(buf, want) == 0 ? 0 : EILSEQ;
}

}  // namespace

int main(int argc, char** argv) {
  int i = 1;
  if (argc > 2 && strcmp(argv[1], "--as") == 0) {
    unsigned uid = 0, gid = 0;
    if (sscanf(argv[2], "%u:%u", &uid, &gid) != 2) return 2;
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      perror("tams-fsprobe: --as");
      return 2;
    }
    i = 3;
  }
  if (i >= argc) {
    fprintf(stderr, "usage: tams-fsprobe [--as UID:GID] DIR\n");
    return 2;
  }
  dir = argv[i];
  signal(SIGALRM, OnAlarm);
  alarm(20);
  umask(022);

  std::string detail;
  Check(
      "create",
      [&] {
        if (int err = WriteFile(At("file"), "data", 0640)) return err;
        struct stat st;
        if (stat(At("file").c_str(), &st) != 0) return Errno();
        char d[64];
        snprintf(d, sizeof d, "%u:%u %o", st.st_uid, st.st_gid, st.st_mode & 07777);
        detail = d;
        return 0;
      },
      &detail);
  Check("mkdir", [] {
    if (mkdir(At("d1").c_str(), 0750) != 0 || mkdir(At("d2").c_str(), 0755) != 0) return Errno();
    return 0;
  });
  Check("symlink", [] {
    if (symlink("file", At("link").c_str()) != 0) return Errno();
    char target[16] = {};
    if (readlink(At("link").c_str(), target, sizeof target - 1) < 0) return Errno();
    return strcmp(target, "file") == 0 ? 0 : EILSEQ;
  });
  Check("hardlink", [] {
    if (link(At("file").c_str(), At("d1/hard").c_str()) != 0) return Errno();
    struct stat st;
    if (stat(At("file").c_str(), &st) != 0) return Errno();
    return st.st_nlink == 2 ? 0 : EMLINK;
  });
  Check("rename", [] {
    if (rename(At("d1/hard").c_str(), At("d2/moved").c_str()) != 0) return Errno();
    if (access(At("d1/hard").c_str(), F_OK) == 0) return EEXIST;
    return ReadBack(At("d2/moved"), "data");
  });
  Check("tmpfile", [] {
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return Errno();
    int err = 0;
    if (write(fd, "tmp", 3) != 3) err = Errno();
    std::string proc = "/proc/self/fd/" + std::to_string(fd);
    if (!err &&
        linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, At("tmpfile").c_str(), AT_SYMLINK_FOLLOW) != 0) {
      err = Errno();
    }
    close(fd);
    return err ? err : ReadBack(At("tmpfile"), "tmp");
  });
  Check("xattr", [] {
    const std::string f = At("file");
    if (setxattr(f.c_str(), "user.tams", "v1", 2, 0) != 0) return Errno();
    char value[16] = {};
    if (getxattr(f.c_str(), "user.tams", value, sizeof value - 1) != 2) return Errno();
    if (strcmp(value, "v1") != 0) return EILSEQ;
    char names[256];
    ssize_t n = listxattr(f.c_str(), names, sizeof names);
    if (n < 0) return Errno();
    if (!memmem(names, static_cast<size_t>(n), "user.tams", 10)) return ENODATA;
    if (removexattr(f.c_str(), "user.tams") != 0) return Errno();
    return 0;
  });
  Check("mmap", [] {
    int fd = open(At("mapped").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) return Errno();
    int err = ftruncate(fd, 4096) == 0 ? 0 : Errno();
    void* p = err ? MAP_FAILED : mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (!err && p == MAP_FAILED) err = Errno();
    if (!err) {
      memcpy(p, "mapped", 7);
      if (msync(p, 4096, MS_SYNC) != 0) err = Errno();
      munmap(p, 4096);
    }
    close(fd);
    return err ? err : ReadBack(At("mapped"), "mapped");
  });
  Check("chmod", [] {
    if (chmod(At("file").c_str(), 0604) != 0) return Errno();
    struct stat st;
    if (stat(At("file").c_str(), &st) != 0) return Errno();
    return (st.st_mode & 07777) == 0604 ? 0 : EILSEQ;
  });
  Check("chown-self",
        [] { return chown(At("file").c_str(), getuid(), getgid()) == 0 ? 0 : Errno(); });
  Check("socket", [] {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = At("sock");
    if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int a = -1, err = 0;
    char buf[4] = {};
    if (s < 0 || c < 0) {
      err = Errno();
    } else if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 1) != 0 ||
               connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
               (a = accept4(s, nullptr, nullptr, SOCK_CLOEXEC)) < 0) {
      err = Errno();
    } else if (write(c, "hi", 2) != 2 || read(a, buf, 2) != 2 || write(a, "yo", 2) != 2 ||
               read(c, buf, 2) != 2) {
      err = Errno();
    } else if (strcmp(buf, "yo") != 0) {
      err = EILSEQ;
    }
    for (int fd : {s, c, a}) {
      if (fd >= 0) close(fd);
    }
    return err;
  });
  Check("fifo", [] {
    const std::string path = At("fifo");
    if (mkfifo(path.c_str(), 0644) != 0) return Errno();
    int r = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (r < 0) return Errno();
    int w = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    int err = w < 0 ? Errno() : 0;
    char buf[4] = {};
    if (!err && (write(w, "ff", 2) != 2 || read(r, buf, 2) != 2)) err = Errno();
    if (!err && strcmp(buf, "ff") != 0) err = EILSEQ;
    if (w >= 0) close(w);
    close(r);
    return err;
  });
  return 0;
}
