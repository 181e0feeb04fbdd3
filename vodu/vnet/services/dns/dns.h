// File: vodu/vnet/services/dns/dns.h
//
// The guest's DNS server: `ListenDNS` listens on the services address, port 53, over UDP and
// TCP inside the user-mode stack, answers the internal names from a static zone and asks the
// host's resolver (dnssd) for every other name. `DnsServer` remembers, for each address it
// handed out in an A or AAAA answer, the name that was asked for (`ReverseNameForAddr`), so that
// the proxy rules can match a destination address against host-name rules.
//
//   TAMS_ASSIGN_OR_RETURN(std::unique_ptr<DnsServer> dns,
//                         ListenDNS(stack, staticDnsHosts(), reverseDnsHosts(),
//                                   pellitonaddr::ServicesIP4()));
//   std::string name = dns->ReverseNameForAddr(dst);   // "www.example.com" or ""
//   dns->Close();                                       // at shutdown
//
// Contract:
// - `ListenDNS` binds both endpoints, builds the static zone and starts the two serve loops; the
//   first failure is returned and nothing runs then. A serve loop that ends with an error other
//   than the endpoint's close logs it and is not restarted.
// - Requests: a datagram shorter than 12 bytes, a response, or (over UDP) more than 512 bytes of
//   which only the first 512 are read and then fail to decode, get what the header rules give:
//   no reply for the first two; NOTIMP for opcodes other than QUERY and NOTIFY; FORMERR for a
//   question count other than 1, more than 1 answer or authority record, more than 2
//   additional records, or a message that does not decode.
// - A question for a static name, or for any name below one, is answered with that name's
//   records of the asked type (NOERROR with none when it has none), in any letter case and
//   class. Every other question of class IN goes to the resolver; its outcome becomes an answer
//   or an rcode (NXDOMAIN, REFUSED, SERVFAIL, ...), or no reply at all for a resolver time-out,
//   an unusable resolver, and a not-found result while the host has no default route (so that
//   the guest sees a time-out rather than a wrong negative answer). A name that exists without
//   a record of the asked type is NODATA (NOERROR, no answer), never NXDOMAIN; a chain of CNAME
//   records that does not end (a loop) is SERVFAIL.
// - Replies larger than the limit (the request's EDNS0 size over UDP, at least 512; 512 without
//   EDNS0; 65535 over TCP) keep the longest leading run of records that fits and carry TC.
// - Bounds: forwarded UDP requests run on a fixed pool of workers with a bounded queue (a request
//   that finds the queue full is dropped, the client asks again); at most `max_tcp_conns` TCP
//   connections are served at once (more are closed at once), each for at most 128 requests,
//   the first within 2 s and each further one within 8 s.
//
// Thread safety: `ReverseNameForAddr` and `HandleMessage` may be called from any thread.
// `Close` stops the loops and waits for the tasks; the destructor calls it.
#ifndef TAMS_VODU_VNET_SERVICES_DNS_DNS_H_
#define TAMS_VODU_VNET_SERVICES_DNS_DNS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/lru.h"
#include "base/mutex.h"
#include "base/task.h"
#include "base/thread_annotations.h"
#include "base/workerpool.h"
#include "pkg/tcpip/address.h"
#include "pkg/tcpip/stack/stack.h"
#include "vodu/vnet/services/dns/dnssd/dnssd.h"
#include "vodu/vnet/services/dns/hosts.h"

namespace vodu::vnet::stackconn {
struct SocketAddr;
class UDPConn;
class TCPListener;
class TCPConn;
}  // namespace vodu::vnet::stackconn

