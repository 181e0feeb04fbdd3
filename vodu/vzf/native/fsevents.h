// File: vodu/vzf/native/fsevents.h
//
// The host's file-system event streams (the swext_fsevents_* entries of bridge.h): kernel
// file events turned into file-change messages for the guest, which sees this host's files
// under "/mnt/mac".
//
// Two kinds of stream:
// - the whole-disk stream (directory level): for every changed directory, one event naming the
//   directory and carrying no item flags. It is a fanotify filesystem mark with directory reports
//   over the filesystems of its paths, and needs CAP_SYS_ADMIN and CAP_DAC_READ_SEARCH; an event
//   whose pid is this process is dropped (our own writes stay out). Without that privilege there
//   is none (Create says why): inotify over the home tree would take a large share of the user's
//   watches, and the folders the guest uses are watched paths anyway.
// - the watched-path stream (file level): inotify over exactly the watched paths (a WatchSet,
//   watchset.h), each watched through its parent directory (for its own creation, removal,
//   renaming and changes) and, when it is a directory, through one watch per directory of its
//   tree. UpdatePaths changes the paths in place: the watches of paths that stay are kept, those
//   of paths that go are given back. The stream takes at most WatchBudgetFor(the user's
//   fs.inotify.max_user_watches) watches, an eighth of the limit that all of the user's programs
//   share; a tree that needs more is watched breadth first as far as the budget goes, which is
//   logged once per watched path.
// Excluded paths (and everything under them) give no events; an inotify walk never enters them
// and stays on the filesystem of the path it started from. When the kernel's queue overflows,
// the inotify trees are walked again and each stream path is reported as changed.
//
// Each stream coalesces: the first event after a quiet period (longer than the stream's latency)
// goes out at once, later ones are collected for the latency. A collected batch is de-duplicated
// and encoded on the one file-event queue (FseventsQueue), so the batches of all streams are
// delivered one at a time, in order; while a stream's batch waits there, the stream keeps
// collecting into the next one. A batch holds at most kMaxBatchPaths paths (kMaxBatchBytes of
// path text); the events of further paths are dropped and the stream's paths are reported as
// changed instead.
//
//   StreamOptions o;
//   o.paths = {"/home/u/app"};
//   base::Result<std::unique_ptr<EventStream>> s = EventStream::Create(std::move(o));
//   if (s && (*s)->Start()) { ... }   // batches reach o.sink (the service's callback by default)
//   (void)(*s)->UpdatePaths({"/home/u/app", "/tmp/data"});
//
// Message layout (integers little-endian): u32 total length - 8, u32 kind 1, u64 entry count N,
// N times {u32 entry flags, u32 path length L}, then the N paths, each L bytes and one NUL.
//
// Thread safety: an EventStream's methods are called by one owner at a time (the notifier's
// lock, or the caller of the whole-disk entry); UpdatePaths runs beside the stream's reader.
// Stop never waits for a batch to be taken.
#ifndef TAMS_VODU_VZF_NATIVE_FSEVENTS_H_
#define TAMS_VODU_VZF_NATIVE_FSEVENTS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "vodu/vzf/native/dispatch.h"

namespace vodu::vzf::native {

// Event flags as the batch handling reads them.
inline constexpr uint32_t kFlagHistoryDone = 0x10;
inline constexpr uint32_t kFlagItemCreated = 0x100;
inline constexpr uint32_t kFlagItemRemoved = 0x200;
inline constexpr uint32_t kFlagItemInodeMetaMod = 0x400;
inline constexpr uint32_t kFlagItemRenamed = 0x800;
inline constexpr uint32_t kFlagItemModified = 0x1000;

// Entry flags of the file-change message.
inline constexpr uint32_t kEntryCreated = 0x01;
inline constexpr uint32_t kEntryModified = 0x02;
inline constexpr uint32_t kEntryMetadata = 0x04;
inline constexpr uint32_t kEntryRemoved = 0x08;
inline constexpr uint32_t kEntryDirChange = 0x10;
inline constexpr uint32_t kEntryRenamed = 0x20;

inline constexpr uint32_t kFileEventsKind = 1;
inline constexpr size_t kMaxEventPath = 4096;
inline constexpr size_t kMaxBatchPaths = 65536;
inline constexpr size_t kMaxBatchBytes = 16 << 20;  // of path text
inline constexpr const char kGuestPathPrefix[] = "/mnt/mac";
// Stands for "no path": a stream over it watches nothing.
inline constexpr const char kPlaceholderPath[] = "/.__non_existent_path__/.xyz";

inline constexpr auto kWholeDiskLatency = std::chrono::milliseconds(500);
inline constexpr auto kWatchedPathLatency = std::chrono::milliseconds(100);

struct PlatformEvent {
  std::string path;  // the host path
  uint32_t flags = 0;
};

// The entry flags of merged event flags `f`.
uint32_t EntryFlags(uint32_t f, bool dir_mode);

// One file-change message of a batch: de-duplicated by path (an event's flags are merged into
// its path's entry), history-done events and paths over kMaxEventPath bytes dropped. One
// allocation, sized before writing.
std::string EncodeFileEvents(const std::vector<PlatformEvent>& events, bool dir_mode);

// The serial queue on which every stream's batches are encoded and delivered.
SerialQueue& FseventsQueue();

// The whole-disk stream's exclusions: the user's cache directory ($XDG_CACHE_HOME, else
// ~/.cache), the temporary directory ($TMPDIR, else /tmp), ~/Tamsider and ~/.tamsider.
std::vector<std::string> DefaultExclusions();
// The user's home directory ($HOME, else the password database).
std::string HomeDirectory();

// One line of this module's diagnostics in the system log ("[fsevents] " + line).
void SystemLogLine(const std::string& line);

struct StreamOptions {
  std::vector<std::string> paths;
  std::vector<std::string> exclusions;
  std::chrono::milliseconds latency = kWatchedPathLatency;
  // Whole-disk (directory-level) stream; otherwise the watched-path stream.
  bool dir_mode = false;
  // Watched-path stream only: the watches it may take; 0 for the share of the user's limit
  // (WatchBudgetFor).
  size_t watch_budget = 0;
  // Receives each message; the service's swext_fsevents_cb_krpc_events when empty. Called on
  // FseventsQueue; the buffer is freed after it returns.
  std::function<void(const uint8_t* buf, size_t len)> sink;
};

class EventStream {
 public:
  // A stream ready to start (its watches in place), or kUnavailable with the reason the kernel
  // interface gave (for the whole-disk stream: no privilege for fanotify).
  static base::Result<std::unique_ptr<EventStream>> Create(StreamOptions o);
  virtual ~EventStream() = default;
  // Starts delivering (also ok when it already runs); an error ("create eventfd: ...") when the
  // stream cannot run.
  virtual base::Status Start() = 0;
  // Stops delivering; a batch already on FseventsQueue is still delivered. Idempotent.
  virtual void Stop() = 0;
  // Watched-path stream: follows exactly `paths` from now on (the new trees are in place when it
  // returns; what they held before is not reported). kUnimplemented for the whole-disk stream.
  virtual base::Status UpdatePaths(std::vector<std::string> paths);
  // The inotify watches the stream holds (0 for fanotify).
  virtual size_t WatchCount() { return 0; }
  // "fanotify" or "inotify".
  virtual const char* backend() const = 0;
};

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_FSEVENTS_H_
