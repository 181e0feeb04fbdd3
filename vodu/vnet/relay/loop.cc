#include "vodu/vnet/relay/loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <future>

namespace vodu::vnet::relay {

namespace {
constexpr uint64_t kWakeId = 0;
// The host's descriptors in a hosted loop's epoll set (item ids count up from 1).
constexpr uint64_t kHostDataId = UINT64_MAX;
constexpr uint64_t kHostStopId = UINT64_MAX - 1;
constexpr int kMaxEvents = 128;
// How long a host polls its loop's descriptors before it blocks on them.
constexpr std::chrono::microseconds kPollBeforeSleep{50};
// Item ids, unique across all loops (so that a wake meant for an item that moved to another
// loop never reaches a different item there).
std::atomic<uint64_t> next_item_id{1};
// Items a hosted loop holds before new guest connections go to the other loops: a few
// connections at once are served best on the link reader's task; more in parallel, beside it.
// Sixteen, not four: the relays of connections a client has closed stay until the host's side
// has closed as well, and with four a client that connects and closes in a loop sent one
// connection in 25 to another task on a loaded machine (one in 60 with sixteen); a relay that
// carries bulk leaves the hosted loop anyway.
constexpr size_t kHostedItemsMax = 16;
// Connections being set up on a hosted loop at once. Two, not one: the end of a handshake runs
// after the link reader's batch, so a client that closes and connects again at once has its
// new SYN read in the batch that brought the last connection's ACK, while that one still
// counts as being set up.
constexpr int kHostedSetupsMax = 2;
}  // namespace

base::Result<std::unique_ptr<EventLoop>> EventLoop::Make(base::Clock* clock, bool hosted) {
  base::UniqueFd epfd(epoll_create1(EPOLL_CLOEXEC));
  if (!epfd) return base::Error::FromErrno(errno, "epoll_create1");
  base::UniqueFd evfd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!evfd) return base::Error::FromErrno(errno, "eventfd");
  // Edge-triggered: every write of the eventfd reports once, so the loop never reads it back
  // (its counter, one a sleep, cannot come near its limit).
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.u64 = kWakeId;
  if (epoll_ctl(epfd.get(), EPOLL_CTL_ADD, evfd.get(), &ev) != 0) {
    return base::Error::FromErrno(errno, "epoll_ctl");
  }
  return std::unique_ptr<EventLoop>(new EventLoop(clock, std::move(epfd), std::move(evfd), hosted));
}

base::Result<std::unique_ptr<EventLoop>> EventLoop::Create(std::string name, base::Clock* clock,
                                                           std::string area) {
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<EventLoop> l, Make(clock, false));
  EventLoop* raw = l.get();
  l->task_ = base::StartTask(std::move(name), std::move(area), [raw] { raw->Run(); });
  return l;
}

base::Result<std::unique_ptr<EventLoop>> EventLoop::CreateHosted(base::Clock* clock) {
  return Make(clock, true);
}

EventLoop::EventLoop(base::Clock* clock, base::UniqueFd epfd, base::UniqueFd evfd, bool hosted)
    : clock_(clock), hosted_(hosted), epfd_(std::move(epfd)), evfd_(std::move(evfd)) {}

EventLoop::~EventLoop() { Stop(); }

namespace {
// The calling thread's id, asked of the kernel once per thread.
pid_t ThisTid() {
  thread_local const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  return tid;
}
}  // namespace

bool EventLoop::OnLoopTask() const { return ThisTid() == tid_; }

void EventLoop::Signal() {
  const uint64_t one = 1;
  (void)!::write(evfd_.get(), &one, sizeof one);
}

bool EventLoop::Post(std::function<void()> job) {
  bool signal;
  {
    base::MutexLock l(&mu_);
    if (stopped_) return false;
    jobs_.push_back(std::move(job));
    signal = NeedsSignalLocked();
  }
  if (signal) Signal();
  return true;
}

bool EventLoop::PostAhead(std::function<void()> job) {
  bool signal;
  {
    base::MutexLock l(&mu_);
    if (stopped_) return false;
    jobs_.insert(jobs_.begin() + static_cast<std::ptrdiff_t>(ahead_), std::move(job));
    ahead_++;
    signal = NeedsSignalLocked();
  }
  if (signal) Signal();
  return true;
}

