/*
 * Runs JSON parameter texts through FromParams and compares the outcome with fixed strings. A row
 * expects either an error, checked by its text and its kind, or a record, which is encoded again
 * so that its values and the spelling of its keys are compared at once. One template does this for
 * each record type and also pins how a default-constructed record encodes. Comparison is on dumped
 * text, so key order in the expected strings matters.
 */
#include "vodu/vmtypes/vmtypes.h"

#include "gtest/gtest.h"

namespace vodu::vmtypes {
namespace {

using nlohmann::json;

struct Case {
  // This has to be well-formed JSON, because json::parse throws on anything else before FromParams
  // is reached.
  const char* params;
  const char* error;  // "" for none
  const char* back;   // the record decoded, encoded again
};

// Decodes every case into T and checks the error text, or the record as it is encoded again.
template <class T>
void CheckParams(const char* empty, std::initializer_list<Case> cases) {
  // The empty encoding labels the record under test in failure messages; the trace inside the loop
  // adds the row.
  SCOPED_TRACE(empty);
  EXPECT_EQ(base::jsonfield::Encode(T{}).dump(), empty);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    base::Result<T> r = FromParams<T>(json::parse(c.params));
    if (*c.error != 0) {
      // A fatal assertion returns from this function, so r.error() is not read on a success; the
      // record's remaining rows are then skipped.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument));
      // Only rows without an error go on to compare `back`.
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(base::jsonfield::Encode(*r).dump(), c.back);
  }
}

// The texts and bytes the control interface's clients have always seen.
TEST(ParamsTest, KeysTypesAndTexts) {
  // Null counts as absent, both for the field and for the whole parameters, while a list or number
  // in place of the object is refused. Keys match in any letter case, and of "Id" and "iD" given
  // together, "Id" supplies the value.
  CheckParams<IDRequest>(
      R"({"id":""})",
      {
          {R"({"id":"c1"})", R"()", R"({"id":"c1"})"},
          {R"({"ID":"c2"})", R"()", R"({"id":"c2"})"},
          {R"({"id":5})", R"(invalid params: "id" must be a string)", R"({"id":""})"},
          {R"({"id":null})", R"()", R"({"id":""})"},
          {R"(null)", R"()", R"({"id":""})"},
          {R"([])", R"(params must be an object)", R"({"id":""})"},
          {R"(3)", R"(params must be an object)", R"({"id":""})"},
          {R"({"Id":"a","iD":"b"})", R"()", R"({"id":"a"})"},
          {R"({"other":1})", R"()", R"({"id":""})"},
      });
  // The error names the field that failed: in the last row "namespace" is fine and only "name" is
  // reported.
  CheckParams<K8sNameRequest>(
      R"({"name":"","namespace":""})",
      {
          {R"({"namespace":"default","name":"web"})", R"()",
           R"({"name":"web","namespace":"default"})"},
          {R"({"Namespace":"kube-system","NAME":"dns"})", R"()",
           R"({"name":"dns","namespace":"kube-system"})"},
          {R"({"namespace":1})", R"(invalid params: "namespace" must be a string)",
           R"({"name":"","namespace":""})"},
          {R"({"namespace":"a","name":[]})", R"(invalid params: "name" must be a string)",
           R"({"name":"","namespace":"a"})"},
      });
  // Null for the whole list gives an empty list, but a null inside the list is refused just like a
  // number.
  CheckParams<EnvReport>(
      R"({"environ":[]})",
      {
          {R"({"environ":["PATH=/bin","HOME=/h"]})", R"()",
           R"({"environ":["PATH=/bin","HOME=/h"]})"},
          {R"({"environ":[]})", R"()", R"({"environ":[]})"},
          {R"({"environ":null})", R"()", R"({"environ":[]})"},
          {R"({"environ":"PATH=/bin"})", R"(invalid params: "environ" must be a list of strings)",
           R"({"environ":[]})"},
          {R"({"environ":["A=1",null]})", R"(invalid params: "environ" must be a list of strings)",
           R"({"environ":["A=1"]})"},
          {R"({"environ":["A=1",2]})", R"(invalid params: "environ" must be a list of strings)",
           R"({"environ":["A=1"]})"},
          {R"({"ENVIRON":["X=1"]})", R"()", R"({"environ":["X=1"]})"},
      });
  CheckParams<InternalSetDockerRemoteCtxAddrRequest>(
      R"({"addr":""})",
      {
          {R"({"addr":"tcp://127.0.0.1:2375"})", R"()", R"({"addr":"tcp://127.0.0.1:2375"})"},
          {R"({"addr":{}})", R"(invalid params: "addr" must be a string)", R"({"addr":""})"},
      });
  // Empty fields are left out when encoding, so the default record is {}. Both spellings of a key
  // are read and the capitalised one is written. When both are present they are not merged:
  // "DriverOpts" wins and the {"a":"1"} under "driver_opts" is dropped.
  CheckParams<VolumeCreateOptions>(
      R"({})",
      {
          {R"({"Name":"data","Labels":{"k":"v"},"Driver":"local","DriverOpts":{"o":"x"}})", R"()",
           R"({"Driver":"local","DriverOpts":{"o":"x"},"Labels":{"k":"v"},"Name":"data"})"},
          {R"({"name":"data","labels":{"k":"v"},"driver":"local","driver_opts":{"o":"x"}})", R"()",
           R"({"Driver":"local","DriverOpts":{"o":"x"},"Labels":{"k":"v"},"Name":"data"})"},
          {R"({"driver_opts":{"a":"1"},"DriverOpts":{"b":"2"}})", R"()",
           R"({"DriverOpts":{"b":"2"}})"},
          {R"({"Labels":{"k":1}})", R"(invalid params: "Labels" must be an object of strings)",
           R"({})"},
          {R"({"Labels":{"k":null}})", R"(invalid params: "Labels" must be an object of strings)",
           R"({})"},
          {R"({"Labels":[]})", R"(invalid params: "Labels" must be an object of strings)", R"({})"},
          {R"({"DriverOpts":"x"})", R"(invalid params: "DriverOpts" must be an object of strings)",
           R"({})"},
          {R"({"Name":true})", R"(invalid params: "Name" must be a string)", R"({})"},
          {R"({"Labels":null,"Name":null})", R"()", R"({})"},
          {R"({})", R"()", R"({})"},
      });
}

}  // namespace
}  // namespace vodu::vmtypes
