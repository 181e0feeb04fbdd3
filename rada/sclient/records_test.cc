/*
 * Pins down the state rule and the JSON form of the records without any client or socket. The
 * state test compares CanTransitionTo with a separate table of permitted moves over a full grid of
 * inputs. The record tests compare encoded text literally, so a renamed key, a changed order or a
 * null turned into an empty value fails here. The last group takes the zero value of each record
 * through encoding, strict decoding and encoding again.
 */
#include "rada/sclient/records.h"

#include <gtest/gtest.h>

namespace rada::sclient {
namespace {

using base::jsonfield::EncodeText;
// Records as the peer sends them, well under any size limit.
template <class T>
base::Status Parse(std::string_view text, T& out) {
  // The limit is 1 << 20 = 1048576, far more than the texts in these tests need.
  return base::jsonfield::Parse(text, out, 1 << 20);
}

TEST(CanTransitionTo, EveryPairOfStates) {
  // Allowed moves; every pair not listed answers false. "c" marks moves that need the flag.
  struct Allowed {
    std::string_view from, to;
    bool needs_flag;
  };
  // Nine moves, of which two need the flag. The test therefore expects true 7 x 2 + 2 = 16 times
  // out of 8 x 8 x 2 = 128 combinations.
  const Allowed allowed[] = {
      {kStateCreating, kStateStarting, true}, {kStateCreating, kStateDeleting, true},
      {kStateStarting, kStateRunning, false}, {kStateStarting, kStateStopped, false},
      {kStateRunning, kStateStopping, false}, {kStateRunning, kStateStopped, false},
      {kStateStopping, kStateStopped, false}, {kStateStopped, kStateStarting, false},
      {kStateStopped, kStateDeleting, false},
  };
  // Besides the six known states, an unknown and an empty one run on both sides, to show that
  // neither can be left or entered.
  const std::string_view states[] = {kStateCreating, kStateStarting, kStateRunning, kStateStopping,
                                     kStateStopped,  kStateDeleting, "paused",      ""};
  for (std::string_view from : states) {
    for (std::string_view to : states) {
      for (bool flag : {false, true}) {
        SCOPED_TRACE(std::string(from) + " -> " + std::string(to) + (flag ? " (flag)" : ""));
        bool want = false;
        for (const Allowed& a : allowed) {
          // A listed move without the flag requirement is wanted for both flag values; one with it
          // only when `flag` is true. Pairs that match no entry keep `want` at false.
          if (a.from == from && a.to == to) want = !a.needs_flag || flag;
        }
        EXPECT_EQ(CanTransitionTo(from, to, flag), want);
      }
    }
  }
}

TEST(Records, MachineRecordKeys) {
  ContainerRecord m;
  // The "extra" key belongs to no field and must not make decoding fail. It is also missing from
  // the text written back below.
  ASSERT_TRUE(Parse(R"({"id":"01HX","name":"deb","image":{"distro":"debian","version":"bookworm",
      "arch":"amd64","variant":"default"},"config":{"isolated":true},"builtin":false,
      "state":"running","extra":[1]})",
                    m));
  EXPECT_EQ(m.ID, "01HX");
  EXPECT_EQ(m.Name, "deb");
  EXPECT_EQ(m.Image.Distro, "debian");
  EXPECT_EQ(m.Image.Version, "bookworm");
  EXPECT_EQ(m.Image.Arch, "amd64");
  EXPECT_EQ(m.Image.Variant, "default");
  EXPECT_TRUE(m.Config.Isolated);
  EXPECT_EQ(m.State, kStateRunning);
  // Keys are sorted at each level: builtin comes first in the record and arch first in the image,
  // although the tables list id and distro first.
  EXPECT_EQ(EncodeText(m),
            R"({"builtin":false,"config":{"isolated":true},"id":"01HX","image":{"arch":"amd64",)"
            R"("distro":"debian","variant":"default","version":"bookworm"},"name":"deb",)"
            R"("state":"running"})");

  ContainerRecord bad;
  // A string is not converted to a boolean, and the error gives the full path through the nested
  // record.
  base::Status st = Parse(R"({"config":{"isolated":"yes"}})", bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "json: config.isolated: cannot decode string as boolean");
}

