/*
 * Receives UI-event signals from the bus, checks who sent them and publishes the accepted
 * documents. subscribeUIEvents sets up the connection, the match and the wake descriptor, then
 * starts one task that runs Reader::RunLoop. OnSignal only queues messages; HandlePending then
 * passes each to Handle, which asks the bus daemon for the sender's credentials and either refuses
 * the signal or sends its document to the subscribers. The stop and listening flags and the locked
 * counters are what the task shares with other threads, and the destructor stops and joins it
 * before the Reader is freed.
 */
#include "app/shell/uievents/uievents.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "base/fd.h"
#include "base/log.h"
#include "base/task.h"
#include "vodu/ids/ids.h"

namespace app::shell::uievents {
namespace {

constexpr char kArea[] = "app/shell/uievents";
// How much of a sender's name a log line shows.
constexpr size_t kMaxShownName = 200;

// `s` for a log line: printable ASCII kept, everything else as \xNN, cut at `max` bytes.
std::string Printable(std::string_view s, size_t max) {
  std::string out;
  for (size_t i = 0; i < s.size() && i < max; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The backslash is escaped so that a literal one cannot be mistaken for an escape, and the
    // quote because Handle puts the name in quotes. The two bytes of "é" become \xc3\xa9.
    if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
      out += static_cast<char>(c);
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  // max counts input bytes, so the output can be four times as long, plus these dots.
  if (s.size() > max) out += "...";
  return out;
}

std::string Resolved(const std::string& path) {
  char buf[PATH_MAX];
  // The /proc exe link shows a path with links resolved, so the configured path must be resolved
  // too or the two would not match. A path that cannot be resolved is compared as given.
  if (path.empty() || !realpath(path.c_str(), buf)) return path;
  return buf;
}

std::string ExeOf(uint32_t pid) {
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf);
  // readlink cuts a long target without an error, so a full buffer counts as a failure. Handle
  // refuses a sender whose path is empty.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  return std::string(buf, static_cast<size_t>(n));
}

// What the bus daemon knows of a connection.
struct Creds {
  // Says that the reply was read to its end, not that it held both ids; each stays unset when the
  // daemon left it out.
  bool ok = false;
  std::optional<uint32_t> uid, pid;
  std::string error;
};

Creds GetConnectionCredentials(sd_bus* bus, const char* sender) {
  Creds c;
  if (!sender) {
    c.error = "no sender";
    return c;
  }
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "GetConnectionCredentials", &err, &reply, "s",
                             sender);
  if (r < 0) {
    c.error = err.message ? err.message : strerror(-r);
    sd_bus_error_free(&err);
    return c;
  }
  r = sd_bus_message_enter_container(reply, 'a', "{sv}");
  // Walks the a{sv} dictionary. Entering an entry gives 0 at the end of the array, which ends the
  // loop as a success. Values under other keys must be skipped, because an entry can be left only
  // once it is fully read.
  while (r > 0 && (r = sd_bus_message_enter_container(reply, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(reply, "s", &key)) < 0) break;
    std::string_view k = key ? key : "";
    if (k == "UnixUserID" || k == "ProcessID") {
      uint32_t v = 0;
      if ((r = sd_bus_message_read(reply, "v", "u", &v)) < 0) break;
      (k == "UnixUserID" ? c.uid : c.pid) = v;
    } else if ((r = sd_bus_message_skip(reply, "v")) < 0) {
      break;
    }
    if ((r = sd_bus_message_exit_container(reply)) < 0) break;
    // Keeps the loop condition true, so that only the attempt to enter the next entry can end the
    // walk.
    r = 1;
  }
  sd_bus_message_unref(reply);
  if (r < 0) {
    c.error = std::string("credentials: ") + strerror(-r);
    return c;
  }
  c.ok = true;
  return c;
}

}  // namespace

// Everything the reader task works with. Once the task has started, the bus, the slot and the
// pending list belong to it alone.
struct DaemonManager::Reader {
  DaemonManager* dm = nullptr;
  std::string expectedExe;
  std::function<void(const std::string&)> info, error;
  sd_bus* bus = nullptr;
  sd_bus_slot* slot = nullptr;
  base::UniqueFd wake;
  base::Task task;
  std::atomic<bool> stop{false};
  std::atomic<bool> listening{false};
  std::vector<sd_bus_message*> pending;  // only the reader task touches it

