/*
 * Forwards the service's log calls to the process-wide base logger, translating the level and
 * converting the fields to the logger's own type.
 */
#include "vodu/svclog/svclog.h"

#include "base/log.h"

namespace vodu::svclog {
namespace {

base::LogLevel ToBase(Level l) {
  switch (l) {
    case Level::kTrace:
      return base::LogLevel::kTrace;
    case Level::kDebug:
      return base::LogLevel::kDebug;
    case Level::kInfo:
      return base::LogLevel::kInfo;
    case Level::kWarning:
      return base::LogLevel::kWarn;
    case Level::kError:
      return base::LogLevel::kError;
    case Level::kFatal:
      return base::LogLevel::kFatal;
  }
  // Reached only by a value outside the enumerators, which is then logged as info.
  return base::LogLevel::kInfo;
}

}  // namespace

void Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  base::Logger& logger = base::DefaultLogger();
  base::LogLevel l = ToBase(level);
  // Checked before the fields are converted, so a disabled level costs no allocation here.
  if (!logger.Enabled(l)) return;
  base::LogFields f;
  f.reserve(fields.size());
  for (const Field& field : fields) f.emplace_back(field.first, field.second);
  logger.Log(l, msg, f);
}

}  // namespace vodu::svclog
