// File: privhelper/wire/wire.h
//
// The privileged helper's messages, as the helper, the service and the application exchange
// them: one JSON object per sequenced-packet message on the helper's socket.
//
//   wire::Request req = wire::MakeRequest(wire::SymlinkRoute(), wire::EncodeSymlinkRequest(r));
//   TAMS_RETURN_IF_ERROR(wire::SendMessage(fd, wire::EncodeRequest(req)));
//   base::Result<std::string> frame = wire::RecvMessage(fd, std::chrono::seconds(30));
//   base::Result<wire::Reply> reply = wire::DecodeReply(*frame);
//
// A request is {"__route", "__request_id", "__client_bookmark", "__payload"?}; a reply is
// {"__request_id", "__error"?}. Enumerations travel as an object with exactly one key, the case
// name, holding an object of its associated values ("_0" for an unlabelled one). A file URL is
// {"relative": "file:///..."}.
//
// Decoders take outside input: they never throw and never crash; anything malformed is an
// error of kind kProtocol. Messages are at most kMaxMessage bytes.
//
// Thread safety: stateless functions.
#ifndef TAMS_PRIVHELPER_WIRE_WIRE_H_
#define TAMS_PRIVHELPER_WIRE_WIRE_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace privhelper::wire {

inline constexpr size_t kMaxMessage = 1 << 20;
inline constexpr char kInvalidKeyCount[] = "Invalid number of keys found, expected one.";

// A route: one path component here. Routes match by path alone.
struct Route {
  std::string path;
  std::optional<std::string> message_type;  // "PHSymlinkRequest", or none
};
const Route& SymlinkRoute();
const Route& UpdateRoute();
const Route& UninstallRoute();
const Route& TapRoute();
const Route& NfsMountRoute();
const Route& NfsUnmountRoute();

struct SymlinkRequest {
  std::string src;
  std::string dest;
};
struct UpdateRequest {
  std::string helper_path;  // the file URL's path
};
// A persistent TAP for the caller: {"name", "mtu", "ip4", "ip4Mask", "ip6"}, every key present,
// no other key; an empty address is none.
struct TapRequest {
  std::string name;
  uint32_t mtu = 1500;
  std::string ip4;
  std::string ip4_mask;
  std::string ip6;
};
// The bounds the decoder holds a TapRequest to.
inline constexpr size_t kMaxTapName = 15;     // an interface name's longest
inline constexpr size_t kMaxTapAddress = 45;  // the longest textual IPv6 address
inline constexpr uint32_t kMinTapMtu = 68;
inline constexpr uint32_t kMaxTapMtu = 65535;

// The guest's NFS export on the caller's mount folder: {"path", "port", "hideShared"} to mount,
// {"path"} to unmount; every key present, no other key. `path` must be the folder the helper
// serves for the caller (<passwd home>/Tamsider); the helper chooses every mount option itself.
struct NfsMountRequest {
  std::string path;
  uint32_t port = 0;  // the loopback port of the forward to the guest's export
  bool hide_shared = false;
};
struct NfsUnmountRequest {
  std::string path;
};
inline constexpr size_t kMaxMountPath = 4096;

// What the share is mounted from, as mount tables show it, and the kernel client's options for
// the export behind loopback port `port`: every mounter of the share (the helper, or a service
// that has the privilege itself) uses these, with the flags nosuid and nodev.
inline constexpr char kNfsMountSource[] = "Tamsider:/";
inline constexpr char kNfsMountType[] = "nfs4";
std::string NfsMountOptions(uint16_t port);

// The message layer's error cases, in their wire order.
enum class XpcErrorCase : uint8_t {
  kConnectionInvalid,
  kConnectionInterrupted,
  kTerminationImminent,
  kInsecure,
  kClientNotConnected,
  kSequenceFinished,
  kEncodingError,
  kDecodingError,
  kRouteNotRegistered,
  kRouteMismatch,
  kConflictingClientRequirements,
  kMisconfiguredServer,
  kHandlerError,
  kMisconfiguredClient,
  kInternalFailure,
  kUnknown,
};
std::string_view XpcErrorCaseName(XpcErrorCase c);

struct XpcError {
  XpcErrorCase kind = XpcErrorCase::kUnknown;
  std::string route;        // kRouteNotRegistered: the requested path
  std::string route_name;   // kRouteMismatch
  std::string description;  // kRouteMismatch
  // kHandlerError: the thrown error's description, type name and, for the helper's own
  // error types, its encoded form.
  std::string localized_description;
  std::string type_name;
  std::optional<nlohmann::json> underlying;
};

