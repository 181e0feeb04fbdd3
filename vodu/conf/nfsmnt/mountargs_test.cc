/*
 * Checks the byte form that MarshalMountArgs gives to mount arguments. Each test starts from
 * GuestExportArgs and compares the outcome with big-endian words, built by Words or read back by
 * WordAt. Covered are one exact encoding, the two lengths that follow the content, and the
 * messages for refused field values.
 */
#include "vodu/conf/nfsmnt/mountargs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vodu::conf::nfsmnt {
namespace {

// Big-endian words, with text given as its bytes padded to whole words.
class Words {
 public:
  Words& W(uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) s_.push_back(static_cast<char>(v >> shift));
    return *this;
  }
  Words& Text(const std::string& t) {
    s_ += t;
    // The outer % 4 keeps text that already fills whole words from gaining four zero bytes: 8
    // bytes get none, 9 get three, 10 get two.
    s_.append((4 - t.size() % 4) % 4, '\0');
    return *this;
  }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

uint32_t WordAt(const std::string& b, size_t off) {
  // Each byte goes through unsigned char because a plain char may be signed: in 50000 (0xC350) the
  // byte 0xC3 would otherwise widen to a negative number and spoil the higher bits.
  return (static_cast<uint32_t>(static_cast<unsigned char>(b[off])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[off + 1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[off + 2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[off + 3]));
}

TEST(MountArgsTest, GuestExportForPort50000IsExact) {
  base::Result<std::string> got = MarshalMountArgs(GuestExportArgs(50000));
  ASSERT_TRUE(got) << got.error().message();
  Words want;
  want.W(88).W(140).W(0).W(1).W(0xA8805F).W(116);
  want.W(1).W(0x4503).W(1).W(0x4503);          // flags: mask = value
  want.W(4).W(0).W(0x20000).W(0x20000).W(64);  // version 4.0, rsize, wsize, read-ahead
  want.W(50000);                               // port
  want.W(10).W(0);                             // dead timeout 10 s
  want.W(1).W(1).W(8).Text("Tamsider");        // one location, one server
  want.W(1).W(9).Text("127.0.0.1").W(0);       // one address, empty server info
  want.W(0).W(0);                              // root path "/", empty location info
  want.W(10).Text("Tamsider:/");               // mounted from
  EXPECT_EQ(got->size(), 140u);
  EXPECT_EQ(*got, want.str());
  // Offset 60 is six header words, four flag words and five words from version to read-ahead: 15 *
  // 4.
  EXPECT_EQ(WordAt(*got, 60), 50000u);
}

TEST(MountArgsTest, LengthFieldFollowsTheContent) {
  MountArgs a = GuestExportArgs(1);
  a.mnt_from = "T:/";  // 4 + 3 + 1 pad: 4 bytes shorter than "Tamsider:/"
  base::Result<std::string> got = MarshalMountArgs(a);
  ASSERT_TRUE(got) << got.error().message();
  // With its length word, "Tamsider:/" takes 4 + 10 + 2 = 16 bytes and "T:/" takes 8, so the total
  // drops from 140 to 132.
  EXPECT_EQ(got->size(), 132u);
  EXPECT_EQ(WordAt(*got, 4), 132u);
  EXPECT_EQ(WordAt(*got, 20), 108u);  // 132 minus the 24 bytes before the values
}

TEST(MountArgsTest, FieldErrorsAreReturned) {
  struct Case {
    const char* name;
    std::function<void(MountArgs&)> change;
    std::string want;
  };
  // The mounted-from text must be ASCII, while the server name and address need only be valid
  // UTF-8. 0xFF occurs nowhere in UTF-8, and C0 80 is an overlong form of the zero character,
  // which UTF-8 forbids.
  const Case cases[] = {
      {"non-ascii mounted-from", [](MountArgs& a) { a.mnt_from = "Tams\xE9"; },
       "character at offset 4 has non-ASCII value 0xe9"},
      {"mounted-from over 1024 bytes", [](MountArgs& a) { a.mnt_from = std::string(1025, 'x'); },
       "size of 1025 bytes exceeds field's maximum of 1024 bytes"},
      {"server name not utf-8",
       [](MountArgs& a) { a.fs_locations.locations[0].servers[0].name = "\xFF"; },
       "string is not valid UTF-8"},
      {"address not utf-8",
       [](MountArgs& a) { a.fs_locations.locations[0].servers[0].addresses[0] = "\xC0\x80"; },
       "string is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh arguments for each case, so that the one changed field alone can cause the error.
    MountArgs a = GuestExportArgs(50000);
    c.change(a);
    base::Result<std::string> got = MarshalMountArgs(a);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vodu::conf::nfsmnt
