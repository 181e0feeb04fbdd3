/*
 * Compares the command helpers' results with literal values and texts: configuration keys, JSON,
 * tables, the distribution list and the update box. Much of this is plain input and output without
 * set-up. The runner tests start real child processes and need sh and grep, and one of them
 * changes the calling thread's signal mask and puts it back. The host query test reads the machine
 * it runs on, so it checks only that the answers are plausible.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include "rada/cmd/rovu/cmd/cli.h"

namespace rovu::cmd {
namespace {

using nlohmann::json;

// Each row is one `config set` call on a host with 8 processors. For rows with an error, `want`
// and `hint` are placeholders that are not compared.
TEST(ConfigSet, Table) {
  struct Case {
    std::string key, value;
    std::string error;  // empty: accepted
    json want;          // the stored value
    bool hint;
  } cases[] = {
      {"cpu", "4", "", 4, true},
      {"cpu", "0", "CPU limit must be at least 1", nullptr, false},
      {"cpu", "9", "CPU limit cannot exceed number of cores", nullptr, false},
      {"cpu", "8", "", 8, true},
      {"cpu", "-1", "strconv.ParseUint: parsing \"-1\": invalid syntax", nullptr, false},
      {"memory_mib", "8192", "", 8192, true},
      {"memory_mib", "18446744073709551615", "", 18446744073709551615ull, true},
      {"memory_mib", "18446744073709551616",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range", nullptr, false},
      {"memory_mib", "1.048576e+06", "strconv.ParseUint: parsing \"1.048576e+06\": invalid syntax",
       nullptr, false},
      {"memory_mib", "", "strconv.ParseUint: parsing \"\": invalid syntax", nullptr, false},
      {"rosetta", "yes", "strconv.ParseBool: parsing \"yes\": invalid syntax", nullptr, false},
      {"rosetta", "T", "", true, true},
      {"k8s.enable", "False", "", false, true},
      {"k8s.expose_services", "1", "", true, true},
      {"setup.use_admin", "0", "", false, true},
      {"docker.set_context", "false", "", false, false},
      {"network_bridge", "true", "", true, false},
      {"network_proxy", "http://proxy:3128", "", "http://proxy:3128", false},
      {"data_dir", "/srv/t ams", "", "/srv/t ams", true},
      {"foo", "1", "Unknown configuration key: foo", nullptr, false},
      {"mount_hide_shared", "true", "Unknown configuration key: mount_hide_shared", nullptr, false},
      {"CPU", "1", "Unknown configuration key: CPU", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    // Built anew for each row, so rows cannot influence one another. The starting values differ
    // from those the rows store under the same keys.
    json cfg = {{"cpu", 2}, {"memory_mib", 4096}, {"rosetta", false}};
    json before = cfg;
    bool hint = false;
    base::Status st = ApplyConfigSet(cfg, c.key, c.value, /*logical_cpus=*/8, &hint);
    if (!c.error.empty()) {
      // A failed ASSERT leaves the whole test, so later rows are not run. The trace above names
      // the row at fault.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      // A refused value must leave the configuration exactly as it was, without even a new empty
      // key.
      EXPECT_EQ(cfg, before);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    // Indexing a missing key would insert null, which no accepted row expects, so a value that was
    // not stored fails here. Signed and unsigned JSON integers compare by value, so a plain 8192
    // matches the unsigned one stored.
    EXPECT_EQ(cfg[c.key], c.want);
    EXPECT_EQ(hint, c.hint);
  }
}

