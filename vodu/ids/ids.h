// File: vodu/ids/ids.h
//
// The identifiers that several executables share: the service, the desktop application, the
// command-line tool and the helpers must agree on them, so each is written down once, here.
// The package is header-only and depends on nothing, so that any executable can include it
// without pulling in the service's machine, TLS or keyring code.
//
//   sd_bus_match_signal(bus, &slot, nullptr, vodu::ids::kUiEventPath,
//                       vodu::ids::kUiEventInterface, vodu::ids::kUiEventMember, cb, nullptr);
//   std::string sock = run_dir + "/" + vodu::ids::kControlSocket;  // run_dir: conf::RunDir()
//
// Everything here is a compile-time constant; changing one changes a wire contract between
// programs built separately.
#ifndef TAMS_VODU_IDS_IDS_H_
#define TAMS_VODU_IDS_IDS_H_

namespace vodu::ids {

// The application's reverse-domain prefix: queue labels, the UI-event name and the other
// identifiers are built from it.
inline constexpr char kIdentifierPrefix[] = "dev.tamsider";
// The desktop application's own identifier (its settings folder, its running instances).
inline constexpr char kAppBundleId[] = "dev.tamsider.app";
// The desktop application's executable, found beside the service's.
inline constexpr char kAppExecutable[] = "tamsider";

// The UI event: a D-Bus signal on the user's session bus with these path, interface and member;
// its arguments are (s name, s event), name "<uid>.dev.tamsider.vodu.private.UIEvent".
inline constexpr char kUiEventPath[] = "/dev/tamsider/vodu";
inline constexpr char kUiEventInterface[] = "dev.tamsider.vodu.private";
inline constexpr char kUiEventMember[] = "UIEvent";
// The part of the event name after "<uid>.".
inline constexpr char kUiEventNameSuffix[] = "dev.tamsider.vodu.private.UIEvent";

// Sockets in the service's run directory.
inline constexpr char kControlSocket[] = "vmcontrol.sock";       // the control interface
inline constexpr char kDockerSocket[] = "docker.sock";           // the guest's Docker engine
inline constexpr char kMachineManagerSocket[] = "divadod.sock";  // the guest's machine manager
inline constexpr char kSshSocket[] = "rovarav.sock";             // the guest's SSH server

// The suffix of the internal names that the service's DNS server answers for the guest
// ("vm.tamsider.internal", "host.tamsider.internal", ...).
inline constexpr char kDnsSuffix[] = "tamsider.internal";

// The privileged helper: its label is its executable's file name and the stem of its systemd
// units; it listens on a sequenced-packet socket that systemd owns and is installed, with the
// application, below kInstallDir (root-owned, writable by nobody else).
inline constexpr char kPrivHelperLabel[] = "tamsider-privhelper";
inline constexpr char kPrivHelperSocket[] = "/run/tamsider/privhelper.sock";
inline constexpr char kPrivHelperSocketDir[] = "/run/tamsider";
inline constexpr char kInstallDir[] = "/opt/tamsider";
inline constexpr char kPrivHelperInstalledPath[] = "/opt/tamsider/libexec/tamsider-privhelper";
inline constexpr char kPrivHelperSocketUnit[] = "/etc/systemd/system/tamsider-privhelper.socket";
inline constexpr char kPrivHelperServiceUnit[] = "/etc/systemd/system/tamsider-privhelper.service";
// The system Docker socket's link that host setup asks the helper for, and the only socket
// link the helper makes.
inline constexpr char kSystemDockerSocket[] = "/var/run/docker.sock";
// The executables the helper serves: the service and the desktop application as installed.
inline constexpr char kInstalledServicePath[] = "/opt/tamsider/bin/vodu";
inline constexpr char kInstalledAppPath[] = "/opt/tamsider/bin/tamsider";

// The folder in the user's home on which the guest's files are mounted (the service's and the
// helper's, which mounts only on the passwd home's folder of this name).
inline constexpr char kNfsFolderName[] = "Tamsider";

// Notifications: the application's display name and desktop-file id name the notifications as
// the application's; a click is handed to the running application through this method on the
// session bus (s url).
inline constexpr char kAppDisplayName[] = "Tamsider";
inline constexpr char kAppDesktopEntry[] = "dev.tamsider.app";
inline constexpr char kAppBusName[] = "dev.tamsider.app";
inline constexpr char kAppBusPath[] = "/dev/tamsider/app";
inline constexpr char kAppBusInterface[] = "dev.tamsider.app";
inline constexpr char kAppOpenUrlMember[] = "OpenNotificationURL";
// The application's launch arguments: the service opens it in the background with the first; the
// XDG autostart entry of a login launch carries the second.
inline constexpr char kAppBackgroundArg[] = "--internal-cli-background";
inline constexpr char kAppLoginArg[] = "--login-item";
// A second launch of the application wakes the first through these (no arguments; s url).
inline constexpr char kAppReopenMember[] = "Reopen";
inline constexpr char kAppOpenUrlArgMember[] = "OpenURL";

}  // namespace vodu::ids

#endif  // TAMS_VODU_IDS_IDS_H_
