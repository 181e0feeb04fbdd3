#include "app/state/crash/crash.h"

#include <cstdlib>
#include <utility>

#include "base/log.h"

namespace app::crash {

base::Result<std::unique_ptr<Sink>> Sink::New(const std::string& log_dir, std::string release) {
  vodu::crashreport::Options o;
  if (const char* e = std::getenv("TAMS_CRASH_REPORT_ENDPOINT")) o.endpoint = e;
  o.release = std::move(release);
  o.spool_dir = log_dir + "/crash-gui";
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<vodu::crashreport::Client> c,
                        vodu::crashreport::Client::New(std::move(o)));
  return std::unique_ptr<Sink>(new Sink(std::move(c)));
}

void Sink::Log(const std::string& line) { base::LogInfo(Redact(line)); }

void Sink::Capture(const state::VmError& e) {
  vodu::crashreport::Event ev;
  ev.level = "error";
  ev.message = e.errorDescription().value_or(std::string(e.CaseName()));
  ev.stack = e.DebugDescription();
  ev.tags["kind"] = std::string(e.CaseName());
  client_->Capture(ev);  // the client blanks the registered secrets itself
}

std::string Sink::Redact(const std::string& text) {
  base::MutexLock lock(&mu_);
  return vodu::crashreport::Scrub(text, secrets_);
}

void Sink::AddSecret(const std::string& secret) {
  if (secret.empty()) return;
  client_->AddSecret(secret);
  base::MutexLock lock(&mu_);
  for (const std::string& s : secrets_) {
    if (s == secret) return;
  }
  if (secrets_.size() >= 64) secrets_.erase(secrets_.begin());
  secrets_.push_back(secret);
}

}  // namespace app::crash
