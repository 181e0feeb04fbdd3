// The batch handling of the file-event streams: de-duplication, the entry-flag rules and the
// exact message bytes, checked with a decoder written from the message layout.
#include "vodu/vzf/native/fsevents.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "vodu/vzf/native/fsevents_testutil.h"

namespace vodu::vzf::native {
namespace {

using testing::DecodeMessage;

// Decodes a message into a map from path to flags, so tests compare entries without regard to
// their order. An undecodable message fails the test and gives an empty map.
std::map<std::string, uint32_t> Entries(const std::string& m) {
  std::string why;
  auto d = DecodeMessage(m, &why);
  EXPECT_TRUE(d) << why;
  std::map<std::string, uint32_t> out;
  if (!d) return out;
  for (const auto& e : *d) {
    // Checked before the insert, because the map would hide a duplicate by overwriting the first
    // entry's flags.
    EXPECT_FALSE(out.count(e.path)) << "two entries for " << e.path;
    out[e.path] = e.flags;
  }
  return out;
}

// Item flags of one path are joined across events, but within a single event modified wins over
// created: C|M|W at once gives 0x02, while C, W and M in turn give 0x03. Metadata (0x04) survives
// only alone or beside a removal, as in 0x08|0x04 = 0x0C. Directory mode adds 0x10 to whatever
// remains, so C|W gives 0x13.
TEST(FileEventBatch, MergeAndFlagRules) {
  constexpr uint32_t C = kFlagItemCreated, R = kFlagItemRemoved, M = kFlagItemInodeMetaMod,
                     N = kFlagItemRenamed, W = kFlagItemModified, H = kFlagHistoryDone;
  struct Case {
    const char* name;
    std::vector<PlatformEvent> events;
    bool dir_mode;
    // Keyed by the guest path: the reported path with /mnt/mac put in front, otherwise unchanged.
    std::map<std::string, uint32_t> want;
  } cases[] = {
      {"created, metadata and modified in one event",
       {{"/f", C | M | W}},
       false,
       {{"/mnt/mac/f", 0x02}}},
      {"the same three in three events",
       {{"/f", C}, {"/f", W}, {"/f", M}},
       false,
       {{"/mnt/mac/f", 0x03}}},
      {"created with metadata", {{"/f", C | M}}, false, {{"/mnt/mac/f", 0x01}}},
      {"removed with metadata", {{"/f", R | M}}, false, {{"/mnt/mac/f", 0x0C}}},
      {"metadata alone", {{"/f", M}}, false, {{"/mnt/mac/f", 0x04}}},
      {"metadata then modified drops metadata",
       {{"/f", M}, {"/f", W}},
       false,
       {{"/mnt/mac/f", 0x02}}},
      {"renamed", {{"/a", N}, {"/b", N}}, false, {{"/mnt/mac/a", 0x20}, {"/mnt/mac/b", 0x20}}},
      {"removed and renamed", {{"/a", N | R}}, false, {{"/mnt/mac/a", 0x28}}},
      {"directory change without item flags", {{"/d", 0}}, true, {{"/mnt/mac/d", 0x10}}},
      {"directory change with item flags", {{"/d", C | W}}, true, {{"/mnt/mac/d", 0x13}}},
      {"history done dropped", {{"/f", H | W}, {"/g", W}}, false, {{"/mnt/mac/g", 0x02}}},
      {"only history done", {{"/f", H}}, false, {}},
      {"nothing", {}, true, {}},
      {"paths kept as reported",
       {{"/a b/ü", W}, {"//x/", W}},
       false,
       {{"/mnt/mac/a b/ü", 0x02}, {"/mnt/mac//x/", 0x02}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Entries(EncodeFileEvents(c.events, c.dir_mode)), c.want);
  }
}

TEST(FileEventBatch, ExactBytes) {
  const std::string m = EncodeFileEvents({{"/a", kFlagItemModified}}, false);
  // 16 header bytes, 8 for the one descriptor (flags, then path length) and 11 for the path with
  // its NUL make 35. The length field leaves out the first 8 bytes, hence 27 (0x1b). The size is
  // passed explicitly because the string would otherwise end at the first NUL.
  const std::string want(
      "\x1b\0\0\0"  // 35 - 8
      "\x01\0\0\0"
      "\x01\0\0\0\0\0\0\0"
      "\x02\0\0\0"
      "\x0a\0\0\0"
      "/mnt/mac/a\0",
      35);
  EXPECT_EQ(m, want);
  // An empty batch is the 16-byte header alone.
  EXPECT_EQ(EncodeFileEvents({{"/x", kFlagHistoryDone}}, true),
            std::string("\x08\0\0\0\x01\0\0\0\0\0\0\0\0\0\0\0", 16));
}

TEST(FileEventBatch, PathLengthLimit) {
  // With its slash this path is exactly kMaxEventPath bytes, and the next is one byte over. The
  // limit applies before the prefix is added, and an overlong path is dropped without losing its
  // neighbour.
  const std::string ok = "/" + std::string(kMaxEventPath - 1, 'a');
  const std::string too_long = "/" + std::string(kMaxEventPath, 'b');
  auto e =
      Entries(EncodeFileEvents({{ok, kFlagItemModified}, {too_long, kFlagItemModified}}, false));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e.begin()->first, "/mnt/mac" + ok);
}

TEST(FileEventBatch, ManyWritesToOneFileAreOneEntry) {
  std::vector<PlatformEvent> events(10000, PlatformEvent{"/home/a/log", kFlagItemModified});
  const std::string m = EncodeFileEvents(events, false);
  // sizeof counts the terminating NUL, which the message carries too: 16 + 8 + 20 = 44 bytes.
  EXPECT_EQ(m.size(), 16u + 8 + sizeof("/mnt/mac/home/a/log"));
  EXPECT_EQ(Entries(m), (std::map<std::string, uint32_t>{{"/mnt/mac/home/a/log", 0x02}}));
}

TEST(FileEventBatch, SizeMatchesLayoutForManyPaths) {
  std::vector<PlatformEvent> events;
  size_t names = 0;
  for (int i = 0; i < 500; i++) {
    events.push_back({"/d/" + std::to_string(i), kFlagItemCreated});
    // The extra 1 is each path's NUL.
    names += std::string("/mnt/mac/d/" + std::to_string(i)).size() + 1;
  }
  const std::string m = EncodeFileEvents(events, true);
  EXPECT_EQ(m.size(), 16 + 8 * 500 + names);
  auto e = Entries(m);
  ASSERT_EQ(e.size(), 500u);
  for (const auto& [path, flags] : e) EXPECT_EQ(flags, 0x11u) << path;
}

TEST(FileEventBatch, DecoderRejectsBrokenMessages) {
  const std::string good = EncodeFileEvents({{"/a", kFlagItemModified}}, false);
  ASSERT_TRUE(DecodeMessage(good));
  struct Case {
    const char* name;
    size_t at;
    char value;
  } cases[] = {{"length field", 0, 0x1c},
               {"kind", 4, 2},
               {"count", 8, 2},
               {"path length", 20, 0x0b},
               {"terminator", 34, 'x'}};
  // Each case changes one byte of the valid 35-byte message. A count of 2 passes the decoder's
  // rough count check, since (35 - 16) / 9 is 2, but moves the expected start of the names to 32,
  // so the 10-byte path runs past the end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = good;
    bad[c.at] = c.value;
    EXPECT_FALSE(DecodeMessage(bad));
  }
  EXPECT_FALSE(DecodeMessage(good + std::string(1, '\0')));
  // One byte short of a header, which must be refused before any field is read.
  EXPECT_FALSE(DecodeMessage(good.substr(0, 15)));
}

TEST(FileEventStreams, DefaultExclusions) {
  const char* keep_home = getenv("HOME");
  // Copied at once, since the setenv below may invalidate the pointer from getenv.
  std::string saved = keep_home ? keep_home : "";
  setenv("HOME", "/home/u/", 1);
  setenv("TMPDIR", "/var/tmp/u", 1);
  unsetenv("XDG_CACHE_HOME");
  // The order matters in this comparison. The trailing slash of HOME must not be doubled, and
  // without XDG_CACHE_HOME the cache folder falls back to .cache under HOME.
  EXPECT_EQ(DefaultExclusions(),
            (std::vector<std::string>{"/home/u/.cache", "/var/tmp/u", "/home/u/Tamsider",
                                      "/home/u/.tamsider"}));
  setenv("XDG_CACHE_HOME", "/c", 1);
  unsetenv("TMPDIR");
  // XDG_CACHE_HOME now replaces the cache folder under HOME, and a missing TMPDIR falls back to
  // /tmp.
  EXPECT_EQ(DefaultExclusions(),
            (std::vector<std::string>{"/c", "/tmp", "/home/u/Tamsider", "/home/u/.tamsider"}));
  unsetenv("XDG_CACHE_HOME");
  setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace vodu::vzf::native
