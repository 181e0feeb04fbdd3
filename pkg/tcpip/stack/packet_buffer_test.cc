/*
 * Builds packets whose payload bytes count upward, runs header pushes, consumes, trims, clones and
 * merges on them, and checks sizes, offsets and bytes. Outgoing packets reserve room and push
 * headers in front of the payload; received ones start as plain payload and have headers consumed
 * from its front. A new packet carries one reference, which the test drops with DecRef or hands to
 * a list or holder, while views returned as pointers need a Release. Misuse is checked with death
 * tests, whose statements run in a child process and so leave the parent's packets as they were.
 */
#include "pkg/tcpip/stack/packet_buffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>
#include <thread>
#include <vector>

namespace pkg::tcpip::stack {
namespace {

using buffer::Buffer;
using buffer::View;

// Values wrap at 256, so the byte at offset k is (start + k) mod 256. For small offsets a byte
// therefore names its own position: reading 14 proves that a slice begins 14 bytes into the
// payload.
std::vector<uint8_t> Seq(size_t n, int start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), static_cast<uint8_t>(start));
  return v;
}

// Uses up the caller's view: the bytes are copied out before Release, after which the view must
// not be touched.
std::vector<uint8_t> ViewBytes(View* v) {
  std::vector<uint8_t> out = v->ToSlice();
  v->Release();
  return out;
}

TEST(PacketBufferTest, PushThreeHeaders) {
  PacketBuffer* pk =
      NewPacketBuffer({.ReserveHeaderBytes = 54, .Payload = Buffer::MakeWithData(Seq(100))});
  EXPECT_EQ(pk->Size(), 100);
  EXPECT_EQ(pk->AvailableHeaderBytes(), 54);
  // Pushes go from the innermost header outward, since each one lands directly in front of what is
  // already there. The three take 20 + 20 + 14 = 54 bytes, exactly the reservation.
  auto t = pk->TransportHeader().Push(20);
  std::fill(t.begin(), t.end(), 'T');
  auto n = pk->NetworkHeader().Push(20);
  std::fill(n.begin(), n.end(), 'N');
  auto l = pk->LinkHeader().Push(14);
  std::fill(l.begin(), l.end(), 'L');
  EXPECT_EQ(pk->Size(), 154);
  EXPECT_EQ(pk->AvailableHeaderBytes(), 0);
  EXPECT_EQ(pk->HeaderSize(), 54);
  // Pushed headers are reported as (offset, length) with the offset counted back from the
  // payload's start: -20, then -20 - 20 = -40, then -40 - 14 = -54.
  EXPECT_EQ(pk->HeaderInfoForTesting(transportHeader), std::make_pair(-20, 20));
  EXPECT_EQ(pk->HeaderInfoForTesting(networkHeader), std::make_pair(-40, 20));
  EXPECT_EQ(pk->HeaderInfoForTesting(linkHeader), std::make_pair(-54, 14));
  std::vector<uint8_t> want(14, 'L');
  want.insert(want.end(), 20, 'N');
  want.insert(want.end(), 20, 'T');
  auto payload = Seq(100);
  want.insert(want.end(), payload.begin(), payload.end());
  EXPECT_EQ(ViewBytes(pk->ToView()), want);
  EXPECT_EQ(pk->ToBuffer().Flatten(), want);
  EXPECT_EQ(pk->Data().Size(), 100);
  pk->DecRef();
}

// A 1514-byte frame splits into 14 + 20 + 20 bytes of headers and 1460 of payload. Consumed
// headers get offsets from the front of the frame, 0, 14 and 34, unlike the negative ones of
// pushed headers.
TEST(PacketBufferTest, ConsumeReceivedFrame) {
  PacketBuffer* pk = NewPacketBuffer({.Payload = Buffer::MakeWithData(Seq(1514))});
  EXPECT_TRUE(pk->LinkHeader().Consume(14).second);
  EXPECT_TRUE(pk->NetworkHeader().Consume(20).second);
  EXPECT_TRUE(pk->TransportHeader().Consume(20).second);
  EXPECT_EQ(pk->HeaderInfoForTesting(linkHeader).first, 0);
  EXPECT_EQ(pk->HeaderInfoForTesting(networkHeader).first, 14);
  EXPECT_EQ(pk->HeaderInfoForTesting(transportHeader).first, 34);
  EXPECT_EQ(pk->Data().Size(), 1460);
  EXPECT_EQ(pk->NetworkHeader().Slice()[0], 14);
  // The result starts at the named header itself, not behind it: 1514 - 14 = 1500 bytes here, and
  // 1514 - 34 = 1480 from the transport header below.
  View* since = pk->PayloadSince(pk->NetworkHeader());
  EXPECT_EQ(since->Size(), 1500);
  EXPECT_EQ(since->AsSlice()[0], 14);
  since->Release();
  EXPECT_EQ(pk->BufferSince(pk->TransportHeader()).Size(), 1480);
  pk->DecRef();
}

