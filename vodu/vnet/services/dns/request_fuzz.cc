// Feeds arbitrary request messages to the DNS server's message path: the header rules, the
// decoder, the zone router, the static and forwarding handlers and the reply sizing. The host's
// resolver is scripted from the input too, so that arbitrary record data reaches the record
// builder. Input: one byte of flags (bit 0: UDP; bit 1: the resolver fails), one byte N, N bytes
// of record data, then the message. Whatever the bytes, a reply decodes, repeats the request's
// id and fits the transport.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/log.h"
#include "vodu/vnet/services/dns/dns.h"

// ldns defines bool, true and false as macros unless <stdbool.h> came first.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

namespace {

using namespace vodu::vnet::services;

std::vector<uint8_t> g_data;
bool g_fail = false;

dnssrv::DnsServer* Server() {
  static dnssrv::DnsServer* s = [] {
    base::DefaultLogger().SetLevel(base::LogLevel::kPanic);
    dnssrv::DnsOptions o;
    o.query = [](const std::string& name, uint16_t type) {
      if (g_fail) return dnssd::QueryResult{{}, base::Error(dnssd::ErrNoSuchName)};
      dnssd::QueryResult r;
      r.answers.push_back({name, type, 1, g_data, 60});
      r.answers.push_back({name, 5, 1, g_data, 60});
      return r;
    };
    o.host_online = [] { return true; };
    o.reverse_cache_size = 8;
    return dnssrv::DnsServer::New(dnssrv::staticDnsHosts(), dnssrv::reverseDnsHosts(), std::move(o))
        ->release();
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool udp = (data[0] & 1) != 0;
  g_fail = (data[0] & 2) != 0;
  const size_t n = std::min<size_t>(data[1], size - 2);
  g_data.assign(data + 2, data + 2 + n);
  std::span<const uint8_t> msg(data + 2 + n, size - 2 - n);
  if (udp && msg.size() > 512) msg = msg.first(512);  // what one UDP read takes
  std::optional<std::vector<uint8_t>> out = Server()->HandleMessage(msg, udp);
  if (!out) return 0;
  if (msg.size() < 12 || out->size() < 12) __builtin_trap();
  if ((*out)[0] != msg[0] || (*out)[1] != msg[1]) __builtin_trap();
  if (((*out)[2] & 0x80) == 0) __builtin_trap();
  if (out->size() > 65535) __builtin_trap();
  ldns_pkt* p = nullptr;
  if (ldns_wire2pkt(&p, out->data(), out->size()) != LDNS_STATUS_OK) __builtin_trap();
  if (udp) {
    size_t limit = ldns_pkt_edns(p) ? ldns_pkt_edns_udp_size(p) : 512;
    if (limit < 512) limit = 512;
    if (out->size() > limit) __builtin_trap();
  }
  ldns_pkt_free(p);
  return 0;
}
