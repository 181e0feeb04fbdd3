#include "vodu/vmconfig/vmstate.h"

#include "gtest/gtest.h"
#include "vodu/coredir/coredir.h"
#include "vodu/testutil/testutil.h"

namespace vodu::vmconfig {
namespace {

class VmStateTest : public testing::Test {
 protected:
  VmStateTest() : home_env_("HOME", home_.path()) {
    coredir::ResetForTesting();
    ResetStateForTesting();
  }
  ~VmStateTest() override {
    ResetStateForTesting();
    coredir::ResetForTesting();
  }
  void Write(const std::string& text) {
    ASSERT_TRUE(coredir::AppDir());
    testutil::WriteFile(StateFile().value_or(""), text);
  }

  testutil::TempDir home_;
  testutil::ScopedEnv home_env_;
};

TEST_F(VmStateTest, MissingFileGivesCurrentVersionUncached) {
  EXPECT_EQ(*GetState().value(), (VoduState{2, "amd64"}));
  Write(R"({"version": 1})");
  EXPECT_EQ(*GetState().value(), (VoduState{1, "amd64"})) << "missing keys keep their defaults";
}

TEST_F(VmStateTest, InvalidRecordsAreErrorsAndNotCached) {
  struct Case {
    const char* text;
    const char* fatal;
  } cases[] = {
      {R"({"version": 3})",
       "last-used version 3 is newer than current version 2. Downgrades are not supported; "
       "please update Tamsider"},
      {R"({"version": -1})", "invalid vodu state version -1"},
      {R"({"version": 2, "arch": "x86"})", "invalid vodu state arch \"x86\""},
      {R"({"version": "2"})",
       "decode state: version: cannot unmarshal string into a field of "
       "type int"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ResetStateForTesting();
    Write(c.text);
    base::Result<std::shared_ptr<const VoduState>> loaded = GetState();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.fatal);
    // An update cannot start from a record that failed to load.
    base::Status st = UpdateState([](VoduState&) { return base::Ok(); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.fatal);
    // Nothing was cached: the file, once repaired, is read.
    Write(R"({"version": 1})");
    EXPECT_EQ(GetState().value()->Version, 1);
  }
}

TEST_F(VmStateTest, GetStateReturnsTheRecordLoadedAtStartUp) {
  Write(R"({"version": 2, "arch": "amd64"})");
  base::Result<std::shared_ptr<const VoduState>> loaded = GetState();
  ASSERT_TRUE(loaded) << loaded.error().message();
  // A file spoiled after the load reaches no getter.
  Write(R"({"version": "2"})");
  EXPECT_EQ(GetState().value(), *loaded);
}

TEST_F(VmStateTest, FileOverOneMiBIsRefusedWhileReading) {
  constexpr size_t kLimit = 1 << 20;
  const struct Case {
    size_t size;
    bool ok;
  } cases[] = {{kLimit - 1, true}, {kLimit, true}, {kLimit + 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ResetStateForTesting();
    const std::string doc = R"({"version": 1, "arch": "arm64"})";
    Write(doc + std::string(c.size - doc.size(), '\n'));
    if (c.ok) {
      base::Result<std::shared_ptr<const VoduState>> got = GetState();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(**got, (VoduState{1, "arm64"}));
    } else {
      base::Result<std::shared_ptr<const VoduState>> got = GetState();
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(),
                "read state: read " + StateFile().value_or("") + ": larger than 1048576 bytes");
    }
  }
}

TEST_F(VmStateTest, UpdateWritesWholeRecordInOrder) {
  Write(R"({"VERSION": 1, "Arch": "arm64"})");
  EXPECT_EQ(*GetState().value(), (VoduState{1, "arm64"}));
  ASSERT_TRUE(UpdateState([](VoduState& s) {
    s.Version = 2;
    return base::Ok();
  }));
  EXPECT_EQ(testutil::ReadFile(StateFile().value_or("")).value_or(""),
            "{\n\t\"version\": 2,\n\t\"arch\": \"arm64\"\n}");
  ResetStateForTesting();
  EXPECT_EQ(*GetState().value(), (VoduState{2, "arm64"}));
}

TEST_F(VmStateTest, UpdateErrorsAreReturnedAndNothingChanges) {
  auto st = UpdateState([](VoduState&) {
    return base::Status(base::Error(base::ErrorKind::kInternal, "migrate: boom"));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "migrate: boom");
  st = UpdateState([](VoduState& s) {
    s.Version = 5;
    return base::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("last-used version 5", 0), 0u);
  EXPECT_FALSE(testutil::ReadFile(StateFile().value_or("")).has_value());
  EXPECT_EQ(GetState().value()->Version, 2);
}

}  // namespace
}  // namespace vodu::vmconfig
