// Captures what a machine writes on its console pipe, for tests that boot the test guest.
//
//   tests::guest::ConsoleCapture con;
//   config.console = {con.in_fd(), con.write_fd()};
//   ASSERT_TRUE(con.WaitFor("tams-guest: ready", 60s)) << con.Text();
//
// The capture owns a pipe (its write end goes to the machine) and /dev/null as the console's input.
// It closes both at destruction unless HandOver() said that the machine closes them. A reader
// thread appends everything to one text; destruction waits until the write end is closed
// everywhere.
#ifndef TAMS_TESTS_GUEST_CONSOLE_CAPTURE_H_
#define TAMS_TESTS_GUEST_CONSOLE_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tests::guest {

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  int in_fd() const { return in_fd_; }
  int write_fd() const { return write_fd_; }
  // The machine took both descriptors and closes them itself.
  void HandOver() { handed_over_ = true; }

  bool WaitFor(const std::string& s, std::chrono::milliseconds timeout);
  std::string Text();

 private:
  int in_fd_ = -1;
  int write_fd_ = -1;
  int read_fd_ = -1;
  bool handed_over_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::thread thread_;
};

}  // namespace tests::guest

#endif  // TAMS_TESTS_GUEST_CONSOLE_CAPTURE_H_
