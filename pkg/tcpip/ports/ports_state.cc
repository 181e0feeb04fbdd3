/*
 * Describes the three port-sharing flags as a named saved-state record and registers it once,
 * however often RegisterStateTypes is called.
 */
#include "pkg/tcpip/ports/ports_state.h"

#include <mutex>

using pkg::tcpip::ports::Flags;

TAMS_STATE_DEFINE(Flags, b) {
  b.Name("pkg/tcpip/ports.Flags")
      .Field("MostRecent", &Flags::MostRecent)
      .Field("LoadBalanced", &Flags::LoadBalanced)
      .Field("TupleOnly", &Flags::TupleOnly);
}

namespace pkg::tcpip::ports {

void RegisterStateTypes() {
  static std::once_flag once;
  std::call_once(once, [] { state::Register<Flags>(); });
}

}  // namespace pkg::tcpip::ports
