/*
 * Keeps count of the descriptors that host forwards hold and refuses a new connection once its
 * forward's share or the common ceiling is used up. For the process-wide account the limit is
 * raised and split into ceilings once. After that each admitted connection holds a Place, whose
 * destructor runs Release, and a refused forward leaves a callback that the next Release takes and
 * calls. The counts sit in one table under one mutex, and callbacks run after it is unlocked.
 */
#include "vodu/vnet/fdaccount/fdaccount.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace vodu::vnet::fdaccount {

namespace {

constexpr size_t kBase = 64;
constexpr size_t kMinReserve = 128;
constexpr auto kWarnPeriod = std::chrono::seconds(60);

// A place in a forward's share; keeps the forward's record until it is given back.
class Place {
 public:
  Place(std::shared_ptr<const Inbound> f, std::function<void()> release)
      : f_(std::move(f)), release_(std::move(release)) {}
  // The body runs before the members go, so f_ still keeps alive the forward that release_ refers
  // to by raw pointer.
  ~Place() { release_(); }
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;

 private:
  std::shared_ptr<const Inbound> f_;
  std::function<void()> release_;
};

}  // namespace

Ceilings Derive(size_t limit) {
  Ceilings c;
  c.limit = limit;
  c.base = std::min(kBase, limit / 4);
  c.reserve = std::min(std::max(kMinReserve, limit / 16), limit / 4);
  // At a limit of 100: base 25, reserve 25, pool 50, so inbound 18, relays 18 + 12 = 30, dials and
  // UDP flows 6 each.
  const size_t pool = limit > c.base + c.reserve ? limit - c.base - c.reserve : 0;
  c.inbound = std::max<size_t>(1, pool * 3 / 8);
  c.relays = std::max<size_t>(1, pool * 3 / 8 + c.reserve / 2);
  c.dials = std::max<size_t>(1, pool / 8);
  c.udp_flows = std::max<size_t>(1, pool / 8);
  return c;
}

size_t RaiseFdLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  const rlim_t before = rl.rlim_cur;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &rl) != 0) rl.rlim_cur = before;
  }
  base::LogInfo("descriptor limit", {{"before", static_cast<uint64_t>(before)},
                                     {"now", static_cast<uint64_t>(rl.rlim_cur)},
                                     {"hard", static_cast<uint64_t>(rl.rlim_max)}});
  // An unlimited soft limit counts as 1048576, since the huge raw value would wrap in the pool * 3
  // of Derive.
  return rl.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(rl.rlim_cur);
}

Account& Account::Process() {
  static Account* account = [] {
    const Ceilings c = Derive(RaiseFdLimit());
    base::LogInfo("descriptor account", {{"limit", static_cast<uint64_t>(c.limit)},
                                         {"reserve", static_cast<uint64_t>(c.reserve)},
                                         {"inbound", static_cast<uint64_t>(c.inbound)},
                                         {"relays", static_cast<uint64_t>(c.relays)},
                                         {"dials", static_cast<uint64_t>(c.dials)},
                                         {"udpFlows", static_cast<uint64_t>(c.udp_flows)}});
    return new Account(c);
  }();
  return *account;
}

std::shared_ptr<Inbound> Account::AddForward(std::string name) {
  std::shared_ptr<Inbound> f(new Inbound(this, std::move(name)));
  base::MutexLock l(&mu_);
  // A raw pointer: an owning one would keep the destructor, which removes the entry, from running.
  forwards_.push_back(Entry{.forward = f.get()});
  return f;
}

size_t Account::InboundHeld() const {
  base::MutexLock l(&mu_);
  return total_;
}

Account::Entry* Account::FindLocked(const Inbound* f) {
  for (Entry& e : forwards_) {
    if (e.forward == f) return &e;
  }
  return nullptr;
}

size_t Account::ShareLocked(const Inbound* f) const {
  size_t busy_others = 0;
  for (const Entry& e : forwards_) {
    if (e.forward != f && e.held > 0) busy_others++;
  }
  // A share can fall below what a forward already holds; nothing is taken back, it just gets no
  // more until it is under again.
  return std::max<size_t>(1, c_.inbound / (busy_others + 2));
}

std::shared_ptr<void> Account::Admit(const Inbound* f, size_t cost, std::function<void()> on_room) {
  size_t held = 0, share = 0;
  {
    base::MutexLock l(&mu_);
    Entry* e = FindLocked(f);
    if (e == nullptr) return nullptr;
    share = ShareLocked(f);
    // The second test is needed because shares can add up to more than the ceiling: at 312,
    // forwards holding 156 and 104 leave a third a share of 78 but only 52 descriptors.
    if (e->held + cost <= share && total_ + cost <= c_.inbound) {
      e->held += cost;
      total_ += cost;
      return std::make_shared<Place>(f->shared_from_this(), [this, f, cost] { Release(f, cost); });
    }
    e->on_room = std::move(on_room);
    const auto now = std::chrono::steady_clock::now();
    // The callback is already stored, so a refusal without a warning still gets its wake-up.
    if (e->ever_warned && now - e->warned < kWarnPeriod) return nullptr;
    e->ever_warned = true;
    e->warned = now;
    held = e->held;
  }
  base::LogWarn("host forward at its connection limit: accepting paused until connections end",
                {{"forward", f->name()},
                 {"held", static_cast<uint64_t>(held)},
                 {"share", static_cast<uint64_t>(share)},
                 {"inbound", static_cast<uint64_t>(c_.inbound)}});
  return nullptr;
}

void Account::Release(const Inbound* f, size_t cost) {
  std::vector<std::function<void()>> wake;
  {
    base::MutexLock l(&mu_);
    if (Entry* e = FindLocked(f); e != nullptr) e->held -= std::min(cost, e->held);
    total_ -= std::min(cost, total_);
    // Every waiting forward is woken, not just f: a release lowers the common total and may raise
    // the others' shares.
    for (Entry& e : forwards_) {
      if (e.on_room) wake.push_back(std::exchange(e.on_room, nullptr));
    }
  }
  for (auto& fn : wake) fn();
}

void Account::Remove(const Inbound* f) {
  // Declared before the lock, so it is destroyed after the unlock; what the callback captured may
  // itself call into the account as it goes.
  std::function<void()> drop;
  base::MutexLock l(&mu_);
  for (auto it = forwards_.begin(); it != forwards_.end(); ++it) {
    if (it->forward == f) {
      total_ -= std::min(it->held, total_);
      drop = std::move(it->on_room);
      forwards_.erase(it);
      break;
    }
  }
}

Inbound::~Inbound() { account_->Remove(this); }

std::shared_ptr<void> Inbound::Admit(size_t cost, std::function<void()> on_room) {
  return account_->Admit(this, cost, std::move(on_room));
}

size_t Inbound::Held() const {
  base::MutexLock l(&account_->mu_);
  const Account::Entry* e = account_->FindLocked(this);
  return e != nullptr ? e->held : 0;
}

size_t Inbound::Share() const {
  base::MutexLock l(&account_->mu_);
  return account_->ShareLocked(this);
}

}  // namespace vodu::vnet::fdaccount
