/*
 * Holds the preferences in memory as one JSON object and keeps it in step with the settings file.
 * Set goes through Impl::Write, which merges one key into a fresh read of the file, and a watcher
 * task asks the main thread to reload when the directory reports a change. Both paths end in
 * Impl::Apply, which compares the old and new objects and posts the calls to followers. The object
 * and the follower table belong to the main thread; the watcher shares just the reload_pending
 * flag and the descriptors with it.
 */
#include "app/shell/prefs/prefs.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/task.h"
#include "vodu/atomicfile/atomicfile.h"
#include "vodu/ids/ids.h"

namespace app::prefs {

using Json = nlohmann::json;

// A relative XDG_CONFIG_HOME is ignored as if it were unset. Without HOME as well, the result
// starts at "/.config".
std::string DefaultPath() {
  std::string dir;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') {
    dir = xdg;
  } else {
    const char* home = std::getenv("HOME");
    dir = std::string(home != nullptr ? home : "") + "/.config";
  }
  return dir + "/" + vodu::ids::kAppBundleId + "/settings.json";
}

namespace {

// The file's object; a missing file is an empty object.
base::Result<Json> ReadObject(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    if (errno == ENOENT) return Json::object();
    return base::Error::FromErrno(errno, "open " + path);
  }
  std::string text;
  char buf[65536];
  // The last, short read sets the stream's fail state but still delivers bytes, so gcount decides
  // whether there is something to append. The size is checked after each block, so an oversized
  // file is given up at most one 64 KiB block past the limit.
  while (f.read(buf, sizeof buf) || f.gcount() > 0) {
    text.append(buf, static_cast<size_t>(f.gcount()));
    if (text.size() > kMaxFileBytes) {
      return base::MakeError(base::ErrorKind::kInvalidArgument, path, ": larger than ",
                             kMaxFileBytes, " bytes");
    }
  }
  if (text.empty()) return Json::object();
  // With exceptions off, a syntax error comes back as a discarded value, which the next line turns
  // into an Error.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return base::Error(base::ErrorKind::kInvalidArgument, path + ": not JSON");
  if (!j.is_object()) {
    return base::Error(base::ErrorKind::kInvalidArgument, path + ": not a JSON object");
  }
  return j;
}

// Turns a read failure into an empty object, so opening, writing and reloading carry on with
// defaults.
Json ReadOrEmpty(const std::string& path) {
  base::Result<Json> j = ReadObject(path);
  if (!j) {
    base::LogWarn("preferences unreadable, using defaults", {{"error", j.error()}});
    return Json::object();
  }
  return *std::move(j);
}

// The three overloads convert nothing: a stored value of another JSON type gives the key's
// default.
bool Typed(const Json& values, const Key<bool>& k) {
  auto it = values.find(k.name);
  return it != values.end() && it->is_boolean() ? it->get<bool>() : k.def;
}
// A fraction is not an integer here: 3 is returned as 3, while 1.5 gives the default.
int64_t Typed(const Json& values, const Key<int64_t>& k) {
  auto it = values.find(k.name);
  return it != values.end() && it->is_number_integer() ? it->get<int64_t>() : k.def;
}
std::string Typed(const Json& values, const Key<std::string>& k) {
  auto it = values.find(k.name);
  return it != values.end() && it->is_string() ? it->get<std::string>() : k.def;
}

}  // namespace

// Shared ownership lets posted turns and subscriptions hold a weak pointer and do nothing once the
// store is gone.
struct Store::Impl : std::enable_shared_from_this<Store::Impl> {
  Impl(exec::Executor& m, std::string p) : main(m), path(std::move(p)) {}

  exec::Executor& main;
  const std::string path;
  Json values = Json::object();  // main thread
  // Followers per key string: id -> callback with the whole object.
  std::map<std::string, std::map<uint64_t, std::function<void(const Json&)>>> followers;
  // Ids are not reused, so ending an old subscription cannot remove a newer one.
  uint64_t next_id = 0;

  base::UniqueFd inotify;
  base::UniqueFd stop;
  base::Task watcher;
  // Set by the watcher and cleared by the main thread, so a burst of events leads to one queued
  // reload.
  std::atomic<bool> reload_pending{false};

  // Main thread: takes `next` as the new content and tells the followers of each changed key.
  void Apply(Json next) {
    // The comparison has to finish before values is replaced. Going from {"a":1,"b":2} to
    // {"a":1,"c":3} marks c in the first loop, as new, and b in the second, as removed; a is left
    // alone.
    std::set<std::string> changed;
    for (auto& [k, v] : next.items()) {
      auto it = values.find(k);
      if (it == values.end() || *it != v) changed.insert(k);
    }
    for (auto& [k, v] : values.items()) {
      if (!next.contains(k)) changed.insert(k);
    }
    values = std::move(next);
    if (changed.empty()) return;
    std::weak_ptr<Impl> weak = weak_from_this();
    // Followers run in a later turn, not inside Set. They get the object as it is then, so two
    // quick writes of a key can call a follower twice with the newer value.
    main.Post([weak, changed] {
      auto self = weak.lock();
      if (!self) return;
      for (const std::string& k : changed) {
        auto f = self->followers.find(k);
        if (f == self->followers.end()) continue;
        // A callback may end its own subscription: call copies.
        std::vector<std::function<void(const Json&)>> fns;
        for (auto& [id, fn] : f->second) fns.push_back(fn);
        for (auto& fn : fns) fn(self->values);
      }
    });
  }

