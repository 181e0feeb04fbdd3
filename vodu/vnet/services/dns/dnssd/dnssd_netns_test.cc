// Queries through ldns's resolver against nsd, both on the loopback of a network namespace of the
// test's own: each rcode of a real server becomes its own outcome, CNAME chains are followed, a
// loop ends, a large answer comes whole (over TCP after the truncated UDP one), and a server
// that never answers is a time-out. Needs root.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vodu/vnet/services/dns/dnssd/dnssd.h"
#include "vodu/vnet/services/dns/nsd_fixture.h"

namespace vodu::vnet::services::dnssd {
namespace {

std::string g_skip;
std::string g_dir;

std::string WriteConf(const std::string& name, const std::string& text) {
  const std::string path = g_dir + "/" + name;
  std::ofstream(path) << text;
  return path;
}

class ResolverNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
  }
};

TEST_F(ResolverNetnsTest, EachAnswerOfTheServerHasItsOutcome) {
  Resolver r({.resolv_conf = WriteConf("resolv.conf", "nameserver 127.0.0.1\n")});
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<uint16_t> types;  // of the answers, in order
    const base::ErrorTag* err;
  } cases[] = {
      {"www.fixture.test", 1, {1}, nullptr},
      {"WWW.Fixture.TEST.", 1, {1}, nullptr},
      {"www.fixture.test", 28, {28}, nullptr},
      {"nosuch.fixture.test", 1, {}, &ErrNoSuchName},
      {"v6only.fixture.test", 1, {}, &ErrNoSuchRecord},
      {"alias.fixture.test", 1, {5, 5, 1}, nullptr},
      {"alias.fixture.test", kTypeCNAME, {5}, nullptr},
      {"dangling.fixture.test", 1, {5}, &ErrNoSuchName},
      {"www.broken.test", 1, {}, &ErrUnknown},  // SERVFAIL: the zone did not load
      {"www.example.org", 1, {}, &ErrRefused},  // not a zone of this server
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " type " + std::to_string(c.type));
    QueryResult q = r.QueryRecursive(c.name, c.type);
    std::vector<uint16_t> types;
    for (const QueryAnswer& a : q.answers) types.push_back(a.Type);
    EXPECT_EQ(types, c.types);
    if (c.err == nullptr) {
      EXPECT_FALSE(q.err) << q.err->message();
    } else {
      ASSERT_TRUE(q.err);
      EXPECT_TRUE(q.err->Is(*c.err)) << q.err->message();
    }
  }
}

TEST_F(ResolverNetnsTest, AnswersCarryTheRecordsAsTheServerSentThem) {
  Resolver r({.resolv_conf = WriteConf("resolv.conf", "nameserver 127.0.0.1\n")});
  QueryResult q = r.QueryRecursive("alias.fixture.test", 1);
  ASSERT_FALSE(q.err) << q.err->message();
  ASSERT_EQ(q.answers.size(), 3u);
  EXPECT_EQ(q.answers[0].Name, "alias.fixture.test.");
  EXPECT_EQ(DecodeCnameTarget(q.answers[0].Data), "alias2.fixture.test.");
  EXPECT_EQ(q.answers[2].Name, "www.fixture.test.");
  EXPECT_EQ(q.answers[2].Data, (std::vector<uint8_t>{203, 0, 113, 80}));
  EXPECT_EQ(q.answers[2].TTL, 300u);
  EXPECT_EQ(q.answers[2].Class, 1);
}

TEST_F(ResolverNetnsTest, ALoopOfAliasesEnds) {
  Resolver r({.resolv_conf = WriteConf("resolv.conf", "nameserver 127.0.0.1\n")});
  QueryResult q = r.QueryRecursive("loop1.fixture.test", 1);
  ASSERT_TRUE(q.err);
  EXPECT_TRUE(q.err->Is(ErrCnameLoop)) << q.err->message();
}

TEST_F(ResolverNetnsTest, ALargeAnswerComesWhole) {
  Resolver r({.resolv_conf = WriteConf("resolv.conf", "nameserver 127.0.0.1\n")});
  QueryResult q = r.QueryRecursive("many.fixture.test", 1);
  ASSERT_FALSE(q.err) << q.err->message();
  EXPECT_EQ(q.answers.size(), 60u);
}

TEST_F(ResolverNetnsTest, ASilentServerIsATimeout) {
  // Nothing listens on 127.0.0.2: no answer ever comes.
  Resolver r({.resolv_conf = WriteConf("silent.conf", "nameserver 127.0.0.2\n"),
              .timeout = std::chrono::milliseconds(300),
              .attempts = 1});
  QueryResult q = r.QueryRecursive("www.fixture.test", 1);
  ASSERT_TRUE(q.err);
  EXPECT_TRUE(q.err->Is(ErrTimeout)) << q.err->message();
}

// A changed configuration applies to the next query.
TEST_F(ResolverNetnsTest, FollowsAChangedConfiguration) {
  const std::string path = WriteConf("changing.conf", "nameserver 127.0.0.2\n");
  Resolver r({.resolv_conf = path, .timeout = std::chrono::milliseconds(300), .attempts = 1});
  EXPECT_TRUE(r.queryOne("www.fixture.test", 1).err);
  WriteConf("changing.conf", "nameserver 127.0.0.1\n");
  QueryResult q = r.queryOne("www.fixture.test", 1);
  EXPECT_FALSE(q.err) << q.err->message();
}

}  // namespace
}  // namespace vodu::vnet::services::dnssd

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  using namespace vodu::vnet::services::dnssd;
  vodu::vnet::services::dnssrv::testing::NsdFixture nsd;
  g_dir = "/tmp/tams-dnssd-" + std::to_string(getpid());
  if (geteuid() != 0) {
    g_skip = "needs root for a network namespace";
  } else if (unshare(CLONE_NEWNET) != 0) {
    g_skip = "cannot make a network namespace";
  } else if (std::system("ip link set lo up") != 0) {
    g_skip = "cannot bring up the namespace's loopback";
  } else {
    g_skip = nsd.Start("", "127.0.0.1", g_dir);
  }
  const int rc = RUN_ALL_TESTS();
  nsd.Stop();
  std::system(("rm -rf " + g_dir).c_str());
  return rc;
}
