#include "vodu/vnet/bridge/swext.h"

#include <exception>

namespace vodu::vnet::bridge {
namespace {

namespace jf = base::jsonfield;

// A list of bytes kept in wider elements: each element must be at most 255, read and written.
// Its type name stays "array", which kEmptyNotNull reads to write an empty one as [].
bool DecodeBytes(const jf::Json& j, void* out, jf::Reader& r, bool null_ok) {
  if (!jf::CodecOf<std::vector<uint16_t>>().decode(j, out, r, null_ok)) return false;
  for (uint16_t b : *static_cast<const std::vector<uint16_t>*>(out)) {
    if (b > 255) return r.Fail(jf::Problem::kRange, "byte", std::to_string(b));
  }
  return true;
}
const jf::ValueCodec& ByteList() {
  const jf::ValueCodec& v = jf::CodecOf<std::vector<uint16_t>>();
  static const jf::ValueCodec c{"array", &DecodeBytes, v.encode, v.encode_ordered, v.empty};
  return c;
}

// The JSON text of `record` in its table's order; an encoding error naming the first byte list
// with an element above 255, or the record when its text is not UTF-8.
template <class R>
base::Result<std::string> EncodeChecked(const R& record, const char* what) {
  for (const jf::FieldEntry& f : jf::CodecFor<R>::Table().fields()) {
    if (f.codec != &ByteList()) continue;
    for (uint16_t b : *static_cast<const std::vector<uint16_t>*>(f.Of(&record))) {
      if (b > 255) {
        return base::MakeError(base::ErrorKind::kInvalidArgument, "encode ", f.key,
                               ": element out of byte range");
      }
    }
  }
  try {
    return jf::EncodeOrdered(record).dump();
  } catch (const std::exception& e) {
    return base::MakeError(base::ErrorKind::kInvalidArgument, "encode ", what, ": ", e.what());
  }
}

}  // namespace

TAMS_JSON_RECORD(BridgeNetworkConfig) {
  using C = BridgeNetworkConfig;
  static const jf::RecordTable& t =
      jf::Table<C>("bridge config", jf::kKeepOrder)
          .Field("guestFd", &C::GuestFd)
          .Field("shouldReadGuest", &C::ShouldReadGuest)
          .Field("uuid", &C::UUID)
          .Field("ip4Address", &C::Ip4Address, jf::kOmitEmpty)
          .Field("ip4Mask", &C::Ip4Mask)
          .Field("ip6Address", &C::Ip6Address, jf::kOmitEmpty)
          .Field("hostOverrideMac", &C::HostOverrideMAC, ByteList(), jf::kOmitEmpty)
          .Field("guestMac", &C::GuestMAC, ByteList(), jf::kOmitEmpty)
          .Field("ndpReplyPrefix", &C::NDPReplyPrefix, ByteList(), jf::kOmitEmpty)
          .Field("allowMulticast", &C::AllowMulticast)
          .Field("maxLinkMtu", &C::MaxLinkMTU)
          .Build();
  return t;
}

TAMS_JSON_RECORD(VlanRouterRecord) {
  using R = VlanRouterRecord;
  static const jf::RecordTable& t =
      jf::Table<R>("router config", jf::kKeepOrder)
          .Field("guestFd", &R::GuestFd)
          .Field("macPrefix", &R::MacPrefix, ByteList(), jf::kEmptyNotNull)
          .Field("maxVlanInterfaces", &R::MaxVlanInterfaces)
          .Build();
  return t;
}

base::Result<std::string> ToJson(const BridgeNetworkConfig& c) {
  return EncodeChecked(c, "bridge config");
}

base::Result<std::string> VlanRouterConfigJson(int guest_fd,
                                               const std::vector<uint16_t>& mac_prefix,
                                               int max_vlan_interfaces) {
  return EncodeChecked(VlanRouterRecord{guest_fd, mac_prefix, max_vlan_interfaces},
                       "router config");
}

}  // namespace vodu::vnet::bridge
