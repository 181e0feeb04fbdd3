// File: pkg/io/io.h
//
// Byte reader and writer interfaces of the network stack, with distinct end-of-data and
// short-write results.
//
//   class Sink : public pkg::io::Writer { ... };
//   pkg::io::IoResult r = sink.Write(bytes);
//   if (r.err == pkg::io::IoError::kShortWrite) ...;   // r.n bytes were taken
//
// Contract:
// - `Read` fills up to out.size() bytes and returns the count. `kEndOfData` means the source is
//   exhausted (it may come with n > 0 for the last bytes); a source never returns n == 0 with
//   kNone for a non-empty request.
// - `Write` takes up to data.size() bytes; fewer than requested always comes with an error
//   (`kShortWrite` when the sink is full).
// - `kOther` carries an errno-style code in `sys_errno` where the source has one.
//
// Thread safety: implementations state their own; none is implied.
#ifndef TAMS_PKG_IO_IO_H_
#define TAMS_PKG_IO_IO_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace pkg::io {

enum class IoError : uint8_t {
  kNone = 0,
  kEndOfData,      // the source has no more bytes
  kUnexpectedEnd,  // the source ended inside a unit the caller needed whole
  kShortWrite,     // the sink took fewer bytes than it was given
  kOther,          // any other failure (see sys_errno)
};

struct IoResult {
  size_t n = 0;
  IoError err = IoError::kNone;
  int sys_errno = 0;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual IoResult Read(std::span<uint8_t> out) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(std::span<const uint8_t> data) = 0;
};

}  // namespace pkg::io

#endif  // TAMS_PKG_IO_IO_H_
