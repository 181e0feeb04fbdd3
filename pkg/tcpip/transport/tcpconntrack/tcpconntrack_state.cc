/*
 * Describes how the connection observer's two types are written to saved state and rebuilt from
 * it. The fields of a stream are listed by name, while TCB has its own Save and Load, because its
 * handler pointers and its pointer into itself mean nothing once reloaded. The slot numbers in
 * Save and Load follow the order in which the chain after Name lists the entries, so all three
 * must change together.
 */
#include "pkg/tcpip/transport/tcpconntrack/tcpconntrack_state.h"

#include <fmt/format.h>

#include <mutex>

using pkg::state::Refuse;
using pkg::state::Sink;
using pkg::state::Source;
using pkg::tcpip::transport::tcpconntrack::Result;
using pkg::tcpip::transport::tcpconntrack::stream;
using pkg::tcpip::transport::tcpconntrack::TCB;
using pkg::tcpip::transport::tcpconntrack::TrackClosedOriginalFirst;

TAMS_STATE_DEFINE(stream, b) {
  b.Name("pkg/tcpip/transport/tcpconntrack.stream")
      .Field("una", &stream::una)
      .Field("nxt", &stream::nxt)
      .Field("end", &stream::end)
      .Field("finSeen", &stream::finSeen)
      .Field("fin", &stream::fin)
      .Field("rstSeen", &stream::rstSeen)
      .Field("shiftCnt", &stream::shiftCnt);
}

TAMS_STATE_DEFINE(TCB, b) {
  b.Name("pkg/tcpip/transport/tcpconntrack.TCB")
      .Field("reply", &TCB::reply_)
      .Field("original", &TCB::original_)
      .Slot<uint8_t>("handlerReply")
      .Slot<uint8_t>("handlerOriginal")
      .Slot<uint8_t>("firstFin")
      .Field("state", &TCB::state_);
  // Private members can be named here because the header makes this record a friend of TCB.
  b.Save([](Sink& s, const TCB& t) {
    // Either direction's handler maps to the same phase, since TCB installs the two as a pair.
    auto phase = [](TCB::Handler h) -> uint8_t {
      if (h == &TCB::handleSynSentReply || h == &TCB::handleSynSentOriginal) return 1;
      if (h == &TCB::handleEstablishedReply || h == &TCB::handleEstablishedOriginal) return 2;
      return 0;
    };
    s.Save(0, &t.reply_);
    s.Save(1, &t.original_);
    s.SaveValue(2, phase(t.handlerReply_));
    s.SaveValue(3, phase(t.handlerOriginal_));
    s.SaveValue(4, static_cast<uint8_t>(t.firstFin_ == &t.original_ ? 1
                                        : t.firstFin_ == &t.reply_  ? 2
                                                                    : 0));
    s.Save(5, &t.state_);
  });
  b.Load([](Source& s, TCB& t) {
    uint8_t reply = 0, original = 0, fin = 0;
    // Read as an int and range-checked before the cast, so that a number outside Result is refused
    // first.
    int state = 0;
    s.Load(0, &t.reply_);
    s.Load(1, &t.original_);
    s.Load(2, &reply);
    s.Load(3, &original);
    s.Load(4, &fin);
    s.Load(5, &state);
    // The two phases index three-entry tables below, so 2 is the largest value allowed.
    if (reply > 2 || original > 2 || fin > 2) {
      Refuse(fmt::format("connection observer with phases {}/{} and first FIN {}", reply, original,
                         fin));
    }
    if (state < 0 || state > TrackClosedOriginalFirst) {
      Refuse(fmt::format("connection observer state {}", state));
    }
    // Indexed by saved phase, so the order must match the numbers phase() returns.
    static constexpr TCB::Handler kReply[] = {nullptr, &TCB::handleSynSentReply,
                                              &TCB::handleEstablishedReply};
    static constexpr TCB::Handler kOriginal[] = {nullptr, &TCB::handleSynSentOriginal,
                                                 &TCB::handleEstablishedOriginal};
    t.handlerReply_ = kReply[reply];
    t.handlerOriginal_ = kOriginal[original];
    t.firstFin_ = fin == 1 ? &t.original_ : fin == 2 ? &t.reply_ : nullptr;
    t.state_ = static_cast<Result>(state);
  });
}

namespace pkg::tcpip::transport::tcpconntrack {

void RegisterStateTypes() {
  // Repeated or concurrent calls register the types once.
  static std::once_flag once;
  std::call_once(once, [] {
    state::Register<stream>();
    state::Register<TCB>();
  });
}

}  // namespace pkg::tcpip::transport::tcpconntrack
