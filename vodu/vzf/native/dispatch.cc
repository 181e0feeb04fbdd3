#include "vodu/vzf/native/dispatch.h"

#include <pthread.h>

#include <cstring>

#include "vodu/ids/ids.h"

namespace vodu::vzf::native {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { Run(); });
  // Thread names are at most 15 characters: keep the role suffix.
  std::string name =
      label_.substr(label_.rfind('.') == std::string::npos ? 0 : label_.rfind('.') + 1);
  pthread_setname_np(thread_.native_handle(), name.substr(0, 15).c_str());
  thread_.detach();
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
    block();
  }
}

SerialQueue& VzQueue() {
  static SerialQueue* q = new SerialQueue(std::string(ids::kIdentifierPrefix) + ".vzf.vz");
  return *q;
}

char* CopyCString(const std::string& s) {
  char* p = static_cast<char*>(malloc(s.size() + 1));
  if (!p) abort();
  memcpy(p, s.data(), s.size());
  p[s.size()] = '\0';
  return p;
}

}  // namespace vodu::vzf::native
