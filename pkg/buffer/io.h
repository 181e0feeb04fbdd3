// File: pkg/buffer/io.h
//
// Byte sources and sinks with distinct end-of-data and short-write errors, as used by views,
// buffers and packet buffers.
//
//   class FromSpan : public pkg::buffer::Reader {
//    public:
//     IoResult Read(std::span<uint8_t> dst) override;   // fills up to dst.size() bytes
//   };
//   IoResult r = buf.WriteFromReader(src, 100);
//   if (!r.err.ok()) ...; // r.n bytes were appended either way
//
// Errors are small values (no allocation): a code plus two numbers that some codes format into
// their message, and a code-specific detail for errors that come from a caller's source or sink
// (for example the stack's own error kind).
//
// Thread safety: IoError and IoResult are plain values. Readers and writers are used by one
// thread at a time.
#ifndef TAMS_PKG_BUFFER_IO_H_
#define TAMS_PKG_BUFFER_IO_H_

#include <cstdint>
#include <span>
#include <string>

namespace pkg::buffer {

enum class IoCode : uint8_t {
  kOk = 0,
  kEndOfData,      // the source holds no more bytes
  kUnexpectedEnd,  // the source ended inside a unit that needed more bytes
  kShortWrite,     // the sink accepted fewer bytes than it was given
  kReadAtBounds,   // View::ReadAt offset outside [0, size]: a = size, b = offset
  kWriteAtBounds,  // View::WriteAt offset outside [0, size]: a = size, b = offset
  kOther,          // an error of the caller's source or sink; `detail` says which
};

struct IoError {
  IoCode code = IoCode::kOk;
  int64_t a = 0;
  int64_t b = 0;
  int detail = 0;

  bool ok() const { return code == IoCode::kOk; }
  bool is_eof() const { return code == IoCode::kEndOfData; }
  // The error's message ("EOF", "short write", "ReadAt(): offset out of bounds: ...").
  std::string Message() const;

  static IoError Eof() { return {IoCode::kEndOfData}; }
  static IoError ShortWrite() { return {IoCode::kShortWrite}; }
  static IoError Other(int detail) { return {IoCode::kOther, 0, 0, detail}; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

struct IoResult {
  int64_t n = 0;
  IoError err;
};

class View;

// A source of bytes. Read fills up to dst.size() bytes and returns the count; at the end of the
// data it returns 0 with IoError::Eof(). A read into an empty span returns (0, ok) unless the
// source is already exhausted, in which case it may return (0, EOF): views use such an empty read
// as a probe.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<uint8_t> dst) = 0;
};

class ViewWriter;

// A sink of bytes. Write accepts up to src.size() bytes and returns the count accepted; fewer
// than all with no error is reported by the callers as a short write.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const uint8_t> src) = 0;
  // A sink that can take whole views without a copy returns itself here.
  virtual ViewWriter* AsViewWriter() { return nullptr; }
};

// A sink that takes ownership of views (the caller's view is handed over, not copied).
class ViewWriter : public Writer {
 public:
  // Takes ownership of `v` whatever the result; returns the count of bytes taken.
  virtual IoResult WriteView(View* v) = 0;
  ViewWriter* AsViewWriter() override { return this; }
};

}  // namespace pkg::buffer

#endif  // TAMS_PKG_BUFFER_IO_H_
