// The file-event streams against the kernel: changes made by other processes with touch, >>,
// mv and rm reach the sink as messages that the layout's own decoder parses, with the merge and
// flag rules; excluded and unwatched paths give nothing; a burst of writes to one file costs one
// entry per message. The whole-disk stream runs on fanotify (root); a process without
// capabilities has none. The watched-path stream changes its paths in place.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "vodu/vzf/native/fsevents.h"
#include "vodu/vzf/native/fsevents_testutil.h"

namespace vodu::vzf::native {
namespace {

using namespace std::chrono_literals;
using testing::DecodedEntry;
using testing::DecodeMessage;
using testing::Sh;

// Collects the stream's messages, decoded; an undecodable message fails the test.
// A batch already on the file-event queue is delivered after its stream stopped: the sink lives
// as long as the last one.
class Sink : public std::enable_shared_from_this<Sink> {
 public:
  std::function<void(const uint8_t*, size_t)> Fn() {
    return [self = shared_from_this()](const uint8_t* b, size_t n) {
      std::string m(reinterpret_cast<const char*>(b), n);
      std::string why;
      auto d = DecodeMessage(m, &why);
      std::lock_guard<std::mutex> l(self->mu_);
      if (!d) self->bad_.push_back(why);
      self->messages_.push_back(d ? *d : std::vector<DecodedEntry>{});
      self->cv_.notify_all();
    };
  }
  size_t Count() {
    std::lock_guard<std::mutex> l(mu_);
    return messages_.size();
  }
  // Waits until `done` holds for the entries under `prefix` of the messages from index `from`.
  bool WaitFor(size_t from, const std::string& prefix,
               const std::function<bool(const std::vector<std::vector<DecodedEntry>>&)>& done,
               std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return done(Under(from, prefix)); });
  }
  std::vector<std::vector<DecodedEntry>> Messages(size_t from, const std::string& prefix) {
    std::lock_guard<std::mutex> l(mu_);
    return Under(from, prefix);
  }
  std::vector<std::string> Bad() {
    std::lock_guard<std::mutex> l(mu_);
    return bad_;
  }

 private:
  // Per message (those without such entries left out), the entries under `prefix`.
  std::vector<std::vector<DecodedEntry>> Under(size_t from, const std::string& prefix) {
    std::vector<std::vector<DecodedEntry>> out;
    for (size_t i = from; i < messages_.size(); i++) {
      std::vector<DecodedEntry> mine;
      for (const DecodedEntry& e : messages_[i]) {
        if (e.path.compare(0, prefix.size(), prefix) == 0) mine.push_back(e);
      }
      if (!mine.empty()) out.push_back(std::move(mine));
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<DecodedEntry>> messages_;
  std::vector<std::string> bad_;
};

// Every flag value that `path` was reported with.
std::set<uint32_t> FlagsOf(const std::vector<std::vector<DecodedEntry>>& ms,
                           const std::string& path) {
  std::set<uint32_t> out;
  for (const auto& m : ms) {
    for (const auto& e : m) {
      if (e.path == path) out.insert(e.flags);
    }
  }
  return out;
}

bool Has(const std::vector<std::vector<DecodedEntry>>& ms, const std::string& path,
         uint32_t flags) {
  return FlagsOf(ms, path).count(flags) > 0;
}

class FileEventsKernel : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tams-fsev-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    guest_ = std::string(kGuestPathPrefix) + dir_;
  }
  void TearDown() override {
    if (stream_) stream_->Stop();
    if (!dir_.empty()) Sh("rm -rf " + dir_);
    EXPECT_EQ(sink_->Bad(), std::vector<std::string>{});
  }

  void StartStream(StreamOptions o) {
    o.sink = sink_->Fn();
    base::Result<std::unique_ptr<EventStream>> created = EventStream::Create(std::move(o));
    ASSERT_TRUE(created) << created.error().message();
    stream_ = std::move(*created);
    ASSERT_TRUE(stream_->Start());
  }