  mutable base::Mutex mu;
  Counts counts TAMS_GUARDED_BY(mu);

  ~Reader() {
    // Also runs when subscribeUIEvents fails half-way, so each part may still be null.
    for (sd_bus_message* m : pending) sd_bus_message_unref(m);
    if (slot) sd_bus_slot_unref(slot);
    if (bus) sd_bus_flush_close_unref(bus);
  }

  void Count(uint64_t Counts::*field) {
    base::MutexLock l(&mu);
    counts.*field += 1;
  }

  static int OnSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // Handled after sd_bus_process returns, where calling the bus daemon is plain.
    static_cast<Reader*>(userdata)->pending.push_back(sd_bus_message_ref(m));
    return 0;
  }

  void Run() {
    RunLoop();
    listening.store(false);
  }

  void RunLoop() {
    while (!stop.load()) {
      for (;;) {
        // One call handles at most one message, so this repeats until it gives 0. Messages sd-bus
        // has already read into its own queue would not wake poll, including signals that arrived
        // during a credentials call.
        int r = sd_bus_process(bus, nullptr);
        // Comes before the check of r, so signals already queued are handled even when the
        // connection has failed.
        HandlePending();
        if (r < 0) {
          error("UI event bus connection lost: " + std::string(strerror(-r)));
          return;
        }
        if (r == 0) break;
      }
      uint64_t usec = UINT64_MAX;
      int timeout = -1;
      if (sd_bus_get_timeout(bus, &usec) >= 0 && usec != UINT64_MAX) {
        // An absolute CLOCK_MONOTONIC time at which sd-bus wants to be called again.
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        uint64_t now_us = static_cast<uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
        // Rounded up to whole milliseconds: 1 µs left gives 1 ms, where 0 would make the loop
        // spin. The cap of 60000 keeps the value within int; waking early is harmless, as the loop
        // just computes a new timeout.
        timeout = usec <= now_us
                      ? 0
                      : static_cast<int>(std::min<uint64_t>((usec - now_us + 999) / 1000, 60000));
      }
      pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                       {wake.get(), POLLIN, 0}};
      int n = poll(fds, 2, timeout);
      // An interrupted poll simply goes round again. The wake descriptor is never read, since it
      // is written only after stop is set and the loop then ends.
      if (n < 0 && errno != EINTR) {
        error("UI event poll: " + std::string(strerror(errno)));
        return;
      }
    }
  }

  void HandlePending() {
    std::vector<sd_bus_message*> batch;
    batch.swap(pending);
    for (sd_bus_message* m : batch) {
      Handle(m);
      // Counted for dropped and refused signals as well, and only after Handle returns, so whoever
      // sees the count can rely on the other counters.
      Count(&Counts::seen);  // once its outcome is published
      sd_bus_message_unref(m);
    }
  }

  void Handle(sd_bus_message* m) {
    const char* sender = sd_bus_message_get_sender(m);
    const char* sig = sd_bus_message_get_signature(m, 1);
    std::string signature = sig ? sig : "";
    std::optional<std::string> name;
    std::optional<std::string> event;
    // The name is read from any signature that starts with a string, so an "si" signal still gets
    // the name check and a full log line.
    if (!signature.empty() && signature[0] == 's') {
      const char* n = nullptr;
      if (sd_bus_message_read_basic(m, 's', &n) >= 0 && n) name = n;
      if (signature == "ss") {
        const char* e = nullptr;
        if (sd_bus_message_read_basic(m, 's', &e) >= 0 && e) event = e;
      }
    }
    // Another user's name (or none) is not ours: the observer listens for this name only.
    if (name && *name != EventName()) return;

    // A blocking round trip to the bus daemon, made only after signals with another name have been
    // dropped.
    Creds c = GetConnectionCredentials(bus, sender);
    std::string exe = c.pid ? ExeOf(*c.pid) : "";
    std::string text = "UIEvent{sender=" + std::string(sender ? sender : "?") +
                       ", uid=" + (c.uid ? std::to_string(*c.uid) : "?") +
                       ", pid=" + (c.pid ? std::to_string(*c.pid) : "?") +
                       ", exe=" + Printable(exe, PATH_MAX) +
                       ", signature=" + Printable(signature, 64) + ", name=\"" +
                       (name ? Printable(*name, kMaxShownName) : "") +
                       "\", event=" + (event ? std::to_string(event->size()) + " bytes" : "none");
    std::string refused;
    // The first failed check gives the reason. An empty exe is refused explicitly, as it would
    // otherwise equal an expectedExe left empty.
    if (!c.ok) {
      refused = c.error;
    } else if (!c.uid || *c.uid != getuid()) {
      refused = "sender runs as another user";
    } else if (exe.empty() || exe != expectedExe) {
      refused = "sender is not the service";
    }
    if (!refused.empty()) {
      Count(&Counts::refused);
      info("Notification is missing data: " + text + ", refused: " + refused + "}");
      return;
    }
    if (!name || !event || signature != "ss") {
      Count(&Counts::missingData);
      info("Notification is missing data: " + text + "}");
      return;
    }
    Count(&Counts::documents);
    // Runs the subscribers on this task, so a slow handler holds up the signals behind it.
    dm->documents.send(UIDocument{text + "}", std::move(*event)});
  }
};

