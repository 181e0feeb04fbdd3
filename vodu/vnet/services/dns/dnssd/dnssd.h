// File: vodu/vnet/services/dns/dnssd/dnssd.h
//
// The host's own name resolution, as the DNS server asks it for every name it does not serve
// itself: one blocking query for a name and record type (`queryOne`), and `QueryRecursive`, which
// repeats the query along a chain of CNAME records. The queries go to the name servers of the
// system's resolver configuration (a resolv.conf file) through ldns's resolver, which keeps the
// rcode of each answer, so that a missing name, a name without the record, a refusal, a server
// failure and silence stay apart.
//
//   dnssd::Resolver r({.resolv_conf = "/etc/resolv.conf"});
//   dnssd::QueryResult q = r.QueryRecursive("www.example.", 1 /* A */);
//   if (q.err && q.err->Is(dnssd::ErrNoSuchName)) ...
//   for (const dnssd::QueryAnswer& a : q.answers) ...   // CNAMEs of the chain, then the A records
//
// Contract:
// - The outcome of one query, by the answer the name server gave: NXDOMAIN is `ErrNoSuchName`
//   (with the CNAME records that led there, if any); NOERROR without a record of the asked type
//   or a CNAME is `ErrNoSuchRecord`; no answer within the time limit (every server and every
//   attempt) is `ErrTimeout`; REFUSED is `ErrRefused`; SERVFAIL and every other rcode is
//   `ErrUnknown`. A resolver configuration that cannot be read or names no server is
//   `ErrServiceNotRunning`.
// - Answers are the answer section's records of class IN whose type is the asked type or CNAME,
//   in the server's order, each with its owner name fully qualified (lower case as sent), its
//   TTL and its data in uncompressed DNS wire format.
// - `QueryRecursive` follows at most `kMaxCnamePasses` passes; a chain still unresolved then
//   (a loop of CNAME records) ends with the answers so far and `ErrCnameLoop`, which the DNS
//   server answers with SERVFAIL.
// - Errors are compared by identity (`err->Is(ErrNoSuchName)`); `MapError` turns a numeric
//   platform code into the same values, "unknown error: <code>" for a code outside the table.
// - The configuration file is read again for every query, so a changed resolv.conf applies to
//   the next query, as the host's own resolver follows network changes.
//
// Thread safety: a `Resolver` may be used by any number of threads at once; at most
// `max_concurrent` queries run at the same time, further callers wait for a free slot.
#ifndef TAMS_VODU_VNET_SERVICES_DNS_DNSSD_DNSSD_H_
#define TAMS_VODU_VNET_SERVICES_DNS_DNSSD_DNSSD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace vodu::vnet::services::dnssd {

// One record of an answer.
struct QueryAnswer {
  std::string Name;  // owner name, fully qualified (trailing dot)
  uint16_t Type = 0;
  uint16_t Class = 0;
  std::vector<uint8_t> Data;  // record data, DNS wire format, names uncompressed
  uint32_t TTL = 0;           // seconds

  bool Equal(const QueryAnswer& o) const { return *this == o; }
  friend bool operator==(const QueryAnswer&, const QueryAnswer&) = default;
};

// The answers of a query and how it ended; answers may come with an error (a chain of CNAME
// records ending in a name that does not exist).
struct QueryResult {
  std::vector<QueryAnswer> answers;
  std::optional<base::Error> err;
};

// The error values, one per platform error code (the codes are those of the host's service
// discovery interface, kept so that every caller speaks one set of outcomes).
inline constexpr base::ErrorTag ErrUnknown{"unknown error"};
inline constexpr base::ErrorTag ErrNoSuchName{"no such name", base::ErrorKind::kNotFound};
inline constexpr base::ErrorTag ErrNoMemory{"no memory"};
inline constexpr base::ErrorTag ErrBadParam{"bad param", base::ErrorKind::kInvalidArgument};
inline constexpr base::ErrorTag ErrBadReference{"bad reference"};
inline constexpr base::ErrorTag ErrBadState{"bad state"};
inline constexpr base::ErrorTag ErrBadFlags{"bad flags"};
inline constexpr base::ErrorTag ErrUnsupported{"unsupported"};
inline constexpr base::ErrorTag ErrNotInitialized{"not initialized"};
inline constexpr base::ErrorTag ErrAlreadyRegistered{"already registered"};
inline constexpr base::ErrorTag ErrNameConflict{"name conflict"};
inline constexpr base::ErrorTag ErrInvalid{"invalid"};
inline constexpr base::ErrorTag ErrFirewall{"firewall"};
inline constexpr base::ErrorTag ErrIncompatible{"incompatible"};
inline constexpr base::ErrorTag ErrBadInterfaceIndex{"bad interface index"};
inline constexpr base::ErrorTag ErrRefused{"refused", base::ErrorKind::kPermissionDenied};
inline constexpr base::ErrorTag ErrNoSuchRecord{"no such record", base::ErrorKind::kNotFound};
inline constexpr base::ErrorTag ErrNoAuth{"no auth"};
inline constexpr base::ErrorTag ErrNoSuchKey{"no such key"};
inline constexpr base::ErrorTag ErrNATTraversal{"NAT traversal"};
inline constexpr base::ErrorTag ErrDoubleNAT{"double NAT"};
inline constexpr base::ErrorTag ErrBadTime{"bad time"};
inline constexpr base::ErrorTag ErrBadSig{"bad sig"};
inline constexpr base::ErrorTag ErrBadKey{"bad key"};
inline constexpr base::ErrorTag ErrTransient{"transient"};
inline constexpr base::ErrorTag ErrServiceNotRunning{"service not running",
                                                     base::ErrorKind::kUnavailable};
