// File: pkg/tcpip/network/internal/ip/stats.h
//
// The IP statistics that each IP endpoint counts into its own record and the stack-wide record at
// once: one `MultiCounterStat` per counter of `tcpip::IPStats`, under the same names.
//
//   tcpip::InitStatCounters(&local);         // the endpoint's own record
//   ip::MultiCounterIPStats stats;
//   stats.Init(&local, &stack_stats.IP);
//   stats.PacketsReceived.Increment();       // both counters (a no-op: counting is off)
//
// The multi-counters hold references only; the counters belong to the two records given to
// `Init`, which must outlive this record. Not synchronised: Init before use.
#ifndef TAMS_PKG_TCPIP_NETWORK_INTERNAL_IP_STATS_H_
#define TAMS_PKG_TCPIP_NETWORK_INTERNAL_IP_STATS_H_

#include <string>
#include <vector>

#include "pkg/tcpip/stats.h"

namespace pkg::tcpip::network::internal::ip {

#define TAMS_IP_MULTI_DECLARE(kind, type, name) TAMS_IP_MULTI_DECL_##kind(type, name)
#define TAMS_IP_MULTI_DECL_C(type, name) ::pkg::tcpip::MultiCounterStat name;
#define TAMS_IP_MULTI_DECL_G(type, name) MultiCounter##type name;

struct MultiCounterIPForwardingStats {
  PKG_TCPIP_IP_FORWARDING_STATS(TAMS_IP_MULTI_DECLARE)
  void Init(IPForwardingStats* a, IPForwardingStats* b);
};

struct MultiCounterIPStats {
  PKG_TCPIP_IP_STATS(TAMS_IP_MULTI_DECLARE)
  void Init(IPStats* a, IPStats* b);
};

// A pairing of every counter of one statistics record with the counter of the same name in
// another (visit order), for the ICMP, IGMP and MLD records of
// the IP endpoints.
class MultiCounterRecord {
 public:
  template <class R>
  void Init(R* a, R* b) {
    std::vector<StatCounter*> pa, pb;
    ForEachCounter(*a, [&](const std::string&, StatCounter** c, IntegralStatCounterMap**) {
      if (c) pa.push_back(*c);
    });
    ForEachCounter(*b, [&](const std::string&, StatCounter** c, IntegralStatCounterMap**) {
      if (c) pb.push_back(*c);
    });
    counters_.resize(pa.size());
    for (size_t i = 0; i < pa.size(); i++) counters_[i].Init(pa[i], pb[i]);
  }
  size_t size() const { return counters_.size(); }
  const MultiCounterStat& at(size_t i) const { return counters_[i]; }

 private:
  std::vector<MultiCounterStat> counters_;
};

#undef TAMS_IP_MULTI_DECL_G
#undef TAMS_IP_MULTI_DECL_C
#undef TAMS_IP_MULTI_DECLARE

}  // namespace pkg::tcpip::network::internal::ip

#endif  // TAMS_PKG_TCPIP_NETWORK_INTERNAL_IP_STATS_H_
