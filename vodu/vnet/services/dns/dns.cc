/*
 * Answers DNS requests that arrive over UDP and TCP on port 53 of one address in a user-space
 * network stack. Decode applies the header rules and yields a decoded request, a finished
 * rejection or silence; route then picks either a static zone, answered from records built at
 * start, or the resolver behind options_.query. Both paths collect records in a Reply, which
 * SizedReply encodes to fit the transport. Addresses found through the resolver are remembered
 * with the name that was asked, so that ReverseNameForAddr can turn them back into names. The UDP
 * reader hands resolver work to a pool, while each TCP connection has a task of its own, and Close
 * has to stop the readers before it waits for the pool and the connections.
 */
#include "vodu/vnet/services/dns/dns.h"

#include <arpa/inet.h>
// ldns defines bool, true and false as macros unless <stdbool.h> came first.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "base/http/stream.h"
#include "base/log.h"
#include "pkg/tcpip/header/eth.h"
#include "vodu/vnet/netutil/netutil.h"
#include "vodu/vnet/stackconn/errors.h"
#include "vodu/vnet/stackconn/tcp.h"
#include "vodu/vnet/stackconn/udp.h"

namespace vodu::vnet::services::dnssrv {

namespace tcpip = pkg::tcpip;
using base::http::Deadline;

namespace {

constexpr const char* kArea = "vodu/vnet/services/dns";
constexpr size_t kHeaderSize = 12;
constexpr size_t kUdpReadSize = 512;
// The floor for a UDP reply's size limit: used when the request has no EDNS0 and when it
// advertises a smaller buffer.
constexpr size_t kMinLimit = 512;
// The largest length that the two-byte prefix of a DNS message over TCP can express.
constexpr size_t kTcpLimit = 65535;
constexpr uint16_t kDnsPort = 53;
constexpr int kTcpMaxRequests = 128;
constexpr auto kTcpFirstRead = std::chrono::seconds(2);
constexpr auto kTcpNextRead = std::chrono::seconds(8);

constexpr uint8_t kOpcodeQuery = 0;
constexpr uint8_t kOpcodeNotify = 4;
constexpr int kRcodeFormErr = 1;
constexpr int kRcodeServFail = 2;
constexpr int kRcodeNXDomain = 3;
constexpr int kRcodeNotImp = 4;
constexpr int kRcodeRefused = 5;
constexpr int kRcodeNotAuth = 9;
// Codes from here on do not fit the header's four rcode bits, so Encode can send them only to a
// client that used EDNS0.
constexpr int kRcodeBadSig = 16;
constexpr int kRcodeBadKey = 17;
constexpr int kRcodeBadTime = 18;

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCNAME = 5;
constexpr uint16_t kTypeAAAA = 28;
constexpr uint16_t kTypeDS = 43;
constexpr uint16_t kClassIN = 1;

struct RrFree {
  void operator()(ldns_rr* r) const { ldns_rr_free(r); }
};
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
// The deep variant releases the data as well as the struct; ldns_rdf_free would leave the data
// allocated.
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using UniqueRr = std::unique_ptr<ldns_rr, RrFree>;
using UniquePkt = std::unique_ptr<ldns_pkt, PktFree>;

// The text form of an rdf, or an empty string when ldns cannot produce one. ldns allocates the
// text with malloc, so it is copied and then freed here.
std::string RdfText(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  if (s == nullptr) return "";
  std::string out(s);
  free(s);
  return out;
}

std::string Lower(std::string s) {
  // tolower has undefined behaviour for negative values, which a plain char may hold, hence the
  // detour through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The lower-case keys of a domain name and each of its parents, longest first ("a.b." "b."
// "."). A label whose text would be ambiguous (a dot, a backslash or a byte outside printable
// ASCII) cannot be part of a static name, so the keys that hold it get a character no static
// name has.
std::vector<std::string> SuffixKeys(const ldns_rdf* dname) {
  std::vector<std::string> labels;
  const uint8_t* d = ldns_rdf_data(dname);
  const size_t n = ldns_rdf_size(dname);
  for (size_t at = 0; at < n;) {
    const uint8_t len = d[at];
    // A zero length is the root label, the regular end. A label that would run past the data also
    // ends the walk, so nothing is read beyond the rdf.
    if (len == 0 || at + 1 + len > n) break;
    std::string label;
    for (size_t i = 0; i < len; ++i) {
      const unsigned char c = d[at + 1 + i];
      if (c == '.' || c == '\\' || c <= 0x20 || c >= 0x7f) {
        // Without the replacement, the single label "a.b" would yield the same key as the two
        // labels "a" and "b" and could hit a static zone it does not belong to.
        label += '\x01';
      } else {
        label += static_cast<char>(std::tolower(c));
      }
    }
    labels.push_back(std::move(label));
    at += 1 + len;
  }
  std::vector<std::string> keys;
  for (size_t first = 0; first < labels.size(); ++first) {
    std::string k;
    for (size_t i = first; i < labels.size(); ++i) k += labels[i] + ".";
    keys.push_back(std::move(k));
  }
  // The root key comes last, so a zone stored under "." would catch only the names that no longer
  // key matched.
  keys.push_back(".");
  return keys;
}

// The header fields of a request that a header-only reply repeats.
struct Header {
  uint16_t id = 0;
  bool qr = false;
  uint8_t opcode = 0;
  bool rd = false;
  bool cd = false;
  uint16_t qdcount = 0, ancount = 0, nscount = 0, arcount = 0;
};

// Reads the fixed header in network byte order. The caller must have checked that `m` holds at
// least kHeaderSize bytes. For example, a third byte of 0x21 gives qr false, opcode 4 (0x21 >> 3)
// and rd true.
Header ParseHeader(std::span<const uint8_t> m) {
  Header h;
  h.id = static_cast<uint16_t>(m[0] << 8 | m[1]);
  h.qr = (m[2] & 0x80) != 0;
  h.opcode = (m[2] >> 3) & 0x0f;
  h.rd = (m[2] & 0x01) != 0;
  h.cd = (m[3] & 0x10) != 0;
  h.qdcount = static_cast<uint16_t>(m[4] << 8 | m[5]);
  h.ancount = static_cast<uint16_t>(m[6] << 8 | m[7]);
  h.nscount = static_cast<uint16_t>(m[8] << 8 | m[9]);
  h.arcount = static_cast<uint16_t>(m[10] << 8 | m[11]);
  return h;
}

// A reply of the header alone: a rejected request.
std::vector<uint8_t> HeaderOnlyReply(const Header& h, uint8_t opcode, int rcode) {
  std::vector<uint8_t> out(kHeaderSize, 0);
  out[0] = static_cast<uint8_t>(h.id >> 8);
  out[1] = static_cast<uint8_t>(h.id);
  // 0x80 marks the message as a response. Opcode 5 with RD set gives 0x80 | 0x28 | 0x01 = 0xa9.
  // The four section counts stay zero, so the question is not repeated.
  out[2] = static_cast<uint8_t>(0x80 | (opcode & 0x0f) << 3 | (h.rd ? 1 : 0));
  out[3] = static_cast<uint8_t>((h.cd ? 0x10 : 0) | (rcode & 0x0f));
  return out;
}

// Parses IPv4 or IPv6 text into network-order bytes. For AF_INET only the first four bytes have a
// meaning; on failure `family` is left as it was.
std::optional<std::array<uint8_t, 16>> ParseIP(const std::string& text, int* family) {
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET, text.c_str(), b.data()) == 1) {
    *family = AF_INET;
    return b;
  }
  if (inet_pton(AF_INET6, text.c_str(), b.data()) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b.data(), kMapped, 12) == 0) {
      std::memmove(b.data(), b.data() + 12, 4);
      *family = AF_INET;
    } else {
      *family = AF_INET6;
    }
    return b;
  }
  return std::nullopt;
}

