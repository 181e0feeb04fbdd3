// File: pkg/tcpip/header/igmp_mld.h
//
// IGMP (v1, v2, v3) and MLD (v1, v2) message views with their source and record walkers, and
// the decoding of the floating-point maximum-response and querier-interval codes.
//
//   header::IGMP igmp(bytes);
//   if (igmp.Type() == header::IGMPMembershipQuery && bytes.size() >=
//   header::IGMPv3QueryMinimumSize)
//     header::IGMPv3Query q(bytes); for (Address s : q.Sources()) ...
//
// Walkers stop at the end of the bytes: a count larger than what the bytes hold yields only the
// entries that fit (and Complete() reports false). Accessors are checked (bytes.h).
#ifndef TAMS_PKG_TCPIP_HEADER_IGMP_MLD_H_
#define TAMS_PKG_TCPIP_HEADER_IGMP_MLD_H_

#include <cstdint>
#include <span>
#include <vector>

#include "pkg/tcpip/address.h"
#include "pkg/tcpip/header/bytes.h"

namespace pkg::tcpip::header {

inline constexpr TransportProtocolNumber IGMPProtocolNumber = 2;
inline constexpr size_t IGMPMinimumSize = 8;
inline constexpr size_t IGMPv3QueryMinimumSize = 12;
inline constexpr size_t IGMPv3ReportMinimumSize = 8;
inline constexpr uint8_t IGMPMembershipQuery = 0x11;
inline constexpr uint8_t IGMPv1MembershipReport = 0x12;
inline constexpr uint8_t IGMPv2MembershipReport = 0x16;
inline constexpr uint8_t IGMPLeaveGroup = 0x17;
inline constexpr uint8_t IGMPv3MembershipReport = 0x22;

// The RFC 3376 floating-point code: values below 128 as they are, else (mant | 0x10) << (exp + 3).
inline uint32_t DecodeIGMPv3Code(uint8_t code) {
  if (code < 128) return code;
  return (uint32_t{code & 0xfu} | 0x10u) << (((code >> 4) & 7) + 3);
}
// The RFC 3810 16-bit form: below 32768 as is, else (mant | 0x1000) << (exp + 3).
inline uint32_t DecodeMLDv2MaxRespCode(uint16_t code) {
  if (code < 32768) return code;
  return (uint32_t{code & 0xfffu} | 0x1000u) << (((code >> 12) & 7) + 3);
}

class IGMP {
 public:
  explicit IGMP(std::span<uint8_t> b) : b_(b) {}
  uint8_t Type() const { return b_.U8(0); }
  uint8_t MaxRespCode() const { return b_.U8(1); }
  uint16_t Checksum() const { return b_.U16(2); }
  Address GroupAddress() const { return Addr4(b_, 4); }
  void SetType(uint8_t v) const { b_.Put8(0, v); }
  void SetMaxRespCode(uint8_t v) const { b_.Put8(1, v); }
  void SetChecksum(uint16_t v) const { b_.Put16(2, v); }
  void SetGroupAddress(const Address& a) const { b_.CopyIn(4, a.AsSlice()); }

  static Address Addr4(const Bytes& b, size_t off) {
    return b.Fits(off, 4) ? AddrFrom4Slice(b.Sub(off, 4)) : AddrFrom4({0, 0, 0, 0});
  }

