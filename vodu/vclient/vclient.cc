/*
 * Sends JSON requests to the guest over a caller-supplied connection and keeps the guest told
 * about the host's disk figures. Post carries the wake, shutdown and disk reports, while Get hands
 * back the raw response. DoCheckin compares fresh figures with the last ones delivered and posts
 * only a difference. StartBackground runs Loop, which turns timer expiry and queue tokens into
 * check-ins or wake reports until Close ends it.
 */
#include "vodu/vclient/vclient.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "base/jsonfield/jsonfield.h"
#include "base/log.h"

namespace vodu::vclient {
namespace {
// The largest answer of the guest's agent read and parsed.
constexpr size_t kMaxResponseBytes = 16 << 20;
}  // namespace

// The HTTP client is built from opts_, not from o, which has already been moved from. This relies
// on opts_ being declared before http_ in the class.
VClient::VClient(Options o, base::UniqueFd data_fd)
    : opts_(std::move(o)),
      data_fd_(std::move(data_fd)),
      http_(base::http::ClientOptions{
          .dial = opts_.dial, .max_idle_conns = opts_.max_idle_conns, .timeout = opts_.timeout}) {}

// The path is used for the open and the error text before o is moved into the client. The result
// must be owned by a shared_ptr, because the wake report calls weak_from_this.
base::Result<std::shared_ptr<VClient>> VClient::New(Options o) {
  base::UniqueFd fd(open(o.data_img.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return base::Error::FromErrno(errno, "open " + o.data_img);
  return std::shared_ptr<VClient>(new VClient(std::move(o), std::move(fd)));
}

VClient::~VClient() { Close(); }

base::Status VClient::Post(std::string_view path, const nlohmann::json* body,
                           nlohmann::json* result) {
  base::http::Request req;
  req.method = "POST";
  req.url = "http://vcontrol/" + std::string(path);
  req.body = body ? body->dump() : "null";
  req.header.Set("Content-Type", "application/json");
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<base::http::Response> resp, http_.Do(std::move(req)));
  if (resp->status_code() < 200 || resp->status_code() > 299) {
    auto text = resp->ReadAll(1 << 20);
    resp->Close();
    // The status line is kept in the message even when the body that would explain it cannot be
    // read.
    if (!text) {
      return base::Error(
          base::ErrorKind::kUnavailable,
          "read error body: " + text.error().message() + " (" + resp->status() + ")");
    }
    return base::Error(base::ErrorKind::kUnavailable,
                       "[vc] " + *text + " (" + resp->status() + ")");
  }
  auto text = resp->ReadAll(kMaxResponseBytes);
  resp->Close();
  if (!text) return text.error();
  // With a null result the body is read but not parsed, so an empty or non-JSON reply still counts
  // as success.
  if (result) {
    base::Result<nlohmann::json> j = base::jsonfield::ParseText(*text, kMaxResponseBytes);
    if (!j) return base::Error(base::ErrorKind::kProtocol, "decode resp: " + j.error().message());
    *result = std::move(*j);
  }
  return base::Ok();
}

// On success the response is returned open with its body unread, so the caller reads and closes
// it. On an error status the body is dropped and only the code is kept.
base::Result<std::unique_ptr<base::http::Response>> VClient::Get(std::string_view path) {
  base::http::Request req;
  req.url = "http://vcontrol/" + std::string(path);
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<base::http::Response> resp, http_.Do(std::move(req)));
  if (resp->status_code() < 200 || resp->status_code() > 299) {
    int code = resp->status_code();
    resp->Close();
    return base::Error(base::ErrorKind::kUnavailable, "HTTP " + std::to_string(code));
  }
  return resp;
}

base::Status VClient::DoCheckin() {
  // Sleeping counts as success and leaves last_ alone, so a change made meanwhile is reported by a
  // later check-in.
  if (opts_.asleep && opts_.asleep()) return base::Ok();
  // Held through the request, so that comparing, sending and updating last_ form one step. A
  // second caller waits until the first one's request has ended.
  base::MutexLock lock(&checkin_mu_);
  struct statvfs vfs;
  if (fstatvfs(data_fd_.get(), &vfs) != 0) return base::Error::FromErrno(errno, "statfs");
  struct stat st;
  if (fstat(data_fd_.get(), &st) != 0) return base::Error::FromErrno(errno, "fstat");
  // The casts make the products 64-bit. st_blocks counts 512-byte units actually allocated, so a
  // sparse image holding 8 of them reports 4096 bytes whatever its length.
  DiskReportStats now{static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize,
                      static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize,
                      static_cast<uint64_t>(st.st_blocks) * 512};
  if (now == last_) {
    base::LogDebug("stats unchanged, not reporting");
    return base::Ok();
  }
  nlohmann::json body = {{"hostFsSize", now.HostFsSize},
                         {"hostFsFree", now.HostFsFree},
                         {"dataImgSize", now.DataImgSize}};
  base::LogDebug("report stats:", {{"stats", body.dump()}});
  TAMS_RETURN_IF_ERROR(Post("disk/report_stats", &body, nullptr));
  // Set only after a successful report, so that a failed one is sent again.
  last_ = now;
  return base::Ok();
}

base::Status VClient::StartBackground() {
  if (loop_.joinable() || closed_.load()) {
    return base::Error(base::ErrorKind::kFailedPrecondition, "already started");
  }
  loop_ = base::StartTask("guest agent check-in", "vodu/vclient", [this] { Loop(); });
  return base::Ok();
}

void VClient::Loop() {
  base::Queue<bool> none(0);  // stands for a queue the options left out
  auto next = std::chrono::steady_clock::now() + opts_.checkin_interval;
  bool running = true;
  while (running) {
    enum { kNothing, kCheckin, kWake, kSleep, kStop } what = kNothing;
    base::Select sel;
    sel.Receive<bool>(stop_, [&](std::optional<bool>) { what = kStop; });
    sel.Receive<bool>(opts_.health ? *opts_.health : none,
                      [&](std::optional<bool> v) { what = v ? kCheckin : kNothing; });
    sel.Receive<bool>(opts_.wake_events ? *opts_.wake_events : none,
                      [&](std::optional<bool> v) { what = v ? kWake : kNothing; });
    sel.Receive<bool>(opts_.sleep_events ? *opts_.sleep_events : none,
                      [&](std::optional<bool> v) { what = v ? kSleep : kNothing; });
    // Computed from a fixed deadline, so tokens do not postpone the periodic check-in: with 128 s
    // between them, a token at 100 s leaves a wait of 28 s.
    auto left = next - std::chrono::steady_clock::now();
    if (sel.WaitFor(std::chrono::duration_cast<base::Duration>(left)) == base::Select::kTimedOut) {
      what = kCheckin;
      next = std::chrono::steady_clock::now() + opts_.checkin_interval;
    }
    switch (what) {
      case kCheckin:
        if (auto st = DoCheckin(); !st) {
          base::LogError("health check failed", {{"error", st.error()}});
        }
        break;
      case kWake:
        base::LogInfo("wake");
        // A task of its own keeps the loop free while the guest answers. Holding keep is what
        // makes the captured this valid during Post.
        base::Go("wake report", "vodu/vclient", [this, self = weak_from_this()] {
          auto keep = self.lock();
          if (!keep) return;
          if (auto st = Post("sys/wake"); !st) {
            base::LogError("failed to notify VM of wakeup", {{"error", st.error()}});
          }
        });
        break;
      case kSleep:
        base::LogInfo("sleep");
        break;
      case kStop:
        running = false;
        break;
      case kNothing:
        break;
    }
  }
}

void VClient::Close() {
  if (closed_.exchange(true)) return;
  // Closing the queue is what wakes Loop, so it must come before the join. Idle connections go
  // last, since a check-in still running could leave one behind.
  stop_.Close();
  if (loop_.joinable()) loop_.Join();
  http_.CloseIdleConnections();
}

}  // namespace vodu::vclient
