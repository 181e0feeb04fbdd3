/*
 * Parses IGMPv3 and MLDv2 source and record lists, and serializes the matching reports. The
 * parsers advance a byte offset, check that an entry fits before reading it, and return what they
 * have collected when one does not. The serializers compute the full length first, refuse a
 * shorter destination, zero the output and then fill it record by record.
 */
#include "pkg/tcpip/header/igmp_mld.h"

#include <cstring>

#include "pkg/tcpip/checksum/checksum.h"

namespace pkg::tcpip::header {

std::vector<Address> IGMPv3Query::Sources() const {
  std::vector<Address> out;
  // Stops at the count or the end of the bytes, whichever comes first: 20 bytes with a count of 5
  // give the sources at 12 and 16.
  for (size_t i = 0, off = 12; i < NumberOfSources() && b_.Fits(off, 4); i++, off += 4) {
    out.push_back(Addr4(b_, off));
  }
  return out;
}

std::vector<IGMPv3GroupRecord> IGMPv3Report::GroupRecords(bool* complete) const {
  std::vector<IGMPv3GroupRecord> out;
  size_t off = 8;
  for (size_t i = 0; i < NumberOfGroupRecords(); i++) {
    if (!b_.Fits(off, 8)) {
      if (complete) *complete = false;
      return out;
    }
    IGMPv3GroupRecord r;
    r.type = b_.U8(off);
    r.aux_data_len = b_.U8(off + 1);
    r.num_sources = b_.U16(off + 2);
    r.group = Addr4(b_, off + 4);
    // Auxiliary data counts towards the step to the next record but is not returned. Two sources
    // and one auxiliary word give 8 + 8 + 4 = 20. A record cut short within this span is dropped
    // whole.
    const size_t len = 8 + 4 * size_t{r.num_sources} + 4 * size_t{r.aux_data_len};
    if (!b_.Fits(off, len)) {
      if (complete) *complete = false;
      return out;
    }
    for (size_t k = 0; k < r.num_sources; k++) r.sources.push_back(Addr4(b_, off + 8 + 4 * k));
    out.push_back(std::move(r));
    off += len;
  }
  if (complete) *complete = true;
  return out;
}

std::vector<Address> MLDv2Query::Sources() const {
  std::vector<Address> out;
  for (size_t i = 0, off = 24; i < NumberOfSources() && b_.Fits(off, 16); i++, off += 16) {
    out.push_back(Addr16(b_, off));
  }
  return out;
}

std::vector<MLDv2MulticastAddressRecord> MLDv2Report::Records(bool* complete) const {
  std::vector<MLDv2MulticastAddressRecord> out;
  size_t off = 4;
  for (size_t i = 0; i < NumberOfRecords(); i++) {
    if (!b_.Fits(off, 20)) {
      if (complete) *complete = false;
      return out;
    }
    MLDv2MulticastAddressRecord r;
    r.type = b_.U8(off);
    r.aux_data_len = b_.U8(off + 1);
    r.num_sources = b_.U16(off + 2);
    r.multicast = MLD::Addr16(b_, off + 4);
    // Sources take 16 bytes here, but auxiliary data still counts 4-byte words: one source and two
    // words give 20 + 16 + 8 = 44.
    const size_t len = 20 + 16 * size_t{r.num_sources} + 4 * size_t{r.aux_data_len};
    if (!b_.Fits(off, len)) {
      if (complete) *complete = false;
      return out;
    }
    for (size_t k = 0; k < r.num_sources; k++) {
      r.sources.push_back(MLD::Addr16(b_, off + 20 + 16 * k));
    }
    out.push_back(std::move(r));
    off += len;
  }
  if (complete) *complete = true;
  return out;
}

size_t IGMPv3ReportSerializer::Length() const {
  size_t n = 8;
  for (const auto& r : Records) n += r.Length();
  return n;
}

bool IGMPv3ReportSerializer::SerializeInto(std::span<uint8_t> dst) const {
  const size_t len = Length();
  if (dst.size() < len) return false;
  Bytes b(dst.first(len));
  // Clears the reserved, auxiliary-length and checksum bytes, which nothing below fills before the
  // sum is taken.
  std::memset(dst.data(), 0, len);
  b.Put8(0, IGMPv3MembershipReport);
  b.Put16(6, static_cast<uint16_t>(Records.size()));
  size_t off = 8;
  for (const auto& r : Records) {
    b.Put8(off, static_cast<uint8_t>(r.RecordType));
    b.Put16(off + 2, static_cast<uint16_t>(r.Sources.size()));
    // Clipping to 4 bytes keeps a longer address from spilling into the source list.
    b.CopyIn(off + 4, r.GroupAddress.AsSlice().first(std::min(4, r.GroupAddress.Len())));
    for (size_t k = 0; k < r.Sources.size(); k++) {
      b.CopyIn(off + 8 + 4 * k, r.Sources[k].AsSlice().first(std::min(4, r.Sources[k].Len())));
    }
    off += r.Length();
  }
  // Comes last because the sum covers the finished message, with its own field still zero.
  b.Put16(2, static_cast<uint16_t>(~checksum::Checksum(dst.first(len), 0)));
  return true;
}

size_t MLDv2ReportSerializer::Length() const {
  size_t n = 4;
  for (const auto& r : Records) n += r.Length();
  return n;
}

bool MLDv2ReportSerializer::SerializeInto(std::span<uint8_t> dst) const {
  const size_t len = Length();
  if (dst.size() < len) return false;
  Bytes b(dst.first(len));
  std::memset(dst.data(), 0, len);
  // Offset 2 is relative to the body, as dst does not include the 4-byte ICMPv6 header.
  b.Put16(2, static_cast<uint16_t>(Records.size()));
  size_t off = 4;
  for (const auto& r : Records) {
    b.Put8(off, static_cast<uint8_t>(r.RecordType));
    b.Put16(off + 2, static_cast<uint16_t>(r.Sources.size()));
    b.CopyIn(off + 4, r.MulticastAddress.AsSlice());
    for (size_t k = 0; k < r.Sources.size(); k++)
      b.CopyIn(off + 20 + 16 * k, r.Sources[k].AsSlice());
    off += r.Length();
  }
  return true;
}

}  // namespace pkg::tcpip::header
