/*
 * A reader thread drains the pipe into one mutex-guarded text and signals each addition, so
 * callers can wait for a marker while the machine runs.
 */
#include "tests/guest/console_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace tests::guest {

ConsoleCapture::ConsoleCapture() {
  int p[2];
  // Close-on-exec stops an exec'd child from keeping a stray write end, which would delay end of
  // stream.
  if (pipe2(p, O_CLOEXEC) != 0) {
    std::perror("console capture: pipe2");
    std::abort();
  }
  read_fd_.reset(p[0]);
  write_fd_.reset(p[1]);
  in_fd_.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
  thread_ = std::thread([this] {
    char buf[4096];
    ssize_t r;
    while ((r = read(read_fd_.get(), buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(buf, static_cast<size_t>(r));
      cv_.notify_all();
    }
  });
}

ConsoleCapture::~ConsoleCapture() {
  // Must precede the join: while this write end is open, read() blocks instead of returning 0.
  write_fd_.reset();
  in_fd_.reset();
  thread_.join();  // ends once every copy of the write end is closed
}

std::vector<base::UniqueFd> ConsoleCapture::HandOver() {
  std::vector<base::UniqueFd> out;
  out.push_back(std::move(in_fd_));
  out.push_back(std::move(write_fd_));
  return out;
}

bool ConsoleCapture::WaitFor(const std::string& s, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // Searches the whole text, so output from before the call or split across reads still matches.
  return cv_.wait_for(lock, timeout, [&] { return text_.find(s) != std::string::npos; });
}

std::string ConsoleCapture::Text() {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

}  // namespace tests::guest