TEST(PacketBufferTest, ShortConsumeChangesNothing) {
  PacketBuffer* pk = NewPacketBuffer({.Payload = Buffer::MakeWithData(Seq(20))});
  // One byte more than the packet holds must fail without recording a header. Otherwise the
  // consume of 20 below would count as a second one for the same type, which is fatal.
  EXPECT_FALSE(pk->NetworkHeader().Consume(21).second);
  EXPECT_EQ(pk->HeaderSize(), 0);
  EXPECT_EQ(pk->HeaderInfoForTesting(networkHeader).second, 0);
  EXPECT_FALSE(pk->Data().PullUp(21).second);
  EXPECT_TRUE(pk->NetworkHeader().Consume(20).second);
  pk->DecRef();
}

TEST(PacketBufferDeathTest, MisuseIsFatal) {
  PacketBuffer* pk = NewPacketBuffer({.ReserveHeaderBytes = 30});
  pk->TransportHeader().Push(10);
  EXPECT_DEATH(pk->TransportHeader().Push(1),
               "push\\(transportHeader, 1\\) called after previous push");
  // With 10 of 30 bytes pushed, 20 remain, so 21 is the smallest push that overflows.
  EXPECT_DEATH(pk->NetworkHeader().Push(21),
               "push\\(networkHeader, 21\\) overflows; pushed=10 reserved=30");
  EXPECT_DEATH(pk->ReserveHeaderBytes(4),
               "ReserveHeaderBytes\\(...\\) called on packet with reserved=30, want reserved=0");
  EXPECT_DEATH(pk->Data().CapLength(-1), "length < 0");
  pk->NetworkHeader().Push(20);  // exactly the remaining room
  EXPECT_EQ(pk->AvailableHeaderBytes(), 0);
  PacketBuffer* in = NewPacketBuffer({.Payload = Buffer::MakeWithData(Seq(40))});
  in->LinkHeader().Consume(14);
  EXPECT_DEATH(in->LinkHeader().Consume(1), "consume must not be called twice: type linkHeader");
  in->DecRef();
  pk->DecRef();
}

TEST(PacketBufferDeathTest, ReleaseRunsOnReleaseOnceAndSecondDecRefIsFatal) {
  if (!TAMS_POOLS) GTEST_SKIP() << "without pools a released record is freed memory";
  // The packet is created inside the statement as well, so both drops happen in the child process
  // and the parent never holds the released record.
  EXPECT_DEATH(
      {
        PacketBuffer* pk = NewPacketBuffer({});
        pk->DecRef();
        pk->DecRef();
      },
      "Decrementing non-positive ref count 0x[0-9a-f]+, owned by stack.PacketBuffer");
}

TEST(PacketBufferTest, OnReleaseRunsOnceBeforeBytesGo) {
  int runs = 0;
  // Declared before the packet is made because the callback captures this variable by reference
  // and reads it only at release, when it already points to the packet.
  PacketBuffer* pk = nullptr;
  pk = NewPacketBuffer({.Payload = Buffer::MakeWithData(Seq(10)), .OnRelease = [&] {
                          runs++;
                          EXPECT_EQ(pk->Data().Size(), 10);  // bytes still there
                        }});
  // The clone has a reference count of its own, so the source's last reference is the one dropped
  // after the check that runs is still 0.
  PacketBuffer* c = pk->Clone();
  pk->IncRef();
  pk->DecRef();
  c->DecRef();  // dropping a clone does not run the source's OnRelease
  EXPECT_EQ(runs, 0);
  pk->DecRef();
  EXPECT_EQ(runs, 1);
}