  base::Status Write(const std::string& key, Json v) {
    // The object starts from the file and not from values, so Apply may also announce keys that
    // another process changed.
    Json next = ReadOrEmpty(path);
    next[key] = std::move(v);
    // The file is written before memory changes: if this fails, values stays as it was and no
    // follower is called. After a success the watcher sees the replaced file too, but that reload
    // finds no difference and posts nothing.
    TAMS_RETURN_IF_ERROR(vodu::atomicfile::WriteFile(path, next.dump(2) + "\n", 0644));
    Apply(std::move(next));
    return base::Ok();
  }

  exec::Subscription Follow(const std::string& key, std::function<void(const Json&)> fn) {
    const uint64_t id = next_id++;
    followers[key].emplace(id, std::move(fn));
    std::weak_ptr<Impl> weak = weak_from_this();
    return exec::Subscription([weak, key, id] {
      if (auto self = weak.lock()) self->followers[key].erase(id);
    });
  }

  // The watcher task: reads the directory's events and reloads the file when its name shows up.
  void Watch() {
    // Events on a directory carry the bare file name, so the full path would never match.
    const std::string name = std::filesystem::path(path).filename().string();
    alignas(inotify_event) char buf[16384];
    for (;;) {
      // The second descriptor lets Close end a wait that has no timeout.
      pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {stop.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        base::LogError("preferences watch failed",
                       {{"error", base::Error::FromErrno(errno, "poll")}});
        return;
      }
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(inotify.get(), buf, sizeof buf);
      // The descriptor does not block, so a read with nothing to deliver returns here and goes
      // back to poll.
      if (n <= 0) continue;
      bool reload = false;
      // Records vary in length: a fixed header, then len bytes of name including its null padding.
      // Stepping by both reaches the next header.
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // After an overflow events were lost, perhaps one for this file, so reload to be sure.
        if ((ev->mask & IN_Q_OVERFLOW) != 0) reload = true;
        if (ev->len > 0 && name == ev->name) reload = true;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
      // The order matters: exchange runs just when a reload is wanted. Setting the flag without
      // posting a turn would block later reloads, since that turn is what clears it.
      if (!reload || reload_pending.exchange(true)) continue;
      // The main thread reads the file itself (a few hundred bytes): content read here could
      // arrive after a newer write of ours and undo it.
      std::weak_ptr<Impl> weak = weak_from_this();
      main.Post([weak] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before the read, so a change that arrives during or after it queues another
        // reload and is not missed.
        self->reload_pending = false;
        self->Apply(ReadOrEmpty(self->path));
      });
    }
  }
};

base::Result<std::unique_ptr<Store>> Store::Open(exec::Executor& main, std::string path) {
  auto impl = std::make_shared<Impl>(main, path);
  const std::string dir = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  // The directory must exist before a watch can be put on it; the settings file itself need not.
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Error(base::ErrorKind::kIo, "create " + dir + ": " + ec.message());
  impl->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!impl->inotify.valid()) return base::Error::FromErrno(errno, "inotify_init1");
  if (::inotify_add_watch(impl->inotify.get(), dir.c_str(),
                          IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CREATE) <
      0) {
    return base::Error::FromErrno(errno, "watch " + dir);
  }
  impl->stop.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!impl->stop.valid()) return base::Error::FromErrno(errno, "eventfd");
  // Read after the watch is in place, so a change made in between still raises an event and leads
  // to a reload.
  impl->values = ReadOrEmpty(path);
  // The task gets a plain pointer, so Impl must outlive it. The destructor ensures this by joining
  // the task in Close before impl_ is released.
  Impl* raw = impl.get();
  impl->watcher = base::StartTask("preferences watcher", "app/settings", [raw] { raw->Watch(); });
  return std::unique_ptr<Store>(new Store(std::move(path), std::move(impl)));
}

Store::Store(std::string path, std::shared_ptr<Impl> impl)
    : path_(std::move(path)), impl_(std::move(impl)) {}

Store::~Store() { Close(); }

// May be called again: once joined, the watcher is no longer joinable. Get and Set keep working
// afterwards, but changes by others are then noticed only when a Set reads the file.
void Store::Close() {
  if (!impl_ || !impl_->watcher.joinable()) return;
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->stop.get(), &one, sizeof one);
  impl_->watcher.Join();
}

bool Store::Get(const Key<bool>& k) const { return Typed(impl_->values, k); }
int64_t Store::Get(const Key<int64_t>& k) const { return Typed(impl_->values, k); }
std::string Store::Get(const Key<std::string>& k) const { return Typed(impl_->values, k); }

base::Status Store::Set(const Key<bool>& k, bool v) { return impl_->Write(k.name, v); }
base::Status Store::Set(const Key<int64_t>& k, int64_t v) { return impl_->Write(k.name, v); }
base::Status Store::Set(const Key<std::string>& k, std::string v) {
  return impl_->Write(k.name, std::move(v));
}

// The key is copied into the callback, because that runs long after the caller's reference may
// have ended. A removed key reaches the follower as its default.
exec::Subscription Store::Follow(const Key<bool>& k, std::function<void(const bool&)> f) {
  return impl_->Follow(k.name, [k, f = std::move(f)](const Json& v) { f(Typed(v, k)); });
}
exec::Subscription Store::Follow(const Key<int64_t>& k, std::function<void(const int64_t&)> f) {
  return impl_->Follow(k.name, [k, f = std::move(f)](const Json& v) { f(Typed(v, k)); });
}
exec::Subscription Store::Follow(const Key<std::string>& k,
                                 std::function<void(const std::string&)> f) {
  return impl_->Follow(k.name, [k, f = std::move(f)](const Json& v) { f(Typed(v, k)); });
}

}  // namespace app::prefs
