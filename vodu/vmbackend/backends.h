// File: vodu/vmbackend/backends.h
//
// The backends of the shipped service: the virtual machine through the hypervisor bridge (QEMU),
// its disk images and kernel command line, the console log pipe, the guest-agent client and the
// data-image watcher, over the network the build has (vodu/vmbackend/network.h).
//
//   int main(int argc, char** argv) {
//     std::unique_ptr<vodu::backend::Backends> b = vodu::vmbackend::NewServiceBackends();
//     return vodu::app::Main(argc, argv, *b);
//   }
//
// What the machine gets: the configuration's CPUs and memory (clamped to the host's limits by
// the bridge), `kernel` of the assets directory (with `kernel.initrd` beside it when present),
// `rootfs.img` there as the read-only root disk when that file exists (a guest that runs from its
// initial RAM disk, as the test guest of assets/build-test-guest.sh, has none), data.img and
// swap.img of the data directory, the console on the log pipe, the network link and two spare
// bridge links, entropy, the whole host file system shared under the tag "mac", and the socket
// device. Where the host has no vhost-vsock, the guest ports reachable through the socket device
// are 103 (the guest agent) and 2049 (NFS), each a virtio-serial port "vsock.<port>".
//
// The guest agent is reached on its TCP port 103 through the virtual network; the host services
// (vodu/vnet/services: DNS, NTP, SSH, host control, the SSH agent) listen in its stack, and the
// file-change notifier dials the guest's TCP port 9000 through it.
//
// Thread safety: as backend::Backends.
#ifndef TAMS_VODU_VMBACKEND_BACKENDS_H_
#define TAMS_VODU_VMBACKEND_BACKENDS_H_

#include <memory>

#include "vodu/backend/backend.h"

namespace vodu::vmbackend {

// The guest agent's port, and the guest's NFS port.
inline constexpr uint32_t kAgentPort = 103;
inline constexpr uint32_t kNfsPort = 2049;

std::unique_ptr<backend::Backends> NewServiceBackends();

}  // namespace vodu::vmbackend

#endif  // TAMS_VODU_VMBACKEND_BACKENDS_H_
