#include "base/jsonfield/jsonfield.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace demo {

using base::jsonfield::Json;
using base::jsonfield::kOmitEmpty;

struct Inner {
  uint16_t Port = 0;
  std::string Name;
};

struct Outer {
  std::string Id;
  bool Flag = false;
  int64_t Count = 0;
  std::vector<Inner> Items;
  std::map<std::string, std::string> Labels;
  std::set<std::string> Ports;
  std::optional<Inner> Maybe;
  std::optional<int64_t> Size;
  Json Free;
};

TAMS_JSON_RECORD(Inner) {
  static const base::jsonfield::RecordTable& t = base::jsonfield::Table<Inner>("Inner")
                                                     .Field("Port", &Inner::Port)
                                                     .Field("Name", &Inner::Name, kOmitEmpty)
                                                     .Build();
  return t;
}

TAMS_JSON_RECORD(Outer) {
  static const base::jsonfield::RecordTable& t = base::jsonfield::Table<Outer>("Outer")
                                                     .Field("Id", &Outer::Id)
                                                     .Field("Flag", &Outer::Flag, kOmitEmpty)
                                                     .Field("Count", &Outer::Count)
                                                     .Field("Items", &Outer::Items)
                                                     .Field("Labels", &Outer::Labels)
                                                     .Field("Ports", &Outer::Ports, kOmitEmpty)
                                                     .Field("Maybe", &Outer::Maybe)
                                                     .Field("Size", &Outer::Size, kOmitEmpty)
                                                     .Field("Free", &Outer::Free, kOmitEmpty)
                                                     .Build();
  return t;
}

// A record written in table order, with a base, a checked text, a range and an alias.
struct Base {
  std::string Zeta;
  int64_t Alpha = 0;
};
struct Ordered : Base {
  std::string Word;  // must be lower case letters
  int32_t Level = 0;
  std::map<std::string, std::string> Opts;
};

bool DecodeLowerWord(const Json& j, void* out, base::jsonfield::Reader& r, bool null_ok) {
  if (!base::jsonfield::CodecOf<std::string>().decode(j, out, r, null_ok)) return false;
  for (char c : *static_cast<std::string*>(out)) {
    if (c < 'a' || c > 'z') return r.Fail(base::jsonfield::Problem::kValue, "word", "not a word");
  }
  return true;
}
const base::jsonfield::ValueCodec kLowerWord{"word", &DecodeLowerWord,
                                             base::jsonfield::CodecOf<std::string>().encode,
                                             base::jsonfield::CodecOf<std::string>().encode_ordered,
                                             base::jsonfield::CodecOf<std::string>().empty};

TAMS_JSON_RECORD(Base) {
  static const base::jsonfield::RecordTable& t = base::jsonfield::Table<Base>("Base")
                                                     .Field("zeta", &Base::Zeta)
                                                     .Field("alpha", &Base::Alpha)
                                                     .Build();
  return t;
}

TAMS_JSON_RECORD(Ordered) {
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<Ordered>("Ordered", base::jsonfield::kKeepOrder)
          .Include<Base>()
          .Field("word", &Ordered::Word, kLowerWord, kOmitEmpty)
          .Field("level", &Ordered::Level)
          .Range(1, 9)
          .Field("Opts", &Ordered::Opts, kOmitEmpty)
          .Alias("options")
          .Build();
  return t;
}

}  // namespace demo

namespace demo {

// Keys read under a key map, and a required list that refuses null.
struct Mapped {
  int64_t userId = 0;
  std::map<std::string, std::string> tagMap;
  std::vector<int> items;
};

TAMS_JSON_RECORD(Mapped) {
  static const base::jsonfield::RecordTable& t =
      base::jsonfield::Table<Mapped>("Mapped")
          .Field("userId", &Mapped::userId)
          .Field("tagMap", &Mapped::tagMap, kOmitEmpty)
          .Field("items", &Mapped::items, base::jsonfield::kNotNull)
          .Build();
  return t;
}

// A table with a key that itself holds an underscore: under a key map that converts
// snake_case, a member spelled "user_id" maps to "userId" and never matches "user_id".
struct Snake {
  int64_t user_id = 0;
  int64_t userId = 0;
};

TAMS_JSON_RECORD(Snake) {
  static const base::jsonfield::RecordTable& t = base::jsonfield::Table<Snake>("Snake")
                                                     .Field("user_id", &Snake::user_id, kOmitEmpty)
                                                     .Field("userId", &Snake::userId, kOmitEmpty)
                                                     .Build();
  return t;
}

// "user_id" -> "userId", "tag_map" -> "tagMap": enough of snake_case for the test.
bool TestKeyMap(std::string_view key, std::string* out) {
  if (key.find('_') == std::string_view::npos) return false;
  out->clear();
  bool up = false;
  for (char c : key) {
    if (c == '_') {
      up = true;
      continue;
    }
    out->push_back(up ? static_cast<char>(c - 'a' + 'A') : c);
    up = false;
  }
  return true;
}

}  // namespace demo

namespace base::jsonfield {
namespace {

constexpr size_t kLimit = 1 << 20;

TEST(JsonField, DecodesFieldsNullsAndKeyCase) {
  demo::Outer o;
  ASSERT_TRUE(
      Parse(R"({"id":"abc","FLAG":true,"Count":-7,"Items":[{"Port":80},{"port":443,"Name":"x"}],
      "Labels":{"a":"1"},"Ports":{"80/tcp":{},"53/udp":{}},"Maybe":null,"Size":0,"Free":{"k":[1]},
      "Unknown":{"deep":[1,2]}})",
            o, kLimit));
  EXPECT_EQ(o.Id, "abc");
  EXPECT_TRUE(o.Flag);
  EXPECT_EQ(o.Count, -7);
  ASSERT_EQ(o.Items.size(), 2u);
  EXPECT_EQ(o.Items[1].Port, 443);
  EXPECT_EQ(o.Items[1].Name, "x");
  EXPECT_EQ(o.Labels.at("a"), "1");
  EXPECT_EQ(o.Ports, (std::set<std::string>{"53/udp", "80/tcp"}));
  EXPECT_FALSE(o.Maybe.has_value());
  ASSERT_TRUE(o.Size.has_value());  // a present zero is not an absent value
  EXPECT_EQ(*o.Size, 0);
  EXPECT_EQ(o.Free, Json::parse(R"({"k":[1]})"));

