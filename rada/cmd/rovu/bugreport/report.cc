/*
 * Builds the diagnostic archive from local files, machine logs and system queries, keeps a copy on
 * disk and uploads it. BuildAndUpload leads: BuildZip fills a ReportWriter, the finished package
 * replaces the contents of diag_dir, and Upload asks the API service for an address, PUTs the
 * bytes there and returns the download address. Collecting is best effort: only creating the
 * writer, adding info.txt and finishing the archive can fail BuildZip, while other errors that
 * arise go to the log. Saving comes before uploading, so a failed upload still leaves the user an
 * archive.
 */
#include "rada/cmd/rovu/bugreport/report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/fd.h"
#include "base/jsonfield/jsonfield.h"
#include "base/jsonfield/loose.h"
#include "base/log.h"
#include "nlohmann/json.hpp"
#include "rada/cmd/rovu/bugreport/api.h"
#include "rada/sclient/client.h"
#include "vodu/conf/conf.h"
#include "vodu/coredir/coredir.h"
#include "vodu/ids/ids.h"
#include "vodu/util/run.h"
#include "vodu/vmclient/vmclient.h"

namespace rada::cmd::rovu::bugreport {
namespace {

using nlohmann::json;

// The byte values of `s` in a fixed-size, zero-padded array (a C character array).
json ByteArray(std::string_view s, size_t size) {
  json a = json::array();
  for (size_t i = 0; i < size; ++i) {
    // The last place is always 0, even for text that is too long. "ext4" with size 16 gives 101,
    // 120, 116, 52 and twelve zeros; with size 4 it would give 101, 120, 116, 0.
    a.push_back(i < s.size() && i + 1 < size ? static_cast<unsigned char>(s[i]) : 0);
  }
  return a;
}

// Undoes the octal escapes of /proc/self/mountinfo ("\040" for a blank).
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Needs three more characters after the backslash; a shorter or non-octal sequence is copied
    // unchanged.
    if (s[i] == '\\' && i + 3 < s.size()) {
      std::string_view o = s.substr(i + 1, 3);
      if (o.find_first_not_of("01234567") == std::string_view::npos) {
        // For "\040", the digits 040 in base 8 are 32, a blank.
        out.push_back(static_cast<char>(std::strtol(std::string(o).c_str(), nullptr, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

struct MountInfo {
  std::string mount_point, fs_type, source;
};

// The mount that holds `path` (device `dev`): among the mounts of that device, the one whose
// mount point is the longest prefix of the path.
MountInfo FindMount(const std::string& path, dev_t dev) {
  MountInfo best;
  std::error_code ec;
  std::string real = std::filesystem::weakly_canonical(path, ec).string();
  // A path that cannot be resolved is compared as given, without following its links.
  if (ec) real = path;
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  size_t best_len = 0;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, devs, root, mnt;
    if (!(ls >> id >> parent >> devs >> root >> mnt)) continue;
    unsigned maj = 0, min = 0;
    if (std::sscanf(devs.c_str(), "%u:%u", &maj, &min) != 2) continue;
    // Compares the device first, so a mount of another file system is passed over even if its
    // mount point is a prefix of the path.
    if (makedev(maj, min) != dev) continue;
    std::string word, type, source;
    // The number of optional fields before the "-" varies, so they are skipped by word up to the
    // separator; type and source follow it.
    while (ls >> word && word != "-") {
    }
    if (!(ls >> type >> source)) continue;
    std::string mp = Unescape(mnt);
    // The added slash stops "/data" from matching "/database". The root needs its own case, since
    // adding a slash to it would give "//".
    bool prefix = mp == "/" || real == mp || real.starts_with(mp + "/");
    // For /home/u/x, a mount at /home has length 6 here and beats the root with 2.
    if (prefix && mp.size() + 1 > best_len) {
      best_len = mp.size() + 1;
      best = {mp, type, Unescape(source)};
    }
  }
  return best;
}

// The upload request to the API service, and its answer: where to PUT the archive, and the
// address the user is given. The answer's keys match exactly; a value that is not a string
// reads as absent.
struct UploadRequest {
  std::string name;
  int64_t size = 0;
};
TAMS_JSON_RECORD(UploadRequest) {
  // The table is built on first use and then shared; its key strings are the names used on the
  // wire.
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<UploadRequest>("UploadRequest")
          .Field("name", &UploadRequest::name)
          .Field("size", &UploadRequest::size)
          .Build();
  return t;
}

struct UploadAnswer {
  // Optional, so that Upload can tell an absent address from an empty one.
  std::optional<std::string> upload_url;
  std::optional<std::string> download_url;
};
TAMS_JSON_RECORD(UploadAnswer) {
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<UploadAnswer>("UploadAnswer")
          .Field("upload_url", &UploadAnswer::upload_url, base::jsonfield::kLooseMaybeText)
          .Field("download_url", &UploadAnswer::download_url, base::jsonfield::kLooseMaybeText)
          .Build();
  return t;
}

json TimeJson(int64_t sec, uint32_t nsec) { return json{{"Sec", sec}, {"Nsec", nsec}}; }

void LogFailure(std::string_view message, const base::Error& e) {
  base::LogError(message, {{"error", e}});
}

// The names come from the machine manager: a name with "/" or ".." would make an entry that
// unpacks outside its folder, so such characters are replaced.
std::string SafeName(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20) c = '_';
  }
  // Catches the names the loop leaves alone: "" becomes "_" and ".." becomes "_..", while "../a"
  // has already become ".._a".
  if (out.empty() || out == "." || out == "..") out = "_" + out;
  return out;
}

// Adds the machine list and two logs for each machine. Without a client or a list nothing is
// added; after that, each failure costs only its own entry. It reports by logging alone, and an
// exception is left to BuildZip.
void AddMachineParts(ReportWriter& w, const ReportSources& src) {
  auto client = rada::sclient::RadaClient::New("unix", src.machine_socket);
  if (!client) {
    LogFailure("failed to list containers", client.error());
    return;
  }
  auto machines = (*client)->ListContainers();
  if (!machines) {
    LogFailure("failed to list containers", machines.error());
    return;
  }
  json list = json::array();
  for (const auto& m : *machines) list.push_back(base::jsonfield::Encode(m));
  if (auto st = w.AddFileJson("machines.json", list); !st) {
    LogFailure("failed to add machines.json", st.error());
  }
  for (const auto& m : *machines) {
    struct Kind {
      std::string_view type, suffix;
    };
    for (Kind k : {Kind{rada::sclient::kLogTypeConsole, "console"},
                   Kind{rada::sclient::kLogTypeLog, "runtime"}}) {
      auto logs = (*client)->ContainerGetLogs(m, std::string(k.type));
      if (!logs) {
        LogFailure("failed to get logs for " + m.Name, logs.error());
        // The other log of this machine and the machines after it are still tried.
        continue;
      }
      // A machine "a/b" with ID "x1" gives "machine_logs/a_b.x1.console.log". The ID keeps entries
      // apart when two names become equal, as "a/b" and "a_b" do.
      std::string entry = "machine_logs/" + SafeName(m.Name) + "." + SafeName(m.ID) + "." +
                          std::string(k.suffix) + ".log";
      if (auto st = w.addFileBytes(entry, *logs); !st) {
        LogFailure("failed to add logs for " + m.Name, st.error());
      }
    }
  }
}

}  // namespace

// Resolves the real locations for the current user; the first lookup that fails ends it, so a
// returned value has all its paths set.
base::Result<ReportSources> ReportSources::Default() {
  ReportSources s;
  TAMS_ASSIGN_OR_RETURN(s.vmconfig_file, vodu::coredir::VmConfigFile());
  TAMS_ASSIGN_OR_RETURN(s.config_dir, vodu::conf::ConfigDir());
  TAMS_ASSIGN_OR_RETURN(s.log_dir, vodu::conf::LogDir());
  TAMS_ASSIGN_OR_RETURN(s.data_dir, vodu::conf::DataDir());
  TAMS_ASSIGN_OR_RETURN(s.diag_dir, vodu::conf::DiagDir());
  TAMS_ASSIGN_OR_RETURN(std::string run, vodu::conf::RunDir());
  s.control_socket = run + "/" + vodu::ids::kControlSocket;
  s.machine_socket = run + "/" + vodu::ids::kMachineManagerSocket;
  const char* base = std::getenv("TAMS_API_BASE");
  // A variable that is set but empty counts as unset.
  s.api_base = base != nullptr && *base != '\0' ? base : kDefaultApiBase;
  return s;
}

std::string ArchiveName(std::chrono::system_clock::time_point now) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. At -1
  // microsecond, secs 0 and frac -1 become -1 and 999999, which prints as
  // 1969-12-31T23-59-59.999999Z.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  struct tm tm;
  // UTC, to match the "Z" at the end of the name.
  gmtime_r(&secs, &tm);
  char buf[64];
  // Dashes replace the usual colons, which some file systems refuse in names; fixed widths make
  // the names sort by time.
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d-%02d-%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  return std::string("tamsider-diagreport_") + buf + ".zip";
}

// Describes the file system that holds path. Only a failing statfs is an error; when the mount
// cannot be found, the three name arrays are all zeros.
base::Result<json> StatfsJson(const std::string& path) {
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return base::Error::FromErrno(errno, "statfs " + path);
  struct stat st;
  MountInfo mi;
  if (::stat(path.c_str(), &st) == 0) mi = FindMount(path, st.st_dev);
  int fsid[2];
  static_assert(sizeof fsid == sizeof fs.f_fsid);
  // Copied as raw bytes because the C library gives the members of fsid_t no portable names; the
  // assertion guards the size.
  std::memcpy(fsid, &fs.f_fsid, sizeof fsid);
  // Linux's fragment size is the fundamental block size the counts are in; its "optimal
  // transfer block size" is the I/O size.
  return json{
      {"Bsize", static_cast<uint32_t>(fs.f_frsize)},
      {"Iosize", static_cast<int32_t>(fs.f_bsize)},
      {"Blocks", static_cast<uint64_t>(fs.f_blocks)},
      {"Bfree", static_cast<uint64_t>(fs.f_bfree)},
      {"Bavail", static_cast<uint64_t>(fs.f_bavail)},
      {"Files", static_cast<uint64_t>(fs.f_files)},
      {"Ffree", static_cast<uint64_t>(fs.f_ffree)},
      {"Fsid", json{{"Val", json::array({fsid[0], fsid[1]})}}},
      {"Owner", 0},
      {"Type", static_cast<uint32_t>(fs.f_type)},
      {"Flags", static_cast<uint32_t>(fs.f_flags)},
      {"Fssubtype", 0},
      {"Fstypename", ByteArray(mi.fs_type, 16)},
      {"Mntonname", ByteArray(mi.mount_point, 1024)},
      {"Mntfromname", ByteArray(mi.source, 1024)},
      {"Flags_ext", 0},
      {"Reserved", json::array({0, 0, 0, 0, 0, 0, 0})},
  };
}

base::Result<json> StatJson(const std::string& path) {
  struct statx sx;
  // Flags of 0 follow a symbolic link, so the result describes its target.
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return base::Error::FromErrno(errno, "stat " + path);
  }
  // Not every file system records a birth time; the mask tells whether the kernel filled it in,
  // and zeros are written when it did not.
  bool has_btime = (sx.stx_mask & STATX_BTIME) != 0;
  return json{
      {"Dev", static_cast<int32_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor))},
      {"Mode", static_cast<uint16_t>(sx.stx_mode)},
      {"Nlink", static_cast<uint16_t>(sx.stx_nlink)},
      {"Ino", sx.stx_ino},
      {"Uid", sx.stx_uid},
      {"Gid", sx.stx_gid},
      {"Rdev", static_cast<int32_t>(makedev(sx.stx_rdev_major, sx.stx_rdev_minor))},
      {"Atim", TimeJson(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec)},
      {"Mtim", TimeJson(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec)},
      {"Ctim", TimeJson(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec)},
      {"Btim", has_btime ? TimeJson(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : TimeJson(0, 0)},
      {"Size", static_cast<int64_t>(sx.stx_size)},
      {"Blocks", static_cast<int64_t>(sx.stx_blocks)},
      {"Blksize", static_cast<int32_t>(sx.stx_blksize)},
      {"Flags", 0},
      {"Gen", 0},
      {"Lspare", 0},
      {"Qspare", json::array({0, 0})},
  };
}

