/*
 * Pairs two IP statistics records counter by counter, expanding each shared counter list into one
 * Init call per entry.
 */
#include "pkg/tcpip/network/internal/ip/stats.h"

namespace pkg::tcpip::network::internal::ip {

#define TAMS_IP_MULTI_INIT(kind, type, name) TAMS_IP_MULTI_INIT_##kind(type, name)
// Passes the counter pointers themselves, so both records need their counters set beforehand.
#define TAMS_IP_MULTI_INIT_C(type, name) name.Init(a->name, b->name);
#define TAMS_IP_MULTI_INIT_G(type, name) name.Init(&a->name, &b->name);

void MultiCounterIPForwardingStats::Init(IPForwardingStats* a, IPForwardingStats* b) {
  PKG_TCPIP_IP_FORWARDING_STATS(TAMS_IP_MULTI_INIT)
}

void MultiCounterIPStats::Init(IPStats* a, IPStats* b) { PKG_TCPIP_IP_STATS(TAMS_IP_MULTI_INIT) }

}  // namespace pkg::tcpip::network::internal::ip