DaemonManager::DaemonManager(DaemonManagerOptions options)
    : opt_(std::move(options)), watcher_(opt_.exitFile, opt_.log) {}

DaemonManager::~DaemonManager() {
  if (reader_ && reader_->task.joinable()) {
    // Set before the write, so that the loop finds it true when poll wakes. Destroying the manager
    // from a documents handler would make the task wait for itself.
    reader_->stop.store(true);
    uint64_t one = 1;
    (void)!write(reader_->wake.get(), &one, sizeof one);
    reader_->task.Join();
  }
}

std::string DaemonManager::EventName() {
  return std::to_string(getuid()) + "." + vodu::ids::kUiEventNameSuffix;
}

bool DaemonManager::subscribed() const { return reader_ && reader_->listening.load(); }

DaemonManager::Counts DaemonManager::counts() const {
  if (!reader_) return {};
  base::MutexLock l(&reader_->mu);
  return reader_->counts;
}

base::Status DaemonManager::subscribeUIEvents() {
  // reader_ is set only after every step has succeeded, so a failed call can be repeated. It stays
  // set after a lost connection, and a further call does not reconnect.
  if (reader_) return base::Ok();
  auto r = std::make_unique<Reader>();
  r->dm = this;
  r->expectedExe = Resolved(opt_.voduExe);
  if (opt_.log) {
    r->info = r->error = opt_.log;
  } else {
    r->info = [](const std::string& l) { base::LogInfo(l); };
    r->error = [](const std::string& l) { base::LogError(l); };
  }
  int rc = 0;
  if (opt_.busAddress.empty()) {
    rc = sd_bus_open_user(&r->bus);
  } else {
    rc = sd_bus_new(&r->bus);
    if (rc >= 0) rc = sd_bus_set_address(r->bus, opt_.busAddress.c_str());
    // Makes sd-bus register with the daemon and get a unique name; it must be set before the
    // start.
    if (rc >= 0) rc = sd_bus_set_bus_client(r->bus, 1);
    if (rc >= 0) rc = sd_bus_start(r->bus);
  }
  if (rc < 0) {
    return base::Error::FromErrno(-rc, "connect to the session bus");
  }
  // The null sender lets signals from any connection through, and Handle does the checking. The
  // Reader pointer stays valid when r is moved into reader_, since the object itself does not
  // move.
  rc = sd_bus_match_signal(r->bus, &r->slot, nullptr, vodu::ids::kUiEventPath,
                           vodu::ids::kUiEventInterface, vodu::ids::kUiEventMember,
                           &Reader::OnSignal, r.get());
  if (rc < 0) return base::Error::FromErrno(-rc, "add the UI event match");
  r->wake.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!r->wake) return base::Error::FromErrno(errno, "eventfd");
  // Must come before the task starts: Run clears the flag when it ends, and a later store could
  // set it again for a reader that has already gone.
  r->listening.store(true);
  Reader* raw = r.get();
  reader_ = std::move(r);
  reader_->task = base::StartTask("UI event reader", kArea, [raw] { raw->Run(); });
  return base::Ok();
}

}  // namespace app::shell::uievents
