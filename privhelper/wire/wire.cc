/*
 * Turns the helper's requests, replies and errors into JSON text and back, and moves one message
 * at a time over a socket. A request goes from MakeRequest through EncodeRequest to SendMessage;
 * on the other side RecvMessage yields the text, DecodeRequest reads the envelope, and the decoder
 * for the route's payload reads the rest. Errors travel back the same way: HandlerErrorFor packs
 * one into an XpcError for EncodeReply, and ErrorFromReply rebuilds it from what DecodeReply
 * returns. The two directions agree on key names, case names and even message texts, so neither
 * side can change alone.
 */
#include "privhelper/wire/wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "base/jsonfield/jsonfield.h"

namespace privhelper::wire {
namespace {

using nlohmann::json;
namespace jf = base::jsonfield;

// The order must be that of XpcErrorCase's numeric values: XpcErrorCaseName indexes this table
// with the enumerator, and DecodeXpcError casts the position it finds back to one. "handlerError",
// for example, sits at index 12, so its enumerator has to be 12. A name put in the middle without
// the same change to the enumeration would shift the meaning of those after it.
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

// Malformed input is reported with the one kind kProtocol, which keeps it apart from the
// errno-based errors of SendMessage and RecvMessage.
base::Error Bad(std::string_view what) {
  return base::Error(base::ErrorKind::kProtocol, std::string(what));
}

// --- The messages' records -------------------------------------------------------------------
//
// Each record below is one JSON object of the wire, its keys in its table. The outer messages
// (request, reply, route) are read with kEnvelope: keys exactly, absent members left for the
// caller to judge (their fields are optionals or free-form values), null elements refused.
// The payloads and the error values are read strictly: every key present, nulls only where
// the writer writes them.

constexpr jf::ReadRules kEnvelope{
    .fold_case = false, .require_fields = false, .null_fields = true, .null_elements = false};
constexpr jf::ReadOptions kEnvelopeOptions{.rules = kEnvelope};
constexpr jf::ReadOptions kStrictOptions{.rules = jf::kStrict};

// A free-form member whose presence counts: absent is nullopt, and a null that is there is kept
// as null (an optional<Json> would read it as absent and drop it when written back).
bool DecodePresent(const json& j, void* out, jf::Reader&, bool) {
  *static_cast<std::optional<json>*>(out) = j;
  return true;
}
// With no value this writes null, but the fields that use this codec are also marked kOmitEmpty,
// so PresentEmpty normally drops the key before it comes to that.
void EncodePresent(const void* in, json& out) {
  const auto& v = *static_cast<const std::optional<json>*>(in);
  out = v ? *v : json(nullptr);
}
void EncodePresentOrdered(const void* in, jf::OrderedJson& out) {
  const auto& v = *static_cast<const std::optional<json>*>(in);
  out = v ? jf::OrderedJson(*v) : jf::OrderedJson(nullptr);
}
// Empty means that no value is held, not that the value is null. A payload of JSON null is
// therefore written as a null member, while nullopt leaves the key out.
bool PresentEmpty(const void* in) {
  return !static_cast<const std::optional<json>*>(in)->has_value();
}
constexpr jf::ValueCodec kPresent{"free-form JSON", &DecodePresent, &EncodePresent,
                                  &EncodePresentOrdered, &PresentEmpty};

// A text of at most kMax bytes without NUL (the TAP request's names and addresses).
template <size_t kMax>
struct BoundedText {
  // The plain string codec runs first and has already stored the text in out when the two checks
  // look at it, so a caller must not use out after a false return. The length counts bytes, not
  // characters: a two-byte UTF-8 letter uses up two of kMax. A text of exactly kMax bytes passes.
  static bool Decode(const json& j, void* out, jf::Reader& r, bool null_ok) {
    if (!jf::CodecOf<std::string>().decode(j, out, r, null_ok)) return false;
    const auto& s = *static_cast<const std::string*>(out);
    if (s.size() > kMax) {
      return r.Fail(jf::Problem::kValue, "text", "longer than " + std::to_string(kMax) + " bytes");
    }
    if (s.find('\0') != std::string::npos) return r.Fail(jf::Problem::kValue, "text", "NUL");
    return true;
  }
  // Only decoding differs from a plain string; the writing functions are borrowed from its codec.
  // Each kMax has its own static codec, built on first use and valid until the program ends.
  static const jf::ValueCodec& Get() {
    const jf::ValueCodec& s = jf::CodecOf<std::string>();
    static const jf::ValueCodec c{"text", &Decode, s.encode, s.encode_ordered, s.empty};
    return c;
  }
};

// The defaults are what RouteRecordOf sends for the members it doesn't set: both reply types as
// null, expectsReply as false and the namespace as {"apiUser":{}}.
struct RouteRecord {
  json ns = EncodeEnum("apiUser");  // an enumeration of one case, "apiUser"
  std::optional<std::vector<std::string>> path_components;
  json message_type;  // the payload's type name, or null; anything but a string reads as none
  json reply_type;
  json sequential_reply_type;
  bool expects_reply = false;
};
TAMS_JSON_RECORD(RouteRecord) {
  // The static reference means the table is built once, on the first call, and stays valid for
  // later ones. The other record tables here follow the same pattern.
  static const jf::RecordTable& t =
      jf::Table<RouteRecord>("route")
          .Field("namespace", &RouteRecord::ns)
          .Field("pathComponents", &RouteRecord::path_components)
          .Field("messageType", &RouteRecord::message_type)
          .Field("replyType", &RouteRecord::reply_type)
          .Field("sequentialReplyType", &RouteRecord::sequential_reply_type)
          .Field("expectsReply", &RouteRecord::expects_reply)
          .Build();
  return t;
}

// The optionals let DecodeRequest tell a missing member from an empty one and name it in its
// error. On the way out EncodeRequest fills the fields by position, so their order here matters to
// it.
struct RequestRecord {
  std::optional<RouteRecord> route;
  std::optional<std::string> request_id;
  json client_bookmark;  // a string; anything else reads as none
  std::optional<json> payload;
};
TAMS_JSON_RECORD(RequestRecord) {
  static const jf::RecordTable& t =
      jf::Table<RequestRecord>("request")
          .Field("__route", &RequestRecord::route)
          .Field("__request_id", &RequestRecord::request_id)
          .Field("__client_bookmark", &RequestRecord::client_bookmark)
          .Field("__payload", &RequestRecord::payload, kPresent, jf::kOmitEmpty)
          .Build();
  return t;
}

struct ReplyRecord {
  std::optional<std::string> request_id;
  // Absent means that the request succeeded. A null that is present is kept by kPresent and then
  // refused by DecodeXpcError, so it doesn't pass for success.
  std::optional<json> error;  // an XpcError's enumeration
};
TAMS_JSON_RECORD(ReplyRecord) {
  static const jf::RecordTable& t =
      jf::Table<ReplyRecord>("reply")
          .Field("__request_id", &ReplyRecord::request_id)
          .Field("__error", &ReplyRecord::error, kPresent, jf::kOmitEmpty)
          .Build();
  return t;
}

// The associated values of the error cases that have some.
struct UnlabelledText {
  // Travels under the key "_0", the name for an associated value without a label: a route that is
  // not registered gives {"routeNotRegistered":{"_0":"tap"}}.
  std::string value;
};
TAMS_JSON_RECORD(UnlabelledText) {
  static const jf::RecordTable& t =
      jf::Table<UnlabelledText>("value").Field("_0", &UnlabelledText::value).Build();
  return t;
}
struct UnlabelledStatus {
  int32_t value = 0;
};
TAMS_JSON_RECORD(UnlabelledStatus) {
  static const jf::RecordTable& t =
      jf::Table<UnlabelledStatus>("status").Field("_0", &UnlabelledStatus::value).Build();
  return t;
}
struct RouteMismatchValues {
  std::string route_name;
  std::string description;
};
TAMS_JSON_RECORD(RouteMismatchValues) {
  static const jf::RecordTable& t = jf::Table<RouteMismatchValues>("routeMismatch")
                                        .Field("routeName", &RouteMismatchValues::route_name)
                                        .Field("description", &RouteMismatchValues::description)
                                        .Build();
  return t;
}
struct HandlerErrorRecord {
  std::string localized_description;
  std::string type_name;
  std::optional<json> underlying;
};
TAMS_JSON_RECORD(HandlerErrorRecord) {
  static const jf::RecordTable& t =
      jf::Table<HandlerErrorRecord>("handlerError")
          .Field("localizedDescription", &HandlerErrorRecord::localized_description)
          .Field("typeName", &HandlerErrorRecord::type_name)
          .Field("underlyingError", &HandlerErrorRecord::underlying, kPresent, jf::kOmitEmpty)
          .Build();
  return t;
}
// The wrapper adds the "_0" level around the record, so the whole reads
// {"handlerError":{"_0":{"localizedDescription":...,"typeName":...}}}. Without it the strict read
// in DecodeXpcError would find none of its keys.
struct HandlerErrorValues {
  HandlerErrorRecord value;
};
TAMS_JSON_RECORD(HandlerErrorValues) {
  static const jf::RecordTable& t =
      jf::Table<HandlerErrorValues>("handlerError").Field("_0", &HandlerErrorValues::value).Build();
  return t;
}
struct DowngradeValues {
  std::string from;
  std::string to;
};
TAMS_JSON_RECORD(DowngradeValues) {
  static const jf::RecordTable& t = jf::Table<DowngradeValues>("downgrade")
                                        .Field("from", &DowngradeValues::from)
                                        .Field("to", &DowngradeValues::to)
                                        .Build();
  return t;
}

// A file URL as it travels.
struct FileUrlRecord {
  std::string relative;  // "file://" + the percent-encoded path
};
TAMS_JSON_RECORD(FileUrlRecord) {
  static const jf::RecordTable& t =
      jf::Table<FileUrlRecord>("URL").Field("relative", &FileUrlRecord::relative).Build();
  return t;
}
struct UpdateRecord {
  FileUrlRecord helper_url;
};
TAMS_JSON_RECORD(UpdateRecord) {
  static const jf::RecordTable& t = jf::Table<UpdateRecord>("PHUpdateRequest")
                                        .Field("helperURL", &UpdateRecord::helper_url)
                                        .Build();
  return t;
}

// --- Conversions -----------------------------------------------------------------------------

RouteRecord RouteRecordOf(const Route& r) {
  RouteRecord w;
  w.path_components = std::vector<std::string>{r.path};
  if (r.message_type) w.message_type = *r.message_type;
  return w;
}

// Joins the components into one path: ["a","b"] becomes "a/b". A slash is added only once the path
// has some text, so empty leading components vanish, and an empty list gives an empty path rather
// than an error. A messageType that is not a string leaves the route without one.
base::Result<Route> RouteOf(const RouteRecord& w) {
  TAMS_ASSIGN_OR_RETURN(EnumValue nsv, DecodeEnum(w.ns));
  if (nsv.case_name != "apiUser") return Bad("route: unknown namespace " + nsv.case_name);
  if (!w.path_components) return Bad("route: missing pathComponents");
  Route r;
  for (const std::string& c : *w.path_components) {
    if (!r.path.empty()) r.path += "/";
    r.path += c;
  }
  if (w.message_type.is_string()) r.message_type = w.message_type.get<std::string>();
  return r;
}

json EncodeXpcError(const XpcError& e) {
  // Cases without associated values keep this empty object. It must be an object and not null,
  // because DecodeEnum refuses anything else as the values of a case.
  json v = json::object();
  switch (e.kind) {
    case XpcErrorCase::kRouteNotRegistered:
      v = jf::Encode(UnlabelledText{e.route});
      break;
    case XpcErrorCase::kRouteMismatch:
      v = jf::Encode(RouteMismatchValues{e.route_name, e.description});
      break;
    case XpcErrorCase::kHandlerError:
      v = jf::Encode(HandlerErrorValues{{e.localized_description, e.type_name, e.underlying}});
      break;
    default:
      break;
  }
  return EncodeEnum(XpcErrorCaseName(e.kind), std::move(v));
}

// Looks the case name up in kXpcCaseNames and takes its index as the enumerator. An unknown name
// fails the decode instead of becoming kUnknown-like filler, and so do values that miss a key. For
// cases without associated values, whatever the object holds is ignored.
base::Result<XpcError> DecodeXpcError(const json& j) {
  TAMS_ASSIGN_OR_RETURN(EnumValue ev, DecodeEnum(j));
  XpcError e;
  size_t i = 0;
  while (i < kXpcCaseNames.size() && kXpcCaseNames[i] != ev.case_name) ++i;
  if (i == kXpcCaseNames.size()) return Bad("unknown error case " + ev.case_name);
  e.kind = static_cast<XpcErrorCase>(i);
  switch (e.kind) {
    case XpcErrorCase::kRouteNotRegistered: {
      UnlabelledText v;
      TAMS_RETURN_IF_ERROR(jf::Unmarshal(ev.values, v, kStrictOptions));
      e.route = std::move(v.value);
      break;
    }
    case XpcErrorCase::kRouteMismatch: {
      RouteMismatchValues v;
      TAMS_RETURN_IF_ERROR(jf::Unmarshal(ev.values, v, kStrictOptions));
      e.route_name = std::move(v.route_name);
      e.description = std::move(v.description);
      break;
    }
    case XpcErrorCase::kHandlerError: {
      HandlerErrorValues v;
      TAMS_RETURN_IF_ERROR(jf::Unmarshal(ev.values, v, kStrictOptions));
      e.localized_description = std::move(v.value.localized_description);
      e.type_name = std::move(v.value.type_name);
      e.underlying = std::move(v.value.underlying);
      break;
    }
    default:
      break;
  }
  return e;
}

// The JSON object of one message.
base::Result<json> ParseObject(std::string_view data) {
  TAMS_ASSIGN_OR_RETURN(json j, jf::ParseText(data, kMaxMessage));
  if (!j.is_object()) return Bad("not a JSON object");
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

namespace {

// A record of which every key is one of its table's, all present: the helper acts as root on
// what it is given.
template <typename T>
base::Result<T> DecodeKnownKeys(const json& j) {
  // The keys are compared with the record's own table, so a field added to the table is accepted
  // here without further change. The scan comes before Unmarshal so that an extra key is named in
  // the error; the name is cut to 32 bytes to keep a long key out of the message. A value that is
  // not an object skips the scan and is left to Unmarshal to judge.
  const jf::RecordTable& t = jf::CodecFor<T>::Table();
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      bool known = false;
      for (const jf::FieldEntry& f : t.fields()) known = known || it.key() == f.key;
      if (!known) return Bad("unknown key " + it.key().substr(0, 32));
    }
  }
  T r;
  TAMS_RETURN_IF_ERROR(jf::Unmarshal(j, r, kStrictOptions));
  return r;
}

}  // namespace

TAMS_JSON_RECORD(SymlinkRequest) {
  static const jf::RecordTable& t = jf::Table<SymlinkRequest>("PHSymlinkRequest")
                                        .Field("src", &SymlinkRequest::src)
                                        .Field("dest", &SymlinkRequest::dest)
                                        .Build();
  return t;
}

// Range applies to the field named just before it, so it has to stay directly after "mtu". The
// names and addresses are bounded in bytes by BoundedText, which also refuses a NUL.
TAMS_JSON_RECORD(TapRequest) {
  static const jf::RecordTable& t =
      jf::Table<TapRequest>("PHTapRequest")
          .Field("name", &TapRequest::name, BoundedText<kMaxTapName>::Get())
          .Field("mtu", &TapRequest::mtu)
          .Range(kMinTapMtu, kMaxTapMtu)
          .Field("ip4", &TapRequest::ip4, BoundedText<kMaxTapAddress>::Get())
          .Field("ip4Mask", &TapRequest::ip4_mask, BoundedText<kMaxTapAddress>::Get())
          .Field("ip6", &TapRequest::ip6, BoundedText<kMaxTapAddress>::Get())
          .Build();
  return t;
}

// The port range starts at 1, so port 0 is refused while decoding and does not reach
// NfsMountOptions.
TAMS_JSON_RECORD(NfsMountRequest) {
  static const jf::RecordTable& t =
      jf::Table<NfsMountRequest>("PHNfsMountRequest")
          .Field("path", &NfsMountRequest::path, BoundedText<kMaxMountPath>::Get())
          .Field("port", &NfsMountRequest::port)
          .Range(1, 65535)
          .Field("hideShared", &NfsMountRequest::hide_shared)
          .Build();
  return t;
}

TAMS_JSON_RECORD(NfsUnmountRequest) {
  static const jf::RecordTable& t =
      jf::Table<NfsUnmountRequest>("PHNfsUnmountRequest")
          .Field("path", &NfsUnmountRequest::path, BoundedText<kMaxMountPath>::Get())
          .Build();
  return t;
}

// Indexes without a bounds check: c must be one of the enumerators that have a name in the table.
// DecodeXpcError yields no others.
std::string_view XpcErrorCaseName(XpcErrorCase c) { return kXpcCaseNames[static_cast<size_t>(c)]; }

const Route& SymlinkRoute() {
  static const Route r{"symlink", "PHSymlinkRequest"};
  return r;
}
const Route& UpdateRoute() {
  static const Route r{"update", "PHUpdateRequest"};
  return r;
}
// This route has no payload type, so its messageType is written as null and read back as nullopt.
const Route& UninstallRoute() {
  static const Route r{"uninstall", std::nullopt};
  return r;
}

const Route& TapRoute() {
  static const Route r{"tap", "PHTapRequest"};
  return r;
}

const Route& NfsMountRoute() {
  static const Route r{"nfsMount", "PHNfsMountRequest"};
  return r;
}

const Route& NfsUnmountRoute() {
  static const Route r{"nfsUnmount", "PHNfsUnmountRequest"};
  return r;
}

std::string NfsMountOptions(uint16_t port) {
  // NFS 4.0 over TCP to the loopback forward. clientaddr=0.0.0.0 asks for no delegations: the
  // server in the guest cannot call back through the forward. soft with timeo=100 (tenths of a
  // second) and one retry: a request to a dead server fails after about 10-20 s instead of
  // hanging the process that made it. 128 KiB reads and writes.
  return "vers=4.0,proto=tcp,port=" + std::to_string(port) +
         ",addr=127.0.0.1,clientaddr=0.0.0.0,soft,timeo=100,retrans=1,rsize=131072,"
         "wsize=131072";
}

// Builds a random (version 4) UUID in upper case. Each byte takes the low eight bits of one draw
// from random_device.
std::string NewUuid() {
  std::random_device rd;
  std::array<uint8_t, 16> b;
  for (auto& x : b) x = static_cast<uint8_t>(rd());
  // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 the
  // variant, binary 10. A random 0xAB in byte 6 turns into 0x4B, and 0xFF in byte 8 into 0xBF.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10, which gives the usual groups of 8, 4, 4, 4 and 12
    // digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}

// An enumeration is an object with one key, the case name, whose value holds the associated
// values: {"downgrade":{"from":"2.0","to":"1.0"}}. The values passed in should be an object, since
// DecodeEnum accepts nothing else.
json EncodeEnum(std::string_view case_name, json values) {
  json j = json::object();
  j[std::string(case_name)] = std::move(values);
  return j;
}

// Exactly one key is required. With none there is no case, and with two it would be open which one
// is meant.
base::Result<EnumValue> DecodeEnum(const json& j) {
  if (!j.is_object() || j.size() != 1) return Bad(kInvalidKeyCount);
  auto it = j.begin();
  if (!it.value().is_object()) return Bad("enumeration values are not an object");
  return EnumValue{it.key(), it.value()};
}

Request MakeRequest(const Route& route, std::optional<json> payload) {
  return Request{route, NewUuid(), "", std::move(payload)};
}

// The payload goes in as it is; it has to be encoded already by the function for its route. A
// nullopt payload leaves "__payload" out of the text.
std::string EncodeRequest(const Request& r) {
  return jf::EncodeText(
      RequestRecord{RouteRecordOf(r.route), r.request_id, json(r.client_bookmark), r.payload});
}

// Checks the envelope alone. The payload stays raw JSON, because only the route tells which
// decoder fits it, and an absent payload is not an error here. The route is checked before the
// request id, so a message that lacks both reports the missing route. A bookmark of another type
// than string is ignored.
base::Result<Request> DecodeRequest(std::string_view data) {
  TAMS_ASSIGN_OR_RETURN(json j, ParseObject(data));
  RequestRecord w;
  TAMS_RETURN_IF_ERROR(jf::Unmarshal(j, w, kEnvelopeOptions));
  if (!w.route) return Bad("missing __route");
  Request r;
  TAMS_ASSIGN_OR_RETURN(r.route, RouteOf(*w.route));
  if (!w.request_id) return Bad("missing __request_id");
  r.request_id = std::move(*w.request_id);
  if (w.client_bookmark.is_string()) r.client_bookmark = w.client_bookmark.get<std::string>();
  r.payload = std::move(w.payload);
  return r;
}

std::string EncodeReply(const Reply& r) {
  ReplyRecord w{r.request_id, std::nullopt};
  if (r.error) w.error = EncodeXpcError(*r.error);
  return jf::EncodeText(w);
}

base::Result<Reply> DecodeReply(std::string_view data) {
  TAMS_ASSIGN_OR_RETURN(json j, ParseObject(data));
  ReplyRecord w;
  // Read with the loose envelope rules, so the missing id gets its own error below, while the
  // error value inside is read strictly by DecodeXpcError.
  TAMS_RETURN_IF_ERROR(jf::Unmarshal(j, w, kEnvelopeOptions));
  if (!w.request_id) return Bad("missing __request_id");
  Reply r;
  r.request_id = std::move(*w.request_id);
  if (w.error) {
    TAMS_ASSIGN_OR_RETURN(XpcError err, DecodeXpcError(*w.error));
    r.error = std::move(err);
  }
  return r;
}

json EncodeSymlinkRequest(const SymlinkRequest& r) { return jf::Encode(r); }

base::Result<SymlinkRequest> DecodeSymlinkRequest(const json& j) {
  SymlinkRequest r;
  TAMS_RETURN_IF_ERROR(jf::Unmarshal(j, r, kStrictOptions));
  return r;
}

json EncodeUpdateRequest(const UpdateRequest& r) {
  return jf::Encode(UpdateRecord{{FileUrl(r.helper_path)}});
}

// The request carries a URL, not a path. PathFromFileUrl undoes the escapes and guarantees that
// helper_path is absolute and free of NUL bytes.
base::Result<UpdateRequest> DecodeUpdateRequest(const json& j) {
  UpdateRecord w;
  TAMS_RETURN_IF_ERROR(jf::Unmarshal(j, w, kStrictOptions));
  UpdateRequest r;
  TAMS_ASSIGN_OR_RETURN(r.helper_path, PathFromFileUrl(w.helper_url.relative));
  return r;
}

json EncodeTapRequest(const TapRequest& r) { return jf::Encode(r); }

base::Result<TapRequest> DecodeTapRequest(const json& j) { return DecodeKnownKeys<TapRequest>(j); }

json EncodeNfsMountRequest(const NfsMountRequest& r) { return jf::Encode(r); }

base::Result<NfsMountRequest> DecodeNfsMountRequest(const json& j) {
  return DecodeKnownKeys<NfsMountRequest>(j);
}

json EncodeNfsUnmountRequest(const NfsUnmountRequest& r) { return jf::Encode(r); }

base::Result<NfsUnmountRequest> DecodeNfsUnmountRequest(const json& j) {
  return DecodeKnownKeys<NfsUnmountRequest>(j);
}

std::string FileUrl(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string s = "file://";
  // The bytes are taken as unsigned: with a signed char, a byte from 0x80 up would be negative,
  // and c >> 4 would index before the start of kHex. The byte 0xC3 becomes %C3.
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
      // Both digits must lie inside the text. For "%41" at i = 0, index 2 is the last of 3
      // characters and passes; "%4" has no index 2 and is refused.
      if (i + 2 >= url.size()) return Bad("bad escape in file URL");
      int hi = HexValue(url[i + 1]), lo = HexValue(url[i + 2]);
      if (hi < 0 || lo < 0) return Bad("bad escape in file URL");
      c = static_cast<char>(hi * 16 + lo);
      // Steps over the two digits; the loop's own increment then passes the percent sign. The
      // decoded byte is not looked at again, so "%2541" gives "%41" and not "A".
      i += 2;
    }
    // Tested after decoding, so that "%00" is caught as well as a raw NUL.
    if (c == '\0') return Bad("NUL in file URL");
    path += c;
  }
  if (path.empty() || path[0] != '/') return Bad("file URL without an absolute path");
  return path;
}