  // The exact key wins over one that only matches ignoring case.
  demo::Inner in;
  ASSERT_TRUE(Parse(R"({"name":"lower","Name":"exact"})", in, kLimit));
  EXPECT_EQ(in.Name, "exact");

  // null anywhere decodes to the zero value.
  demo::Outer z;
  ASSERT_TRUE(Parse(R"({"Id":null,"Count":null,"Items":null,"Labels":null})", z, kLimit));
  EXPECT_EQ(z.Id, "");
  EXPECT_TRUE(z.Items.empty());
  ASSERT_TRUE(Parse("null", z, kLimit));
}

TEST(JsonField, RejectsWrongTypesWithTheFieldPath) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"Id":5})", "json: Id: cannot decode number as string"},
      {R"({"Flag":"yes"})", "json: Flag: cannot decode string as boolean"},
      {R"({"Count":1.5})", "json: Count: cannot decode number as int64"},
      {R"({"Count":1e3})", "json: Count: cannot decode number as int64"},
      {R"({"Items":[{"Port":80},{"Port":70000}]})",
       "json: Items[1].Port: value 70000 out of range for uint16"},
      {R"({"Items":[{"Port":-1}]})", "json: Items[0].Port: value -1 out of range for uint16"},
      {R"({"Items":{}})", "json: Items: cannot decode object as array"},
      {R"({"Labels":{"a":1}})", "json: Labels[\"a\"]: cannot decode number as string"},
      {R"({"Ports":{"80/tcp":1}})", "json: Ports[\"80/tcp\"]: cannot decode number as object"},
      {R"({"Maybe":[]})", "json: Maybe: cannot decode array as Inner"},
      {R"([1])", "json: cannot decode array as Outer"},
      {R"({"Id":"x")", nullptr},  // truncated document
      {R"({"Id":"x"} trailing)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    demo::Outer o;
    Status st = Parse(c.text, o, kLimit);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrorKind::kProtocol));
    if (c.error != nullptr) {
      EXPECT_EQ(st.error().message(), c.error);
    } else {
      EXPECT_TRUE(st.error().message().starts_with("json: parse error")) << st.error().message();
    }
  }
}

TEST(JsonField, EncodesAbsentAsNullAndLeavesOutEmptyFields) {
  demo::Outer empty;
  EXPECT_EQ(EncodeText(empty), R"({"Count":0,"Id":"","Items":null,"Labels":null,"Maybe":null})");

  demo::Outer full;
  full.Id = "i";
  full.Flag = true;
  full.Items = {{80, ""}, {0, "n"}};
  full.Labels = {{"k", "v"}};
  full.Ports = {"80/tcp"};
  full.Maybe = demo::Inner{};
  full.Size = 0;
  full.Free = Json::parse(R"({"a":null})");
  EXPECT_EQ(EncodeText(full),
            R"({"Count":0,"Flag":true,"Free":{"a":null},"Id":"i","Items":[{"Port":80},)"
            R"({"Name":"n","Port":0}],"Labels":{"k":"v"},"Maybe":{"Port":0},"Ports":{"80/tcp":{}},)"
            R"("Size":0})");

  // What is encoded decodes to the same record.
  demo::Outer back;
  ASSERT_TRUE(Parse(EncodeText(full), back, kLimit));
  EXPECT_EQ(EncodeText(back), EncodeText(full));
}

