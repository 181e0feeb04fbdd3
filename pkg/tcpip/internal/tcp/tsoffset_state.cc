/*
 * Describes how a timestamp offset is saved, as one named field, and registers that description
 * once however often it is asked.
 */
#include "pkg/tcpip/internal/tcp/tsoffset_state.h"

#include <mutex>

using pkg::tcpip::internal::tcp::TSOffset;

TAMS_STATE_DEFINE(TSOffset, b) {
  b.Name("pkg/tcpip/internal/tcp.TSOffset").Field("milliseconds", &TSOffset::milliseconds_);
}

namespace pkg::tcpip::internal::tcp {

void RegisterStateTypes() {
  static std::once_flag once;
  std::call_once(once, [] { state::Register<TSOffset>(); });
}

}  // namespace pkg::tcpip::internal::tcp
