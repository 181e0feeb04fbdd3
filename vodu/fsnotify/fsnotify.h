// File: vodu/fsnotify/fsnotify.h
//
// `VmNotifier`: carries file-change events of this host to the guest, which sees this host's
// files under "/mnt/mac". The platform's file-event streams (behind the bridge) encode each
// batch into one message and hand it over on a queue without buffer; the notifier writes each
// message to the guest's listener on TCP port 9000, through the user-mode stack. It also keeps
// the list of watched host paths that host control references (`Add`, `Remove`).
//
// Message format (one message per batch; integers little-endian, nothing between fields):
//
//   | offset   | size  | field                                                         |
//   | 0        | 4     | length of the rest: total length - 8                           |
//   | 4        | 4     | message type, always 1 (file-change batch)                     |
//   | 8        | 8     | n, the number of events                                        |
//   | 16       | 8 * n | per event: 4-byte flags, 4-byte length of its path (no zero)   |
//   | 16 + 8n  | rest  | the n paths in entry order, each followed by one zero byte     |
//
// Flags: 0x01 created, 0x02 modified, 0x04 inode metadata, 0x08 removed, 0x10 directory change
// (every entry of a directory-monitor batch), 0x20 renamed. Paths are the guest's: "/mnt/mac"
// and the host path.
//
//   VmNotifier::Options o;
//   o.dial = [&](const stackconn::Context& ctx) { return net->DialGuestTCPRetry(ctx, 9000); };
//   auto n = std::make_shared<VmNotifier>(std::move(o));
//   base::Go("fsnotify proxy", "vodu/fsnotify", [n] { (void)n->Run(); });
//   TAMS_RETURN_IF_ERROR(n->Add("/Users/a/project"));
//   n->Close();
//
// Contract:
// - `Run` takes every message from the queue for as long as it runs, connected or not, so the
//   platform's callback never waits for good: while no guest connection exists, messages are
//   dropped (logged once per outage, "fsnotify: guest not connected, dropping events"); a write
//   that fails or does not finish within kWriteLimit drops the message ("failed to send fsnotify
//   events"), closes the connection and dials again in the background, so a restarted listener
//   in the guest receives the following batches.
// - `Run` returns success after `Close`; it is started once.
// - `Add` appends (duplicates allowed) and hands the whole list to the platform ("update paths:
//   ..." on failure; the path stays listed). `Remove` removes the first equal entry ("path not
//   tracked in notifier: <path>").
// - While `Run` receives from the bridge's queue it counts as its receiver
//   (vzf::bridge::FseventsReceiver): once it has returned, the platform's callback drops
//   batches after a short wait instead of waiting for good.
// - `Close` stops `Run` and the dialing, then closes the platform streams; idempotent.
//
// Thread safety: every method may be called from any thread.
#ifndef TAMS_VODU_FSNOTIFY_FSNOTIFY_H_
#define TAMS_VODU_FSNOTIFY_FSNOTIFY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/http/stream.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/thread_annotations.h"
#include "vodu/backend/backend.h"
#include "vodu/vnet/stackconn/cancel.h"

namespace vodu::fsnotify {

inline constexpr uint16_t kGuestPort = 9000;
inline constexpr uint32_t kMessageTypeBatch = 1;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kEntrySize = 8;
inline constexpr auto kWriteLimit = std::chrono::seconds(10);
inline constexpr auto kRedialPause = std::chrono::seconds(1);

enum Flag : uint32_t {
  kCreated = 0x01,
  kModified = 0x02,
  kInodeMeta = 0x04,
  kRemoved = 0x08,
  kDirChange = 0x10,
  kRenamed = 0x20,
};

struct Event {
  uint32_t flags = 0;
  std::string path;  // the guest's path ("/mnt/mac/Users/a/f")
};

// One message of `events`.
std::string EncodeBatch(const std::vector<Event>& events);
// The events of one message; errors for anything that is not one whole message.
base::Result<std::vector<Event>> DecodeBatch(const std::string& message);

class VmNotifier final : public backend::VmNotifier {
 public:
  using Dial = std::function<base::Result<std::unique_ptr<base::http::Stream>>(
      const vnet::stackconn::Context&)>;
  struct Options {
    // Connects to the guest's port 9000, retrying for a while (DialGuestTCPRetry).
    Dial dial;
    // The platform's encoded batches; the bridge's SwextFseventsKrpcEventsChan when null.
    base::Queue<std::string>* events = nullptr;
    // The platform's list of watched paths; the list is only kept here when empty.
    std::function<base::Status(const std::vector<std::string>&)> update_paths;
    // Starts the platform streams (watched paths and the directory monitor); none when empty.
    std::function<base::Status()> start_streams;
    // Gives the platform's watched-path stream back (called by Close); none when empty.
    std::function<void()> close_streams;
    std::chrono::milliseconds write_limit = kWriteLimit;
    std::chrono::milliseconds redial_pause = kRedialPause;
  };
  explicit VmNotifier(Options o);
  ~VmNotifier() override;

  base::Status Run() override;
  void Close() override;
  base::Status Add(const std::string& path) TAMS_LOCKS_EXCLUDED(mu_);
  base::Status Remove(const std::string& path) TAMS_LOCKS_EXCLUDED(mu_);
  std::vector<std::string> Paths() const TAMS_LOCKS_EXCLUDED(mu_);
  // Messages written to the guest / dropped so far.
  uint64_t SentForTesting() const;
  uint64_t DroppedForTesting() const;

 private:
  void DialLoop();
  void Send(const std::string& message);

  const Options o_;
  base::Queue<std::string>* const events_;
  base::Queue<bool> stop_{0};
  std::atomic<bool> streams_closed_{false};

  mutable base::Mutex mu_;
  std::vector<std::string> paths_ TAMS_GUARDED_BY(mu_);

  mutable base::Mutex conn_mu_;
  base::CondVar conn_cv_;
  std::unique_ptr<base::http::Stream> conn_ TAMS_GUARDED_BY(conn_mu_);
  bool want_dial_ TAMS_GUARDED_BY(conn_mu_) = true;
  vnet::stackconn::Context* dialing_ TAMS_GUARDED_BY(conn_mu_) = nullptr;
  bool stopped_ TAMS_GUARDED_BY(conn_mu_) = false;
  bool outage_logged_ TAMS_GUARDED_BY(conn_mu_) = false;
  uint64_t sent_ TAMS_GUARDED_BY(conn_mu_) = 0;
  uint64_t dropped_ TAMS_GUARDED_BY(conn_mu_) = 0;
};

}  // namespace vodu::fsnotify

#endif  // TAMS_VODU_FSNOTIFY_FSNOTIFY_H_
