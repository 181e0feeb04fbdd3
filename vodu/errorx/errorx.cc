/*
 * Builds and recognises refusals by their tag, and passes their text to a replaceable logger held
 * in an atomic pointer.
 */
#include "vodu/errorx/errorx.h"

#include <atomic>

#include "base/log.h"

namespace vodu::errorx {
namespace {

void LogToStandardLogger(const std::string& message) { base::LogFatal(message); }

std::atomic<FatalLogger> g_logger{&LogToStandardLogger};

}  // namespace

base::Error Refuse(std::string message) { return base::Error(kErrRefused, std::move(message)); }

bool IsRefusal(const base::Error& err) { return err.Is(kErrRefused); }

void LogRefusal(const base::Error& err) { g_logger.load()(err.message()); }

void SetFatalLoggerForTesting(FatalLogger logger) {
  // Null restores the default, so LogRefusal can call the pointer without a check.
  g_logger = logger ? logger : &LogToStandardLogger;
}

}  // namespace vodu::errorx
