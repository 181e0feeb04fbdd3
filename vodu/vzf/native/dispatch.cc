/*
 * Runs queued blocks one at a time on a task per queue, and copies strings for C callers. Dispatch
 * appends and signals; Run takes blocks from the front, so they start in the order queued.
 */
#include "vodu/vzf/native/dispatch.h"

#include <pthread.h>

#include <cstring>

#include "base/task.h"
#include "vodu/ids/ids.h"

namespace vodu::vzf::native {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  // Thread names are at most 15 characters: keep the role suffix.
  std::string name =
      label_.substr(label_.rfind('.') == std::string::npos ? 0 : label_.rfind('.') + 1);
  // The queue lives for the process, and so does its task.
  base::Go("serial queue " + label_, "vodu/vzf/native", [this, name] {
    // A label ending in ".vzf.vz" gives the thread name "vz".
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    Run();
  });
}

void SerialQueue::Dispatch(std::function<void()> block) {
  base::MutexLock lock(&mu_);
  blocks_.push_back(std::move(block));
  cv_.Signal();
}

void SerialQueue::Run() {
  while (true) {
    std::function<void()> block;
    {
      base::MutexLock lock(&mu_);
      while (blocks_.empty()) cv_.Wait(&mu_);
      block = std::move(blocks_.front());
      blocks_.pop_front();
    }
    // Runs with mu_ released, so the block may itself call Dispatch on this queue.
    block();
  }
}

SerialQueue& VzQueue() {
  // Never deleted, as the task keeps using it.
  static SerialQueue* q = new SerialQueue(std::string(ids::kIdentifierPrefix) + ".vzf.vz");
  return *q;
}

// The caller owns the copy and must free it.
char* CopyCString(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (!p) abort();
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

}  // namespace vodu::vzf::native