TEST(PacketBufferTest, TrimFrontPastPayloadKeepsHeaders) {
  PacketBuffer* pk = NewPacketBuffer({.Payload = Buffer::MakeWithData(Seq(60))});
  pk->LinkHeader().Consume(14);
  pk->NetworkHeader().Consume(20);
  // Only 60 - 14 - 20 = 26 payload bytes are left, so a trim of 1000 stops there and the 34 header
  // bytes stay readable.
  pk->Data().TrimFront(1000);
  EXPECT_EQ(pk->Data().Size(), 0);
  EXPECT_EQ(pk->Size(), 34);
  EXPECT_EQ(pk->NetworkHeader().Slice()[0], 14);
  pk->DecRef();
}

class VecSink : public io::Writer {
 public:
  io::IoResult Write(std::span<const uint8_t> src) override {
    got.insert(got.end(), src.begin(), src.end());
    return {src.size(), io::IoError::kNone};
  }
  std::vector<uint8_t> got;
};

// Keeps the views it is given and owes each one a Release, paid in the destructor. The span
// overload reports an error and takes nothing, so a read of 60 bytes can succeed only through
// WriteView.
class TakeViews : public buffer::ViewWriter {
 public:
  io::IoResult Write(std::span<const uint8_t>) override { return {0, io::IoError::kOther}; }
  io::IoResult WriteView(View* v) override {
    const size_t n = static_cast<size_t>(v->Size());
    views.push_back(v);
    return {n, io::IoError::kNone};
  }
  ~TakeViews() override {
    for (View* v : views) v->Release();
  }
  std::vector<View*> views;
};

TEST(PacketBufferTest, ReadToPeekAndContinue) {
  Buffer payload = Buffer::MakeWithData(Seq(30));
  PacketBuffer* pk = NewPacketBuffer({.Payload = std::move(payload)});
  // Continues the count at 30, so that the two pieces together read as Seq(60).
  pk->Data().AppendView(buffer::NewViewWithData(Seq(30, 30)));
  VecSink peek;
  EXPECT_EQ(pk->Data().ReadTo(peek, true).n, 60u);
  EXPECT_EQ(peek.got, Seq(60));
  EXPECT_EQ(pk->Data().Size(), 60);

  TakeViews views;
  EXPECT_EQ(pk->Data().ReadTo(views, false).n, 60u);
  // The split of the 60 bytes into views is left open; only their total is fixed. The views
  // outlive the packet here, being released when the sink goes out of scope after DecRef.
  EXPECT_GE(views.views.size(), 1u);
  EXPECT_EQ(pk->Data().Size(), 0);
  pk->DecRef();
}

TEST(PacketBufferTest, ClonesAndInbound) {
  PacketBuffer* pk =
      NewPacketBuffer({.ReserveHeaderBytes = 64, .Payload = Buffer::MakeWithData(Seq(100))});
  pk->TransportHeader().Push(20);
  pk->NetworkHeader().Push(20);
  pk->LinkHeader().Push(14);
  pk->EgressRoute.NetProto = 0x800;
  pk->NetworkProtocolNumber = 0x800;
  pk->Hash = 7;
  // A clone keeps the pushed headers, the protocol number and the hash, but starts with an empty
  // egress route.
  PacketBuffer* c = pk->Clone();
  EXPECT_EQ(c->EgressRoute.NetProto, 0u);
  EXPECT_EQ(c->NetworkProtocolNumber, 0x800u);
  EXPECT_EQ(c->Hash, 7u);
  EXPECT_EQ(c->HeaderSize(), 54);
  // The inbound clone looks like a frame just received: all 54 + 100 = 154 bytes are payload, no
  // header is set and the protocol number is cleared. Its reservation is the room left unused, 64
  // - 54 = 10.
  PacketBuffer* in = pk->CloneToInbound();
  EXPECT_EQ(in->ReservedHeaderBytes(), 10);
  EXPECT_EQ(in->Data().Size(), 154);
  EXPECT_EQ(in->HeaderSize(), 0);
  EXPECT_EQ(in->NetworkProtocolNumber, 0u);
  in->DecRef();
  c->DecRef();
  pk->DecRef();
}

TEST(PacketBufferTest, PushIntoCloneLeavesSourceBytes) {
  PacketBuffer* pk =
      NewPacketBuffer({.ReserveHeaderBytes = 40, .Payload = Buffer::MakeWithData(Seq(10))});
  auto t = pk->TransportHeader().Push(8);
  std::fill(t.begin(), t.end(), 'A');
  PacketBuffer* c = pk->Clone();
  // Both packets have 32 free bytes in front of the same 8-byte header, so the two pushes claim
  // the same position. If they wrote to common storage, the later 'Y' would replace the source's
  // 'X'.
  auto n1 = pk->NetworkHeader().Push(20);
  std::fill(n1.begin(), n1.end(), 'X');
  auto n2 = c->NetworkHeader().Push(20);
  std::fill(n2.begin(), n2.end(), 'Y');
  EXPECT_EQ(pk->NetworkHeader().Slice()[0], 'X');
  EXPECT_EQ(c->NetworkHeader().Slice()[0], 'Y');
  EXPECT_EQ(c->TransportHeader().Slice()[0], 'A');
  c->DecRef();
  pk->DecRef();
}

