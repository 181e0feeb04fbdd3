// File: vodu/vnet/fdaccount/fdaccount.h
//
// The process's one account of descriptors: from the limit the service raised at start (the soft
// RLIMIT_NOFILE lifted to the hard one) it derives a reserve and the ceilings of everything that
// traffic from outside the service can make it open, so that no burst of one kind (local
// clients of a published port, SYNs or datagrams from the guest) takes the descriptors another
// kind needs.
//
//   fdaccount::Account& acct = fdaccount::Account::Process();    // raised, derived, logged once
//   size_t dials = acct.ceilings().dials;
//   std::shared_ptr<fdaccount::Inbound> in = acct.AddForward("tcp:127.0.0.1:8080");
//   if (auto slot = in->Admit(1, [] { /* room again: resume accepting */ })) {
//     ... the connection holds `slot` until it ends ...
//   }
//
// How the figures are derived (`Derive`), from the limit L:
//   base     64 descriptors for what the service always holds (standard streams, epoll and event
//            descriptors of the loops and relays, the links' sockets, listeners, the VM's pipes).
//   reserve  max(128, L/16): never handed to any ceiling below except half of it to the guest's
//            outbound relays; it keeps room for the guest's outbound NAT, DNS (the platform
//            resolver's sockets), the control and host-control servers and the log files, so
//            that they still work when every ceiling is reached.
//   pool     P = L - base - reserve, split between the four kinds by what one unit costs and how
//            much a busy guest needs:
//     inbound    3/8 P  connections of all host forwards together (one descriptor each; a
//                       forward to the VM's socket device two, and is charged two);
//     relays     3/8 P + reserve/2  the guest's outbound TCP connections (one descriptor each);
//     dials      1/8 P  outbound dials in flight (the socket of a dial becomes its relay's);
//     udp_flows  1/8 P  guest UDP flows (one host socket each).
//   At L = 1,024: reserve 128, inbound 312, relays 376, dials 104, udp_flows 104. At L = 20,000:
//   reserve 1,250, inbound 7,007, relays 7,632, dials 2,335, udp_flows 2,335.
//
// Fair share of the forwards: a forward may hold at most inbound / (B + 2) connections, B being
// the number of other forwards that hold any. One forward alone gets half of the inbound
// ceiling, so a second forward always finds room; with B busy forwards a newcomer still finds
// inbound / (B + 2). A forward over its share admits nothing (its caller stops accepting) and is
// told, once, when a connection of any forward ends; it logs one warning per minute at most
// ("host forward at its connection limit", naming it).
//
// Thread safety: everything from any thread. `on_room` runs on the thread that released the
// place (it should only post to a loop), never under the account's lock.
#ifndef TAMS_VODU_VNET_FDACCOUNT_FDACCOUNT_H_
#define TAMS_VODU_VNET_FDACCOUNT_FDACCOUNT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vodu::vnet::fdaccount {

struct Ceilings {
  size_t limit = 0;
  size_t base = 0;
  size_t reserve = 0;
  size_t inbound = 0;
  size_t relays = 0;
  size_t dials = 0;
  size_t udp_flows = 0;
};

// See the file comment. Every ceiling is at least 1.
Ceilings Derive(size_t limit);

// Raises the soft descriptor limit to the hard one; returns the soft limit in force.
size_t RaiseFdLimit();

class Account;

// The inbound connections of one host forward.
class Inbound : public std::enable_shared_from_this<Inbound> {
 public:
  ~Inbound();
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;

  // A place for one connection costing `cost` descriptors, held until the last copy goes; null
  // when the forward is at its share or all forwards at the inbound ceiling. Then `on_room` is
  // kept (replacing one kept before) and called once when a place of any forward is given back.
  std::shared_ptr<void> Admit(size_t cost, std::function<void()> on_room);
  // Connections (descriptors) held now, and the share in force now.
  size_t Held() const;
  size_t Share() const;
  const std::string& name() const { return name_; }

 private:
  friend class Account;
  Inbound(Account* account, std::string name) : account_(account), name_(std::move(name)) {}
  Account* const account_;
  const std::string name_;
};

class Account {
 public:
  // The service's account: the first call raises the limit, derives the ceilings and logs them
  // ("descriptor account"); later calls return the same account.
  static Account& Process();
  explicit Account(Ceilings c) : c_(c) {}
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  const Ceilings& ceilings() const { return c_; }
  // Registers a forward; `name` appears in its warning. The account must outlive it.
  std::shared_ptr<Inbound> AddForward(std::string name);
  // All forwards' descriptors held now.
  size_t InboundHeld() const TAMS_LOCKS_EXCLUDED(mu_);

 private:
  friend class Inbound;
  struct Entry {
    const Inbound* forward = nullptr;
    size_t held = 0;
    std::function<void()> on_room;
    std::chrono::steady_clock::time_point warned{};
    bool ever_warned = false;
  };
  std::shared_ptr<void> Admit(const Inbound* f, size_t cost, std::function<void()> on_room)
      TAMS_LOCKS_EXCLUDED(mu_);
  void Release(const Inbound* f, size_t cost) TAMS_LOCKS_EXCLUDED(mu_);
  void Remove(const Inbound* f) TAMS_LOCKS_EXCLUDED(mu_);
  Entry* FindLocked(const Inbound* f) TAMS_REQUIRES(mu_);
  size_t ShareLocked(const Inbound* f) const TAMS_REQUIRES(mu_);

  const Ceilings c_;
  mutable base::Mutex mu_;
  std::vector<Entry> forwards_ TAMS_GUARDED_BY(mu_);
  size_t total_ TAMS_GUARDED_BY(mu_) = 0;
};

}  // namespace vodu::vnet::fdaccount

#endif  // TAMS_VODU_VNET_FDACCOUNT_FDACCOUNT_H_