// Assembles the archive in a fixed order, from the info text to the image's attributes. Each
// optional part handles its own error, so a new part should log and go on in the same way.
base::Result<ReportPackage> BuildZip(std::string_view info, const ReportSources& src) {
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<ReportWriter> w, ReportWriter::New());
  TAMS_RETURN_IF_ERROR(w->addFileBytes("info.txt", info));

  if (auto st = w->AddFileLocal(src.vmconfig_file, "config/vmconfig.json"); !st) {
    LogFailure("failed to add vmconfig.json", st.error());
  }
  if (auto st = w->AddFileLocal(src.config_dir + "/docker.json", "config/docker.json"); !st) {
    LogFailure("failed to add docker.json", st.error());
  }
  if (auto st = w->AddDirLocal(src.log_dir, "vodu_logs"); !st) {
    LogFailure("failed to add vodu logs", st.error());
  }

  // The machine manager is asked only when the control socket shows a running service; otherwise
  // the archive has no machine entries and nothing is logged about it.
  if (vodu::vmclient::IsRunning(src.control_socket)) {
    // An exception while talking to the manager costs only the machine parts that were not yet
    // added; what the writer already holds is kept.
    try {
      AddMachineParts(*w, src);
    } catch (const std::exception& e) {
      base::LogError("failed to get rada info", {{"error", std::string("panic: ") + e.what()}});
    }
  }

  auto netstat = vodu::util::Run({"netstat", "-rn"});
  if (!netstat) {
    LogFailure("failed to get netstat -rn", netstat.error());
  } else if (auto st = w->addFileBytes("netstat_rn.txt", *netstat); !st) {
    LogFailure("failed to add netstat -rn", st.error());
  }

  auto fs = StatfsJson(src.data_dir);
  if (!fs) {
    LogFailure("failed to get statfs", fs.error());
  } else if (auto st = w->AddFileJson("statfs.json", *fs); !st) {
    LogFailure("failed to add statfs", st.error());
  }

  auto img = StatJson(src.data_dir + "/data.img");
  if (!img) {
    // An image that does not exist is not logged as a failure; the entry is simply left out.
    if (!img.error().Is(base::ErrorKind::kNotFound)) LogFailure("failed to get stat", img.error());
  } else if (auto st = w->AddFileJson("stat_dataimg.json", *img); !st) {
    LogFailure("failed to add stat", st.error());
  }

  return w->Finish(ArchiveName(std::chrono::system_clock::now()));
}

