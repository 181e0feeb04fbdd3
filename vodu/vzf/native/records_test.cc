// The records the service hands the native half as JSON text, read back by the native
// decoders: what the service's encoders write decodes to the same values, and malformed text
// is refused with kInvalidArgument.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vodu/vnet/bridge/swext.h"
#include "vodu/vzf/native/brnet.h"
#include "vodu/vzf/native/machine.h"
#include "vodu/vzf/native/router.h"

namespace vodu::vzf::native {
namespace {

// Narrows each element to a byte, so it suits only inputs whose elements stay within 0 to 255; a
// larger one would wrap and could hide a mismatch.
std::vector<uint8_t> Bytes(const std::vector<uint16_t>& v) { return {v.begin(), v.end()}; }

// Each case goes through the service's encoder and then the native decoder, and the decoded fields
// are compared with the struct that was encoded, not with fixed JSON text. A renamed key on one
// side alone therefore shows up here.
TEST(NativeRecordsTest, BridgeConfigsReadBackAsWritten) {
  // The first case fills the fields with distinct values, so two swapped fields would be noticed.
  // The other two leave most fields at their defaults and probe the edges: descriptor 0 and
  // 2147483647 (the largest 32-bit signed value), an MTU of 65535, and the byte values 0 and 255
  // in a MAC list.
  const vnet::bridge::BridgeNetworkConfig cases[] = {
      {.GuestFd = 7,
       .ShouldReadGuest = true,
       .UUID = "2c1e4b7a-0d3f-4a8e-9b61-5f0c2d7e8a91",
       .Ip4Address = "198.19.249.3",
       .Ip4Mask = "255.255.255.0",
       .Ip6Address = "fd07::1",
       .HostOverrideMAC = {218, 155, 208, 84, 225, 2},
       .GuestMAC = {218, 155, 208, 84, 224, 2},
       .NDPReplyPrefix = {253, 7},
       .AllowMulticast = true,
       .MaxLinkMTU = 1500},
      {.GuestFd = 0, .UUID = "v", .MaxLinkMTU = 65535},
      {.GuestFd = 2147483647, .Ip4Mask = "255.255.0.0", .GuestMAC = {0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.UUID);
    base::Result<std::string> text = vnet::bridge::ToJson(c);
    // Must be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(text) << text.error().message();
    base::Result<BridgeNetworkConfig> d = DecodeBridgeNetworkConfig(text->c_str());
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->guestFd, c.GuestFd);
    EXPECT_EQ(d->shouldReadGuest, c.ShouldReadGuest);
    EXPECT_EQ(d->uuid, c.UUID);
    EXPECT_EQ(d->ip4Address, c.Ip4Address);
    EXPECT_EQ(d->ip4Mask, c.Ip4Mask);
    EXPECT_EQ(d->ip6Address, c.Ip6Address);
    // The lists are held in a wider element type on the service side, hence the conversion before
    // comparing; a list the case left unset must come back empty.
    EXPECT_EQ(d->hostOverrideMac, Bytes(c.HostOverrideMAC));
    EXPECT_EQ(d->guestMac, Bytes(c.GuestMAC));
    EXPECT_EQ(d->ndpReplyPrefix, Bytes(c.NDPReplyPrefix));
    EXPECT_EQ(d->allowMulticast, c.AllowMulticast);
    EXPECT_EQ(d->maxLinkMtu, c.MaxLinkMTU);
  }
  // Null lists read as empty.
  base::Result<BridgeNetworkConfig> d = DecodeBridgeNetworkConfig(
      R"({"guestFd":3,"shouldReadGuest":false,"uuid":"u","ip4Mask":"","guestMac":null,)"
      R"("allowMulticast":false,"maxLinkMtu":1500,"unknown":1})");
  // Besides the null list, this record leaves out ip4Address, ip6Address, hostOverrideMac and
  // ndpReplyPrefix and carries a key no field matches. Decoding must still succeed, so those keys
  // are optional and an unknown key is ignored.
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->guestMac.empty());
}

// After the three texts that are no object at all, each case has a single defect, so a refusal can
// be traced to one rule: a required key left out, a wrong type, or a number outside its field.
TEST(NativeRecordsTest, MalformedBridgeConfigsAreRefused) {
  // Holds the last two required keys and the closing brace. A case that tests one of these two
  // keys spells out its own ending instead.
  const std::string good_tail = R"("allowMulticast":false,"maxLinkMtu":1500})";
  // Ends in a comma so that a case can insert one optional list before the tail. With nothing
  // inserted, head and tail together hold every required key.
  const std::string head = R"({"guestFd":3,"shouldReadGuest":false,"uuid":"u","ip4Mask":"",)";
  // The two large descriptors sit one step outside the 32-bit signed range, 2147483647 + 1 and
  // -2147483648 - 1, so a decoder that narrowed without checking would accept them as wrapped
  // values. The list elements 256, -1 and 1.5 do the same for a byte.
  const std::string cases[] = {
      "",
      "[]",
      "{",
      R"({"shouldReadGuest":false,"uuid":"u","ip4Mask":"",)" + good_tail,
      R"({"guestFd":"3","shouldReadGuest":false,"uuid":"u","ip4Mask":"",)" + good_tail,
      R"({"guestFd":2147483648,"shouldReadGuest":false,"uuid":"u","ip4Mask":"",)" + good_tail,
      R"({"guestFd":-2147483649,"shouldReadGuest":false,"uuid":"u","ip4Mask":"",)" + good_tail,
      R"({"guestFd":3,"shouldReadGuest":0,"uuid":"u","ip4Mask":"",)" + good_tail,
      R"({"guestFd":3,"shouldReadGuest":false,"ip4Mask":"",)" + good_tail,
      R"({"guestFd":3,"shouldReadGuest":false,"uuid":"u",)" + good_tail,
      head + R"("guestMac":[1,256],)" + good_tail,
      head + R"("guestMac":[1,-1],)" + good_tail,
      head + R"("guestMac":[1.5],)" + good_tail,
      head + R"("hostOverrideMac":"aa",)" + good_tail,
      head + R"("ndpReplyPrefix":{},)" + good_tail,
      head + R"("maxLinkMtu":1500})",
      head + R"("allowMulticast":false})",
      head + R"("allowMulticast":false,"maxLinkMtu":1.5})",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    base::Result<BridgeNetworkConfig> d = DecodeBridgeNetworkConfig(text.c_str());
    // Stops the test if a record is accepted, since there would be no error for the next line to
    // inspect.
    ASSERT_FALSE(d);
    EXPECT_TRUE(d.error().Is(base::ErrorKind::kInvalidArgument));
  }
  // A null pointer has to be refused as an ordinary error, not read as text.
  EXPECT_FALSE(DecodeBridgeNetworkConfig(nullptr));
}

// Covers both ends of what DecodeVlanRouterConfig accepts: a five-byte prefix, which leaves the
// sixth MAC byte for the slot, an empty prefix, and slot counts up to 128.
TEST(NativeRecordsTest, RouterConfigsReadBackAsWrittenAndBoundsHold) {
  base::Result<std::string> text =
      vnet::bridge::VlanRouterConfigJson(9, {218, 155, 208, 84, 226}, 8);
  ASSERT_TRUE(text);
  base::Result<VlanRouterConfig> d = DecodeVlanRouterConfig(text->c_str());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->guestFd, 9);
  EXPECT_EQ(d->macPrefix, (std::vector<uint8_t>{218, 155, 208, 84, 226}));
  EXPECT_EQ(d->maxVlanInterfaces, 8);
  // Everything here is at a limit that still passes: descriptor 0, no prefix bytes and 128 slots.
  // The list below has 129, which must fail.
  text = vnet::bridge::VlanRouterConfigJson(0, {}, 128);
  ASSERT_TRUE(text);
  d = DecodeVlanRouterConfig(text->c_str());
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_TRUE(d->macPrefix.empty());
  EXPECT_EQ(d->maxVlanInterfaces, 128);

