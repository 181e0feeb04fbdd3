/*
 * Turns a set of NFS mount settings into one XDR byte string. GuestExportArgs fills the settings
 * for the loopback export, and MarshalMountArgs encodes any such settings. The attribute values go
 * into a writer of their own first, because the bitmap, the length of the values and the total
 * length all precede them in the output and are known only once they are written. The first
 * encoding error ends the work, and no partial result is returned.
 */
#include "vodu/conf/nfsmnt/mountargs.h"

#include <array>

#include "vodu/conf/nfsmnt/xdr.h"

namespace vodu::conf::nfsmnt {
namespace {

// Room for bits 0 to 63. The highest bit in use is 23, so the second word stays zero and is
// trimmed before writing.
constexpr size_t kBitmapWords = 2;

base::Status WriteLocations(XdrWriter* w, const NfsFsLocations& l) {
  TAMS_RETURN_IF_ERROR(w->ListCount(l.locations.size(), "nfs_fs_locations.nfsl_location"));
  for (const NfsFsLocation& loc : l.locations) {
    TAMS_RETURN_IF_ERROR(w->ListCount(loc.servers.size(), "nfs_fs_location.nfsl_server"));
    for (const NfsFsServer& s : loc.servers) {
      TAMS_RETURN_IF_ERROR(w->Utf8String(s.name));
      TAMS_RETURN_IF_ERROR(w->ListCount(s.addresses.size(), "nfs_fs_server.nfss_address"));
      for (const std::string& a : s.addresses) TAMS_RETURN_IF_ERROR(w->Utf8String(a));
      TAMS_RETURN_IF_ERROR(w->Opaque(s.info));
    }
    TAMS_RETURN_IF_ERROR(w->ListCount(loc.root_path.size(), "pathname"));
    for (const std::string& c : loc.root_path) TAMS_RETURN_IF_ERROR(w->Utf8String(c));
  }
  TAMS_RETURN_IF_ERROR(w->Opaque(l.info));
  return base::Ok();
}

// The attribute values in ascending bit order, and the bitmap of the attributes written.
base::Status WriteAttributes(XdrWriter* w, const MountArgs& a,
                             std::array<uint32_t, kBitmapWords>* bitmap) {
  // Bit 23 lands in word 0 as 0x800000; bit 32 would be the lowest bit of word 1. The values carry
  // no tags, so a new attribute must be written at its place in bit order and marked here.
  auto mark = [&](int bit) { (*bitmap)[bit / 32] |= 1u << (bit % 32); };
  // A flag set: the mask says which flags are given, the value which of them are on.
  TAMS_RETURN_IF_ERROR(w->Uint32(1));
  // For the guest's export both words are 0x4503. As the mask equals the value, a flag that is off
  // is left out, not sent as off.
  TAMS_RETURN_IF_ERROR(w->Uint32(a.flags));
  TAMS_RETURN_IF_ERROR(w->Uint32(1));
  TAMS_RETURN_IF_ERROR(w->Uint32(a.flags));
  mark(kAttrFlags);
  TAMS_RETURN_IF_ERROR(w->Uint32(a.nfs_version));
  mark(kAttrNfsVersion);
  TAMS_RETURN_IF_ERROR(w->Uint32(a.nfs_minor_version));
  mark(kAttrNfsMinorVersion);
  TAMS_RETURN_IF_ERROR(w->Uint32(a.read_size));
  mark(kAttrReadSize);
  TAMS_RETURN_IF_ERROR(w->Uint32(a.write_size));
  mark(kAttrWriteSize);
  TAMS_RETURN_IF_ERROR(w->Uint32(a.read_ahead));
  mark(kAttrReadAhead);
  TAMS_RETURN_IF_ERROR(w->Uint32(a.nfs_port));
  mark(kAttrNfsPort);
  // Seconds and nanoseconds are two words under a single attribute bit.
  TAMS_RETURN_IF_ERROR(w->Int32(a.dead_timeout_sec));
  TAMS_RETURN_IF_ERROR(w->Uint32(a.dead_timeout_nsec));
  mark(kAttrDeadTimeout);
  TAMS_RETURN_IF_ERROR(WriteLocations(w, a.fs_locations));
  mark(kAttrFsLocations);
  TAMS_RETURN_IF_ERROR(w->AsciiString(a.mnt_from, kMaxMntFromLength));
  mark(kAttrMntFrom);
  return base::Ok();
}

}  // namespace

MountArgs GuestExportArgs(uint16_t port) {
  MountArgs a;
  a.flags = kMountFlagSoft | kMountFlagIntr | kMountFlagMuteJukebox | kMountFlagNoCallback |
            kMountFlagNfc;
  a.nfs_version = 4;
  a.nfs_minor_version = 0;
  a.read_size = 0x20000;
  a.write_size = 0x20000;
  a.read_ahead = 64;
  a.nfs_port = port;
  a.dead_timeout_sec = 10;
  a.dead_timeout_nsec = 0;
  NfsFsServer server{"Tamsider", {"127.0.0.1"}, ""};
  // The empty root path is written as a component count of 0, which stands for "/".
  a.fs_locations.locations.push_back(NfsFsLocation{{server}, {}});
  a.mnt_from = "Tamsider:/";
  return a;
}

base::Result<std::string> MarshalMountArgs(const MountArgs& args) {
  XdrWriter attrs;
  std::array<uint32_t, kBitmapWords> bitmap{};
  TAMS_RETURN_IF_ERROR(WriteAttributes(&attrs, args, &bitmap));
  // The bitmap {0xA8805F, 0} shrinks to one word here, and the length below depends on the result:
  // 12 + 4 + 4 + 4 + 116 = 140 for the guest's export.
  size_t words = bitmap.size();
  while (words > 0 && bitmap[words - 1] == 0) --words;

  // Header (version, length, XDR version), bitmap (count + words), values (length + bytes).
  const size_t length = 3 * 4 + 4 + 4 * words + 4 + attrs.bytes().size();
  XdrWriter w;
  TAMS_RETURN_IF_ERROR(w.Uint32(kMountArgsVersion));
  TAMS_RETURN_IF_ERROR(w.Uint32(static_cast<uint32_t>(length)));
  TAMS_RETURN_IF_ERROR(w.Uint32(kMountArgsXdrVersion));
  TAMS_RETURN_IF_ERROR(w.ListCount(words, "bitmap"));
  for (size_t i = 0; i < words; ++i) TAMS_RETURN_IF_ERROR(w.Uint32(bitmap[i]));
  // The values are already padded to whole words: their length prefix plus the bytes.
  TAMS_RETURN_IF_ERROR(w.Opaque(attrs.bytes()));
  return w.bytes();
}

}  // namespace vodu::conf::nfsmnt
