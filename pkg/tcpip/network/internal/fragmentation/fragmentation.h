// File: pkg/tcpip/network/internal/fragmentation/fragmentation.h
//
// The reassembly table of one IP protocol: it collects the fragments of each fragmented packet,
// hands back the whole packet once every byte has arrived, bounds the memory that unfinished
// packets hold, and drops reassemblies that take too long.
//
//   Fragmentation f(/*block_size=*/8, 4 << 20, 3 << 20, std::chrono::seconds(30), clock, proto);
//   auto r = f.Process({src, dst, id, proto_num}, first, last, more, proto_num, pkt);
//   if (r.err) return drop();          // r.err.String(): "fragmentation processing error: ..."
//   if (!r.done) return;               // the table keeps its own references
//   deliver(r.pkt);                    // the caller owns one reference of r.pkt
//   r.pkt->DecRef();
//
// Contract:
// - `Process` takes its own references of `pkt`; the caller keeps and drops its own. `first` and
//   `last` are the offsets of the fragment's first and last payload byte; the packet's data must be
//   exactly the fragment's payload (headers consumed).
// - A fragment that overlaps a stored one or a gap only partly ("overlapping fragments"), or that
//   cannot end or lie where it does ("conflicting fragments"), discards the whole reassembly; a
//   later fragment with the same id starts afresh. Exact duplicates, and fragments wholly inside a
//   stored one, are ignored without error and without charging memory.
// - Memory: each stored fragment charges its packet's `MemSize`. When a `Process` call takes the
//   table above the high limit, the oldest reassemblies are dropped (without timeout notice) until
//   at most the low limit remains; so after any `Process` call returns the table holds no more
//   than the high limit.
// - A reassembly older than the timeout is dropped and the timeout handler is told, with the
//   offset-0 fragment or nullptr. The handler runs on a clock task with the table's lock held, so
//   it must not call back into the table.
// - `Release` (also run by the destructor) drops everything without timeout notices; later
//   `Process` calls fail.
// - Bad input is never fatal: every error comes back as a value, and nothing allocates on the
//   error path.
//
// Thread safety: `Process` may run on several tasks at once; fragments of different packets are
// merged in parallel. Lock order: table lock, then a reassembler's lock.
#ifndef TAMS_PKG_TCPIP_NETWORK_INTERNAL_FRAGMENTATION_FRAGMENTATION_H_
#define TAMS_PKG_TCPIP_NETWORK_INTERNAL_FRAGMENTATION_FRAGMENTATION_H_

#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/clock.h"
#include "pkg/tcpip/stack/packet_buffer.h"

namespace pkg::tcpip::network::internal::fragmentation {

// Two fragments belong to one packet when all four fields are equal.
struct FragmentID {
  Address Source;
  Address Destination;
  uint32_t ID = 0;
  uint8_t Protocol = 0;
  friend bool operator==(const FragmentID&, const FragmentID&) = default;
};

class TimeoutHandler {
 public:
  virtual ~TimeoutHandler() = default;
  // `pkt`: the fragment at offset 0 (the table keeps its reference), or nullptr.
  virtual void OnReassemblyTimeout(stack::PacketBuffer* pkt) = 0;
};

// The causes a fragmentation error wraps.
enum class ErrorKind : uint8_t {
  kNone = 0,
  kInvalidArgs,       // "invalid args"
  kFragmentOverlap,   // "overlapping fragments"
  kFragmentConflict,  // "conflicting fragments"
  kReleased,          // the table was released
};

// An error of this package: a kind and its full text, formatted in place (no allocation).
class Error {
 public:
  Error() = default;
  ErrorKind kind() const { return kind_; }
  explicit operator bool() const { return kind_ != ErrorKind::kNone; }
  std::string_view String() const { return std::string_view(text_, len_); }

  static Error Make(ErrorKind kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
  // "fragmentation processing error: " + cause.
  Error WrapProcessing() const;

 private:
  ErrorKind kind_ = ErrorKind::kNone;
  uint8_t len_ = 0;
  char text_[200] = {};
};

// The texts of the causes.
std::string_view ErrorKindText(ErrorKind k);

class Fragmentation {
 public:
  struct Result {
    stack::PacketBuffer* pkt = nullptr;  // the reassembled packet; one reference for the caller
    uint8_t proto = 0;                   // the protocol given with the offset-0 fragment
    bool done = false;
    Error err;
  };

  // `clock` and `handler` must outlive the table (the handler may be null).
  Fragmentation(uint16_t block_size, int high_limit, int low_limit, Duration timeout, Clock* clock,
                TimeoutHandler* handler);
  ~Fragmentation();
  Fragmentation(const Fragmentation&) = delete;
  Fragmentation& operator=(const Fragmentation&) = delete;

  Result Process(const FragmentID& id, uint16_t first, uint16_t last, bool more, uint8_t proto,
                 stack::PacketBuffer* pkt);
  void Release();

  int MemSizeForTesting() const;
  size_t ReassemblerCountForTesting() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace pkg::tcpip::network::internal::fragmentation

#endif  // TAMS_PKG_TCPIP_NETWORK_INTERNAL_FRAGMENTATION_FRAGMENTATION_H_
