// The CNAME walk over scripted passes and the table of platform codes.
#include "vodu/vnet/services/dns/dnssd/dnssd.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace vodu::vnet::services::dnssd {
namespace {

// "a.b." in DNS wire format.
std::vector<uint8_t> Wire(const std::string& name) {
  std::vector<uint8_t> out;
  size_t at = 0;
  // Each label becomes its length and its bytes. A final dot makes no difference: for "a.b." `at`
  // stops at size(), for "a.b" one past it, and both give 1 a 1 b 0.
  while (at < name.size()) {
    size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - at));
    out.insert(out.end(), name.begin() + at, name.begin() + dot);
    at = dot + 1;
  }
  out.push_back(0);
  return out;
}

// The target goes in as wire data, the form DecodeCnameTarget reads. The cases write it without a
// final dot, yet the next question has one, since decoding adds it.
QueryAnswer Cname(const std::string& owner, const std::string& target) {
  return {owner, kTypeCNAME, 1, Wire(target), 60};
}
QueryAnswer A(const std::string& owner, std::vector<uint8_t> ip) { return {owner, 1, 1, ip, 60}; }

// A scripted resolver: the result of each (name, type), and the names asked in order.
struct Script {
  std::map<std::string, QueryResult> results;
  std::vector<std::string> asked;
  // The type asked for is ignored. The name is noted before the lookup, so a question that the
  // script has no entry for still shows up in `asked` and gets ErrNoSuchName.
  QueryResult operator()(const std::string& name, uint16_t) {
    asked.push_back(name);
    auto it = results.find(name);
    if (it == results.end()) return {{}, base::Error(ErrNoSuchName)};
    QueryResult r;
    r.answers = it->second.answers;
    if (it->second.err) r.err = *it->second.err;
    return r;
  }
};

// Each case gives the script, then the answers and questions expected, in order; the first
// expected question is also where the walk starts. A null `err` means success.
TEST(FollowCnames, WalksTheChainPassByPass) {
  const QueryAnswer addr = A("www.test.", {192, 0, 2, 1});
  struct Case {
    const char* name;
    std::map<std::string, QueryResult> script;
    uint16_t type;
    std::vector<QueryAnswer> want;
    std::vector<std::string> asked;
    const base::ErrorTag* err;
  } cases[] = {
      {"an address record alone", {{"www.test.", {{addr}, {}}}}, 1, {addr}, {"www.test."}, nullptr},
      {"the alias in the first pass, the address in the second",
       {{"x.test.", {{Cname("x.test.", "www.test")}, {}}}, {"www.test.", {{addr}, {}}}},
       1,
       {Cname("x.test.", "www.test"), addr},
       {"x.test.", "www.test."},
       nullptr},
      {"alias and address in one pass",
       {{"x.test.", {{Cname("x.test.", "www.test"), addr}, {}}}},
       1,
       {Cname("x.test.", "www.test"), addr},
       {"x.test."},
       nullptr},
      {"a CNAME question is not followed",
       {{"x.test.", {{Cname("x.test.", "www.test")}, {}}}},
       kTypeCNAME,
       {Cname("x.test.", "www.test")},
       {"x.test."},
       nullptr},
      {"a chain to a missing name keeps its CNAMEs",
       {{"x.test.", {{Cname("x.test.", "gone.test")}, {}}}},
       1,
       {Cname("x.test.", "gone.test")},
       {"x.test.", "gone.test."},
       &ErrNoSuchName},
      {"a negative answer",
       {{"x.test.", {{}, base::Error(ErrNoSuchRecord)}}},
       1,
       {},
       {"x.test."},
       &ErrNoSuchRecord},
      {"undecodable CNAME data",
       {{"x.test.", {{QueryAnswer{"x.test.", kTypeCNAME, 1, {5, 'a'}, 60}}, {}}}},
       1,
       {},
       {"x.test."},
       &ErrUnknown},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s{c.script, {}};
    // The check of s.asked below holds only if FollowCnames calls this very object and not a copy.
    QueryResult r = FollowCnames(c.asked.front(), c.type, s);
    EXPECT_EQ(r.answers, c.want);
    EXPECT_EQ(s.asked, c.asked);
    if (c.err == nullptr) {
      EXPECT_FALSE(r.err) << r.err->message();
    } else {
      // Ends the test when there is no error, since the next line dereferences it.
      ASSERT_TRUE(r.err);
      EXPECT_TRUE(r.err->Is(*c.err)) << r.err->message();
    }
  }
}

