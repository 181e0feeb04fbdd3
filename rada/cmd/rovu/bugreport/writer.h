// File: rada/cmd/rovu/bugreport/writer.h
//
// The zip writer of the diagnostic report: entries are Deflate-compressed into an archive that
// grows in memory, through a 4096-byte write buffer, and every entry's text passes through the
// credential filter (RedactStream) on its way in.
//
//   TAMS_ASSIGN_OR_RETURN(auto w, ReportWriter::New());
//   TAMS_RETURN_IF_ERROR(w->addFileBytes("info.txt", info));
//   TAMS_RETURN_IF_ERROR(w->AddDirLocal(sources.log_dir, "vodu_logs"));
//   TAMS_ASSIGN_OR_RETURN(ReportPackage pkg, w->Finish("tamsider-diagreport_....zip"));
//
// Contract:
// - Zip paths are "/" separated and relative; entries appear in the order they were added.
// - Local files are streamed in chunks of 64 KiB, so adding a large log costs the compressed
//   bytes of the archive, not the file's size.
// - `AddFileLocal` and `AddDirLocal` treat a missing file or directory as success (nothing is
//   added). `AddDirLocal` recurses, visits entries in file-name order, follows no symbolic link
//   (links are skipped: a link could point anywhere on the machine) and adds regular files only.
// - Any libarchive failure makes the writer unusable: later calls fail with the first error.
// - Credentials: the password of every URL with user information is masked
//   ("http://u:xxxxx@proxy:3128"), in every entry.
//
// Thread safety: one writer belongs to one thread.
#ifndef TAMS_RADA_CMD_ROVU_BUGREPORT_WRITER_H_
#define TAMS_RADA_CMD_ROVU_BUGREPORT_WRITER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "nlohmann/json_fwd.hpp"

struct archive;

namespace rada::cmd::rovu::bugreport {

// A finished archive: its file name and its bytes.
struct ReportPackage {
  std::string Name;
  std::string Data;
};

// Masks URL passwords in a byte stream that arrives in pieces: a URL split across two pieces is
// still found, because only text up to the last line break (or blank) is released each time.
class RedactStream {
 public:
  // Appends `piece`; returns the text that is safe to emit now.
  std::string Feed(std::string_view piece);
  // The rest, at the end of the stream.
  std::string Flush();

 private:
  std::string pending_;
};

class ReportWriter {
 public:
  static base::Result<std::unique_ptr<ReportWriter>> New();
  ~ReportWriter();
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  base::Status addFileBytes(std::string_view zip_path, std::string_view bytes);
  base::Status AddFileLocal(const std::string& local_path, std::string_view zip_path);
  base::Status AddDirLocal(const std::string& local_dir, std::string_view zip_path);
  // The value as JSON with four-space indentation.
  base::Status AddFileJson(std::string_view zip_path, const nlohmann::json& value);
  // Closes the archive; the writer takes no further entries.
  base::Result<ReportPackage> Finish(std::string name);

  // Bytes of the archive so far (for progress and tests).
  size_t size() const { return data_.size(); }

 private:
  ReportWriter() = default;
  static long WriteCallback(struct archive*, void* self, const void* buf, size_t len);

  base::Status Fail(std::string_view what);
  base::Status BeginEntry(std::string_view zip_path);
  base::Status WriteData(std::string_view bytes);
  base::Status EndEntry();
  // Streams one regular file already opened as `fd`.
  base::Status CopyFd(int fd, const std::string& local_path);

  struct archive* a_ = nullptr;
  std::string data_;
  bool finished_ = false;
  std::unique_ptr<base::Error> broken_;
};

}  // namespace rada::cmd::rovu::bugreport

#endif  // TAMS_RADA_CMD_ROVU_BUGREPORT_WRITER_H_
