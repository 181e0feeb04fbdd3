// File: rada/cmd/rovu/dmigrate/outlog.h
//
// The log records of a Docker migration, the command's output on standard error: in the text
// form of the structured logger, or one JSON object per line ("level", "msg", "time" and one
// key per field, keys sorted) that the application's migration window reads.
//
//   OutLog log(OutLog::Format::kJson, std::make_shared<base::FdLogSink>(2));
//   log.Info("", {{"progress", 50.0}});   // {"level":"info","msg":"","progress":50.0,"time":...}
//
// Thread safety: any thread may log; each record is written with one Write call.
#ifndef TAMS_RADA_CMD_ROVU_DMIGRATE_OUTLOG_H_
#define TAMS_RADA_CMD_ROVU_DMIGRATE_OUTLOG_H_

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/log.h"

namespace rovu::dmigrate {

// A field: text, number or boolean (an error is passed as its text).
using OutField = std::pair<std::string, nlohmann::json>;
using OutFields = std::vector<OutField>;

class OutLog {
 public:
  enum class Format { kText, kJson };
  // `logger` serves the text form (the process logger when null); `sink` the JSON form.
  OutLog(Format format, std::shared_ptr<base::LogSink> sink, base::Logger* logger = nullptr,
         base::Clock* clock = base::Clock::Real());

  void SetLevel(base::LogLevel level) { level_ = level; }
  void Log(base::LogLevel level, std::string_view msg, const OutFields& fields = {});
  void Debug(std::string_view msg, const OutFields& f = {}) { Log(base::LogLevel::kDebug, msg, f); }
  void Info(std::string_view msg, const OutFields& f = {}) { Log(base::LogLevel::kInfo, msg, f); }
  void Warn(std::string_view msg, const OutFields& f = {}) { Log(base::LogLevel::kWarn, msg, f); }
  void Error(std::string_view msg, const OutFields& f = {}) { Log(base::LogLevel::kError, msg, f); }

  // The JSON line of a record (with its '\n'), for tests.
  std::string JsonLine(base::LogLevel level, std::string_view msg, const OutFields& fields) const;

 private:
  const Format format_;
  std::shared_ptr<base::LogSink> sink_;
  base::Logger* logger_;
  base::Clock* clock_;
  base::LogLevel level_ = base::LogLevel::kInfo;
};

// "2026-12-17T03:09:44+01:00" in local time ("Z" for UTC), whole seconds.
std::string RFC3339Local(int64_t unix_seconds);

}  // namespace rovu::dmigrate

#endif  // TAMS_RADA_CMD_ROVU_DMIGRATE_OUTLOG_H_
