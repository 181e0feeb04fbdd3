// File: vodu/crashreport/crashreport.h
//
// Crash reporting: faults, kernel panics, data corruption, kernel warnings and stop deadlocks
// become events, JSON documents that are written to a spool folder (the newest 50 kept) and, when
// an endpoint is configured, sent to it over HTTPS.
//
//   vodu::crashreport::Options o;
//   o.endpoint = getenv("TAMS_CRASH_REPORT_ENDPOINT");  // "https://KEY@reports.example/api/7"
//   o.release = vodu::appver::Get()->Short;  // after the start-up check of the version
//   o.spool_dir = log_dir + "/crash";
//   TAMS_RETURN_IF_ERROR(vodu::crashreport::Init(std::move(o)));
//   ...
//   vodu::crashreport::Capture({.level = "fatal", .message = "kernel panic: ...", .stack = text});
//   vodu::crashreport::Flush(std::chrono::seconds(2));   // before the process ends
//
// The document (one object, every member written):
//
//   {"event_id": "32 hex digits", "timestamp": "2026-12-16T12:34:56.789Z", "level": "fatal",
//    "message": "...", "release": "0.1.0", "stack": "...", "tags": {"kind": "kernel_panic"}}
//
// Endpoint: "https://KEY@host[:port]/path". Events are POSTed as JSON to "https://host:port/path"
// with the project key in the header `X-Tamsider-Key`; the key is never part of an event. Plain
// "http" is accepted only for a loopback host (127.0.0.1, ::1, localhost). Without an endpoint
// (the default: none is built in) the spool is all.
//
// Contract:
// - No event holds a secret: URL credentials ("http://user:pass@proxy") and the values of
//   "password=", "token=", "key=" and authorization headers in any member are replaced by
//   "[redacted]", and so is every string given to `AddSecret` (the configured proxy's password).
// - Capture never blocks on the network: the event is spooled at once (atomically: a reader sees
//   a whole document or none) and queued for one sender task; a queue of more than 50 unsent
//   events drops the oldest.
// - Flush waits until every queued event was sent (or failed) or `limit` passed, whichever comes
//   first; a server that never answers holds the caller `limit` at most.
// - Before Init (or after a failed Init) Capture and Flush do nothing.
//
// Thread safety: every function may be called from any thread.
#ifndef TAMS_VODU_CRASHREPORT_CRASHREPORT_H_
#define TAMS_VODU_CRASHREPORT_CRASHREPORT_H_

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vodu::crashreport {

inline constexpr size_t kMaxSpooled = 50;
inline constexpr std::chrono::seconds kFlushLimit{2};

struct Event {
  std::string level;  // "fatal", "error", "warning"
  std::string message;
  std::string stack;
  std::map<std::string, std::string> tags;
};

struct Options {
  std::string endpoint;  // empty: spool only
  std::string release;
  std::string spool_dir;
  size_t max_spooled = kMaxSpooled;
  // Trust anchors for the endpoint's certificate (PEM); empty: the system's store.
  std::string ca_file;
  // Limit on one send (connection, request and answer).
  std::chrono::milliseconds send_timeout{std::chrono::seconds(10)};
};

// The parsed endpoint.
struct Endpoint {
  bool tls = true;
  std::string host;
  uint16_t port = 0;
  std::string path;  // "/api/7"
  std::string key;
};
// Errors name what is wrong without repeating the key.
base::Result<Endpoint> ParseEndpoint(std::string_view text);

// Replaces secrets in `text` (see Contract); `secrets` are extra strings to blank out.
std::string Scrub(std::string_view text, const std::vector<std::string>& secrets = {});

class Client {
 public:
  static base::Result<std::unique_ptr<Client>> New(Options o);
  ~Client();

  // Spools the event and queues it for sending. Returns the spooled document's path ("" when
  // spooling failed; the event is still sent).
  std::string Capture(const Event& e);
  // True when nothing was left unsent within `limit`.
  bool Flush(std::chrono::milliseconds limit);
  void AddSecret(std::string secret);

  // Sends that got an answer from the endpoint (any status), and those that did not.
  struct Stats {
    uint64_t answered = 0;
    uint64_t failed = 0;
  };
  Stats stats() const;

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The process-wide client.
base::Status Init(Options o);
std::string Capture(const Event& e);
bool Flush(std::chrono::milliseconds limit = kFlushLimit);
void AddSecret(std::string secret);

}  // namespace vodu::crashreport

#endif  // TAMS_VODU_CRASHREPORT_CRASHREPORT_H_