void EventLoop::Wake(uint64_t id) {
  bool signal;
  {
    base::MutexLock l(&mu_);
    if (stopped_) return;
    woken_.push_back(id);
    signal = NeedsSignalLocked();
  }
  if (signal) Signal();
}

void EventLoop::Stop() {
  {
    base::MutexLock l(&mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (hosted_) {
    // The host runs no more: this task takes the loop's place.
    tid_ = ThisTid();
    Drain();
    return;
  }
  Signal();
  if (task_.joinable()) task_.Join();
}

uint64_t EventLoop::Add(std::unique_ptr<LoopItem> item) {
  const uint64_t id = next_item_id.fetch_add(1, std::memory_order_relaxed);
  item->id_ = id;
  item->loop_ = this;
  items_.emplace(id, std::move(item));
  Recount();
  return id;
}

void EventLoop::Destroy(std::unique_ptr<LoopItem> item) {
  if (item->timer_ != 0) {
    clock_->Cancel(item->timer_);
    item->timer_ = 0;
  }
  removed_.push_back(std::move(item));
}

void EventLoop::Remove(uint64_t id) {
  auto it = items_.find(id);
  if (it == items_.end()) return;
  std::unique_ptr<LoopItem> item = std::move(it->second);
  items_.erase(it);
  Recount();
  Destroy(std::move(item));
}

bool EventLoop::MoveTo(uint64_t id, EventLoop* to) {
  auto it = items_.find(id);
  if (it == items_.end() || to == this) return false;
  LoopItem* raw = it->second.get();
  // Shared with the job, so that the item is still here when `to` refuses the job.
  auto box = std::make_shared<std::unique_ptr<LoopItem>>(std::move(it->second));
  items_.erase(it);
  Recount();
  const base::Clock::CallbackId timer = raw->timer_;
  raw->timer_ = 0;
  raw->loop_ = nullptr;
  if (!to->Post([to, box] {
        LoopItem* r = box->get();
        to->Add(std::move(*box));
        r->OnArrive();
      })) {
    raw->loop_ = this;
    raw->timer_ = timer;
    items_.emplace(id, std::move(*box));
    Recount();
    return false;
  }
  if (timer != 0) clock_->Cancel(timer);
  return true;
}

void EventLoop::Recount() { load_.store(items_.size(), std::memory_order_relaxed); }

EventLoop* EventLoop::SpillTarget() const { return group_ != nullptr ? group_->Pick() : nullptr; }

LoopItem* EventLoop::Find(uint64_t id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second.get();
}

base::Status EventLoop::Watch(int fd, LoopItem* item, uint32_t events, Trigger trigger) {
  epoll_event ev{};
  ev.events = trigger == Trigger::kEdge ? events | EPOLLET : events;
  ev.data.u64 = item->id_;
  if (epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
    return base::Error::FromErrno(errno, "epoll_ctl");
  }
  return base::Ok();
}

void EventLoop::Unwatch(int fd) { epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

void EventLoop::SetTimer(LoopItem* item, base::TimePoint when) {
  if (item->timer_ != 0) {
    clock_->Cancel(item->timer_);
    item->timer_ = 0;
  }
  if (when == base::TimePoint::max()) return;
  const uint64_t id = item->id_;
  // The callback only posts: it runs on the clock's thread, which must not be held up.
  auto cb = std::make_shared<base::Clock::CallbackId>(0);
  *cb = clock_->Schedule(when, [this, id, cb] {
    Post([this, id, cb] {
      LoopItem* it = Find(id);
      if (it == nullptr || it->timer_ != *cb) return;
      it->timer_ = 0;
      it->OnTimer();
    });
  });
  item->timer_ = *cb;
}

bool EventLoop::NeedsSignalLocked() {
  // An awake loop looks at its jobs and wakes before it sleeps again: only a sleeping one needs
  // the eventfd, and once.
  return sleeping_ && !std::exchange(signalled_, true);
}

void EventLoop::Dispatch(const epoll_event* evs, int n) {
  if (n <= 0) return;
  {
    // Awake from here on: what the items post or wake on this task (a relay that its own
    // shutdown notifies, say) is taken up after them without a write of the eventfd, and
    // without the turn that reading it back would cost.
    base::MutexLock l(&mu_);
    sleeping_ = false;
  }
  for (int i = 0; i < n; i++) {
    const uint64_t id = evs[i].data.u64;
    if (id == kWakeId) continue;
    if (id == kHostDataId) {
      host_data_events_ |= evs[i].events;
      continue;
    }
    if (id == kHostStopId) {
      host_stopped_ = true;
      continue;
    }
    if (LoopItem* it = Find(id)) it->OnReady(evs[i].events);
    removed_.clear();
  }
}

bool EventLoop::RunPosted() {
  // A batch of a burst keeps no more room than this once it has run.
  constexpr size_t kKeptRoom = 256;
  // A job that runs the loop again (a hosted loop's host) takes batches of its own.
  std::vector<std::function<void()>> own_jobs;
  std::vector<uint64_t> own_woken;
  const bool nested = running_posted_;
  std::vector<std::function<void()>>& jobs = nested ? own_jobs : running_jobs_;
  std::vector<uint64_t>& woken = nested ? own_woken : running_woken_;
  running_posted_ = true;
  bool stopping;
  {
    base::MutexLock l(&mu_);
    jobs.swap(jobs_);
    ahead_ = 0;
    woken.swap(woken_);
    signalled_ = false;
    sleeping_ = false;
    stopping = stopped_;
  }
  for (auto& j : jobs) {
    j();
    removed_.clear();
  }
  jobs.clear();
  if (jobs.capacity() > kKeptRoom) jobs.shrink_to_fit();
  for (uint64_t id : woken) {
    if (LoopItem* it = Find(id)) it->OnReady(0);
    removed_.clear();
  }
  woken.clear();
  if (woken.capacity() > kKeptRoom) woken.shrink_to_fit();
  running_posted_ = nested;
  return stopping;
}

bool EventLoop::PrepareToWait() {
  {
    base::MutexLock l(&mu_);
    if (!jobs_.empty() || !woken_.empty()) return false;
    sleeping_ = true;
  }
  return true;
}

void EventLoop::RunOnce(bool poll) {
  // After a stop there is nothing left to run: no item, no job, and no post or wake is taken.
  tid_ = ThisTid();
  if (poll) {
    epoll_event evs[kMaxEvents];
    const int n = epoll_wait(epfd_.get(), evs, kMaxEvents, 0);
    Dispatch(evs, n);
  }
  (void)RunPosted();
}

EventLoop::HostWake EventLoop::WaitForHost(int data_fd, int stop_fd) {
  tid_ = ThisTid();
  if (data_fd != host_data_fd_ || stop_fd != host_stop_fd_) {
    ForgetHost();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = kHostDataId;
    if (epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, data_fd, &ev) != 0) return {.err = errno};
    host_data_fd_ = data_fd;
    ev.events = EPOLLIN;
    ev.data.u64 = kHostStopId;
    if (epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, stop_fd, &ev) != 0) {
      const int err = errno;
      ForgetHost();
      return {.err = err};
    }
    host_stop_fd_ = stop_fd;
  }
  epoll_event evs[kMaxEvents];
  for (;;) {
    const bool may_sleep = PrepareToWait();
    host_data_events_ = 0;
    host_stopped_ = false;
    const int n = may_sleep ? PollThenSleep(evs) : epoll_wait(epfd_.get(), evs, kMaxEvents, 0);
    const int err = n < 0 ? errno : 0;
    if (n > 0) Dispatch(evs, n);
    // Awake again (and the jobs of this round run) before the host takes up its own work.
    (void)RunPosted();
    if (err != 0) return {.err = err};
    if (host_stopped_ || host_data_events_ != 0) {
      return {.data_events = host_data_events_, .stopped = host_stopped_};
    }
  }
}

int EventLoop::PollThenSleep(epoll_event* evs) {
  // What the host waits for often comes within tens of microseconds (the guest's next segment of
  // an exchange, the answer of a host socket on loopback), and a wake from a sleep costs as much
  // again (more on a virtual CPU that halted), so the host polls for a short while before it
  // blocks. Posters see the loop asleep and write its eventfd, which the polls see as well. An
  // idle link costs one such poll per wake.
  const auto until = std::chrono::steady_clock::now() + kPollBeforeSleep;
  do {
    const int n = epoll_wait(epfd_.get(), evs, kMaxEvents, 0);
    if (n != 0) return n;
  } while (std::chrono::steady_clock::now() < until);
  return epoll_wait(epfd_.get(), evs, kMaxEvents, -1);
}

void EventLoop::ForgetHost() {
  if (host_data_fd_ >= 0) epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, host_data_fd_, nullptr);
  if (host_stop_fd_ >= 0) epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, host_stop_fd_, nullptr);
  host_data_fd_ = host_stop_fd_ = -1;
}

