/*
 * Keeps an in-memory model of bridge networks and router slots, and logs the calls made on it as
 * text lines. The creation methods hand out small handle objects that forward their work back to
 * the fake, so the log, the open list and the slots live in one place under the fake's lock. A
 * handle takes its own lock first and the fake's second; code holding the fake's lock must
 * therefore not call into a handle. Tests arm a failure or a hold before the call it should hit,
 * and each is used up by one call. The fake has to be owned by a shared_ptr, since the handles are
 * made with shared_from_this.
 */
#include "vodu/vnet/bridge/fake_swext.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vodu::vnet::bridge {
namespace {

base::Error Native(std::string text) {
  return base::Error(base::ErrorKind::kUnknown, std::move(text));
}

class FakeBrnet final : public BridgeNetwork {
 public:
  FakeBrnet(std::shared_ptr<FakeSwext> sw, std::string uuid)
      : sw_(std::move(sw)), uuid_(std::move(uuid)) {}
  // A handle dropped without Close still logs its closing; after an explicit Close, closed_ keeps
  // this from logging a second one.
  ~FakeBrnet() override { (void)Close(); }
  base::Status Close() override {
    base::MutexLock lock(&mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    // The handle's lock stays held here, so a concurrent Close returns only after the network has
    // left the open list.
    sw_->BrnetClosed(uuid_);
    return base::Ok();
  }

 private:
  const std::shared_ptr<FakeSwext> sw_;
  const std::string uuid_;
  base::Mutex mu_;
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
};

class FakeRouter final : public VlanRouter {
 public:
  explicit FakeRouter(std::shared_ptr<FakeSwext> sw) : sw_(std::move(sw)) {}
  ~FakeRouter() override { (void)Close(); }

