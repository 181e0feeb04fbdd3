#include "vodu/vnet/services/hcontrol/k8s/kubeconfig.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "base/jsonfield/jsonfield.h"
#include "base/jsonfield/loose.h"

namespace vodu::vnet::services::k8s {
namespace {

using base::ErrorKind;
using nlohmann::json;

base::Error Invalid(std::string m) {
  return base::Error(ErrorKind::kInvalidArgument, std::move(m));
}

bool IsOneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (s == w) return true;
  }
  return false;
}

bool IsNullWord(std::string_view s) { return IsOneOf(s, {"", "~", "null", "Null", "NULL"}); }

// kubectl's YAML reader takes these for booleans (YAML 1.1), and YAML 1.2 readers take the
// first six.
std::optional<bool> BoolWord(std::string_view s) {
  if (IsOneOf(s, {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})) {
    return true;
  }
  if (IsOneOf(s, {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"})) {
    return false;
  }
  return std::nullopt;
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A plain decimal integer ("-12", "+3", "0"); leading zeros (octal in YAML 1.1) are not.
std::optional<json> DecimalInt(std::string_view s) {
  std::string_view d = s;
  if (!d.empty() && (d[0] == '-' || d[0] == '+')) d.remove_prefix(1);
  if (!IsDigits(d) || (d.size() > 1 && d[0] == '0')) return std::nullopt;
  if (s[0] == '-') {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return json(v);
  } else {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), v);
    if (ec == std::errc() && p == d.data() + d.size()) {
      if (v <= static_cast<uint64_t>(INT64_MAX)) return json(static_cast<int64_t>(v));
      return json(v);
    }
  }
  return std::nullopt;
}

// A plain decimal float: digits with a point and/or an exponent ("1.5", "-2e3", ".5").
std::optional<json> DecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  bool point = false, exp = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    exp = true;
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (!(i < s.size() && s[i] >= '0' && s[i] <= '9')) return std::nullopt;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (i != s.size() || (!point && !exp)) return std::nullopt;
  std::string text(s[0] == '+' ? s.substr(1) : s);
  try {
    return json(std::stod(text));
  } catch (const std::exception&) {
    return std::nullopt;  // out of range: kept as a string
  }
}

// What a plain (unquoted, untagged) scalar means.
json ResolvePlain(const std::string& s) {
  if (IsNullWord(s)) return nullptr;
  if (std::optional<bool> b = BoolWord(s)) return *b;
  if (std::optional<json> i = DecimalInt(s)) return *i;
  if (std::optional<json> f = DecimalFloat(s)) return *f;
  return s;
}

// Whether a string must be quoted to read back as a string: every word that some YAML reader
// (1.1 or 1.2) resolves to another type, and every number-like text.
bool NeedsQuotes(const std::string& s) {
  if (IsNullWord(s) || BoolWord(s) || s == "<<" || s == "=") return true;
  if (s.empty()) return true;
  // Blanks at either end and control characters are lost or changed in a plain scalar.
  if (s.front() == ' ' || s.back() == ' ' || s.front() == '\t' || s.back() == '\t') return true;
  for (char ch : s) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) return true;
  }
  // A value written at the start of a line that begins with a document marker ("--- x",
  // "...") is read as the marker: the emitter writes it plain.
  if (s.starts_with("---") || s.starts_with("...")) return true;
  char c = s[0];
  if ((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.') {
    // Numbers of any base and form (0x1f, 0o17, 1_000, 1:20, .inf, -.Inf, .NaN): quote every
    // text that starts like a number and has nothing but number characters.
    bool numberish = true;
    for (char ch : s) {
      if (!((ch >= '0' && ch <= '9') ||
            IsOneOf(std::string_view(&ch, 1),
                    {".", "-", "+", "_", ":", "e", "E", "x", "X", "o", "O", "b", "B",
                     "a", "A", "c", "C", "d", "D", "f", "F", "i", "I", "n", "N"}))) {
        numberish = false;
        break;
      }
    }
    if (numberish) return true;
  }
  return false;
}

