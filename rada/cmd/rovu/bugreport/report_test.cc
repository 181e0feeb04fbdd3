#include "rada/cmd/rovu/bugreport/report.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "rada/cmd/rovu/bugreport/api.h"
#include "rada/cmd/rovu/bugreport/command.h"
#include "rada/cmd/rovu/bugreport/ziptest.h"
#include "tests/machinemgr/fake_machine_manager.h"
#include "vodu/testutil/testutil.h"
#include "vodu/vnet/network.h"
#include "vodu/vnet/statsfile/statsfile.h"

namespace rada::cmd::rovu::bugreport {
namespace {

using nlohmann::json;
using testing::ReadZip;
using testing::UnzipTest;
using vodu::testutil::ReadFile;
using vodu::testutil::ScopedEnv;
using vodu::testutil::TempDir;
using vodu::testutil::WriteFile;

constexpr char kProxyPassword[] = "Pr0xyS3cret";

// A unix socket that only listens: the kernel completes connections, which is all the
// service-running check asks of the control socket.
base::UniqueFd ListenUnix(const std::string& path) {
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.get(), 16) != 0) {
    return base::UniqueFd();
  }
  return fd;
}

// The fake API service (testdata/fake_api.py) in a child process.
class FakeApi {
 public:
  FakeApi(const std::string& dir, const std::string& mode) : dir_(dir) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execlp("python3", "python3", FAKE_API, dir.c_str(), mode.c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !port_; ++i) {
      if (auto p = ReadFile(dir + "/port")) {
        port_ = std::stoi(*p);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
  }
  ~FakeApi() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

class ReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    for (const char* d : {"/config", "/log", "/log/vm", "/data", "/run", "/api"}) {
      ASSERT_EQ(::mkdir((root_ + d).c_str(), 0755), 0);
    }
    src_.vmconfig_file = root_ + "/vmconfig.json";
    src_.config_dir = root_ + "/config";
    src_.log_dir = root_ + "/log";
    src_.data_dir = root_ + "/data";
    src_.diag_dir = root_ + "/diag";
    src_.control_socket = root_ + "/run/vmcontrol.sock";
    src_.machine_socket = mm_.socket();
    src_.api_base = "http://127.0.0.1:9/api/v1";
    src_.request_limit = std::chrono::seconds(5);
    std::string proxy = std::string("http://bob:") + kProxyPassword + "@proxy.lan:3128";
    WriteFile(src_.vmconfig_file, "{\n\t\"network_proxy\": \"" + proxy + "\"\n}");
    WriteFile(src_.config_dir + "/docker.json",
              "{\"proxies\": {\"http-proxy\": \"" + proxy + "\"}}");
    WriteFile(src_.log_dir + "/vodu.log", "using proxy " + proxy + "\nstarted\n");
    WriteFile(src_.log_dir + "/vm/console.log", "console line\n");
    WriteFile(src_.data_dir + "/data.img", std::string(8192, 'd'));
    sink_ = std::make_shared<base::MemoryLogSink>();
    base::DefaultLogger().SetSink(sink_);
  }
  void TearDown() override { base::DefaultLogger().SetSink(base::StderrLogSink()); }

  std::string Save(const ReportPackage& p) {
    std::string path = root_ + "/" + p.Name;
    WriteFile(path, p.Data);
    return path;
  }

  TempDir dir_;
  std::string root_;
  tests::machinemgr::FakeMachineManager mm_;
  ReportSources src_;
  std::shared_ptr<base::MemoryLogSink> sink_;
};

const std::vector<std::string> kStoppedEntries = {
    "info.txt",           "config/vmconfig.json", "config/docker.json", "vodu_logs/vm/console.log",
    "vodu_logs/vodu.log", "netstat_rn.txt",       "statfs.json",        "stat_dataimg.json"};

