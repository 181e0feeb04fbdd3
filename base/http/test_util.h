// File: base/http/test_util.h
//
// Helpers for the tests of base/http and its users: a scratch directory for short socket
// paths, a scripted in-memory stream, and raw-socket exchanges.
#ifndef TAMS_BASE_HTTP_TEST_UTIL_H_
#define TAMS_BASE_HTTP_TEST_UTIL_H_

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/http/socket.h"
#include "base/http/stream.h"
#include "tests/support/wait.h"

namespace base::http::testing {

// A fresh directory under /tmp, removed with its contents at destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tams-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string Sock(const std::string& name = "s.sock") const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Serves fixed input in slices of `step` bytes, then end-of-stream; collects what is written.
class ScriptStream final : public Stream {
 public:
  explicit ScriptStream(std::string input, size_t step = SIZE_MAX)
      : input_(std::move(input)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, input_.size() - pos_});
    input_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  Status Write(std::string_view d) override {
    written_.append(d);
    return Ok();
  }
  void Close() override {}
  Status CloseWrite() override { return Ok(); }
  void SetReadDeadline(Deadline) override {}
  void SetWriteDeadline(Deadline) override {}
  std::string RemoteAddress() const override { return "script"; }
  const std::string& written() const { return written_; }

 private:
  std::string input_;
  size_t step_;
  size_t pos_ = 0;
  std::string written_;
};

// Reads from `s` until end-of-stream, an error, or `limit` (scaled) passes.
inline std::string ReadUntilClose(Stream& s,
                                  std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  // Scaled like every wait of the tests: a sanitizer build under load can take seconds per answer.
  s.SetReadDeadline(Deadline::After(tests::support::Scaled(limit)));
  std::string out;
  char buf[4096];
  for (;;) {
    Result<size_t> n = s.Read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

// Polls `pred` until it holds (tests/support/wait.h: 5 s by default, scaled).
using tests::support::Eventually;

}  // namespace base::http::testing

#endif  // TAMS_BASE_HTTP_TEST_UTIL_H_
