#include "base/jsonfield/jsonfield.h"

#include <gtest/gtest.h>

namespace demo {

using base::jsonfield::Json;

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

base::Status FromJson(const Json& j, Inner& v) {
  base::jsonfield::ObjectReader r(j, "Inner");
  r.Field("Port", v.Port).Field("Name", v.Name);
  return r.Finish();
}

Json ToJson(const Inner& v) {
  return base::jsonfield::ObjectWriter().Put("Port", v.Port).PutOmitEmpty("Name", v.Name).Take();
}

base::Status FromJson(const Json& j, Outer& v) {
  base::jsonfield::ObjectReader r(j, "Outer");
  r.Field("Id", v.Id)
      .Field("Flag", v.Flag)
      .Field("Count", v.Count)
      .Field("Items", v.Items)
      .Field("Labels", v.Labels)
      .Field("Ports", v.Ports)
      .Field("Maybe", v.Maybe)
      .Field("Size", v.Size)
      .Field("Free", v.Free);
  return r.Finish();
}

Json ToJson(const Outer& v) {
  return base::jsonfield::ObjectWriter()
      .Put("Id", v.Id)
      .PutOmitEmpty("Flag", v.Flag)
      .Put("Count", v.Count)
      .Put("Items", v.Items)
      .Put("Labels", v.Labels)
      .PutOmitEmpty("Ports", v.Ports)
      .Put("Maybe", v.Maybe)
      .PutOmitEmpty("Size", v.Size)
      .PutOmitEmpty("Free", v.Free)
      .Take();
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

}  // namespace
}  // namespace base::jsonfield