TEST(PacketBufferTest, DeepCopyForForwarding) {
  PacketBuffer* pk = NewPacketBuffer({.Payload = Buffer::MakeWithData(Seq(100))});
  pk->LinkHeader().Consume(14);
  pk->NetworkHeader().Consume(20);
  pk->TransportHeader().Consume(8);
  pk->NetworkProtocolNumber = 0x86dd;
  // The link header is left behind: the copy has 20 + 8 = 28 header bytes and 100 - 42 = 58 of
  // payload, with 16 fresh bytes reserved in front. Its storage is unshared, so changing the
  // copy's headers cannot alter the original.
  PacketBuffer* f = pk->DeepCopyForForwarding(16);
  EXPECT_TRUE(f->NetworkPacketInfo.IsForwardedPacket);
  EXPECT_EQ(f->ReservedHeaderBytes(), 16);
  EXPECT_EQ(f->HeaderSize(), 28);
  EXPECT_EQ(f->NetworkHeader().Slice()[0], 14);
  EXPECT_EQ(f->Data().Size(), 58);
  EXPECT_EQ(f->NetworkProtocolNumber, 0x86ddu);
  EXPECT_FALSE(f->BufForTesting().Front()->Shared());
  f->DecRef();
  pk->DecRef();
}

TEST(PacketBufferTest, RangesAndMerge) {
  PacketBuffer* pk = NewPacketBuffer({.Payload = Buffer::MakeWithData(Seq(50))});
  pk->NetworkHeader().Consume(10);
  Range r = pk->Data().AsRange();
  EXPECT_EQ(r.Size(), 40);
  // Ranges clamp instead of failing: a start beyond the 40 bytes gives an empty range, and a cap
  // above the size changes nothing.
  EXPECT_EQ(r.SubRange(41).Size(), 0);
  EXPECT_EQ(r.Capped(100).Size(), 40);
  // Offsets count from the payload, behind the 10 consumed bytes, so the range begins with value
  // 10 + 5 = 15 and holds 15, 16 and 17.
  EXPECT_EQ(r.SubRange(5).Capped(3).ToSlice(), Seq(3, 15));
  // An empty range yields no view at all, so callers must check for null before using or releasing
  // the result.
  EXPECT_EQ(r.SubRange(40).ToView(), nullptr);

  PacketBuffer* other = NewPacketBuffer({.Payload = Buffer::MakeWithData(Seq(30, 100))});
  other->NetworkHeader().Consume(10);
  // Only the payload behind the other packet's header is joined: 40 + 20 = 60. The other packet
  // ends up with an empty buffer but still has its own reference to drop.
  MergeFragment(pk, other);
  EXPECT_EQ(pk->Data().Size(), 60);
  EXPECT_EQ(other->BufForTesting().Size(), 0);
  Buffer src = Buffer::MakeWithData(Seq(10, 200));
  EXPECT_EQ(pk->Data().ReadFrom(&src, 4), 4);
  EXPECT_EQ(src.Size(), 6);
  EXPECT_EQ(pk->Data().Size(), 64);
  pk->Data().CapLength(5);
  EXPECT_EQ(pk->Data().Size(), 5);
  other->DecRef();
  pk->DecRef();
}

TEST(PacketBufferTest, NetworkView) {
  std::vector<uint8_t> b(28);
  // Version 4 with a header length of 5 words, that is the 20 bytes consumed below; the byte at
  // offset 8 is the TTL.
  b[0] = 0x45;
  b[8] = 64;
  PacketBuffer* pk = NewPacketBuffer({.Payload = Buffer::MakeWithData(b)});
  pk->NetworkHeader().Consume(20);
  pk->NetworkProtocolNumber = 0x800;
  header::Network net = pk->Network();
  EXPECT_TRUE(net.IsIPv4());
  // The header object writes through to the packet's bytes, which is why a second call to Network
  // sees the new address.
  net.SetDestinationAddress(AddrFrom4({192, 0, 2, 9}));
  EXPECT_EQ(pk->Network().DestinationAddress().String(), "192.0.2.9");
  // Network picks the header format by this field, not by the bytes, so changing it alone is
  // fatal. The message prints 0x806 in decimal, 2054.
  pk->NetworkProtocolNumber = 0x806;
  EXPECT_DEATH(pk->Network(), "unknown network protocol number 2054");
  pk->DecRef();
}

