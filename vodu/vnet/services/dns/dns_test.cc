// The DNS server's answers, message by message, with the host's resolver scripted: the static
// zone, each outcome of a forwarded question, the header rules, sizing and truncation, and the
// reverse-name memory. The real resolver and real clients are in dns_netns_test.cc.
#include "vodu/vnet/services/dns/dns.h"

#include <gtest/gtest.h>
// ldns defines bool, true and false as macros unless <stdbool.h> came first.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/tcpip/address.h"

namespace vodu::vnet::services::dnssrv {
namespace {

namespace sd = dnssd;

// `ldns_pkt_free` frees the packet together with its record lists, so pointers taken from a `Pkt`
// (as `Answers` does) must not be used once it is gone.
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
using Pkt = std::unique_ptr<ldns_pkt, PktFree>;

// Filled by position in the cases below: {"x.test.", 1, 3} asks for type A in class CH. The
// defaults ask for an A record in class IN.
struct Query {
  std::string name;
  uint16_t type = 1;
  uint16_t cls = 1;
  uint16_t edns = 0;  // advertised size; 0: no OPT record
};

// Builds the wire form of one question with RD set. Without EDNS0 the question is the last part of
// the message, which `HeaderRules` relies on when it cuts bytes off the end.
std::vector<uint8_t> Encode(const Query& q) {
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_pkt_query_new_frm_str(&p, q.name.c_str(), static_cast<ldns_rr_type>(q.type),
                                       static_cast<ldns_rr_class>(q.cls), LDNS_RD),
            LDNS_STATUS_OK);
  // A fixed id, so that the tests can check that a reply carries it back.
  ldns_pkt_set_id(p, 0x1234);
  // ldns writes an OPT record once a size is set; skipping the call for 0 yields a request without
  // EDNS0.
  if (q.edns) ldns_pkt_set_edns_udp_size(p, q.edns);
  uint8_t* wire = nullptr;
  size_t n = 0;
  EXPECT_EQ(ldns_pkt2wire(&wire, p, &n), LDNS_STATUS_OK);
  // ldns allocated `wire` with malloc; the copy lets both it and the packet be freed here.
  std::vector<uint8_t> out(wire, wire + n);
  free(wire);
  ldns_pkt_free(p);
  return out;
}

// Parsing with ldns is a check in itself: a reply with wrong counts or broken compression pointers
// fails the expectation before any field is compared.
Pkt Decode(const std::vector<uint8_t>& wire) {
  ldns_pkt* p = nullptr;
  EXPECT_EQ(ldns_wire2pkt(&p, wire.data(), wire.size()), LDNS_STATUS_OK);
  return Pkt(p);
}

// The answer section as "owner type data" lines.
std::vector<std::string> Answers(const ldns_pkt* p) {
  std::vector<std::string> out;
  // The list belongs to the packet and is not freed here; the strings made in the loop belong to
  // the caller and are.
  const ldns_rr_list* l = ldns_pkt_answer(p);
  for (size_t i = 0; i < ldns_rr_list_rr_count(l); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(l, i);
    char* owner = ldns_rdf2str(ldns_rr_owner(rr));
    char* type = ldns_rr_type2str(ldns_rr_get_type(rr));
    // The first data field is enough for the types compared here: A, AAAA and PTR records have
    // just one. The TTL is not printed.
    char* data = ldns_rdf2str(ldns_rr_rdf(rr, 0));
    out.push_back(std::string(owner) + " " + type + " " + data);
    free(owner);
    free(type);
    free(data);
  }
  return out;
}

// Joins the header's four rcode bits with the upper bits from the OPT record. Rcode 16 arrives as
// 0 in the header and 1 in the OPT record: 0 | 1 << 4 = 16. Without an OPT record the upper part
// is 0.
int Rcode(const ldns_pkt* p) {
  return ldns_pkt_get_rcode(p) | (ldns_pkt_edns_extended_rcode(p) << 4);
}

// Makes an address record and takes the type from the data's length: 4 bytes give A (1), any other
// length AAAA (28). Data of a wrong length for type A therefore has to be written out by hand.
sd::QueryAnswer A(const std::string& owner, std::vector<uint8_t> ip, uint32_t ttl = 60) {
  // Braced initializers are evaluated from left to right, so the size is read before `ip` is moved
  // away.
  return {owner, static_cast<uint16_t>(ip.size() == 4 ? 1 : 28), 1, std::move(ip), ttl};
}

// A scripted host resolver: results by "name type", the questions in order.
struct Script {
  // The key is the name as the server passes it on, with its trailing dot and the letters of the
  // question, then a blank and the decimal type: "x.test. 1" for A, "x.test. 28" for AAAA.
  std::map<std::string, sd::QueryResult> results;
  // Holds the fallback questions too, so a test can check both which questions went out and that
  // no others did.
  std::vector<std::string> asked;
  bool online = true;
};

// Makes a server without endpoints, driven through `HandleMessage` alone. The callbacks keep the
// pointer `s`, so the script must outlive the server; the tests declare it first, which destroys
// it last.
std::unique_ptr<DnsServer> NewServer(Script* s, size_t cache = ipToNameLruSize) {
  DnsOptions o;
  o.query = [s](const std::string& name, uint16_t type) {
    const std::string key = name + " " + std::to_string(type);
    s->asked.push_back(key);
    auto it = s->results.find(key);
    // A question without an entry counts as a missing name. Tests lean on this: a case that
    // scripts just the A question gets "no such name" for the AAAA question that follows.
    if (it == s->results.end()) return sd::QueryResult{{}, base::Error(sd::ErrNoSuchName)};
    // Hands out a copy and leaves the entry in place, so the same question can be asked again.
    sd::QueryResult r;
    r.answers = it->second.answers;
    if (it->second.err) r.err = *it->second.err;
    return r;
  };
  // Read at each call, not fixed when the server is made.
  o.host_online = [s] { return s->online; };
  o.reverse_cache_size = cache;
  auto srv = DnsServer::New(staticDnsHosts(), reverseDnsHosts(), std::move(o));
  EXPECT_TRUE(srv) << srv.error().message();
  return std::move(*srv);
}

// Covers letter case, names below a static name (answered with the static name as owner), types
// the name has no record of, another class and both PTR forms. The outcome must be the same over
// UDP and TCP.
TEST(DnsServer, StaticNamesAnswerFromTheZone) {
  Script s;
  auto srv = NewServer(&s);
  struct Case {
    Query q;
    std::vector<std::string> want;
  } cases[] = {
      {{"VM.Tamsider.Internal."}, {"vm.tamsider.internal. A 198.19.248.2"}},
      {{"vm.tamsider.internal.", 28}, {"vm.tamsider.internal. AAAA fd07:b51a:cc66:f0::2"}},
      {{"x.y.host.docker.internal."}, {"host.docker.internal. A 198.19.248.254"}},
      {{"services.tamsider.internal.", 28}, {}},
      {{"vm.tamsider.internal.", 15}, {}},                                                // MX
      {{"gateway.docker.internal.", 1, 3}, {"gateway.docker.internal. A 198.19.248.1"}},  // CH
      {{"201.248.19.198.in-addr.arpa.", 12},
       {"201.248.19.198.in-addr.arpa. PTR "
        "services2.tamsider.internal."}},
      {{"2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.f.0.0.6.6.c.c.a.1.5.b.7.0.d.f.ip6.arpa.", 12},
       {"2.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.f.0.0.6.6.c.c.a.1.5.b.7.0.d.f.ip6.arpa. PTR "
        "vm.tamsider.internal."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q.name + " " + std::to_string(c.q.type));
    for (bool udp : {true, false}) {
      auto out = srv->HandleMessage(Encode(c.q), udp);
      ASSERT_TRUE(out);
      Pkt p = Decode(*out);
      EXPECT_EQ(ldns_pkt_id(p.get()), 0x1234);
      EXPECT_TRUE(ldns_pkt_qr(p.get()));
      EXPECT_TRUE(ldns_pkt_ra(p.get()));
      EXPECT_TRUE(ldns_pkt_rd(p.get()));
      // The server presents itself as a recursive resolver (RA set), not as an authority, even for
      // its own zone.
      EXPECT_FALSE(ldns_pkt_aa(p.get()));
      EXPECT_EQ(Rcode(p.get()), 0);
      EXPECT_EQ(ldns_pkt_qdcount(p.get()), 1);
      // Names compare without case: compression may point an owner at the question's letters.
      std::vector<std::string> got = Answers(p.get()), want = c.want;
      // The wanted lines are lowered as well, because the type in them ("A", "PTR") is in
      // capitals; lowering one side alone would never match.
      for (auto* list : {&got, &want}) {
        for (std::string& g : *list) {
          for (char& ch : g) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
      }
      EXPECT_EQ(got, want);
    }
  }
  // Holds for the cases without records too: a static name that lacks the asked type is settled
  // here and not passed on to the host.
  EXPECT_TRUE(s.asked.empty());
}

// The second services address has a PTR record and no forward one: its A question goes out.
TEST(DnsServer, ThePtrOnlyNameIsForwarded) {
  Script s;
  auto srv = NewServer(&s);
  auto out = srv->HandleMessage(Encode({"services2.tamsider.internal."}), true);
  ASSERT_TRUE(out);
  // Stops the test before `front()`, which is undefined on an empty vector. The script knows no
  // such name, so a fallback question may follow; just the first one matters here.
  ASSERT_FALSE(s.asked.empty());
  EXPECT_EQ(s.asked.front(), "services2.tamsider.internal. 1");
}

TEST(DnsServer, EachOutcomeOfTheResolver) {
  // Carries the `ErrUnknown` tag with a text of its own; the case below expects the same SERVFAIL
  // as for the plain tag.
  const base::Error unknown(sd::ErrUnknown, "unknown error: -65546");
  struct Case {
    const char* name;
    // The scripted result of the A question for "x.test.".
    sd::QueryResult first;
    std::optional<sd::QueryResult> fallback;  // of the AAAA question that follows A
    uint16_t edns = 0;
    bool online = true;
    // Rcodes 16 to 18 do not fit the header's four bits, which is why the bad-signature case
    // expects a reply with EDNS0 and none without.
    std::optional<int> rcode;  // nullopt: no reply
    size_t answers = 0;
  } cases[] = {
      {"an answer", {{A("x.test.", {192, 0, 2, 1})}, {}}, {}, 0, true, 0, 1},
      {"no such name", {{}, base::Error(sd::ErrNoSuchName)}, {}, 0, true, 3},
      // The resolver's NOERROR says the name exists, whatever the other family holds.
      {"no such record, nor of the other family",
       {{}, base::Error(sd::ErrNoSuchRecord)},
       {},
       0,
       true,
       0},
      {"no such name, but the other family exists",
       {{}, base::Error(sd::ErrNoSuchName)},
       sd::QueryResult{{A("x.test.", {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
                       {}},
       0,
       true,
       0},
      {"no A but an AAAA record: NODATA",
       {{}, base::Error(sd::ErrNoSuchRecord)},
       sd::QueryResult{{A("x.test.", {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})},
                       {}},
       0,
       true,
       0},
      {"not found after aliases: the aliases",
       {{sd::QueryAnswer{"x.test.", 5, 1, {1, 'y', 0}, 60}}, base::Error(sd::ErrNoSuchName)},
       {},
       0,
       true,
       0,
       1},
      {"refused", {{}, base::Error(sd::ErrRefused)}, {}, 0, true, 5},
      {"no auth", {{}, base::Error(sd::ErrNoAuth)}, {}, 0, true, 9},
      {"server failure", {{}, base::Error(sd::ErrUnknown)}, {}, 0, true, 2},
      {"a code outside the table", {{}, unknown}, {}, 0, true, 2},
      {"a loop of aliases", {{}, base::Error(sd::ErrCnameLoop)}, {}, 0, true, 2},
      {"timeout", {{}, base::Error(sd::ErrTimeout)}, {}, 0, true, std::nullopt},
      {"service not running",
       {{}, base::Error(sd::ErrServiceNotRunning)},
       {},
       0,
       true,
       std::nullopt},
      {"defunct connection",
       {{}, base::Error(sd::ErrDefunctConnection)},
       {},
       0,
       true,
       std::nullopt},
      {"bad interface index",
       {{}, base::Error(sd::ErrBadInterfaceIndex)},
       {},
       0,
       true,
       std::nullopt},
      {"firewall", {{}, base::Error(sd::ErrFirewall)}, {}, 0, true, std::nullopt},
      {"offline, no such name", {{}, base::Error(sd::ErrNoSuchName)}, {}, 0, false, std::nullopt},
      {"offline, no such record",
       {{}, base::Error(sd::ErrNoSuchRecord)},
       {},
       0,
       false,
       std::nullopt},
      {"offline, refused", {{}, base::Error(sd::ErrRefused)}, {}, 0, false, 5},
      {"offline, an answer", {{A("x.test.", {192, 0, 2, 1})}, {}}, {}, 0, false, 0, 1},
      {"bad sig without EDNS0", {{}, base::Error(sd::ErrBadSig)}, {}, 0, true, std::nullopt},
      {"bad sig with EDNS0", {{}, base::Error(sd::ErrBadSig)}, {}, 1232, true, 16},
      {"bad key with EDNS0", {{}, base::Error(sd::ErrBadKey)}, {}, 1232, true, 17},
      {"bad time with EDNS0", {{}, base::Error(sd::ErrBadTime)}, {}, 1232, true, 18},
  };
  // Each case gets a fresh server and script, so neither remembered names nor earlier questions
  // carry over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.online = c.online;
    s.results["x.test. 1"] = c.first;
    if (c.fallback) s.results["x.test. 28"] = *c.fallback;
    auto srv = NewServer(&s);
    auto out = srv->HandleMessage(Encode({"x.test.", 1, 1, c.edns}), true);
    if (!c.rcode) {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out);
    Pkt p = Decode(*out);
    EXPECT_EQ(Rcode(p.get()), *c.rcode);
    // An AAAA record found by the fallback question turns NXDOMAIN into NODATA but is not put into
    // the answer to the A question, so the count stays 0 in those cases.
    EXPECT_EQ(ldns_pkt_ancount(p.get()), c.answers);
    // The reply carries an OPT record exactly when the request did, with the size the client
    // advertised.
    EXPECT_EQ(ldns_pkt_edns(p.get()), c.edns != 0);
    if (c.edns) {
      EXPECT_EQ(ldns_pkt_edns_udp_size(p.get()), c.edns);
    }
  }
}

// The fallback question: AAAA after A, A after anything else, none after CNAME.
TEST(DnsServer, TheFallbackQuestionFollowsTheType) {
  struct Case {
    uint16_t type;
    std::vector<std::string> asked;
  } cases[] = {
      {1, {"x.test. 1", "x.test. 28"}},
      {28, {"x.test. 28", "x.test. 1"}},
      {16, {"x.test. 16", "x.test. 1"}},
      {5, {"x.test. 5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Script s;
    auto srv = NewServer(&s);
    auto out = srv->HandleMessage(Encode({"x.test.", c.type}), true);
    ASSERT_TRUE(out);
    // Neither question has a scripted result, so the name is missing for both types and NXDOMAIN
    // stands. The decoded packet is a temporary that lives until the end of this statement.
    EXPECT_EQ(Rcode(Decode(*out).get()), 3);
    EXPECT_EQ(s.asked, c.asked);
  }
}

// A CNAME question gets no fallback: NXDOMAIN for a missing name, NODATA for a name without the
// alias.
TEST(DnsServer, ACnameQuestionIsAnsweredAsTheResolverSaid) {
  // The loop holds addresses of the tags, so the comparison below tells the two apart by identity
  // and not by text.
  for (const base::ErrorTag* e : {&sd::ErrNoSuchName, &sd::ErrNoSuchRecord}) {
    SCOPED_TRACE(e->text);
    Script s;
    s.results["x.test. 5"] = {{}, base::Error(*e)};
    auto srv = NewServer(&s);
    auto out = srv->HandleMessage(Encode({"x.test.", 5}), true);
    ASSERT_TRUE(out);
    EXPECT_EQ(Rcode(Decode(*out).get()), e == &sd::ErrNoSuchName ? 3 : 0);
    EXPECT_EQ(s.asked, std::vector<std::string>{"x.test. 5"});
  }
}

// The resolver callback takes a name and a type but no class, so a class CH question forwarded
// through it would come back with class IN data. It gets an empty NOERROR instead.
TEST(DnsServer, OtherClassesAreNotForwarded) {
  Script s;
  auto srv = NewServer(&s);
  auto out = srv->HandleMessage(Encode({"x.test.", 1, 3}), true);
  ASSERT_TRUE(out);
  Pkt p = Decode(*out);
  EXPECT_EQ(Rcode(p.get()), 0);
  EXPECT_EQ(ldns_pkt_ancount(p.get()), 0);
  EXPECT_TRUE(s.asked.empty());
}

TEST(DnsServer, ARepeatedAnswerIsSentOnceAndBadDataIsLeftOut) {
  Script s;
  const sd::QueryAnswer a = A("x.test.", {192, 0, 2, 1});
  const sd::QueryAnswer other = A("x.test.", {192, 0, 2, 1}, 61);  // another TTL: not the same
  const sd::QueryAnswer bad{"x.test.", 1, 1, {192, 0, 2}, 60};     // 3 bytes of A data
  // Of the four records two remain: the second `a` is a duplicate, `bad` is too short for an
  // address, and `other` stays because its TTL differs. Both remaining lines read alike, as
  // `Answers` leaves the TTL out.
  s.results["x.test. 1"] = {{a, a, bad, other}, {}};
  auto srv = NewServer(&s);
  auto out = srv->HandleMessage(Encode({"x.test."}), true);
  ASSERT_TRUE(out);
  Pkt p = Decode(*out);
  EXPECT_EQ(Answers(p.get()),
            (std::vector<std::string>{"x.test. A 192.0.2.1", "x.test. A 192.0.2.1"}));
}

TEST(DnsServer, HeaderRules) {
  Script s;
  auto srv = NewServer(&s);
  // 24 bytes: a 12-byte header, 8 for the name, 2 each for type and class. Byte 2 holds QR (0x80),
  // the opcode (0x78) and RD (0x01); bytes 5, 7, 9 and 11 are the low halves of the four counts.
  // Cutting 3 bytes leaves half of the type.
  const std::vector<uint8_t> good = Encode({"x.test."});
  // Changes one byte in a copy, so `good` stays intact for the next case. For opcode STATUS, 0x01
  // & 0x87 | 2 << 3 gives 0x11, which keeps RD.
  auto with = [&](size_t at, uint8_t v) {
    std::vector<uint8_t> m = good;
    m[at] = v;
    return m;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::optional<int> rcode;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"eleven bytes", std::vector<uint8_t>(good.begin(), good.begin() + 11), std::nullopt},
      {"a response", with(2, good[2] | 0x80), std::nullopt},
      {"opcode STATUS", with(2, (good[2] & 0x87) | 2 << 3), 4},
      {"opcode UPDATE", with(2, (good[2] & 0x87) | 5 << 3), 4},
      {"two questions", with(5, 2), 1},
      {"no question", with(5, 0), 1},
      {"two answer records", with(7, 2), 1},
      {"two authority records", with(9, 2), 1},
      {"three additional records", with(11, 3), 1},
      {"a cut question", std::vector<uint8_t>(good.begin(), good.end() - 3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = srv->HandleMessage(c.msg, true);
    if (!c.rcode) {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out);
    // A rejected request gets a bare header without its question, since the question may be the
    // part that could not be read. The bytes are therefore checked directly.
    ASSERT_EQ(out->size(), 12u);
    EXPECT_EQ((*out)[0], 0x12);
    EXPECT_EQ((*out)[1], 0x34);
    EXPECT_NE((*out)[2] & 0x80, 0);
    EXPECT_EQ((*out)[3] & 0x0f, *c.rcode);
  }
  // The header rules apply before routing, so none of these messages costs a question to the host.
  EXPECT_TRUE(s.asked.empty());
}

TEST(DnsServer, RepliesAreCutToTheTransportsLimit) {
  Script s;
  sd::QueryResult many;
  // Sixty records of 16 bytes make 960 bytes, more than the 512 and 600 byte limits and well below
  // 4096.
  for (int i = 1; i <= 60; ++i) {
    many.answers.push_back(A("many.test.", {192, 0, 2, static_cast<uint8_t>(i)}));
  }
  s.results["many.test. 1"] = many;
  auto srv = NewServer(&s);
  struct Case {
    const char* name;
    bool udp;
    uint16_t edns;
    // The larger of 512 and the advertised size over UDP: advertising 300 still allows 512.
    size_t limit;
    bool truncated;
  } cases[] = {
      {"UDP without EDNS0", true, 0, 512, true},
      {"UDP advertising 300", true, 300, 512, true},
      {"UDP advertising 600", true, 600, 600, true},
      {"UDP advertising 4096", true, 4096, 4096, false},
      {"TCP", false, 0, 65535, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = srv->HandleMessage(Encode({"many.test.", 1, 1, c.edns}), c.udp);
    ASSERT_TRUE(out);
    EXPECT_LE(out->size(), c.limit);
    Pkt p = Decode(*out);
    EXPECT_EQ(ldns_pkt_tc(p.get()), c.truncated);
    if (c.truncated) {
      // Header and question take 12 + 15 = 27 bytes. Without EDNS0, (512 - 27) / 16 leaves room
      // for 30 records, which makes 507 bytes; a 31st would need 523.
      EXPECT_GT(ldns_pkt_ancount(p.get()), 0);
      EXPECT_LT(ldns_pkt_ancount(p.get()), 60);
      // One more record would not have fitted: 16 bytes each, compressed.
      EXPECT_GT(out->size() + 16, c.limit);
      // The OPT record has to survive the cut, so its room must be set aside before the answers
      // are fitted in.
      EXPECT_EQ(ldns_pkt_edns(p.get()), c.edns != 0);
    } else {
      EXPECT_EQ(ldns_pkt_ancount(p.get()), 60);
    }
  }
}

TEST(DnsServer, RemembersTheLastNameOfEachAddress) {
  Script s;
  const std::vector<uint8_t> ip4 = {203, 0, 113, 80};
  const std::vector<uint8_t> ip6 = {0x20, 1, 0xd, 0xb8, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80};
  s.results["www.test. 1"] = {{A("www.test.", ip4)}, {}};
  s.results["Alias.test. 1"] = {
      {sd::QueryAnswer{"alias.test.", 5, 1, {3, 'w', 'w', 'w', 4, 't', 'e', 's', 't', 0}, 60},
       A("www.test.", ip4)},
      {}};
  s.results["www.test. 28"] = {{A("www.test.", ip6)}, {}};
  // Deliberately a type A record as the result of a TXT question (16).
  s.results["www.test. 16"] = {{sd::QueryAnswer{"www.test.", 1, 1, {192, 0, 2, 9}, 60}}, {}};
  auto srv = NewServer(&s);
  const pkg::tcpip::Address a4 = pkg::tcpip::AddrFromSlice(ip4);
  EXPECT_EQ(srv->ReverseNameForAddr(a4), "");
  ASSERT_TRUE(srv->HandleMessage(Encode({"www.test."}), true));
  EXPECT_EQ(srv->ReverseNameForAddr(a4), "www.test");
  ASSERT_TRUE(srv->HandleMessage(Encode({"Alias.test."}), true));
  // The later question replaces the earlier name. What is kept is the name the client asked for,
  // in its own letters, and not the owner of the address record.
  EXPECT_EQ(srv->ReverseNameForAddr(a4), "Alias.test");
  ASSERT_TRUE(srv->HandleMessage(Encode({"www.test.", 28}), true));
  EXPECT_EQ(srv->ReverseNameForAddr(pkg::tcpip::AddrFromSlice(ip6)), "www.test");
  // A TXT question carries no address, whatever its answers hold.
  ASSERT_TRUE(srv->HandleMessage(Encode({"www.test.", 16}), true));
  EXPECT_EQ(srv->ReverseNameForAddr(pkg::tcpip::AddrFromSlice(std::vector<uint8_t>{192, 0, 2, 9})),
            "");
  // Static answers are not remembered.
  ASSERT_TRUE(srv->HandleMessage(Encode({"host.docker.internal."}), true));
  EXPECT_EQ(srv->ReverseNameForAddr(pkg::tcpip::AddrFrom4({198, 19, 248, 254})), "");
}

// With room for two, h1 and h2 fill the memory, the lookup of h1 makes h2 the older entry, and h3
// pushes h2 out. Without the lookup counting as a use, h1 would go instead.
TEST(DnsServer, TheMemoryEvictsTheLeastRecentlyUsedAddress) {
  Script s;
  for (uint8_t i = 1; i <= 3; ++i) {
    const std::string n = "h" + std::to_string(i) + ".test.";
    s.results[n + " 1"] = {{A(n, {192, 0, 2, i})}, {}};
  }
  auto srv = NewServer(&s, /*cache=*/2);
  auto addr = [](uint8_t i) { return pkg::tcpip::AddrFrom4({192, 0, 2, i}); };
  ASSERT_TRUE(srv->HandleMessage(Encode({"h1.test."}), true));
  ASSERT_TRUE(srv->HandleMessage(Encode({"h2.test."}), true));
  EXPECT_EQ(srv->ReverseNameForAddr(addr(1)), "h1.test");  // a use: h2 is now the oldest
  ASSERT_TRUE(srv->HandleMessage(Encode({"h3.test."}), true));
  EXPECT_EQ(srv->ReverseNameForAddr(addr(2)), "");
  EXPECT_EQ(srv->ReverseNameForAddr(addr(1)), "h1.test");
  EXPECT_EQ(srv->ReverseNameForAddr(addr(3)), "h3.test");
}

// Checks the reverse names and that `New` fails as a whole on one bad table entry instead of
// leaving that entry out.
TEST(DnsServer, ZoneBuilding) {
  EXPECT_EQ(ReverseName("198.19.248.2"), "2.248.19.198.in-addr.arpa");
  // The mapped form must give the IPv4 name; as an IPv6 address it would end up under ip6.arpa,
  // where no IPv4 lookup finds it.
  EXPECT_EQ(ReverseName("::ffff:198.19.248.2"), "2.248.19.198.in-addr.arpa");
  // The nibbles run from the last one back and the zeros that "::" hides are written out, so the
  // final "fe" becomes the leading "e.f".
  EXPECT_EQ(ReverseName("fd07:b51a:cc66:f0::fe"),
            "e.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.f.0.0.6.6.c.c.a.1.5.b.7.0.d.f.ip6.arpa");
  // Three parts are no address here, although some parsers accept such short forms.
  EXPECT_FALSE(ReverseName("198.19.248"));
  auto bad_ip = DnsServer::New({}, {{"not-an-ip", {"x"}}});
  ASSERT_FALSE(bad_ip);
  EXPECT_EQ(bad_ip.error().message(), "invalid IP: not-an-ip");
  // 300 exceeds the range of an octet, so the zone line made from it does not parse.
  auto bad_line = DnsServer::New({{"x.test", {"300.1.1.1", ""}}}, {});
  EXPECT_FALSE(bad_line);
  EXPECT_EQ(ipToNameLruSize, 4096u);
}

}  // namespace
}  // namespace vodu::vnet::services::dnssrv
