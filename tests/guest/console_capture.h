// Captures what a machine writes on its console pipe, for tests that boot the test guest.
//
//   tests::guest::ConsoleCapture con;
//   config.console = {con.in_fd(), con.write_fd()};
//   ASSERT_TRUE(con.WaitFor("tams-guest: ready", 60s)) << con.Text();
//
// The capture owns a pipe (its write end goes to the machine) and /dev/null as the console's input.
// It closes both at destruction unless HandOver() gave them to the machine. A reader
// thread appends everything to one text; destruction waits until the write end is closed
// everywhere.
#ifndef TAMS_TESTS_GUEST_CONSOLE_CAPTURE_H_
#define TAMS_TESTS_GUEST_CONSOLE_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"

namespace tests::guest {

class ConsoleCapture {
 public:
  ConsoleCapture();
  ~ConsoleCapture();
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;

  int in_fd() const { return in_fd_.get(); }
  int write_fd() const { return write_fd_.get(); }
  // Gives both descriptors (input first) to the machine, which closes them itself.
  std::vector<base::UniqueFd> HandOver();

  bool WaitFor(const std::string& s, std::chrono::milliseconds timeout);
  std::string Text();

 private:
  base::UniqueFd in_fd_;
  base::UniqueFd write_fd_;
  base::UniqueFd read_fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::thread thread_;
};

}  // namespace tests::guest

#endif  // TAMS_TESTS_GUEST_CONSOLE_CAPTURE_H_
