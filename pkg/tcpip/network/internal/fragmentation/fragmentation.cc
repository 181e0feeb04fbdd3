/*
 * Rebuilds packets from fragments that may arrive in any order. Process checks the fragment's
 * range, finds or creates its Reassembler under the table lock, stores the fragment under the
 * reassembler's own lock, then takes the table lock again to charge the memory. Where both locks
 * are held, the table's is taken first, so the storing step must not reach for it. Completion,
 * error, timeout, memory pressure and Release all remove a reassembler through State::release,
 * which drops its packet references and takes its charge back.
 */
#include "pkg/tcpip/network/internal/fragmentation/fragmentation.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "pkg/fatal/fatal.h"
#include "pkg/ilist/list.h"
#include "pkg/log/log.h"
#include "pkg/sync/mutex.h"

namespace pkg::tcpip::network::internal::fragmentation {

using stack::PacketBuffer;

// The texts are string literals and so end in a zero byte. Callers rely on that when they pass
// data() to a %s format.
std::string_view ErrorKindText(ErrorKind k) {
  switch (k) {
    case ErrorKind::kNone:
      return "";
    case ErrorKind::kInvalidArgs:
      return "invalid args";
    case ErrorKind::kFragmentOverlap:
      return "overlapping fragments";
    case ErrorKind::kFragmentConflict:
      return "conflicting fragments";
    case ErrorKind::kReleased:
      return "Release() called before fragmentation processing could finish";
  }
  return "";
}

Error Error::Make(ErrorKind kind, const char* format, ...) {
  Error e;
  e.kind_ = kind;
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(e.text_, sizeof(e.text_), format, ap);
  va_end(ap);
  // vsnprintf returns the length the full text would have had, or a negative value on failure. The
  // clamp turns this into the length really stored: a cut text counts as sizeof - 1 and a failure
  // as 0.
  e.len_ = static_cast<uint8_t>(std::clamp<int>(n, 0, sizeof(e.text_) - 1));
  return e;
}

// Keeps the kind, so callers can still tell overlap from conflict after the prefix has been added.
Error Error::WrapProcessing() const {
  return Make(kind_, "fragmentation processing error: %.*s", static_cast<int>(len_), text_);
}

namespace {

struct FragmentIDHash {
  size_t operator()(const FragmentID& id) const {
    size_t h = HashAddress(id.Source);
    h ^= HashAddress(id.Destination) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    // The ID is shifted by 8 to leave room for the protocol byte: ID 1 with protocol 17 gives
    // 0x111.
    h ^= (static_cast<size_t>(id.ID) << 8 | id.Protocol) * 0x9e3779b97f4a7c15ULL;
    return h;
  }
};

// A byte range of the packet, inclusive at both ends, which is either still missing or held by one
// stored fragment. Ranges in a reassembler do not overlap. The final flag marks the range that
// reaches the packet's end.
struct Hole {
  uint16_t first = 0;
  uint16_t last = 0;
  bool filled = false;
  bool final = false;
  PacketBuffer* pkt = nullptr;  // one reference when filled
};

// What storing a fragment led to. The consumed size is handed back because the accounting needs
// the table lock, which process does not hold.
struct ProcessOutcome {
  PacketBuffer* pkt = nullptr;
  uint8_t proto = 0;
  bool done = false;
  int consumed = 0;
  Error err;
};

}  // namespace

// One fragmented packet in progress.
struct Reassembler : ilist::Entry<Reassembler> {
  Reassembler(const FragmentID& i, MonotonicTime now, const sync::Mutex* table)
      : id(i), created_at(now), table_mu(table) {
    // The total length is unknown at first, so one open range covers every possible offset. A
    // fragment 0-1479 with more to come splits it into a filled 0-1479 and an open 1480-65535. A
    // last fragment 1480-1999 then fills that without leaving a rest, and the packet is complete.
    holes.push_back(Hole{0, 0xffff, false, true, nullptr});
  }

  // Constant after construction.
  const FragmentID id;
  const MonotonicTime created_at;
  const sync::Mutex* const table_mu;  // the lock of the table that holds this reassembler

  // The table's functions hold its lock; the analysis cannot tell that the table at hand is this
  // reassembler's: checked here before they touch its accounting.
  void OwnedBy(const sync::Mutex& table) const TAMS_REQUIRES(table)
      TAMS_ASSERT_CAPABILITY(table_mu) {
    // The lock annotations rest on this check: with another table's lock, the counters would be
    // changed unguarded.
    if (table_mu != &table) Fatal("fragment reassembler of another table");
  }

  // The table's accounting.
  int mem_size TAMS_GUARDED_BY(table_mu) = 0;
  bool released TAMS_GUARDED_BY(table_mu) = false;

