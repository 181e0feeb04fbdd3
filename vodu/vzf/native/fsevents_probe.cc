// For tests only: runs the whole-disk stream over one directory where the process is allowed
// one (fanotify, with privilege), changes files in it from child processes and prints what the
// stream reported:
//
//   fsevents_probe DIR
//   backend=fanotify                 ("none" without privilege, and nothing more)
//   msg=<hex of one message>        one line per message
//
// DIR/sub is changed (touch, >>, mv, rm); DIR/excl is excluded and changed as well.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "vodu/vzf/native/fsevents.h"
#include "vodu/vzf/native/fsevents_testutil.h"

int main(int argc, char** argv) {
  namespace n = vodu::vzf::native;
  if (argc != 2) {
    fprintf(stderr, "usage: fsevents_probe DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  if (!n::testing::Sh("mkdir -p " + dir + "/sub " + dir + "/excl")) return 3;
  // Shared with the sink, which may run once more after the stream stopped.
  struct Seen {
    base::Mutex mu;
    std::vector<std::string> messages TAMS_GUARDED_BY(mu);
    std::chrono::steady_clock::time_point last TAMS_GUARDED_BY(mu) =
        std::chrono::steady_clock::now();
  };
  auto seen = std::make_shared<Seen>();
  n::StreamOptions o;
  o.paths = {dir};
  o.exclusions = {dir + "/excl"};
  o.latency = std::chrono::milliseconds(100);
  o.dir_mode = true;
  o.sink = [seen](const uint8_t* buf, size_t len) {
    base::MutexLock l(&seen->mu);
    seen->messages.emplace_back(reinterpret_cast<const char*>(buf), len);
    seen->last = std::chrono::steady_clock::now();
  };
  base::Result<std::unique_ptr<n::EventStream>> created = n::EventStream::Create(o);
  if (!created) {
    fprintf(stderr, "create: %s\n", created.error().message().c_str());
    if (!created.error().Is(base::ErrorKind::kUnavailable)) return 4;
    printf("backend=none\n");
    return 0;
  }
  std::unique_ptr<n::EventStream> s = std::move(*created);
  printf("backend=%s\n", s->backend());
  if (!s->Start()) return 5;
  const std::string d = dir;
  n::testing::Sh("touch " + d + "/sub/a && echo x >> " + d + "/sub/a && mv " + d + "/sub/a " + d +
                 "/sub/b && rm " + d + "/sub/b && touch " + d + "/excl/z");
  // Until the stream has been quiet for a second (at most three: a filesystem mark also reports
  // everything else that changes on the disk).
  for (int i = 0; i < 30; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    base::MutexLock l(&seen->mu);
    if (!seen->messages.empty() &&
        std::chrono::steady_clock::now() - seen->last > std::chrono::seconds(1)) {
      break;
    }
  }
  s->Stop();
  base::MutexLock l(&seen->mu);
  const std::string prefix = std::string(n::kGuestPathPrefix) + dir;
  for (const std::string& m : seen->messages) {
    auto entries = n::testing::DecodeMessage(m);
    bool ours = !entries;  // an undecodable message is printed for the test to report
    for (const auto& e : entries ? *entries : std::vector<n::testing::DecodedEntry>{}) {
      ours = ours || e.path.compare(0, prefix.size(), prefix) == 0;
    }
    if (!ours) continue;
    printf("msg=");
    for (unsigned char c : m) printf("%02x", c);
    printf("\n");
  }
  return 0;
}
