#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// 2026-12-15 20:13:36 UTC
constexpr std::chrono::seconds kWall{1797365616};

class LoggerTest : public testing::Test {
 protected:
  LoggerTest()
      : clock_(WallTime(kWall)),
        sink_(std::make_shared<MemoryLogSink>()),
        logger_(LoggerOptions{.sink = sink_, .clock = &clock_, .utc = true}) {}

  std::string Only() {
    auto lines = sink_->lines();
    EXPECT_EQ(lines.size(), 1u);
    sink_->Clear();
    return lines.empty() ? "" : lines[0];
  }

  FakeClock clock_;
  std::shared_ptr<MemoryLogSink> sink_;
  Logger logger_;
};

TEST_F(LoggerTest, GoldenLines) {
  struct Row {
    const char* name;
    LogLevel level;
    std::string message;
    LogFields fields;
    std::string want;
  };
  const Row rows[] = {
      {"plain",
       LogLevel::kInfo,
       "Received signal, requesting stop",
       {},
       "🌲 vodu | 12-15 20:13:36 INFO  Received signal, requesting stop"},
      {"fields",
       LogLevel::kError,
       "host forward failed",
       {{"error", "listen tcp 127.0.0.1:2222: address in use"}, {"spec", "tcp:2223"}},
       "🌲 vodu | 12-15 20:13:36 ERROR host forward failed "
       "error=\"listen tcp 127.0.0.1:2222: address in use\" spec=tcp:2223"},
      {"quote and backslash",
       LogLevel::kWarn,
       "odd",
       {{"v", "say \"hi\" C:\\x"}},
       "🌲 vodu | 12-15 20:13:36 WARN  odd v=\"say \\\"hi\\\" C:\\\\x\""},
      {"empty and equals",
       LogLevel::kInfo,
       "m",
       {{"a", ""}, {"b", "k=v"}},
       "🌲 vodu | 12-15 20:13:36 INFO  m a=\"\" b=\"k=v\""},
      {"control characters",
       LogLevel::kInfo,
       "line one\nline two",
       {{"out", "a\tb\x01"}},
       "🌲 vodu | 12-15 20:13:36 INFO  line one\\nline two out=\"a\\tb\\x01\""},
      {"typed values",
       LogLevel::kDebug,
       "typed",
       {{"port", 3128},
        {"ok", true},
        {"wait", milliseconds(1500)},
        {"ratio", 0.25},
        {"state", uint8_t{4}}},
       "🌲 vodu | 12-15 20:13:36 DEBUG typed port=3128 ok=true wait=1.5s ratio=0.25 state=4"},
      {"utf-8 passes",
       LogLevel::kInfo,
       "größe",
       {{"name", "fünf"}},
       "🌲 vodu | 12-15 20:13:36 INFO  größe name=fünf"},
      {"odd key",
       LogLevel::kInfo,
       "k",
       {{"a b", "1"}, {"", "2"}},
       "🌲 vodu | 12-15 20:13:36 INFO  k a_b=1 _=2"},
      {"panic",
       LogLevel::kPanic,
       "broken invariant",
       {},
       "🌲 vodu | 12-15 20:13:36 PANIC broken invariant"},
  };
  logger_.SetLevel(LogLevel::kTrace);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    logger_.Log(row.level, row.message, row.fields);
    EXPECT_EQ(Only(), row.want);
  }
}

TEST_F(LoggerTest, ErrorValuesLogTheirMessage) {
  Error err = Error(ErrorKind::kNotFound, "no such file").Wrap("create data dir");
  logger_.Error("failed", {{"error", err}});
  EXPECT_EQ(Only(),
            "🌲 vodu | 12-15 20:13:36 ERROR failed error=\"create data dir: no such file\"");
}

TEST_F(LoggerTest, InfoAndAboveByDefault) {
  logger_.Trace("t");
  logger_.Debug("sys proxy settings changed");
  EXPECT_TRUE(sink_->lines().empty());
  EXPECT_FALSE(logger_.Enabled(LogLevel::kDebug));
  logger_.Info("i");
  logger_.Warn("w");
  logger_.Error("e");
  logger_.Fatal("kernel too old - min 5.10");
  EXPECT_EQ(sink_->lines().size(), 4u);
  sink_->Clear();
  logger_.SetLevel(LogLevel::kDebug);
  logger_.Debug("sys proxy settings changed");
  logger_.Trace("still hidden");
  EXPECT_EQ(Only(), "🌲 vodu | 12-15 20:13:36 DEBUG sys proxy settings changed");
}

TEST_F(LoggerTest, TimeStampFollowsTheClockAndPadsFields) {
  clock_.SetWallNow(WallTime(std::chrono::seconds(1767323045)));  // 2026-01-02 03:04:05 UTC
  logger_.Info("x");
  EXPECT_EQ(Only(), "🌲 vodu | 01-02 03:04:05 INFO  x");
  clock_.Advance(seconds(3600 * 21 + 56 * 60 + 55));
  logger_.Info("x");
  EXPECT_EQ(Only(), "🌲 vodu | 01-03 01:01:00 INFO  x");
}

TEST_F(LoggerTest, PrefixIsConfigurableAndColouredOnRequest) {
  logger_.SetPrefix("tamsctl: ");
  logger_.Info("x");
  EXPECT_EQ(Only(), "tamsctl: 12-15 20:13:36 INFO  x");
  logger_.SetPrefix("🌲 vodu | ");
  logger_.SetColour(ColourMode::kAlways);
  logger_.Info("x");
  EXPECT_EQ(Only(), "\x1b[32;1m🌲 vodu | \x1b[0m12-15 20:13:36 INFO  x");
  logger_.SetColour(ColourMode::kAuto);  // a memory sink is no terminal
  logger_.Info("x");
  EXPECT_EQ(Only(), "🌲 vodu | 12-15 20:13:36 INFO  x");
}

