#include "pkg/tcpip/header/ndp.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace pkg::tcpip::header {
namespace {

NDPError Err(NDPErrorCause cause, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
NDPError Err(NDPErrorCause cause, const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  const char* tail = cause == NDPErrorCause::kMalformedHeader ? "NDP option has a malformed header"
                     : cause == NDPErrorCause::kMalformedBody ? "NDP option has a malformed body"
                                                              : "unexpected EOF";
  return {cause, std::string(buf) + ": " + tail};
}

bool IsV6Unicast(const Address& a) { return !a.Unspecified() && a.AsSlice()[0] != 0xff; }

NDPError CheckRouteInformation(std::span<const uint8_t> body) {
  const size_t b = body.size();
  if (b < 6) {
    return Err(NDPErrorCause::kMalformedBody,
               "header.NDPRouteInformation too small, got = %zu bytes", b);
  }
  const int p = body[0];
  if (p > 128) return Err(NDPErrorCause::kMalformedBody, "got prefix length = %d, want <= 128", p);
  const int l = static_cast<int>((b + 2) / 8);
  if (p == 0 && (l < 1 || l > 3)) {
    return Err(NDPErrorCause::kMalformedBody,
               "Length field must be 1, 2, or 3 when Prefix Length is zero (got = %d)", l);
  }
  if (p >= 1 && p <= 64 && l != 2 && l != 3) {
    return Err(NDPErrorCause::kMalformedBody,
               "Length field must be 2 or 3 when Prefix Length (%d) is between 0 and 64 (got = %d)",
               p, l);
  }
  if (p > 64 && l != 3) {
    return Err(NDPErrorCause::kMalformedBody,
               "Length field must be 3 when Prefix Length (%d) is > 64 (got = %d)", p, l);
  }
  return {};
}

}  // namespace

std::string NDPOptionIdentifierString(uint8_t id) {
  switch (id) {
    case 1:
      return "ndpSourceLinkLayerAddressOptionType";
    case 2:
      return "ndpTargetLinkLayerAddressOptionType";
    case 3:
      return "ndpPrefixInformationType";
    case 14:
      return "ndpNonceOptionType";
    case 25:
      return "ndpRecursiveDNSServerOptionType";
    case 31:
      return "ndpDNSSearchListOptionType";
  }
  return "ndpOptionIdentifier(" + std::to_string(id) + ")";
}

std::string NDPRoutePreferenceString(uint8_t p) {
  switch (p) {
    case 0:
      return "MediumRoutePreference";
    case 1:
      return "HighRoutePreference";
    case 2:
      return "ReservedRoutePreference";
    case 3:
      return "LowRoutePreference";
  }
  return "NDPRoutePreference(" + std::to_string(p) + ")";
}

LinkAddress NDPOption::EthernetAddress() const {
  if (body.size() < 6) return LinkAddress();
  return LinkAddress(std::span<const uint8_t>(body.first(6)));
}

Address NDPOption::Prefix() const {
  Bytes b(body);
  return b.Fits(14, 16) ? AddrFrom16Slice(b.Sub(14, 16)) : AddrFrom16({});
}

Address NDPOption::RoutePrefix() const {
  std::array<uint8_t, 16> a{};
  auto p = Bytes(body).From(6);
  if (!p.empty()) std::memcpy(a.data(), p.data(), std::min<size_t>(16, p.size()));
  return AddrFrom16(a);
}

std::vector<Address> NDPOption::Addresses(NDPError* err) const {
  std::vector<Address> out;
  NDPError e;
  const size_t b = body.size();
  if (b < 22) {
    e = Err(NDPErrorCause::kUnexpectedEnd,
            "got %zu bytes for NDP Recursive DNS Server option's body, expected at least 22 bytes",
            b);
  } else if ((b - 6) % 16 != 0) {
    e = Err(NDPErrorCause::kMalformedBody,
            "NDP Recursive DNS Server option's body ends in the middle of an IPv6 address "
            "(addresses body size = %zu bytes)",
            b - 6);
  } else {
    for (size_t i = 0, off = 6; off + 16 <= b; i++, off += 16) {
      Address a = AddrFrom16Slice(body.subspan(off, 16));
      if (!IsV6Unicast(a)) {
        e = Err(NDPErrorCause::kMalformedBody,
                "%zu-th address (%s) in NDP Recursive DNS Server option is not a valid unicast "
                "IPv6 address",
                i, a.String().c_str());
        break;
      }
      out.push_back(a);
    }
  }
  if (err) *err = std::move(e);
  return out;
}

std::vector<std::string> NDPOption::DomainNames(NDPError* err) const {
  std::vector<std::string> out;
  NDPError e;
  auto fail = [&](NDPError x) {
    e = std::move(x);
    if (err) *err = e;
    return out;
  };
  if (body.size() < 14) {
    return fail(Err(NDPErrorCause::kUnexpectedEnd,
                    "got %zu bytes for NDP DNS Search List  option's body, expected at least 14 "
                    "bytes",
                    body.size()));
  }
  size_t i = 6;
  while (i < body.size()) {
    std::string name;
    for (;;) {
      if (i >= body.size()) {
        return fail(Err(NDPErrorCause::kUnexpectedEnd,
                        "unexpected exhausted buffer while parsing a new label for a domain from "
                        "NDP Search List option"));
      }
      const size_t len = body[i++];
      if (len == 0) break;
      if (len > 63) {
        return fail(Err(NDPErrorCause::kMalformedBody,
                        "label length of %zu bytes is greater than the max label length of 63 "
                        "bytes for an NDP Search List option",
                        len));
      }
      if (255 - name.size() < len + 1) {
        return fail(Err(NDPErrorCause::kMalformedBody,
                        "label would make an NDP Search List option's domain name longer than the "
                        "max domain name length of 255 bytes"));
      }
      for (size_t j = 0; j < len; j++) {
        if (i >= body.size()) {
          return fail(Err(NDPErrorCause::kUnexpectedEnd,
                          "read %zu out of %zu bytes for a domain name's label from NDP Search "
                          "List option",
                          j, len));
        }
        uint8_t c = body[i++];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
          if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
        } else if (j == 0) {
          return fail(Err(NDPErrorCause::kMalformedBody,
                          "first character of a domain name's label in an NDP Search List option "
                          "must be a letter, got character code = %d",
                          c));
        } else if (c == '-' && j == len - 1) {
          return fail(Err(NDPErrorCause::kMalformedBody,
                          "last character of a domain name's label in an NDP Search List option "
                          "must not be a hyphen (-)"));
        } else if (c != '-' && !(c >= '0' && c <= '9')) {
          return fail(Err(NDPErrorCause::kMalformedBody,
                          "domain name's label in an NDP Search List option may only contain "
                          "letters, digits and hyphens, got character code = %d",
                          c));
        }
        name.push_back(static_cast<char>(c));
      }
      name.push_back('.');
    }
    if (!name.empty()) {
      name.pop_back();
      out.push_back(std::move(name));
    }
  }
  if (err) *err = {};
  return out;
}