// Parses one record in zone-file text. The lines carry no TTL, so the default of 3600 seconds
// applies; no origin is given either, which is why callers end every name with a dot.
base::Result<UniqueRr> ParseZoneLine(const std::string& line) {
  ldns_rr* rr = nullptr;
  ldns_status st = ldns_rr_new_frm_str(&rr, line.c_str(), 3600, nullptr, nullptr);
  if (st != LDNS_STATUS_OK) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "dns: ", ldns_get_errorstr_by_id(st),
                           " in \"", line, "\"");
  }
  return UniqueRr(rr);
}

}  // namespace

namespace internal {

// The records of one static zone.
struct Zone {
  std::string name;  // lower case, trailing dot
  std::vector<UniqueRr> rrs;
};

// A decoded request.
struct Request {
  UniquePkt pkt;
  // Whether the request carried an OPT record. Only then may the reply have one, exceed 512 bytes
  // over UDP or use an rcode above 15.
  bool edns = false;
  // The UDP payload size the client advertised; it has a meaning only when `edns` is true, and
  // Encode repeats it in the reply.
  uint16_t udp_size = 0;
};

}  // namespace internal

namespace {

// A reply under construction: the header of a reply to the request, its first question, and
// the answer records (our replies carry no authority or additional records besides OPT).
struct Reply {
  uint16_t id = 0;
  uint8_t opcode = 0;
  bool rd = false;
  bool cd = false;
  int rcode = 0;
  UniqueRr question;
  std::vector<UniqueRr> answers;
};

// Starts a reply with rcode 0 and no answers. RD and CD are copied for ordinary queries only, so a
// reply to NOTIFY has them clear. The question is cloned because the request's packet keeps
// ownership of its own records.
Reply ReplyTo(const internal::Request& req) {
  Reply r;
  const ldns_pkt* p = req.pkt.get();
  r.id = ldns_pkt_id(p);
  r.opcode = static_cast<uint8_t>(ldns_pkt_get_opcode(p));
  if (r.opcode == kOpcodeQuery) {
    r.rd = ldns_pkt_rd(p);
    r.cd = ldns_pkt_cd(p);
  }
  const ldns_rr_list* q = ldns_pkt_question(p);
  if (q != nullptr && ldns_rr_list_rr_count(q) > 0) {
    r.question.reset(ldns_rr_clone(ldns_rr_list_rr(q, 0)));
  }
  return r;
}

// Encodes `r` with its first `answers` answer records. nullopt: the rcode needs EDNS0 and the
// request had none.
std::optional<std::vector<uint8_t>> Encode(const Reply& r, size_t answers, bool truncated,
                                           const internal::Request& req) {
  UniquePkt p(ldns_pkt_new());
  ldns_pkt_set_id(p.get(), r.id);
  ldns_pkt_set_qr(p.get(), true);
  ldns_pkt_set_opcode(p.get(), static_cast<ldns_pkt_opcode>(r.opcode));
  ldns_pkt_set_rd(p.get(), r.rd);
  ldns_pkt_set_cd(p.get(), r.cd);
  // Recursion is announced as available because names outside the static zones are forwarded. AA
  // stays clear for static answers too.
  ldns_pkt_set_ra(p.get(), true);
  ldns_pkt_set_aa(p.get(), false);
  ldns_pkt_set_tc(p.get(), truncated);
  if (r.rcode > 15 && !req.edns) return std::nullopt;
  // An rcode above 15 keeps its low four bits in the header and the rest in the OPT record.
  ldns_pkt_set_rcode(p.get(), static_cast<uint8_t>(r.rcode & 0x0f));
  if (req.edns) {
    ldns_pkt_set_edns_udp_size(p.get(), req.udp_size);
    // Example: rcode 18 (0x12) puts 2 in the header and 1 in the OPT record, and the client joins
    // them as 1 << 4 | 2.
    ldns_pkt_set_edns_extended_rcode(p.get(), static_cast<uint8_t>(r.rcode >> 4));
  }
  if (r.question) {
    // The packet takes ownership of each pushed record and frees it, so it gets clones. `r` stays
    // intact, which lets SizedReply encode the same reply several times.
    ldns_pkt_push_rr(p.get(), LDNS_SECTION_QUESTION, ldns_rr_clone(r.question.get()));
  }
  for (size_t i = 0; i < answers; ++i) {
    ldns_pkt_push_rr(p.get(), LDNS_SECTION_ANSWER, ldns_rr_clone(r.answers[i].get()));
  }
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_pkt2wire(&wire, p.get(), &size) != LDNS_STATUS_OK || wire == nullptr) {
    free(wire);
    return std::nullopt;
  }
  std::vector<uint8_t> out(wire, wire + size);
  free(wire);
  return out;
}

