#include "pkg/buffer/buffer_state.h"

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

using pkg::buffer::Buffer;
using pkg::buffer::View;
using pkg::buffer::ViewEntryState;
using pkg::buffer::ViewListState;
using pkg::buffer::internal::Chunk;
using pkg::buffer::internal::ChunkRecord;
using pkg::buffer::internal::ChunkRefsState;
using pkg::state::Refuse;
using pkg::state::Sink;
using pkg::state::Source;

namespace {

// A capacity the chunk pools make: 64 << i bytes for i < 11, or an exact size above 64 KiB.
bool IsChunkCapacity(size_t n) {
  using namespace pkg::buffer::internal;
  if (n > static_cast<size_t>(kMaxChunkSize)) return n <= static_cast<size_t>(INT32_MAX - 64);
  for (int i = 0; i < kNumClasses; i++) {
    if (n == static_cast<size_t>(kMinChunkSize) << i) return true;
  }
  return false;
}

}  // namespace

TAMS_STATE_DEFINE(Buffer, b) {
  b.Name("pkg/buffer.Buffer").Slot<std::vector<uint8_t>>("data").Slot<int64_t>("size");
  b.Save([](Sink& s, const Buffer& buf) {
    s.SaveValue(0, buf.Flatten());
    s.SaveValue(1, buf.Size());
  });
  b.Load([](Source& s, Buffer& buf) {
    int64_t size = 0;
    s.Load(1, &size);  // replaced by the size of the rebuilt buffer
    s.LoadValue<std::vector<uint8_t>>(
        0, [&buf](std::vector<uint8_t> data) { buf = Buffer::MakeWithData(data); });
  });
}

TAMS_STATE_DEFINE(ChunkRefsState, b) {
  b.Name("pkg/buffer.chunkRefs").Field("refCount", &ChunkRefsState::refCount);
}

// A view saves a pointer to its chunk typed as a ChunkRecord, so that every view on one chunk
// names one saved object (the chunk's address). The encoder hands that address back to the save
// below, which reads it as the chunk it is; it never reads the memory as a ChunkRecord. A load
// makes real ChunkRecords, which hold the rebuilt chunk.
TAMS_STATE_DEFINE(ChunkRecord, b) {
  static_assert(sizeof(ChunkRecord) <= sizeof(Chunk));
  b.Name("pkg/buffer.chunk").Slot<ChunkRefsState>("chunkRefs").Slot<std::vector<uint8_t>>("data");
  b.Save([](Sink& s, const ChunkRecord& r) {
    const Chunk* c = reinterpret_cast<const Chunk*>(&r);
    s.SaveValue(0, ChunkRefsState{c->ReadRefs()});
    s.SaveValue(1, std::vector<uint8_t>(c->data(), c->data() + c->capacity));
  });
  b.Load([](Source& s, ChunkRecord& r) {
    ChunkRefsState refs;
    s.Load(0, &refs);
    if (refs.refCount < 1) Refuse(fmt::format("chunk with reference count {}", refs.refCount));
    s.LoadValue<std::vector<uint8_t>>(1, [&r](std::vector<uint8_t> data) {
      if (!IsChunkCapacity(data.size())) Refuse(fmt::format("chunk of {} bytes", data.size()));
      Chunk* c = pkg::buffer::internal::NewChunk(static_cast<int64_t>(data.size()), false);
      std::memcpy(c->data(), data.data(), data.size());
      if (r.chunk != nullptr && !r.taken) r.chunk->DecRef();
      r.chunk = c;
      r.taken = false;
    });
  });
}

// Views a load makes start as empty views of their own and take their saved chunk once it is
// rebuilt; the arena releases them.
TAMS_STATE_DEFINE(View, b) {
  b.Name("pkg/buffer.View")
      .Field("read", &View::read_)
      .Field("write", &View::write_)
      .Slot<ChunkRecord*>("chunk");
  b.Factory([]() -> void* { return pkg::buffer::NewView(0); },
            [](void* p) { static_cast<View*>(p)->Release(); });
  b.LoadOnly();
  b.Save([](Sink& s, const View& v) {
    s.Save(0, &v.read_);
    s.Save(1, &v.write_);
    s.SaveValue(2, reinterpret_cast<const ChunkRecord*>(v.chunk_));
  });
  b.Load([](Source& s, View& v) {
    int read = 0, write = 0;
    ChunkRecord* rec = nullptr;
    s.Load(0, &read);
    s.Load(1, &write);
    s.LoadWait(2, &rec);
    s.AfterLoad([&v, read, write, rec] {
      if (rec == nullptr || rec->chunk == nullptr) Refuse("view without a chunk");
      if (read < 0 || read > write || write > rec->chunk->capacity) {
        Refuse(fmt::format("view with cursors {} and {} on a chunk of {} bytes", read, write,
                           rec->chunk->capacity));
      }
      if (rec->taken) {
        rec->chunk->IncRef();
      } else {
        rec->taken = true;
      }
      v.chunk_->DecRef();
      v.chunk_ = rec->chunk;
      v.read_ = read;
      v.write_ = write;
    });
  });
}

TAMS_STATE_DEFINE(ViewListState, b) {
  b.Name("pkg/buffer.viewList")
      .Field("head", &ViewListState::head)
      .Field("tail", &ViewListState::tail);
}

TAMS_STATE_DEFINE(ViewEntryState, b) {
  b.Name("pkg/buffer.viewEntry")
      .Field("next", &ViewEntryState::next)
      .Field("prev", &ViewEntryState::prev);
}

namespace pkg::buffer {

void RegisterStateTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    using pkg::state::Register;
    Register<Buffer>();
    Register<ChunkRecord>();
    Register<ChunkRefsState>();
    Register<View>();
    Register<ViewListState>();
    Register<ViewEntryState>();
  });
}

}  // namespace pkg::buffer