TEST(ConfigShow, ValueText) {
  // Integers print in plain digits, so what `config show` prints can be given to `config set`.
  EXPECT_EQ(ConfigValueText(json(1048576)), "1048576");
  EXPECT_EQ(ConfigValueText(json(8192)), "8192");
  // The largest uint64_t would print as -1 if the signed branch were taken first.
  EXPECT_EQ(ConfigValueText(json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(ConfigValueText(json(-3)), "-3");
  EXPECT_EQ(ConfigValueText(json(true)), "true");
  EXPECT_EQ(ConfigValueText(json("http://p:1")), "http://p:1");
  EXPECT_EQ(ConfigValueText(json(0.5)), "0.5");
}

TEST(PrintJSON, IndentsAndEscapesMarkup) {
  nlohmann::ordered_json v = {
      {"name", "a<b>&c"}, {"n", 1}, {"list", nlohmann::ordered_json::array()}};
  EXPECT_EQ(JSONText(v),
            "{\n  \"name\": \"a\\u003cb\\u003e\\u0026c\",\n  \"n\": 1,\n  \"list\": []\n}\n");
  EXPECT_EQ(JSONText(nlohmann::ordered_json::array()), "[]\n");
}

// Pins the key order, and also that false flags and the empty variant are written out rather than
// left out.
TEST(RecordJSON, KeysInRecordOrder) {
  rada::sclient::ContainerRecord r;
  r.ID = "01X";
  r.Name = "ubuntu";
  r.Image = {"ubuntu", "lunar", "amd64", ""};
  r.State = "running";
  EXPECT_EQ(RecordJSON(r).dump(),
            "{\"id\":\"01X\",\"name\":\"ubuntu\",\"image\":{\"distro\":\"ubuntu\",\"version\":"
            "\"lunar\",\"arch\":\"amd64\",\"variant\":\"\"},\"config\":{\"isolated\":false},"
            "\"builtin\":false,\"state\":\"running\"}");
}

// The first column is 6 wide because of "ubuntu", so "NAME" is followed by 2 + 2 blanks. The last
// column gets no padding at all.
TEST(FormatTable, TwoBlanksAfterTheWidestCell) {
  EXPECT_EQ(
      FormatTable({{"NAME", "STATE", "ARCH"}, {"ubuntu", "running", "amd64"}, {"a", "b", "c"}}),
      "NAME    STATE    ARCH\n"
      "ubuntu  running  amd64\n"
      "a       b        c\n");
  EXPECT_EQ(FormatTable({}), "");
}

TEST(Distros, TableAndOrder) {
  EXPECT_EQ(DistroToImage("rocky"), "rockylinux");
  EXPECT_EQ(DistroToImage("arch"), "archlinux");
  EXPECT_EQ(DistroToImage("Ubuntu"), std::nullopt);
  EXPECT_EQ(ImageToLatestVersion("debian"), "trixie");
  EXPECT_EQ(ImageToLatestVersion("centos"), "9-Stream");
  std::vector<std::string> d = Distros();
  // Has to be an ASSERT, because front() and back() on an empty vector are undefined. The count
  // changes with each row added to the table.
  ASSERT_EQ(d.size(), 16u);
  EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
  EXPECT_EQ(d.front(), "alma");
  EXPECT_EQ(d.back(), "void");
}

// Only what the guest's build makes: Debian bookworm and trixie; the default is one of them.
TEST(Distros, MadeByTheGuest) {
  EXPECT_EQ(MadeVersions("debian"), (std::vector<std::string>{"bookworm", "trixie"}));
  EXPECT_TRUE(MadeVersions("ubuntu").empty());
  EXPECT_EQ(MadeImagesText(), "debian:bookworm, debian:trixie");
  EXPECT_EQ(NotMadeReason("debian", ImageToLatestVersion("debian")), std::nullopt);
  EXPECT_EQ(NotMadeReason("debian", "bookworm"), std::nullopt);
  EXPECT_EQ(NotMadeReason("debian", ""), std::nullopt);  // the guest's choice
  // Without a version the text names the image alone, with no colon after it.
  EXPECT_EQ(NotMadeReason("ubuntu", ""),
            "not available in this build: ubuntu (the guest makes debian:bookworm, "
            "debian:trixie)");
  EXPECT_EQ(NotMadeReason("debian", "buster"),
            "not available in this build: debian:buster (the guest makes debian:bookworm, "
            "debian:trixie)");
  EXPECT_EQ(NotMadeReason("ubuntu", ImageToLatestVersion("ubuntu")),
            "not available in this build: ubuntu:lunar (the guest makes debian:bookworm, "
            "debian:trixie)");
  for (const std::string& typed : Distros()) {
    // The dereference holds because Distros() takes its names from the table that DistroToImage
    // searches.
    const std::string image = *DistroToImage(typed);
    // Of the default versions only Debian's can be made. If the guest learns to make another
    // default, this condition has to change with it.
    EXPECT_EQ(!NotMadeReason(image, ImageToLatestVersion(image)).has_value(), typed == "debian")
        << typed;
  }
}

// Counts the terminal columns of a UTF-8 text without escape sequences.
size_t Columns(const std::string& s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Skips a colour sequence up to its closing 'm', and the loop's own increment then steps over
    // the 'm'. ESC[1mab therefore counts as 2.
    if (c == 0x1b) {
      while (i < s.size() && s[i] != 'm') ++i;
      continue;
    }
    // UTF-8 continuation bytes have the form 10xxxxxx and are not counted, so the three-byte "│"
    // adds 1. This takes each character to be one column wide.
    if ((c & 0xc0) != 0x80) ++n;
  }
  return n;
}

TEST(UpdateBox, FiftyFiveColumnsInside) {
  std::string box = UpdateBoxText();
  std::vector<std::string> lines;
  size_t start = 0;
  // Collects only text that ends in a newline; anything after the last one would not be seen.
  for (size_t nl; (nl = box.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(box.substr(start, nl - start));
  }
  // An empty line at each end and eight lines of box between them.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines.front(), "");
  EXPECT_EQ(lines.back(), "");
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    // Four blanks of indent, a border, 55 columns inside and a border: 61 in all.
    EXPECT_EQ(Columns(lines[i]), 4u + 1 + 55 + 1);
    // Columns skips escape sequences, so this also makes sure that the indent comes before any
    // colour code.
    EXPECT_EQ(lines[i].rfind("    ", 0), 0u);
  }
  EXPECT_NE(box.find("              Tamsider update available!"), std::string::npos);
  EXPECT_NE(box.find("              Run \"tams update\" to update."), std::string::npos);
  EXPECT_NE(box.find("│  Updates include improvements, features, and fixes.   │"),
            std::string::npos);
}

TEST(Runners, OutputAndFailures) {
  EXPECT_TRUE(cmd::Run({"true"}));
  base::Result<std::string> out = RunWithOutput({"sh", "-c", "echo out; echo err >&2"});
  ASSERT_TRUE(out) << out.error().message();
  // Both lines arrive, in the order written, because the two streams share one pipe.
  EXPECT_EQ(*out, "out\nerr\n");
  base::Status st = cmd::Run({"sh", "-c", "echo broken; exit 3"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "run command '[sh -c echo broken; exit 3]': exit status 3; output: broken\n");
  base::Result<std::string> gone = RunWithOutput({"/nonexistent/tool"});
  ASSERT_FALSE(gone);
  // Only the start is compared, since the rest is the system's error text.
  EXPECT_EQ(gone.error().message().rfind("run command '[/nonexistent/tool]': exec: ", 0), 0u);
  // $$ is the shell's own process ID, so the direct child dies from the signal and "signal: TERM"
  // is expected rather than an exit status.
  base::Status killed = RunInheritOut({"sh", "-c", "kill -TERM $$"});
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message(), "signal: TERM");
  base::Status inherit = RunInheritOut({"sh", "-c", "exit 4"});
  ASSERT_FALSE(inherit);
  EXPECT_EQ(inherit.error().message(), "exit status 4");
}

TEST(Runners, ChildrenStartWithoutTheSpinnersBlockedSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  // A child inherits the mask of the thread that starts it, so blocking SIGINT here would show in
  // the child if Spawn did not clear the mask.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // The mask passes through fork and exec unchanged, so what grep reads about itself is what the
  // shell was started with.
  base::Result<std::string> out = RunWithOutput({"sh", "-c", "grep '^SigBlk' /proc/self/status"});
  // Restored before the first ASSERT, which could otherwise leave the test with SIGINT still
  // blocked for those that follow.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "SigBlk:\t0000000000000000\n");
}

TEST(HostQueries, AnswerOnThisMachine) {
  // Needs a VERSION_ID in /etc/os-release, so the test fails on a system that does not give one.
  base::Result<std::string> v = OsProductVersion();
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_FALSE(v->empty());
  EXPECT_GE(LogicalCpus(), 1);
}

}  // namespace
}  // namespace rovu::cmd
