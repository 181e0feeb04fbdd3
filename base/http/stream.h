// File: base/http/stream.h
//
// The byte-stream interfaces that HTTP (and anything else speaking over a connection) runs on:
// `Reader`, `Writer`, `Stream` (a full-duplex connection with half-close, deadlines and cancel)
// and `Listener` (a source of accepted streams). Unix and TCP sockets implement them in
// base/http/socket.h; the user-mode network stack's connections implement them too.
//
//   std::unique_ptr<Stream> s = ...;
//   s->SetDeadline(Deadline::After(std::chrono::seconds(5)));
//   TAMS_RETURN_IF_ERROR(s->WriteAll("ping"));
//   TAMS_ASSIGN_OR_RETURN(size_t n, s->Read(buf, sizeof buf));   // 0: the peer closed
//
// Contract for every implementation:
// - `Read` blocks until at least one byte is available, the peer closed its side (returns 0),
//   the read deadline passes (kTimeout), the stream is closed (kClosed) or it fails.
// - `Write` writes all bytes or fails; a partial write is reported as an error.
// - `Close` may be called from any thread at any time, also while another thread is blocked in
//   `Read` or `Write`: those calls return kClosed promptly. It is idempotent. The stream's system
//   resources are released at the latest when the object is destroyed.
// - Deadlines apply to the calls that start after they are set; to stop a call that is already
//   blocked, use `Close`.
// - `CloseWrite` sends end-of-stream to the peer and keeps the read side open.
// - One reader and one writer may use a stream at the same time; two concurrent readers (or two
//   writers) are not supported.
#ifndef TAMS_BASE_HTTP_STREAM_H_
#define TAMS_BASE_HTTP_STREAM_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base::http {

// A point in steady-clock time after which an operation gives up; `Deadline::None()` never
// passes.
class Deadline {
 public:
  using Clock = std::chrono::steady_clock;
  constexpr Deadline() = default;
  static constexpr Deadline None() { return Deadline(); }
  static Deadline At(Clock::time_point t) { return Deadline(t); }
  static Deadline After(Clock::duration d) { return Deadline(Clock::now() + d); }

  bool is_none() const { return at_ == Clock::time_point::max(); }
  Clock::time_point at() const { return at_; }
  bool Passed() const { return !is_none() && Clock::now() >= at_; }
  // The earlier of the two.
  static Deadline Min(Deadline a, Deadline b) { return a.at_ <= b.at_ ? a : b; }

 private:
  explicit Deadline(Clock::time_point t) : at_(t) {}
  Clock::time_point at_ = Clock::time_point::max();
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `n` bytes into `buf`; returns the count, 0 only at the end of the data.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual Status Write(std::string_view data) = 0;
};

class Stream : public Reader, public Writer {
 public:
  // Closes both directions and wakes blocked calls (see the file comment).
  virtual void Close() = 0;
  // Half-close: the peer reads end-of-stream; reading here goes on.
  virtual Status CloseWrite() = 0;
  // Deadlines for later calls; Deadline::None() clears them.
  virtual void SetReadDeadline(Deadline d) = 0;
  virtual void SetWriteDeadline(Deadline d) = 0;
  void SetDeadline(Deadline d) {
    SetReadDeadline(d);
    SetWriteDeadline(d);
  }
  // A short text naming the peer, for logs ("unix:/run/x.sock", "127.0.0.1:4711").
  virtual std::string RemoteAddress() const = 0;
  // The operating system's descriptor behind the stream, or -1 when there is none (the
  // user-mode stack's connections). Used for peer credentials; never closed by callers.
  virtual int NativeHandle() const { return -1; }
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks until a connection arrives; kClosed after `Close`.
  virtual Result<std::unique_ptr<Stream>> Accept() = 0;
  // Stops accepting and wakes a blocked `Accept`. Idempotent; any thread.
  virtual void Close() = 0;
  virtual std::string Address() const = 0;
};

// Reads until the end of the data; fails with kErrBodyTooLarge (base/http/message.h) when more
// than `limit` bytes arrive.
Result<std::string> ReadAll(Reader& r, size_t limit);

}  // namespace base::http

#endif  // TAMS_BASE_HTTP_STREAM_H_
