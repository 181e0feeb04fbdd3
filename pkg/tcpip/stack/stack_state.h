// File: pkg/tcpip/stack/stack_state.h
//
// Saved-state records (pkg/state) of the stack core's tables: the transport four-tuple and
// endpoint information, the packet filter ("IPTables" with its "Table"s, "Rule"s and
// "IPHeaderFilter"s) and the connection tracker ("ConnTrack" with its connections, "conn",
// their two directions, "tuple", and identities, "tupleID"). Names are "pkg/tcpip/stack.X".
//
//   pkg::tcpip::stack::RegisterStackStateTypes();   // once, at start-up
//   std::vector<uint8_t> out;
//   base::Status s = pkg::state::Save(out, stack->IPTables());
//   IPTables fresh(clock, seed);
//   pkg::state::Arena arena;
//   s = pkg::state::Load(out, &fresh, &arena);
//
// What is saved and what a load rebuilds:
// - A filter and a tracker are saved from a consistent copy taken under their locks; saving
//   changes nothing in them (the reaper keeps running, no lock stays held).
// - A rule's target is saved as its kind and parameters ("targetState"); rules with matchers
//   or with targets of other kinds cannot be saved (the save fails with an error).
// - The tracker saves its connections in bucket order under "buckets", each with its two
//   directions (whether each is entered in its bucket), its translation and finalisation
//   state, its TCP observer and its last use. A load retires the connections the tracker held,
//   makes a connection of its own for each saved one and enters its directions into the
//   buckets of its own hash seed (the saved seed is kept in the stream only); the links
//   between directions, connections and buckets are rebuilt, not saved.
// - `IPTables` loads only into an existing filter (it has a clock). After a load of a modified
//   filter the tracker's table exists and its reaper runs again, first 5 s later.
// - A load refuses tables a hook traversal could not run (no target, a jump or chain start
//   outside the rules, an underflow rule that does not accept or drop, addresses too long for
//   the table's IP version) and connections of unknown protocols or impossible states, and a
//   tracker past its connection limit.
#ifndef TAMS_PKG_TCPIP_STACK_STACK_STATE_H_
#define TAMS_PKG_TCPIP_STACK_STACK_STATE_H_

#include "pkg/state/record.h"
#include "pkg/tcpip/stack/conntrack.h"
#include "pkg/tcpip/stack/iptables.h"
#include "pkg/tcpip/stack/registration.h"
#include "pkg/tcpip/tcpip_state.h"
#include "pkg/tcpip/transport/tcpconntrack/tcpconntrack_state.h"

TAMS_STATE_DECLARE(pkg::tcpip::stack::TransportEndpointID);
TAMS_STATE_DECLARE(pkg::tcpip::stack::TransportEndpointInfo);
TAMS_STATE_DECLARE(pkg::tcpip::stack::tupleID);
TAMS_STATE_DECLARE(pkg::tcpip::stack::ConnTrack);
TAMS_STATE_DECLARE(pkg::tcpip::stack::IPHeaderFilter);
TAMS_STATE_DECLARE(pkg::tcpip::stack::Rule);
TAMS_STATE_DECLARE(pkg::tcpip::stack::Table);
TAMS_STATE_DECLARE(pkg::tcpip::stack::IPTables);

namespace pkg::tcpip::stack {

// Enters the records above and those they use (pkg/tcpip, the TCP observer); idempotent.
void RegisterStackStateTypes();

}  // namespace pkg::tcpip::stack

#endif  // TAMS_PKG_TCPIP_STACK_STACK_STATE_H_