  // The whole-disk stream over dir_ with dir_/excl excluded.
  void WholeDiskScenario() {
    ASSERT_TRUE(Sh("mkdir -p " + dir_ + "/sub " + dir_ + "/excl/deep"));
    StreamOptions o;
    o.paths = {dir_};
    o.exclusions = {dir_ + "/excl"};
    o.latency = 100ms;
    o.dir_mode = true;
    StartStream(std::move(o));
    if (HasFatalFailure()) return;
    const std::string sub = guest_ + "/sub";
    struct Step {
      const char* name;
      std::string script;
      std::string dir;  // the directory entry it must give
    } steps[] = {
        {"touch", "touch " + dir_ + "/sub/a", sub},
        {">>", "echo x >> " + dir_ + "/sub/a", sub},
        {"mv", "mv " + dir_ + "/sub/a " + dir_ + "/sub/b", sub},
        {"rm", "rm " + dir_ + "/sub/b", sub},
        {"mkdir", "mkdir " + dir_ + "/new", guest_},
        {"file in a new directory", "touch " + dir_ + "/new/f", guest_ + "/new"},
    };
    for (const Step& s : steps) {
      SCOPED_TRACE(s.name);
      const size_t from = sink_->Count();
      ASSERT_TRUE(Sh(s.script));
      EXPECT_TRUE(
          sink_->WaitFor(from, guest_, [&](const auto& ms) { return Has(ms, s.dir, 0x10); }));
    }
    // Changes in the excluded tree, then a marker: once the marker is in, nothing of the
    // excluded tree may have come.
    const size_t from = sink_->Count();
    ASSERT_TRUE(Sh("touch " + dir_ + "/excl/z && echo x >> " + dir_ + "/excl/deep/q && mv " + dir_ +
                   "/excl/z " + dir_ + "/excl/deep/z"));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(Sh("touch " + dir_ + "/sub/marker"));
    EXPECT_TRUE(sink_->WaitFor(from, guest_, [&](const auto& ms) { return Has(ms, sub, 0x10); }));
    EXPECT_TRUE(sink_->Messages(from, guest_ + "/excl").empty());
    // Every entry of the whole-disk stream is a directory change and nothing else.
    for (const auto& m : sink_->Messages(0, guest_)) {
      for (const auto& e : m) EXPECT_EQ(e.flags, 0x10u) << e.path;
    }
    // 10,000 appends to one file: one entry per message, in few messages.
    const size_t burst_from = sink_->Count();
    ASSERT_TRUE(Sh("i=0; while [ $i -lt 10000 ]; do echo x >> " + dir_ +
                   "/sub/log; i=$((i+1)); done; touch " + dir_ + "/done"));
    EXPECT_TRUE(
        sink_->WaitFor(burst_from, guest_, [&](const auto& ms) { return Has(ms, guest_, 0x10); }));
    std::this_thread::sleep_for(300ms);
    auto burst = sink_->Messages(burst_from, sub);
    EXPECT_GE(burst.size(), 1u);
    EXPECT_LE(burst.size(), 30u);
    for (const auto& m : burst) EXPECT_EQ(m.size(), 1u);
  }

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::unique_ptr<EventStream> stream_;
  std::string dir_;
  std::string guest_;
};

