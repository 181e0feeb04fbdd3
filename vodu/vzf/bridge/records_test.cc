// The bytes of the records the two halves hand each other. The machine record: keys in their
// fixed order, the empty images left out, an empty descriptor list as [] and an absent console
// as null. The proxy settings: keys sorted, the empty ones but each Enable and the exception
// list left out. The user settings: their one key.
#include "vodu/vzf/bridge/records.h"

#include <gtest/gtest.h>

namespace vodu::vzf::bridge {
namespace {

// Compares whole strings, so a moved key, a stray space or a changed rule for empty values fails
// here. A sparse record comes first, then one with every omittable key filled.
TEST(VzSpecTest, EncodesKeysInOrderAndLeavesOutEmptyDisks) {
  VzSpec s;
  s.Cpus = 2;
  s.Memory = 1ull << 30;
  s.Kernel = "/k";
  s.Cmdline = "console=hvc0";
  s.MacAddressPrefix = "da:9b:d0:54:e0";
  s.DiskData = "/d/data.img";
  s.Vsock = true;
  // 1ull << 30 is 1073741824. Mtu and the unset flags still appear as 0 and false, whereas of the
  // three disks only diskData has a key.
  EXPECT_EQ(
      EncodeVzSpec(s),
      R"({"cpus":2,"memory":1073741824,"kernel":"/k","cmdline":"console=hvc0","console":null,)"
      R"("mtu":0,"macAddressPrefix":"da:9b:d0:54:e0","networkNat":false,"networkFds":[],)"
      R"("rng":false,"diskData":"/d/data.img","balloon":false,"vsock":true,"virtiofs":false,)"
      R"("rosetta":false,"sound":false})");

  // Designated initializers have to follow the declaration order of the members. Rosetta and Sound
  // are left at their default and must still be written as false.
  VzSpec full{.Cpus = 1,
              .Memory = 256ull << 20,
              .Kernel = "/k",
              .Cmdline = "console=hvc0",
              .Console = ConsoleSpec{3, 4},
              .Mtu = 1500,
              .MacAddressPrefix = "da:9b:d0:54:e0",
              .NetworkNat = true,
              .NetworkFds = {7, 8},
              .Rng = true,
              .DiskRootfs = "/r.img",
              .DiskData = "/d.img",
              .DiskSwap = "/s.img",
              .Balloon = true,
              .Vsock = true,
              .Virtiofs = true};
  // The console becomes a nested object in its place between cmdline and mtu; 256ull << 20 is
  // 268435456.
  EXPECT_EQ(
      EncodeVzSpec(full),
      R"({"cpus":1,"memory":268435456,"kernel":"/k","cmdline":"console=hvc0","console":)"
      R"({"readFd":3,"writeFd":4},"mtu":1500,"macAddressPrefix":"da:9b:d0:54:e0",)"
      R"("networkNat":true,"networkFds":[7,8],"rng":true,"diskRootfs":"/r.img",)"
      R"("diskData":"/d.img","diskSwap":"/s.img","balloon":true,"vsock":true,"virtiofs":true,)"
      R"("rosetta":false,"sound":false})");
}

TEST(VzSpecTest, ReadsBackStrictlyWhatItWrites) {
  // Values at the edges: 1ull << 33 does not fit in 32 bits, 2147483647 is the largest 32-bit int,
  // and descriptor 0 has to survive as a real value. Two disks stay empty, so strict reading must
  // also accept text without their keys.
  VzSpec s{.Cpus = 3,
           .Memory = 1ull << 33,
           .Kernel = "/k",
           .Console = ConsoleSpec{0, 1},
           .Mtu = 65535,
           .NetworkFds = {2147483647, 0},
           .DiskSwap = "/s",
           .Vsock = true,
           .Sound = true};
  VzSpec d;
  ASSERT_TRUE(
      base::jsonfield::Parse(EncodeVzSpec(s), d, 1 << 20, {.rules = base::jsonfield::kStrict}));
  // Comparing the two texts covers all the fields without an operator== on the struct. The checks
  // after it look at decoded values directly, since a value lost before the first encoding would
  // not show up here.
  EXPECT_EQ(EncodeVzSpec(d), EncodeVzSpec(s));
  // Ends the test on an empty optional, because dereferencing one below would be undefined.
  ASSERT_TRUE(d.Console);
  EXPECT_EQ(d.Console->writeFd, 1);
  EXPECT_EQ(d.NetworkFds, (std::vector<int>{2147483647, 0}));
}

TEST(BridgeRecordsTest, SettingsRecordsExactBytes) {
  // A default record still writes four keys: the three Enables and the empty list.
  EXPECT_EQ(base::jsonfield::EncodeText(SwextProxySettings{}),
            R"({"exceptionsList":[],"httpEnable":false,"httpsEnable":false,"socksEnable":false})");
  // Sorting is by byte value: httpEnable precedes httpsEnable because 'E' is below 's', and
  // httpsPassword, httpsPort, httpsProxy follow from 'a' < 'o' < 'r'. The entries of the list keep
  // their own order.
  EXPECT_EQ(base::jsonfield::EncodeText(SwextProxySettings{.HTTPSEnable = true,
                                                           .HTTPSProxy = "p",
                                                           .HTTPSPort = 443,
                                                           .HTTPSUser = "u",
                                                           .HTTPSPassword = "pw",
                                                           .ExceptionsList = {"a", "b"}}),
            R"({"exceptionsList":["a","b"],"httpEnable":false,"httpsEnable":true,)"
            R"("httpsPassword":"pw","httpsPort":443,"httpsProxy":"p","httpsUser":"u",)"
            R"("socksEnable":false})");
  EXPECT_EQ(base::jsonfield::EncodeText(SwextUserSettings{.ShowMenubarExtra = true}),
            R"({"showMenubarExtra":true})");
  EXPECT_EQ(base::jsonfield::EncodeText(SwextUserSettings{}), R"({"showMenubarExtra":false})");
}

}  // namespace
}  // namespace vodu::vzf::bridge