 protected:
  Bytes b_;
};

class IGMPv3Query : public IGMP {
 public:
  using IGMP::IGMP;
  bool SuppressRouterProcessing() const { return (b_.U8(8) & 0x08) != 0; }
  uint8_t QuerierRobustnessVariable() const { return b_.U8(8) & 0x07; }
  uint8_t QQIC() const { return b_.U8(9); }
  uint16_t NumberOfSources() const { return b_.U16(10); }
  // The sources that fit the bytes (at most NumberOfSources()).
  std::vector<Address> Sources() const;
  bool Complete() const { return b_.size() >= 12 + 4 * size_t{NumberOfSources()}; }
};

struct IGMPv3GroupRecord {
  uint8_t type = 0;
  uint8_t aux_data_len = 0;  // in 32-bit words
  uint16_t num_sources = 0;
  Address group;
  std::vector<Address> sources;
};

class IGMPv3Report : public IGMP {
 public:
  using IGMP::IGMP;
  uint16_t NumberOfGroupRecords() const { return b_.U16(6); }
  // The records that fit entirely in the bytes; `complete` tells whether all did.
  std::vector<IGMPv3GroupRecord> GroupRecords(bool* complete) const;
};

inline constexpr size_t MLDMinimumSize = 24;  // after the 4-byte ICMPv6 header
inline constexpr uint8_t ICMPv6MulticastListenerQuery = 130;
inline constexpr uint8_t ICMPv6MulticastListenerReport = 131;
inline constexpr uint8_t ICMPv6MulticastListenerDone = 132;
inline constexpr uint8_t ICMPv6MulticastListenerV2Report = 143;

// An MLD message after the 4-byte ICMPv6 header.
class MLD {
 public:
  explicit MLD(std::span<uint8_t> b) : b_(b) {}
  uint16_t MaximumResponseCode() const { return b_.U16(0); }
  Address MulticastAddress() const { return Addr16(b_, 4); }
  void SetMaximumResponseCode(uint16_t v) const { b_.Put16(0, v); }
  void SetMulticastAddress(const Address& a) const { b_.CopyIn(4, a.AsSlice()); }
  static Address Addr16(const Bytes& b, size_t off) {
    return b.Fits(off, 16) ? AddrFrom16Slice(b.Sub(off, 16)) : AddrFrom16({});
  }

 protected:
  Bytes b_;
};

class MLDv2Query : public MLD {
 public:
  using MLD::MLD;
  bool SuppressRouterProcessing() const { return (b_.U8(20) & 0x08) != 0; }
  uint8_t QuerierRobustnessVariable() const { return b_.U8(20) & 0x07; }
  uint8_t QQIC() const { return b_.U8(21); }
  uint16_t NumberOfSources() const { return b_.U16(22); }
  std::vector<Address> Sources() const;
  bool Complete() const { return b_.size() >= 24 + 16 * size_t{NumberOfSources()}; }
};

struct MLDv2MulticastAddressRecord {
  uint8_t type = 0;
  uint8_t aux_data_len = 0;
  uint16_t num_sources = 0;
  Address multicast;
  std::vector<Address> sources;
};

// An MLDv2 report after the 4-byte ICMPv6 header: reserved (2), record count (2), records.
class MLDv2Report {
 public:
  explicit MLDv2Report(std::span<uint8_t> b) : b_(b) {}
  uint16_t NumberOfRecords() const { return b_.U16(2); }
  std::vector<MLDv2MulticastAddressRecord> Records(bool* complete) const;

 private:
  Bytes b_;
};

// Report serializers. A destination shorter than Length() writes nothing and returns false.
struct IGMPv3ReportGroupAddressRecordSerializer {
  int RecordType = 0;
  Address GroupAddress;
  std::vector<Address> Sources;
  size_t Length() const { return 8 + 4 * Sources.size(); }
};

struct IGMPv3ReportSerializer {
  std::vector<IGMPv3ReportGroupAddressRecordSerializer> Records;
  size_t Length() const;
  // Type 0x22, the records, and the checksum over the whole message at offset 2.
  bool SerializeInto(std::span<uint8_t> dst) const;
};

struct MLDv2ReportMulticastAddressRecordSerializer {
  int RecordType = 0;
  Address MulticastAddress;
  std::vector<Address> Sources;
  size_t Length() const { return 20 + 16 * Sources.size(); }
};

// The ICMPv6 body of an MLDv2 report (the caller writes type 143 and the checksum).
struct MLDv2ReportSerializer {
  std::vector<MLDv2ReportMulticastAddressRecordSerializer> Records;
  size_t Length() const;
  bool SerializeInto(std::span<uint8_t> dst) const;
};

}  // namespace pkg::tcpip::header

#endif  // TAMS_PKG_TCPIP_HEADER_IGMP_MLD_H_
