// The address table of one network endpoint (one IP protocol on one NIC): reference-counted
// address entries keyed by address, the ordered primary list from which source addresses are
// chosen, kinds, lifetimes and per-address dispatchers, and temporary entries made on demand.
//
//   AddressableEndpointState st([&] { return ep.Enabled(); });
//   ErrorOr<AddressEndpointRef> e = st.AddAndAcquirePermanentAddress(a, {});  // one reference
//   if (e) (*e)->DecRef();
//   auto t = st.AcquireAssignedAddress(remote, /*allow_temp=*/true, NeverPrimaryEndpoint);
//   ...
//   t->DecRef();                                                 // the temporary entry leaves
//
// Contract:
// - Entries are shared objects: an entry stays valid for every holder of its `shared_ptr` even
//   after its logical count reaches zero; reaching zero only removes it from the table.
// - Acquire/add results carry one logical reference, dropped with `DecRef`. Never call
//   `DecRef` from a dispatcher callback (it takes the table's write lock).
// - Thread-safe; locks are taken in the order table, then entry. Dispatcher callbacks run with
//   the entry lock held and must not call back into the same table or entry.
// - A temporary entry made and dropped per received packet reuses the table's map node of the
//   last released temporary entry; callers that only ask whether an address would be accepted
//   use `WouldAcquireAssignedAddress`, which creates nothing.
#ifndef TAMS_PKG_TCPIP_STACK_ADDRESSABLE_ENDPOINT_STATE_H_
#define TAMS_PKG_TCPIP_STACK_ADDRESSABLE_ENDPOINT_STATE_H_

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pkg/sync/mutex.h"
#include "pkg/tcpip/stack/registration.h"

namespace pkg::tcpip::stack {

struct AddressableEndpointStateOptions {
  // Permanent addresses are not reported as primary or main while the owner is disabled.
  bool HiddenWhileDisabled = false;
};

class AddressableEndpointState : public AddressableEndpoint {
 public:
  // `owner_enabled` tells whether the owning endpoint is enabled.
  explicit AddressableEndpointState(std::function<bool()> owner_enabled,
                                    AddressableEndpointStateOptions opts = {});
  ~AddressableEndpointState() override;
  AddressableEndpointState(const AddressableEndpointState&) = delete;
  AddressableEndpointState& operator=(const AddressableEndpointState&) = delete;

  // Sends each entry's change event (call after the owner was enabled or disabled).
  void OnNetworkEndpointEnabledChanged();

  // The entry of exactly `addr`, whatever its kind; takes no reference.
  AddressEndpointRef GetAddress(const Address& addr);
  void ForEachEndpoint(const std::function<bool(AddressEndpoint*)>& fn);
  void ForEachPrimaryEndpoint(const std::function<bool(AddressEndpoint*)>& fn);

  ErrorOr<AddressEndpointRef> AddAndAcquirePermanentAddress(AddressWithPrefix addr,
                                                            AddressProperties props) override;
  ErrorOr<AddressEndpointRef> AddAndAcquireTemporaryAddress(AddressWithPrefix addr,
                                                            PrimaryEndpointBehavior peb);
  // `kind` must be PermanentTentative, Permanent or Temporary.
  ErrorOr<AddressEndpointRef> AddAndAcquireAddress(AddressWithPrefix addr, AddressProperties props,
                                                   AddressKind kind);
  Error RemovePermanentAddress(const Address& addr) override;
  Error RemovePermanentEndpoint(AddressEndpoint* ep, AddressRemovalReason reason);
  Error SetDeprecated(const Address& addr, bool deprecated);
  Error SetLifetimes(const Address& addr, AddressLifetimes l) override;
  AddressWithPrefix MainAddress() override;
  AddressEndpointRef AcquireAssignedAddress(const Address& local, bool allow_temp,
                                            PrimaryEndpointBehavior peb) override;
  AddressEndpointRef AcquireAssignedAddressOrMatching(
      const Address& local, const std::function<bool(AddressEndpoint*)>& match, bool allow_temp,
      PrimaryEndpointBehavior peb);
  AddressEndpointRef AcquireOutgoingPrimaryAddress(const Address& remote,
                                                   bool allow_expired) override;
  // The answer `AcquireAssignedAddress(local, allow_temp, ...)` would give (an entry or none),
  // without creating and releasing a temporary entry.
  bool WouldAcquireAssignedAddress(const Address& local, bool allow_temp) override;
  std::vector<AddressWithPrefix> PrimaryAddresses() override;
  std::vector<AddressWithPrefix> PermanentAddresses() override;
  // Removes every permanent address (reason InterfaceRemoved); temporary entries stay until
  // their holders release them.
  void Cleanup();

  struct Table;  // shared with the entries

 private:
  std::shared_ptr<Table> t_;
};

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_ADDRESSABLE_ENDPOINT_STATE_H_
