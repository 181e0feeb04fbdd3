// File: vodu/vnet/stackconn/viewwriter.h
//
// `ViewWriter`: a reader target that takes the stack's received buffer views instead of copying
// their bytes, so that a byte pump hands them to one vectored write on a host socket.
//
//   std::unique_ptr<ViewWriter> vw = NewViewWriter();
//   vw->Reset(512 << 10);                       // the budget of the next read
//   TAMS_ASSIGN_OR_RETURN(size_t n, conn->ReadViews(*vw));
//   writev(fd, vw->Buffers().data(), vw->Buffers().size());
//   vw->Reset(0);                               // releases the views
//
// Contract:
// - `WriteView` takes ownership of the view whatever the result. It takes at most the budget
//   that is left; when the budget is used up it reports `kShortWrite` (with the count it took),
//   which ends the stack's read there: the untaken rest of a partly taken view stays in the
//   endpoint for the next read.
// - `Buffers()` holds one range per taken view (its readable bytes cut to what was taken); the
//   ranges stay valid until the next `Reset` or the writer's destruction, which release the views.
//
// Thread safety: one thread at a time (the pump that owns it).
#ifndef TAMS_VODU_VNET_STACKCONN_VIEWWRITER_H_
#define TAMS_VODU_VNET_STACKCONN_VIEWWRITER_H_

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "pkg/buffer/view.h"

namespace vodu::vnet::stackconn {

class ViewWriter final : public pkg::buffer::ViewWriter {
 public:
  ViewWriter();
  ~ViewWriter() override;
  ViewWriter(const ViewWriter&) = delete;
  ViewWriter& operator=(const ViewWriter&) = delete;

  pkg::io::IoResult WriteView(pkg::buffer::View* v) override;
  // Copies `data` into a new view and takes that.
  pkg::io::IoResult Write(std::span<const uint8_t> data) override;
  // Releases every held view, empties both lists (keeping their room) and sets the budget.
  void Reset(int64_t budget);

  const std::vector<pkg::buffer::View*>& Views() const { return views_; }
  const std::vector<iovec>& Buffers() const { return bufs_; }

 private:
  void release();
  std::vector<pkg::buffer::View*> views_;  // one reference each
  std::vector<iovec> bufs_;
  int64_t rem_ = 0;  // bytes still allowed
};

std::unique_ptr<ViewWriter> NewViewWriter();

}  // namespace vodu::vnet::stackconn

#endif  // TAMS_VODU_VNET_STACKCONN_VIEWWRITER_H_
