/*
 * Runs the whole report command against a temporary directory and checks what it prints, what
 * reaches the clipboard program and which archive stays behind. The fixture points each source
 * path into that directory and the upload at a closed port, so the tests go through the
 * failed-upload path without a real service. Output goes to a temporary file that ReadAll reads
 * back, and a shell command writing to a marker file stands in for the clipboard. One test uses
 * the real xclip on a private X server and is skipped where the tools are absent; the last one
 * reads the real host.
 */
#include "rada/cmd/rovu/bugreport/command.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/log.h"
#include "gtest/gtest.h"
#include "rada/cmd/rovu/bugreport/ziptest.h"
#include "vodu/testutil/testutil.h"

namespace rada::cmd::rovu::bugreport {
namespace {

using vodu::testutil::ReadFile;
using vodu::testutil::ScopedEnv;
using vodu::testutil::TempDir;
using vodu::testutil::WriteFile;

// The flush and rewind are required between writing and reading the same stream; they also make
// the result start at the first byte the command printed.
std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

bool OnPath(const char* tool) {
  // The name goes into a shell line unquoted, so pass plain literals only.
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

class ReportCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    // Sources missing from the temporary directory make the command log errors; the memory sink
    // keeps them off the test's stderr.
    base::DefaultLogger().SetSink(std::make_shared<base::MemoryLogSink>());
    // Engages the optional, so the command does not fall back to ReportSources::Default() and the
    // user's real files.
    o_.sources.emplace();
    o_.sources->vmconfig_file = root_ + "/vmconfig.json";
    o_.sources->config_dir = root_ + "/config";
    o_.sources->log_dir = root_ + "/log";
    o_.sources->data_dir = root_;
    o_.sources->diag_dir = root_ + "/diag";
    o_.sources->control_socket = root_ + "/vmcontrol.sock";
    o_.sources->machine_socket = root_ + "/divadod.sock";
    // Nothing listens on port 1: the upload fails, which the command prints and survives.
    o_.sources->api_base = "http://127.0.0.1:1/api/v1";
    // Filled by position, so the values must follow the member order of SystemInfo.
    o_.system = {"Debian GNU/Linux 12 (bookworm)",
                 "6.1.0-test",
                 8,
                 "Test CPU",
                 "Test Box",
                 16ull << 30,
                 "9p (user namespaces are refused: user.max_user_namespaces is 0 (x))"};
    // A temporary file is not a terminal, so the success line comes without colour codes and can
    // be compared as plain text.
    out_ = std::tmpfile();
    o_.out = out_;
  }
  void TearDown() override {
    std::fclose(out_);
    base::DefaultLogger().SetSink(base::StderrLogSink());
  }

