// File: base/http/socket.h
//
// `Stream` and `Listener` over the kernel's unix-domain stream sockets and TCP sockets.
//
//   TAMS_ASSIGN_OR_RETURN(auto ln, ListenUnix(run_dir + "/vmcontrol.sock"));
//   TAMS_ASSIGN_OR_RETURN(auto conn, ln->Accept());
//   TAMS_ASSIGN_OR_RETURN(Credentials who, PeerCredentials(*conn));
//
//   TAMS_ASSIGN_OR_RETURN(auto c, DialUnix(path, Deadline::After(std::chrono::seconds(5))));
//
// Errors read like "dial unix /x.sock: connect: no such file or directory" and carry the errno.
// Descriptors are non-blocking and close-on-exec; writes never raise SIGPIPE. TCP streams have
// Nagle's algorithm off and keep-alive off.
//
// A unix listener creates its socket file with the given mode (0600 by default: only the owner
// may connect) and refuses a path that already exists; `Close` (or destruction) removes the file
// it created, unless another socket has replaced it in the meantime.
#ifndef TAMS_BASE_HTTP_SOCKET_H_
#define TAMS_BASE_HTTP_SOCKET_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/fd.h"
#include "base/http/stream.h"

namespace base::http {

// Wraps a connected stream socket (takes ownership of `fd`; makes it non-blocking).
std::unique_ptr<Stream> StreamFromFd(UniqueFd fd, std::string remote);

Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path, mode_t mode = 0600);
Result<std::unique_ptr<Stream>> DialUnix(const std::string& path,
                                         Deadline deadline = Deadline::None());

// `address` is "host:port" with a numeric host ("127.0.0.1:0", "[::1]:8080"); port 0 picks a
// free port, which `Listener::Address()` then reports.
Result<std::unique_ptr<Listener>> ListenTcp(const std::string& address);
Result<std::unique_ptr<Stream>> DialTcp(const std::string& address,
                                        Deadline deadline = Deadline::None());

// A connected pair of unix stream sockets (for tests and in-process plumbing).
Result<std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>>> StreamPair();

// Who is on the other end of a unix socket, as the kernel saw it at connect time.
struct Credentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};
// Fails with kUnimplemented for streams without a unix socket behind them.
Result<Credentials> PeerCredentials(const Stream& s);

// An accept check (ServerOptions::on_accept) that admits only unix-socket peers running as
// `uid`; other users, and streams whose peer cannot be told, are refused (kPermissionDenied).
std::function<Status(Stream&)> OnlyUid(uid_t uid);

}  // namespace base::http

#endif  // TAMS_BASE_HTTP_SOCKET_H_
