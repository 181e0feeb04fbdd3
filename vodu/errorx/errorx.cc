#include "vodu/errorx/errorx.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace vodu::errorx {
namespace {

void LogToStandardLogger(const std::string& message) { base::LogFatal(message); }

std::atomic<FatalLogger> g_logger{&LogToStandardLogger};

}  // namespace

base::Error Refuse(std::string message) { return base::Error(kErrRefused, std::move(message)); }

bool IsRefusal(const base::Error& err) { return err.Is(kErrRefused); }

void LogRefusal(const base::Error& err) { g_logger.load()(err.message()); }

void Fatalf(std::string message) {
  g_logger.load()(message);
  throw Refusal(std::move(message));
}

bool IsRefusal(std::exception_ptr ep) {
  if (!ep) return false;
  try {
    std::rethrow_exception(ep);
  } catch (const Refusal&) {
    return true;
  } catch (...) {
    return false;
  }
}

void RecoverCLI(std::exception_ptr ep) {
  if (IsRefusal(ep)) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
  std::rethrow_exception(ep);
}

void SetFatalLoggerForTesting(FatalLogger logger) {
  g_logger = logger ? logger : &LogToStandardLogger;
}

}  // namespace vodu::errorx