// sendReply's sizing: the whole reply when it fits the transport's limit, else the longest
// leading run of answer records that fits, with TC set.
std::optional<std::vector<uint8_t>> SizedReply(const Reply& r, const internal::Request& req,
                                               bool isUdp) {
  // Without EDNS0 a UDP reply may take 512 bytes, with an advertised 1232 it may take 1232, and
  // over TCP it may take 65535.
  size_t limit = isUdp ? (req.edns ? req.udp_size : kMinLimit) : kTcpLimit;
  // An advertised size below 512, such as 100 or 0, counts as 512.
  if (limit < kMinLimit) limit = kMinLimit;
  std::optional<std::vector<uint8_t>> whole = Encode(r, r.answers.size(), false, req);
  if (!whole) {
    base::LogError("dns: write reply failed",
                   {{"error", "rcode " + std::to_string(r.rcode) + " needs EDNS0"}});
    return std::nullopt;
  }
  if (whole->size() <= limit) return whole;
  // Sizes grow with the number of records kept: find the largest count that fits.
  size_t lo = 0, hi = r.answers.size();
  // The fallback is a truncated reply without answers. TC tells the client to ask again over TCP,
  // so even an empty reply is useful.
  std::optional<std::vector<uint8_t>> best = Encode(r, 0, true, req);
  while (lo < hi) {
    // Rounding up is what ends the loop: with lo 0 and hi 1, rounding down would try 0 again and
    // again. With 7 records of which 4 fit, it tries 4 (fits), 6 and 5 (too large), and stops at
    // lo = hi = 4.
    const size_t mid = (lo + hi + 1) / 2;
    std::optional<std::vector<uint8_t>> e = Encode(r, mid, true, req);
    if (e && e->size() <= limit) {
      lo = mid;
      best = std::move(e);
    } else {
      hi = mid - 1;
    }
  }
  if (!best || best->size() > limit) {
    base::LogError("dns: write reply failed", {{"error", "reply does not fit"}});
    return std::nullopt;
  }
  return best;
}

