// File: vodu/svclog/svclog.h
//
// The service's log calls: a message with key=value fields at a level, written by the
// process-wide logger (base/log.h: prefix, time stamp, level, fields).
//
//   svclog::Info("stop requested", {{"reason", "1"}});
//   svclog::Error("VM force stop failed", {{"error", st.error().message()}});
//
// Thread safety: every function may be called from any thread.
#ifndef TAMS_VODU_SVCLOG_SVCLOG_H_
#define TAMS_VODU_SVCLOG_SVCLOG_H_

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace vodu::svclog {

enum class Level { kTrace, kDebug, kInfo, kWarning, kError, kFatal };

using Field = std::pair<std::string_view, std::string>;

void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {});

inline void Debug(std::string_view m, std::initializer_list<Field> f = {}) {
  Log(Level::kDebug, m, f);
}
inline void Info(std::string_view m, std::initializer_list<Field> f = {}) {
  Log(Level::kInfo, m, f);
}
inline void Warning(std::string_view m, std::initializer_list<Field> f = {}) {
  Log(Level::kWarning, m, f);
}
inline void Error(std::string_view m, std::initializer_list<Field> f = {}) {
  Log(Level::kError, m, f);
}
inline void Fatal(std::string_view m, std::initializer_list<Field> f = {}) {
  Log(Level::kFatal, m, f);
}

}  // namespace vodu::svclog

#endif  // TAMS_VODU_SVCLOG_SVCLOG_H_
