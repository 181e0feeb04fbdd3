// File: app/state/crash/crash.h
//
// The application's error sink: its log lines and its crash reports. Reports are documents of
// vodu/crashreport spooled into the application's own folder, ~/.tamsider/log/crash-gui/ (the
// newest 50 kept), and sent only when TAMS_CRASH_REPORT_ENDPOINT is set. Secrets registered
// here (the proxy's user and password) are blanked in every log line and every report, and so
// are URL credentials and "password=" style values.
//
//   TAMS_ASSIGN_OR_RETURN(auto sink, app::crash::Sink::New(log_dir, release));
//   VmDeps deps; deps.log = sink.get();
//
// Thread safety: every method may be called from any thread.
#ifndef TAMS_APP_STATE_CRASH_CRASH_H_
#define TAMS_APP_STATE_CRASH_CRASH_H_

#include <memory>
#include <string>
#include <vector>

#include "app/state/vm/ports.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "vodu/crashreport/crashreport.h"

namespace app::crash {

class Sink : public vm::ErrorSinkPort {
 public:
  // `log_dir` is ~/.tamsider/log; the spool is its "crash-gui" folder.
  static base::Result<std::unique_ptr<Sink>> New(const std::string& log_dir, std::string release);

  void Log(const std::string& line) override;
  void Capture(const state::VmError& e) override;
  std::string Redact(const std::string& text) override;
  void AddSecret(const std::string& secret) override;

  // Waits up to `limit` for unsent reports.
  bool Flush(std::chrono::milliseconds limit) { return client_->Flush(limit); }

 private:
  explicit Sink(std::unique_ptr<vodu::crashreport::Client> c) : client_(std::move(c)) {}
  std::unique_ptr<vodu::crashreport::Client> client_;
  base::Mutex mu_;
  std::vector<std::string> secrets_ TAMS_GUARDED_BY(mu_);
};

}  // namespace app::crash

#endif  // TAMS_APP_STATE_CRASH_CRASH_H_
