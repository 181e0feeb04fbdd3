// File: pkg/buffer/buffer_state.h
//
// Saved-state records (pkg/state) of buffers, views and chunks, named "pkg/buffer.X":
// - "Buffer": its bytes in order, as one byte array ("data"), and its size ("size"). A load
//   rebuilds it as a buffer holding a copy of them (MakeWithData), whatever size was saved.
// - "View": its read and write cursors and its chunk, by reference: views that share a chunk
//   share one loaded chunk. The view's list links ("viewEntry") are not saved: a loaded view is
//   on no buffer.
// - "chunk": its reference count ("chunkRefs", a record of "refCount") and all its bytes
//   ("data", as many as its capacity).
// - "viewList" and "viewEntry": the head and tail of a list of views and one view's links,
//   saved by reference (ViewListState, ViewEntryState).
//
//   pkg::buffer::RegisterStateTypes();   // once, at start-up
//   std::vector<uint8_t> out;
//   base::Status s = pkg::state::Save(out, buf);
//
// Ownership after a load: a loaded chunk is a new pooled chunk holding one reference for each
// loaded view on it (the saved count is checked, not copied), so that a loaded graph saves
// the same counts as the graph it came from when those views were all the chunk's holders. Views a
// load creates belong to its arena, which releases them when it goes; whoever keeps one takes a
// Clone. A view loaded into an existing view (a root) drops its old chunk.
//
// Chunks are not leak-tracked, so a load enters nothing for leak checking.
//
// A load refuses chunks of a size no pool makes, chunks with a count below 1 and views whose
// cursors do not fit their chunk (0 <= read <= write <= capacity).
#ifndef TAMS_PKG_BUFFER_BUFFER_STATE_H_
#define TAMS_PKG_BUFFER_BUFFER_STATE_H_

#include "pkg/buffer/buffer.h"
#include "pkg/buffer/view.h"
#include "pkg/state/record.h"

namespace pkg::buffer {

// The saved forms of a list of views and of one view's links.
struct ViewListState {
  View* head = nullptr;
  View* tail = nullptr;
};
struct ViewEntryState {
  View* next = nullptr;
  View* prev = nullptr;
};

namespace internal {
// The saved form of a chunk's counter.
struct ChunkRefsState {
  int64_t refCount = 0;
};
// What a load makes for a saved chunk: the rebuilt chunk with its first reference, which the
// first loaded view on it takes over (`taken`); a chunk no view took is dropped when the load's
// arena goes. A save writes the chunk itself under this record (see buffer_state.cc).
class ChunkRecord {
 public:
  ChunkRecord() = default;
  ChunkRecord(const ChunkRecord&) = delete;
  ChunkRecord& operator=(const ChunkRecord&) = delete;
  ~ChunkRecord() {
    if (chunk != nullptr && !taken) chunk->DecRef();
  }
  Chunk* chunk = nullptr;
  bool taken = false;
};
}  // namespace internal

}  // namespace pkg::buffer

TAMS_STATE_DECLARE(pkg::buffer::Buffer);
TAMS_STATE_DECLARE(pkg::buffer::internal::ChunkRefsState);
TAMS_STATE_DECLARE(pkg::buffer::internal::ChunkRecord);
TAMS_STATE_DECLARE(pkg::buffer::View);
TAMS_STATE_DECLARE(pkg::buffer::ViewListState);
TAMS_STATE_DECLARE(pkg::buffer::ViewEntryState);

namespace pkg::buffer {

// Enters the records of this package into the registry; idempotent.
void RegisterStateTypes();

}  // namespace pkg::buffer

#endif  // TAMS_PKG_BUFFER_BUFFER_STATE_H_