  sync::Mutex mu;
  std::vector<Hole> holes TAMS_GUARDED_BY(mu);
  size_t filled TAMS_GUARDED_BY(mu) = 0;
  // Completed or released: accepts nothing more. Set under mu when the packet is completed, so
  // that a duplicate racing the completion cannot build the packet a second time.
  bool done TAMS_GUARDED_BY(mu) = false;
  uint8_t proto TAMS_GUARDED_BY(mu) = 0;
  PacketBuffer* pkt TAMS_GUARDED_BY(mu) = nullptr;  // the offset-0 fragment, one reference

  ProcessOutcome process(uint16_t first, uint16_t last, bool more, uint8_t p, PacketBuffer* frag);
};

// Fits one fragment into the list of ranges and, when no gap is left, builds the packet. An empty
// outcome without error means that the fragment was stored, was a duplicate or came too late. The
// caller must hold a reference to the reassembler, but not the table lock.
ProcessOutcome Reassembler::process(uint16_t first, uint16_t last, bool more, uint8_t p,
                                    PacketBuffer* frag) {
  ProcessOutcome out;
  mu.Lock();
  if (done) {
    mu.Unlock();
    return out;
  }
  bool found = false;
  for (size_t i = 0; i < holes.size(); i++) {
    // A copy, because the push_back calls below may move the vector's storage.
    Hole h = holes[i];
    if (last < h.first || h.last < first) continue;
    // The fragment touches this range but does not fit inside it. With 0-799 stored, a fragment
    // 400-1199 ends here.
    if (first < h.first || h.last < last) {
      mu.Unlock();
      out.err = Error::Make(ErrorKind::kFragmentOverlap, "%s",
                            ErrorKindText(ErrorKind::kFragmentOverlap).data());
      return out;
    }
    // A last fragment must fall in the range that reaches the end, and if that is already filled,
    // both must end at the same byte. Otherwise the fragments disagree about the packet's length.
    if (!more && (!h.final || (h.filled && h.last != last))) {
      mu.Unlock();
      out.err = Error::Make(ErrorKind::kFragmentConflict, "%s",
                            ErrorKindText(ErrorKind::kFragmentConflict).data());
      return out;
    }
    found = true;
    // The payload is not compared with the stored one, and consumed stays 0, so a duplicate costs
    // nothing.
    if (h.filled) continue;  // a duplicate, or wholly inside a stored fragment
    if (first > h.first)
      holes.push_back(Hole{h.first, static_cast<uint16_t>(first - 1), false, false, nullptr});
    bool final = h.final;
    // Bytes are still missing behind this fragment, so the new open range takes over the final
    // flag. Without more, the packet ends at last and no range is added.
    if (last < h.last && more) {
      holes.push_back(Hole{static_cast<uint16_t>(last + 1), h.last, false, h.final, nullptr});
      final = false;
    }
    out.consumed = frag->MemSize();
    holes[i] = Hole{first, last, true, final, frag->IncRef()};
    filled++;
    // The protocol is taken from the fragment at offset 0, whichever arrives first. The extra
    // reference is separate from the one in the range and is what a timeout handler receives.
    if (first == 0) {
      if (pkt != nullptr) pkt->DecRef();
      pkt = frag->IncRef();
      proto = p;
    }
    break;
  }
  // No range covers these offsets, which happens once the last fragment is known and this one lies
  // beyond it.
  if (!found) {
    mu.Unlock();
    out.err = Error::Make(ErrorKind::kFragmentConflict, "%s",
                          ErrorKindText(ErrorKind::kFragmentConflict).data());
    return out;
  }
  // Each filled range was counted once, so equal numbers mean that no gap remains.
  if (filled < holes.size()) {
    mu.Unlock();
    return out;
  }
  // Ranges are listed in the order they were split, but merging needs them by offset.
  std::sort(holes.begin(), holes.end(),
            [](const Hole& a, const Hole& b) { return a.first < b.first; });
  // Merging goes into a clone. The stored fragments keep their references until State::release
  // drops them, and the clone passes to the caller of Process.
  PacketBuffer* res = holes[0].pkt->Clone();
  for (size_t i = 1; i < holes.size(); i++) stack::MergeFragment(res, holes[i].pkt);
  done = true;
  out.pkt = res;
  out.proto = proto;
  out.done = true;
  mu.Unlock();
  return out;
}

// The table itself, held apart from Fragmentation so that the timer callback can refer to it
// weakly and find out whether it still exists.
struct Fragmentation::State : std::enable_shared_from_this<Fragmentation::State> {
  State(uint16_t bs, int high, int low, Duration to, Clock* c, TimeoutHandler* h)
      : block_size(bs), high_limit(high), low_limit(low), timeout(to), clock(c), handler(h) {}