TEST_F(LoggerTest, RawLinesGoThroughUnchanged) {
  logger_.WriteRaw("👾 kernel | [    0.000000] Linux version 6.1");
  EXPECT_EQ(Only(), "👾 kernel | [    0.000000] Linux version 6.1");
}

TEST(Logger, LocalTimeZoneByDefault) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC, no daylight saving
  tzset();
  FakeClock clock{WallTime(kWall)};
  auto sink = std::make_shared<MemoryLogSink>();
  Logger logger(LoggerOptions{.sink = sink, .clock = &clock});
  logger.Info("x");
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(sink->text(), "🌲 vodu | 12-15 22:13:36 INFO  x\n");
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  char path[] = "/tmp/tams-log-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    auto sink = FdLogSink::OpenFile(path);
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    Logger logger(LoggerOptions{.sink = *sink, .utc = true});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 400; ++i) {
          logger.Info("message from a task",
                      {{"task", t}, {"i", i}, {"pad", std::string(200, 'p')}});
        }
      });
    }
    // Reconfigure while others log.
    for (int i = 0; i < 50; ++i) {
      logger.SetPrefix("🌲 vodu | ");
      logger.SetLevel(LogLevel::kInfo);
    }
    for (auto& th : threads) th.join();
  }
  std::ifstream in(path);
  std::string line;
  int n = 0;
  // Every line whole: prefix, a 15-byte stamp, the level, the message and all three fields.
  const std::string head = "🌲 vodu | ";
  const std::string body = " INFO  message from a task task=";
  const std::string tail = " pad=" + std::string(200, 'p');
  while (std::getline(in, line)) {
    ++n;
    ASSERT_EQ(line.rfind(head, 0), 0u) << line;
    ASSERT_EQ(line.compare(head.size() + 14, body.size(), body), 0) << line;
    ASSERT_NE(line.find(" i="), std::string::npos) << line;
    ASSERT_GE(line.size(), tail.size());
    ASSERT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << line;
  }
  EXPECT_EQ(n, 8 * 400);
  unlink(path);
}

TEST(FdLogSink, OpenFileAppendsWithMode0644AndReportsErrors) {
  std::string dir = testing::TempDir() + "tams-log-open";
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/vodu.log";
  unlink(path.c_str());
  mode_t old_mask = umask(022);
  for (int round = 0; round < 2; ++round) {
    auto sink = FdLogSink::OpenFile(path);
    ASSERT_TRUE(sink.has_value());
    (*sink)->Write("line\n");
  }
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 10);  // appended, not truncated
  auto bad = FdLogSink::OpenFile(dir + "/missing/vodu.log");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(ErrorKind::kNotFound));
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST(LogLevel, ParsesNamesInAnyCase) {
  struct Row {
    const char* text;
    std::optional<LogLevel> want;
  };
  const Row rows[] = {
      {"trace", LogLevel::kTrace}, {"DEBUG", LogLevel::kDebug},  {"Info", LogLevel::kInfo},
      {"warn", LogLevel::kWarn},   {"warning", LogLevel::kWarn}, {"error", LogLevel::kError},
      {"fatal", LogLevel::kFatal}, {"panic", LogLevel::kPanic},  {"", std::nullopt},
      {"verbose", std::nullopt},   {"info ", std::nullopt}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(ParseLogLevel(r.text), r.want);
  }
}

TEST(FormatDuration, MatchesTheUsualShortForms) {
  using std::chrono::hours;
  using std::chrono::microseconds;
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  struct Row {
    Duration d;
    const char* want;
  };
  const Row rows[] = {
      {nanoseconds(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {microseconds(1), "1µs"},
      {nanoseconds(1500), "1.5µs"},
      {milliseconds(100), "100ms"},
      {microseconds(250500), "250.5ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {seconds(15), "15s"},
      {seconds(127), "2m7s"},
      {minutes(2) + milliseconds(500), "2m0.5s"},
      {hours(1), "1h0m0s"},
      {hours(25) + minutes(1) + seconds(1), "25h1m1s"},
      {-milliseconds(1500), "-1.5s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(FormatDuration(r.d), r.want);
  }
}

TEST(Redact, MasksPasswordsInUrls) {
  struct Row {
    const char* in;
    const char* want;
  };
  const Row rows[] = {
      {"http://bob:s3cret@proxy.example:3128/", "http://bob:xxxxx@proxy.example:3128/"},
      {"socks5://u:p@10.0.0.1:1080", "socks5://u:xxxxx@10.0.0.1:1080"},
      {"http://bob@proxy:3128", "http://bob@proxy:3128"},  // no password
      {"http://proxy:3128/path", "http://proxy:3128/path"},
      {"http://u:pa@ss@host/", "http://u:xxxxx@host/"},    // '@' inside the password
      {"http://u:pa/ss@host/x", "http://u:xxxxx@host/x"},  // unescaped '/' inside it
      {"http://u:@host", "http://u:xxxxx@host"},           // empty password: still masked
      {"not a url u:p@host", "not a url u:p@host"},
      {"", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(RedactUrl(r.in), r.want);
  }
}

TEST(Redact, MasksEveryUrlInsideText) {
  EXPECT_EQ(RedactUrlsIn("proxy http://a:b@h1:80 refused; retry via \"https://c:d@h2/\" failed"),
            "proxy http://a:xxxxx@h1:80 refused; retry via \"https://c:xxxxx@h2/\" failed");
  EXPECT_EQ(RedactUrlsIn("no urls here: a://"), "no urls here: a://");
  EXPECT_EQ(RedactUrlsIn("://u:p@x"), "://u:p@x");  // no scheme: not a URL
}

}  // namespace
}  // namespace base