base::Status CheckUploadUrl(const std::string& api_base, const std::string& upload_url) {
  std::string scheme = UrlScheme(upload_url);
  // An https API may not send the archive to a plain http address. An http API base, such as a
  // local test server, may name either scheme; an address that is neither is refused in both
  // cases.
  if (scheme.empty() || (UrlScheme(api_base) == "https" && scheme != "https")) {
    return base::Error(base::ErrorKind::kProtocol, "failed to upload: refusing upload address \"" +
                                                       base::RedactUrl(upload_url) +
                                                       "\" (https required)");
  }
  return base::Ok();
}

base::Result<std::string> Upload(const ReportPackage& pkg, const ReportSources& src) {
  // One transport for both requests, so the PUT can reuse the POST's connection when the host is
  // the same.
  HttpTransport transport(src.request_limit);
  ApiClient api(&transport, src.api_base);
  json reply;
  UploadRequest request{.name = pkg.Name, .size = static_cast<int64_t>(pkg.Data.size())};
  if (auto st = api.Post(kUploadRequestPath, base::jsonfield::Encode(request), &reply); !st) {
    return st.error().Wrap("get presigned url");
  }
  UploadAnswer answer;
  if (reply.is_object()) {
    // The codecs are loose: reading cannot fail.
    (void)base::jsonfield::Unmarshal(reply, answer, {.rules = {.fold_case = false}});
  }
  // Also catches an answer that is not a JSON object, since both fields are then still unset.
  if (!answer.upload_url || !answer.download_url) {
    return base::Error(base::ErrorKind::kProtocol,
                       "get presigned url: decode resp: upload_url and download_url must be "
                       "strings");
  }
  const std::string& upload_url = *answer.upload_url;
  // Has to precede the PUT, before any byte of the archive is sent.
  TAMS_RETURN_IF_ERROR(CheckUploadUrl(api.base(), upload_url));
  TAMS_ASSIGN_OR_RETURN(HttpResponse resp,
                        transport.Do("PUT", upload_url,
                                     {"Content-Type: application/zip",
                                      "Content-Length: " + std::to_string(pkg.Data.size())},
                                     pkg.Data));
  // Stricter than ApiClient::Post: 201 or 204 counts as a failure here too.
  if (resp.Code != 200) {
    return base::Error(base::ErrorKind::kUnavailable, "failed to upload: " + resp.Status);
  }
  // Reached only after the PUT succeeded, so the user is not given an address for an archive that
  // was not stored.
  return *answer.download_url;
}

