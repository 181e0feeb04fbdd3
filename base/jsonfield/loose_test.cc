/*
 * Reads documents with right, wrong and missing members into a record, then checks how such a
 * record is written. Doc and its nested Head together put each loose codec to use. Parsing starts
 * from a default-built Doc, so the initial values show whether a decoder kept, replaced or cleared
 * a field.
 */
#include "base/jsonfield/loose.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace loosedemo {

namespace jf = base::jsonfield;
using jf::Json;

struct Head {
  std::string name;
  std::optional<std::string> kind;
};

// The defaults tell kept from cleared: count stays 7 when absent but becomes 0 on null. on starts
// true because its codec keeps the value on a mismatch, which a default of false would not show.
struct Doc {
  bool flag = false;
  bool on = true;
  std::string text = "kept?";
  int64_t count = 7;
  std::vector<std::string> list{"kept?"};
  Head head{"kept?", "kept?"};
};

TAMS_JSON_RECORD(Head) {
  // Both fields are loose because LooseRecord passes on a failure of this table; a strict field
  // here could fail the whole Doc.
  static const jf::RecordTable& t = jf::Table<Head>("Head")
                                        .Field("name", &Head::name, jf::kLooseText)
                                        .Field("kind", &Head::kind, jf::kLooseMaybeText)
                                        .Build();
  return t;
}

TAMS_JSON_RECORD(Doc) {
  static const jf::RecordTable& t = jf::Table<Doc>("Doc")
                                        .Field("flag", &Doc::flag, jf::kLooseFlag)
                                        .Field("on", &Doc::on, jf::kLooseBool)
                                        .Field("text", &Doc::text, jf::kLooseText)
                                        .Field("count", &Doc::count, jf::kLooseInteger)
                                        .Field("list", &Doc::list, jf::kLooseTextList)
                                        .Field("head", &Doc::head, jf::LooseRecord<Head>())
                                        .Build();
  return t;
}

// Each field given every JSON type: the value it reads, and never a failure. Absent members
// keep the field's value (lenient reading); a record that is not an object reads as R{}.
TEST(JsonFieldLoose, EveryTypeReadsAsTheValueOrAbsent) {
  struct Case {
    const char* doc;
    bool flag, on;
    const char* text;
    int64_t count;
    std::vector<std::string> list;
    const char* name;
    std::optional<std::string> kind;
  };
  const std::vector<std::string> kKept{"kept?"};
  // A head object with only kind keeps name at "kept?", while "head":null replaces the whole
  // record and leaves name "".
  const Case kCases[] = {
      {R"({"flag":true,"on":false,"text":"t","count":-3,"list":["a","b"],
           "head":{"name":"n","kind":"k"}})",
       true,
       false,
       "t",
       -3,
       {"a", "b"},
       "n",
       "k"},
      {R"({"flag":2.5,"on":1,"text":5,"count":1.5,"list":["a",1],"head":{"name":1,"kind":2}})",
       true,
       true,
       "",
       0,
       {},
       "",
       std::nullopt},
      {R"({"flag":0,"on":"true","text":null,"count":null,"list":null,"head":null})",
       false,
       true,
       "",
       0,
       {},
       "",
       std::nullopt},
      {R"({"flag":"1","on":null,"text":["t"],"count":"4","list":"a","head":"n"})",
       false,
       true,
       "",
       0,
       {},
       "",
       std::nullopt},
      {R"({"flag":[],"on":{},"text":{},"count":9223372036854775808,"list":{"a":"b"},
           "head":["n"]})",
       false,
       true,
       "",
       0,
       {},
       "",
       std::nullopt},
      {R"({"count":-9223372036854775808,"list":[],"head":{"kind":""}})",
       false,
       true,
       "kept?",
       INT64_MIN,
       {},
       "kept?",
       ""},
      {R"({})", false, true, "kept?", 7, kKept, "kept?", "kept?"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.doc);
    // A fresh Doc for each case; a reused one would carry the previous case's values into absent
    // members.
    Doc d;
    ASSERT_TRUE(jf::Parse(c.doc, d, 1 << 16));
    EXPECT_EQ(d.flag, c.flag);
    EXPECT_EQ(d.on, c.on);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.count, c.count);
    EXPECT_EQ(d.list, c.list);
    EXPECT_EQ(d.head.name, c.name);
    EXPECT_EQ(d.head.kind, c.kind);
  }
}

// What they write is what the plain codecs write.
TEST(JsonFieldLoose, WritesThePlainValue) {
  Doc d;
  d.flag = true;
  // A cleared optional is still written, as null, rather than left out.
  d.head.kind.reset();
  // Members come out sorted by name, count before flag, not in the order of the table.
  EXPECT_EQ(jf::EncodeText(d),
            R"({"count":7,"flag":true,"head":{"kind":null,"name":"kept?"},"list":["kept?"],)"
            R"("on":true,"text":"kept?"})");
}

}  // namespace loosedemo