void EventLoop::Run() {
  tid_ = ThisTid();
  epoll_event evs[kMaxEvents];
  for (;;) {
    // Work posted while this task was busy (by itself, too) is taken up without sleeping.
    int timeout = -1;
    {
      base::MutexLock l(&mu_);
      if (!jobs_.empty() || !woken_.empty() || stopped_) {
        timeout = 0;
      } else {
        sleeping_ = true;
      }
    }
    const int n = epoll_wait(epfd_.get(), evs, kMaxEvents, timeout);
    Dispatch(evs, n);
    if (RunPosted()) break;
  }
  Drain();
}

void EventLoop::Drain() {
  // Jobs posted between the last swap and the stop flag run; nothing more can be posted.
  std::vector<std::function<void()>> late;
  {
    base::MutexLock l(&mu_);
    late.swap(jobs_);
    ahead_ = 0;
  }
  for (auto& j : late) j();
  late.clear();
  while (!items_.empty()) {
    auto it = items_.begin();
    std::unique_ptr<LoopItem> item = std::move(it->second);
    items_.erase(it);
    Recount();
    Destroy(std::move(item));
    removed_.clear();
  }
}

base::Result<std::unique_ptr<Loops>> Loops::Create(int n, base::Clock* clock, bool hosted) {
  std::unique_ptr<Loops> g(new Loops());
  g->clock_ = clock;
  if (hosted) {
    TAMS_ASSIGN_OR_RETURN(g->hosted_, EventLoop::CreateHosted(clock));
    g->hosted_->group_ = g.get();
  }
  for (int i = 0; i < std::max(n, 1); i++) {
    TAMS_ASSIGN_OR_RETURN(auto l, EventLoop::Create("tcp relay " + std::to_string(i), clock));
    g->loops_.push_back(std::move(l));
  }
  return g;
}