  // All three keys are required, so each is left out once. The values -1 for the descriptor, -1
  // and 129 for the slots, and a six-byte prefix are well-typed and are caught by the decoder's
  // own range check; that check does not look at the prefix elements, so 256 has to be refused
  // while parsing.
  for (const char* bad : {
           "",
           "[]",
           R"({"macPrefix":[1],"maxVlanInterfaces":8})",
           R"({"guestFd":1,"maxVlanInterfaces":8})",
           R"({"guestFd":1,"macPrefix":[1]})",
           R"({"guestFd":-1,"macPrefix":[1],"maxVlanInterfaces":8})",
           R"({"guestFd":2147483648,"macPrefix":[1],"maxVlanInterfaces":8})",
           R"({"guestFd":1,"macPrefix":[1],"maxVlanInterfaces":129})",
           R"({"guestFd":1,"macPrefix":[1],"maxVlanInterfaces":-1})",
           R"({"guestFd":1,"macPrefix":[1,2,3,4,5,6],"maxVlanInterfaces":8})",
           R"({"guestFd":1,"macPrefix":[256],"maxVlanInterfaces":8})",
           R"({"guestFd":1,"macPrefix":["a"],"maxVlanInterfaces":8})",
           R"({"guestFd":1,"macPrefix":{},"maxVlanInterfaces":8})",
           R"({"guestFd":"1","macPrefix":[1],"maxVlanInterfaces":8})",
       }) {
    SCOPED_TRACE(bad);
    base::Result<VlanRouterConfig> r = DecodeVlanRouterConfig(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument));
  }
}