inline constexpr base::ErrorTag ErrNATPortMappingUnsupported{"NAT port mapping unsupported"};
inline constexpr base::ErrorTag ErrNATPortMappingDisabled{"NAT port mapping disabled"};
inline constexpr base::ErrorTag ErrNoRouter{"no router"};
inline constexpr base::ErrorTag ErrPollingMode{"polling mode"};
inline constexpr base::ErrorTag ErrTimeout{"timeout", base::ErrorKind::kTimeout};
inline constexpr base::ErrorTag ErrDefunctConnection{"defunct connection"};
inline constexpr base::ErrorTag ErrPolicyDenied{"policy denied"};
inline constexpr base::ErrorTag ErrNotPermitted{"not permitted"};
// A chain of CNAME records longer than kMaxCnamePasses (a loop).
inline constexpr base::ErrorTag ErrCnameLoop{"CNAME chain too long"};

// The error of platform code `code`; nullopt for 0 (success).
std::optional<base::Error> MapError(int32_t code);

// The most passes QueryRecursive makes along a chain of CNAME records.
inline constexpr int kMaxCnamePasses = 16;

struct ResolverOptions {
  std::string resolv_conf = "/etc/resolv.conf";
  // Per attempt and server; the resolver tries each server `attempts` times.
  std::chrono::milliseconds timeout{2000};
  int attempts = 2;
  size_t max_concurrent = 64;
};

class Resolver {
 public:
  explicit Resolver(ResolverOptions options = {});
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Asks for `name` (fully qualified or not; a trailing dot is added) and `type`, following
  // CNAME records as the file comment says. Blocks until the answer or the time limit.
  QueryResult QueryRecursive(const std::string& name, uint16_t type) TAMS_LOCKS_EXCLUDED(mu_);
  // One query, without following CNAME records.
  QueryResult queryOne(const std::string& name, uint16_t type) TAMS_LOCKS_EXCLUDED(mu_);

 private:
  QueryResult query(const std::string& name, uint16_t type);

  const ResolverOptions options_;
  base::Mutex mu_;
  base::CondVar slot_free_;
  size_t running_ TAMS_GUARDED_BY(mu_) = 0;
};

// `QueryRecursive` over any one-query function: the CNAME walk itself, for the resolver above and
// for tests that script the answers of each pass.
template <class QueryOne>
QueryResult FollowCnames(const std::string& name, uint16_t type, QueryOne&& one);

// The target of a CNAME record's data; nullopt when the data is no valid domain name.
std::optional<std::string> DecodeCnameTarget(const std::vector<uint8_t>& data);

inline constexpr uint16_t kTypeCNAME = 5;

template <class QueryOne>
QueryResult FollowCnames(const std::string& name, uint16_t type, QueryOne&& one) {
  QueryResult all;
  std::string current = name;
  for (int pass = 0; pass < kMaxCnamePasses; ++pass) {
    QueryResult r = one(current, type);
    const size_t first = all.answers.size();
    for (QueryAnswer& a : r.answers) all.answers.push_back(std::move(a));
    if (r.err) {
      all.err = std::move(r.err);
      return all;
    }
    if (all.answers.size() == first || type == kTypeCNAME) return all;
    for (size_t i = first; i < all.answers.size(); ++i) {
      const QueryAnswer& a = all.answers[i];
      if (a.Type != kTypeCNAME) return all;
      std::optional<std::string> target = DecodeCnameTarget(a.Data);
      if (!target) {
        return {{}, base::Error(ErrUnknown, "decode CNAME record of " + a.Name)};
      }
      current = std::move(*target);
    }
  }
  all.err = base::Error(ErrCnameLoop);
  return all;
}

}  // namespace vodu::vnet::services::dnssd

#endif  // TAMS_VODU_VNET_SERVICES_DNS_DNSSD_DNSSD_H_
