/*
 * Sends a name and record type to the configured name servers through ldns and turns the reply, or
 * its absence, into plain C++ values. QueryRecursive gives FollowCnames a callback to queryOne,
 * which takes a slot under mu_, runs query with the lock released and gives the slot back. Within
 * query, each ldns object is held by a unique_ptr with one of the small deleters, and results are
 * copied out before these run. Concurrent callers therefore share only the constant options and
 * the slot count.
 */
#include "vodu/vnet/services/dns/dnssd/dnssd.h"

// ldns defines bool, true and false as macros unless <stdbool.h> came first.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on
#include <sys/time.h>

#include <memory>
#include <string>
#include <utility>

#include "base/log.h"

namespace vodu::vnet::services::dnssd {
namespace {

struct CodeError {
  int32_t code;
  const base::ErrorTag* tag;
};

// Codes need not be contiguous: there is no entry for -65546, so MapError reports it through its
// fallback.
constexpr CodeError kCodes[] = {
    {-65537, &ErrUnknown},
    {-65538, &ErrNoSuchName},
    {-65539, &ErrNoMemory},
    {-65540, &ErrBadParam},
    {-65541, &ErrBadReference},
    {-65542, &ErrBadState},
    {-65543, &ErrBadFlags},
    {-65544, &ErrUnsupported},
    {-65545, &ErrNotInitialized},
    {-65547, &ErrAlreadyRegistered},
    {-65548, &ErrNameConflict},
    {-65549, &ErrInvalid},
    {-65550, &ErrFirewall},
    {-65551, &ErrIncompatible},
    {-65552, &ErrBadInterfaceIndex},
    {-65553, &ErrRefused},
    {-65554, &ErrNoSuchRecord},
    {-65555, &ErrNoAuth},
    {-65556, &ErrNoSuchKey},
    {-65557, &ErrNATTraversal},
    {-65558, &ErrDoubleNAT},
    {-65559, &ErrBadTime},
    {-65560, &ErrBadSig},
    {-65561, &ErrBadKey},
    {-65562, &ErrTransient},
    {-65563, &ErrServiceNotRunning},
    {-65564, &ErrNATPortMappingUnsupported},
    {-65565, &ErrNATPortMappingDisabled},
    {-65566, &ErrNoRouter},
    {-65567, &ErrPollingMode},
    {-65568, &ErrTimeout},
    {-65569, &ErrDefunctConnection},
    {-65570, &ErrPolicyDenied},
    {-65571, &ErrNotPermitted},
};

struct ResolverFree {
  void operator()(ldns_resolver* r) const { ldns_resolver_deep_free(r); }
};
struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
// The deep variant also releases the data the rdf points to, not just the struct.
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct BufferFree {
  void operator()(ldns_buffer* b) const { ldns_buffer_free(b); }
};

// ldns_rdf2str returns a malloc'ed string that the caller must free. A failed conversion becomes
// an empty string.
std::string RdfToString(const ldns_rdf* rdf) {
  char* s = ldns_rdf2str(rdf);
  if (s == nullptr) return "";
  std::string out(s);
  free(s);
  return out;
}

}  // namespace

// For example, -65538 gives ErrNoSuchName, while -65546 gives ErrUnknown with the text "unknown
// error: -65546".
std::optional<base::Error> MapError(int32_t code) {
  if (code == 0) return std::nullopt;
  for (const CodeError& c : kCodes) {
    if (c.code == code) return base::Error(*c.tag);
  }
  return base::Error(ErrUnknown, "unknown error: " + std::to_string(code));
}

std::optional<std::string> DecodeCnameTarget(const std::vector<uint8_t>& data) {
  ldns_rdf* raw = nullptr;
  size_t pos = 0;
  if (ldns_wire2dname(&raw, data.data(), data.size(), &pos) != LDNS_STATUS_OK) {
    return std::nullopt;
  }
  std::unique_ptr<ldns_rdf, RdfFree> rdf(raw);
  // The name must fill the data exactly: the bytes 1, 'a', 0 leave pos at 3 and decode to "a.",
  // but a fourth byte gives nullopt.
  if (pos != data.size()) return std::nullopt;
  return RdfToString(rdf.get());
}

Resolver::Resolver(ResolverOptions options) : options_(std::move(options)) {}

// A slot is held for one pass, not for the whole chain, so a long chain lets other callers in
// between its passes.
QueryResult Resolver::QueryRecursive(const std::string& name, uint16_t type) {
  return FollowCnames(name, type,
                      [this](const std::string& n, uint16_t t) { return queryOne(n, t); });
}

QueryResult Resolver::queryOne(const std::string& name, uint16_t type) {
  {
    base::MutexLock lock(&mu_);
    while (running_ >= options_.max_concurrent) slot_free_.Wait(&mu_);
    // Counted under the same lock as the check above, so two threads cannot both claim the last
    // slot.
    running_++;
  }
  QueryResult r = query(name, type);
  {
    base::MutexLock lock(&mu_);
    running_--;
  }
  // One slot became free, so waking one waiter is enough; it rechecks the count in its loop.
  slot_free_.Signal();
  return r;
}

QueryResult Resolver::query(const std::string& name, uint16_t type) {
  ldns_resolver* raw_res = nullptr;
  if (ldns_resolver_new_frm_file(&raw_res, options_.resolv_conf.c_str()) != LDNS_STATUS_OK) {
    return {{},
            base::Error(ErrServiceNotRunning,
                        "service not running: cannot read " + options_.resolv_conf)};
  }
  std::unique_ptr<ldns_resolver, ResolverFree> res(raw_res);
  // Caught before sending, because a failed send is reported as ErrTimeout further down.
  if (ldns_resolver_nameserver_count(res.get()) == 0) {
    return {{},
            base::Error(ErrServiceNotRunning,
                        "service not running: no name server in " + options_.resolv_conf)};
  }
  // The name is asked as given: no search list, no default domain.
  ldns_resolver_set_dnsrch(res.get(), false);
  ldns_resolver_set_defnames(res.get(), false);
  ldns_resolver_set_recursive(res.get(), true);
  ldns_resolver_set_fallback(res.get(), true);  // a truncated answer is asked again over TCP
  ldns_resolver_set_retry(res.get(), static_cast<uint8_t>(options_.attempts));
  ldns_resolver_set_retrans(res.get(), 0);
  timeval tv{};
  tv.tv_sec = options_.timeout.count() / 1000;
  // The remainder in microseconds: 2300 ms gives 2 s and 300000 us.
  tv.tv_usec = (options_.timeout.count() % 1000) * 1000;
  ldns_resolver_set_timeout(res.get(), tv);

  std::string fqdn = name;
  if (fqdn.empty() || fqdn.back() != '.') fqdn += '.';
  std::unique_ptr<ldns_rdf, RdfFree> qname(ldns_dname_new_frm_str(fqdn.c_str()));
  if (!qname) return {{}, base::Error(ErrBadParam, "bad param: invalid name " + fqdn)};

  ldns_pkt* raw_pkt = nullptr;
  ldns_status st = ldns_resolver_send(&raw_pkt, res.get(), qname.get(),
                                      static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD);
  std::unique_ptr<ldns_pkt, PktFree> pkt(raw_pkt);
  if (st != LDNS_STATUS_OK || !pkt) {
    // Every server and attempt went without a usable answer.
    return {{}, base::Error(ErrTimeout)};
  }

  QueryResult out;
  ldns_rr_list* answer = ldns_pkt_answer(pkt.get());
  std::unique_ptr<ldns_buffer, BufferFree> buf(ldns_buffer_new(512));
  for (size_t i = 0; answer != nullptr && i < ldns_rr_list_rr_count(answer); ++i) {
    const ldns_rr* rr = ldns_rr_list_rr(answer, i);
    const uint16_t rtype = ldns_rr_get_type(rr);
    if (ldns_rr_get_class(rr) != LDNS_RR_CLASS_IN) continue;
    // CNAME records are kept for other types too, since FollowCnames finds the next name in them.
    if (rtype != type && rtype != kTypeCNAME) continue;
    // The buffer is reused; resetting its position makes the position after writing equal this
    // record's data length.
    ldns_buffer_clear(buf.get());
    if (ldns_rr_rdata2buffer_wire(buf.get(), rr) != LDNS_STATUS_OK) continue;
    const uint8_t* begin = ldns_buffer_begin(buf.get());
    QueryAnswer a;
    a.Name = RdfToString(ldns_rr_owner(rr));
    a.Type = rtype;
    a.Class = LDNS_RR_CLASS_IN;
    a.Data.assign(begin, begin + ldns_buffer_position(buf.get()));
    a.TTL = ldns_rr_ttl(rr);
    out.answers.push_back(std::move(a));
  }
  // The rcode is judged after the records are collected, so an NXDOMAIN result still carries the
  // CNAME records that came with it.
  switch (ldns_pkt_get_rcode(pkt.get())) {
    case LDNS_RCODE_NOERROR:
      // Emptiness is tested after filtering: a reply holding only records of other types counts as
      // having none.
      if (out.answers.empty()) out.err = base::Error(ErrNoSuchRecord);
      break;
    case LDNS_RCODE_NXDOMAIN:
      out.err = base::Error(ErrNoSuchName);
      break;
    case LDNS_RCODE_REFUSED:
      out.err = base::Error(ErrRefused);
      break;
    default:  // SERVFAIL, FORMERR, NOTIMP and the rest: the server could not answer
      out.err = base::Error(ErrUnknown);
      break;
  }
  return out;
}

}  // namespace vodu::vnet::services::dnssd
