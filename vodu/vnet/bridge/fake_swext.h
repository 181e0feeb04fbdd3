// File: vodu/vnet/bridge/fake_swext.h
//
// `FakeSwext`: a recording stand-in for the native bridge's host-mode interfaces, for tests of
// what the virtual network asks of them. It keeps every call in order, as one line each:
//
//   "NewBrnet {json}"  "CloseBrnet <uuid>"  "NewVlanRouter {json}"  "AddBridge <index> {json}"
//   "RemoveBridge <index>"  "RenewBridge <index>"  "ClearBridges"  "CloseRouter"
//
// and behaves as the contract of swext.h says (lowest free router slot, "router closed",
// "tooManyInterfaces", "interfaceNotFound", closing once). Failures and a slow creation can be
// injected.
//
// Thread safety: every member may be called from any thread.
#ifndef TAMS_VODU_VNET_BRIDGE_FAKE_SWEXT_H_
#define TAMS_VODU_VNET_BRIDGE_FAKE_SWEXT_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "vodu/vnet/bridge/swext.h"

namespace vodu::vnet::bridge {

class FakeSwext : public Swext, public std::enable_shared_from_this<FakeSwext> {
 public:
  base::Result<std::unique_ptr<BridgeNetwork>> SwextNewBrnet(const BridgeNetworkConfig& c) override
      TAMS_LOCKS_EXCLUDED(mu_);
  base::Result<std::unique_ptr<VlanRouter>> SwextNewVlanRouter(int guest_fd,
                                                               const std::vector<uint16_t>& prefix,
                                                               int max) override
      TAMS_LOCKS_EXCLUDED(mu_);

  std::vector<std::string> Calls() const TAMS_LOCKS_EXCLUDED(mu_);
  // The calls whose line starts with `word`.
  std::vector<std::string> CallsOf(const std::string& word) const TAMS_LOCKS_EXCLUDED(mu_);
  void ClearCalls() TAMS_LOCKS_EXCLUDED(mu_);
  // Bridge networks created and not closed (their UUIDs).
  std::vector<std::string> OpenBrnets() const TAMS_LOCKS_EXCLUDED(mu_);
  // Occupied router slots: index -> the JSON of the record it was added with.
  std::map<int, std::string> RouterSlots() const TAMS_LOCKS_EXCLUDED(mu_);

  // The next SwextNewBrnet / RemoveBridge / SwextNewVlanRouter fails with this text.
  void FailNextBrnet(std::string text) TAMS_LOCKS_EXCLUDED(mu_);
  void FailNextRemove(std::string text) TAMS_LOCKS_EXCLUDED(mu_);
  void FailNextRouter() TAMS_LOCKS_EXCLUDED(mu_);
  // The next SwextNewBrnet waits (after recording its call) until ReleaseBrnet; later ones
  // do not.
  void HoldBrnet() TAMS_LOCKS_EXCLUDED(mu_);
  void ReleaseBrnet() TAMS_LOCKS_EXCLUDED(mu_);
  // Blocks until `n` SwextNewBrnet calls are held (real time, up to 10 s).
  bool AwaitHeldBrnets(int n) TAMS_LOCKS_EXCLUDED(mu_);

  // Used by the fake's handles.
  void Record(std::string line) TAMS_LOCKS_EXCLUDED(mu_);
  void BrnetClosed(const std::string& uuid) TAMS_LOCKS_EXCLUDED(mu_);
  base::Result<int> RouterAdd(const BridgeNetworkConfig& c) TAMS_LOCKS_EXCLUDED(mu_);
  base::Status RouterRemove(int index) TAMS_LOCKS_EXCLUDED(mu_);
  base::Status RouterRenew(int index) TAMS_LOCKS_EXCLUDED(mu_);
  void RouterClear(bool record) TAMS_LOCKS_EXCLUDED(mu_);

 private:
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> calls_ TAMS_GUARDED_BY(mu_);
  std::vector<std::string> open_ TAMS_GUARDED_BY(mu_);
  std::vector<std::optional<std::string>> slots_ TAMS_GUARDED_BY(mu_);
  std::optional<std::string> fail_brnet_ TAMS_GUARDED_BY(mu_);
  std::optional<std::string> fail_remove_ TAMS_GUARDED_BY(mu_);
  bool fail_router_ TAMS_GUARDED_BY(mu_) = false;
  bool hold_next_ TAMS_GUARDED_BY(mu_) = false;
  bool released_ TAMS_GUARDED_BY(mu_) = false;
  int held_ TAMS_GUARDED_BY(mu_) = 0;
};

}  // namespace vodu::vnet::bridge

#endif  // TAMS_VODU_VNET_BRIDGE_FAKE_SWEXT_H_
