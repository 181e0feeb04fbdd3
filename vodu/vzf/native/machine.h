// File: vodu/vzf/native/machine.h
//
// The native half of the virtual machine (the govzf_run_* entries of bridge.h), over
// platform/vz's QEMU machine. C++ additions for the native module's own settings and tests:
//
//   vodu::vzf::native::SetGuestSocketPorts({2049});        // before govzf_run_NewMachine
//   auto config = vodu::vzf::native::ConfigFromSpec(json); // the device set a VzSpec gives
//
// Device set from a VzSpec, in order: the console on its descriptor pair; network devices (NAT
// first when asked, MAC prefix + ":00"; then one per descriptor, MAC prefix + ":" + index+1 as
// two hex digits, each with the VzSpec's MTU); entropy; the root image (read-only, flushes
// ignored), the data image (flushes reach the disk) and the swap image (flushes ignored) as
// consecutive block devices; balloon; the socket device; the host's "/" shared read-write under
// the tag "mac", over the transport platform/vz chooses (TAMS_VZF_SHARES=9p or =virtiofs sets
// it). CPU count and memory are clamped to the host's limits. Rosetta adds nothing.
//
// Thread safety: SetGuestSocketPorts is for start-up, before any machine is created.
#ifndef TAMS_VODU_VZF_NATIVE_MACHINE_H_
#define TAMS_VODU_VZF_NATIVE_MACHINE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/vz/machine.h"

namespace vodu::vzf::native {

// The guest socket ports that ConnectVsock reaches where the host has no vhost-vsock (each
// becomes a virtio-serial port named "vsock.<port>"). Default: {2049}, the guest's NFS port.
void SetGuestSocketPorts(std::vector<uint32_t> ports);
std::vector<uint32_t> GuestSocketPorts();

// Decodes a VzSpec JSON text into the machine configuration (errors: a malformed document, a
// missing required key, an invalid MAC prefix, more than 255 descriptors, no socket device, a
// sound device, which this host cannot provide).
base::Result<platform::vz::MachineConfig> ConfigFromSpec(const std::string& json);

}  // namespace vodu::vzf::native

#endif  // TAMS_VODU_VZF_NATIVE_MACHINE_H_