// A machine's record as the service writes it (every key, in its order), and the smallest one:
// no console, no devices, no images.
constexpr const char* kFullSpec =
    R"({"cpus":1,"memory":268435456,"kernel":"/k","cmdline":"console=hvc0","console":)"
    R"({"readFd":3,"writeFd":4},"mtu":1500,"macAddressPrefix":"da:9b:d0:54:e0",)"
    R"("networkNat":true,"networkFds":[7,8],"rng":true,"diskRootfs":"/r.img",)"
    R"("diskData":"/d.img","diskSwap":"/s.img","balloon":true,"vsock":true,"virtiofs":true,)"
    R"("rosetta":false,"sound":false})";
// Also the base of the malformed cases further down, which change a copy of it key by key. It has
// to stay a valid record, otherwise those cases would fail for the wrong reason. That is why vsock
// is true even here: a record with false is refused.
constexpr const char* kSmallSpec =
    R"({"cpus":0,"memory":0,"kernel":"","cmdline":"","console":null,"mtu":0,)"
    R"("macAddressPrefix":"","networkNat":false,"networkFds":[],"rng":false,"balloon":false,)"
    R"("vsock":true,"virtiofs":false,"rosetta":false,"sound":false})";

// Checks the translation from the service's flat record to the machine's device lists, where order
// matters: the interfaces and disks are compared by position.
TEST(NativeRecordsTest, MachineSpecsReadBackAsWritten) {
  namespace vz = platform::vz;
  base::Result<vz::MachineConfig> c = ConfigFromSpec(kFullSpec);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->cpus, 1);
  // 268435456 bytes is 256 shifted left by 20, that is 256 MiB.
  EXPECT_EQ(c->memory_bytes, 256ull << 20);
  EXPECT_EQ(c->kernel, "/k");
  EXPECT_EQ(c->cmdline, "console=hvc0");
  EXPECT_EQ(c->console_in, 3);
  EXPECT_EQ(c->console_out, 4);
  // One interface for networkNat plus one for each of the two networkFds. An ASSERT, since the
  // loop below indexes the list.
  ASSERT_EQ(c->nics.size(), 3u);
  // The NAT interface comes first, with no descriptor (-1) and an MTU of 0 in place of the
  // record's 1500. The last MAC byte counts the interfaces in order, so descriptors 7 and 8 get 01
  // and 02 after the fixed prefix.
  const vz::Nic nics[] = {
      {-1, "da:9b:d0:54:e0:00", 0}, {7, "da:9b:d0:54:e0:01", 1500}, {8, "da:9b:d0:54:e0:02", 1500}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c->nics[i].fd, nics[i].fd);
    EXPECT_EQ(c->nics[i].mac, nics[i].mac);
    EXPECT_EQ(c->nics[i].mtu, nics[i].mtu);
  }
  EXPECT_TRUE(c->rng);
  ASSERT_EQ(c->disks.size(), 3u);
  // The three image keys become disks in the order root, data, swap. Only the root image is
  // read-only, and only the data image asks for full sync.
  const vz::Disk disks[] = {{"/r.img", true, vz::SyncMode::kNone},
                            {"/d.img", false, vz::SyncMode::kFull},
                            {"/s.img", false, vz::SyncMode::kNone}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c->disks[i].path, disks[i].path);
    EXPECT_EQ(c->disks[i].read_only, disks[i].read_only);
    EXPECT_EQ(c->disks[i].sync, disks[i].sync);
  }
  EXPECT_TRUE(c->balloon);
  EXPECT_EQ(c->vsock, vz::VsockMode::kAuto);
  EXPECT_EQ(c->serial_vsock_ports, GuestSocketPorts());
  // The virtiofs flag alone yields this share: the host's root directory, writable, under the tag
  // that the guest mounts by.
  ASSERT_EQ(c->shares.size(), 1u);
  EXPECT_EQ(c->shares[0].tag, "mac");
  EXPECT_EQ(c->shares[0].path, "/");
  EXPECT_FALSE(c->shares[0].read_only);

  // Reuses the variable, so the assertions from here on concern the smallest record only.
  c = ConfigFromSpec(kSmallSpec);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->cpus, 1);                     // clamped up to the host's minimum
  EXPECT_EQ(c->memory_bytes, 128ull << 20);  // likewise
  // A null console is represented by -1 for both descriptors, because 0 would be a valid
  // descriptor.
  EXPECT_EQ(c->console_in, -1);
  EXPECT_EQ(c->console_out, -1);
  EXPECT_TRUE(c->nics.empty());  // no device, so an empty prefix is fine
  EXPECT_TRUE(c->disks.empty());
  EXPECT_TRUE(c->shares.empty());
  EXPECT_FALSE(c->rng);
  EXPECT_FALSE(c->balloon);
}