// A loop of aliases ends after kMaxCnamePasses queries with the answers so far.
TEST(FollowCnames, StopsALoop) {
  Script s;
  s.results["a.test."] = {{Cname("a.test.", "b.test")}, {}};
  s.results["b.test."] = {{Cname("b.test.", "a.test")}, {}};
  QueryResult r = FollowCnames("a.test.", 1, s);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrCnameLoop));
  // Every pass brings one CNAME and no address, so there are as many answers as queries.
  EXPECT_EQ(s.asked.size(), static_cast<size_t>(kMaxCnamePasses));
  EXPECT_EQ(r.answers.size(), static_cast<size_t>(kMaxCnamePasses));
}

TEST(MapError, EveryCodeHasItsValue) {
  struct Case {
    int32_t code;
    const base::ErrorTag* tag;
    const char* text;
  } cases[] = {
      {-65537, &ErrUnknown, "unknown error"},
      {-65538, &ErrNoSuchName, "no such name"},
      {-65545, &ErrNotInitialized, "not initialized"},
      {-65547, &ErrAlreadyRegistered, "already registered"},
      {-65552, &ErrBadInterfaceIndex, "bad interface index"},
      {-65553, &ErrRefused, "refused"},
      {-65554, &ErrNoSuchRecord, "no such record"},
      {-65563, &ErrServiceNotRunning, "service not running"},
      {-65568, &ErrTimeout, "timeout"},
      {-65571, &ErrNotPermitted, "not permitted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    std::optional<base::Error> e = MapError(c.code);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->Is(*c.tag));
    EXPECT_EQ(e->message(), c.text);
  }
  EXPECT_FALSE(MapError(0));
  // Codes outside the table still become errors, with the number in the text: -65546 lies in a gap
  // of the table, -65572 just past its end, and a positive code counts as a failure too. The
  // listed -65537 has the plain text instead.
  for (int32_t code : {-65546, -65572, -1, 1}) {
    SCOPED_TRACE(code);
    std::optional<base::Error> e = MapError(code);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->message(), "unknown error: " + std::to_string(code));
  }
}

TEST(DecodeCnameTarget, TakesOneWholeName) {
  EXPECT_EQ(DecodeCnameTarget(Wire("www.example.com")), "www.example.com.");
  // Empty data lacks even the zero byte that ends a name.
  EXPECT_FALSE(DecodeCnameTarget({}));
  EXPECT_FALSE(DecodeCnameTarget({3, 'w', 'w'}));  // cut label
  auto extra = Wire("a.b");
  // A complete a.b is five bytes, 1 a 1 b 0; a sixth makes the data more than one name.
  extra.push_back(7);
  EXPECT_FALSE(DecodeCnameTarget(extra));         // bytes after the name
  EXPECT_FALSE(DecodeCnameTarget({0xc0, 0x00}));  // a pointer has nothing to point to
}

// A resolver configuration without a server, or that cannot be read.
TEST(Resolver, WithoutAServerTheServiceIsNotRunning) {
  // Construction does not report the missing file; the error comes with the query.
  Resolver missing({.resolv_conf = "/nonexistent/resolv.conf"});
  QueryResult r = missing.queryOne("www.example.", 1);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err->Is(ErrServiceNotRunning)) << r.err->message();
}

}  // namespace
}  // namespace vodu::vnet::services::dnssd
