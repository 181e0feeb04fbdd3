/*
 * Encodes and decodes file-change batches, and forwards encoded batches from a queue to one guest
 * stream. Run starts DialLoop as a second task and passes each message to Send, which writes it or
 * counts it as dropped. The two tasks meet in the state under conn_mu_: after a failed write Send
 * discards conn_ and sets want_dial_, and DialLoop wakes, dials without the lock and installs the
 * new stream. The watched path list has its own lock, mu_, and does not depend on the connection.
 */
#include "vodu/fsnotify/fsnotify.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "base/log.h"
#include "base/task.h"
#include "vodu/vzf/bridge/callbacks.h"

namespace vodu::fsnotify {
namespace {

void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint64_t Get(const std::string& s, size_t at, int bytes) {
  uint64_t v = 0;
  // Starts at the highest byte, so the first byte in the message ends up lowest. The cast keeps a
  // byte of 0x80 or more from being sign-extended over the bits above it.
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

base::Error Bad(const std::string& what) {
  return base::Error(base::ErrorKind::kProtocol, "file-change message: " + what);
}

}  // namespace

std::string EncodeBatch(const std::vector<Event>& events) {
  size_t total = kHeaderSize + kEntrySize * events.size();
  for (const Event& e : events) total += e.path.size() + 1;
  std::string out;
  out.reserve(total);
  // One event with the path "/a" makes 16 + 8 + 3 = 27 bytes, so this field holds 19.
  Put32(out, static_cast<uint32_t>(total - 8));
  Put32(out, kMessageTypeBatch);
  Put64(out, events.size());
  for (const Event& e : events) {
    Put32(out, e.flags);
    Put32(out, static_cast<uint32_t>(e.path.size()));
  }
  for (const Event& e : events) {
    out += e.path;
    out.push_back('\0');
  }
  return out;
}

base::Result<std::vector<Event>> DecodeBatch(const std::string& m) {
  if (m.size() < kHeaderSize) return Bad("shorter than its header");
  if (Get(m, 0, 4) != m.size() - 8) return Bad("length field does not match");
  if (Get(m, 4, 4) != kMessageTypeBatch) return Bad("unknown message type");
  const uint64_t n = Get(m, 8, 8);
  // An event takes at least 9 bytes: its entry and the zero byte of an empty path. This bounds n
  // before the vector is allocated, and dividing avoids the overflow that n * 9 could have. A
  // message of 34 bytes allows at most (34 - 16) / 9 = 2 events.
  if (n > (m.size() - kHeaderSize) / (kEntrySize + 1)) return Bad("event count too large");
  std::vector<Event> out(static_cast<size_t>(n));
  size_t at = kHeaderSize + kEntrySize * out.size();
  for (size_t i = 0; i < out.size(); i++) {
    out[i].flags = static_cast<uint32_t>(Get(m, kHeaderSize + kEntrySize * i, 4));
    const uint64_t len = Get(m, kHeaderSize + kEntrySize * i + 4, 4);
    // `at` never passes m.size(), so the subtraction cannot wrap, and the zero byte is read only
    // once it is known to lie inside the message.
    if (len + 1 > m.size() - at || m[at + len] != '\0') return Bad("path out of bounds");
    out[i].path = m.substr(at, static_cast<size_t>(len));
    at += len + 1;
  }
  if (at != m.size()) return Bad("bytes after the last path");
  return out;
}

// events_ is set from o_ and not from the moved-from `o`; this relies on o_ being declared first
// in the class.
VmNotifier::VmNotifier(Options o)
    : o_(std::move(o)),
      events_(o_.events ? o_.events : &vzf::bridge::SwextFseventsKrpcEventsChan()) {}

// Close does not wait for Run, so the task in Run has to keep the object alive, as the shared_ptr
// in the header's example does.
VmNotifier::~VmNotifier() { Close(); }

base::Status VmNotifier::Run() {
  std::optional<vzf::bridge::FseventsReceiver> receiving;
  // Done before the streams start, so the first batch already finds a receiver.
  if (events_ == &vzf::bridge::SwextFseventsKrpcEventsChan()) receiving.emplace();
  if (o_.start_streams) {
    // Without the streams no batch arrives, but the watched list and the guest connection
    // still work; the failure is the platform's to report.
    if (base::Status st = o_.start_streams(); !st) {
      base::LogError("fsnotify: start file-event streams failed",
                     {{"error", st.error().message()}});
    }
  }
  // Dialing has its own task so that the loop below keeps emptying the queue while a dial is in
  // progress.
  base::Task dialer = base::StartTask("fsnotify dial", "vodu/fsnotify", [this] { DialLoop(); });
  for (;;) {
    std::optional<std::string> message;
    bool stop = false;
    base::Select()
        .Receive(stop_, [&](std::optional<bool>) { stop = true; })
        .Receive(*events_,
                 [&](std::optional<std::string> m) {
                   if (m) {
                     message = std::move(m);
                   } else {
                     stop = true;  // the bridge is gone
                   }
                 })
        .Wait();
    if (stop) break;
    Send(*message);
  }
  {
    // The loop also ends when the event queue closes, without any call to Close, so the dialer is
    // stopped here too; otherwise the join could wait for good.
    base::MutexLock l(&conn_mu_);
    stopped_ = true;
    if (dialing_) dialing_->Cancel();
    if (conn_) conn_->Close();
    conn_cv_.SignalAll();
  }
  // Joined without conn_mu_, which DialLoop needs to see stopped_ and return.
  dialer.Join();
  base::MutexLock l(&conn_mu_);
  conn_.reset();
  return base::Ok();
}

void VmNotifier::Send(const std::string& message) {
  base::http::Stream* c = nullptr;
  {
    base::MutexLock l(&conn_mu_);
    if (!conn_) {
      dropped_++;
      if (!outage_logged_) {
        outage_logged_ = true;
        base::LogError("fsnotify: guest not connected, dropping events");
      }
      return;
    }
    c = conn_.get();
  }
  // Only this task writes and replaces the connection, so `c` stays valid; the write is bounded
  // so that the platform's callback is never held for long by a stuck guest.
  c->SetWriteDeadline(base::http::Deadline::After(o_.write_limit));
  // Written without conn_mu_, so Close and the counters need not wait for a slow guest.
  base::Status st = c->Write(message);
  base::MutexLock l(&conn_mu_);
  if (st) {
    sent_++;
    return;
  }
  dropped_++;
  base::LogError("failed to send fsnotify events", {{"error", st.error().message()}});
  conn_->Close();
  conn_.reset();
  want_dial_ = true;
  outage_logged_ = true;  // this line already says so
  conn_cv_.SignalAll();
}

void VmNotifier::DialLoop() {
  for (;;) {
    vnet::stackconn::Context ctx;
    {
      base::MutexLock l(&conn_mu_);
      while (!stopped_ && !want_dial_) conn_cv_.Wait(&conn_mu_);
      if (stopped_) return;
      dialing_ = &ctx;
    }
    base::Result<std::unique_ptr<base::http::Stream>> c =
        o_.dial ? o_.dial(ctx)
                : base::Result<std::unique_ptr<base::http::Stream>>(
                      base::Error(base::ErrorKind::kUnavailable, "no guest dialer"));
    base::MutexLock l(&conn_mu_);
    // Cleared before ctx goes out of scope, under the lock that Close and Run hold when they call
    // Cancel, so neither can reach a dead context.
    dialing_ = nullptr;
    // A stop may have come during the dial; a stream that was still opened is closed here and not
    // installed.
    if (stopped_) {
      if (c) (*c)->Close();
      return;
    }
    if (c) {
      conn_ = std::move(*c);
      want_dial_ = false;
      outage_logged_ = false;
      base::LogInfo("fsnotify: connected to the guest");
      continue;
    }
    // want_dial_ is still true, so the next round dials again without a new request from Send.
    base::LogDebug("fsnotify: dial guest failed", {{"error", c.error().message()}});
    // Pause before the next round; Close ends the pause.
    const auto until = std::chrono::steady_clock::now() + o_.redial_pause;
    // The deadline is fixed before the loop, so a wake-up without a stop resumes the same pause
    // and does not lengthen it.
    while (!stopped_ && conn_cv_.WaitUntil(&conn_mu_, until)) {
    }
  }
}

void VmNotifier::Close() {
  (void)stop_.TrySend(true);
  // stop_ has no buffer, so the value above arrives only if Run is waiting in Select. Closing the
  // queue also reaches a Run that is busy in Send or has not started yet.
  stop_.Close();
  {
    base::MutexLock l(&conn_mu_);
    stopped_ = true;
    if (dialing_) dialing_->Cancel();
    conn_cv_.SignalAll();
  }
  // The exchange lets only the first Close, the destructor's included, give the streams back.
  if (o_.close_streams && !streams_closed_.exchange(true)) o_.close_streams();
}

base::Status VmNotifier::Add(const std::string& path) {
  base::MutexLock l(&mu_);
  base::LogDebug("Adding fsnotify watch", {{"path", path}});
  paths_.push_back(path);
  // Called under mu_, so the platform gets the lists in the order they changed. The callback must
  // not call Add, Remove or Paths, which take the same lock.
  if (o_.update_paths) {
    if (base::Status st = o_.update_paths(paths_); !st) return st.error().Wrap("update paths");
  }
  return base::Ok();
}

base::Status VmNotifier::Remove(const std::string& path) {
  base::MutexLock l(&mu_);
  base::LogDebug("Removing fsnotify watch", {{"path", path}});
  auto it = std::find(paths_.begin(), paths_.end(), path);
  if (it == paths_.end()) {
    return base::Error(base::ErrorKind::kNotFound, "path not tracked in notifier: " + path);
  }
  // A path added twice stays listed until it is removed twice. If the update below fails, the
  // entry is still gone from the list.
  paths_.erase(it);
  if (o_.update_paths) {
    if (base::Status st = o_.update_paths(paths_); !st) return st.error().Wrap("update paths");
  }
  return base::Ok();
}

std::vector<std::string> VmNotifier::Paths() const {
  base::MutexLock l(&mu_);
  return paths_;
}

uint64_t VmNotifier::SentForTesting() const {
  base::MutexLock l(&conn_mu_);
  return sent_;
}
uint64_t VmNotifier::DroppedForTesting() const {
  base::MutexLock l(&conn_mu_);
  return dropped_;
}

}  // namespace vodu::fsnotify
