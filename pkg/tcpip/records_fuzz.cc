// Loading saved socket options, waiter queues, views and sleepers from damaged bytes: the load
// must refuse what it cannot use and never crash, read outside its input or leave a graph whose
// use would. The first byte picks the root (low two bits) and the mode (bit 2): the rest is a
// whole stream, or a list of (offset, value) edits, three bytes each, applied to a valid saved
// root. A root that loads is used (errors drained, the queue notified, views read, the sleeper
// fetched from) and must save and load again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "pkg/buffer/buffer_state.h"
#include "pkg/sleep/sleep_state.h"
#include "pkg/tcpip/tcpip_state.h"
#include "pkg/waiter/waiter_state.h"

using namespace pkg;  // NOLINT: harness

namespace {

using Bytes = std::vector<uint8_t>;

// A queue with two entries of its own and one it points to.
struct QueueRoot {
  waiter::Queue q;
  waiter::Entry a, b;
  waiter::Entry* c = nullptr;
  static void StateDescribe(state::StructBuilder<QueueRoot>& b) {
    b.Name("pkg/tcpip.fuzzQueueRoot")
        .Field("q", &QueueRoot::q)
        .Field("a", &QueueRoot::a)
        .Field("b", &QueueRoot::b)
        .Field("c", &QueueRoot::c);
  }
};

struct ViewsRoot {
  buffer::View* a = nullptr;
  buffer::View* b = nullptr;
  buffer::View* c = nullptr;
  static void StateDescribe(state::StructBuilder<ViewsRoot>& b) {
    b.Name("pkg/tcpip.fuzzViewsRoot")
        .Field("a", &ViewsRoot::a)
        .Field("b", &ViewsRoot::b)
        .Field("c", &ViewsRoot::c);
  }
};

// Everything by pointer: a failed load leaves nothing that a destructor would walk.
struct SleeperRoot {
  sleep::Sleeper* s = nullptr;
  std::array<sleep::Waker*, 3> w{};
  static void StateDescribe(state::StructBuilder<SleeperRoot>& b) {
    b.Name("pkg/tcpip.fuzzSleeperRoot").Field("s", &SleeperRoot::s).Field("w", &SleeperRoot::w);
  }
};

Bytes SaveOrDie(const auto& root) {
  Bytes out;
  if (!state::Save(out, root).has_value()) std::abort();
  return out;
}

Bytes SeedOptions() {
  tcpip::DefaultSocketOptionsHandler h;
  tcpip::SocketOptions o;
  o.InitHandler(&h, nullptr, nullptr, nullptr);
  o.SetReuseAddress(true);
  o.SetIPv4RecvError(true);
  o.SetSendBufferSize(4096, false);
  o.SetLinger({true, std::chrono::seconds(3)});
  for (int i = 0; i < 3; i++) {
    auto e = std::make_shared<tcpip::SockError>();
    e->err = tcpip::ErrNoNet;
    e->cause.info = static_cast<uint32_t>(i);
    if (i != 1) e->payload.reset(buffer::NewViewWithData(Bytes{1, 2, static_cast<uint8_t>(i)}));
    o.QueueErr(std::move(e));
  }
  return SaveOrDie(o);
}

Bytes SeedQueue() {
  QueueRoot r;
  waiter::Entry c(nullptr, waiter::EventErr);
  r.c = &c;
  r.a.Init(nullptr, waiter::ReadableMask);
  r.b.Init(nullptr, waiter::WritableMask);
  r.q.EventRegister(&r.a);
  r.q.EventRegister(&c);
  r.q.EventRegister(&r.b);
  return SaveOrDie(r);
}

Bytes SeedViews() {
  ViewsRoot r;
  r.a = buffer::NewViewWithData(Bytes{1, 2, 3, 4, 5, 6});
  r.a->TrimFront(1);
  r.b = r.a->Clone();
  r.c = buffer::NewView(70);
  r.c->Write(Bytes{9, 9, 9});
  Bytes out = SaveOrDie(r);
  r.a->Release();
  r.b->Release();
  r.c->Release();
  return out;
}

Bytes SeedSleeper() {
  sleep::Sleeper s;
  sleep::Waker w[3];
  for (auto& x : w) s.AddWaker(&x);
  w[2].Assert();
  w[0].Assert();
  SleeperRoot r{&s, {&w[0], &w[1], &w[2]}};
  Bytes out = SaveOrDie(r);
  s.Done();
  return out;
}

void Use(tcpip::SocketOptions& o) {
  while (auto e = o.DequeueErr()) {
    if (e->payload) (void)e->payload->ToSlice();
  }
}
void Use(QueueRoot& r) {
  r.q.Notify(~waiter::EventMask{0});
  (void)r.q.Events();
}
void Use(ViewsRoot& r) {
  for (buffer::View* v : {r.a, r.b, r.c}) {
    if (v == nullptr) continue;
    (void)v->ToSlice();
    buffer::View* c = v->Clone();
    c->Write(Bytes{7});  // copy-on-write of a shared chunk
    c->Release();
  }
}
void Use(SleeperRoot& r) {
  if (r.s == nullptr) return;
  for (int i = 0; i < 8 && r.s->Fetch(false) != nullptr; i++) {
  }
  for (sleep::Waker* w : r.w) {
    if (w != nullptr) w->Assert();
  }
  for (int i = 0; i < 8 && r.s->Fetch(false) != nullptr; i++) {
  }
  r.s->Done();
}

template <typename T>
void Run(std::span<const uint8_t> in) {
  T root;
  state::Arena arena;
  if (!state::Load(in, &root, &arena).has_value()) return;
  Bytes again;
  if (state::Save(again, root).has_value()) {
    T back;
    state::Arena arena2;
    if (!state::Load(again, &back, &arena2).has_value()) std::abort();
    Use(back);
  }
  Use(root);
}

template <typename T>
void RunEdits(const Bytes& seed, std::span<const uint8_t> edits) {
  Bytes s = seed;
  for (size_t i = 0; i + 3 <= edits.size(); i += 3) {
    size_t off = (static_cast<size_t>(edits[i]) << 8 | edits[i + 1]) % s.size();
    s[off] = edits[i + 2];
  }
  Run<T>(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = [] {
    tcpip::RegisterStateTypes();
    waiter::RegisterStateTypes();
    sleep::RegisterStateTypes();
    state::Register<QueueRoot>();
    state::Register<ViewsRoot>();
    state::Register<SleeperRoot>();
    return true;
  }();
  (void)registered;
  static const Bytes seeds[4] = {SeedOptions(), SeedQueue(), SeedViews(), SeedSleeper()};
  if (size == 0) return 0;
  std::vector<uint8_t> rest(data + 1, data + size);  // exact size, so ASan sees overreads
  const int root = data[0] & 3;
  const bool edits = (data[0] & 4) != 0;
  switch (root) {
    case 0:
      edits ? RunEdits<tcpip::SocketOptions>(seeds[0], rest) : Run<tcpip::SocketOptions>(rest);
      break;
    case 1:
      edits ? RunEdits<QueueRoot>(seeds[1], rest) : Run<QueueRoot>(rest);
      break;
    case 2:
      edits ? RunEdits<ViewsRoot>(seeds[2], rest) : Run<ViewsRoot>(rest);
      break;
    default:
      edits ? RunEdits<SleeperRoot>(seeds[3], rest) : Run<SleeperRoot>(rest);
      break;
  }
  return 0;
}
