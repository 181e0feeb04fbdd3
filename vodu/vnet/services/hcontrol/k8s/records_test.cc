/*
 * Runs JSON texts through the five readers and compares each result with exact expected strings.
 * The tables set well-formed records beside wrong member types, other-case keys and repeated
 * members, so they fix where reading falls back to an empty value and where it fails. ObjectKey
 * and ObjectVersion take a parsed value, while StatusMessage, DecodeList and DecodeWatchLine take
 * raw text and so also meet malformed input. The tests share no state, and a failing row is
 * identified by its JSON text in the trace.
 */
#include "vodu/vnet/services/hcontrol/k8s/records.h"

#include <gtest/gtest.h>

#include <string>

namespace vodu::vnet::services::k8s {
namespace {

using nlohmann::json;

// What the informer makes of an object's head, for the shapes a peer may send.
TEST(K8sRecords, ObjectKeyAndVersion) {
  // An expected "" stands for both an absent and an unusable member, because neither reader has an
  // error result.
  struct Case {
    const char* obj;
    const char* key;
    const char* version;
  };
  // A wrong type counts as absent member by member: namespace 7 with name "x" gives "/x", while a
  // name of ["x"] empties the whole key although the namespace is good. Of a repeated "metadata"
  // the last one replaces the first entirely, with no merging: namespace "a" goes with the first
  // object and the key becomes "/z".
  const Case kCases[] = {
      {R"({"metadata":{"namespace":"default","name":"web-0","resourceVersion":"12"}})",
       "default/web-0", "12"},
      {R"({"metadata":{"name":"node-a"}})", "/node-a", ""},
      {R"({"metadata":{"namespace":"ns","name":""}})", "", ""},
      {R"({"metadata":{"namespace":"ns"}})", "", ""},
      {R"({"metadata":{"namespace":7,"name":"x","resourceVersion":9}})", "/x", ""},
      {R"({"metadata":{"namespace":"ns","name":["x"]}})", "", ""},
      {R"({"metadata":{"namespace":null,"name":"x","resourceVersion":null}})", "/x", ""},
      {R"({"metadata":null})", "", ""},
      {R"({"metadata":"ns/x"})", "", ""},
      {R"({"metadata":[{"name":"x"}]})", "", ""},
      {R"({"Metadata":{"name":"x","resourceVersion":"3"}})", "", ""},
      {R"({"metadata":{"Name":"x","NAMESPACE":"ns","resourceversion":"3"}})", "", ""},
      {R"({"metadata":{"name":"x","extra":{"deep":[1,2]}},"spec":{}})", "/x", ""},
      {R"({"metadata":{"name":"x","name":"y","namespace":"a"},"metadata":{"name":"z"}})", "/z", ""},
      {R"({"metadata":{"name":"a\u00e9","namespace":"n s"}})", "n s/a\xc3\xa9", ""},
      {R"({})", "", ""},
      {R"([])", "", ""},
      {R"("metadata")", "", ""},
      {R"(null)", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.obj);
    // This parse throws on malformed text, so every row here has to be valid JSON; broken text
    // belongs in the tables of the readers that parse for themselves.
    json obj = json::parse(c.obj);
    EXPECT_EQ(ObjectKey(obj), c.key);
    EXPECT_EQ(ObjectVersion(obj), c.version);
  }
}

// StatusMessage returns a plain string, so a caller cannot tell an empty message from a missing
// one, a message of another type or a body that is not JSON.
TEST(K8sRecords, StatusMessage) {
  struct Case {
    const char* body;
    const char* message;
  };
  // The body must be a single JSON value: in the last row the message "a" is readable, yet the
  // text after the object makes the result "".
  const Case kCases[] = {
      {R"({"kind":"Status","status":"Failure","message":"pods \"x\" not found","code":404})",
       "pods \"x\" not found"},
      {R"({"message":""})", ""},
      {R"({"message":404})", ""},
      {R"({"message":null})", ""},
      {R"({"Message":"x"})", ""},
      {R"(["message"])", ""},
      {"not json", ""},
      {"", ""},
      {R"({"message":"a"} trailing)", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(StatusMessage(c.body), c.message);
  }
}

TEST(K8sRecords, DecodeList) {
  struct Case {
    const char* body;
    const char* items;  // the items as JSON, or nullptr when the body is refused
    const char* version;
  };
  // Only the outermost value decides between success and refusal: null, an array or a string is
  // refused, but an object with unusable `items` still gives "[]". Elements are passed on
  // unchecked, as [null,"x",3] shows. Of repeated members the last wins, so [1] then [2,3] yields
  // [2,3], and version "a" then "b" yields "b".
  const Case kCases[] = {
      {R"({"kind":"PodList","metadata":{"resourceVersion":"41"},"items":[{"metadata":{"name":"a"}},{"b":1}]})",
       R"([{"metadata":{"name":"a"}},{"b":1}])", "41"},
      {R"({"items":[]})", "[]", ""},
      {R"({"items":null,"metadata":{"resourceVersion":"1"}})", "[]", "1"},
      {R"({"items":{"a":1},"metadata":{"resourceVersion":1}})", "[]", ""},
      {R"({"items":"x","metadata":[]})", "[]", ""},
      {R"({"Items":[1],"METADATA":{"resourceVersion":"2"}})", "[]", ""},
      {R"({"items":[null,"x",3]})", R"([null,"x",3])", ""},
      {R"({"items":[1],"items":[2,3],"metadata":{"resourceVersion":"a","resourceVersion":"b"}})",
       "[2,3]", "b"},
      {" \n{\"items\":[{}]}\n ", "[{}]", ""},
      {R"({})", "[]", ""},
      {R"([])", nullptr, ""},
      {R"("items")", nullptr, ""},
      {"null", nullptr, ""},
      {"", nullptr, ""},
      {R"({"items":[)", nullptr, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.body);
    base::Result<ListResult> got = DecodeList(c.body, "pods");
    // In a refused row the version column is not read.
    if (c.items == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), base::ErrorKind::kProtocol);
      EXPECT_EQ(got.error().message(), "list pods: not JSON");
      continue;
    }
    // ASSERT leaves the test at once, so `got` is not dereferenced when it holds an error; the
    // rows after it do not run then.
    ASSERT_TRUE(got) << got.error().message();
    // dump() writes no spaces and sorts object keys, so the expected text has to be spelled that
    // way too.
    EXPECT_EQ(got->items.dump(), c.items);
    EXPECT_EQ(got->resource_version, c.version);
  }
}