// Why `s` is not YAML's printable text, or null when it is: strict UTF-8 (no overlong forms,
// no surrogates, nothing above U+10FFFF) without control characters other than tab, line feed,
// carriage return and next line. With `controls`, control characters pass (a scalar's value
// may hold them through escapes).
const char* NotYamlText(std::string_view s, bool controls = false) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (!controls && ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f)) {
        return "control character in text";
      }
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return "not UTF-8 text";
    }
    if (i + n >= s.size()) return "not UTF-8 text";  // cut short
    for (size_t k = 1; k <= n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return "not UTF-8 text";
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return "not UTF-8 text";
    }
    if (!controls && cp >= 0x80 && cp <= 0x9f && cp != 0x85) return "control character in text";
    i += n + 1;
  }
  return nullptr;
}

// Builds a JSON value from the parser's events.
class JsonBuilder final : public YAML::EventHandler {
 public:
  json TakeRoot() { return std::move(root_); }
  bool done() const { return done_; }

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override { done_ = true; }
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override { Add(nullptr, anchor, m); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YAML::ParserException(m, "unknown alias");
    // An alias copies its anchor's value; the copy counts against the node limit, so nested
    // aliases cannot expand without bound.
    Count(it->second.second, m);
    Add(it->second.first, YAML::NullAnchor, m);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    // Escapes can spell bytes that are not UTF-8 (and yaml-cpp writes some of its own).
    if (const char* why = NotYamlText(value, /*controls=*/true))
      throw YAML::ParserException(m, why);
    json v;
    if (tag == "?") {
      v = ResolvePlain(value);
    } else if (tag == "tag:yaml.org,2002:null") {
      v = nullptr;
    } else if (tag == "tag:yaml.org,2002:bool" && BoolWord(value)) {
      v = *BoolWord(value);
    } else if (tag == "tag:yaml.org,2002:int" && DecimalInt(value)) {
      v = *DecimalInt(value);
    } else if (tag == "tag:yaml.org,2002:float" && DecimalFloat(value)) {
      v = *DecimalFloat(value);
    } else {
      v = value;  // quoted ("!"), !!str, and tags kubectl does not know
    }
    // A key is the scalar's text as written.
    if (ExpectingKey()) {
      Count(1, m);
      stack_.back().key = value;
      stack_.back().have_key = true;
      return;
    }
    Add(std::move(v), anchor, m);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    Open(json::array(), anchor, m);
  }
  void OnSequenceEnd() override { Close(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Open(json::object(), anchor, m);
  }
  void OnMapEnd() override { Close(); }

 private:
  struct Frame {
    json value;
    YAML::anchor_t anchor = YAML::NullAnchor;
    size_t nodes_at_start = 0;
    std::string key;
    bool have_key = false;
  };

  bool ExpectingKey() const {
    return !stack_.empty() && stack_.back().value.is_object() && !stack_.back().have_key;
  }
  void Count(size_t n, const YAML::Mark& m) {
    nodes_ += n;
    if (nodes_ > kMaxYamlNodes) throw YAML::ParserException(m, "too many nodes");
  }
  void Open(json v, YAML::anchor_t anchor, const YAML::Mark& m) {
    if (ExpectingKey()) throw YAML::ParserException(m, "a mapping key must be a scalar");
    if (static_cast<int>(stack_.size()) >= kMaxYamlDepth) {
      throw YAML::ParserException(m, "nested too deeply");
    }
    Count(1, m);
    stack_.push_back(Frame{std::move(v), anchor, nodes_, "", false});
  }
  void Close() {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    if (f.anchor != YAML::NullAnchor) {
      anchors_[f.anchor] = {f.value, nodes_ - f.nodes_at_start + 1};
    }
    Place(std::move(f.value));
  }
  void Add(json v, YAML::anchor_t anchor, const YAML::Mark& m) {
    if (ExpectingKey()) {
      // A null or alias as a key: kubectl's reader turns keys into their text.
      stack_.back().key = v.is_string() ? v.get<std::string>() : v.dump();
      stack_.back().have_key = true;
      return;
    }
    Count(1, m);
    if (anchor != YAML::NullAnchor) anchors_[anchor] = {v, 1};
    Place(std::move(v));
  }
  void Place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return;
    }
    Frame& top = stack_.back();
    if (top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else {
      // A repeated key: the later value wins, as in kubectl's reader.
      top.value[top.key] = std::move(v);
      top.have_key = false;
    }
  }

  json root_;
  std::vector<Frame> stack_;
  std::map<YAML::anchor_t, std::pair<json, size_t>> anchors_;
  size_t nodes_ = 0;
  bool done_ = false;
};