TEST(JsonField, StrictReadingTellsMissingNullAndWrongTypeApart) {
  // What the writer produces reads back strictly.
  demo::Outer full;
  full.Id = "i";
  full.Items = {{80, "n"}};
  demo::Outer back;
  ASSERT_TRUE(Unmarshal(Encode(full), back, {.rules = kStrict}));
  EXPECT_EQ(EncodeText(back), EncodeText(full));

  struct Case {
    const char* text;
    Problem problem;  // what the strict reading reports
    const char* error;
    const char* lenient_error;  // nullptr: the lenient reading accepts it
  };
  // The smallest document the writer produces (every field without kOmitEmpty), changed in one
  // member.
  auto doc = [](const char* key, const char* value) {
    Json j = Json::parse(R"({"Id":"","Count":0,"Items":null,"Labels":null,"Maybe":null})");
    if (value == nullptr) {
      j.erase(key);
    } else {
      j[key] = Json::parse(value);
    }
    return j.dump();
  };
  const std::string missing_id = doc("Id", nullptr);
  const std::string null_id = doc("Id", "null");
  const std::string number_id = doc("Id", "5");
  const std::string folded_id = [&] {
    Json j = Json::parse(missing_id);
    j["ID"] = "x";
    return j.dump();
  }();
  const std::string null_port = doc("Items", R"([{"Port":null}])");
  const std::string null_record = doc("Items", "[null]");
  const std::string null_label = doc("Labels", R"({"a":null})");
  const Case cases[] = {
      {missing_id.c_str(), Problem::kMissing, "json: Id: missing", nullptr},
      {folded_id.c_str(), Problem::kMissing, "json: Id: missing", nullptr},
      {null_id.c_str(), Problem::kNull, "json: Id: cannot decode null as string", nullptr},
      {number_id.c_str(), Problem::kType, "json: Id: cannot decode number as string",
       "json: Id: cannot decode number as string"},
      {null_port.c_str(), Problem::kNull, "json: Items[0].Port: cannot decode null as uint16",
       nullptr},
      {null_record.c_str(), Problem::kNull, "json: Items[0]: cannot decode null as Inner", nullptr},
      {null_label.c_str(), Problem::kNull, R"(json: Labels["a"]: cannot decode null as string)",
       nullptr},
      {"null", Problem::kNull, "json: cannot decode null as Outer", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json j = Json::parse(c.text);
    demo::Outer o;
    Status st = Unmarshal(j, o, {.rules = kStrict});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(st.error().Is(ErrorKind::kProtocol));
    Problem seen{};
    ReadOptions keep{.rules = kStrict, .text = [](const DecodeFailure& f) {
                       return Error(ErrorKind::kProtocol, std::to_string(int(f.problem)));
                     }};
    Status again = Unmarshal(j, o, keep);
    ASSERT_FALSE(again);
    seen = static_cast<Problem>(std::stoi(again.error().message()));
    EXPECT_EQ(seen, c.problem);
    demo::Outer l;
    Status lenient = Unmarshal(j, l);
    if (c.lenient_error == nullptr) {
      EXPECT_TRUE(lenient) << lenient.error().message();
    } else {
      ASSERT_FALSE(lenient);
      EXPECT_EQ(lenient.error().message(), c.lenient_error);
    }
  }
}

TEST(JsonField, TableOrderBasesCodecsRangesAndAliases) {
  demo::Ordered o;
  o.Zeta = "z";
  o.Alpha = 3;
  o.Level = 2;
  // Table order, the base's fields first; Encode and EncodeText write them sorted.
  EXPECT_EQ(EncodeOrdered(o).dump(), R"({"zeta":"z","alpha":3,"level":2})");
  EXPECT_EQ(Encode(o).dump(), R"({"alpha":3,"level":2,"zeta":"z"})");
  EXPECT_EQ(EncodeText(o), R"({"alpha":3,"level":2,"zeta":"z"})");
  // Inside a list, a kKeepOrder record keeps its order; a record without the flag is sorted.
  std::vector<demo::Ordered> list{o};
  EXPECT_EQ(EncodeOrdered(list).dump(), R"([{"zeta":"z","alpha":3,"level":2}])");
  demo::Inner inner{80, "n"};
  EXPECT_EQ(EncodeOrdered(inner).dump(), R"({"Name":"n","Port":80})");

  struct Case {
    const char* text;
    const char* error;  // nullptr: decodes
  };
  const Case cases[] = {
      {R"({"zeta":"a","alpha":1,"level":9,"word":"ok","options":{"k":"v"}})", nullptr},
      {R"({"level":1})", nullptr},
      {R"({"level":0})", "json: level: value 0 out of range for [1, 9]"},
      {R"({"level":10})", "json: level: value 10 out of range for [1, 9]"},
      {R"({"level":-1})", "json: level: value -1 out of range for [1, 9]"},
      {R"({"level":4294967296})", "json: level: value 4294967296 out of range for int32"},
      {R"({"word":"Not"})", "json: word: not a word"},
      {R"({"word":7})", "json: word: cannot decode number as string"},
      {R"({"alpha":"1"})", "json: alpha: cannot decode string as int64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    demo::Ordered d;
    Status st = Parse(c.text, d, kLimit);
    if (c.error == nullptr) {
      ASSERT_TRUE(st) << st.error().message();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
  }
  demo::Ordered d;
  ASSERT_TRUE(
      Parse(R"({"ZETA":"a","Alpha":1,"level":9,"word":"ok","OPTIONS":{"k":"v"}})", d, kLimit));
  EXPECT_EQ(d.Zeta, "a");
  EXPECT_EQ(d.Alpha, 1);
  EXPECT_EQ(d.Opts.at("k"), "v");
  // Strict reading matches neither folded keys nor aliases.
  demo::Ordered s;
  ASSERT_TRUE(Unmarshal(Json::parse(R"({"zeta":"","alpha":0,"level":1,"options":{"k":"v"}})"), s,
                        {.rules = kStrict}));
  EXPECT_TRUE(s.Opts.empty());
}

TEST(JsonField, DocumentOrderReadingLetsTheLaterSpellingWin) {
  struct Case {
    const char* text;
    int64_t alpha;
    std::string zeta;
  };
  const Case cases[] = {
      {R"({"alpha":1,"ALPHA":2})", 2, "keep"},
      {R"({"ALPHA":2,"alpha":1})", 1, "keep"},
      {R"({"Zeta":null,"alpha":null})", 7, "keep"},
      {R"({"zeta":"x","unknown":[1]})", 7, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    demo::Base b{"keep", 7};
    Result<OrderedJson> j = ParseOrderedText(c.text, kLimit);
    ASSERT_TRUE(j);
    ASSERT_TRUE(UnmarshalDocumentOrder(*j, b));
    EXPECT_EQ(b.Alpha, c.alpha);
    EXPECT_EQ(b.Zeta, c.zeta);
  }
  demo::Base b;
  Status st = UnmarshalDocumentOrder(OrderedJson::parse(R"({"alpha":true})"), b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: alpha: cannot decode boolean as int64");
  st = UnmarshalDocumentOrder(OrderedJson::parse("[]"), b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: cannot decode array as Base");
}

TEST(JsonField, IntegerLimits) {
  uint64_t u = 0;
  ASSERT_TRUE(Parse("18446744073709551615", u, kLimit));
  EXPECT_EQ(u, UINT64_MAX);
  int64_t i = 0;
  EXPECT_FALSE(Parse("9223372036854775808", i, kLimit));
  ASSERT_TRUE(Parse("-9223372036854775808", i, kLimit));
  EXPECT_EQ(i, INT64_MIN);
  EXPECT_FALSE(Parse("-1", u, kLimit));
  int32_t small = 0;
  EXPECT_FALSE(Parse("2147483648", small, kLimit));
}

// Nesting of `depth` arrays around a number, or of `depth` objects.
std::string NestedArrays(size_t depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}
std::string NestedObjects(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"k":)";
  return s + "1" + std::string(depth, '}');
}

TEST(JsonField, ParseLimits) {
  struct Case {
    std::string name;
    std::string text;
    size_t max_bytes;
    const ErrorTag* error;  // nullptr: parses
  };
  const std::string quoted_brackets = "[\"" + std::string(2000, '[') + "\"]";
  const std::string escaped_quote = R"(["\"[[[[", 1])";
  std::string wide = "[";
  for (int i = 0; i < 10'000; ++i) wide += "[{}],";
  wide += "[]]";
  const Case cases[] = {
      {"arrays at the limit", NestedArrays(kMaxDepth), kLimit, nullptr},
      {"arrays one past the limit", NestedArrays(kMaxDepth + 1), kLimit, &kErrJsonTooDeep},
      {"objects at the limit", NestedObjects(kMaxDepth), kLimit, nullptr},
      {"objects one past the limit", NestedObjects(kMaxDepth + 1), kLimit, &kErrJsonTooDeep},
      {"a million deep", NestedArrays(1'000'000), 4 << 20, &kErrJsonTooDeep},
      {"a million deep, cut short", std::string(1'000'000, '['), 4 << 20, &kErrJsonTooDeep},
      {"brackets inside a string", quoted_brackets, kLimit, nullptr},
      {"an escaped quote keeps the string open", escaped_quote, kLimit, nullptr},
      {"many values side by side", wide, kLimit, nullptr},
      {"exactly the size limit", "[1,2]", 5, nullptr},
      {"one byte over the size limit", "[1,2] ", 5, &kErrJsonTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Json> j = ParseText(c.text, c.max_bytes);
    Result<OrderedJson> o = ParseOrderedText(c.text, c.max_bytes);
    if (c.error == nullptr) {
      ASSERT_TRUE(j) << j.error().message();
      ASSERT_TRUE(o) << o.error().message();
      EXPECT_EQ(j->dump(), o->dump());
      continue;
    }
    ASSERT_FALSE(j);
    ASSERT_FALSE(o);
    EXPECT_TRUE(j.error().Is(*c.error)) << j.error().message();
    EXPECT_TRUE(o.error().Is(*c.error)) << o.error().message();
    EXPECT_EQ(j.error().kind(), ErrorKind::kProtocol);
  }
}

TEST(JsonField, KeyMapAppliesToRecordKeysOnly) {
  ReadRules rules = kStrict;
  rules.key_map = &demo::TestKeyMap;
  demo::Mapped m;
  ASSERT_TRUE(
      Parse(R"({"user_id":7,"tag_map":{"a_b":"c"},"items":[1]})", m, kLimit, {.rules = rules}));
  EXPECT_EQ(m.userId, 7);
  EXPECT_EQ(m.tagMap.count("a_b"), 1u);  // map keys are data
  // The record's own spelling passes too, and of two spellings the first in order wins.
  ASSERT_TRUE(Parse(R"({"userId":8,"user_id":9,"items":[]})", m, kLimit, {.rules = rules}));
  EXPECT_EQ(m.userId, 8);
  // A key that maps away does not match under its own spelling.
  struct Probe {
    const char* text;
    bool ok;
  } const probes[] = {
      {R"({"items":[],"user_id":1})", true},
      {R"({"items":[]})", false},                // userId missing
      {R"({"user_id":1,"items":null})", false},  // kNotNull under strict rules
      {R"({"user_id":1})", false},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(static_cast<bool>(Parse(p.text, m, kLimit, {.rules = rules})), p.ok);
  }
  // Lenient rules still read null as empty.
  EXPECT_TRUE(Parse(R"({"userId":1,"items":null})", m, kLimit));
}

TEST(JsonField, ParseLimitsKeepTheParsersOwnErrors) {
  // Text the depth count passes but that is not JSON is still refused by the parser.
  for (const char* text : {"]]]]", "[1,2", "{\"a\":}", "[\"\\\"]"}) {
    SCOPED_TRACE(text);
    Result<Json> j = ParseText(text, kLimit);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().kind(), ErrorKind::kProtocol);
    EXPECT_EQ(j.error().message().rfind("json: parse error", 0), 0u) << j.error().message();
  }
}

// Record keys upper-cased on the way out and lower-cased on the way in: map keys and free-form
// values keep their spelling both ways.
bool UpperKey(std::string_view k, std::string* out) {
  *out = std::string(k);
  for (char& c : *out) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return *out != k;
}
bool LowerFirst(std::string_view k, std::string* out) {
  if (k.empty() || k[0] != 'x') return false;
  *out = std::string(k.substr(1));
  return true;
}

TEST(JsonField, KeyMapsRenameRecordKeysOnly) {
  demo::Outer o;
  o.Id = "a";
  o.Items = {{.Port = 80, .Name = "web"}};
  o.Labels = {{"appVersion", "1"}};
  o.Maybe = demo::Inner{.Port = 1};
  o.Free = Json::parse(R"({"keepMe":1})");
  Json j = EncodeWithKeys(o, &UpperKey);
  EXPECT_EQ(j.dump(),
            R"({"COUNT":0,"FREE":{"keepMe":1},"ID":"a","ITEMS":[{"NAME":"web","PORT":80}],)"
            R"("LABELS":{"appVersion":"1"},"MAYBE":{"PORT":1}})");
  // The thread's renaming ends with the encoding.
  EXPECT_EQ(Encode(o.Items[0]).dump(), R"({"Name":"web","Port":80})");

  // Reading: "xId" is renamed to "Id"; the map's "xKey" stays; of two spellings of one key the
  // first in the object's order wins ("Count" sorts before "xCount").
  Json in = Json::parse(R"({"xId":"b","Count":1,"xCount":2,"xItems":[{"xPort":8}],)"
                        R"("Labels":{"xKey":"v"}})");
  demo::Outer got;
  ASSERT_TRUE(Unmarshal(in, got, {.rules = {.fold_case = false, .key_map = &LowerFirst}}));
  EXPECT_EQ(got.Id, "b");
  EXPECT_EQ(got.Count, 1);
  ASSERT_EQ(got.Items.size(), 1u);
  EXPECT_EQ(got.Items[0].Port, 8);
  EXPECT_EQ(got.Labels, (std::map<std::string, std::string>{{"xKey", "v"}}));
  // Without the map the renamed spellings match nothing.
  demo::Outer plain;
  ASSERT_TRUE(Unmarshal(in, plain, {.rules = {.fold_case = false}}));
  EXPECT_EQ(plain.Id, "");
}

}  // namespace
}  // namespace base::jsonfield

namespace base::jsonfield {
namespace {

// Whether the direct reader itself must decode a case, or must leave it to Parse.
enum class Direct { kTaken, kDeclined };

// Runs the jobs on three threads at once, each taking the next job left.
const ParallelRunner& ThreadRunner() {
  static const ParallelRunner run = [](size_t n, const std::function<void(size_t)>& job) {
    std::atomic<size_t> next{0};
    auto drain = [&] {
      for (size_t k = next.fetch_add(1); k < n; k = next.fetch_add(1)) job(k);
    };
    std::thread a(drain), b(drain);
    drain();
    a.join();
    b.join();
  };
  return run;
}
// Runs the jobs on the calling thread, the last first.
const ParallelRunner& BackwardsRunner() {
  static const ParallelRunner run = [](size_t n, const std::function<void(size_t)>& job) {
    for (size_t k = n; k > 0; --k) job(k - 1);
  };
  return run;
}

// ParseDirect gives Parse's outcome (value or error text) byte for byte, and the direct reader
// alone decodes the case or declines it as `direct` says.
template <class T>
void ExpectSameAsParse(const std::string& text, const ReadRules& rules, Direct direct) {
  SCOPED_TRACE(text);
  T via_json{}, via_direct{}, alone{};
  Status a = Parse(text, via_json, kLimit, {.rules = rules});
  Status b = ParseDirect(text, via_direct, kLimit, {.rules = rules});
  ASSERT_EQ(static_cast<bool>(a), static_cast<bool>(b));
  if (a) {
    EXPECT_EQ(EncodeText(via_direct), EncodeText(via_json));
  } else {
    EXPECT_EQ(b.error().message(), a.error().message());
  }
  bool taken = TryParseDirect(text, alone, kLimit, rules);
  EXPECT_EQ(taken, direct == Direct::kTaken);
  if (taken) {
    ASSERT_TRUE(a) << "the direct reader accepted what Parse refuses: " << a.error().message();
    EXPECT_EQ(EncodeText(alone), EncodeText(via_json));
  }
  // Lists read in parts on several threads (a part per element and more) read the same.
  for (size_t part_bytes : {0, 1, 7, 40}) {
    SCOPED_TRACE("parts of " + std::to_string(part_bytes) + " bytes");
    for (const ParallelRunner* run : {&ThreadRunner(), &BackwardsRunner()}) {
      T split{};
      bool split_taken = TryParseDirect(text, split, kLimit, rules, {run, part_bytes});
      EXPECT_EQ(split_taken, taken);
      if (split_taken && taken) {
        EXPECT_EQ(EncodeText(split), EncodeText(alone));
      }
      T whole{};
      Status c = ParseDirect(text, whole, kLimit, {.rules = rules, .parallel = {run, part_bytes}});
      ASSERT_EQ(static_cast<bool>(c), static_cast<bool>(a));
      if (a) {
        EXPECT_EQ(EncodeText(whole), EncodeText(via_json));
      } else {
        EXPECT_EQ(c.error().message(), a.error().message());
      }
    }
  }
}

TEST(JsonFieldDirect, RecordsReadAsParseReadsThem) {
  const char* kMin = R"("Id":"i","Count":1,"Items":null,"Labels":null,"Maybe":null)";
  auto doc = [&](const std::string& more) { return "{" + std::string(kMin) + more + "}"; };
  struct Case {
    std::string text;
    Direct direct;
  };
  const Case cases[] = {
      // Values of every codec, blanks between every token.
      {" {\t\"Id\" : \"a\" ,\n\"Count\":-7,\"Items\":[ {\"Port\":80,\"Name\":\"n\"},{\"Port\":0} ],"
       "\"Labels\":{\"k\":\"v\",\"\":\"\"},\"Ports\":{\"80\":{},\"81\":null},\"Maybe\":{\"Port\":1}"
       ","
       "\"Size\":9007199254740993,\"Flag\":true} \r\n",
       Direct::kTaken},
      {doc(R"(,"Free":{"b":[1,2.5,-0,1e300,"x",null,true],"a":{}})"), Direct::kTaken},
      {doc(R"(,"Free":12345678901234567890123)"), Direct::kTaken},  // a number Json reads as float
      // A number beyond a double is Json's "number overflow", also where nothing reads it;
      // one that underflows is 0 to both.
      {doc(R"(,"x":1e999)"), Direct::kDeclined},
      {doc(R"(,"x":-8000000000e0000000000000000000000000000004912001724958523465)"),
       Direct::kDeclined},
      {doc(R"(,"x":)" + std::string(400, '9') + ")"), Direct::kDeclined},
      {doc(R"(,"x":1e-999)"), Direct::kTaken},
      // Strings: escapes, surrogate pairs, raw UTF-8 of every length, NUL.
      {R"({"Id":"\u00e9\ud83d\ude00\"\\\/\b\f\n\r\t\u0000","Count":1,"Items":null,)"
       R"("Labels":{"r\u00e9":"é€😀","é":"x"},"Maybe":null})",
       Direct::kTaken},
      {"{\"Id\":\"\\u0041\\u00DF\",\"Count\":0,\"Items\":[],\"Labels\":{},\"Maybe\":null}",
       Direct::kTaken},
      // Unknown members are skipped whatever they hold.
      {doc(R"(,"x":[{"y":[1,-2.5e-3,{"z":null,"w":"\u1234"}]},true,false,""])"), Direct::kTaken},
      // Integers at and past their type's limits; -0 is an integer.
      {R"({"Id":"","Count":-9223372036854775808,"Items":[{"Port":65535}],"Labels":null,"Maybe":null})",
       Direct::kTaken},
      {R"({"Id":"","Count":-0,"Items":[{"Port":-0}],"Labels":null,"Maybe":null})", Direct::kTaken},
      {R"({"Id":"","Count":1,"Items":[{"Port":65536}],"Labels":null,"Maybe":null})",
       Direct::kDeclined},
      {R"({"Id":"","Count":-9223372036854775809,"Items":null,"Labels":null,"Maybe":null})",
       Direct::kDeclined},
      {R"({"Id":"","Count":9223372036854775808,"Items":null,"Labels":null,"Maybe":null})",
       Direct::kDeclined},
      {R"({"Id":"","Count":1.0,"Items":null,"Labels":null,"Maybe":null})", Direct::kDeclined},
      {R"({"Id":"","Count":1e2,"Items":null,"Labels":null,"Maybe":null})", Direct::kDeclined},
      // The strict rules: missing, null and wrong types.
      {R"({"Count":1,"Items":null,"Labels":null,"Maybe":null})", Direct::kDeclined},
      {R"({"Id":null,"Count":1,"Items":null,"Labels":null,"Maybe":null})", Direct::kDeclined},
      {R"({"Id":5,"Count":1,"Items":null,"Labels":null,"Maybe":null})", Direct::kDeclined},
      {doc(R"(,"Ports":{"80":5})"), Direct::kDeclined},
      {R"({"ID":"x","Count":1,"Items":null,"Labels":null,"Maybe":null})", Direct::kDeclined},
      {R"({"Id":"","Count":1,"Items":[null],"Labels":null,"Maybe":null})", Direct::kDeclined},
      {R"({"Id":"","Count":1,"Items":null,"Labels":{"a":null},"Maybe":null})", Direct::kDeclined},
      {"null", Direct::kDeclined},
      {"[]", Direct::kDeclined},
      // Two members of one key: Json keeps the later, the direct reader leaves it to Parse.
      {doc(R"(,"Id":"second")"), Direct::kDeclined},
      {doc(R"(,"Labels":{"a":"1","a":"2"})"), Direct::kDeclined},
      {doc(R"(,"Labels":{"a":5,"a":"2"})"), Direct::kDeclined},
      // Text that is not JSON.
      {"", Direct::kDeclined},
      {" ", Direct::kDeclined},
      {doc("") + " x", Direct::kDeclined},
      {doc(","), Direct::kDeclined},
      {"{" + std::string(kMin) + ",}", Direct::kDeclined},
      {doc(R"(,"x":[1,])"), Direct::kDeclined},
      {doc(R"(,"x":01)"), Direct::kDeclined},
      {doc(R"(,"x":1.)"), Direct::kDeclined},
      {doc(R"(,"x":-)"), Direct::kDeclined},
      {doc(R"(,"x":1e+)"), Direct::kDeclined},
      {doc(R"(,"x":tru)"), Direct::kDeclined},
      {doc(R"(,"x":nul)"), Direct::kDeclined},
      {doc(R"(,"x":"\x")"), Direct::kDeclined},
      {doc(R"(,"x":"\u12G4")"), Direct::kDeclined},
      {doc(R"(,"x":"\ud800")"), Direct::kDeclined},
      {doc(R"(,"x":"\udc00")"), Direct::kDeclined},
      {doc(R"(,"x":"\ud800\u0041")"), Direct::kDeclined},
      {doc(",\"x\":\"a\tb\""), Direct::kDeclined},
      {doc(",\"x\":\"\xc0\x80\""), Direct::kDeclined},          // overlong
      {doc(",\"x\":\"\xed\xa0\x80\""), Direct::kDeclined},      // a surrogate in UTF-8
      {doc(",\"x\":\"\xf4\x90\x80\x80\""), Direct::kDeclined},  // past U+10FFFF
      {doc(",\"x\":\"\xe2\x82\""), Direct::kDeclined},          // cut short
      {doc(",\"x\":\"\x80\""), Direct::kDeclined},
      {doc(",\"x\":\"abc"), Direct::kDeclined},
      {doc(",\"x\":\"abc\\"), Direct::kDeclined},
      // A byte-order mark Json skips; the direct reader leaves it to Parse.
      {"\xef\xbb\xbf" + doc(""), Direct::kDeclined},
      // Nesting: the document's limit holds inside skipped members too.
      {doc(",\"x\":" + NestedArrays(kMaxDepth - 1)), Direct::kTaken},
      {doc(",\"x\":" + NestedArrays(kMaxDepth)), Direct::kDeclined},
  };
  for (const Case& c : cases) ExpectSameAsParse<demo::Outer>(c.text, kStrict, c.direct);
}

TEST(JsonFieldDirect, KeyMapsRangesAndCodecsOfTheirOwn) {
  ReadRules rules = kStrict;
  rules.key_map = &demo::TestKeyMap;
  const std::pair<const char*, Direct> mapped[] = {
      {R"({"user_id":7,"tag_map":{"a_b":"c"},"items":[1]})", Direct::kTaken},
      {R"({"items":[],"user_id":1})", Direct::kTaken},
      {R"({"userId":8,"user_id":9,"items":[]})", Direct::kDeclined},  // two spellings of one key
      {R"({"user_id":8,"userId":9,"items":[]})", Direct::kDeclined},
      {R"({"items":[]})", Direct::kDeclined},
      {R"({"user_id":1,"items":null})", Direct::kDeclined},  // kNotNull
  };
  for (const auto& [text, direct] : mapped) ExpectSameAsParse<demo::Mapped>(text, rules, direct);

  // A range, a base's fields and a codec without a direct reading of its own.
  const std::pair<const char*, Direct> ordered[] = {
      {R"({"zeta":"z","alpha":3,"word":"abc","level":5,"Opts":{"a":"b"}})", Direct::kTaken},
      {R"({"zeta":"z","alpha":3,"level":9})", Direct::kTaken},
      {R"({"zeta":"z","alpha":3,"level":10})", Direct::kDeclined},
      {R"({"zeta":"z","alpha":3,"level":0})", Direct::kDeclined},
      {R"({"zeta":"z","alpha":3,"level":-1})", Direct::kDeclined},
      {R"({"zeta":"z","alpha":3,"word":"aBc","level":5})", Direct::kDeclined},
      {R"({"zeta":"z","alpha":3,"word":null,"level":5})", Direct::kDeclined},
      {R"({"zeta":"z","alpha":3,"level":5,"options":{"a":"b"}})", Direct::kTaken},  // no alias
  };
  for (const auto& [text, direct] : ordered)
    ExpectSameAsParse<demo::Ordered>(text, kStrict, direct);

  // Case folding is left to Parse.
  demo::Outer o;
  EXPECT_FALSE(TryParseDirect(std::string(R"({"Id":"a"})"), o, kLimit, kLenient));
  Status st = ParseDirect(R"({"id":"a"})", o, kLimit);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(o.Id, "a");
  // The size limit and a failure's own error.
  EXPECT_FALSE(TryParseDirect(std::string("[1,2] "), o.Items, 5, kStrict));
  Status large = ParseDirect("[1,2] ", o.Items, 5);
  ASSERT_FALSE(large);
  EXPECT_TRUE(large.error().Is(kErrJsonTooLarge));
}

// Strings of every length with a byte the reader must look at (an escape, a quote, raw UTF-8,
// a control, a byte that is not UTF-8) at every place, lists around the length of the
// reader's buffers and lists of lists, and keys under a key map that is asked only about
// keys holding an underscore.
TEST(JsonFieldDirect, LongStringsListsAndMappedKeys) {
  struct Special {
    std::string text;
    Direct direct;
  };
  const Special specials[] = {
      {R"(\")", Direct::kTaken},
      {R"(\\)", Direct::kTaken},
      {R"(\u00e9)", Direct::kTaken},
      {"\xc3\xa9", Direct::kTaken},
      {"\xf0\x9f\x98\x80", Direct::kTaken},
      {"\x7f", Direct::kTaken},
      {"\x1f", Direct::kDeclined},
      {"\xff", Direct::kDeclined},
      {"\"", Direct::kDeclined},  // ends the string early: what follows is not JSON
  };
  for (size_t len = 0; len <= 24; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (const Special& sp : specials) {
        std::string text = std::string(at, 'a') + sp.text + std::string(len - at, 'b');
        // Inside a record, and as the last value of the document.
        ExpectSameAsParse<demo::Outer>(R"({"Id":")" + text +
                                           R"(","Count":1,"Items":null,"Labels":{")" + text +
                                           R"(":"v"},"Maybe":null})",
                                       kStrict, sp.direct);
        ExpectSameAsParse<std::vector<std::string>>(R"([")" + text + R"("])", kStrict, sp.direct);
      }
    }
  }

  // Lists shorter than, as long as and longer than a buffer, lists of lists (each level
  // reading into a buffer of its own), and a list that fails half-way between lists that do
  // not (what the failure left in a buffer is not seen by the next list).
  auto list = [](size_t n, const std::string& element) {
    std::string t = "[";
    for (size_t i = 0; i < n; ++i) t += (i ? "," : "") + element;
    return t + "]";
  };
  for (size_t n : {0, 1, 2, 31, 32, 33, 64, 65, 200}) {
    SCOPED_TRACE(n);
    std::string text = "[";
    for (size_t i = 0; i < n; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\"";
    text += "]";
    ExpectSameAsParse<std::vector<std::string>>(text, kStrict, Direct::kTaken);
    ExpectSameAsParse<std::vector<std::vector<std::string>>>(list(n, text), kStrict,
                                                             Direct::kTaken);
    std::string bad = text;
    bad.insert(bad.size() - 1, n ? ",5" : "5");
    ExpectSameAsParse<std::vector<std::vector<std::string>>>("[" + text + "," + bad + "]", kStrict,
                                                             Direct::kDeclined);
    ExpectSameAsParse<demo::Outer>(R"({"Id":"i","Count":1,"Items":)" +
                                       list(n, R"({"Port":1,"Name":"n"})") +
                                       R"(,"Labels":null,"Maybe":null})",
                                   kStrict, Direct::kTaken);
  }

  ReadRules rules = kStrict;
  rules.key_map = &demo::TestKeyMap;
  for (char only_with : {'\0', '_'}) {
    rules.key_map_only_with = only_with;
    const std::pair<const char*, Direct> mapped[] = {
        {R"({"user_id":7,"tag_map":{"a_b":"c"},"items":[1]})", Direct::kTaken},
        {R"({"userId":7,"items":[1]})", Direct::kTaken},
        {R"({"userId":8,"user_id":9,"items":[]})", Direct::kDeclined},
    };
    for (const auto& [text, direct] : mapped) ExpectSameAsParse<demo::Mapped>(text, rules, direct);
    const std::pair<const char*, Direct> snake[] = {
        {R"({"user_id":7})", Direct::kTaken},  // maps to userId, though a field is "user_id"
        {R"({"userId":7})", Direct::kTaken},
        {R"({"user_id":7,"userId":8})", Direct::kDeclined},
    };
    for (const auto& [text, direct] : snake) ExpectSameAsParse<demo::Snake>(text, rules, direct);
    demo::Snake got;
    ASSERT_TRUE(TryParseDirect(std::string(R"({"user_id":7})"), got, kLimit, rules));
    EXPECT_EQ(got.userId, 7);
    EXPECT_EQ(got.user_id, 0);
  }
}

