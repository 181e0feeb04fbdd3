// File: vodu/syssetup/syssetup.h
//
// Small checks of host setup: whether the user's SSH configuration can be written, and paths
// shown relative to the home directory.
//
//   if (!vodu::syssetup::IsSshConfigWritable()) ...;
//   vodu::syssetup::MakeHomeRelative("/home/u/.tamsider/ssh/config");   // "~/.tamsider/ssh/config"
//
// Contract: `IsSshConfigWritable` opens ~/.ssh/config for writing without creating it (the
// SSH directory is created when missing): success is true; a permission error false; a missing
// file true exactly when the SSH directory has any write-permission bit; anything else false.
// `MakeHomeRelative` replaces the first occurrence of the home directory with "~".
// Thread safety: any thread.
#ifndef TAMS_VODU_SYSSETUP_SYSSETUP_H_
#define TAMS_VODU_SYSSETUP_SYSSETUP_H_

#include <string>

namespace vodu::syssetup {

bool IsSshConfigWritable();
std::string MakeHomeRelative(const std::string& path);

}  // namespace vodu::syssetup

#endif  // TAMS_VODU_SYSSETUP_SYSSETUP_H_