struct Request {
  Route route;
  std::string request_id;
  std::string client_bookmark;
  std::optional<nlohmann::json> payload;
};
struct Reply {
  std::string request_id;
  std::optional<XpcError> error;
};

// A fresh random UUID in its usual textual form.
std::string NewUuid();

Request MakeRequest(const Route& route, std::optional<nlohmann::json> payload);
std::string EncodeRequest(const Request& r);
base::Result<Request> DecodeRequest(std::string_view data);
std::string EncodeReply(const Reply& r);
base::Result<Reply> DecodeReply(std::string_view data);

nlohmann::json EncodeSymlinkRequest(const SymlinkRequest& r);
base::Result<SymlinkRequest> DecodeSymlinkRequest(const nlohmann::json& j);
nlohmann::json EncodeUpdateRequest(const UpdateRequest& r);
base::Result<UpdateRequest> DecodeUpdateRequest(const nlohmann::json& j);
nlohmann::json EncodeTapRequest(const TapRequest& r);
base::Result<TapRequest> DecodeTapRequest(const nlohmann::json& j);
nlohmann::json EncodeNfsMountRequest(const NfsMountRequest& r);
base::Result<NfsMountRequest> DecodeNfsMountRequest(const nlohmann::json& j);
nlohmann::json EncodeNfsUnmountRequest(const NfsUnmountRequest& r);
base::Result<NfsUnmountRequest> DecodeNfsUnmountRequest(const nlohmann::json& j);

// Enumeration records.
nlohmann::json EncodeEnum(std::string_view case_name,
                          nlohmann::json values = nlohmann::json::object());
struct EnumValue {
  std::string case_name;
  nlohmann::json values;
};
base::Result<EnumValue> DecodeEnum(const nlohmann::json& j);

// File URLs: "file://" + the percent-encoded absolute path.
std::string FileUrl(std::string_view path);
base::Result<std::string> PathFromFileUrl(std::string_view url);

// The helper's error values as handlers throw them and clients get them back. The message of
// each is its text ("pathNotAllowed", "downgrade(from: \"4\", to: \"3\")"); the tag tells them
// apart.
inline constexpr base::ErrorTag kErrPathNotAllowed{"pathNotAllowed",
                                                   base::ErrorKind::kPermissionDenied};
inline constexpr base::ErrorTag kErrExistingSocketLink{"existingSocketLink",
                                                       base::ErrorKind::kAlreadyExists};
inline constexpr base::ErrorTag kErrBadSignature{"badSignature",
                                                 base::ErrorKind::kPermissionDenied};
inline constexpr base::ErrorTag kErrLaunchdPlistChanged{"launchdPlistChanged",
                                                        base::ErrorKind::kFailedPrecondition};
inline constexpr base::ErrorTag kErrDowngrade{"downgrade", base::ErrorKind::kFailedPrecondition};
inline constexpr base::ErrorTag kErrCodeInfo{"codeInfo", base::ErrorKind::kInternal};
// Message-layer errors the client tells apart.
inline constexpr base::ErrorTag kErrConnectionInvalid{"connectionInvalid",
                                                      base::ErrorKind::kUnavailable};
inline constexpr base::ErrorTag kErrConnectionInterrupted{"connectionInterrupted",
                                                          base::ErrorKind::kClosed};
inline constexpr base::ErrorTag kErrXpc{"xpc", base::ErrorKind::kProtocol};

base::Error DowngradeError(const std::string& from, const std::string& to);
// CodeInfoError cases: "getSelfPath", "getExternalStaticCode", "getSelfStaticCode",
// "createCodeSigningRequirement"; the text is "<case>(<status>)".
base::Error CodeInfoError(std::string_view case_name, int32_t status);

// A handler's error as it travels: the helper's own errors with their encoded form and type
// name, every other error as description and type name only.
XpcError HandlerErrorFor(const base::Error& e);
// The client's view of an error reply: the helper's own errors decoded back to their tagged
// values, every other message-layer error as kErrXpc with its text.
base::Error ErrorFromReply(const XpcError& e);
// "connectionInvalid", "routeNotRegistered(\"install\")", "handlerError(...)".
std::string XpcErrorText(const XpcError& e);

// One message per call; MSG_NOSIGNAL. Messages above kMaxMessage are refused.
[[nodiscard]] base::Status SendMessage(int fd, std::string_view data);
// One whole message. End of stream: kClosed. A message above kMaxMessage (read and dropped):
// kInvalidArgument. No message within `timeout`: kTimeout.
base::Result<std::string> RecvMessage(int fd, std::chrono::milliseconds timeout);

}  // namespace privhelper::wire

#endif  // TAMS_PRIVHELPER_WIRE_WIRE_H_
