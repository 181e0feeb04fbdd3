# guestvm.sh: boots the guest of assets/build-guest.sh under QEMU the way the service does, with its
# first network link on a TAP device in a network namespace of the caller's own. Sourced by
# tests/guestimage/netns_check.sh and bench/guest-boot/run.
#
#   . tests/guestimage/guestvm.sh
#   guestvm_init ASSETS_DIR       # $work (scratch), $ns (namespace), cleanup on exit; $accel
#                                 # (kvm or tcg, by BUILD/bin/tams-vmaccel beside ASSETS_DIR, or
#                                 # $TAMS_VMACCEL)
#   guestvm_unpack data.img       # the disk images, unpacked from their tar assets
#   guestvm_unpack swap.img
#   guestvm_boot 1                # QEMU in the namespace; console in $work/console.1.log
#                                 # (its link on tap0, or on the QEMU -netdev in $guestvm_netdev)
#   guestvm_wait_ping 300         # until the engine answers; $ping_s = seconds since QEMU start
#   guestvm_wait_exit 120         # until QEMU ends; $qemu_status
#
# The namespace holds 198.19.248.1/24 and fd07:b51a:cc66:f0::1/64 on tap0 and has no route out:
# nothing the guest dials can leave this machine.

guest=198.19.248.2
qemu_pid=

guestvm_now() { date +%s.%N; }
guestvm_since() { awk -v a="$1" -v b="$(guestvm_now)" 'BEGIN {printf "%.1f", b - a}'; }

guestvm_cleanup() {
  set +e
  if [ -n "$qemu_pid" ] && kill -0 "$qemu_pid" 2>/dev/null; then
    kill "$qemu_pid"
    wait "$qemu_pid" 2>/dev/null
  fi
  for p in $(ip netns pids "$ns" 2>/dev/null); do kill "$p" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null
  rm -rf "$work"
}

guestvm_init() {
  assets=$(cd "$1" && pwd)
  work=$(mktemp -d /tmp/tams-guestvm.XXXXXX)
  ns=tamsgv$$
  trap guestvm_cleanup EXIT
  trap 'exit 143' TERM INT
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" tuntap add dev tap0 mode tap
  ip -n "$ns" link set tap0 mtu 1500 up
  ip -n "$ns" addr add 198.19.248.1/24 dev tap0
  ip -n "$ns" -6 addr add fd07:b51a:cc66:f0::1/64 dev tap0 nodad
  # The service's kernel command line for a root image and the log-pipe console.
  local data_mib
  data_mib=$(($(stat -f -c '%b * %S' "$work") >> 20))
  cmdline="init=/opt/tams/vinit tams.data_size=$data_mib tams.host_major_version=14"
  cmdline+=" workqueue.power_efficient=1 cgroup.memory=nokmem,nosocket swapaccount=0"
  cmdline+=" nbd.nbds_max=4 can.stats_timer=0 mitigations=off clocksource=tsc tsc=reliable"
  cmdline+=" hpet=disable root=/dev/vda rootfstype=erofs ro console=hvc0 quiet tams.console_is_pipe"
  # The accelerator, by the service's own rule: KVM only where a guest booted under it prints.
  local probe=${TAMS_VMACCEL:-$(dirname "$assets")/bin/tams-vmaccel}
  [ -x "$probe" ] || { echo "guestvm: no $probe (ninja bin/tams-vmaccel)" >&2; return 1; }
  accel=$("$probe" "$assets/kernel" "$assets/kernel.initrd" 2>"$work/accel.log") || {
    echo "guestvm: $probe failed: $(cat "$work/accel.log")" >&2
    return 1
  }
  cpu=max
  if [ "$accel" = kvm ]; then
    cpu=host
  else
    accel=tcg
    echo "guestvm: software emulation: $(tail -1 "$work/accel.log")" >&2
  fi
  # As the service boots it under software emulation: on one vCPU, the initramfs bringing up the
  # others after its drivers.
  [ "$accel" = kvm ] || cmdline+=" maxcpus=1"
}

