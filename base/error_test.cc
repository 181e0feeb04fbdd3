/*
 * Checks that an error keeps its kind, errno and tag while it passes through the early-return
 * macros and Wrap, that errno values map to the expected kinds, and that message pieces are joined
 * in order. Small helpers fail at the bottom and hand the error up through the macros, so the
 * tests run their real return paths.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

inline constexpr ErrorTag kErrNotRunning{"machine not running", ErrorKind::kFailedPrecondition};

Status Inner() { return Error::FromErrno(ENOENT, "open /x"); }
Status Middle() {
  TAMS_RETURN_IF_ERROR(Inner());
  return Ok();
}
Result<int> Parse(bool fail) {
  if (fail) return Error(kErrNotRunning);
  return 7;
}
Result<int> Twice(bool fail) {
  // On success v is 7, so Twice(false) gives 14; on failure the tagged error leaves the function
  // here.
  TAMS_ASSIGN_OR_RETURN(int v, Parse(fail));
  return v * 2;
}

TEST(Error, WrapKeepsKindErrnoAndTagThroughContexts) {
  Status st = Middle();
  ASSERT_FALSE(st);
  // Each Wrap puts its context in front, so the one applied last, "start", leads the message.
  Error e = st.error().Wrap("create data dir").Wrap("start");
  EXPECT_EQ(e.message(), "start: create data dir: open /x: No such file or directory");
  EXPECT_TRUE(e.Is(ErrorKind::kNotFound));
  EXPECT_EQ(e.sys_errno(), ENOENT);

  Result<int> r = Twice(true);
  ASSERT_FALSE(r);
  Error t = r.error().Wrap("get state");
  EXPECT_TRUE(t.Is(kErrNotRunning));
  EXPECT_TRUE(t.Is(ErrorKind::kFailedPrecondition));
  EXPECT_EQ(t.message(), "get state: machine not running");
  EXPECT_EQ(*Twice(false), 14);
}

TEST(Error, ErrnoKinds) {
  struct Row {
    int err;
    ErrorKind kind;
  };
  const Row rows[] = {{ENOENT, ErrorKind::kNotFound},
                      {EEXIST, ErrorKind::kAlreadyExists},
                      {EACCES, ErrorKind::kPermissionDenied},
                      {ETIMEDOUT, ErrorKind::kTimeout},
                      {ECONNREFUSED, ErrorKind::kUnavailable},
                      {EPIPE, ErrorKind::kClosed},
                      {EIO, ErrorKind::kIo}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.err);
    EXPECT_EQ(Error::FromErrno(row.err, "").kind(), row.kind);
  }
  // An empty context must leave out the ": " separator too.
  EXPECT_EQ(Error::FromErrno(EIO, "").message(), "Input/output error");
}

TEST(Error, MakeErrorJoinsPieces) {
  Error e = MakeError(ErrorKind::kInvalidArgument, "bad port ", 70000, " for ", std::string("tcp"));
  EXPECT_EQ(e.message(), "bad port 70000 for tcp");
  EXPECT_EQ(ErrorKindName(e.kind()), "invalid argument");
}

}  // namespace
}  // namespace base