base::Result<std::string> BuildAndUpload(std::string_view info, const ReportSources& src) {
  // Built before the old directory is removed, so a failed build leaves the previous archive in
  // place.
  TAMS_ASSIGN_OR_RETURN(ReportPackage pkg, BuildZip(info, src));
  std::error_code ec;
  // Deletes the whole directory, so at most one archive is kept; diag_dir must hold nothing else
  // of value. A directory that does not exist is not an error.
  std::filesystem::remove_all(src.diag_dir, ec);
  if (ec) return base::Error(base::ErrorKind::kIo, "remove " + src.diag_dir + ": " + ec.message());
  TAMS_RETURN_IF_ERROR(vodu::coredir::MkdirAll(src.diag_dir, 0755));
  std::string path = src.diag_dir + "/" + pkg.Name;
  {
    base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return base::Error::FromErrno(errno, "open " + path);
    std::string_view rest = pkg.Data;
    // write may take only part of the data, so the loop goes on with the rest; an interrupted call
    // is repeated.
    while (!rest.empty()) {
      ssize_t n = ::write(fd.get(), rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Error::FromErrno(errno, "write " + path);
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // Some write errors appear only on close, so it is checked before the upload starts.
    if (int err = fd.close_checked(); err != 0) return base::Error::FromErrno(err, "close " + path);
  }
  return Upload(pkg, src);
}

// Uses the current user's own locations, read at the time of the call.
base::Result<std::string> BuildAndUpload(std::string_view info) {
  TAMS_ASSIGN_OR_RETURN(ReportSources src, ReportSources::Default());
  return BuildAndUpload(info, src);
}

}  // namespace rada::cmd::rovu::bugreport