  base::Result<int> AddBridge(const BridgeNetworkConfig& c) override {
    base::MutexLock lock(&mu_);
    // A closed router answers before reaching the fake, so the refused call leaves no line in the
    // log.
    if (closed_) return Native("router closed");
    return sw_->RouterAdd(c);
  }
  base::Status RemoveBridge(int index) override {
    base::MutexLock lock(&mu_);
    if (closed_) return Native("router closed");
    return sw_->RouterRemove(index);
  }
  base::Status RenewBridge(int index) override {
    base::MutexLock lock(&mu_);
    if (closed_) return Native("router closed");
    return sw_->RouterRenew(index);
  }
  base::Status ClearBridges() override {
    base::MutexLock lock(&mu_);
    if (closed_) return Native("router closed");
    sw_->RouterClear(/*record=*/true);
    return base::Ok();
  }
  base::Status Close() override {
    base::MutexLock lock(&mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    // The slots are emptied without a "ClearBridges" line, which lets a test tell closing from an
    // explicit clear.
    sw_->RouterClear(/*record=*/false);
    sw_->Record("CloseRouter");
    return base::Ok();
  }

 private:
  const std::shared_ptr<FakeSwext> sw_;
  base::Mutex mu_;
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
};

}  // namespace

base::Result<std::unique_ptr<BridgeNetwork>> FakeSwext::SwextNewBrnet(
    const BridgeNetworkConfig& c) {
  // Like the native bridge, a record that does not encode fails before anything is made.
  TAMS_ASSIGN_OR_RETURN(std::string json, ToJson(c));
  base::MutexLock lock(&mu_);
  // Logged before the hold and the injected failure, so held and failed creations show up in Calls
  // too.
  calls_.push_back("NewBrnet " + json);
  // Clearing hold_next_ at once makes this the only call that waits. The signal wakes
  // AwaitHeldBrnets, and the wait gives up the lock so that other calls, ReleaseBrnet among them,
  // can proceed.
  if (hold_next_) {
    hold_next_ = false;
    ++held_;
    cv_.SignalAll();
    while (!released_) cv_.Wait(&mu_);
    --held_;
  }
  // Checked after the hold, so a failure armed while a call is held can still hit that call.
  if (fail_brnet_) {
    std::string text = std::move(*fail_brnet_);
    fail_brnet_.reset();
    return Native(std::move(text));
  }
  open_.push_back(c.UUID);
  return std::unique_ptr<BridgeNetwork>(std::make_unique<FakeBrnet>(shared_from_this(), c.UUID));
}

base::Result<std::unique_ptr<VlanRouter>> FakeSwext::SwextNewVlanRouter(
    int guest_fd, const std::vector<uint16_t>& prefix, int max) {
  TAMS_ASSIGN_OR_RETURN(std::string json, VlanRouterConfigJson(guest_fd, prefix, max));
  base::MutexLock lock(&mu_);
  calls_.push_back("NewVlanRouter " + json);
  if (fail_router_) {
    fail_router_ = false;
    return Native("create failed");
  }
  // A new router starts with a fresh table: a max of 3 gives free slots 0 to 2, and a negative max
  // gives none, so that each add fails.
  slots_.assign(size_t(std::max(max, 0)), std::nullopt);
  return std::unique_ptr<VlanRouter>(std::make_unique<FakeRouter>(shared_from_this()));
}

std::vector<std::string> FakeSwext::Calls() const {
  base::MutexLock lock(&mu_);
  return calls_;
}

std::vector<std::string> FakeSwext::CallsOf(const std::string& word) const {
  base::MutexLock lock(&mu_);
  std::vector<std::string> out;
  for (const std::string& c : calls_) {
    // Matches whole words: "AddBridge" finds "AddBridge 0 {...}", but "NewBr" does not find
    // "NewBrnet {...}". The word may hold spaces, so "RemoveBridge 1" skips "RemoveBridge 10".
    if (c.compare(0, word.size(), word) == 0 &&
        (c.size() == word.size() || c[word.size()] == ' ')) {
      out.push_back(c);
    }
  }
  return out;
}

void FakeSwext::ClearCalls() {
  base::MutexLock lock(&mu_);
  calls_.clear();
}

std::vector<std::string> FakeSwext::OpenBrnets() const {
  base::MutexLock lock(&mu_);
  return open_;
}

std::map<int, std::string> FakeSwext::RouterSlots() const {
  base::MutexLock lock(&mu_);
  std::map<int, std::string> out;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if (slots_[i]) out[int(i)] = *slots_[i];
  }
  return out;
}

void FakeSwext::FailNextBrnet(std::string text) {
  base::MutexLock lock(&mu_);
  fail_brnet_ = std::move(text);
}

void FakeSwext::FailNextRemove(std::string text) {
  base::MutexLock lock(&mu_);
  fail_remove_ = std::move(text);
}

void FakeSwext::FailNextRouter() {
  base::MutexLock lock(&mu_);
  fail_router_ = true;
}

void FakeSwext::HoldBrnet() {
  base::MutexLock lock(&mu_);
  hold_next_ = true;
  // A release left over from an earlier hold would otherwise let the next call straight through.
  released_ = false;
}

void FakeSwext::ReleaseBrnet() {
  base::MutexLock lock(&mu_);
  released_ = true;
  cv_.SignalAll();
}

bool FakeSwext::AwaitHeldBrnets(int n) {
  // Fixed once before the loop, so wakeups meant for others do not extend the limit.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  base::MutexLock lock(&mu_);
  while (held_ < n) {
    // The count is looked at again after a failed wait, so a call that became held right at the
    // deadline still counts.
    if (!cv_.WaitUntil(&mu_, deadline) && held_ < n) return false;
  }
  return true;
}

void FakeSwext::Record(std::string line) {
  base::MutexLock lock(&mu_);
  calls_.push_back(std::move(line));
}

void FakeSwext::BrnetClosed(const std::string& uuid) {
  base::MutexLock lock(&mu_);
  calls_.push_back("CloseBrnet " + uuid);
  // Takes out one entry only; if two networks were opened with the same UUID, the other stays
  // listed.
  auto it = std::find(open_.begin(), open_.end(), uuid);
  if (it != open_.end()) open_.erase(it);
}

base::Result<int> FakeSwext::RouterAdd(const BridgeNetworkConfig& c) {
  TAMS_ASSIGN_OR_RETURN(std::string json, ToJson(c));
  base::MutexLock lock(&mu_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    // The lowest free index wins: with 0, 1 and 2 taken and 1 removed, the next add gets 1.
    if (slots_[i]) continue;
    slots_[i] = json;
    calls_.push_back("AddBridge " + std::to_string(i) + " " + json);
    return int(i);
  }
  calls_.push_back("AddBridge full " + json);
  return Native("tooManyInterfaces");
}

base::Status FakeSwext::RouterRemove(int index) {
  base::MutexLock lock(&mu_);
  calls_.push_back("RemoveBridge " + std::to_string(index));
  // An injected failure comes before the index check and leaves the slot occupied, like a removal
  // that did not happen.
  if (fail_remove_) {
    std::string text = std::move(*fail_remove_);
    fail_remove_.reset();
    return Native(std::move(text));
  }
  // The sign is tested first because a negative index would turn into a huge size_t.
  if (index < 0 || size_t(index) >= slots_.size() || !slots_[index]) {
    return Native("interfaceNotFound");
  }
  slots_[index].reset();
  return base::Ok();
}

base::Status FakeSwext::RouterRenew(int index) {
  base::MutexLock lock(&mu_);
  calls_.push_back("RenewBridge " + std::to_string(index));
  if (index < 0 || size_t(index) >= slots_.size() || !slots_[index]) {
    return Native("interfaceNotFound");
  }
  return base::Ok();
}

void FakeSwext::RouterClear(bool record) {
  base::MutexLock lock(&mu_);
  if (record) calls_.push_back("ClearBridges");
  // Slots are emptied but the table keeps its length, so the router's capacity is unchanged.
  for (auto& s : slots_) s.reset();
}

}  // namespace vodu::vnet::bridge