NDPOptionNext NDPOptionIterator::Next() {
  for (;;) {
    NDPOptionNext r;
    if (rest_.empty()) {
      r.done = true;
      return r;
    }
    const uint8_t type = rest_[0];
    const std::string name = NDPOptionIdentifierString(type);
    if (rest_.size() < 2) {
      rest_ = {};
      r.error = Err(NDPErrorCause::kUnexpectedEnd,
                    "unexpectedly exhausted buffer when reading the option's Length field for %s",
                    name.c_str());
      return r;
    }
    const size_t len = rest_[1];
    if (len == 0) {
      rest_ = {};
      r.error =
          Err(NDPErrorCause::kMalformedHeader, "zero valued Length field for %s", name.c_str());
      return r;
    }
    const size_t body_len = len * 8 - 2;
    if (rest_.size() - 2 < body_len) {
      rest_ = {};
      r.error =
          Err(NDPErrorCause::kUnexpectedEnd,
              "unexpectedly exhausted buffer when reading the option's Body for %s", name.c_str());
      return r;
    }
    std::span<uint8_t> body = rest_.subspan(2, body_len);
    rest_ = rest_.subspan(2 + body_len);
    r.option = {type, body};
    switch (type) {
      case ndpSourceLinkLayerAddressOptionType:
      case ndpTargetLinkLayerAddressOptionType:
      case ndpNonceOptionType:
        return r;
      case ndpPrefixInformationType:
        if (len != 4) {
          r.error = Err(NDPErrorCause::kMalformedBody,
                        "got %zu bytes for NDP Prefix Information option's body, expected 30 "
                        "bytes",
                        body_len);
        }
        return r;
      case ndpRouteInformationType:
        if (len >= 4) {
          r.error = Err(NDPErrorCause::kMalformedBody,
                        "got %zu bytes for NDP Route Information option's body, expected at max "
                        "22 bytes",
                        body_len);
          return r;
        }
        r.error = CheckRouteInformation(body);
        return r;
      case ndpRecursiveDNSServerOptionType:
        r.option.Addresses(&r.error);
        return r;
      case ndpDNSSearchListOptionType:
        r.option.DomainNames(&r.error);
        return r;
      default:
        continue;  // unknown options are skipped
    }
  }
}

NDPError CheckNDPOptions(std::span<uint8_t> options) {
  NDPOptionIterator it(options);
  for (;;) {
    NDPOptionNext n = it.Next();
    if (n.error) return n.error;
    if (n.done) return {};
  }
}

int NDPPaddedLength(size_t body_len) {
  if (body_len == 0) return 0;
  const size_t l = (body_len + 2 + 7) / 8 * 8;
  if (l / 8 > 255) return 0;
  return static_cast<int>(l);
}

int NDPOptionsLength(std::span<const NDPSerializableOption> opts) {
  int n = 0;
  for (const auto& o : opts) n += NDPPaddedLength(o.body.size());
  return n;
}

int SerializeNDPOptions(std::span<const NDPSerializableOption> opts, std::span<uint8_t> dst) {
  if (dst.size() < static_cast<size_t>(NDPOptionsLength(opts))) return 0;
  size_t at = 0;
  for (const auto& o : opts) {
    const int l = NDPPaddedLength(o.body.size());
    if (l == 0) continue;
    std::span<uint8_t> d = dst.subspan(at, static_cast<size_t>(l));
    std::memset(d.data(), 0, d.size());
    d[0] = o.kind;
    d[1] = static_cast<uint8_t>(l / 8);
    std::memcpy(d.data() + 2, o.body.data(), o.body.size());
    if (o.kind == ndpPrefixInformationType && o.body.size() >= 14) {
      d[3] &= 0xc0;
      std::memset(d.data() + 2 + 10, 0, 4);
    } else if ((o.kind == ndpRecursiveDNSServerOptionType ||
                o.kind == ndpDNSSearchListOptionType) &&
               o.body.size() >= 2) {
      d[2] = d[3] = 0;
    }
    at += static_cast<size_t>(l);
  }
  return static_cast<int>(at);
}

}  // namespace pkg::tcpip::header