// mapToRR: one resolver answer as a resource record; null when its data does not decode.
UniqueRr mapToRR(const std::string& name, uint16_t type, uint16_t cls,
                 const std::vector<uint8_t>& data, uint32_t ttl) {
  std::unique_ptr<ldns_rdf, RdfFree> owner(ldns_dname_new_frm_str(name.c_str()));
  // The length prefix built below has two bytes, so longer data cannot be expressed.
  if (!owner || data.size() > 0xffff) return nullptr;
  UniqueRr rr(ldns_rr_new());
  ldns_rr_set_owner(rr.get(), owner.release());
  // The type has to be set before ldns_wire2rdf runs, because ldns uses it to decide how to split
  // the data into fields.
  ldns_rr_set_type(rr.get(), static_cast<ldns_rr_type>(type));
  ldns_rr_set_class(rr.get(), static_cast<ldns_rr_class>(cls));
  ldns_rr_set_ttl(rr.get(), ttl);
  // ldns_wire2rdf expects the data as it stands in a message, led by its two-byte length. An IPv4
  // address becomes 00 04 followed by its four bytes.
  std::vector<uint8_t> wire(2 + data.size());
  wire[0] = static_cast<uint8_t>(data.size() >> 8);
  wire[1] = static_cast<uint8_t>(data.size());
  std::copy(data.begin(), data.end(), wire.begin() + 2);
  size_t pos = 0;
  // Data left over after the last field is rejected just like data that does not parse.
  if (ldns_wire2rdf(rr.get(), wire.data(), wire.size(), &pos) != LDNS_STATUS_OK ||
      pos != wire.size()) {
    return nullptr;
  }
  return rr;
}

// With kRcode, RcodeFor has set the code to send; with kDrop, it has left the code alone and no
// reply goes out.
enum class Outcome { kRcode, kDrop };

// The reply to an error that remains after a forwarded question.
Outcome RcodeFor(const base::Error& e, int* rcode) {
  namespace sd = dnssd;
  // handleDnsReq clears ErrNoSuchRecord before it calls this, so from there only ErrNoSuchName
  // ends up as NXDOMAIN.
  if (e.Is(sd::ErrNoSuchName) || e.Is(sd::ErrNoSuchRecord)) {
    *rcode = kRcodeNXDomain;
  } else if (e.Is(sd::ErrNoAuth)) {
    *rcode = kRcodeNotAuth;
  } else if (e.Is(sd::ErrRefused)) {
    *rcode = kRcodeRefused;
  } else if (e.Is(sd::ErrBadTime)) {
    *rcode = kRcodeBadTime;
  } else if (e.Is(sd::ErrBadSig)) {
    *rcode = kRcodeBadSig;
  } else if (e.Is(sd::ErrBadKey)) {
    *rcode = kRcodeBadKey;
  } else if (e.Is(sd::ErrTimeout) || e.Is(sd::ErrServiceNotRunning) ||
             e.Is(sd::ErrDefunctConnection) || e.Is(sd::ErrBadInterfaceIndex) ||
             e.Is(sd::ErrFirewall)) {
    // These errors concern the host's resolver or network and say nothing about the name. Silence
    // makes the client time out instead of taking an error code as the answer.
    return Outcome::kDrop;
  } else {
    *rcode = kRcodeServFail;
  }
  return Outcome::kRcode;
}

// The default for options_.host_online: a default address of either family is enough to count as
// online.
bool HostOnline() {
  return netutil::GetDefaultAddress4().has_value() || netutil::GetDefaultAddress6().has_value();
}

// A decoded request, or the reply (or silence) that the header rules give.
struct Decoded {
  // At most one of the two is set. When both are empty, the message gets no answer at all.
  std::optional<internal::Request> req;
  std::optional<std::vector<uint8_t>> reply;
};

Decoded Decode(std::span<const uint8_t> msg) {
  Decoded d;
  // Less than a full header cannot be answered reliably, so it is dropped.
  if (msg.size() < kHeaderSize) return d;
  const Header h = ParseHeader(msg);
  // Answering a response could make two servers reply to each other without end.
  if (h.qr) return d;
  if (h.opcode != kOpcodeQuery && h.opcode != kOpcodeNotify) {
    d.reply = HeaderOnlyReply(h, h.opcode, kRcodeNotImp);
    return d;
  }
  // Exactly one question is required, which the later code relies on when it reads question 0. The
  // additional section may hold two records, leaving room for OPT and one more.
  if (h.qdcount != 1 || h.ancount > 1 || h.nscount > 1 || h.arcount > 2) {
    // Format errors are sent with opcode 0 whatever the request had, whereas the "not implemented"
    // reply above repeats the request's opcode.
    d.reply = HeaderOnlyReply(h, kOpcodeQuery, kRcodeFormErr);
    return d;
  }
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, msg.data(), msg.size()) != LDNS_STATUS_OK || raw == nullptr) {
    d.reply = HeaderOnlyReply(h, kOpcodeQuery, kRcodeFormErr);
    return d;
  }
  internal::Request r;
  // Taking ownership before the next check makes the early return below free the packet.
  r.pkt.reset(raw);
  const ldns_rr_list* q = ldns_pkt_question(raw);
  if (q == nullptr || ldns_rr_list_rr_count(q) != 1) {
    d.reply = HeaderOnlyReply(h, kOpcodeQuery, kRcodeFormErr);
    return d;
  }
  // The OPT record's presence: ldns takes it out of the additional section when decoding.
  r.edns = ldns_pkt_edns(raw);
  r.udp_size = ldns_pkt_edns_udp_size(raw);
  d.req = std::move(r);
  return d;
}

}  // namespace