namespace vodu::vnet::services::dnssrv {

// How many addresses the reverse-name memory holds. Ordinary browsing resolves thousands of
// addresses; a smaller memory would let name-based proxy exceptions stop matching.
inline constexpr size_t ipToNameLruSize = 4096;

struct DnsOptions {
  // The host's resolver. Null: a dnssd::Resolver over `resolv_conf`.
  std::function<dnssd::QueryResult(const std::string& name, uint16_t type)> query;
  std::string resolv_conf = "/etc/resolv.conf";
  // Whether the host has a network (a default route of either family). Null: the host's own
  // default-route probes.
  std::function<bool()> host_online;
  size_t reverse_cache_size = ipToNameLruSize;
  size_t udp_workers = 32;
  size_t udp_queue = 256;
  size_t max_tcp_conns = 64;
};

namespace internal {
struct Zone;
struct Request;
}  // namespace internal

class DnsServer {
 public:
  // The server without endpoints: the static zone and the handlers. ListenDNS uses it; so do
  // tests and the request fuzzer, which hand messages to HandleMessage.
  static base::Result<std::unique_ptr<DnsServer>> New(const StaticHostTable& static_hosts,
                                                      const ReverseHostTable& reverse_hosts,
                                                      DnsOptions options = {});
  ~DnsServer();
  DnsServer(const DnsServer&) = delete;
  DnsServer& operator=(const DnsServer&) = delete;

  // The name whose answer last carried `addr` (4 or 16 bytes), without its trailing dot; "" when
  // none. Counts as a use of the entry.
  std::string ReverseNameForAddr(const pkg::tcpip::Address& addr);

  // Answers one request message as the transport `isUdp` says; nullopt: no reply goes out.
  // Blocks while a forwarded question is asked.
  std::optional<std::vector<uint8_t>> HandleMessage(std::span<const uint8_t> msg, bool isUdp);

  // Stops the serve loops (closing both endpoints and every open connection) and waits for
  // their tasks. Idempotent.
  void Close() TAMS_LOCKS_EXCLUDED(mu_);

 private:
  friend base::Result<std::unique_ptr<DnsServer>> ListenDNS(pkg::tcpip::stack::Stack*,
                                                            const StaticHostTable&,
                                                            const ReverseHostTable&,
                                                            const pkg::tcpip::Address&, DnsOptions);
  explicit DnsServer(DnsOptions options);

  // The zone a question goes to: a static zone, or null for the forwarding handler.
  const internal::Zone* route(const internal::Request& req) const;
  std::optional<std::vector<uint8_t>> handle(const internal::Request& req,
                                             const internal::Zone* zone, bool isUdp);
  std::optional<std::vector<uint8_t>> handleStatic(const internal::Request& req,
                                                   const internal::Zone& zone, bool isUdp);
  std::optional<std::vector<uint8_t>> handleDnsReq(const internal::Request& req, bool isUdp);

  void serveUDP();
  void writeUDP(const std::vector<uint8_t>& reply, const stackconn::SocketAddr& to);
  void serveTCP();
  void serveConn(stackconn::TCPConn* conn);

  DnsOptions options_;
  std::unique_ptr<dnssd::Resolver> resolver_;
  // staticRrs: zone name (lower case, trailing dot) to its records; read-only after New.
  std::unordered_map<std::string, std::unique_ptr<internal::Zone>> staticRrs_;
  base::LruCache<pkg::tcpip::Address, std::string> ipToName_;

  std::unique_ptr<stackconn::UDPConn> udp_;
  std::unique_ptr<stackconn::TCPListener> tcp_;
  std::unique_ptr<base::WorkerPool> pool_;
  base::Task udpTask_;
  base::Task tcpTask_;
  std::atomic<bool> closing_{false};

  base::Mutex mu_;
  base::CondVar connsDone_;
  std::set<stackconn::TCPConn*> conns_ TAMS_GUARDED_BY(mu_);
  bool closed_ TAMS_GUARDED_BY(mu_) = false;
};

// Binds UDP and TCP port 53 of `address` (IPv4) in the stack, builds the static zone from the
// two tables and starts serving. Errors: the endpoint's bind or listen error, a zone line that
// does not parse, "invalid IP: <text>" for a reverse-table address.
base::Result<std::unique_ptr<DnsServer>> ListenDNS(pkg::tcpip::stack::Stack* stack,
                                                   const StaticHostTable& static_hosts,
                                                   const ReverseHostTable& reverse_hosts,
                                                   const pkg::tcpip::Address& address,
                                                   DnsOptions options = {});

// The reverse-lookup name of a textual address: "2.248.19.198.in-addr.arpa" for IPv4 (also in
// IPv4-mapped form), 32 nibbles and "ip6.arpa" otherwise; nullopt when the text is no address.
std::optional<std::string> ReverseName(const std::string& address);

}  // namespace vodu::vnet::services::dnssrv

#endif  // TAMS_VODU_VNET_SERVICES_DNS_DNS_H_
