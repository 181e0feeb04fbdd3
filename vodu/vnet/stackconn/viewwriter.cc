/*
 * Collects buffer views up to a byte budget and describes them as iovecs for one vectored write;
 * the two lists grow and empty together, because each iovec points into its view.
 */
#include "vodu/vnet/stackconn/viewwriter.h"

#include <algorithm>

namespace vodu::vnet::stackconn {

namespace io = pkg::io;

ViewWriter::ViewWriter() {
  views_.reserve(2);
  bufs_.reserve(2);
}

ViewWriter::~ViewWriter() { release(); }

void ViewWriter::release() {
  for (pkg::buffer::View* v : views_) v->Release();
  views_.clear();
  bufs_.clear();
}

io::IoResult ViewWriter::WriteView(pkg::buffer::View* v) {
  // A budget at or below zero is full (a negative one would make a negative length below).
  if (rem_ <= 0) {
    v->Release();
    return {0, io::IoError::kShortWrite};
  }
  views_.push_back(v);
  // With 10 bytes of budget left, a 16-byte view gives an iovec of 10, and the result is a count
  // of 10 with kShortWrite.
  const int64_t n = std::min<int64_t>(v->Size(), rem_);
  std::span<uint8_t> bytes = v->AsSlice();
  bufs_.push_back(iovec{bytes.data(), static_cast<size_t>(n)});
  rem_ -= n;
  return {static_cast<size_t>(n), rem_ == 0 ? io::IoError::kShortWrite : io::IoError::kNone};
}

io::IoResult ViewWriter::Write(std::span<const uint8_t> data) {
  return WriteView(pkg::buffer::NewViewWithData(data));
}

void ViewWriter::Reset(int64_t budget) {
  release();
  rem_ = budget;
}

std::unique_ptr<ViewWriter> NewViewWriter() { return std::make_unique<ViewWriter>(); }

}  // namespace vodu::vnet::stackconn