// A nesting far beyond the limit is refused as not JSON (never parsed into a value).
TEST(K8sRecords, DecodeListRefusesDeepNesting) {
  // The brackets balance, giving well-formed JSON about 100,002 levels deep. Only the nesting
  // limit can be the reason for the refusal.
  std::string deep = R"({"items":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}";
  base::Result<ListResult> got = DecodeList(deep, "services");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "list services: not JSON");
}

// Covers three outcomes: an event, an ERROR event turned into an error, and a line that is no
// event at all.
TEST(K8sRecords, DecodeWatchLine) {
  struct Case {
    const char* line;
    const char* type;    // nullptr: an error
    const char* object;  // the object as JSON; for an error, its message
    bool gone = false;   // the error is kErrGone
    // The default suits the "watch: bad event" rows; ERROR rows that are not gone have to name
    // kUnavailable themselves.
    base::ErrorKind kind = base::ErrorKind::kProtocol;
  };
  // The code is compared as a number: 410.0 counts as gone, but "410" and [410] do not. An empty
  // string message is kept as "", whereas null or 7 falls back to "watch: error event". An
  // unfamiliar type, even "", is passed through with its object. The row with "(5)" needs the raw
  // string delimiter `j`, since its text contains the sequence that would otherwise end the
  // literal.
  const Case kCases[] = {
      {R"({"type":"ADDED","object":{"metadata":{"name":"a"}}})", "ADDED",
       R"({"metadata":{"name":"a"}})"},
      {R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"9"}},"x":1})", "BOOKMARK",
       R"({"metadata":{"resourceVersion":"9"}})"},
      {R"({"type":"DELETED"})", "DELETED", "null"},
      {R"({"type":"","object":[1]})", "", "[1]"},
      {R"({"type":"MODIFIED","object":"text"})", "MODIFIED", R"("text")"},
      {R"j({"type":"ERROR","object":{"code":410,"message":"too old resource version: 1 (5)"}})j",
       nullptr, "too old resource version: 1 (5)", true},
      {R"({"type":"ERROR","object":{"code":410.0}})", nullptr, "watch: error event", true},
      {R"({"type":"ERROR","object":{"message":"","code":410}})", nullptr, "", true},
      {R"({"type":"ERROR","object":{"message":null,"code":[410]}})", nullptr, "watch: error event",
       false, base::ErrorKind::kUnavailable},
      {R"({"type":"ERROR","object":{"code":"410","message":"m"}})", nullptr, "m", false,
       base::ErrorKind::kUnavailable},
      {R"({"type":"ERROR","object":{"code":500,"message":7}})", nullptr, "watch: error event",
       false, base::ErrorKind::kUnavailable},
      {R"({"type":"ERROR","object":"gone"})", nullptr, "watch: error event", false,
       base::ErrorKind::kUnavailable},
      {R"({"type":"ERROR"})", nullptr, "watch: error event", false, base::ErrorKind::kUnavailable},
      {R"({"type":7,"object":{}})", nullptr, "watch: bad event"},
      {R"({"type":null,"object":{}})", nullptr, "watch: bad event"},
      {R"({"Type":"ADDED","object":{}})", nullptr, "watch: bad event"},
      {R"({"object":{}})", nullptr, "watch: bad event"},
      {R"(["ADDED"])", nullptr, "watch: bad event"},
      {"not json", nullptr, "watch: bad event"},
      {R"({"type":"ADDED"} {"type":"ADDED"})", nullptr, "watch: bad event"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    base::Result<WatchEvent> got = DecodeWatchLine(c.line);
    if (c.type == nullptr) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.object);
      // Checked for every error row, so an ordinary error that wrongly carries the gone tag fails
      // as well as a missing tag.
      EXPECT_EQ(got.error().Is(kErrGone), c.gone);
      // Gone rows are identified by their tag, and their `kind` column is not read.
      if (!c.gone) {
        EXPECT_EQ(got.error().kind(), c.kind);
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->type, c.type);
    // A missing object is a JSON null, which dumps as "null"; the DELETED row relies on this.
    EXPECT_EQ(got->object.dump(), c.object);
  }
}

}  // namespace
}  // namespace vodu::vnet::services::k8s