// Holders on several threads take and drop references and clones of one packet while each
// pushes its own headers into its clone (run under TSan).
TEST(PacketBufferTest, ReferencesAndClonesAcrossThreads) {
  // A plain int is enough: the main thread keeps its own reference until after the joins, so the
  // callback runs on that thread alone.
  int released = 0;
  PacketBuffer* pk = NewPacketBuffer({.ReserveHeaderBytes = 40,
                                      .Payload = Buffer::MakeWithData(Seq(200)),
                                      .OnRelease = [&] { released++; }});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    // Taken before the thread starts, so each thread owns a reference from its first instruction
    // and drops it as its last step.
    pk->IncRef();
    threads.emplace_back([pk, t] {
      for (int i = 0; i < 2000; i++) {
        PacketBuffer* c = pk->Clone();
        auto h = c->TransportHeader().Push(20);
        std::fill(h.begin(), h.end(), static_cast<uint8_t>(t));
        // Checks the last byte of the 20-byte header: a value other than this thread's number
        // would mean that another clone's push reached the same storage.
        if (c->TransportHeader().Slice()[19] != t || c->Data().Size() != 200) std::abort();
        c->DecRef();
        if (pk->TryIncRef()) pk->DecRef();
      }
      pk->DecRef();
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(released, 0);
  EXPECT_EQ(pk->ReadRefs(), 1);
  // The pushes went into clones, so the source still has no header.
  EXPECT_EQ(pk->HeaderSize(), 0);
  pk->DecRef();
  EXPECT_EQ(released, 1);
}

TEST(PacketBufferTest, HeaderTypeText) {
  EXPECT_EQ(HeaderTypeString(networkHeader), "networkHeader");
  EXPECT_EQ(HeaderTypeString(4), "headerType(4)");
}

TEST(PacketBufferTest, ListsDropTheirReferences) {
  PacketBuffer* a = NewPacketBuffer({});
  // PushBack takes over a reference, so the extra one is for the list and the first stays with the
  // test. The second packet's only reference goes to the list, and Reset releases that packet.
  a->IncRef();
  PacketBufferList list;
  list.PushBack(a);
  list.PushBack(NewPacketBuffer({}));
  EXPECT_EQ(list.Len(), 2);
  list.Reset();
  EXPECT_EQ(list.Len(), 0);
  EXPECT_EQ(a->ReadRefs(), 1);
  a->DecRef();
}

TEST(PacketRefTest, HoldsExactlyOneReference) {
  int released = 0;
  PacketBuffer* pk = NewPacketBuffer({.OnRelease = [&] { released++; }});
  {
    // Adopt takes over a reference that already exists and leaves the count at 1, whereas Share
    // adds one, giving 2. Moves pass the reference on without changing the count.
    PacketRef adopted = PacketRef::Adopt(pk);  // the creator's reference
    EXPECT_EQ(adopted.get(), pk);
    PacketRef shared = PacketRef::Share(pk);
    EXPECT_EQ(pk->ReadRefs(), 2);
    PacketRef moved = std::move(shared);
    EXPECT_FALSE(shared);  // NOLINT(bugprone-use-after-move): a moved-from holder is empty
    EXPECT_EQ(pk->ReadRefs(), 2);
    PacketRef& self = moved;
    moved = std::move(self);  // self-move keeps the reference
    EXPECT_EQ(pk->ReadRefs(), 2);
    moved.reset();
    moved.reset();  // an empty holder drops nothing
    EXPECT_EQ(pk->ReadRefs(), 1);
    // Gives the raw pointer back with its reference still counted, so someone must drop or adopt
    // it again, as the next lines do.
    PacketBuffer* given = adopted.release();
    EXPECT_FALSE(adopted);
    EXPECT_EQ(pk->ReadRefs(), 1);
    adopted = PacketRef::Adopt(given);
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);  // the last holder dropped the last reference, once
  // Sharing null gives an empty holder and touches no count.
  EXPECT_FALSE(PacketRef::Share(nullptr));
}

}  // namespace
}  // namespace pkg::tcpip::stack
