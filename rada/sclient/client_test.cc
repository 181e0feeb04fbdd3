/*
 * Runs the client against a fake machine manager listening on a unix socket and checks both sides
 * of each call: the value or error text the client returns, and the method name and params the
 * fake recorded. The fixture starts a fresh fake for each test, so machines, call counts and
 * defaults do not carry over between tests. Within a test the order matters, because later
 * expectations rest on the state that earlier calls left in the fake. The last test does without
 * the fake and plays the peer itself, to reach failures below the JSON-RPC layer.
 */
#include "rada/sclient/client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/http/socket.h"
#include "tests/machinemgr/fake_machine_manager.h"

namespace rada::sclient {
namespace {

using base::Status;
using base::jsonfield::Json;
using tests::machinemgr::FakeMachineManager;

// Drops the value of a result and keeps only success or the error, so that calls with different
// result types fit the one Status signature of the case table.
template <class T>
Status StatusOf(const base::Result<T>& r) {
  if (r) return base::Ok();
  return r.error();
}

// Members are set by position: distro, version, arch, variant. The JSON expected in
// MachineLifecycle repeats these four values.
const ImageSpec kDebian{"debian", "bookworm", "amd64", "default"};

class RadaClientTest : public ::testing::Test {
 protected:
  RadaClientTest() {
    auto c = RadaClient::New("unix", mm_.socket());
    EXPECT_TRUE(c);
    rada_ = std::move(*c);
  }

  // The last request the machine manager received.
  FakeMachineManager::Request Last() {
    auto reqs = mm_.Requests();
    // A failed EXPECT does not leave the function, and ASSERT cannot be used in one that returns a
    // value. The empty case is therefore handled again below, so that back() is not called on an
    // empty list.
    EXPECT_FALSE(reqs.empty());
    return reqs.empty() ? FakeMachineManager::Request{} : reqs.back();
  }

  // Must stay declared before rada_: members are built in this order and destroyed in reverse, so
  // the socket exists before the client is made and the fake outlives the client.
  FakeMachineManager mm_;
  std::unique_ptr<RadaClient> rada_;
};

// The params member must be absent, not null, for these methods. SetDefaultContainer is the
// contrast: in MachineLifecycle it sends params that are present and null.
TEST_F(RadaClientTest, MethodsWithoutParamsSendNoParamsMember) {
  struct Case {
    const char* method;
    std::function<Status()> call;
  };
  // The lambdas capture the fixture by reference and run only inside the loop below, one real
  // round trip each.
  const Case cases[] = {
      {"Ping", [&] { return rada_->Ping(); }},
      {"ListContainers", [&] { return StatusOf(rada_->ListContainers()); }},
      {"GetDefaultUsername", [&] { return StatusOf(rada_->GetDefaultUsername()); }},
      {"InternalDockerMigrationStopSyncServer",
       [&] { return rada_->InternalDockerMigrationStopSyncServer(); }},
      {"InternalDeleteK8s", [&] { return rada_->InternalDeleteK8s(); }},
      {"InternalGuiReportStarted", [&] { return rada_->InternalGuiReportStarted(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Status st = c.call();
    ASSERT_TRUE(st) << st.error().message();
    // Read straight after the call, since Last() returns whatever request came in most recently.
    FakeMachineManager::Request r = Last();
    EXPECT_EQ(r.method, c.method);
    EXPECT_FALSE(r.has_params);
    // One request exactly: the fake is new for this test and the table names each method once, so
    // a repeated or retried call would show as 2.
    EXPECT_EQ(mm_.CallCount(c.method), 1);
  }
  // GetDefaultContainer has no params either; with no machine it fails with the exact text.
  auto m = rada_->GetDefaultContainer();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "[-32098] no machines found");
  // Marks an error that the manager itself answered with, as opposed to the kErrTransport of a
  // call that got no proper answer.
  EXPECT_TRUE(m.error().Is(base::jsonrpc::kErrRemote));
  EXPECT_FALSE(Last().has_params);
}

TEST_F(RadaClientTest, MachineLifecycle) {
  // Without a password the key is still sent, as null. The Create of "alp" below passes an empty
  // string instead, which must arrive as "" and not turn into null.
  auto created = rada_->Create("deb", kDebian, std::nullopt);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->Name, "deb");
  EXPECT_EQ(created->Image.Version, "bookworm");
  EXPECT_EQ(created->State, kStateRunning);
  EXPECT_FALSE(created->ID.empty());
  EXPECT_EQ(Last().params,
            Json::parse(R"({"name":"deb","image":{"distro":"debian","version":"bookworm",
                "arch":"amd64","variant":"default"},"user_password":null})"));

  auto second = rada_->Create("alp", {"alpine", "3.19", "amd64", ""}, "");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(Last().params["user_password"], "");

  // A second machine with the same name is refused by the manager; its text comes back.
  auto dup = rada_->Create("deb", kDebian, "pw");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message(), "[-32098] machine already exists: deb");