// The parts SplitList cuts a list into, as "text|elements" each, or "short" when it declines.
// Both scans (the widest instructions the processor has, and the baseline's) must agree.
std::vector<std::string> Parts(const std::string& text, size_t part_bytes) {
  std::vector<std::string> got[2];
  for (int baseline = 0; baseline < 2; ++baseline) {
    TextInput in(text, kMaxDepth);
    std::vector<internal::ListPart> parts;
    std::vector<std::string>& out = got[baseline];
    if (!(baseline ? internal::SplitListBaseline : internal::SplitList)(in, part_bytes, &parts)) {
      EXPECT_EQ(in.position(), text.data()) << "a declined list leaves the reader in place";
      out = {"short"};
      continue;
    }
    for (const internal::ListPart& p : parts) {
      out.push_back(std::string(p.text) + "|" + std::to_string(p.elements));
    }
    out.push_back("rest:" + std::string(in.rest()));
  }
  EXPECT_EQ(got[0], got[1]);
  return got[0];
}

TEST(JsonFieldDirect, SplitListCutsAtTopLevelCommasOnly) {
  using V = std::vector<std::string>;
  // Strings with every byte the scan looks at, escaped quotes and backslashes.
  const std::string tricky = R"(["a,]}[{\"",{"k":[1,2],"s":"\\"},"\\\",",[[],{}]] tail)";
  EXPECT_EQ(Parts(tricky, 0), (V{R"("a,]}[{\"")"
                                 "|1",
                                 R"({"k":[1,2],"s":"\\"})"
                                 "|1",
                                 R"("\\\",")"
                                 "|1",
                                 "[[],{}]|1", "rest: tail"}));
  EXPECT_EQ(Parts(tricky, 12), (V{R"("a,]}[{\"",{"k":[1,2],"s":"\\"})"
                                  "|2",
                                  R"("\\\",",[[],{}])"
                                  "|2",
                                  "rest: tail"}));
  EXPECT_EQ(Parts("[1, 2 ,3]", 0), (V{"1|1", " 2 |1", "3|1", "rest:"}));
  // Lists of one part, and text the scan cannot follow, are left to the reader.
  EXPECT_EQ(Parts(tricky, 1000), (V{"short"}));
  EXPECT_EQ(Parts("[1]", 0), (V{"short"}));
  EXPECT_EQ(Parts("[]", 0), (V{"short"}));
  EXPECT_EQ(Parts("[1,2", 0), (V{"short"}));
  EXPECT_EQ(Parts("[\"],[\"", 0), (V{"short"}));
  EXPECT_EQ(Parts("{}", 0), (V{"short"}));
  // Quotes, backslashes and commas on each side of the 64-byte blocks the scan reads, and a
  // backslash run that crosses one.
  for (size_t pad = 50; pad < 140; ++pad) {
    for (const char* inner : {R"(\\)", R"(\")", R"(\\\")", "],[", R"(\\\\\\\\\\\\\\\\\\\\)"}) {
      const std::string a = "\"" + std::string(pad, 'x') + inner + "\"";
      const std::string b = "\"" + std::string(pad % 7, 'y') + "\"";
      SCOPED_TRACE(a);
      EXPECT_EQ(Parts("[" + a + "," + b + "," + a + "]", 0),
                (V{a + "|1", b + "|1", a + "|1", "rest:"}));
    }
  }
}