// TAMS_VZF_SHARES sets the transport of the host's files; unset or unknown, platform/vz chooses.
TEST(NativeRecordsTest, SharesTransportFromTheEnvironment) {
  namespace vz = platform::vz;
  // The null pointer and the empty string are separate cases: a variable that is set but empty
  // must behave like one that is not set.
  struct Case {
    const char* value;  // nullptr: unset
    vz::ShareTransport want;
  } cases[] = {{nullptr, vz::ShareTransport::kAuto},
               {"9p", vz::ShareTransport::k9p},
               {"virtiofs", vz::ShareTransport::kVirtiofs},
               {"nfs", vz::ShareTransport::kAuto},
               {"", vz::ShareTransport::kAuto}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value) {
      // The last argument makes setenv overwrite; with 0 the value of the previous case would stay
      // in place.
      setenv("TAMS_VZF_SHARES", c.value, 1);
    } else {
      unsetenv("TAMS_VZF_SHARES");
    }
    // The variable is set before this call because the choice ends up in the config it returns.
    // The full record is used since it turns virtiofs on.
    base::Result<vz::MachineConfig> config = ConfigFromSpec(kFullSpec);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->share_transport, c.want);
  }
  // The environment belongs to the whole process, so a value left behind would reach tests that
  // run later.
  unsetenv("TAMS_VZF_SHARES");
}