  auto list = rada_->ListContainers();
  ASSERT_TRUE(list);
  // Still two machines: the refused duplicate added nothing. They come in order of creation, so
  // index 1 is "alp".
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].Name, "alp");

  auto by_id = rada_->GetByID(created->ID);
  ASSERT_TRUE(by_id);
  EXPECT_EQ(by_id->Name, "deb");
  EXPECT_EQ(Last().params, Json::parse(R"({"id":")" + created->ID + R"("})"));
  auto by_name = rada_->GetByName("alp");
  ASSERT_TRUE(by_name);
  EXPECT_EQ(by_name->ID, second->ID);
  EXPECT_EQ(Last().params, Json::parse(R"({"name":"alp"})"));
  auto missing = rada_->GetByName("nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "[-32098] machine not found: nope");

  // The default: the first machine, then the one set, then cleared with params null.
  auto def = rada_->GetDefaultContainer();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->Name, "deb");
  // The record itself is the params object here, so its id is at the top level. ContainerRename
  // wraps the record under "container" instead.
  ASSERT_TRUE(rada_->SetDefaultContainer(*second));
  EXPECT_EQ(Last().params["id"], second->ID);
  EXPECT_EQ(rada_->GetDefaultContainer()->Name, "alp");
  ASSERT_TRUE(rada_->SetDefaultContainer(std::nullopt));
  EXPECT_TRUE(Last().has_params);
  EXPECT_TRUE(Last().params.is_null());
  EXPECT_EQ(rada_->GetDefaultContainer()->Name, "deb");

  ASSERT_TRUE(rada_->SetDefaultUsername("tams"));
  EXPECT_EQ(Last().params, Json::parse(R"({"username":"tams"})"));
  EXPECT_EQ(*rada_->GetDefaultUsername(), "tams");

  // Start, stop and restart move through the states; each sends the whole record.
  ASSERT_TRUE(rada_->ContainerStop(*created));
  EXPECT_EQ(Last().params, base::jsonfield::Encode(*created));
  EXPECT_EQ(rada_->GetByID(created->ID)->State, kStateStopped);
  // `created` is a copy from the time of creation and still says "running". The refusal names
  // "stopped", so the manager goes by its own state and not by the one in the record sent.
  Status st = rada_->ContainerStop(*created);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[-32098] machine deb cannot go from stopped to stopping");
  ASSERT_TRUE(rada_->ContainerStart(*created));
  EXPECT_EQ(rada_->GetByID(created->ID)->State, kStateRunning);
  ASSERT_TRUE(rada_->ContainerRestart(*created));
  EXPECT_EQ(rada_->GetByID(created->ID)->State, kStateRunning);

  ASSERT_TRUE(rada_->ContainerRename(*created, "deb2"));
  EXPECT_EQ(Last().params["new_name"], "deb2");
  EXPECT_EQ(Last().params["container"]["id"], created->ID);
  EXPECT_EQ(rada_->GetByID(created->ID)->Name, "deb2");
  // The copy still carries the old name "deb"; the machine is found all the same, and the refusal
  // is about the new name, which "alp" holds.
  st = rada_->ContainerRename(*created, "alp");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[-32098] machine already exists: alp");

  auto log = rada_->ContainerGetLogs(*created, std::string(kLogTypeLog));
  ASSERT_TRUE(log) << log.error().message();
  // The log is the trace of the calls above: Create gives created, starting, running; the stop
  // adds stopping, stopped; the start adds starting, running; the restart adds the last four. The
  // refused second stop left no line.
  EXPECT_EQ(*log,
            "created \nstarting\nrunning\nstopping\nstopped\nstarting\nrunning\nstopping\n"
            "stopped\nstarting\nrunning\n");
  EXPECT_EQ(Last().params["type"], "log");
  auto runtime = rada_->ContainerGetLogs(*created, "runtime");
  ASSERT_TRUE(runtime) << runtime.error().message();
  EXPECT_EQ(*runtime, *log);
  auto console = rada_->ContainerGetLogs(*created, std::string(kLogTypeConsole));
  ASSERT_TRUE(console);
  // The console text shows the new name, although the record sent still says "deb".
  EXPECT_EQ(*console, "console of deb2\n");
  auto bad = rada_->ContainerGetLogs(*created, "journal");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "[-32098] unknown log type: journal");

  ASSERT_TRUE(rada_->InternalReportStopped(second->ID));
  EXPECT_EQ(Last().params, Json::parse(R"({"id":")" + second->ID + R"("})"));
  // The report takes the machine from running to stopped in one step, without ContainerStop being
  // called.
  EXPECT_EQ(rada_->GetByID(second->ID)->State, kStateStopped);

  ASSERT_TRUE(rada_->ContainerDelete(*created));
  ASSERT_TRUE(rada_->ContainerDelete(*second));
  EXPECT_TRUE(rada_->ListContainers()->empty());
  // Deleting again is refused with the id in the text, not the name, as the lookup goes by id.
  st = rada_->ContainerDelete(*second);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[-32098] machine not found: " + second->ID);
}