TEST_F(ReportTest, ServiceStoppedGivesTheFixedEntriesAndNeverAsksTheMachineManager) {
  auto pkg = BuildZip("Tamsider info:\n", src_);
  ASSERT_TRUE(pkg) << pkg.error().message();
  std::string path = Save(*pkg);
  std::string out;
  EXPECT_TRUE(UnzipTest(path, &out)) << out;
  auto z = ReadZip(path);
  ASSERT_TRUE(z.ok);
  EXPECT_EQ(z.names, kStoppedEntries);
  EXPECT_EQ(mm_.Requests().size(), 0u);
  EXPECT_EQ(z.texts["info.txt"], "Tamsider info:\n");
  EXPECT_NE(z.texts["netstat_rn.txt"].find("Kernel IP routing table"), std::string::npos);
  for (const auto& [name, text] : z.texts) {
    EXPECT_EQ(text.find(kProxyPassword), std::string::npos) << name;
  }
  EXPECT_NE(z.texts["config/vmconfig.json"].find("http://bob:xxxxx@proxy.lan:3128"),
            std::string::npos);
  EXPECT_NE(z.texts["vodu_logs/vodu.log"].find("bob:xxxxx@"), std::string::npos);
  EXPECT_EQ(pkg->Data.find(kProxyPassword), std::string::npos);

  auto fs = json::parse(z.texts["statfs.json"]);
  for (const char* k :
       {"Bsize", "Iosize", "Blocks", "Bfree", "Bavail", "Files", "Ffree", "Fsid", "Owner", "Type",
        "Flags", "Fssubtype", "Fstypename", "Mntonname", "Mntfromname", "Flags_ext", "Reserved"}) {
    EXPECT_TRUE(fs.contains(k)) << k;
  }
  EXPECT_EQ(fs["Fsid"]["Val"].size(), 2u);
  EXPECT_EQ(fs["Reserved"].size(), 7u);
  EXPECT_EQ(fs["Mntonname"].size(), 1024u);
  EXPECT_GT(fs["Blocks"].get<uint64_t>(), 0u);
  EXPECT_NE(fs["Fstypename"][0].get<int>(), 0) << "the file system type name is known";
  // Four-space indentation.
  EXPECT_NE(z.texts["statfs.json"].find("\n    \"Bavail\""), std::string::npos);

  auto st = json::parse(z.texts["stat_dataimg.json"]);
  for (const char* k : {"Dev", "Mode", "Nlink", "Ino", "Uid", "Gid", "Rdev", "Atim", "Mtim", "Ctim",
                        "Btim", "Size", "Blocks", "Blksize", "Flags", "Gen", "Lspare", "Qspare"}) {
    EXPECT_TRUE(st.contains(k)) << k;
  }
  EXPECT_EQ(st["Size"].get<int64_t>(), 8192);
  EXPECT_TRUE(st["Mtim"].contains("Sec") && st["Mtim"].contains("Nsec"));
  EXPECT_EQ(st["Qspare"].size(), 2u);
  EXPECT_EQ(sink_->text().find("ERROR"), std::string::npos) << sink_->text();
}

// The service's network statistics file, written from a running virtual network into the log
// directory, is in the report as the service left it.
TEST_F(ReportTest, NetworkStatisticsFileIsInTheReport) {
  base::Result<vodu::vnet::Started> st = vodu::vnet::StartUnixgramPair(1500);
  ASSERT_TRUE(st) << st.error().message();
  std::unique_ptr<vodu::vnet::Network> net = std::move(st->network);
  const std::string path = src_.log_dir + "/" + vodu::vnet::kStatsFileName;
  vodu::vnet::StatsFile f(path, [&] { return net->StatsText(); });
  f.Start();
  f.Stop();
  net->Close();
  std::optional<std::string> text = vodu::testutil::ReadFile(path);
  ASSERT_TRUE(text);
  ASSERT_NE(text->find("\nstack.TCP.SegmentsSent 0\n"), std::string::npos) << *text;
  ASSERT_NE(text->find("\nnic.1.Rx.Packets "), std::string::npos) << *text;

  auto pkg = BuildZip("i", src_);
  ASSERT_TRUE(pkg) << pkg.error().message();
  auto z = ReadZip(Save(*pkg));
  ASSERT_TRUE(z.ok);
  EXPECT_EQ(z.texts["vodu_logs/netstats.txt"], *text);
}

