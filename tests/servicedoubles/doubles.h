// File: tests/servicedoubles/doubles.h
//
// Test doubles of the service's backends, linked into the test service executable so that the
// real service code (entry, start-up, main loop, control server, stop logic) runs end to end
// without a hypervisor:
//
// - the machine reports 4 (starting) then 1 (running) on Start, 7 (stopping) then 0 (stopped)
//   on Stop; a guest port N is the unix socket "port-N.sock" in $TAMS_TEST_GUEST_DIR;
// - the network opens real host forwards (unix and loopback TCP listeners) whose connections
//   are pumped to the machine's guest ports;
// - the guest agent's "sys/shutdown" shuts the double guest down (7 then 0);
// - UI events are appended, one JSON document per line, to $TAMS_TEST_UI_EVENTS.
//
// Behaviour switches, read from the environment at start (for the tests that need a fault):
//   TAMS_TEST_AGENT_FAIL=1          the guest agent cannot be reached
//   TAMS_TEST_AGENT_HANG=1          the guest agent never answers
//   TAMS_TEST_HANG_NETWORK_CLOSE=1  closing the network never returns (a clean-up that hangs)
//   TAMS_TEST_STOP_REASON_FILE=p    when file p appears, its number is sent as a forced stop
//                                   reason (as the console monitor does for a kernel panic)
//
// Thread safety: as the interfaces they implement.
#ifndef TAMS_TESTS_SERVICEDOUBLES_DOUBLES_H_
#define TAMS_TESTS_SERVICEDOUBLES_DOUBLES_H_

#include <memory>

#include "vodu/backend/backend.h"

namespace tests::servicedoubles {

std::unique_ptr<vodu::backend::Backends> NewDoubleBackends();

}  // namespace tests::servicedoubles

#endif  // TAMS_TESTS_SERVICEDOUBLES_DOUBLES_H_
