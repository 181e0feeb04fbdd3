// File: vodu/ssh/pair_test_util.h
//
// For tests of SSH servers without a network: `PairListener` hands the server one end of a
// socketpair per `Connect`, whose other end a client (libssh's, with SSH_OPTIONS_FD) uses.
#ifndef TAMS_VODU_SSH_PAIR_TEST_UTIL_H_
#define TAMS_VODU_SSH_PAIR_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/http/stream.h"
#include "base/queue.h"

namespace vodu::ssh {

// A stream over a kernel socket.
class FdStream final : public base::http::Stream {
 public:
  explicit FdStream(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    ssize_t r;
    do {
      r = ::read(fd_.get(), buf, n);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return base::Error::FromErrno(errno, "read");
    return size_t(r);
  }
  base::Status Write(std::string_view d) override {
    while (!d.empty()) {
      ssize_t w = ::send(fd_.get(), d.data(), d.size(), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Error::FromErrno(errno, "write");
      d.remove_prefix(size_t(w));
    }
    return base::Ok();
  }
  void Close() override { shutdown(fd_.get(), SHUT_RDWR); }
  base::Status CloseWrite() override {
    shutdown(fd_.get(), SHUT_WR);
    return base::Ok();
  }
  void SetReadDeadline(base::http::Deadline) override {}
  void SetWriteDeadline(base::http::Deadline) override {}
  std::string RemoteAddress() const override { return "pair"; }

 private:
  base::UniqueFd fd_;
};

class PairListener final : public base::http::Listener {
 public:
  base::Result<std::unique_ptr<base::http::Stream>> Accept() override {
    auto fd = fds_.Receive();
    if (!fd) return base::Error(base::ErrorKind::kClosed, "listener closed");
    return std::unique_ptr<base::http::Stream>(new FdStream(base::UniqueFd(*fd)));
  }
  void Close() override { fds_.Close(); }
  std::string Address() const override { return "pair"; }
  // The client's end of a new connection.
  base::UniqueFd Connect() {
    int sp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    (void)fds_.Send(sp[1]);
    return base::UniqueFd(sp[0]);
  }

 private:
  base::Queue<int> fds_{16};
};

}  // namespace vodu::ssh

#endif  // TAMS_VODU_SSH_PAIR_TEST_UTIL_H_