std::optional<std::string> ReverseName(const std::string& address) {
  int family = 0;
  std::optional<std::array<uint8_t, 16>> b = ParseIP(address, &family);
  if (!b) return std::nullopt;
  char buf[128];
  if (family == AF_INET) {
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d.in-addr.arpa", (*b)[3], (*b)[2], (*b)[1], (*b)[0]);
    return std::string(buf);
  }
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 15; i >= 0; --i) {
    // The name runs from the last hex digit to the first, so the low half of each byte comes
    // before the high half: 0x2a adds "a.2.". The 16 bytes give 32 digits.
    out += kHex[(*b)[i] & 0x0f];
    out += '.';
    out += kHex[(*b)[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

DnsServer::DnsServer(DnsOptions options)
    : options_(std::move(options)), ipToName_(options_.reverse_cache_size) {}

// The background tasks hold a raw pointer to the server, so they must have ended before its
// members are destroyed.
DnsServer::~DnsServer() { Close(); }

// Builds the static zones and fills in the default resolver and online check, without opening
// sockets or starting tasks. The first address or record that does not parse fails the whole call.
base::Result<std::unique_ptr<DnsServer>> DnsServer::New(const StaticHostTable& static_hosts,
                                                        const ReverseHostTable& reverse_hosts,
                                                        DnsOptions options) {
  std::unique_ptr<DnsServer> s(new DnsServer(std::move(options)));
  // Records with the same zone name share one Zone, so a host with both an IPv4 and an IPv6
  // address ends up with two records in it.
  auto add = [&](const std::string& zone, UniqueRr rr) {
    std::unique_ptr<internal::Zone>& z = s->staticRrs_[zone];
    if (!z) {
      z = std::make_unique<internal::Zone>();
      z->name = zone;
    }
    z->rrs.push_back(std::move(rr));
  };
  for (const auto& [name, host] : static_hosts) {
    // The key must have the form that SuffixKeys produces, lower case with a trailing dot, or
    // route would never find the zone.
    const std::string zone = Lower(name) + ".";
    if (!host.IP4.empty()) {
      TAMS_ASSIGN_OR_RETURN(UniqueRr rr, ParseZoneLine(name + ". IN A " + host.IP4));
      add(zone, std::move(rr));
    }
    if (!host.IP6.empty()) {
      TAMS_ASSIGN_OR_RETURN(UniqueRr rr, ParseZoneLine(name + ". IN AAAA " + host.IP6));
      add(zone, std::move(rr));
    }
  }
  for (const auto& [address, host] : reverse_hosts) {
    std::optional<std::string> rev = ReverseName(address);
    if (!rev) return base::MakeError(base::ErrorKind::kInvalidArgument, "invalid IP: ", address);
    TAMS_ASSIGN_OR_RETURN(UniqueRr rr, ParseZoneLine(*rev + ". IN PTR " + host.Name + "."));
    add(*rev + ".", std::move(rr));
  }
  if (!s->options_.query) {
    s->resolver_ = std::make_unique<dnssd::Resolver>(
        dnssd::ResolverOptions{.resolv_conf = s->options_.resolv_conf});
    dnssd::Resolver* r = s->resolver_.get();
    // The lambda keeps a raw pointer, which stays valid because the server owns the resolver
    // through resolver_.
    s->options_.query = [r](const std::string& n, uint16_t t) { return r->QueryRecursive(n, t); };
  }
  if (!s->options_.host_online) s->options_.host_online = HostOnline;
  return s;
}

// The name whose lookup last gave `addr`, as recorded by handleDnsReq, or an empty string when
// none is known. The trailing dot goes: "example.com." is returned as "example.com".
std::string DnsServer::ReverseNameForAddr(const tcpip::Address& addr) {
  std::optional<std::string> name = ipToName_.Get(addr);
  if (!name) return "";
  if (!name->empty() && name->back() == '.') name->pop_back();
  return *name;
}

const internal::Zone* DnsServer::route(const internal::Request& req) const {
  const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(req.pkt.get()), 0);
  // A DS record belongs to the parent side of a delegation, so a zone of the same name is not the
  // place to look; the question goes to the resolver.
  if (ldns_rr_get_type(q) == kTypeDS) return nullptr;
  // Keys come longest first, so the most specific zone wins. With only "host.internal." defined,
  // "a.host.internal." misses on its first key and matches on its second.
  for (const std::string& key : SuffixKeys(ldns_rr_owner(q))) {
    auto it = staticRrs_.find(key);
    if (it != staticRrs_.end()) return it->second.get();
  }
  return nullptr;
}

// Handles one message from start to end on the calling thread, including a possibly slow resolver
// query. nullopt means that nothing is to be sent.
std::optional<std::vector<uint8_t>> DnsServer::HandleMessage(std::span<const uint8_t> msg,
                                                             bool isUdp) {
  Decoded d = Decode(msg);
  if (!d.req) return std::move(d.reply);
  return handle(*d.req, route(*d.req), isUdp);
}

std::optional<std::vector<uint8_t>> DnsServer::handle(const internal::Request& req,
                                                      const internal::Zone* zone, bool isUdp) {
  if (zone != nullptr) return handleStatic(req, *zone, isUdp);
  return handleDnsReq(req, isUdp);
}

std::optional<std::vector<uint8_t>> DnsServer::handleStatic(const internal::Request& req,
                                                            const internal::Zone& zone,
                                                            bool isUdp) {
  base::LogDebug("handling static DNS query", {{"zone", zone.name}});
  Reply r = ReplyTo(req);
  const ldns_rr_list* qs = ldns_pkt_question(req.pkt.get());
  for (size_t i = 0; i < ldns_rr_list_rr_count(qs); ++i) {
    const ldns_rr_type qtype = ldns_rr_get_type(ldns_rr_list_rr(qs, i));
    for (const UniqueRr& rr : zone.rrs) {
      // Only types are compared. A zone without a record of the asked type gives an empty answer
      // with rcode 0, and the question is not passed on to the resolver.
      if (ldns_rr_get_type(rr.get()) == qtype) r.answers.emplace_back(ldns_rr_clone(rr.get()));
    }
  }
  return SizedReply(r, req, isUdp);
}

std::optional<std::vector<uint8_t>> DnsServer::handleDnsReq(const internal::Request& req,
                                                            bool isUdp) {
  Reply r = ReplyTo(req);
  const ldns_rr_list* qs = ldns_pkt_question(req.pkt.get());
  for (size_t i = 0; i < ldns_rr_list_rr_count(qs); ++i) {
    const ldns_rr* q = ldns_rr_list_rr(qs, i);
    // Questions of another class are not forwarded; they get an empty reply with rcode 0.
    if (ldns_rr_get_class(q) != kClassIN) continue;
    const std::string name = RdfText(ldns_rr_owner(q));
    const uint16_t qtype = ldns_rr_get_type(q);
    base::LogDebug("start DNS query", {{"name", name}, {"type", qtype}});
    dnssd::QueryResult res = options_.query(name, qtype);
    std::optional<base::Error> err = std::move(res.err);
    // Kept apart from `err` because `err` may be cleared below while the not-found result still
    // matters.
    bool notFound = false;
    if (err) {
      if (err->Is(dnssd::ErrNoSuchRecord)) {
        base::LogDebug("DNS query failed", {{"name", name}, {"type", qtype}, {"error", *err}});
      } else {
        base::LogWarn("DNS query failed", {{"name", name}, {"type", qtype}, {"error", *err}});
      }
      notFound = err->Is(dnssd::ErrNoSuchRecord) || err->Is(dnssd::ErrNoSuchName);
    }
    // Without a network every name looks missing: stay silent, the guest retries later.
    if (notFound && !options_.host_online()) return std::nullopt;
    // "No such record" comes only from an answer without error whose records are of other
    // types: the name exists, and its reply is NODATA, never NXDOMAIN (which would tell the
    // guest that the name has no records of any type).
    if (err && err->Is(dnssd::ErrNoSuchRecord)) err.reset();
    // Before NXDOMAIN goes out, a second query checks whether the name has an address. If an MX
    // question fails with "no such name" but the A query succeeds, the guest gets an empty answer
    // with rcode 0. An A question probes AAAA, and other types probe A.
    if (err && notFound && res.answers.empty() && qtype != kTypeCNAME) {
      const uint16_t fallback = qtype == kTypeA ? kTypeAAAA : kTypeA;
      dnssd::QueryResult other = options_.query(name, fallback);
      if (!other.err) err.reset();  // the name exists: NODATA
    }
    // Records that came along with a not-found error are still delivered, and then the reply has
    // rcode 0.
    if (notFound && !res.answers.empty()) err.reset();
    if (err) {
      int rcode = 0;
      if (RcodeFor(*err, &rcode) == Outcome::kDrop) return std::nullopt;
      r.rcode = rcode;
      continue;
    }
    for (size_t a = 0; a < res.answers.size(); ++a) {
      const dnssd::QueryAnswer& ans = res.answers[a];
      bool seen = false;
      // Compares with the earlier answers only, so the first of several equal records is the one
      // that stays.
      for (size_t b = 0; b < a && !seen; ++b) seen = res.answers[b].Equal(ans);
      if (seen) continue;
      UniqueRr rr = mapToRR(ans.Name, ans.Type, ans.Class, ans.Data, ans.TTL);
      // One record that does not decode is left out; the remaining ones are still sent.
      if (!rr) {
        base::LogError("mapToRR() =", {{"error", "cannot decode the data of " + ans.Name}});
        continue;
      }
      r.answers.push_back(std::move(rr));
      const bool addrQuestion = qtype == kTypeA || qtype == kTypeAAAA;
      const bool addrAnswer = ans.Type == kTypeA || ans.Type == kTypeAAAA;
      if (addrQuestion && addrAnswer && (ans.Data.size() == 4 || ans.Data.size() == 16)) {
        ipToName_.Put(tcpip::AddrFromSlice(ans.Data), name);
      }
    }
  }
  return SizedReply(r, req, isUdp);
}

base::Result<std::unique_ptr<DnsServer>> ListenDNS(tcpip::stack::Stack* stack,
                                                   const StaticHostTable& static_hosts,
                                                   const ReverseHostTable& reverse_hosts,
                                                   const tcpip::Address& address,
                                                   DnsOptions options) {
  const tcpip::FullAddress local{0, address, kDnsPort};
  // Both sockets are opened before the server is built. If a later step fails, the unique_ptr
  // objects release what was opened so far.
  TAMS_ASSIGN_OR_RETURN(
      std::unique_ptr<stackconn::UDPConn> udp,
      stackconn::DialUDP(stack, local, std::nullopt, tcpip::header::IPv4ProtocolNumber));
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<stackconn::TCPListener> tcp,
                        stackconn::ListenTCP(stack, local, tcpip::header::IPv4ProtocolNumber));
  TAMS_ASSIGN_OR_RETURN(std::unique_ptr<DnsServer> s,
                        DnsServer::New(static_hosts, reverse_hosts, std::move(options)));
  s->udp_ = std::move(udp);
  s->tcp_ = std::move(tcp);
  s->pool_ = std::make_unique<base::WorkerPool>(
      base::WorkerPoolOptions{.workers = s->options_.udp_workers,
                              .queue_capacity = s->options_.udp_queue,
                              .name = "dns forward",
                              .area = kArea});
  // The tasks use udp_, tcp_ and pool_ right away, so they start only after all of these are set.
  // The raw pointer holds because the server lives on the heap and its destructor joins both
  // tasks.
  DnsServer* self = s.get();
  s->udpTask_ = base::StartTask("dns udp server", kArea, [self] { self->serveUDP(); });
  s->tcpTask_ = base::StartTask("dns tcp server", kArea, [self] { self->serveTCP(); });
  return s;
}

void DnsServer::serveUDP() {
  std::vector<uint8_t> buf(kUdpReadSize);
  for (;;) {
    base::Result<stackconn::Datagram> d = udp_->ReadFrom(buf);
    if (!d) {
      // An error during shutdown or a closed socket is the normal way out of the loop and is not
      // logged.
      if (!closing_.load() && !d.error().Is(base::ErrorKind::kClosed)) {
        base::LogError("dns udp server", {{"error", d.error()}});
      }
      return;
    }
    Decoded dec = Decode(std::span<const uint8_t>(buf.data(), d->n));
    const stackconn::UDPAddr from = d->from;
    if (!dec.req) {
      if (dec.reply) writeUDP(*dec.reply, from);
      continue;
    }
    const internal::Zone* zone = route(*dec.req);
    if (zone != nullptr) {
      // Static answers need nothing but the zone: answered here, in order.
      std::optional<std::vector<uint8_t>> out = handleStatic(*dec.req, *zone, true);
      if (out) writeUDP(*out, from);
      continue;
    }
    // A Request can only be moved, since it owns its packet. Holding it in a shared_ptr keeps the
    // lambda copyable.
    auto req = std::make_shared<internal::Request>(std::move(*dec.req));
    // Resolver queries may take long, so they leave the reading thread. When the pool does not
    // accept the job, the request is dropped without a reply. Pool replies may go out in another
    // order than the requests came; clients match them by id.
    const bool queued = pool_->TrySubmit([this, req, from]() -> base::Status {
      // Jobs still queued at shutdown return here without a query, which keeps the wait in Close
      // short.
      if (closing_.load()) return base::Ok();
      std::optional<std::vector<uint8_t>> out = handleDnsReq(*req, true);
      if (out) writeUDP(*out, from);
      return base::Ok();
    });
    if (!queued) base::LogDebug("dns: busy, request dropped", {{"src", from.String()}});
  }
}

// A failed write is only logged. Called both from the reading task and from pool workers.
void DnsServer::writeUDP(const std::vector<uint8_t>& reply, const stackconn::UDPAddr& to) {
  stackconn::WriteResult w = udp_->WriteTo(reply, to);
  if (!w.ok()) base::LogError("dns: write reply failed", {{"error", w.status.error()}});
}

void DnsServer::serveTCP() {
  for (;;) {
    base::Result<std::unique_ptr<stackconn::TCPConn>> c = tcp_->AcceptTCP();
    if (!c) {
      if (!closing_.load() && !c.error().Is(base::ErrorKind::kClosed) &&
          !c.error().Is(base::ErrorKind::kCancelled)) {
        base::LogError("dns tcp server", {{"error", c.error()}});
      }
      return;
    }
    // From here the connection is a raw pointer that its own task deletes; conns_ merely lists it
    // so that Close can reach it.
    stackconn::TCPConn* conn = c->release();
    {
      base::MutexLock lock(&mu_);
      // At the limit a new connection is closed at once instead of waiting for a free place.
      if (closed_ || conns_.size() >= options_.max_tcp_conns) {
        conn->Close();
        delete conn;
        continue;
      }
      conns_.insert(conn);
    }
    base::Go("dns tcp conn", kArea, [this, conn] {
      serveConn(conn);
      // Erasing and deleting under mu_ means Close never finds a deleted connection in the set.
      // Close cannot see the set empty and return until this lock is released.
      base::MutexLock lock(&mu_);
      conns_.erase(conn);
      delete conn;
      connsDone_.SignalAll();
    });
  }
}

namespace {

// Reads exactly `n` bytes; false at the end of the stream, a time-out or an error.
bool ReadFull(stackconn::TCPConn* c, uint8_t* p, size_t n) {
  while (n > 0) {
    base::Result<size_t> r = c->Read(reinterpret_cast<char*>(p), n);
    if (!r || *r == 0) return false;
    p += *r;
    n -= *r;
  }
  return true;
}

}  // namespace

// Serves the requests of one connection one after another, up to kTcpMaxRequests. A time-out, the
// end of the stream or a failed write ends it earlier.
void DnsServer::serveConn(stackconn::TCPConn* conn) {
  std::vector<uint8_t> msg;
  int served = 0;
  for (; served < kTcpMaxRequests && !closing_.load(); ++served) {
    const int i = served;
    // One deadline covers the length prefix and the message together: 2 seconds for the first
    // request, 8 seconds for each later one, idle time included.
    conn->SetReadDeadline(Deadline::After(i == 0 ? kTcpFirstRead : kTcpNextRead));
    uint8_t len[2];
    if (!ReadFull(conn, len, 2)) break;
    // The prefix is big-endian: 01 2c means 300 bytes. A length of 0 reads nothing, gets no reply
    // and still counts as a request.
    msg.resize(static_cast<size_t>(len[0] << 8 | len[1]));
    if (!ReadFull(conn, msg.data(), msg.size())) break;
    std::optional<std::vector<uint8_t>> out = HandleMessage(msg, false);
    // A request without a reply leaves the connection open, and the loop goes on to the next one.
    if (!out) continue;
    // Prefix and reply are joined into one buffer and passed to a single Write.
    std::string frame;
    frame.reserve(2 + out->size());
    frame += static_cast<char>(out->size() >> 8);
    frame += static_cast<char>(out->size() & 0xff);
    frame.append(reinterpret_cast<const char*>(out->data()), out->size());
    if (base::Status w = conn->Write(frame); !w) {
      base::LogError("dns: write reply failed", {{"error", w.error()}});
      break;
    }
  }
  // True only when the loop used up its count: each break skips the increment and leaves `served`
  // below the limit.
  if (served == kTcpMaxRequests) {
    // The client may have sent more requests already. Closing with them unread would reset the
    // connection and could destroy replies it has not read yet: end our direction first, then
    // read what still comes, for a short while and a bounded amount.
    if (conn->CloseWrite()) {
      // Set once for the whole drain, so a client that keeps sending cannot extend it beyond 2
      // seconds.
      conn->SetReadDeadline(Deadline::After(kTcpFirstRead));
      char sink[4096];
      for (size_t total = 0; total < 65536;) {
        base::Result<size_t> r = conn->Read(sink, sizeof sink);
        if (!r || *r == 0) break;
        total += *r;
      }
    }
  }
  conn->Close();
}

// Stops the server and waits until its tasks are done. It also works on a server made by New
// alone, which has no sockets, tasks or pool. A second call returns at once, even if the first is
// still waiting.
void DnsServer::Close() {
  {
    base::MutexLock lock(&mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Set before the sockets are closed, so that the loops take the errors that follow for a
  // shutdown and do not log them.
  closing_.store(true);
  // Closing the sockets ends the blocked ReadFrom and AcceptTCP calls; without that, the joins
  // below would not return.
  if (udp_) udp_->Close();
  if (tcp_) tcp_->Close();
  if (udpTask_.joinable()) udpTask_.Join();
  if (tcpTask_.joinable()) tcpTask_.Join();
  // Comes after the UDP task has ended, because that task is the one that submits jobs.
  if (pool_) pool_->StopAndWait();
  base::MutexLock lock(&mu_);
  // The accept task is gone, so the set can only shrink. Closing a connection makes its pending
  // read fail; its task then removes it and signals, and Wait gives up mu_ meanwhile so that the
  // task can do so.
  for (stackconn::TCPConn* c : conns_) c->Close();
  while (!conns_.empty()) connsDone_.Wait(&mu_);
}

}  // namespace vodu::vnet::services::dnssrv