  TempDir dir_;
  std::string root_;
  ReportCommandOptions o_;
  std::FILE* out_ = nullptr;
};

TEST_F(ReportCommandTest, QuietPrintsTheTextAndTheResultAndLeavesTheClipboardAlone) {
  std::string marker = root_ + "/clipboard";
  o_.quiet = true;
  // With sh -c, the argument after the script becomes $0, so the marker path needs no quoting
  // inside the script.
  o_.clipboard_command = {"sh", "-c", "cat > \"$0\"", marker};
  int spins = 0;
  o_.spinner_start = [&] { ++spins; };
  o_.spinner_stop = [&] { ++spins; };
  EXPECT_EQ(RunReportCommand(o_), 0);
  std::string out = ReadAll(out_);
  EXPECT_TRUE(out.starts_with("Tamsider info:\n  Version: ")) << out;
  for (const char* line :
       {"\nSystem info:\n  Linux: Debian GNU/Linux 12 (bookworm) (6.1.0-test)\n",
        "\n  CPU: amd64, 8 cores\n  CPU model: Test CPU\n  Model: Test Box\n  Memory: 16 GiB\n"
        "  Host folders: 9p (user namespaces are refused: user.max_user_namespaces is 0 (x))\n\n",
        "\nDiagnostic report failed: get presigned url: POST ",
        "\n<!-- (To review the report, check ~/.tamsider/diag) -->\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(out.find("cut here"), std::string::npos);
  // The marker would exist, even if empty, had the clipboard command been started.
  EXPECT_FALSE(ReadFile(marker).has_value());
  // One call of spinner_start and one of spinner_stop, although the upload failed in between.
  EXPECT_EQ(spins, 2);
  // The upload failed, the archive is kept.
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(o_.sources->diag_dir)) {
    EXPECT_TRUE(testing::UnzipTest(e.path().string()));
    ++kept;
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(ReportCommandTest, WithoutQuietTheWholeTextGoesToTheClipboard) {
  std::string marker = root_ + "/clipboard";
  o_.clipboard_command = {"sh", "-c", "cat > \"$0\"", marker};
  EXPECT_EQ(RunReportCommand(o_), 0);
  std::string out = ReadAll(out_);
  EXPECT_NE(out.find("\n---------------- [ cut here ] ----------------\n\n"
                     "Please copy and paste this into your bug report.\nOpen an issue here: "),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with("✅ Copied to clipboard!\n")) << out;
  auto clip = ReadFile(marker);
  ASSERT_TRUE(clip);
  EXPECT_TRUE(clip->starts_with("Tamsider info:\n"));
  EXPECT_TRUE(clip->ends_with("<!-- (To review the report, check ~/.tamsider/diag) -->\n"));
  EXPECT_EQ(clip->find("cut here"), std::string::npos);
  // Position 0 means the clipboard text is exactly the beginning of the output; the cut-here block
  // comes after it.
  EXPECT_EQ(out.find(*clip), 0u) << "the clipboard holds what was printed first";
}

TEST_F(ReportCommandTest, AFailingClipboardIsPrinted) {
  // The two ways to fail: a program that starts and exits with 1, and one that cannot be started
  // at all.
  for (auto [cmd, want] :
       {std::pair<std::vector<std::string>, std::string>{{"false"}, "exit status 1"},
        {{"/nonexistent/xclip"}, "exec: \"/nonexistent/xclip\""}}) {
    SCOPED_TRACE(want);
    // A fresh file for each case keeps the first message out of the second check; out_ stays open
    // for TearDown to close.
    std::FILE* f = std::tmpfile();
    o_.out = f;
    o_.clipboard_command = cmd;
    EXPECT_EQ(RunReportCommand(o_), 0);
    std::string out = ReadAll(f);
    std::fclose(f);
    EXPECT_NE(out.find("Failed to copy to clipboard: " + want), std::string::npos) << out;
    EXPECT_EQ(out.find("Copied to clipboard"), std::string::npos);
  }
}

TEST_F(ReportCommandTest, XclipUnderXvfbHoldsTheText) {
  if (!OnPath("Xvfb") || !OnPath("xclip")) GTEST_SKIP() << "Xvfb or xclip is not installed";
  // Xvfb picks a free display itself and writes its number to the pipe.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  pid_t xvfb = ::fork();
  if (xvfb == 0) {
    ::close(p[0]);
    std::freopen("/dev/null", "w", stderr);
    // The descriptor comes from plain pipe(), without close-on-exec, so Xvfb can still write to it
    // under this number.
    std::string fd = std::to_string(p[1]);
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-screen", "0",
             "320x240x24", nullptr);
    ::_exit(127);
  }
  ::close(p[1]);
  // Our copy of the write end is closed by now, so if Xvfb dies early the read loop ends and num
  // stays empty instead of blocking.
  std::string num;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') num.push_back(c);
  ::close(p[0]);
  ASSERT_FALSE(num.empty()) << "Xvfb did not start";
  std::string display = ":" + num;
  {
    // RunWithInput hands the current environment to its child, which is how xclip finds this
    // display; the inner scope bounds the change.
    ScopedEnv env("DISPLAY", display);
    EXPECT_EQ(RunReportCommand(o_), 0);  // the default clipboard command: xclip
    std::string out = ReadAll(out_);
    EXPECT_NE(out.find("✅ Copied to clipboard!"), std::string::npos) << out;
    int status = 0;
    // The xclip started by the command has to be alive still, since an X selection is served by
    // its owner.
    std::string clip = testing::Shell("xclip -o -selection clipboard", &status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(clip.starts_with("Tamsider info:\n")) << clip;
    EXPECT_NE(clip.find("Diagnostic report failed: "), std::string::npos) << clip;
  }
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
}

// The report says how this host's folders would reach the guest, as the service chooses.
TEST(CollectSystemInfoTest, TellsTheTransportOfTheHostsFolders) {
  SystemInfo s = CollectSystemInfo();
  // Either transport is accepted because the outcome depends on the host.
  EXPECT_TRUE(s.host_folders.starts_with("virtiofs (virtiofsd ") ||
              s.host_folders.starts_with("9p ("))
      << s.host_folders;
}

}  // namespace
}  // namespace rada::cmd::rovu::bugreport