TEST(JsonFieldDirect, ListsReadInPartsAsWhole) {
  // Long lists of records with strings that hold brackets and commas, read in parts of every
  // size from one element up, and one bad element anywhere fails the document as Parse does.
  auto doc = [](int n, int bad) {
    std::string items;
    for (int i = 0; i < n; ++i) {
      if (i) items += ",\n ";
      items += i == bad ? R"({"Port":"x"})"
                        : R"({"Port":)" + std::to_string(i) + R"(,"Name":"n,]}\")" +
                              std::to_string(i) + R"("})";
    }
    return R"({"Id":"i","Count":1,"Items":[)" + items + R"(],"Labels":{"a":"[,"},"Maybe":null})";
  };
  for (int bad : {-1, 0, 17, 39}) {
    ExpectSameAsParse<demo::Outer>(doc(40, bad), kStrict,
                                   bad < 0 ? Direct::kTaken : Direct::kDeclined);
  }
  // Lists of lists: the outer one is split, each element's own list is read whole.
  std::string nested = R"({"Id":"i","Count":1,"Items":null,"Labels":null,"Maybe":null,"Free":[)";
  for (int i = 0; i < 30; ++i) nested += (i ? ",[" : "[") + std::to_string(i) + ",[1,[2]]]";
  ExpectSameAsParse<demo::Outer>(nested + "]}", kStrict, Direct::kTaken);
  std::vector<std::vector<demo::Inner>> lists;
  std::string text = "[";
  for (int i = 0; i < 30; ++i) text += (i ? "," : "") + std::string(R"([{"Port":1},{"Port":2}])");
  text += "]";
  for (size_t part_bytes : {0, 1, 50}) {
    lists.clear();
    ASSERT_TRUE(TryParseDirect(text, lists, kLimit, kStrict, {&ThreadRunner(), part_bytes}));
    ASSERT_EQ(lists.size(), 30u);
    for (const std::vector<demo::Inner>& l : lists) {
      ASSERT_EQ(l.size(), 2u);
      EXPECT_EQ(l[1].Port, 2);
    }
  }
  // Short documents are read on the calling thread: under min_bytes, or shorter than two parts.
  const std::string forty = doc(40, -1);
  size_t runs = 0;
  const ParallelRunner counting = [&](size_t n, const std::function<void(size_t)>& job) {
    ++runs;
    for (size_t k = 0; k < n; ++k) job(k);
  };
  struct Short {
    ParallelOptions options;
    bool splits;
  };
  const Short shorts[] = {
      {{&counting, 64, forty.size()}, true},
      {{&counting, 64, forty.size() + 1}, false},
      {{&counting, forty.size() / 2, 0}, true},
      {{&counting, forty.size() / 2 + 1, 0}, false},
  };
  for (const Short& c : shorts) {
    runs = 0;
    demo::Outer got;
    ASSERT_TRUE(TryParseDirect(forty, got, kLimit, kStrict, c.options));
    EXPECT_EQ(got.Items.size(), 40u);
    EXPECT_EQ(runs > 0, c.splits) << c.options.part_bytes << " " << c.options.min_bytes;
  }
  // A list whose elements would take far more memory than its text is read element by
  // element: text of commas alone fails at its first element, before any list is made.
  ReadRules open_rules = kStrict;
  open_rules.require_fields = false;
  struct Growth {
    std::string text;
    bool ok;
  };
  const Growth growths[] = {
      {"[" + std::string(100000, ',') + "]", false},
      {"[{}" +
           [] {
             std::string more;
             for (int i = 0; i < 1000; ++i) more += ",{}";
             return more;
           }() +
           "]",
       true},
  };
  for (const Growth& g : growths) {
    runs = 0;
    std::vector<demo::Inner> got;
    EXPECT_EQ(TryParseDirect(g.text, got, kLimit, open_rules, {&counting, 64}), g.ok);
    EXPECT_EQ(runs, 0u);
    if (g.ok) {
      EXPECT_EQ(got.size(), 1001u);
    }
  }
  // The nesting limit holds inside parts as in the whole.
  const std::string deep = "[0," + NestedArrays(kMaxDepth - 1) + "]";
  const std::string too_deep = "[0," + NestedArrays(kMaxDepth) + "]";
  std::vector<Json> free;
  EXPECT_TRUE(TryParseDirect(deep, free, 4 << 20, kStrict));
  EXPECT_TRUE(TryParseDirect(deep, free, 4 << 20, kStrict, {&ThreadRunner(), 0}));
  EXPECT_FALSE(TryParseDirect(too_deep, free, 4 << 20, kStrict));
  EXPECT_FALSE(TryParseDirect(too_deep, free, 4 << 20, kStrict, {&ThreadRunner(), 0}));
}

}  // namespace
}  // namespace base::jsonfield