// HandlerErrorFor cuts the two versions back out of this text by its fixed parts. A change to the
// wording, the quotes or the spaces has to be made there too.
base::Error DowngradeError(const std::string& from, const std::string& to) {
  return base::Error(kErrDowngrade, "downgrade(from: \"" + from + "\", to: \"" + to + "\")");
}

// HandlerErrorFor splits this text at the first parenthesis, so the case name must not contain
// one.
base::Error CodeInfoError(std::string_view case_name, int32_t status) {
  return base::Error(kErrCodeInfo, std::string(case_name) + "(" + std::to_string(status) + ")");
}

// Sorts an error into the type name and enumeration that ErrorFromReply looks for. The description
// is filled in for every error, so one without an enumeration still arrives as readable text.
XpcError HandlerErrorFor(const base::Error& e) {
  XpcError x;
  x.kind = XpcErrorCase::kHandlerError;
  x.localized_description = e.message();
  if (e.Is(kErrPathNotAllowed) || e.Is(kErrExistingSocketLink)) {
    x.type_name = "PHSymlinkError";
    x.underlying = EncodeEnum(e.message());
  } else if (e.Is(kErrBadSignature)) {
    // The case alone travels as the enumeration; a longer account (which keys met) rides in
    // the description.
    x.type_name = "PHUpdateError";
    x.underlying = EncodeEnum(kErrBadSignature.text);
  } else if (e.Is(kErrLaunchdPlistChanged)) {
    x.type_name = "PHUpdateError";
    x.underlying = EncodeEnum(e.message());
  } else if (e.Is(kErrDowngrade)) {
    // "downgrade(from: "a", to: "b")": take the two texts back out of the message.
    x.type_name = "PHUpdateError";
    const std::string& m = e.message();
    // With downgrade(from: "1.2", to: "1.3") the first version starts at f1 = 17 and ends at f2 =
    // 20. The separator is 8 characters long, so the second starts at t1 = 28 and ends at t2 = 31.
    // The offsets hold only for a message in the form DowngradeError gives it.
    size_t f1 = m.find("from: \"") + 7;
    size_t f2 = m.find("\", to: \"", f1);
    size_t t1 = f2 + 8;
    size_t t2 = m.rfind("\")");
    x.underlying = EncodeEnum(
        "downgrade", jf::Encode(DowngradeValues{m.substr(f1, f2 - f1), m.substr(t1, t2 - t1)}));
  } else if (e.Is(kErrCodeInfo)) {
    x.type_name = "CodeInfoError";
    const std::string& m = e.message();
    // For "getSelfStaticCode(2)" p is 17: the name is the text before it, and strtol reads 2 and
    // stops at the closing parenthesis. Without a parenthesis the whole message is the name and
    // the status stays 0.
    size_t p = m.find('(');
    int32_t status = 0;
    if (p != std::string::npos)
      status = static_cast<int32_t>(std::strtol(m.c_str() + p + 1, nullptr, 10));
    x.underlying = EncodeEnum(m.substr(0, p), jf::Encode(UnlabelledStatus{status}));
  } else {
    x.type_name = e.sys_errno() != 0 ? "CocoaError" : "Error";
  }
  return x;
}

