#include "vodu/vnet/services/hcontrol/k8s/records.h"

#include <optional>
#include <utility>

#include "base/jsonfield/jsonfield.h"
#include "base/jsonfield/loose.h"

namespace vodu::vnet::services::k8s {
namespace {

namespace jf = base::jsonfield;
using base::ErrorKind;
using jf::Json;
using jf::kLooseMaybeText;
using jf::kLooseText;
using jf::LooseRecord;
using MaybeText = std::optional<std::string>;

// The server spells its keys one way: they match exactly. Everything else is lenient.
constexpr jf::ReadOptions kPeer{.rules = {.fold_case = false}};

// --- The records.

// An object's (or a list's) metadata, as far as we read it.
struct ObjectMeta {
  std::string name;
  std::string ns;
  std::string resource_version;
};
TAMS_JSON_RECORD(ObjectMeta) {
  static const jf::RecordTable& t =
      jf::Table<ObjectMeta>("ObjectMeta")
          .Field("name", &ObjectMeta::name, kLooseText)
          .Field("namespace", &ObjectMeta::ns, kLooseText)
          .Field("resourceVersion", &ObjectMeta::resource_version, kLooseText)
          .Build();
  return t;
}

// Any object of the cluster's, or a list: its metadata, and for a list its items kept as the
// server sent them.
struct ObjectHead {
  ObjectMeta metadata;
  Json items;
};
TAMS_JSON_RECORD(ObjectHead) {
  static const jf::RecordTable& t =
      jf::Table<ObjectHead>("ObjectHead")
          .Field("metadata", &ObjectHead::metadata, LooseRecord<ObjectMeta>())
          .Field("items", &ObjectHead::items)
          .Build();
  return t;
}

// One line of a watch stream.
struct WatchLine {
  MaybeText type;
  Json object;
};
TAMS_JSON_RECORD(WatchLine) {
  static const jf::RecordTable& t = jf::Table<WatchLine>("WatchLine")
                                        .Field("type", &WatchLine::type, kLooseMaybeText)
                                        .Field("object", &WatchLine::object)
                                        .Build();
  return t;
}

// A Status: the body of a failed request, and the object of an ERROR event.
struct StatusBody {
  MaybeText message;
  Json code;
};
TAMS_JSON_RECORD(StatusBody) {
  static const jf::RecordTable& t = jf::Table<StatusBody>("Status")
                                        .Field("message", &StatusBody::message, kLooseMaybeText)
                                        .Field("code", &StatusBody::code)
                                        .Build();
  return t;
}

// Reads a record from `obj`; R{} when `obj` is not an object.
template <class R>
R FromValue(const Json& obj) {
  R out;
  if (!obj.is_object() || !jf::Unmarshal(obj, out, kPeer)) return R{};
  return out;
}

// Reads a record from `text` (bounded in size and nesting); false when the text is not a JSON
// object.
template <class R>
bool FromText(std::string_view text, R& out) {
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos || text[start] != '{') return false;
  return static_cast<bool>(jf::ParseDirect(text, out, text.size(), kPeer));
}

}  // namespace

std::string ObjectKey(const Json& obj) {
  ObjectMeta m = FromValue<ObjectHead>(obj).metadata;
  return m.name.empty() ? "" : m.ns + "/" + m.name;
}

std::string ObjectVersion(const Json& obj) {
  return FromValue<ObjectHead>(obj).metadata.resource_version;
}

std::string StatusMessage(std::string_view body) {
  StatusBody s;
  return FromText(body, s) ? s.message.value_or("") : "";
}

base::Result<ListResult> DecodeList(std::string_view body, std::string_view what) {
  ObjectHead head;
  if (!FromText(body, head)) {
    return base::Error(ErrorKind::kProtocol, "list " + std::string(what) + ": not JSON");
  }
  ListResult out;
  if (head.items.is_array()) out.items = std::move(head.items);
  out.resource_version = std::move(head.metadata.resource_version);
  return out;
}

base::Result<WatchEvent> DecodeWatchLine(std::string_view line) {
  WatchLine w;
  if (!FromText(line, w) || !w.type) return base::Error(ErrorKind::kProtocol, "watch: bad event");
  WatchEvent e{std::move(*w.type), std::move(w.object)};
  if (e.type == "ERROR") {
    StatusBody s = FromValue<StatusBody>(e.object);
    std::string message = s.message.value_or("watch: error event");
    if (s.code == 410) return base::Error(kErrGone, message);
    return base::Error(ErrorKind::kUnavailable, message);
  }
  return e;
}

}  // namespace vodu::vnet::services::k8s
