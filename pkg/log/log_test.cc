/*
 * Runs the loggers against in-memory outputs and compares the exact text. FaultySink takes the
 * place of the byte output and plays back scripted errno values, which makes failure paths
 * repeatable; CaptureEmitter sits one step earlier and records messages before any header is
 * added. Time comes from a fixed time point or a variable where the result depends on it. Two
 * tests replace the process-wide target, and that change outlasts them within the process.
 */
#include "pkg/log/log.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <vector>

namespace pkg::log {
namespace {

using namespace std::chrono_literals;

// The span points into the string and copies nothing, so the string must outlive its use.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A sink that records what it got and fails on demand.
class FaultySink : public io::Writer {
 public:
  // Each call uses up one script entry, including retries, added line feeds and the lost-message
  // note. An empty script means success, and a scripted failure records no bytes.
  io::IoResult Write(std::span<const uint8_t> data) override {
    if (!script.empty()) {
      int err = script.front();
      script.pop_front();
      if (err != 0) return io::IoResult{0, io::IoError::kOther, err};
    }
    got.append(reinterpret_cast<const char*>(data.data()), data.size());
    return io::IoResult{data.size()};
  }
  std::deque<int> script;  // errno of each next write; 0 succeeds
  std::string got;
};

class CaptureEmitter : public Emitter {
 public:
  // Stores "level:message", so an Infof of "i 2" becomes "1:i 2".
  void Emit(const SourcePos& pos, Level level, Clock::time_point, std::string_view m) override {
    lines.push_back(std::to_string(level) + ":" + std::string(m));
    last_pos = pos;
  }
  std::vector<std::string> lines;
  SourcePos last_pos;
};

TEST(LogTest, HeaderLine) {
  auto sink = std::make_shared<FaultySink>();
  VarnickEmitter e(std::make_shared<Writer>(sink));
  struct tm tm = {};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;  // March
  tm.tm_mday = 4;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 3;
  // -1 lets mktime work out daylight saving itself. The emitter converts back with localtime_r in
  // the same zone, so the expected text does not depend on the machine's zone.
  tm.tm_isdst = -1;
  // Microseconds round down (in libc++ already where the time is cut to the clock's resolution).
  auto t = std::chrono::time_point_cast<Clock::duration>(Clock::from_time_t(mktime(&tm)) + 123us +
                                                         999ns);
  e.Emit(SourcePos{"a/b/conn", 42}, kInfo, t, "hello");
  char pid[16];
  // The pid differs on each run, so the expected column is built with the same conversion; 123
  // comes out as four spaces and the digits.
  snprintf(pid, sizeof(pid), "% 7d", getpid());
  EXPECT_EQ(sink->got, std::string("I0304 09:05:03.000123 ") + pid + " conn:42] hello\n");

  sink->got.clear();
  // Level 9 has no letter and must still produce a complete line, marked with '?'.
  e.Emit(SourcePos{"x.cc", 7}, 9, t, "odd level");
  EXPECT_EQ(sink->got.substr(0, 5), "?0304");
  EXPECT_NE(sink->got.find(" x.cc:7] odd level\n"), std::string::npos);
}

TEST(LogTest, LevelsFilter) {
  auto cap = std::make_shared<CaptureEmitter>();
  BasicLogger l(kInfo, cap);
  l.Debugf("d %d", 1);
  l.Infof("i %d", 2);
  l.Warningf("w %s", "3");
  EXPECT_EQ(cap->lines, (std::vector<std::string>{"1:i 2", "0:w 3"}));
  // Lowering the level affects later calls on the same logger: Infof now stops at its level test,
  // so the list grows from two lines to three.
  l.SetLevel(kWarning);
  l.Infof("dropped");
  l.Warningf("kept");
  EXPECT_EQ(cap->lines.back(), "0:kept");
  EXPECT_EQ(cap->lines.size(), 3u);
  EXPECT_TRUE(l.IsLogging(kWarning));
  EXPECT_FALSE(l.IsLogging(kInfo));
  l.Warningf("100%% sure");  // a format is a format even without arguments
  EXPECT_EQ(cap->lines.back(), "0:100% sure");
}

TEST(LogTest, WriterAddsNewlineAndReportsDrops) {
  auto sink = std::make_shared<FaultySink>();
  Writer w(sink);
  w.Emit({}, kInfo, Clock::now(), "no newline");
  EXPECT_EQ(sink->got, "no newline\n");

  sink->got.clear();
  sink->script = {EIO};
  // The failure ends Write before the line feed or the note is tried, so exactly one error is
  // counted.
  io::IoResult r = w.Write(Bytes("lost\n"));
  EXPECT_EQ(r.err, io::IoError::kOther);
  EXPECT_EQ(r.sys_errno, EIO);
  EXPECT_EQ(w.DroppedForTesting(), 1);
  // The next message succeeds, its newline too, but the note fails: the count is kept.
  sink->script = {0, EIO};
  // "second\n" already ends its line, so there are two sink calls: the 0 goes to the message and
  // EIO to the note.
  EXPECT_EQ(w.Write(Bytes("second\n")).err, io::IoError::kNone);
  EXPECT_EQ(w.DroppedForTesting(), 1);
  EXPECT_EQ(sink->got, "second\n");
  EXPECT_EQ(w.Write(Bytes("third\n")).err, io::IoError::kNone);
  // The note starts with its own line feed, hence the empty line after "third".
  EXPECT_EQ(sink->got, "second\nthird\n\n*** Dropped 1 log messages ***\n");
  EXPECT_EQ(w.DroppedForTesting(), 0);
}

TEST(LogTest, WriterRetriesFullNonBlockingOutput) {
  auto sink = std::make_shared<FaultySink>();
  sink->script = {EAGAIN, EWOULDBLOCK, EAGAIN};
  Writer w(sink);
  // The three refusals empty the script and the fourth attempt delivers the text. A full output is
  // a delay, not a loss, so the count stays 0.
  EXPECT_EQ(w.Write(Bytes("eventually\n")).err, io::IoError::kNone);
  EXPECT_EQ(sink->got, "eventually\n");
  EXPECT_EQ(w.DroppedForTesting(), 0);
}

TEST(LogTest, LevelText) {
  EXPECT_EQ(LevelString(kWarning), "Warning");
  EXPECT_EQ(LevelString(kInfo), "Info");
  EXPECT_EQ(LevelString(kDebug), "Debug");
  EXPECT_EQ(LevelString(7), "Invalid level: 7");
  // The failing inputs are near misses (wrong case, missing quotes, a stray space, empty text),
  // which pins the match as exact.
  struct Case {
    const char* in;
    int want;  // -1: error
  } cases[] = {{"0", 0},        {"1", 1},         {"2", 2},          {"\"warning\"", 0},
               {"\"info\"", 1}, {"\"debug\"", 2}, {"3", -1},         {"\"Info\"", -1},
               {" 1", -1},      {"info", -1},     {"\"info\" ", -1}, {"", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = UnmarshalLevelJSON(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(r);
    } else {
      // An ASSERT, because the next line dereferences the result and must not run on an error.
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, static_cast<Level>(c.want));
    }
  }
  EXPECT_EQ(UnmarshalLevelJSON("\"Info\"").error().message(), "unknown level \"\\\"Info\\\"\"");
  EXPECT_EQ(*MarshalLevelJSON(kDebug), "\"debug\"");
  EXPECT_EQ(*MarshalLevelJSON(kWarning), "\"warning\"");
  EXPECT_EQ(MarshalLevelJSON(3).error().message(), "unknown level 3");
}

TEST(LogTest, RateLimitedLogger) {
  auto cap = std::make_shared<CaptureEmitter>();
  SetTarget(cap);
  std::chrono::nanoseconds now = 0s;
  // The clock lambda captures `now` by reference, so assigning to the variable moves the logger's
  // time.
  Logger* limited = BasicRateLimitedLogger(60s, [&] { return now; });
  limited->Infof("first");
  now = 10s;
  limited->Infof("second");
  // 61 s after the first message the 60 s interval is over. The refusal at 10 s did not restart
  // it.
  now = 61s;
  limited->Infof("third");
  EXPECT_EQ(cap->lines, (std::vector<std::string>{"1:first", "1:third"}));
  // It keeps the logger that was current when it was made.
  auto later = std::make_shared<CaptureEmitter>();
  SetTarget(later);
  // 139 s after the third message the limiter lets this one pass, so the checks below show only
  // which target receives it.
  now = 200s;
  limited->Infof("fourth");
  EXPECT_EQ(cap->lines.back(), "1:fourth");
  EXPECT_TRUE(later->lines.empty());
  // Created after the second SetTarget, so it writes to `later`. A zero interval passes both
  // messages although the clock stands still.
  Logger* unlimited = BasicRateLimitedLogger(0s, [&] { return now; });
  unlimited->Infof("a");
  unlimited->Infof("b");
  EXPECT_EQ(later->lines.size(), 2u);
}

TEST(LogTest, SetTargetKeepsLevelAndPackageOpsShowCaller) {
  // Set before SetTarget, so the debug line below appears only if the new logger inherits the
  // level.
  Current().SetLevel(kDebug);
  auto cap = std::make_shared<CaptureEmitter>();
  SetTarget(cap);
  Debugf("debug %d", 5);
  // Refers to the Debugf call directly above; a line put between them breaks the position check.
  const int line = __LINE__ - 1;
  ASSERT_EQ(cap->lines, (std::vector<std::string>{"2:debug 5"}));
  EXPECT_NE(std::string(cap->last_pos.file).find("log_test.cc"), std::string::npos);
  EXPECT_EQ(cap->last_pos.line, line);
  Current().SetLevel(kInfo);
  Debugf("hidden");
  Infof("shown");
  Warningf("warned");
  EXPECT_EQ(cap->lines.size(), 3u);
}

TEST(BoundedBufferTest, KeepsOnlyTheLastBytes) {
  BoundedBuffer b(16);
  b.Write(Bytes("0123456789"));
  EXPECT_EQ(b.Contents(), "0123456789");
  // 20 bytes into 16: the oldest four, "0123", drop out.
  b.Write(Bytes("abcdefghij"));
  EXPECT_EQ(b.Contents(), "456789abcdefghij");
  std::string big(1000, 'x');
  big += "0123456789ABCDEF";
  // 1016 bytes exceed the capacity and take the single-copy path, yet the result must report them
  // all as written, or a caller would send the rest again.
  EXPECT_EQ(b.Write(Bytes(big)).n, big.size());
  EXPECT_EQ(b.Contents(), "0123456789ABCDEF");
  // Through the whole logging path: a megabyte of messages stays within the bound.
  auto ring = std::make_shared<BoundedBuffer>(4096);
  BasicLogger l(kInfo, std::make_shared<VarnickEmitter>(std::make_shared<Writer>(ring)));
  for (int i = 0; i < 20000; i++) l.Infof("reference count event %d", i);
  std::string kept = ring->Contents();
  // The ring has wrapped many times by now, so it is exactly full and its first line may be cut;
  // the newest message must be whole.
  EXPECT_EQ(kept.size(), 4096u);
  EXPECT_NE(kept.find("reference count event 19999\n"), std::string::npos);
}

}  // namespace
}  // namespace pkg::log