TEST_F(RadaClientTest, BuiltinMachineAndOddStates) {
  ContainerRecord docker;
  docker.ID = "docker";
  docker.Name = "docker";
  docker.Builtin = true;
  docker.Config.Isolated = true;
  docker.State = "paused";  // not one of the six: decoded as it is
  mm_.AddMachine(docker);
  auto list = rada_->ListContainers();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_TRUE((*list)[0].Builtin);
  EXPECT_TRUE((*list)[0].Config.Isolated);
  EXPECT_EQ((*list)[0].State, "paused");
  Status st = rada_->ContainerStart((*list)[0]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[-32098] machine docker cannot go from paused to starting");
  // Refused for being built in; the odd state is not what the error mentions.
  st = rada_->ContainerDelete((*list)[0]);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[-32098] machine docker is built in");
}

TEST_F(RadaClientTest, DockerMigrationMethods) {
  // The id and its tags travel as one list and count as one image: LoadedImages() has a first
  // entry with three strings.
  ASSERT_TRUE(rada_->InternalDockerMigrationLoadImage({"sha256:abc", "acme/app:1", "acme/app:2"}));
  EXPECT_EQ(Last().params,
            Json::parse(R"({"remote_image_id":["sha256:abc","acme/app:1","acme/app:2"]})"));
  EXPECT_EQ(mm_.LoadedImages().at(0).size(), 3u);
  // An empty list is written as null, not as [].
  Status st = rada_->InternalDockerMigrationLoadImage({});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Last().params["remote_image_id"].is_null());
  EXPECT_EQ(st.error().message(), "[-32098] no image to load");

  // Waiting before the server runs must fail, so this call has to come before RunSyncServer.
  st = rada_->InternalDockerMigrationWaitSync(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[-32098] sync server not running");
  ASSERT_TRUE(rada_->InternalDockerMigrationRunSyncServer(8022));
  EXPECT_EQ(Last().params, Json::parse(R"({"port":8022})"));
  // The largest job id, 2^64 - 1, would be changed by a detour through a signed integer or a
  // double.
  ASSERT_TRUE(rada_->InternalDockerMigrationWaitSync(UINT64_MAX));
  EXPECT_EQ(Last().params, Json::parse(R"({"job_id":18446744073709551615})"));
  // Only the accepted wait is recorded; job 1, refused above, is not in the list.
  EXPECT_EQ(mm_.WaitedJobs(), std::vector<uint64_t>{UINT64_MAX});
  ASSERT_TRUE(rada_->InternalDockerMigrationStopSyncServer());
  EXPECT_EQ(mm_.SyncServerPorts(), std::vector<int64_t>{8022});
}

TEST_F(RadaClientTest, ManyTasksShareOneClient) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop goes on changing it. The other captures are references, which
    // stay valid because the threads are joined before the test returns.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto m =
            rada_->Create("m" + std::to_string(t) + "-" + std::to_string(i), kDebian, std::nullopt);
        // Counts a machine only when its id leads back to its own name, so answers swapped between
        // threads would lower the total. Names run from m0-0 to m7-9, 8 x 10 = 80 distinct ones,
        // so none is refused as a duplicate.
        if (m && rada_->GetByID(m->ID) && rada_->GetByID(m->ID)->Name == m->Name) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(rada_->ListContainers()->size(), 80u);
}