void Emit(YAML::Emitter& out, const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginMap << YAML::EndMap;
        break;
      }
      out << YAML::BeginMap;
      for (auto it = v.begin(); it != v.end(); ++it) {
        out << YAML::Key;
        if (NeedsQuotes(it.key())) {
          out << YAML::DoubleQuoted << it.key();
        } else {
          out << it.key();
        }
        out << YAML::Value;
        Emit(out, it.value());
      }
      out << YAML::EndMap;
      break;
    case json::value_t::array:
      if (v.empty()) {
        out << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
        break;
      }
      out << YAML::BeginSeq;
      for (const json& e : v) Emit(out, e);
      out << YAML::EndSeq;
      break;
    case json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      if (NeedsQuotes(s)) {
        out << YAML::DoubleQuoted << s;
      } else {
        out << s;
      }
      break;
    }
    case json::value_t::null:
      out << YAML::Null;
      break;
    case json::value_t::boolean:
      out << v.get<bool>();
      break;
    default:  // numbers in their JSON spelling, which YAML reads alike
      out << v.dump();
      break;
  }
}

const json* Find(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string StringAt(const json& obj, const char* key) {
  const json* v = Find(obj, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Decodes standard Base64 (line breaks and blanks ignored, padding optional).
std::optional<std::string> DecodeBase64(std::string_view in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '+') {
      v = 62;
    } else if (c == '/') {
      v = 63;
    } else if (c == '=') {
      padding = true;
      continue;
    } else if (c == '\n' || c == '\r' || c == ' ' || c == '\t') {
      continue;
    } else {
      return std::nullopt;
    }
    if (padding) return std::nullopt;  // data after padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  if (bits >= 6) return std::nullopt;  // a lone final character
  return out;
}

// A Base64 data field: "" when absent or null.
base::Result<std::string> DecodeData(const json& v, const char* key) {
  if (v.is_null()) return std::string();
  if (!v.is_string()) return Invalid(std::string("bad ") + key + ": not a string");
  std::optional<std::string> d = DecodeBase64(v.get<std::string>());
  if (!d) return Invalid(std::string("bad ") + key + ": not Base64");
  return *d;
}

// --- What ClusterAccessFromConfig reads of a configuration: keys exact, a value of another
// type than its field's read as absent (base/jsonfield/loose.h); every other key is left alone.

namespace jf = base::jsonfield;
constexpr jf::ReadOptions kConfigRules{.rules = {.fold_case = false}};

struct Context {
  std::string cluster;
  std::string user;
};
TAMS_JSON_RECORD(Context) {
  static const jf::RecordTable& t = jf::Table<Context>("Context")
                                        .Field("cluster", &Context::cluster, jf::kLooseText)
                                        .Field("user", &Context::user, jf::kLooseText)
                                        .Build();
  return t;
}

struct Cluster {
  std::string server;
  json certificate_authority_data;  // Base64, checked when used
  bool insecure_skip_tls_verify = false;
  std::string tls_server_name;
};
TAMS_JSON_RECORD(Cluster) {
  static const jf::RecordTable& t =
      jf::Table<Cluster>("Cluster")
          .Field("server", &Cluster::server, jf::kLooseText)
          .Field("certificate-authority-data", &Cluster::certificate_authority_data)
          .Field("insecure-skip-tls-verify", &Cluster::insecure_skip_tls_verify, jf::kLooseBool)
          .Field("tls-server-name", &Cluster::tls_server_name, jf::kLooseText)
          .Build();
  return t;
}

struct User {
  json client_certificate_data;  // Base64, checked when used
  json client_key_data;
  std::string token;
};
TAMS_JSON_RECORD(User) {
  static const jf::RecordTable& t =
      jf::Table<User>("User")
          .Field("client-certificate-data", &User::client_certificate_data)
          .Field("client-key-data", &User::client_key_data)
          .Field("token", &User::token, jf::kLooseText)
          .Build();
  return t;
}

// The entries of the three lists: a name and the entry's own mapping. A cluster's is kept as
// it is, since one that is not a mapping is an error of its own.
struct ContextEntry {
  std::string name;
  Context context;
};
TAMS_JSON_RECORD(ContextEntry) {
  static const jf::RecordTable& t =
      jf::Table<ContextEntry>("ContextEntry")
          .Field("name", &ContextEntry::name, jf::kLooseText)
          .Field("context", &ContextEntry::context, jf::LooseRecord<Context>())
          .Build();
  return t;
}

struct ClusterEntry {
  std::string name;
  json cluster;
};
TAMS_JSON_RECORD(ClusterEntry) {
  static const jf::RecordTable& t = jf::Table<ClusterEntry>("ClusterEntry")
                                        .Field("name", &ClusterEntry::name, jf::kLooseText)
                                        .Field("cluster", &ClusterEntry::cluster)
                                        .Build();
  return t;
}

struct UserEntry {
  std::string name;
  User user;
};
TAMS_JSON_RECORD(UserEntry) {
  static const jf::RecordTable& t = jf::Table<UserEntry>("UserEntry")
                                        .Field("name", &UserEntry::name, jf::kLooseText)
                                        .Field("user", &UserEntry::user, jf::LooseRecord<User>())
                                        .Build();
  return t;
}

struct ConfigHead {
  std::string current_context;
};
TAMS_JSON_RECORD(ConfigHead) {
  static const jf::RecordTable& t =
      jf::Table<ConfigHead>("Config")
          .Field("current-context", &ConfigHead::current_context, jf::kLooseText)
          .Build();
  return t;
}

// Reads record R from `v`; R{} when `v` is not a mapping (the tables' codecs never fail).
template <class R>
R Read(const json& v) {
  R out;
  if (!v.is_object() || !jf::Unmarshal(v, out, kConfigRules)) return R{};
  return out;
}

// The first mapping of list `list` of `doc` whose name is `name`.
template <class E>
std::optional<E> Named(const json& doc, const char* list, const std::string& name) {
  const json* l = Find(doc, list);
  if (l == nullptr || !l->is_array()) return std::nullopt;
  for (const json& e : *l) {
    if (!e.is_object()) continue;
    E entry = Read<E>(e);
    if (entry.name == name) return entry;
  }
  return std::nullopt;
}

struct ListKind {
  const char* list;   // "clusters"
  const char* inner;  // "cluster"
};
constexpr ListKind kLists[] = {{"clusters", "cluster"}, {"contexts", "context"}, {"users", "user"}};

}  // namespace

base::Result<json> ParseYaml(std::string_view text) {
  if (text.size() > kMaxYamlBytes) return Invalid("larger than 16 MiB");
  // YAML is Unicode text; bytes that are not UTF-8 would not survive an encoding.
  if (const char* why = NotYamlText(text)) return Invalid(why);
  try {
    std::istringstream in{std::string(text)};
    YAML::Parser parser(in);
    JsonBuilder b;
    if (!parser.HandleNextDocument(b)) return json(nullptr);
    return b.TakeRoot();
  } catch (const YAML::Exception& e) {
    return Invalid(e.what());
  } catch (const std::exception& e) {
    return Invalid(e.what());
  }
}

base::Result<std::string> EncodeYaml(const json& doc) {
  YAML::Emitter out;
  out.SetIndent(2);
  out.SetMapFormat(YAML::Block);
  out.SetSeqFormat(YAML::Block);
  Emit(out, doc);
  if (!out.good()) return base::Error(ErrorKind::kInternal, out.GetLastError());
  std::string s = out.c_str();
  s.push_back('\n');
  return s;
}

base::Result<json> SanitizeGuestConfig(const json& guest) {
  if (!guest.is_null() && !guest.is_object()) return Invalid("not a mapping");
  json doc = guest.is_null() ? json::object() : guest;
  const std::string product(kProductName);
  std::string first_context_name;
  bool have[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    const ListKind& k = kLists[i];
    const json* l = Find(doc, k.list);
    if (l == nullptr || !l->is_array() || l->empty() || !(*l)[0].is_object()) {
      doc.erase(k.list);
      continue;
    }
    json entry = (*l)[0];
    if (i == 1) first_context_name = StringAt(entry, "name");
    entry["name"] = product;
    have[i] = true;
    doc[k.list] = json::array({std::move(entry)});
  }
  if (have[0]) {
    json& c = doc["clusters"][0];
    if (c.contains("cluster") && c["cluster"].is_object())
      c["cluster"].erase("certificate-authority");
  }
  if (have[2]) {
    json& u = doc["users"][0];
    if (u.contains("user") && u["user"].is_object()) {
      for (const char* f :
           {"exec", "auth-provider", "tokenFile", "client-certificate", "client-key"}) {
        u["user"].erase(f);
      }
    }
  }
  if (have[1]) {
    json& c = doc["contexts"][0];
    if (!c.contains("context") || !c["context"].is_object()) c["context"] = json::object();
    // The new context reaches the new cluster with the new user, never one of the user's own.
    if (have[0]) {
      c["context"]["cluster"] = product;
    } else {
      c["context"].erase("cluster");
    }
    if (have[2]) {
      c["context"]["user"] = product;
    } else {
      c["context"].erase("user");
    }
  }
  const json* cur = Find(doc, "current-context");
  if (have[1] && cur != nullptr && cur->is_string() && *cur == first_context_name) {
    doc["current-context"] = product;
  } else {
    doc.erase("current-context");
  }
  return doc;
}

base::Result<std::string> MergeKubeconfig(const json& fresh,
                                          const std::optional<std::string>& user_text,
                                          bool set_context) {
  json doc = fresh.is_object() ? fresh : json::object();
  const std::string product(kProductName);
  if (user_text) {
    base::Result<json> old = ParseYaml(*user_text);
    if (!old) return old.error().Wrap("parse old config");
    if (!old->is_null() && !old->is_object()) {
      return Invalid("parse old config: not a mapping");
    }
    if (old->is_object()) {
      for (auto it = old->begin(); it != old->end(); ++it) doc[it.key()] = it.value();
    }
    for (const ListKind& k : kLists) {
      const json* entry = nullptr;
      if (const json* l = Find(fresh, k.list); l != nullptr && l->is_array() && !l->empty()) {
        entry = &(*l)[0];
      }
      json out = json::array();
      if (const json* l = Find(doc, k.list); l != nullptr && l->is_array()) {
        for (const json& e : *l) {
          if (!e.is_object()) continue;
          if (entry != nullptr && StringAt(e, "name") == product) continue;
          out.push_back(e);
        }
      }
      if (entry != nullptr) out.push_back(*entry);
      doc[k.list] = std::move(out);
    }
  }
  if (set_context) doc["current-context"] = product;
  base::Result<std::string> text = EncodeYaml(doc);
  if (!text) return text.error().Wrap("encode merged config");
  return text;
}

base::Result<ClusterAccess> ClusterAccessFromConfig(const json& config) {
  std::string ctx_name = Read<ConfigHead>(config).current_context;
  if (ctx_name.empty()) return Invalid("no current context");
  std::optional<ContextEntry> ctx = Named<ContextEntry>(config, "contexts", ctx_name);
  if (!ctx) return Invalid("context \"" + ctx_name + "\" not found");
  const std::string& cluster_name = ctx->context.cluster;
  const std::string& user_name = ctx->context.user;
  std::optional<ClusterEntry> cluster_entry = Named<ClusterEntry>(config, "clusters", cluster_name);
  if (!cluster_entry) return Invalid("cluster \"" + cluster_name + "\" not found");
  if (!cluster_entry->cluster.is_object()) {
    return Invalid("cluster \"" + cluster_name + "\" is empty");
  }
  Cluster cluster = Read<Cluster>(cluster_entry->cluster);
  ClusterAccess a;
  a.server = cluster.server;
  if (a.server.empty()) return Invalid("cluster \"" + cluster_name + "\" has no server");
  TAMS_ASSIGN_OR_RETURN(
      a.ca_pem, DecodeData(cluster.certificate_authority_data, "certificate-authority-data"));
  a.insecure_skip_verify = cluster.insecure_skip_tls_verify;
  a.tls_server_name = cluster.tls_server_name;
  if (!user_name.empty()) {
    std::optional<UserEntry> user_entry = Named<UserEntry>(config, "users", user_name);
    if (!user_entry) return Invalid("user \"" + user_name + "\" not found");
    const User& u = user_entry->user;
    TAMS_ASSIGN_OR_RETURN(a.cert_pem,
                          DecodeData(u.client_certificate_data, "client-certificate-data"));
    TAMS_ASSIGN_OR_RETURN(a.key_pem, DecodeData(u.client_key_data, "client-key-data"));
    a.token = u.token;
  }
  return a;
}

}  // namespace vodu::vnet::services::k8s
