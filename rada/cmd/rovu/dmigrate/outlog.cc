/*
 * Turns one record into either a JSON line for the sink or an entry of the structured logger. Log
 * first drops records below the level, then branches on the format. For JSON, JsonLine merges the
 * fields with the record's own keys and stamps the line with the clock's time through
 * RFC3339Local.
 */
#include "rada/cmd/rovu/dmigrate/outlog.h"

#include <time.h>

#include <chrono>
#include <cstdio>

namespace rovu::dmigrate {

namespace {

std::string_view JsonLevel(base::LogLevel level) {
  switch (level) {
    case base::LogLevel::kTrace:
      return "trace";
    case base::LogLevel::kDebug:
      return "debug";
    case base::LogLevel::kInfo:
      return "info";
    case base::LogLevel::kWarn:
      return "warning";
    case base::LogLevel::kError:
      return "error";
    case base::LogLevel::kFatal:
      return "fatal";
    case base::LogLevel::kPanic:
      return "panic";
  }
  return "info";
}

}  // namespace

std::string RFC3339Local(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[40];
  char sign = off < 0 ? '-' : '+';
  // The sign is read before off is made positive. For -12600 seconds that gives '-', then 12600 /
  // 3600 = 3 and 210 % 60 = 30, so "-03:30".
  if (off < 0) off = -off;
  snprintf(zone, sizeof zone, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + zone;
}

OutLog::OutLog(Format format, std::shared_ptr<base::LogSink> sink, base::Logger* logger,
               base::Clock* clock)
    : format_(format), sink_(std::move(sink)), logger_(logger), clock_(clock) {}

std::string OutLog::JsonLine(base::LogLevel level, std::string_view msg,
                             const OutFields& fields) const {
  nlohmann::json j = nlohmann::json::object();  // std::map: keys in sorted order
  for (const auto& [k, v] : fields) j[k] = v;
  // Written after the fields, so a field named "level", "msg" or "time" loses to the record's own
  // value.
  j["level"] = JsonLevel(level);
  j["msg"] = std::string(msg);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock_->WallNow().time_since_epoch())
                  .count();
  j["time"] = RFC3339Local(secs);
  // With replace, invalid UTF-8 in a message or field becomes U+FFFD; the default handler would
  // throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void OutLog::Log(base::LogLevel level, std::string_view msg, const OutFields& fields) {
  if (level < level_) return;
  if (format_ == Format::kJson) {
    if (sink_) sink_->Write(JsonLine(level, msg, fields));
    return;
  }
  base::LogFields lf;
  for (const auto& [k, v] : fields) {
    if (v.is_string()) {
      // Taken as the bare string, since dump would put it in quotes.
      lf.emplace_back(k, v.get<std::string>());
    } else {
      lf.emplace_back(k, v.dump());
    }
  }
  base::Logger& l = logger_ != nullptr ? *logger_ : base::DefaultLogger();
  l.Log(level, msg, lf);
}

}  // namespace rovu::dmigrate