// The inverse of HandlerErrorFor for the symlink and update errors, so that a client can test for
// the same error constants as the helper. Other handler errors, CodeInfoError among them, end at
// the bottom as kErrXpc with the description as text. So does an enumeration that cannot be
// decoded.
base::Error ErrorFromReply(const XpcError& e) {
  if (e.kind == XpcErrorCase::kHandlerError && e.underlying) {
    base::Result<EnumValue> ev = DecodeEnum(*e.underlying);
    if (ev && e.type_name == "PHSymlinkError") {
      if (ev->case_name == "pathNotAllowed") return base::Error(kErrPathNotAllowed);
      if (ev->case_name == "existingSocketLink") return base::Error(kErrExistingSocketLink);
    }
    if (ev && e.type_name == "PHUpdateError") {
      if (ev->case_name == "badSignature") {
        // The prefix marks a longer account, such as the one about two different signing keys,
        // which is kept for the user. Otherwise the constant's own text is used.
        if (e.localized_description.starts_with("badSignature: ")) {
          return base::Error(kErrBadSignature, e.localized_description);
        }
        return base::Error(kErrBadSignature);
      }
      if (ev->case_name == "launchdPlistChanged") return base::Error(kErrLaunchdPlistChanged);
      DowngradeValues d;
      if (ev->case_name == "downgrade" && jf::Unmarshal(ev->values, d, kStrictOptions)) {
        return DowngradeError(d.from, d.to);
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
    // The description stands alone, without the case name, since it is already a message for
    // people.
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
    // One send carries one message, and any result that is not negative counts as done. This
    // relies on a socket that keeps message boundaries; on a byte stream a short write would go
    // unnoticed. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that
    // could end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_EOR);
    if (n >= 0) return base::Ok();
    if (errno == EINTR) continue;
    return base::Error::FromErrno(errno, "send");
  }
}

base::Result<std::string> RecvMessage(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    // A negative timeout waits without limit, and zero only looks whether something is there. A
    // hang-up also counts as ready, and recv below then reports it.
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r > 0) break;
    if (r == 0) return base::Error(base::ErrorKind::kTimeout, "no message");
    if (errno != EINTR) return base::Error::FromErrno(errno, "poll");
  }
  std::string buf(kMaxMessage + 1, '\0');
  for (;;) {
    // On a socket that keeps message boundaries, MSG_TRUNC makes recv return the full length of
    // the message even if it did not fit the buffer.
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno == ECONNRESET) return base::Error(base::ErrorKind::kClosed, "connection reset");
      return base::Error::FromErrno(errno, "recv");
    }
    if (n == 0) return base::Error(base::ErrorKind::kClosed, "end of stream");
    // This must come before the resize: n can be larger than the buffer, and resizing to it would
    // pad a cut message with zero bytes and return it as whole.
    if (static_cast<size_t>(n) > kMaxMessage) {
      return base::Error(base::ErrorKind::kInvalidArgument, "message too large");
    }
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
}

}  // namespace privhelper::wire
