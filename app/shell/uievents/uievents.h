// File: app/shell/uievents/uievents.h
//
// `DaemonManager`: the application's one service-process manager. It receives the service's UI
// events from the user's session bus and publishes each document, as the service sent it, on a
// fan-out stream (app/state/uievent decodes them), and it holds the watch of the service
// process.
//
//   DaemonManager dm({.voduExe = paths::locations().voduExe,
//                     .exitFile = paths::locations().voduExitFile});
//   auto s = dm.documents.subscribe([&](const UIDocument& d) { Decode(d.document); });
//   dm.subscribeUIEvents();
//   dm.watchPid(pid, onExit);
//
// The event is a D-Bus signal: path vodu::ids::kUiEventPath, interface kUiEventInterface, member
// kUiEventMember, arguments (s name, s event), name "<uid>." + kUiEventNameSuffix. A signal is
// taken only when
// - its name is this user's (another name is not ours and is dropped without a word),
// - its sender runs as this user, and its process's executable (/proc/<pid>/exe) is the
//   service's, with links resolved; uid and pid come from the bus daemon
//   (GetConnectionCredentials), never from the message (a sender that has already left the
//   bus cannot be checked and is refused; the service keeps its connection while it runs), and
// - its signature is "ss".
// Anything else is logged as "Notification is missing data: " + the notification's text and
// publishes nothing; a signal taken is sent on `documents` with the notification's text. That
// text names the sender, its uid, pid and executable, the signature, the name and the event's
// length: never the document itself, which may hold the proxy's credentials and tens of
// megabytes.
//
// Threads: one reader task owns the bus connection; publishing happens on it, one signal at a
// time, in arrival order; never on the GUI's main thread. Subscribers are called on that thread
// (or, for watch exits, on the watch's thread) and must hand work over to their own. Every
// method may be called from any thread.
#ifndef TAMS_APP_SHELL_UIEVENTS_UIEVENTS_H_
#define TAMS_APP_SHELL_UIEVENTS_UIEVENTS_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/shell/watch/watch.h"
#include "base/error.h"
#include "base/mutex.h"

namespace app::shell::uievents {

// A plain fan-out stream: send() calls every current subscriber synchronously, on the sender's
// thread; nothing is buffered or replayed. A subscription ends when its handle goes or is
// reset; once reset() has returned its handler is never called again, and reset() waits for a
// call of it in progress on another thread (a handler may reset its own subscription).
template <class T>
class Broadcast {
  struct Entry {
    explicit Entry(std::function<void(const T&)> f) : fn(std::move(f)) {}
    std::function<void(const T&)> fn;
    base::Mutex call_mu;  // held while fn runs
    std::atomic<bool> live{true};
    std::atomic<std::thread::id> caller{};  // the thread inside fn, if any
  };
  struct Core;

 public:
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept = default;
    Subscription& operator=(Subscription&& o) noexcept {
      if (this != &o) {
        reset();
        owner_ = std::move(o.owner_);
        entry_ = std::move(o.entry_);
      }
      return *this;
    }
    ~Subscription() { reset(); }
    void reset() {
      if (entry_) {
        entry_->live.store(false);
        if (auto b = owner_.lock()) b->Remove(entry_);
        if (entry_->caller.load() != std::this_thread::get_id()) {
          base::MutexLock wait_for_call(&entry_->call_mu);
        }
      }
      entry_.reset();
      owner_.reset();
    }

   private:
    friend class Broadcast;
    std::weak_ptr<typename Broadcast::Core> owner_;
    std::shared_ptr<Entry> entry_;
  };

  Broadcast() : core_(std::make_shared<Core>()) {}

  [[nodiscard]] Subscription subscribe(std::function<void(const T&)> fn) {
    Subscription s;
    s.entry_ = std::make_shared<Entry>(std::move(fn));
    s.owner_ = core_;
    core_->Add(s.entry_);
    return s;
  }
  void send(const T& value) {
    for (const std::shared_ptr<Entry>& e : core_->Snapshot()) {
      if (!e->live.load()) continue;
      base::MutexLock l(&e->call_mu);
      if (!e->live.load()) continue;
      e->caller.store(std::this_thread::get_id());
      e->fn(value);
      e->caller.store(std::thread::id{});
    }
  }
  size_t subscriberCount() { return core_->Snapshot().size(); }

 private:
  struct Core {
    void Add(std::shared_ptr<Entry> e) {
      base::MutexLock l(&mu);
      entries.push_back(std::move(e));
    }
    void Remove(const std::shared_ptr<Entry>& e) {
      base::MutexLock l(&mu);
      std::erase(entries, e);
    }
    std::vector<std::shared_ptr<Entry>> Snapshot() {
      base::MutexLock l(&mu);
      return entries;
    }
    base::Mutex mu;
    std::vector<std::shared_ptr<Entry>> entries TAMS_GUARDED_BY(mu);
  };
  std::shared_ptr<Core> core_;
};

struct DaemonManagerOptions {
  // The service's executable; its resolved path is what a sender's /proc/<pid>/exe must be.
  std::string voduExe;
  // The service's exit record (log/vodu.exit), for the watch.
  std::string exitFile;
  // The bus to listen on; empty: the user's session bus (DBUS_SESSION_BUS_ADDRESS).
  std::string busAddress;
  // Where the log lines go; null: base::LogInfo / base::LogError.
  std::function<void(const std::string&)> log;
};

// One document the service sent, with the text that names its notification:
// "UIEvent{sender=:1.42, uid=1000, pid=77, exe=/opt/tamsider/bin/vodu, signature=ss,
// name=\"1000.dev.tamsider.vodu.private.UIEvent\", event=1234 bytes}".
struct UIDocument {
  std::string notification;
  std::string document;
};

class DaemonManager {
 public:
  explicit DaemonManager(DaemonManagerOptions options);
  ~DaemonManager();  // stops the reader and waits for it
  DaemonManager(const DaemonManager&) = delete;
  DaemonManager& operator=(const DaemonManager&) = delete;

  Broadcast<UIDocument> documents;

  // Connects to the bus, adds the signal's match and starts the reader; once per manager (a
  // second call does nothing). Fails when the bus cannot be reached or the match not added.
  base::Status subscribeUIEvents();
  // True while the reader listens (its match rule is in place at the bus daemon); false again
  // after the connection was lost.
  bool subscribed() const;

  // The process watch (app/shell/watch).
  void watchPid(int64_t pid, std::function<void(ExitReason)> onExit) {
    watcher_.watchPid(pid, std::move(onExit));
  }
  std::optional<int64_t> lastPid() const { return watcher_.lastPid(); }
  watch::PidWatcher& watcher() { return watcher_; }

  // The name the events carry for this user: "<uid>.dev.tamsider.vodu.private.UIEvent".
  static std::string EventName();

  // Counters for tests: signals handled (any, counted once its outcome is published), refused
  // for their sender, missing data and published.
  struct Counts {
    uint64_t seen = 0, refused = 0, missingData = 0, documents = 0;
  };
  Counts counts() const;

 private:
  struct Reader;
  DaemonManagerOptions opt_;
  watch::PidWatcher watcher_;
  std::unique_ptr<Reader> reader_;
};

}  // namespace app::shell::uievents

#endif  // TAMS_APP_SHELL_UIEVENTS_UIEVENTS_H_
