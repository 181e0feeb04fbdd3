#include "vodu/svclog/svclog.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace vodu::svclog {
namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
  }
  return "info";
}

bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (char c : v) {
    if (c <= ' ' || c == '"' || c == '=') return true;
  }
  return false;
}

}  // namespace

void Log(Level level, std::string_view msg, std::initializer_list<Field> fields) {
  if (level < Level::kInfo) return;
  std::time_t t = std::time(nullptr);
  std::tm tm;
  localtime_r(&t, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%m-%d %H:%M:%S", &tm);
  std::string line = isatty(1) ? "\x1b[32;1m🌲 vodu | \x1b[0m" : "🌲 vodu | ";
  line += ts;
  line += ' ';
  line += LevelName(level);
  line += ' ';
  line += msg;
  for (const Field& f : fields) {
    line += ' ';
    line += f.first;
    line += '=';
    if (NeedsQuotes(f.second)) {
      line += '"';
      for (char c : f.second) {
        if (c == '"' || c == '\\') line += '\\';
        if (c == '\n') {
          line += "\\n";
          continue;
        }
        line += c;
      }
      line += '"';
    } else {
      line += f.second;
    }
  }
  line += '\n';
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  fwrite(line.data(), 1, line.size(), stdout);
  fflush(stdout);
}

}  // namespace vodu::svclog