TEST_F(FileEventsKernel, WatchedPathsReportFileChanges) {
  ASSERT_TRUE(Sh("mkdir -p " + dir_ + "/w " + dir_ + "/other"));
  StreamOptions o;
  o.paths = {dir_ + "/w", dir_ + "/f"};  // f does not exist yet
  o.latency = 50ms;
  StartStream(std::move(o));
  const std::string w = guest_ + "/w";
  struct Step {
    const char* name;
    std::string script;
    std::vector<std::pair<std::string, uint32_t>> want;  // each path with these exact flags
  } steps[] = {
      {"touch a new file", "touch " + dir_ + "/w/a", {{w + "/a", 0x01}}},
      {">>", "echo x >> " + dir_ + "/w/a", {{w + "/a", 0x02}}},
      {"touch an existing file", "touch " + dir_ + "/w/a", {{w + "/a", 0x04}}},
      {"mv", "mv " + dir_ + "/w/a " + dir_ + "/w/b", {{w + "/a", 0x20}, {w + "/b", 0x20}}},
      {"rm", "rm " + dir_ + "/w/b", {{w + "/b", 0x08}}},
      {"a watched file appears", "echo x > " + dir_ + "/f", {{guest_ + "/f", 0x01}}},
      {"a new directory's file",
       "mkdir " + dir_ + "/w/sub && echo y > " + dir_ + "/w/sub/n",
       {{w + "/sub", 0x01}, {w + "/sub/n", 0x01}}},
      {"written in the new directory", "echo z >> " + dir_ + "/w/sub/n", {{w + "/sub/n", 0x02}}},
      {"the watched directory moves away", "mv " + dir_ + "/w " + dir_ + "/gone", {{w, 0x20}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const size_t from = sink_->Count();
    ASSERT_TRUE(Sh(s.script));
    EXPECT_TRUE(sink_->WaitFor(from, guest_,
                               [&](const auto& ms) {
                                 for (const auto& [path, flags] : s.want) {
                                   // A created file may show its first write in the same entry.
                                   if (!Has(ms, path, flags) &&
                                       !(flags == 0x01 && Has(ms, path, 0x03)))
                                     return false;
                                 }
                                 return true;
                               }))
        << "got " << ::testing::PrintToString(sink_->Messages(from, guest_).size()) << " messages";
  }
  // Nothing from the unwatched directory, nor from the moved tree under its new name.
  const size_t from = sink_->Count();
  ASSERT_TRUE(
      Sh("touch " + dir_ + "/other/x && touch " + dir_ + "/gone/late && echo q >> " + dir_ + "/f"));
  EXPECT_TRUE(
      sink_->WaitFor(from, guest_, [&](const auto& ms) { return Has(ms, guest_ + "/f", 0x02); }));
  EXPECT_TRUE(sink_->Messages(0, guest_ + "/other").empty());
  EXPECT_TRUE(sink_->Messages(from, guest_ + "/gone").empty());
  // The entry rules: a metadata change is reported alone (or beside a removal); the directory
  // bit belongs to the whole-disk stream only.
  for (const auto& m : sink_->Messages(0, guest_)) {
    for (const auto& e : m) {
      EXPECT_FALSE(e.flags & 0x10) << e.path;
      if (e.flags & 0x04) {
        EXPECT_TRUE(e.flags == 0x04 || (e.flags & 0x08)) << e.path;
      }
    }
  }
}

TEST_F(FileEventsKernel, ManyWritesToOneWatchedFile) {
  ASSERT_TRUE(Sh("touch " + dir_ + "/log"));
  StreamOptions o;
  o.paths = {dir_ + "/log"};
  o.latency = 100ms;
  StartStream(std::move(o));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Sh("i=0; while [ $i -lt 10000 ]; do echo x >> " + dir_ + "/log; i=$((i+1)); done"));
  const auto took = std::chrono::steady_clock::now() - started;
  // Wait for the last batch: quiet for three latencies.
  size_t n = 0;
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(300ms);
    size_t now = sink_->Count();
    if (now == n && now > 0) break;
    n = now;
  }
  auto ms = sink_->Messages(0, guest_);
  ASSERT_GE(ms.size(), 1u);
  // One batch at once (no quiet period before it), then one per latency.
  EXPECT_LE(ms.size(), 2 + static_cast<size_t>(took / 100ms) + 1);
  for (const auto& m : ms) {
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].path, guest_ + "/log");
    EXPECT_EQ(m[0].flags, 0x02u);
  }
}

