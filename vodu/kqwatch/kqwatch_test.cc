/*
 * Exercises file watching from outside: each test makes a watcher, registers paths with a set of
 * notes, changes the file system for real and compares the events that come back. Holder keeps a
 * file open from a second process, so that a deleted file's inode outlives its name. Next takes
 * one event with a time limit, and Drain repeats it until the watcher falls quiet, which is how
 * the tests check that nothing extra arrives. Drain between two actions also keeps the events of
 * one from being counted for the other.
 */
#include "vodu/kqwatch/kqwatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vodu/testutil/testutil.h"

namespace vodu::kqwatch {
namespace {

using namespace std::chrono_literals;

// Another process that holds a file open, as the virtual machine holds its disk image.
class Holder {
 public:
  // The pipe is a handshake: the child sends 'y' or 'n' once open() has returned, and the parent
  // blocks in read() until then. When the constructor returns, the file is therefore already open
  // in the other process, and that open cannot show up as activity on a watch added later.
  explicit Holder(const std::string& path) {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(path.c_str(), O_RDWR);
      char c = fd >= 0 ? 'y' : 'n';
      (void)!write(ready[1], &c, 1);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c = 0;
    EXPECT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    close(ready[0]);
  }
  ~Holder() {
    // The child sits in pause() and never leaves by itself, so it is killed; waitpid then reaps
    // it, and no zombie stays behind.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

// The next event within `limit`, or nullopt; an error on Errors fails the test.
std::optional<Event> Next(Watcher& w, std::chrono::milliseconds limit = 2000ms) {
  // Stays empty in three cases: the limit passes, a channel is closed, or an error arrives instead
  // of an event.
  std::optional<Event> got;
  base::Select()
      .Receive(w.Events(), [&](std::optional<Event> e) { got = std::move(e); })
      .Receive(w.Errors(),
               [&](std::optional<base::Error> e) {
                 if (e) ADD_FAILURE() << "watcher error: " << e->message();
               })
      .WaitFor(limit);
  return got;
}

// The 150 ms wait starts afresh after each event, so the result ends at the first quiet gap of
// that length. An empty result means silence for 150 ms, and a test that expects nothing pays that
// time.
std::vector<Event> Drain(Watcher& w) {
  std::vector<Event> all;
  while (std::optional<Event> e = Next(w, 150ms)) all.push_back(*e);
  return all;
}

// One event per line for failure messages; no events give "", which a test can compare with
// directly.
std::string Describe(const std::vector<Event>& events) {
  std::string s;
  for (const Event& e : events) s += e.String() + "\n";
  return s;
}

class KqwatchTest : public testing::Test {
 protected:
  // img_ is built from tmp_.path(), so tmp_ has to stay declared before it: members are
  // initialised in declaration order.
  KqwatchTest() : img_(tmp_.path() + "/data.img") { testutil::WriteFile(img_, "disk"); }
  std::unique_ptr<Watcher> New() {
    base::Result<std::unique_ptr<Watcher>> w = NewWatcher();
    EXPECT_TRUE(w) << w.error().message();
    return std::move(*w);
  }
  int Run(const std::string& cmd) { return std::system(cmd.c_str()); }

  testutil::TempDir tmp_;
  const std::string img_;
};

// The names come out in one fixed order, whatever the order of the operands, and a bit without a
// name, as in Op{64}, adds no text. Has asks for all the given bits, so Remove lacks Remove |
// Write but has the empty set. Event text pads the operation to 13 columns plus a space: REMOVE is
// followed by 8 spaces, while the longest list gets just one.
TEST(OpTest, TextAndHas) {
  struct Case {
    Op op;
    const char* text;
  };
  const Case cases[] = {
      {Op{}, "[no events]"},
      {Op{64}, "[no events]"},
      {Remove, "REMOVE"},
      {Write | Create, "CREATE|WRITE"},
      {Chmod | Rename | Write | Remove | Create, "CREATE|REMOVE|WRITE|RENAME|CHMOD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.op.String(), c.text);
  }
  EXPECT_TRUE((Remove | Write).Has(Remove));
  EXPECT_FALSE(Remove.Has(Remove | Write));
  EXPECT_TRUE(Remove.Has(Op{}));
  EXPECT_EQ((Event{"/d/data.img", Remove}).String(), "REMOVE        \"/d/data.img\"");
  EXPECT_EQ((Event{"a\"b", Chmod | Rename | Write | Remove | Create}).String(),
            "CREATE|REMOVE|WRITE|RENAME|CHMOD \"a\\\"b\"");
}

// Each way of taking data.img away while another process holds it open gives exactly one
// Remove, and nothing else.
TEST_F(KqwatchTest, DeletionOfAnOpenFileGivesExactlyOneRemove) {
  struct Case {
    const char* name;
    std::function<void(const std::string& img, const std::string& dir)> act;
  };
  // In all four cases the inode lives on, through the holder, its new name or the second link.
  // Remove thus reports that the watched path is gone, not that the file's storage was freed.
  const Case cases[] = {
      {"rm", [](const std::string& img, const std::string&) { ASSERT_EQ(unlink(img.c_str()), 0); }},
      {"mv to another name",
       [](const std::string& img, const std::string& dir) {
         ASSERT_EQ(rename(img.c_str(), (dir + "/old.img").c_str()), 0);
       }},
      {"mv to another directory",
       [](const std::string& img, const std::string& dir) {
         mkdir((dir + "/trash").c_str(), 0755);
         ASSERT_EQ(rename(img.c_str(), (dir + "/trash/data.img").c_str()), 0);
       }},
      {"rm of one of two links",
       [](const std::string& img, const std::string& dir) {
         ASSERT_EQ(link(img.c_str(), (dir + "/second").c_str()), 0);
         ASSERT_EQ(unlink(img.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string img = dir.path() + "/data.img";
    testutil::WriteFile(img, "disk");
    // The holder forks before the watcher exists, so the child inherits none of this watcher's
    // descriptors. Being declared first, it is also destroyed last and keeps the file open until
    // the watcher is gone.
    Holder vm(img);
    std::unique_ptr<Watcher> w = New();
    ASSERT_TRUE(w->AddWithEvents(img, kNoteDelete));
    c.act(img, dir.path());
    std::vector<Event> got = Drain(*w);
    ASSERT_EQ(got.size(), 1u) << Describe(got);
    EXPECT_EQ(got[0], (Event{img, Remove}));
  }
}

TEST_F(KqwatchTest, ShellRmAndMvGiveOneRemove) {
  for (const char* cmd : {"rm -f", "mv"}) {
    SCOPED_TRACE(cmd);
    // The previous round took the file away, so each round writes it again.
    testutil::WriteFile(img_, "disk");
    Holder vm(img_);
    std::unique_ptr<Watcher> w = New();
    ASSERT_TRUE(w->AddWithEvents(img_, kNoteDelete));
    std::string line = std::string(cmd) + " '" + img_ + "'";
    // Only mv needs a destination; it lies in the same directory, which makes the move a plain
    // rename.
    if (std::string(cmd) == "mv") line += " '" + tmp_.path() + "/moved.img'";
    ASSERT_EQ(Run(line), 0);
    std::vector<Event> got = Drain(*w);
    ASSERT_EQ(got.size(), 1u) << Describe(got);
    EXPECT_TRUE(got[0].Has(Remove));
  }
}

TEST_F(KqwatchTest, WritesToAWatchForDeletionGiveNothing) {
  Holder vm(img_);
  std::unique_ptr<Watcher> w = New();
  ASSERT_TRUE(w->AddWithEvents(img_, kNoteDelete));
  for (int i = 0; i < 3; ++i) {
    base::UniqueFd fd(open(img_.c_str(), O_WRONLY | O_APPEND));
    ASSERT_EQ(write(fd.get(), "more", 4), 4);
  }
  ASSERT_EQ(chmod(img_.c_str(), 0600), 0);
  ASSERT_EQ(Run("touch '" + img_ + "'"), 0);
  // Three appends, a chmod and a touch must all be filtered out, as only kNoteDelete was asked
  // for. The unlink that follows proves the watch was still alive, without which the silence would
  // mean little.
  EXPECT_EQ(Describe(Drain(*w)), "");
  ASSERT_EQ(unlink(img_.c_str()), 0);
  std::vector<Event> got = Drain(*w);
  ASSERT_EQ(got.size(), 1u) << Describe(got);
  EXPECT_EQ(got[0], (Event{img_, Remove}));
}

// A file moved over the watched one: the old one is removed, and the new one is announced.
TEST_F(KqwatchTest, ReplacedFileIsRemovedThenAnnounced) {
  Holder vm(img_);
  std::unique_ptr<Watcher> w = New();
  ASSERT_TRUE(w->AddWithEvents(img_, kNoteDelete));
  // The replacement is written under another name first. The watch covers img_ alone, so creating
  // new.img gives no event, and the rename swaps the files in one step.
  const std::string other = tmp_.path() + "/new.img";
  testutil::WriteFile(other, "new disk");
  ASSERT_EQ(rename(other.c_str(), img_.c_str()), 0);
  std::vector<Event> got = Drain(*w);
  ASSERT_EQ(got.size(), 2u) << Describe(got);
  EXPECT_EQ(got[0], (Event{img_, Remove}));
  EXPECT_EQ(got[1], (Event{img_, Create}));
}

TEST_F(KqwatchTest, EachNoteGivesItsOwnOp) {
  std::unique_ptr<Watcher> w = New();
  ASSERT_TRUE(w->AddWithEvents(img_, kNoteWrite | kNoteAttrib | kNoteRename));
  {
    base::UniqueFd fd(open(img_.c_str(), O_WRONLY | O_APPEND));
    ASSERT_EQ(write(fd.get(), "x", 1), 1);
  }
  // Takes just the first event, since one write may be followed by further reports; the Drain
  // below clears those before the chmod.
  std::optional<Event> e = Next(*w);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Event{img_, Write}));
  Drain(*w);  // a close may add its own report on some file systems
  ASSERT_EQ(chmod(img_.c_str(), 0640), 0);
  e = Next(*w);
  ASSERT_TRUE(e);
  EXPECT_EQ(*e, (Event{img_, Chmod}));
  // Without kNoteDelete a move is reported as Rename, still under the old path; the deletion tests
  // see the same action as Remove.
  ASSERT_EQ(rename(img_.c_str(), (tmp_.path() + "/renamed").c_str()), 0);
  std::vector<Event> got = Drain(*w);
  ASSERT_EQ(got.size(), 1u) << Describe(got);
  EXPECT_EQ(got[0], (Event{img_, Rename}));
}

TEST_F(KqwatchTest, DirectoryWatchAnnouncesAndWatchesNewFiles) {
  const std::string dir = tmp_.path() + "/d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // This file exists before the watch starts, so it must not be announced: the first Drain expects
  // a Create for "new" alone.
  testutil::WriteFile(dir + "/old", "o");
  std::unique_ptr<Watcher> w = New();
  ASSERT_TRUE(w->AddWithEvents(dir, kNoteWrite | kNoteDelete));
  testutil::WriteFile(dir + "/new", "n");
  std::vector<Event> got = Drain(*w);
  ASSERT_EQ(got.size(), 1u) << Describe(got);
  EXPECT_EQ(got[0], (Event{dir + "/new", Create}));
  // The entries are watched with every note: existing ones and new ones alike.
  ASSERT_EQ(unlink((dir + "/old").c_str()), 0);
  got = Drain(*w);
  ASSERT_EQ(got.size(), 1u) << Describe(got);
  EXPECT_EQ(got[0], (Event{dir + "/old", Remove}));
  ASSERT_EQ(chmod((dir + "/new").c_str(), 0600), 0);
  got = Drain(*w);
  ASSERT_EQ(got.size(), 1u) << Describe(got);
  EXPECT_EQ(got[0], (Event{dir + "/new", Chmod}));
}

TEST_F(KqwatchTest, AddAndCloseContract) {
  std::unique_ptr<Watcher> w = New();
  // A failed add leaves the watcher usable, as the adds below go through the same one.
  base::Status st = w->AddWithEvents(tmp_.path() + "/missing", kNoteDelete);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::ErrorKind::kNotFound)) << st.error().message();

  // A named pipe is ignored; a link is watched as its target.
  const std::string fifo = tmp_.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(w->AddWithEvents(fifo, kNoteDelete));
  const std::string lnk = tmp_.path() + "/link";
  ASSERT_EQ(symlink(img_.c_str(), lnk.c_str()), 0);
  EXPECT_TRUE(w->AddWithEvents(lnk, kNoteDelete));
  // A link whose target does not exist is accepted without an error, unlike the missing path
  // above.
  ASSERT_EQ(symlink("/nonexistent/x", (tmp_.path() + "/dangling").c_str()), 0);
  EXPECT_TRUE(w->AddWithEvents(tmp_.path() + "/dangling", kNoteDelete));
  ASSERT_EQ(unlink(img_.c_str()), 0);
  std::vector<Event> got = Drain(*w);
  ASSERT_EQ(got.size(), 1u) << Describe(got);
  // The event carries the target's path, not that of the link that was added.
  EXPECT_EQ(got[0].Name, img_);

  // Closing twice succeeds both times. Afterwards adds fail with kErrClosed, and both channels
  // return an empty value at once instead of blocking.
  EXPECT_TRUE(w->Close());
  EXPECT_TRUE(w->Close());
  st = w->AddWithEvents(tmp_.path(), kNoteDelete);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrClosed));
  EXPECT_EQ(st.error().message(), "fsnotify: watcher already closed");
  EXPECT_FALSE(w->Events().Receive().has_value());
  EXPECT_FALSE(w->Errors().Receive().has_value());
}

// Close while the reading task waits for a taker of an event: it ends, nothing hangs.
TEST_F(KqwatchTest, CloseWithAnEventNobodyTakes) {
  std::unique_ptr<Watcher> w = New();
  ASSERT_TRUE(w->AddWithEvents(img_, kNoteDelete));
  ASSERT_EQ(unlink(img_.c_str()), 0);
  // Gives the reading task time to pick up the unlink and block on handing over the event, so that
  // Close meets it in that state.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(w->Close());
  w.reset();
}

}  // namespace
}  // namespace vodu::kqwatch
