/*
 * Binds each parsed TCP option struct to a record name and its member pointers, so that pkg/state
 * can save and load it. RegisterStateTypes then enters the three types into the registry.
 */
#include "pkg/tcpip/header/tcp_state.h"

#include <mutex>

using pkg::tcpip::header::SACKBlock;
using pkg::tcpip::header::TCPOptions;
using pkg::tcpip::header::TCPSynOptions;

TAMS_STATE_DEFINE(TCPSynOptions, b) {
  b.Name("pkg/tcpip/header.TCPSynOptions")
      .Field("MSS", &TCPSynOptions::MSS)
      .Field("WS", &TCPSynOptions::WS)
      .Field("TS", &TCPSynOptions::TS)
      .Field("TSVal", &TCPSynOptions::TSVal)
      .Field("TSEcr", &TCPSynOptions::TSEcr)
      .Field("SACKPermitted", &TCPSynOptions::SACKPermitted);
}

TAMS_STATE_DEFINE(SACKBlock, b) {
  b.Name("pkg/tcpip/header.SACKBlock")
      .Field("Start", &SACKBlock::Start)
      .Field("End", &SACKBlock::End);
}

// SACKBlocks is a vector of SACKBlock, which is why that type has a record of its own.
TAMS_STATE_DEFINE(TCPOptions, b) {
  b.Name("pkg/tcpip/header.TCPOptions")
      .Field("TS", &TCPOptions::TS)
      .Field("TSVal", &TCPOptions::TSVal)
      .Field("TSEcr", &TCPOptions::TSEcr)
      .Field("SACKBlocks", &TCPOptions::SACKBlocks);
}

namespace pkg::tcpip::header {

void RegisterStateTypes() {
  // Concurrent callers wait for the first one to finish, and later calls register nothing again.
  static std::once_flag once;
  std::call_once(once, [] {
    state::Register<TCPSynOptions>();
    state::Register<SACKBlock>();
    state::Register<TCPOptions>();
  });
}

}  // namespace pkg::tcpip::header