EventLoop* Loops::Pick() { return loops_[next_.fetch_add(1) % loops_.size()].get(); }

EventLoop* Loops::PickForGuest(std::shared_ptr<void>* setup) {
  if (hosted_ != nullptr && hosted_->Load() < kHostedItemsMax &&
      hosted_setups_->load() < kHostedSetupsMax) {
    hosted_setups_->fetch_add(1);
    *setup = std::shared_ptr<void>(nullptr, [n = hosted_setups_](void*) { n->fetch_sub(1); });
    return hosted_.get();
  }
  return Pick();
}

void Loops::Stop() {
  for (auto& l : loops_) l->Stop();
  if (hosted_ != nullptr) hosted_->Stop();
}

bool RunOnLoop(EventLoop* loop, std::function<void()> fn) {
  if (loop->OnLoopTask()) {
    fn();
    return true;
  }
  std::promise<void> done;
  std::future<void> f = done.get_future();
  // The answer goes out in a job of its own, so that items `fn` removed are destroyed (their
  // descriptors closed) before the caller goes on.
  if (!loop->Post([&] {
        fn();
        if (!loop->Post([&] { done.set_value(); })) done.set_value();
      })) {
    return false;
  }
  f.wait();
  return true;
}

}  // namespace vodu::vnet::relay
