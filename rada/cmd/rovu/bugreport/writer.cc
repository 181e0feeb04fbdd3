#include "rada/cmd/rovu/bugreport/writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "nlohmann/json.hpp"

namespace rada::cmd::rovu::bugreport {
namespace {

constexpr size_t kChunk = 64 * 1024;
// A stream piece without a line break or blank is released once this much is pending, so one
// endless line cannot hold the whole file in memory.
constexpr size_t kMaxPending = 1 << 20;
// Deeper log trees than this are not ours; stop instead of recursing without end.
constexpr int kMaxDepth = 32;

bool IsBreak(char c) { return c == '\n' || c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

std::string RedactStream::Feed(std::string_view piece) {
  pending_.append(piece);
  size_t cut = pending_.size();
  while (cut > 0 && !IsBreak(pending_[cut - 1])) --cut;
  if (cut == 0) {
    if (pending_.size() < kMaxPending) return {};
    cut = pending_.size();
  }
  std::string out = base::RedactUrlsIn(std::string_view(pending_).substr(0, cut));
  pending_.erase(0, cut);
  return out;
}

std::string RedactStream::Flush() {
  std::string out = base::RedactUrlsIn(pending_);
  pending_.clear();
  return out;
}

base::Result<std::unique_ptr<ReportWriter>> ReportWriter::New() {
  std::unique_ptr<ReportWriter> w(new ReportWriter());
  w->a_ = archive_write_new();
  if (w->a_ == nullptr) return base::Error(base::ErrorKind::kInternal, "zip: out of memory");
  if (archive_write_set_format_zip(w->a_) != ARCHIVE_OK ||
      archive_write_set_options(w->a_, "zip:compression=deflate") != ARCHIVE_OK ||
      archive_write_set_bytes_per_block(w->a_, 4096) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w->a_, 1) != ARCHIVE_OK ||
      archive_write_open(w->a_, w.get(), nullptr, &ReportWriter::WriteCallback, nullptr) !=
          ARCHIVE_OK) {
    return w->Fail("zip open").error();
  }
  return w;
}

ReportWriter::~ReportWriter() {
  if (a_ != nullptr) archive_write_free(a_);
}

long ReportWriter::WriteCallback(struct archive*, void* self, const void* buf, size_t len) {
  static_cast<ReportWriter*>(self)->data_.append(static_cast<const char*>(buf), len);
  return static_cast<long>(len);
}

base::Status ReportWriter::Fail(std::string_view what) {
  const char* text = a_ != nullptr ? archive_error_string(a_) : nullptr;
  base::Error e(base::ErrorKind::kIo,
                std::string(what) + ": " + (text != nullptr ? text : "archive failure"));
  if (!broken_) broken_ = std::make_unique<base::Error>(e);
  return e;
}

base::Status ReportWriter::BeginEntry(std::string_view zip_path) {
  if (broken_) return *broken_;
  if (finished_) return base::Error(base::ErrorKind::kFailedPrecondition, "zip: finished");
  archive_entry* e = archive_entry_new();
  if (e == nullptr) return base::Error(base::ErrorKind::kInternal, "zip: out of memory");
  std::string path(zip_path);
  archive_entry_set_pathname_utf8(e, path.c_str());
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_mtime(e, ::time(nullptr), 0);
  // The size is left unset: entries are streamed (and filtered), so their length is known only
  // at the end and goes into the entry's data descriptor.
  int rc = archive_write_header(a_, e);
  archive_entry_free(e);
  if (rc != ARCHIVE_OK) return Fail("zip header " + path);
  return base::Ok();
}

base::Status ReportWriter::WriteData(std::string_view bytes) {
  while (!bytes.empty()) {
    la_ssize_t n = archive_write_data(a_, bytes.data(), bytes.size());
    if (n <= 0) return Fail("zip write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

base::Status ReportWriter::EndEntry() {
  if (archive_write_finish_entry(a_) != ARCHIVE_OK) return Fail("zip entry");
  return base::Ok();
}

base::Status ReportWriter::addFileBytes(std::string_view zip_path, std::string_view bytes) {
  TAMS_RETURN_IF_ERROR(BeginEntry(zip_path));
  RedactStream redact;
  for (size_t off = 0; off < bytes.size(); off += kChunk) {
    TAMS_RETURN_IF_ERROR(WriteData(redact.Feed(bytes.substr(off, kChunk))));
  }
  TAMS_RETURN_IF_ERROR(WriteData(redact.Flush()));
  return EndEntry();
}

base::Status ReportWriter::AddFileJson(std::string_view zip_path, const nlohmann::json& value) {
  std::string text;
  try {
    text = value.dump(4);
  } catch (const nlohmann::json::exception& e) {
    return base::Error(base::ErrorKind::kInvalidArgument, std::string("encode json: ") + e.what());
  }
  return addFileBytes(zip_path, text);
}

base::Status ReportWriter::CopyFd(int fd, const std::string& local_path) {
  RedactStream redact;
  std::string buf(kChunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromErrno(errno, "read " + local_path);
    }
    if (n == 0) break;
    TAMS_RETURN_IF_ERROR(WriteData(redact.Feed(std::string_view(buf.data(), n))));
  }
  return WriteData(redact.Flush());
}

base::Status ReportWriter::AddFileLocal(const std::string& local_path, std::string_view zip_path) {
  base::UniqueFd fd(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    if (errno == ENOENT) return base::Ok();
    return base::Error::FromErrno(errno, "open " + local_path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Error::FromErrno(errno, "stat " + local_path);
  if (!S_ISREG(st.st_mode)) {
    return base::Error(base::ErrorKind::kInvalidArgument, local_path + ": not a regular file");
  }
  TAMS_RETURN_IF_ERROR(BeginEntry(zip_path));
  TAMS_RETURN_IF_ERROR(CopyFd(fd.get(), local_path));
  return EndEntry();
}

namespace {

// The names in directory `dirfd` (consumed), sorted; "." and ".." left out.
base::Result<std::vector<std::string>> SortedNames(int dirfd, const std::string& path) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    base::UniqueFd owned(dirfd);
    return base::Error::FromErrno(errno, "read dir " + path);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Error::FromErrno(err, "read dir " + path);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Status ReportWriter::AddDirLocal(const std::string& local_dir, std::string_view zip_path) {
  struct Walker {
    ReportWriter* w;
    base::Status Walk(int parent, const std::string& name, const std::string& path,
                      const std::string& zip, int depth) {
      if (depth > kMaxDepth) {
        return base::Error(base::ErrorKind::kInvalidArgument, path + ": directory tree too deep");
      }
      // The log directory itself may be a link; nothing below it is followed.
      int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (depth > 0 ? O_NOFOLLOW : 0);
      base::UniqueFd dfd(::openat(parent, name.c_str(), flags));
      if (!dfd.valid()) return base::Error::FromErrno(errno, "open dir " + path);
      base::UniqueFd list(::dup(dfd.get()));
      if (!list.valid()) return base::Error::FromErrno(errno, "dup");
      TAMS_ASSIGN_OR_RETURN(std::vector<std::string> names, SortedNames(list.release(), path));
      for (const std::string& n : names) {
        std::string child = path + "/" + n;
        std::string child_zip = zip + "/" + n;
        struct stat st;
        if (::fstatat(dfd.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno == ENOENT) continue;  // rotated away while we listed
          return base::Error::FromErrno(errno, "stat " + child);
        }
        if (S_ISDIR(st.st_mode)) {
          TAMS_RETURN_IF_ERROR(Walk(dfd.get(), n, child, child_zip, depth + 1));
        } else if (S_ISREG(st.st_mode)) {
          base::UniqueFd fd(
              ::openat(dfd.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
          if (!fd.valid()) {
            if (errno == ENOENT) continue;
            return base::Error::FromErrno(errno, "open " + child);
          }
          TAMS_RETURN_IF_ERROR(w->BeginEntry(child_zip));
          TAMS_RETURN_IF_ERROR(w->CopyFd(fd.get(), child));
          TAMS_RETURN_IF_ERROR(w->EndEntry());
        }
      }
      return base::Ok();
    }
  };
  struct stat st;
  if (::stat(local_dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return base::Ok();
    return base::Error::FromErrno(errno, "stat " + local_dir);
  }
  Walker walker{this};
  return walker.Walk(AT_FDCWD, local_dir, local_dir, std::string(zip_path), 0);
}

base::Result<ReportPackage> ReportWriter::Finish(std::string name) {
  if (broken_) return *broken_;
  if (finished_) return base::Error(base::ErrorKind::kFailedPrecondition, "zip: finished");
  finished_ = true;
  if (archive_write_close(a_) != ARCHIVE_OK) return Fail("zip close").error();
  return ReportPackage{std::move(name), std::move(data_)};
}

}  // namespace rada::cmd::rovu::bugreport
