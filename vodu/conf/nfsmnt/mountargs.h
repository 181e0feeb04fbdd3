// File: vodu/conf/nfsmnt/mountargs.h
//
// The NFS client's binary mount-argument format (version 88) as XDR records, and the arguments
// this system mounts the guest's export with. The Linux kernel takes text options instead
// (MountOptionsText in nfsmnt.h); the binary form is kept so that both clients are described by
// one set of settings and the encoding stays checked byte for byte.
//
//   base::Result<std::string> args = vodu::conf::nfsmnt::MarshalMountArgs(GuestExportArgs(50000));
//   // 140 bytes: 88, 140, 0, bitmap {0xA8805F}, 116 bytes of attribute values
//
// Layout (every field a 4-byte big-endian word unless said otherwise):
//   0   arguments version (88)
//   4   length of the whole arguments in bytes
//   8   XDR arguments version (0)
//   12  attribute bitmap: word count, words (trailing zero words dropped)
//   ..  attribute values: byte length, then the values in ascending bit order
//
// Contract: MarshalMountArgs returns the first encoding error of xdr.h unchanged.
// Thread safety: pure functions.
#ifndef TAMS_VODU_CONF_NFSMNT_MOUNTARGS_H_
#define TAMS_VODU_CONF_NFSMNT_MOUNTARGS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace vodu::conf::nfsmnt {

inline constexpr uint32_t kMountArgsVersion = 88;
inline constexpr uint32_t kMountArgsXdrVersion = 0;

// Attribute bits of the bitmap.
inline constexpr int kAttrFlags = 0;
inline constexpr int kAttrNfsVersion = 1;
inline constexpr int kAttrNfsMinorVersion = 2;
inline constexpr int kAttrReadSize = 3;
inline constexpr int kAttrWriteSize = 4;
inline constexpr int kAttrReadAhead = 6;
inline constexpr int kAttrNfsPort = 15;
inline constexpr int kAttrDeadTimeout = 19;
inline constexpr int kAttrFsLocations = 21;
inline constexpr int kAttrMntFrom = 23;

// Mount flag bits.
inline constexpr uint32_t kMountFlagSoft = 1u << 0;
inline constexpr uint32_t kMountFlagIntr = 1u << 1;
inline constexpr uint32_t kMountFlagMuteJukebox = 1u << 8;
inline constexpr uint32_t kMountFlagNoCallback = 1u << 10;
inline constexpr uint32_t kMountFlagNfc = 1u << 14;

inline constexpr size_t kMaxMntFromLength = 1024;

struct NfsFsServer {
  std::string name;                    // UTF-8
  std::vector<std::string> addresses;  // UTF-8
  std::string info;                    // opaque
};

struct NfsFsLocation {
  std::vector<NfsFsServer> servers;
  std::vector<std::string> root_path;  // components
};

struct NfsFsLocations {
  std::vector<NfsFsLocation> locations;
  std::string info;  // opaque
};

struct MountArgs {
  uint32_t flags = 0;  // written as a flag set whose mask equals its value
  uint32_t nfs_version = 4;
  uint32_t nfs_minor_version = 0;
  uint32_t read_size = 0;
  uint32_t write_size = 0;
  uint32_t read_ahead = 0;
  uint32_t nfs_port = 0;
  int32_t dead_timeout_sec = 0;
  uint32_t dead_timeout_nsec = 0;
  NfsFsLocations fs_locations;
  std::string mnt_from;  // ASCII, at most kMaxMntFromLength bytes
};

// The arguments for the guest's export behind the loopback forward on `port`: soft,
// interruptible, jukebox errors muted, no callback service, NFC strings; NFS 4.0; 128 KiB reads
// and writes; read-ahead 64; dead after 10 s; server "Tamsider" at 127.0.0.1, root path "/";
// mounted from "Tamsider:/".
MountArgs GuestExportArgs(uint16_t port);

// The whole arguments, sized to their length field.
base::Result<std::string> MarshalMountArgs(const MountArgs& args);

}  // namespace vodu::conf::nfsmnt

#endif  // TAMS_VODU_CONF_NFSMNT_MOUNTARGS_H_