// Collects the cases in three groups, keys left out, values of the wrong type or range, and
// requests the host cannot meet, then runs them through one loop at the end.
TEST(NativeRecordsTest, MalformedMachineSpecsAreRefused) {
  struct Case {
    std::string text;
    std::string want;  // in the message
  };
  std::vector<Case> cases = {
      {"", "decode VzSpec"},  {"[]", "decode VzSpec"},           {"null", "decode VzSpec"},
      {"{", "decode VzSpec"}, {"{\"cpus\":1}", "decode VzSpec"},
  };
  // Every key but the console and the images must be there.
  const nlohmann::json small = nlohmann::json::parse(kSmallSpec);
  // Removes one key at a time from a copy. The key's own name is the text expected in the message,
  // so the refusal must say which key is missing.
  for (const auto& [key, value] : small.items()) {
    // The image keys need no such exception, because the small record does not contain them.
    if (key == "console") continue;
    nlohmann::json j = small;
    j.erase(key);
    cases.push_back({j.dump(), key});
  }
  // Values of the wrong type.
  const std::pair<const char*, nlohmann::json> wrong[] = {
      {"cpus", "1"},
      {"memory", "1"},
      {"kernel", 1},
      {"cmdline", nullptr},
      {"console", nlohmann::json::array()},
      {"console", {{"readFd", 3}}},
      {"console", {{"readFd", 3}, {"writeFd", "4"}}},
      {"mtu", "1500"},
      {"macAddressPrefix", 1},
      {"networkNat", 1},
      {"networkFds", nlohmann::json::object()},
      {"networkFds", {"7"}},
      {"rng", "true"},
      {"diskData", 5},
      {"balloon", 0},
      {"vsock", "true"},
      {"virtiofs", nlohmann::json::array()},
      {"rosetta", 1},
      {"sound", nullptr},
      // Numbers that do not fit their field: a descriptor beyond int reached another
      // descriptor once narrowed, a negative size became the host's whole memory.
      {"networkFds", {4294967303LL}},
      {"console", {{"readFd", 3}, {"writeFd", 2147483648LL}}},
      {"memory", -1},
      {"cpus", 1.5},
  };
  // The prefix is made valid first, so that a networkFds case cannot be refused merely for an
  // empty prefix. The tested value is stored afterwards, which lets the macAddressPrefix case
  // replace it. As for the oversized descriptor, 4294967303 is 2 to the 32nd plus 7, so narrowing
  // to 32 bits would turn it into descriptor 7.
  for (const auto& [key, value] : wrong) {
    nlohmann::json j = small;
    j["macAddressPrefix"] = "da:9b:d0:54:e0";
    j[key] = value;
    cases.push_back({j.dump(), "decode VzSpec"});
  }
  // Well-formed records that ask for what this host cannot give.
  auto with = [&](const char* key, nlohmann::json v) {
    // Works on a copy, so the cases stay independent of each other.
    nlohmann::json j = small;
    j[key] = std::move(v);
    return j;
  };
  nlohmann::json nat = with("networkNat", true);
  // Four bytes instead of the five that the full record uses; networkNat is on because without any
  // interface the prefix is not needed.
  nat["macAddressPrefix"] = "da:9b:d0:54";
  cases.push_back({nat.dump(), "macAddressPrefix"});
  // One descriptor more than the limit of 255 that the message must mention. The prefix set next
  // is valid, which leaves the count as the only defect.
  nlohmann::json fds = with("networkFds", std::vector<int>(256, 3));
  fds["macAddressPrefix"] = "da:9b:d0:54:e0";
  cases.push_back({fds.dump(), "255"});
  cases.push_back({with("vsock", false).dump(), "vsock"});
  cases.push_back({with("sound", true).dump(), "sound"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    base::Result<platform::vz::MachineConfig> r = ConfigFromSpec(c.text);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrorKind::kInvalidArgument));
    // The kind is the same for all cases, so the message is what shows that a record was refused
    // for the intended reason.
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace vodu::vzf::native
