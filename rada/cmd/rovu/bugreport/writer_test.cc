#include "rada/cmd/rovu/bugreport/writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "rada/cmd/rovu/bugreport/ziptest.h"
#include "vodu/testutil/testutil.h"

namespace rada::cmd::rovu::bugreport {
namespace {

using testing::ReadZip;
using testing::UnzipTest;
using vodu::testutil::TempDir;
using vodu::testutil::WriteFile;

TEST(RedactStreamTest, MasksPasswordsWhereverThePiecesBreak) {
  const std::string text =
      "proxy http://bob:s3cret@proxy.lan:3128 up\n"
      "mirror=https://alice:pa55@mirror.lan/v2 ok\n"
      "plain https://example.lan/x and ftp://anon@host/ stay\n";
  const std::string want =
      "proxy http://bob:xxxxx@proxy.lan:3128 up\n"
      "mirror=https://alice:xxxxx@mirror.lan/v2 ok\n"
      "plain https://example.lan/x and ftp://anon@host/ stay\n";
  for (size_t piece : {1u, 2u, 3u, 7u, 13u, 64u, 1000u}) {
    SCOPED_TRACE(piece);
    RedactStream r;
    std::string out;
    for (size_t i = 0; i < text.size(); i += piece) out += r.Feed(text.substr(i, piece));
    out += r.Flush();
    EXPECT_EQ(out, want);
  }
}

TEST(RedactStreamTest, ReleasesAnEndlessLineInBoundedPieces) {
  RedactStream r;
  std::string piece(64 * 1024, 'a');
  size_t released = 0;
  for (int i = 0; i < 40; ++i) released += r.Feed(piece).size();
  // 40 × 64 KiB without a break: all but less than 1 MiB has come out already.
  EXPECT_GT(released, 40 * piece.size() - (1u << 20));
  EXPECT_EQ(released + r.Flush().size(), 40 * piece.size());
}

class ReportWriterTest : public ::testing::Test {
 protected:
  std::string Save(const ReportPackage& p) {
    std::string path = dir_.path() + "/" + p.Name;
    WriteFile(path, p.Data);
    return path;
  }
  TempDir dir_;
};

TEST_F(ReportWriterTest, EntriesInOrderDeflatedAndReadableByRealReaders) {
  std::string logs = dir_.path() + "/log";
  ASSERT_EQ(::mkdir(logs.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((logs + "/b").c_str(), 0755), 0);
  WriteFile(logs + "/c.log", "third\n");
  WriteFile(logs + "/a.log", "first http://u:hunter2@p:8080/ x\n");
  WriteFile(logs + "/b/inner.log", std::string(300000, 'z'));
  ASSERT_EQ(::symlink("/etc/passwd", (logs + "/link.log").c_str()), 0);
  WriteFile(dir_.path() + "/single.json", "{\"a\": 1}");

  auto w = ReportWriter::New();
  ASSERT_TRUE(w) << w.error().message();
  ASSERT_TRUE((*w)->addFileBytes("info.txt", "hello\n"));
  ASSERT_TRUE((*w)->AddFileLocal(dir_.path() + "/single.json", "config/x.json"));
  ASSERT_TRUE((*w)->AddFileLocal(dir_.path() + "/missing.json", "config/missing.json"));
  ASSERT_TRUE((*w)->AddDirLocal(logs, "vodu_logs"));
  ASSERT_TRUE((*w)->AddDirLocal(dir_.path() + "/nolog", "none"));
  ASSERT_TRUE((*w)->AddFileJson("v.json", nlohmann::json{{"k", {1, 2}}}));
  auto pkg = (*w)->Finish("t.zip");
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(pkg->Name, "t.zip");

  std::string path = Save(*pkg);
  std::string out;
  EXPECT_TRUE(UnzipTest(path, &out)) << out;
  auto z = ReadZip(path);
  ASSERT_TRUE(z.ok);
  EXPECT_EQ(z.names,
            (std::vector<std::string>{"info.txt", "config/x.json", "vodu_logs/a.log",
                                      "vodu_logs/b/inner.log", "vodu_logs/c.log", "v.json"}));
  for (const auto& [name, method] : z.methods) EXPECT_EQ(method, 8) << name;
  EXPECT_EQ(z.texts["info.txt"], "hello\n");
  EXPECT_EQ(z.texts["vodu_logs/a.log"], "first http://u:xxxxx@p:8080/ x\n");
  EXPECT_EQ(z.texts["vodu_logs/b/inner.log"], std::string(300000, 'z'));
  EXPECT_EQ(z.texts["v.json"], "{\n    \"k\": [\n        1,\n        2\n    ]\n}");
  // Deflate did its work on the long run of one letter.
  EXPECT_LT(pkg->Data.size(), 10000u);
}

TEST_F(ReportWriterTest, UnreadableFileFailsTheGroupAndLaterEntriesStillWork) {
  // A directory in place of the file fails for every user (root reads a mode-0 file anyway).
  std::string d = dir_.path() + "/notfile";
  ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  auto w = ReportWriter::New();
  ASSERT_TRUE(w);
  auto st = (*w)->AddFileLocal(d, "x");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("not a regular file"), std::string::npos);
  ASSERT_TRUE((*w)->addFileBytes("after.txt", "ok"));
  auto pkg = (*w)->Finish("t.zip");
  ASSERT_TRUE(pkg);
  auto z = ReadZip(Save(*pkg));
  EXPECT_EQ(z.names, std::vector<std::string>{"after.txt"});
  EXPECT_FALSE((*w)->addFileBytes("late.txt", "x")) << "a finished writer takes no entries";
}

}  // namespace
}  // namespace rada::cmd::rovu::bugreport