  // Constant after construction.
  const uint16_t block_size;
  const int high_limit;
  const int low_limit;
  const Duration timeout;
  Clock* const clock;
  TimeoutHandler* const handler;

  mutable sync::Mutex mu;
  bool table_released TAMS_GUARDED_BY(mu) = false;
  // The map owns the reassemblers, while r_list links the same objects by age without owning them.
  // An entry must leave both together.
  std::unordered_map<FragmentID, std::shared_ptr<Reassembler>, FragmentIDHash> reassemblers
      TAMS_GUARDED_BY(mu);
  ilist::List<Reassembler> r_list TAMS_GUARDED_BY(mu);  // newest at the front
  int mem_size TAMS_GUARDED_BY(mu) = 0;
  std::shared_ptr<Timer> release_timer TAMS_GUARDED_BY(mu);

  void release(Reassembler* r, bool timed_out) TAMS_REQUIRES(mu);
  void releaseReassemblersLocked() TAMS_REQUIRES(mu);
  void scheduleLocked(Duration d) TAMS_REQUIRES(mu);
};

// Takes a reassembler out of the table and gives back its memory and references. A second call
// returns early, so threads that both decide to release the same one do no harm to the counters.
void Fragmentation::State::release(Reassembler* r, bool timed_out) {
  r->OwnedBy(mu);
  r->mu.Lock();
  const bool was = r->released;
  r->released = true;
  // Makes a thread that already holds this reassembler, but has not yet stored its fragment, leave
  // it alone in process.
  r->done = true;
  std::vector<Hole> holes;
  holes.swap(r->holes);
  PacketBuffer* first = r->pkt;
  r->pkt = nullptr;
  r->mu.Unlock();
  if (was) return;
  // Keep the reassembler alive until its references are dropped.
  std::shared_ptr<Reassembler> keep;
  auto it = reassemblers.find(r->id);
  if (it != reassemblers.end() && it->second.get() == r) {
    keep = std::move(it->second);
    reassemblers.erase(it);
  }
  r_list.Remove(r);
  mem_size -= r->mem_size;
  if (mem_size < 0) {
    log::Warningf("memory counter < 0 (%d), this is an accounting bug that requires investigation",
                  mem_size);
    mem_size = 0;
  }
  // The handler runs with the table lock held and must not call back into this table. It gets null
  // if the offset-0 fragment never came, and its packet stays referenced until the next line.
  if (timed_out && handler != nullptr) handler->OnReassemblyTimeout(first);
  if (first != nullptr) first->DecRef();
  for (Hole& h : holes) {
    if (h.filled && h.pkt != nullptr) h.pkt->DecRef();
  }
}

void Fragmentation::State::scheduleLocked(Duration d) {
  if (release_timer) {
    release_timer->Reset(d);
    return;
  }
  // A strong reference would let a pending timer keep the table alive after its owner is gone.
  std::weak_ptr<State> weak = weak_from_this();
  release_timer = clock->AfterFunc(d, [weak] {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    s->mu.Lock();
    if (!s->table_released) s->releaseReassemblersLocked();
    s->mu.Unlock();
  });
}

// Releases what has reached the timeout, working from the back of the list, where the oldest are,
// and stops at the first that is still young enough. With a timeout of 30 s and the oldest at 20
// s, the timer is set for another 10 s.
void Fragmentation::State::releaseReassemblersLocked() {
  const MonotonicTime now = clock->NowMonotonic();
  while (Reassembler* r = r_list.Back()) {
    const Duration age = now.Sub(r->created_at);
    if (age < timeout) {
      scheduleLocked(timeout - age);
      return;
    }
    release(r, /*timed_out=*/true);
  }
}

Fragmentation::Fragmentation(uint16_t block_size, int high_limit, int low_limit, Duration timeout,
                             Clock* clock, TimeoutHandler* handler)
    : s_(std::make_shared<State>(block_size, high_limit, low_limit, timeout, clock, handler)) {}

Fragmentation::~Fragmentation() { Release(); }

// Returns a finished packet, an error or neither. An error found while storing discards the whole
// reassembler with its earlier fragments, whereas a failed argument check leaves the table
// untouched.
Fragmentation::Result Fragmentation::Process(const FragmentID& id, uint16_t first, uint16_t last,
                                             bool more, uint8_t proto, PacketBuffer* pkt) {
  Result res;
  State& s = *s_;
  if (first > last) {
    res.err = Error::Make(ErrorKind::kInvalidArgs, "first=%d is greater than last=%d: %s", first,
                          last, ErrorKindText(ErrorKind::kInvalidArgs).data());
    return res;
  }
  // With a block size of 8, an offset of 1480 passes and 1484 is refused.
  if (first % s.block_size != 0) {
    res.err =
        Error::Make(ErrorKind::kInvalidArgs, "first=%d is not a multiple of block size=%d: %s",
                    first, s.block_size, ErrorKindText(ErrorKind::kInvalidArgs).data());
    return res;
  }
  const uint16_t frag_size = static_cast<uint16_t>(last - first + 1);
  // The last fragment is exempt, as a packet may end at any byte.
  if (more && frag_size % s.block_size != 0) {
    res.err = Error::Make(
        ErrorKind::kInvalidArgs,
        "fragment size=%d bytes is not a multiple of block size=%d on non-final fragment: %s",
        frag_size, s.block_size, ErrorKindText(ErrorKind::kInvalidArgs).data());
    return res;
  }
  const int data_size = pkt->Data().Size();
  if (data_size != frag_size) {
    res.err = Error::Make(ErrorKind::kInvalidArgs,
                          "got fragment size=%d bytes not equal to the expected fragment size=%d "
                          "bytes (first=%d last=%d): %s",
                          data_size, frag_size, first, last,
                          ErrorKindText(ErrorKind::kInvalidArgs).data());
    return res;
  }

  // This reference keeps the reassembler alive while the table is unlocked, when another thread
  // may release it.
  std::shared_ptr<Reassembler> r;
  s.mu.Lock();
  if (s.table_released) {
    s.mu.Unlock();
    res.err = Error::Make(ErrorKind::kReleased, "%s", ErrorKindText(ErrorKind::kReleased).data());
    return res;
  }
  auto it = s.reassemblers.find(id);
  if (it != s.reassemblers.end()) {
    r = it->second;
  } else {
    r = std::make_shared<Reassembler>(id, s.clock->NowMonotonic(), &s.mu);
    s.reassemblers.emplace(id, r);
    const bool was_empty = s.r_list.Empty();
    s.r_list.PushFront(r.get());
    // A first entry has to arm the timer. Later ones are younger, so the timer that serves the
    // oldest is enough, and its callback sets the next wait.
    if (was_empty) s.releaseReassemblersLocked();
  }
  s.mu.Unlock();

  ProcessOutcome out = r->process(first, last, more, proto, pkt);

  s.mu.Lock();
  if (out.err) {
    s.release(r.get(), /*timed_out=*/false);
    s.mu.Unlock();
    res.err = out.err.WrapProcessing();
    return res;
  }
  // A reassembler released while this fragment was being stored has already dropped the
  // fragment's reference, so the fragment is not charged.
  r->OwnedBy(s.mu);
  if (!r->released) {
    r->mem_size += out.consumed;
    s.mem_size += out.consumed;
  }
  // Done after the charge above, so that release subtracts the last fragment too.
  if (out.done) s.release(r.get(), /*timed_out=*/false);
  // Eviction begins above the high limit and goes on down to the low one, so that it does not run
  // for every fragment. With limits of 100 and 70 and three reassemblers of 40 each, 120 exceeds
  // 100; dropping the oldest leaves 80, dropping the next leaves 40. The one just fed may be among
  // them.
  if (s.mem_size > s.high_limit) {
    while (s.mem_size > s.low_limit) {
      Reassembler* oldest = s.r_list.Back();
      if (oldest == nullptr) break;
      s.release(oldest, /*timed_out=*/false);
    }
  }
  s.mu.Unlock();
  res.pkt = out.pkt;
  res.proto = out.proto;
  res.done = out.done;
  return res;
}

// Empties the table for good: later calls to Process get kReleased. It may run twice, as the
// destructor calls it again after an explicit call and then finds the list empty.
void Fragmentation::Release() {
  State& s = *s_;
  s.mu.Lock();
  s.table_released = true;
  while (Reassembler* r = s.r_list.Back()) s.release(r, /*timed_out=*/false);
  s.reassemblers.clear();
  // A callback that has already started may be waiting for the lock; it then sees table_released
  // and does nothing.
  if (s.release_timer) (void)s.release_timer->Stop();
  s.mu.Unlock();
}

int Fragmentation::MemSizeForTesting() const {
  s_->mu.Lock();
  const int n = s_->mem_size;
  s_->mu.Unlock();
  return n;
}

size_t Fragmentation::ReassemblerCountForTesting() const {
  s_->mu.Lock();
  const size_t n = s_->reassemblers.size();
  s_->mu.Unlock();
  return n;
}

}  // namespace pkg::tcpip::network::internal::fragmentation