TEST_F(ReportTest, MissingFilesAreSkippedSilently) {
  ASSERT_EQ(::unlink((src_.config_dir + "/docker.json").c_str()), 0);
  ASSERT_EQ(::unlink((src_.data_dir + "/data.img").c_str()), 0);
  std::filesystem::remove_all(src_.log_dir);
  auto pkg = BuildZip("i", src_);
  ASSERT_TRUE(pkg) << pkg.error().message();
  auto z = ReadZip(Save(*pkg));
  EXPECT_EQ(z.names, (std::vector<std::string>{"info.txt", "config/vmconfig.json", "netstat_rn.txt",
                                               "statfs.json"}));
  EXPECT_EQ(sink_->text(), "");
}

TEST_F(ReportTest, ServiceRunningAddsMachinesAndTheirLogsInListOrder) {
  base::UniqueFd control = ListenUnix(src_.control_socket);
  ASSERT_TRUE(control.valid());
  rada::sclient::ContainerRecord a{"01A", "alpine", {"alpine", "3.19", "amd64", ""},
                                   {},    false,    "running"};
  rada::sclient::ContainerRecord b{"02B", "deb", {"debian", "bookworm", "amd64", ""},
                                   {},    false, "stopped"};
  mm_.AddMachine(a);
  mm_.AddMachine(b);
  mm_.FailLogs("02B", std::string(rada::sclient::kLogTypeConsole));

  auto pkg = BuildZip("i", src_);
  ASSERT_TRUE(pkg) << pkg.error().message();
  std::string path = Save(*pkg);
  EXPECT_TRUE(UnzipTest(path));
  auto z = ReadZip(path);
  std::vector<std::string> want(kStoppedEntries.begin(), kStoppedEntries.begin() + 5);
  for (const char* n :
       {"machines.json", "machine_logs/alpine.01A.console.log",
        "machine_logs/alpine.01A.runtime.log", "machine_logs/deb.02B.runtime.log"}) {
    want.push_back(n);
  }
  want.insert(want.end(), kStoppedEntries.begin() + 5, kStoppedEntries.end());
  EXPECT_EQ(z.names, want);
  auto machines = json::parse(z.texts["machines.json"]);
  ASSERT_EQ(machines.size(), 2u);
  EXPECT_EQ(machines[0]["name"], "alpine");
  EXPECT_EQ(machines[1]["image"]["distro"], "debian");
  EXPECT_EQ(z.texts["machine_logs/alpine.01A.console.log"], "console of alpine\n");
  std::string log = sink_->text();
  EXPECT_NE(log.find("failed to get logs for deb"), std::string::npos) << log;
  EXPECT_NE(log.find("error="), std::string::npos) << log;
}

TEST_F(ReportTest, ServiceRunningWithoutMachineManagerLogsAndGoesOn) {
  base::UniqueFd control = ListenUnix(src_.control_socket);
  ASSERT_TRUE(control.valid());
  src_.machine_socket = root_ + "/run/divadod.sock";  // nobody listens
  auto pkg = BuildZip("i", src_);
  ASSERT_TRUE(pkg) << pkg.error().message();
  EXPECT_EQ(ReadZip(Save(*pkg)).names, kStoppedEntries);
  EXPECT_NE(sink_->text().find("failed to list containers"), std::string::npos);
}

TEST(ArchiveNameTest, UtcWithMicroseconds) {
  using namespace std::chrono;
  sys_time<microseconds> t = sys_days{2026y / 12 / 7} + 3h + 4min + 5s + 678us;
  EXPECT_EQ(ArchiveName(t), "tamsider-diagreport_2026-12-07T03-04-05.000678Z.zip");
}

