/*
 * Turns tar assets into disk images in the data directory and works out the options a guest starts
 * with. PrepareDisks gets a readable tar from AssetFile, which may first decode it from Base64
 * into a scratch file, and passes it to ExtractSparse, which runs bsdtar and renames the results
 * into place. The lock check and the flush work on the finished data image, each through a
 * descriptor of its own that is closed on return. The command line depends on its options alone
 * and touches no file.
 */
#include "vodu/vm/disks.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fd.h"
#include "base/log.h"
#include "vodu/util/timeout.h"

namespace vodu::vm {
namespace fs = std::filesystem;

// Starts from the words every guest gets and appends the root and console words as the options
// ask. The order of the result is part of the contract, since the test compares the joined string.
std::vector<std::string> KernelCmdline(const CmdlineOptions& o) {
  std::vector<std::string> w = {"init=/opt/tams/vinit",
                                "tams.data_size=" + std::to_string(o.data_size_mib),
                                "tams.host_major_version=" + std::to_string(o.host_major_version),
                                "workqueue.power_efficient=1",
                                "cgroup.memory=nokmem,nosocket",
                                "swapaccount=0",
                                "nbd.nbds_max=4",
                                "can.stats_timer=0",
                                "mitigations=off",
                                "clocksource=tsc",
                                "tsc=reliable",
                                "hpet=disable"};
  if (o.rootfs) {
    // /dev/vda is the guest's first virtio disk, so the root image has to be attached ahead of the
    // data and swap disks.
    w.push_back("root=/dev/vda");
    w.push_back("rootfstype=erofs");
    w.push_back("ro");
  }
  if (o.console != 0) {
    w.push_back("console=hvc0");
    w.push_back("quiet");
    // Added only for the log pipe when stdout is not a terminal; mode 1 never gets it.
    if (o.console == 2 && !o.stdout_is_terminal) w.push_back("tams.console_is_pipe");
  }
  return w;
}

base::Result<uint64_t> DiskSizeMiB(const std::string& dir) {
  struct statvfs st;
  if (statvfs(dir.c_str(), &st) != 0) return base::Error::FromErrno(errno, "statfs " + dir);
  // f_blocks counts units of f_frsize, not f_bsize. The 128-bit product cannot overflow, and the
  // shift by 20 turns bytes into MiB: 1,000,000 blocks of 4096 bytes are 4,096,000,000 bytes,
  // which gives 3906.
  unsigned __int128 bytes = static_cast<unsigned __int128>(st.f_blocks) * st.f_frsize;
  uint64_t mib = static_cast<uint64_t>(bytes >> 20);
  return std::min<uint64_t>(mib, 8388608);
}

namespace {

// Strict decoder, except that white space is dropped first, so wrapped text works. Each group of
// four characters packs into 24 bits and yields three bytes, less one per '='. "TWE=" gives the
// values 19, 22, 4 and padding, so v is 0x4D6100, and with pad 1 the output is "Ma". Empty text
// decodes to an empty string.
base::Result<std::string> DecodeBase64(const std::string& text) {
  static const std::string alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in;
  for (char c : text) {
    // The cast is needed because isspace is undefined for negative values, which a plain char can
    // hold.
    if (!isspace(static_cast<unsigned char>(c))) in.push_back(c);
  }
  if (in.size() % 4 != 0)
    return base::Error(base::ErrorKind::kInvalidArgument, "base64: bad length");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      if (c == '=') {
        // Padding may stand only in the last two places of the final group: "A===" fails because
        // its first '=' is at k = 1.
        if (i + 4 != in.size() || k < 2) {
          return base::Error(base::ErrorKind::kInvalidArgument, "base64: bad padding");
        }
        ++pad;
        // Shifts in zero bits, so the earlier characters still end up at their usual positions in
        // v.
        v <<= 6;
        continue;
      }
      // Rejects data after padding, as in "AB=C".
      if (pad) return base::Error(base::ErrorKind::kInvalidArgument, "base64: bad padding");
      size_t pos = alphabet.find(c);
      if (pos == std::string::npos) {
        return base::Error(base::ErrorKind::kInvalidArgument, "base64: illegal character");
      }
      v = (v << 6) | static_cast<uint32_t>(pos);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>((v >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(v & 0xff));
  }
  return out;
}

// Flushes through a descriptor of its own. The caller chooses the flags because a directory, whose
// flush makes renames in it durable, is opened with O_DIRECTORY.
base::Status FsyncPath(const std::string& path, int flags) {
  base::UniqueFd fd(open(path.c_str(), flags | O_CLOEXEC));
  if (!fd.valid()) return base::Error::FromErrno(errno, "open " + path);
  if (fsync(fd.get()) != 0) return base::Error::FromErrno(errno, "fsync " + path);
  return base::Ok();
}

}  // namespace

base::Result<std::string> AssetFile(const std::string& assets_dir, const std::string& name,
                                    const std::string& scratch) {
  std::string plain = assets_dir + "/" + name;
  // The plain file wins when both forms exist. If it is missing or unreadable the Base64 form is
  // tried, so the error then names the ".b64" path.
  if (access(plain.c_str(), R_OK) == 0) return plain;
  std::string b64 = plain + ".b64";
  std::ifstream in(b64, std::ios::binary);
  if (!in) return base::Error::FromErrno(errno, "open asset " + b64);
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return base::Error::FromErrno(errno, "read asset " + b64);
  auto bytes = DecodeBase64(ss.str());
  if (!bytes) return bytes.error().Wrap("decode asset " + b64);
  std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  // Closing writes out the buffered bytes, so a full disk may show up only here. The stream is
  // therefore checked after the close.
  out.close();
  if (!out) return base::Error(base::ErrorKind::kIo, "write " + scratch);
  return scratch;
}

base::Status ExtractSparse(const std::string& tar_path, const std::string& dir) {
  // The directory is made inside `dir` because rename works only within one file system. mkdtemp
  // replaces the X characters in the string itself.
  std::string tmpl = dir + "/.extract-XXXXXX";
  if (!mkdtemp(tmpl.data())) return base::Error::FromErrno(errno, "extract: temp dir in " + dir);
  std::string tmp = tmpl;
  auto cleanup = [&] {
    std::error_code ec;
    fs::remove_all(tmp, ec);
  };
  pid_t pid = fork();
  if (pid < 0) {
    cleanup();
    return base::Error::FromErrno(errno, "extract: fork");
  }
  if (pid == 0) {
    int in = open(tar_path.c_str(), O_RDONLY);
    // The tar arrives on standard input. Exit code 126 means it could not be opened, 127 that
    // bsdtar could not be started; either number appears in the error text. _exit skips the
    // parent's exit handlers and stdio buffers, which the child has copies of.
    if (in < 0 || dup2(in, 0) < 0) _exit(126);
    setenv("LANG", "C", 1);
    execl("/usr/bin/bsdtar", "bsdtar", "-xf", "-", "-C", tmp.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR just waits again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit code and is reported as status -1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    cleanup();
    return base::Error(base::ErrorKind::kIo,
                       "extract " + tar_path + ": bsdtar failed (status " +
                           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")");
  }
  // Flush each file, then rename it into place: a crash before this point leaves only the
  // temporary directory, never a partial image under its final name.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(tmp, ec)) {
    std::string src = entry.path().string();
    std::string dst = dir + "/" + entry.path().filename().string();
    if (entry.is_regular_file()) TAMS_RETURN_IF_ERROR(FsyncPath(src, O_RDONLY));
    if (rename(src.c_str(), dst.c_str()) != 0) {
      // Saved first, because the cleanup makes system calls that can overwrite errno.
      int e = errno;
      cleanup();
      return base::Error::FromErrno(e, "extract: rename " + dst);
    }
  }
  cleanup();
  // The renames are entries in `dir`, so the directory itself is flushed to make them survive a
  // power loss.
  return FsyncPath(dir, O_RDONLY | O_DIRECTORY);
}

base::Status PrepareDisks(const std::string& assets_dir, const std::string& data_dir) {
  struct Image {
    const char* name;
    bool always;
  };
  for (Image img : {Image{"data.img", false}, Image{"swap.img", true}}) {
    std::string target = data_dir + "/" + img.name;
    // An existing data.img holds the user's data and is never replaced. The swap image skips this
    // check, and the rename in ExtractSparse puts the fresh one over the old.
    if (!img.always && access(target.c_str(), F_OK) == 0) continue;
    std::string scratch = data_dir + "/." + img.name + ".tar.decoded";
    auto asset = AssetFile(assets_dir, std::string(img.name) + ".tar", scratch);
    if (!asset) return asset.error();
    base::Status st = ExtractSparse(*asset, data_dir);
    // The path tells whether a decoded copy was made. It is removed before st is examined, so a
    // failed extraction does not leave it behind; a plain asset is never deleted.
    if (*asset == scratch) unlink(scratch.c_str());
    TAMS_RETURN_IF_ERROR(st);
  }
  return base::Ok();
}

// Tests for locks of other processes only, since a process's own POSIX locks do not conflict with
// each other. Closing any descriptor of a file also drops all POSIX locks the process holds on it,
// so do not call this while relying on one for the same image.
base::Status EnsureDataLock(const std::string& data_img, std::chrono::milliseconds limit) {
  base::UniqueFd fd(open(data_img.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) {
    int e = errno;
    base::Error err = base::Error::FromErrno(e, "open " + data_img);
    if (e == EACCES || e == EPERM) {
      return base::Error(
          base::ErrorKind::kPermissionDenied,
          "Permission denied while opening data image. This is usually caused by a copy or "
          "restore made as root that changed its owner to root. To fix it, run: \"sudo chown -R "
          "$USER "
          "~/.tamsider/data\". (" +
              err.message() + ")");
    }
    return err;
  }
  // Poll the lock rather than block in F_SETLKW: a wait that ran out leaves no task behind
  // that would take the lock later.
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    // The zeroed start and length stand for the whole file to its end, so a lock on any part of it
    // conflicts. A write lock conflicts with shared locks too, and needs the file open for
    // writing.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd.get(), F_SETLK, &fl) == 0) break;
    int e = errno;
    // EAGAIN and EACCES both mean that somebody else holds the lock, depending on the system.
    if (e != EAGAIN && e != EACCES && e != EINTR) {
      return base::Error::FromErrno(e, "wait data lock");
    }
    // Checked after the attempt, so a limit of zero still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Error(vodu::util::kErrDeadlineExceeded).Wrap("wait data lock");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  fd.reset();  // releases the lock at once: this only checks that nobody else holds one
  return base::Ok();
}

// fsync covers the file's unwritten data no matter which descriptor wrote it, so a newly opened
// one is enough.
base::Status FlushDisk(const std::string& data_img) {
  base::UniqueFd fd(open(data_img.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd.valid()) return base::Error::FromErrno(errno, "open");
  if (fsync(fd.get()) != 0) return base::Error::FromErrno(errno, "fsync");
  return base::Ok();
}

}  // namespace vodu::vm