TEST(RadaClient, TransportAndDecodeErrors) {
  // No socket: New succeeds, the first call fails with the transport code.
  char tmpl[] = "/tmp/trc-XXXXXX";
  // mkdtemp replaces the six X in place, so the template must be a writable array.
  std::string dir = mkdtemp(tmpl);
  auto c = RadaClient::New("unix", dir + "/divadod.sock");
  ASSERT_TRUE(c);
  Status st = (*c)->Ping();
  ASSERT_FALSE(st);
  // Only the start of the text is compared, and below it the socket's name.
  EXPECT_TRUE(st.error().message().starts_with("[-32603] Post \"http://divadod\": "))
      << st.error().message();
  EXPECT_NE(st.error().message().find("divadod.sock"), std::string::npos);
  EXPECT_TRUE(st.error().Is(base::jsonrpc::kErrTransport));

  // A network name that is not known is also reported at the first call, not by New.
  auto udp = RadaClient::New("udp", "x");
  ASSERT_TRUE(udp);
  st = (*udp)->Ping();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[-32603] Post \"http://divadod\": unknown network udp");

  // A peer that hangs up without answering, and one whose result is not the record.
  auto ln = base::http::ListenUnix(dir + "/s.sock");
  ASSERT_TRUE(ln);
  // Serves exactly two connections, one for each call made below. It holds a plain pointer to the
  // listener, which `ln` owns, so the thread must be joined before the listener is closed.
  std::thread peer([l = ln->get()] {
    for (int i = 0; i < 2; ++i) {
      auto s = l->Accept();
      if (!s) return;
      char buf[4096];
      std::string in;
      // Both requests come without params, so the first closing brace ends the JSON object. A
      // request with nested params would be cut short by this test.
      while (in.find("}") == std::string::npos) {
        auto n = (*s)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        in.append(buf, *n);
      }
      // The first connection is closed unanswered and gives Ping its EOF. The second gets a
      // well-formed HTTP answer whose "id" is the number 7 where the record has a string.
      if (i == 1) {
        std::string body = R"({"jsonrpc":"2.0","id":1,"result":[{"id":7}]})";
        (void)(*s)->Write(
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
            "close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body);
      }
      (*s)->Close();
    }
  });
  auto d = RadaClient::New("unix", dir + "/s.sock");
  ASSERT_TRUE(d);
  // Takes the first connection. A retry inside the client would use up the second one and see its
  // answer instead of the EOF.
  st = (*d)->Ping();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "[-32603] Post \"http://divadod\": EOF");
  auto list = (*d)->ListContainers();
  ASSERT_FALSE(list);
  // The path names the place of the mismatch: element 0 of the result array, key "id".
  EXPECT_EQ(list.error().message(),
            "[-32603] decode result: json: [0].id: cannot decode number as string");
  peer.join();
  (*ln)->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rada::sclient