TEST_F(ReportTest, BuildAndUploadKeepsOnlyTheLastArchiveAndUploadsTheSameBytes) {
  FakeApi api(root_ + "/api", "ok");
  ASSERT_NE(api.port(), 0);
  src_.api_base = api.base();
  WriteFile(src_.diag_dir + "/old.zip", "stale");  // a directory of an earlier run

  auto first = BuildAndUpload("first", src_);
  ASSERT_TRUE(first) << first.error().message();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto url = BuildAndUpload("second", src_);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(*url, "https://reports.example/r/42");

  std::vector<std::string> kept;
  for (const auto& e : std::filesystem::directory_iterator(src_.diag_dir)) {
    kept.push_back(e.path().string());
  }
  ASSERT_EQ(kept.size(), 1u);
  struct stat st;
  ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string uploaded = root_ + "/api/uploaded.zip";
  EXPECT_TRUE(UnzipTest(kept[0]));
  EXPECT_TRUE(UnzipTest(uploaded));
  EXPECT_EQ(ReadFile(kept[0]), ReadFile(uploaded));
  EXPECT_EQ(ReadZip(uploaded).texts["info.txt"], "second");

  auto post = json::parse(*ReadFile(root_ + "/api/post.json"));
  std::string name = std::filesystem::path(kept[0]).filename().string();
  EXPECT_EQ(post["name"], name);
  EXPECT_TRUE(name.starts_with("tamsider-diagreport_") && name.ends_with("Z.zip")) << name;
  EXPECT_EQ(post["size"].get<int64_t>(), static_cast<int64_t>(st.st_size));
  auto put = json::parse(*ReadFile(root_ + "/api/put_headers.json"));
  EXPECT_EQ(put["content_type"], "application/zip");
  EXPECT_EQ(put["content_length"], std::to_string(st.st_size));
  EXPECT_EQ(put["path"], "/store/report.zip?sig=abc");
}

TEST_F(ReportTest, UploadFailuresCarryTheStatusAndKeepTheLocalCopy) {
  struct Case {
    const char* mode;
    const char* want;
  };
  for (Case c : {Case{"post403", "get presigned url: [api] upload quota exceeded (403 Forbidden)"},
                 Case{"put204", "failed to upload: 204 No Content"}}) {
    SCOPED_TRACE(c.mode);
    std::string d = root_ + "/api-" + c.mode;
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    FakeApi api(d, c.mode);
    ASSERT_NE(api.port(), 0);
    src_.api_base = api.base();
    auto url = BuildAndUpload("info", src_);
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().message(), c.want);
    int kept = 0;
    for (const auto& e : std::filesystem::directory_iterator(src_.diag_dir)) {
      EXPECT_TRUE(UnzipTest(e.path().string()));
      ++kept;
    }
    EXPECT_EQ(kept, 1);
  }
}

// What the client makes of the API's answer to its upload request, and the request's exact
// bytes.
TEST_F(ReportTest, UploadAnswersOfEveryShape) {
  FakeApi api(root_ + "/api", "answer");
  ASSERT_NE(api.port(), 0);
  src_.api_base = api.base();
  const std::string kStore = "http://127.0.0.1:{port}/store/report.zip";
  const std::string kNotStrings =
      "get presigned url: decode resp: upload_url and download_url must be strings";
  struct Case {
    std::string answer;
    std::string want;  // the address returned, or the error's text (or its start, with ...)
    bool ok = false;
  };
  const std::string deep = std::string(400000, '[') + std::string(400000, ']');
  const Case kCases[] = {
      {R"({"upload_url":")" + kStore + R"(","download_url":"https://r.example/1"})",
       "https://r.example/1", true},
      {R"({"download_url":"https://r.example/2","upload_url":")" + kStore +
           R"(","expires":3600,"extra":{"a":[1,{"b":null}]}})",
       "https://r.example/2", true},
      {R"({"upload_url":"x","upload_url":")" + kStore +
           R"(","download_url":"d1","download_url":"d2"})",
       "d2", true},
      {R"({"upload_url":")" + kStore + R"(","download_url":""})", "", true},
      {R"({"upload_url":1,"download_url":"https://r.example/1"})", kNotStrings},
      {R"({"upload_url":")" + kStore + R"(","download_url":null})", kNotStrings},
      {R"({"upload_url":")" + kStore + R"("})", kNotStrings},
      {R"({"Upload_URL":")" + kStore + R"(","download_url":"d"})", kNotStrings},
      {R"({"upload_url":[")" + kStore + R"("],"download_url":"d"})", kNotStrings},
      {R"({"upload_url":{},"download_url":true})", kNotStrings},
      {R"([")" + kStore + R"(","d"])", kNotStrings},
      {R"("text")", kNotStrings},
      {"null", kNotStrings},
      {R"({"upload_url":"file:///etc/passwd","download_url":"d"})",
       "failed to upload: refusing upload address \"file:///etc/passwd\" (https required)"},
      {"not json", "get presigned url: decode resp: ..."},
      {"", "get presigned url: decode resp: ..."},
      {R"({"upload_url":")" + kStore + R"(","download_url":"d"} {})",
       "get presigned url: decode resp: ..."},
      {deep,
       "get presigned url: decode resp: json: arrays and objects nest deeper than 512 levels"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answer.substr(0, 120));
    WriteFile(root_ + "/api/answer.json", c.answer);
    auto url = BuildAndUpload("info", src_);
    auto post = ReadFile(root_ + "/api/post.json");
    ASSERT_TRUE(post);
    std::string name;
    for (const auto& e : std::filesystem::directory_iterator(src_.diag_dir)) {
      name = e.path().filename().string();
    }
    struct stat st;
    ASSERT_EQ(::stat((src_.diag_dir + "/" + name).c_str(), &st), 0);
    EXPECT_EQ(*post, R"({"name":")" + name + R"(","size":)" + std::to_string(st.st_size) + "}");
    if (c.ok) {
      ASSERT_TRUE(url) << url.error().message();
      EXPECT_EQ(*url, c.want);
      continue;
    }
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().kind(), base::ErrorKind::kProtocol);
    if (c.want.ends_with("...")) {
      EXPECT_TRUE(url.error().message().starts_with(c.want.substr(0, c.want.size() - 3)))
          << url.error().message();
    } else {
      EXPECT_EQ(url.error().message(), c.want);
    }
  }
}