in_ns() { ip netns exec "$ns" "$@"; }

guestvm_unpack() {  # the image, unpacked from its asset as the service unpacks it
  rm -f "$work/$1"
  LANG=C bsdtar -xf "$assets/$1.tar" -C "$work"
}

guestvm_boot() {  # guestvm_boot N: starts QEMU; console in $work/console.N.log
  local n=$1 rw=aio=threads,discard=unmap
  local netdev=${guestvm_netdev:-tap,id=net0,ifname=tap0,script=no,downscript=no}
  : > "$work/console.$n.log"
  boot_start=$(guestvm_now)
  ip netns exec "$ns" qemu-system-x86_64 -nodefaults -no-user-config -display none -no-reboot \
    -machine q35 -accel "$accel" -cpu "$cpu" -smp 4 -m 2048M \
    -kernel "$assets/kernel" -initrd "$assets/kernel.initrd" -append "$cmdline" \
    -device virtio-serial-pci,max_ports=4 \
    -chardev "file,id=con0,path=$work/console.$n.log" -device virtconsole,chardev=con0 \
    -netdev "$netdev" \
    -device virtio-net-pci,netdev=net0,mac=da:9b:d0:54:e0:01 \
    -object rng-random,id=rng0,filename=/dev/urandom -device virtio-rng-pci,rng=rng0 \
    -drive "file=$assets/rootfs.img,format=raw,if=none,id=disk0,readonly=on,cache=unsafe" \
    -device virtio-blk-pci,drive=disk0 \
    -drive "file=$work/data.img,format=raw,if=none,id=disk1,$rw,cache=writeback" \
    -device virtio-blk-pci,drive=disk1 \
    -drive "file=$work/swap.img,format=raw,if=none,id=disk2,$rw,cache=unsafe" \
    -device virtio-blk-pci,drive=disk2 \
    > "$work/qemu.$n.log" 2>&1 &
  qemu_pid=$!
  boot_n=$n
}

guestvm_wait_console() {  # guestvm_wait_console SECONDS: until the guest's init reports; $console_s
  local deadline=$((SECONDS + $1))
  while [ $SECONDS -lt $deadline ]; do
    if grep -q "tams-guest: CONSOLE-READY" "$work/console.$boot_n.log"; then
      console_s=$(guestvm_since "$boot_start")
      return 0
    fi
    kill -0 "$qemu_pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

guestvm_wait_ping() {  # guestvm_wait_ping SECONDS: until the engine answers through the link
  local deadline=$((SECONDS + $1))
  while [ $SECONDS -lt $deadline ]; do
    if [ "$(in_ns curl -s -m 2 "http://$guest:2375/_ping" 2>/dev/null)" = OK ]; then
      ping_s=$(guestvm_since "$boot_start")
      return 0
    fi
    kill -0 "$qemu_pid" 2>/dev/null || break
    sleep 0.5
  done
  echo "--- console $boot_n"
  cat "$work/console.$boot_n.log"
  echo "--- qemu $boot_n"
  cat "$work/qemu.$boot_n.log"
  return 1
}

guestvm_wait_exit() {  # guestvm_wait_exit SECONDS: until QEMU ends; its status in $qemu_status
  local deadline=$((SECONDS + $1))
  while kill -0 "$qemu_pid" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.2; done
  if kill -0 "$qemu_pid" 2>/dev/null; then
    qemu_status=timeout
    return 1
  fi
  qemu_status=0
  wait "$qemu_pid" || qemu_status=$?
  qemu_pid=
}

guestvm_kill() {  # ends QEMU at once, as a crash of the host side would
  kill -KILL "$qemu_pid"
  wait "$qemu_pid" 2>/dev/null || true
  qemu_pid=
}

guestvm_shutdown() {  # asks the guest agent to power off; prints the HTTP status
  in_ns curl -sS -m 30 -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
    --data null "http://$guest:103/sys/shutdown"
}
