#!/bin/sh
# private_ssh.sh DIR CMD...: runs CMD (as root) in a mount namespace of its own whose ~/.ssh of
# root's account home is DIR. The service writes the "tams" alias's Include into ~/.ssh/config of
# the account's home, wherever HOME points (that is where OpenSSH reads it), so a test that runs
# the service as root keeps the machine's own SSH configuration out of its reach this way. The
# account's ~/.ssh is made (0700, empty) where it is missing, as the mount point.
dir=${1:?}
shift
ssh_dir=$(getent passwd 0 | cut -d: -f6)/.ssh
mkdir -p "$dir" && { [ -d "$ssh_dir" ] || mkdir -m 700 "$ssh_dir"; } || exit 1
exec unshare -m --propagation private sh -c 'mount --bind "$0" "$1" && shift && exec "$@"' \
  "$dir" "$ssh_dir" "$@"