TEST_F(ReportTest, UploadGoesThroughTheProxyOfTheEnvironment) {
  // The fake API also answers requests in proxy form; the proxy's password stays out of the
  // archive and the logs.
  FakeApi proxy(root_ + "/api", "ok");
  ASSERT_NE(proxy.port(), 0);
  std::string purl =
      "http://bob:" + std::string(kProxyPassword) + "@127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv http_proxy("http_proxy", purl);
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_up("NO_PROXY", std::nullopt);
  src_.api_base = "http://api.invalid/api/v1";
  auto url = BuildAndUpload("info", src_);
  ASSERT_TRUE(url) << url.error().message();
  auto proxied = ReadFile(root_ + "/api/proxied");
  ASSERT_TRUE(proxied);
  EXPECT_NE(proxied->find("POST http://api.invalid/api/v1/debug/diag_reports auth=True"),
            std::string::npos)
      << *proxied;
  EXPECT_EQ(ReadFile(root_ + "/api/uploaded.zip")->find(kProxyPassword), std::string::npos);
  EXPECT_EQ(sink_->text().find(kProxyPassword), std::string::npos);
}

TEST_F(ReportTest, TransportFailureAndBadUploadAddresses) {
  src_.api_base = "http://127.0.0.1:1/api/v1";  // nothing listens on port 1
  auto url = BuildAndUpload("info", src_);
  ASSERT_FALSE(url);
  EXPECT_TRUE(url.error().message().starts_with(
      "get presigned url: POST \"http://127.0.0.1:1/api/v1/debug/diag_reports\": "))
      << url.error().message();

  struct Case {
    const char* url;
    std::string scheme;
  };
  for (Case c :
       {Case{"https://store.lan/x", "https"}, Case{"http://store.lan/x", "http"},
        Case{"file:///etc/passwd", ""}, Case{"ftp://store.lan/x", ""}, Case{"not a url", ""}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UrlScheme(c.url), c.scheme);
  }
  struct Check {
    const char* base;
    const char* upload;
    bool ok;
  };
  for (Check c : {Check{"https://api.lan/api/v1", "https://store.lan/x?sig=1", true},
                  Check{"https://api.lan/api/v1", "http://store.lan/x", false},
                  Check{"http://127.0.0.1:8/api/v1", "http://127.0.0.1:8/x", true},
                  Check{"http://127.0.0.1:8/api/v1", "file:///home/u/.ssh/id_rsa", false},
                  Check{"https://api.lan/api/v1", "scp://host/x", false}}) {
    SCOPED_TRACE(c.upload);
    auto st = CheckUploadUrl(c.base, c.upload);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      EXPECT_TRUE(st.error().message().starts_with("failed to upload: refusing"));
    }
  }
  HttpTransport t;
  auto r = t.Do("PUT", "file:///tmp/x", {}, "data");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("http or https only"), std::string::npos);
}

}  // namespace
}  // namespace rada::cmd::rovu::bugreport
