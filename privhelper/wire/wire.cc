#include "privhelper/wire/wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>

namespace privhelper::wire {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 16> kXpcCaseNames = {
    "connectionInvalid",
    "connectionInterrupted",
    "terminationImminent",
    "insecure",
    "clientNotConnected",
    "sequenceFinished",
    "encodingError",
    "decodingError",
    "routeNotRegistered",
    "routeMismatch",
    "conflictingClientRequirements",
    "misconfiguredServer",
    "handlerError",
    "misconfiguredClient",
    "internalFailure",
    "unknown",
};

base::Error Bad(std::string_view what) {
  return base::Error(base::ErrorKind::kProtocol, std::string(what));
}

// Reads a string member; absent or of another type is an error.
base::Result<std::string> StringAt(const json& j, const char* key) {
  if (!j.is_object()) return Bad("expected an object");
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return Bad(std::string("missing string ") + key);
  return it->get<std::string>();
}

json EncodeRoute(const Route& r) {
  return json{{"namespace", EncodeEnum("apiUser")},
              {"pathComponents", json::array({r.path})},
              {"messageType", r.message_type ? json(*r.message_type) : json(nullptr)},
              {"replyType", nullptr},
              {"sequentialReplyType", nullptr},
              {"expectsReply", false}};
}

base::Result<Route> DecodeRoute(const json& j) {
  if (!j.is_object()) return Bad("route: expected an object");
  auto ns = j.find("namespace");
  if (ns == j.end()) return Bad("route: missing namespace");
  TAMS_ASSIGN_OR_RETURN(EnumValue nsv, DecodeEnum(*ns));
  if (nsv.case_name != "apiUser") return Bad("route: unknown namespace " + nsv.case_name);
  auto pc = j.find("pathComponents");
  if (pc == j.end() || !pc->is_array()) return Bad("route: missing pathComponents");
  Route r;
  for (const json& c : *pc) {
    if (!c.is_string()) return Bad("route: path component is not a string");
    if (!r.path.empty()) r.path += "/";
    r.path += c.get<std::string>();
  }
  auto mt = j.find("messageType");
  if (mt != j.end() && mt->is_string()) r.message_type = mt->get<std::string>();
  return r;
}

json EncodeXpcError(const XpcError& e) {
  json v = json::object();
  switch (e.kind) {
    case XpcErrorCase::kRouteNotRegistered:
      v["_0"] = e.route;
      break;
    case XpcErrorCase::kRouteMismatch:
      v["routeName"] = e.route_name;
      v["description"] = e.description;
      break;
    case XpcErrorCase::kHandlerError: {
      json h{{"localizedDescription", e.localized_description}, {"typeName", e.type_name}};
      if (e.underlying) h["underlyingError"] = *e.underlying;
      v["_0"] = std::move(h);
      break;
    }
    default:
      break;
  }
  return EncodeEnum(XpcErrorCaseName(e.kind), std::move(v));
}

base::Result<XpcError> DecodeXpcError(const json& j) {
  TAMS_ASSIGN_OR_RETURN(EnumValue ev, DecodeEnum(j));
  XpcError e;
  size_t i = 0;
  while (i < kXpcCaseNames.size() && kXpcCaseNames[i] != ev.case_name) ++i;
  if (i == kXpcCaseNames.size()) return Bad("unknown error case " + ev.case_name);
  e.kind = static_cast<XpcErrorCase>(i);
  switch (e.kind) {
    case XpcErrorCase::kRouteNotRegistered: {
      TAMS_ASSIGN_OR_RETURN(e.route, StringAt(ev.values, "_0"));
      break;
    }
    case XpcErrorCase::kRouteMismatch: {
      TAMS_ASSIGN_OR_RETURN(e.route_name, StringAt(ev.values, "routeName"));
      TAMS_ASSIGN_OR_RETURN(e.description, StringAt(ev.values, "description"));
      break;
    }
    case XpcErrorCase::kHandlerError: {
      auto h = ev.values.find("_0");
      if (h == ev.values.end()) return Bad("handlerError: missing _0");
      TAMS_ASSIGN_OR_RETURN(e.localized_description, StringAt(*h, "localizedDescription"));
      TAMS_ASSIGN_OR_RETURN(e.type_name, StringAt(*h, "typeName"));
      auto u = h->find("underlyingError");
      if (u != h->end()) e.underlying = *u;
      break;
    }
    default:
      break;
  }
  return e;
}

base::Result<json> ParseObject(std::string_view data) {
  if (data.size() > kMaxMessage) return Bad("message too large");
  // Depth is bounded by the size limit; the parser itself does not recurse without bound
  // for objects this small, and exceptions stay inside.
  json j = json::parse(data.begin(), data.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return Bad("not a JSON object");
  return j;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view XpcErrorCaseName(XpcErrorCase c) { return kXpcCaseNames[static_cast<size_t>(c)]; }

const Route& SymlinkRoute() {
  static const Route r{"symlink", "PHSymlinkRequest"};
  return r;
}
const Route& UpdateRoute() {
  static const Route r{"update", "PHUpdateRequest"};
  return r;
}
const Route& UninstallRoute() {
  static const Route r{"uninstall", std::nullopt};
  return r;
}

const Route& TapRoute() {
  static const Route r{"tap", "PHTapRequest"};
  return r;
}

std::string NewUuid() {
  std::random_device rd;
  std::array<uint8_t, 16> b;
  for (auto& x : b) x = static_cast<uint8_t>(rd());
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}

json EncodeEnum(std::string_view case_name, json values) {
  json j = json::object();
  j[std::string(case_name)] = std::move(values);
  return j;
}

base::Result<EnumValue> DecodeEnum(const json& j) {
  if (!j.is_object() || j.size() != 1) return Bad(kInvalidKeyCount);
  auto it = j.begin();
  if (!it.value().is_object()) return Bad("enumeration values are not an object");
  return EnumValue{it.key(), it.value()};
}

Request MakeRequest(const Route& route, std::optional<json> payload) {
  return Request{route, NewUuid(), "", std::move(payload)};
}

std::string EncodeRequest(const Request& r) {
  json j{{"__route", EncodeRoute(r.route)},
         {"__request_id", r.request_id},
         {"__client_bookmark", r.client_bookmark}};
  if (r.payload) j["__payload"] = *r.payload;
  return j.dump();
}

base::Result<Request> DecodeRequest(std::string_view data) {
  TAMS_ASSIGN_OR_RETURN(json j, ParseObject(data));
  Request r;
  auto route = j.find("__route");
  if (route == j.end()) return Bad("missing __route");
  TAMS_ASSIGN_OR_RETURN(r.route, DecodeRoute(*route));
  TAMS_ASSIGN_OR_RETURN(r.request_id, StringAt(j, "__request_id"));
  auto bm = j.find("__client_bookmark");
  if (bm != j.end() && bm->is_string()) r.client_bookmark = bm->get<std::string>();
  auto p = j.find("__payload");
  if (p != j.end()) r.payload = *p;
  return r;
}

std::string EncodeReply(const Reply& r) {
  json j{{"__request_id", r.request_id}};
  if (r.error) j["__error"] = EncodeXpcError(*r.error);
  return j.dump();
}

base::Result<Reply> DecodeReply(std::string_view data) {
  TAMS_ASSIGN_OR_RETURN(json j, ParseObject(data));
  Reply r;
  TAMS_ASSIGN_OR_RETURN(r.request_id, StringAt(j, "__request_id"));
  auto e = j.find("__error");
  if (e != j.end()) {
    TAMS_ASSIGN_OR_RETURN(XpcError err, DecodeXpcError(*e));
    r.error = std::move(err);
  }
  return r;
}

json EncodeSymlinkRequest(const SymlinkRequest& r) {
  return json{{"src", r.src}, {"dest", r.dest}};
}

base::Result<SymlinkRequest> DecodeSymlinkRequest(const json& j) {
  SymlinkRequest r;
  TAMS_ASSIGN_OR_RETURN(r.src, StringAt(j, "src"));
  TAMS_ASSIGN_OR_RETURN(r.dest, StringAt(j, "dest"));
  return r;
}

json EncodeUpdateRequest(const UpdateRequest& r) {
  return json{{"helperURL", json{{"relative", FileUrl(r.helper_path)}}}};
}

base::Result<UpdateRequest> DecodeUpdateRequest(const json& j) {
  if (!j.is_object()) return Bad("expected an object");
  auto u = j.find("helperURL");
  if (u == j.end()) return Bad("missing helperURL");
  TAMS_ASSIGN_OR_RETURN(std::string url, StringAt(*u, "relative"));
  UpdateRequest r;
  TAMS_ASSIGN_OR_RETURN(r.helper_path, PathFromFileUrl(url));
  return r;
}

json EncodeTapRequest(const TapRequest& r) {
  return json{
      {"name", r.name}, {"mtu", r.mtu}, {"ip4", r.ip4}, {"ip4Mask", r.ip4_mask}, {"ip6", r.ip6}};
}

base::Result<TapRequest> DecodeTapRequest(const json& j) {
  if (!j.is_object()) return Bad("expected an object");
  static constexpr std::array<const char*, 5> kKeys = {"name", "mtu", "ip4", "ip4Mask", "ip6"};
  for (auto it = j.begin(); it != j.end(); ++it) {
    bool known = false;
    for (const char* k : kKeys) known = known || it.key() == k;
    if (!known) return Bad("unknown key " + it.key().substr(0, 32));
  }
  TapRequest r;
  auto bounded = [&](const char* key, size_t max, std::string* out) -> base::Status {
    TAMS_ASSIGN_OR_RETURN(*out, StringAt(j, key));
    if (out->size() > max) return Bad(std::string(key) + " too long");
    if (out->find('\0') != std::string::npos) return Bad(std::string("NUL in ") + key);
    return base::Ok();
  };
  TAMS_RETURN_IF_ERROR(bounded("name", kMaxTapName, &r.name));
  TAMS_RETURN_IF_ERROR(bounded("ip4", kMaxTapAddress, &r.ip4));
  TAMS_RETURN_IF_ERROR(bounded("ip4Mask", kMaxTapAddress, &r.ip4_mask));
  TAMS_RETURN_IF_ERROR(bounded("ip6", kMaxTapAddress, &r.ip6));
  auto mtu = j.find("mtu");
  if (mtu == j.end() || !mtu->is_number_unsigned()) return Bad("missing unsigned mtu");
  const uint64_t m = mtu->get<uint64_t>();
  if (m < kMinTapMtu || m > kMaxTapMtu) return Bad("mtu out of range");
  r.mtu = static_cast<uint32_t>(m);
  return r;
}

std::string FileUrl(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "file://";
  for (unsigned char c : path) {
    if (Unreserved(c)) {
      s += static_cast<char>(c);
    } else {
      s += '%';
      s += kHex[c >> 4];
      s += kHex[c & 15];
    }
  }
  return s;
}

base::Result<std::string> PathFromFileUrl(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.substr(0, kScheme.size()) != kScheme) return Bad("not a file URL");
  url.remove_prefix(kScheme.size());
  std::string path;
  for (size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    if (c == '%') {
      if (i + 2 >= url.size()) return Bad("bad escape in file URL");
      int hi = HexValue(url[i + 1]), lo = HexValue(url[i + 2]);
      if (hi < 0 || lo < 0) return Bad("bad escape in file URL");
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    if (c == '\0') return Bad("NUL in file URL");
    path += c;
  }
  if (path.empty() || path[0] != '/') return Bad("file URL without an absolute path");
  return path;
}

base::Error DowngradeError(const std::string& from, const std::string& to) {
  return base::Error(kErrDowngrade, "downgrade(from: \"" + from + "\", to: \"" + to + "\")");
}

base::Error CodeInfoError(std::string_view case_name, int32_t status) {
  return base::Error(kErrCodeInfo, std::string(case_name) + "(" + std::to_string(status) + ")");
}

XpcError HandlerErrorFor(const base::Error& e) {
  XpcError x;
  x.kind = XpcErrorCase::kHandlerError;
  x.localized_description = e.message();
  if (e.Is(kErrPathNotAllowed) || e.Is(kErrExistingSocketLink)) {
    x.type_name = "PHSymlinkError";
    x.underlying = EncodeEnum(e.message());
  } else if (e.Is(kErrBadSignature) || e.Is(kErrLaunchdPlistChanged)) {
    x.type_name = "PHUpdateError";
    x.underlying = EncodeEnum(e.message());
  } else if (e.Is(kErrDowngrade)) {
    // "downgrade(from: "a", to: "b")": take the two texts back out of the message.
    x.type_name = "PHUpdateError";
    const std::string& m = e.message();
    size_t f1 = m.find("from: \"") + 7;
    size_t f2 = m.find("\", to: \"", f1);
    size_t t1 = f2 + 8;
    size_t t2 = m.rfind("\")");
    x.underlying = EncodeEnum("downgrade",
                              json{{"from", m.substr(f1, f2 - f1)}, {"to", m.substr(t1, t2 - t1)}});
  } else if (e.Is(kErrCodeInfo)) {
    x.type_name = "CodeInfoError";
    const std::string& m = e.message();
    size_t p = m.find('(');
    int32_t status = 0;
    if (p != std::string::npos)
      status = static_cast<int32_t>(std::strtol(m.c_str() + p + 1, nullptr, 10));
    x.underlying = EncodeEnum(m.substr(0, p), json{{"_0", status}});
  } else {
    x.type_name = e.sys_errno() != 0 ? "CocoaError" : "Error";
  }
  return x;
}

base::Error ErrorFromReply(const XpcError& e) {
  if (e.kind == XpcErrorCase::kHandlerError && e.underlying) {
    base::Result<EnumValue> ev = DecodeEnum(*e.underlying);
    if (ev && e.type_name == "PHSymlinkError") {
      if (ev->case_name == "pathNotAllowed") return base::Error(kErrPathNotAllowed);
      if (ev->case_name == "existingSocketLink") return base::Error(kErrExistingSocketLink);
    }
    if (ev && e.type_name == "PHUpdateError") {
      if (ev->case_name == "badSignature") return base::Error(kErrBadSignature);
      if (ev->case_name == "launchdPlistChanged") return base::Error(kErrLaunchdPlistChanged);
      if (ev->case_name == "downgrade") {
        base::Result<std::string> from = StringAt(ev->values, "from");
        base::Result<std::string> to = StringAt(ev->values, "to");
        if (from && to) return DowngradeError(*from, *to);
      }
    }
  }
  if (e.kind == XpcErrorCase::kConnectionInvalid) return base::Error(kErrConnectionInvalid);
  if (e.kind == XpcErrorCase::kConnectionInterrupted) {
    return base::Error(kErrConnectionInterrupted);
  }
  return base::Error(kErrXpc, XpcErrorText(e));
}

std::string XpcErrorText(const XpcError& e) {
  std::string name(XpcErrorCaseName(e.kind));
  switch (e.kind) {
    case XpcErrorCase::kRouteNotRegistered:
      return name + "(\"" + e.route + "\")";
    case XpcErrorCase::kRouteMismatch:
      return name + "(routeName: \"" + e.route_name + "\", description: \"" + e.description + "\")";
    case XpcErrorCase::kHandlerError:
      return e.localized_description;
    default:
      return name;
  }
}

base::Status SendMessage(int fd, std::string_view data) {
  if (data.size() > kMaxMessage) {
    return base::Error(base::ErrorKind::kInvalidArgument, "message too large");
  }
  for (;;) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_EOR);
    if (n >= 0) return base::Ok();
    if (errno == EINTR) continue;
    return base::Error::FromErrno(errno, "send");
  }
}

base::Result<std::string> RecvMessage(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r > 0) break;
    if (r == 0) return base::Error(base::ErrorKind::kTimeout, "no message");
    if (errno != EINTR) return base::Error::FromErrno(errno, "poll");
  }
  std::string buf(kMaxMessage + 1, '\0');
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == ECONNRESET) return base::Error(base::ErrorKind::kClosed, "connection reset");
      return base::Error::FromErrno(errno, "recv");
    }
    if (n == 0) return base::Error(base::ErrorKind::kClosed, "end of stream");
    if (static_cast<size_t>(n) > kMaxMessage) {
      return base::Error(base::ErrorKind::kInvalidArgument, "message too large");
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

}  // namespace privhelper::wire