TEST(Records, RequestKeys) {
  CreateRequest none{"m", {"alpine", "3.19", "amd64", ""}, std::nullopt};
  EXPECT_EQ(EncodeText(none),
            R"({"image":{"arch":"amd64","distro":"alpine","variant":"","version":"3.19"},)"
            R"("name":"m","user_password":null})");
  // Starts from the same request and changes only the password, so the pair shows that null and ""
  // stay distinct.
  CreateRequest empty = none;
  empty.UserPassword = "";
  EXPECT_EQ(base::jsonfield::Encode(empty)["user_password"], "");

  ContainerRecord c;
  c.ID = "x";
  EXPECT_EQ(base::jsonfield::Encode(ContainerRenameRequest{c, "new"})["new_name"], "new");
  EXPECT_EQ(
      base::jsonfield::Encode(ContainerGetLogsRequest{c, std::string(kLogTypeConsole)})["type"],
      "console");
  // The log type is free text in the record; the machine is found under "container", not at the
  // top level.
  EXPECT_EQ(base::jsonfield::Encode(ContainerGetLogsRequest{c, "log"})["container"]["id"], "x");
  EXPECT_EQ(EncodeText(GetByIDRequest{"x"}), R"({"id":"x"})");
  EXPECT_EQ(EncodeText(GetByNameRequest{"n"}), R"({"name":"n"})");
  EXPECT_EQ(EncodeText(SetDefaultUsernameRequest{"u"}), R"({"username":"u"})");
  EXPECT_EQ(EncodeText(InternalReportStoppedRequest{"x"}), R"({"id":"x"})");
  EXPECT_EQ(EncodeText(InternalDockerMigrationLoadImageRequest{{"sha256:ab", "a:1"}}),
            R"({"remote_image_id":["sha256:ab","a:1"]})");
  // Only the port is given, so the token keeps its empty default and its key is left out.
  EXPECT_EQ(EncodeText(InternalDockerMigrationRunSyncServerRequest{8022}), R"({"port":8022})");
  EXPECT_EQ(EncodeText(InternalDockerMigrationWaitSyncRequest{UINT64_MAX}),
            R"({"job_id":18446744073709551615})");
  // The table lists job_id before dirs, yet dirs is written first because of the sorting. The
  // token is again absent.
  EXPECT_EQ(EncodeText(InternalDockerMigrationSyncDirsRequest{7, {"/a", "/b"}}),
            R"({"dirs":["/a","/b"],"job_id":7})");

  InternalDockerMigrationSyncDirsRequest back;
  // Reads the largest unsigned value back without loss, the reverse of the encoding check above.
  ASSERT_TRUE(Parse(R"({"job_id":18446744073709551615,"dirs":["/v"]})", back));
  EXPECT_EQ(back.JobID, UINT64_MAX);
  EXPECT_EQ(back.Dirs, std::vector<std::string>{"/v"});
  // A negative number must be an error; converted silently, -1 would become the largest job id.
  EXPECT_FALSE(Parse(R"({"job_id":-1})", back));
}

// The zero value of record T is written as `want` (the bytes the machine manager has always
// received: sorted keys, nulls), and what is written reads back under the strict rules.
template <class T>
void CheckEmptyRecord(const char* want) {
  SCOPED_TRACE(want);
  // dump() is compared as text, not as parsed JSON, so the order of keys counts as well.
  EXPECT_EQ(base::jsonfield::Encode(T{}).dump(), want);
  T back;
  // Starts from the expected text and not from the encoder's output, so decoding is checked on its
  // own. The strict rules must accept both the nulls and the missing token.
  base::Status st = base::jsonfield::Unmarshal(base::jsonfield::Json::parse(want), back,
                                               {.rules = base::jsonfield::kStrict});
  ASSERT_TRUE(st) << st.error().message();
  // Encoding once more shows that decoding kept the zero value: a null that came back as an empty
  // password would be written as "" here.
  EXPECT_EQ(base::jsonfield::Encode(back).dump(), want);
}

// Each zero record shows which rule its fields follow: plain strings become "", numbers 0, an
// unset password and empty lists null, and an empty token no key at all.
TEST(Records, EmptyRecordsKeepTheirBytesAndReadBackStrictly) {
  CheckEmptyRecord<ImageSpec>(R"({"arch":"","distro":"","variant":"","version":""})");
  CheckEmptyRecord<MachineConfig>(R"({"isolated":false})");
  CheckEmptyRecord<ContainerRecord>(
      R"({"builtin":false,"config":{"isolated":false},"id":"","image":{"arch":"","distro":"","variant":"","version":""},"name":"","state":""})");
  CheckEmptyRecord<CreateRequest>(
      R"({"image":{"arch":"","distro":"","variant":"","version":""},"name":"","user_password":null})");
  CheckEmptyRecord<GetByIDRequest>(R"({"id":""})");
  CheckEmptyRecord<GetByNameRequest>(R"({"name":""})");
  CheckEmptyRecord<SetDefaultUsernameRequest>(R"({"username":""})");
  // The inner record appears with its full set of keys even when nothing in it is set, so the
  // manager receives the same shape in each case.
  CheckEmptyRecord<ContainerRenameRequest>(
      R"({"container":{"builtin":false,"config":{"isolated":false},"id":"","image":{"arch":"","distro":"","variant":"","version":""},"name":"","state":""},"new_name":""})");
  CheckEmptyRecord<ContainerGetLogsRequest>(
      R"({"container":{"builtin":false,"config":{"isolated":false},"id":"","image":{"arch":"","distro":"","variant":"","version":""},"name":"","state":""},"type":""})");
  CheckEmptyRecord<InternalReportStoppedRequest>(R"({"id":""})");
  // The missing list is null, not []; the manager's refusal of an empty load is tested with the
  // client.
  CheckEmptyRecord<InternalDockerMigrationLoadImageRequest>(R"({"remote_image_id":null})");
  CheckEmptyRecord<InternalDockerMigrationRunSyncServerRequest>(R"({"port":0})");
  CheckEmptyRecord<InternalDockerMigrationWaitSyncRequest>(R"({"job_id":0})");
  CheckEmptyRecord<InternalDockerMigrationSyncDirsRequest>(R"({"dirs":null,"job_id":0})");
}

}  // namespace
}  // namespace rada::sclient