// The watched paths change in place: a path that stays keeps reporting, a path that goes stops,
// and the watches follow (a watched folder, its parent, and one per folder of its tree).
TEST_F(FileEventsKernel, WatchedPathsGrowAndShrink) {
  ASSERT_TRUE(Sh("mkdir -p " + dir_ + "/w/deep/er " + dir_ + "/x/y"));
  StreamOptions o;
  o.paths = {dir_ + "/w"};
  o.latency = 50ms;
  StartStream(std::move(o));
  EXPECT_EQ(stream_->WatchCount(), 4u);  // dir_, w, w/deep, w/deep/er
  const struct {
    const char* name;
    std::vector<std::string> paths;
    size_t watches;
    std::vector<std::string> reported;      // a write to each of these files is reported
    std::vector<std::string> not_reported;  // and to these not
  } steps[] = {
      {"a second tree", {dir_ + "/w", dir_ + "/x"}, 6, {"w/deep/er/f", "x/y/f"}, {}},
      {"the first goes", {dir_ + "/x"}, 3, {"x/y/f"}, {"w/deep/er/f"}},
      {"a file of the first",
       {dir_ + "/x", dir_ + "/w/deep/er/f"},
       4,
       {"x/y/f", "w/deep/er/f"},
       {"w/deep/g"}},
      {"none", {}, 0, {}, {"x/y/f", "w/deep/er/f"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(stream_->UpdatePaths(s.paths));
    EXPECT_EQ(stream_->WatchCount(), s.watches);
    const size_t from = sink_->Count();
    std::string script = "true";
    for (const std::string& f : s.not_reported) script += " && echo n >> " + dir_ + "/" + f;
    for (const std::string& f : s.reported) script += " && echo r >> " + dir_ + "/" + f;
    script += " && touch " + dir_ + "/marker";
    ASSERT_TRUE(Sh(script));
    if (!s.reported.empty()) {
      EXPECT_TRUE(sink_->WaitFor(from, guest_, [&](const auto& ms) {
        for (const std::string& f : s.reported) {
          if (!Has(ms, guest_ + "/" + f, 0x02) && !Has(ms, guest_ + "/" + f, 0x03)) return false;
        }
        return true;
      }));
    } else {
      std::this_thread::sleep_for(300ms);
    }
    for (const std::string& f : s.not_reported) {
      EXPECT_TRUE(FlagsOf(sink_->Messages(from, guest_), guest_ + "/" + f).empty()) << f;
    }
  }
}

TEST_F(FileEventsKernel, WholeDiskStreamOnFanotify) {
  if (geteuid() != 0) GTEST_SKIP() << "fanotify filesystem marks need root";
  WholeDiskScenario();
}

// The stream's own process is left out on fanotify (the event carries its pid).
TEST_F(FileEventsKernel, FanotifyIgnoresOwnWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "fanotify filesystem marks need root";
  ASSERT_TRUE(Sh("mkdir -p " + dir_ + "/self " + dir_ + "/other"));
  StreamOptions o;
  o.paths = {dir_};
  o.latency = 50ms;
  o.dir_mode = true;
  StartStream(std::move(o));
  if (HasFatalFailure()) return;
  ASSERT_STREQ(stream_->backend(), "fanotify");
  {
    int fd = open((dir_ + "/self/mine").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "x", 1), 1);
    close(fd);
  }
  ASSERT_TRUE(Sh("touch " + dir_ + "/other/theirs"));
  EXPECT_TRUE(
      sink_->WaitFor(0, guest_, [&](const auto& ms) { return Has(ms, guest_ + "/other", 0x10); }));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(sink_->Messages(0, guest_ + "/self").empty());
}

// The probe's whole-disk stream: fanotify as root, none once its capabilities are dropped.
struct ProbeRun {
  std::string backend;
  std::vector<std::vector<DecodedEntry>> messages;
};

ProbeRun RunProbe(const std::string& prefix_cmd, const std::string& dir) {
  ProbeRun r;
  std::string cmd = prefix_cmd + TAMS_FSEVENTS_PROBE " " + dir;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, p) > 0) {
    std::string l(line);
    while (!l.empty() && l.back() == '\n') l.pop_back();
    if (l.rfind("backend=", 0) == 0) r.backend = l.substr(8);
    if (l.rfind("msg=", 0) == 0) {
      std::string bytes;
      for (size_t i = 4; i + 1 < l.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(l.substr(i, 2), nullptr, 16)));
      }
      auto d = DecodeMessage(bytes);
      EXPECT_TRUE(d) << "undecodable message from the probe";
      if (d) r.messages.push_back(*d);
    }
  }
  free(line);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return r;
}

void CheckProbe(const ProbeRun& r, const std::string& dir) {
  const std::string guest = std::string(kGuestPathPrefix) + dir;
  EXPECT_TRUE(Has(r.messages, guest + "/sub", 0x10));
  for (const auto& m : r.messages) {
    for (const auto& e : m) {
      EXPECT_NE(e.path.rfind(guest + "/excl", 0), 0u) << e.path;
      EXPECT_EQ(e.flags, 0x10u) << e.path;
    }
  }
}

TEST_F(FileEventsKernel, WithoutPrivilegeNoWholeDiskStream) {
  std::string prefix;
  if (geteuid() == 0) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv (util-linux) missing";
    prefix = "/usr/bin/setpriv --bounding-set=-all --inh-caps=-all --ambient-caps=-all -- ";
  }
  ProbeRun r = RunProbe(prefix, dir_);
  EXPECT_EQ(r.backend, "none");
  EXPECT_TRUE(r.messages.empty());
}

TEST_F(FileEventsKernel, WithPrivilegeUsesFanotify) {
  if (geteuid() != 0) GTEST_SKIP() << "fanotify filesystem marks need root";
  ProbeRun r = RunProbe("", dir_);
  EXPECT_EQ(r.backend, "fanotify");
  CheckProbe(r, dir_);
}

}  // namespace
}  // namespace vodu::vzf::native
