#!/bin/bash
# check.sh BUILD_DIR
#
# Lays the installation out with `cmake --install BUILD_DIR` into a temporary root and checks
# it: the layout the service and the privileged helper expect under /opt/tamsider, no link that
# leads nowhere, the helper's detached signature over its own bytes with the key compiled into
# it, and that the helper's `install` refuses a copy without its signature (or with a signature
# of another build) and takes the signed one. The install runs for real as root, in this
# private mount namespace, with tmpfs over /opt and /etc/systemd/system and recorders in place
# of systemctl and groupadd, so nothing of this machine changes. A Debian package that scripts/package left
# in BUILD_DIR (tamsider_*.deb; TAMS_DEB names another) is checked the same way, unpacked.
#
# Run through `unshare -m --propagation private`.
set -euo pipefail
BUILD=$1
if [ "$(id -u)" != 0 ]; then echo "SKIP: needs root (a private mount namespace)"; exit 77; fi
for t in openssl objcopy readelf dpkg-deb; do
  command -v $t >/dev/null || { echo "SKIP: $t missing"; exit 77; }
done
W=$(mktemp -d /tmp/tams-pkg.XXXXXX)
trap 'rm -rf "$W"' EXIT
fails=0
ok() { echo "ok: $*"; }
bad() { echo "FAIL: $*"; fails=$((fails + 1)); }

# Checks the tree below $1 (a root with opt/tamsider in it).
check_tree() {
  local R=$1 what=$2 P=$1/opt/tamsider
  echo "== $what"
  for f in bin/vodu bin/tamsctl "bin/Tamsider Helper (UI)" bin/tams-vmaccel \
           bin/tamsider-privhelper bin/tamsider-privhelper.sig; do
    [ -f "$P/$f" ] && ok "$f" || bad "$what: no $f"
  done
  for n in tamsctl tams; do
    [ "$(readlink "$P/bin/bin/$n")" = ../tamsctl ] && ok "bin/bin/$n" || bad "$what: bin/bin/$n is not ../tamsctl"
  done
  [ -d "$P/bin/xbin" ] && ok "bin/xbin" || bad "$what: no bin/xbin"
  [ -f "$R/usr/share/applications/dev.tamsider.app.desktop" ] && ok "desktop entry" ||
    bad "$what: no desktop entry"
  [ -f "$R/usr/share/icons/hicolor/scalable/apps/dev.tamsider.app.svg" ] && ok "icon" ||
    bad "$what: no icon"
  # The action pkexec runs the helper's install under: this program and its install only.
  local policy=$R/usr/share/polkit-1/actions/dev.tamsider.privhelper.policy
  if [ -f "$policy" ] && grep -q 'action id="dev.tamsider.privhelper.install"' "$policy" &&
     grep -q '"org.freedesktop.policykit.exec.path">/opt/tamsider/bin/tamsider-privhelper<' "$policy" &&
     grep -q '<allow_active>auth_admin_keep</allow_active>' "$policy"; then
    ok "polkit action dev.tamsider.privhelper.install"
  else
    bad "$what: no polkit action for the helper's install at $policy"
  fi
  if command -v xmllint >/dev/null; then
    xmllint --noout "$policy" 2>/dev/null && ok "the polkit action is well-formed" ||
      bad "$what: $policy is not well-formed XML"
  fi
  # Nothing the helper writes on its install comes with the tree.
  [ ! -e "$P/libexec" ] && ok "no libexec/" || bad "$what: libexec/ is the helper's to write"
  # Every link leads somewhere (links into the host's /usr/bin resolve on this machine).
  local dangling
  dangling=$(find "$R" -type l | while read -r l; do
    t=$(readlink "$l")
    case "$t" in /*) [ -e "$R$t" ] || [ -e "$t" ] || echo "$l -> $t" ;;
                 *) [ -e "$l" ] || echo "$l -> $t" ;; esac
  done)
  [ -z "$dangling" ] && ok "no dangling link" || bad "$what: dangling links: $dangling"
  # The signature holds over the helper's bytes with the public key compiled into it.
  local H=$P/bin/tamsider-privhelper
  objcopy -O binary --only-section=.tamsider.key "$H" "$W/key.raw"
  if [ "$(stat -c %s "$W/key.raw")" != 32 ]; then
    bad "$what: the helper's key section is not 32 bytes"
  else
    { printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00'; cat "$W/key.raw"; } > "$W/key.der"
    if openssl pkeyutl -verify -pubin -keyform DER -inkey "$W/key.der" -rawin -in "$H" \
         -sigfile "$H.sig" >/dev/null 2>&1; then
      ok "signature verifies with the compiled-in key"
    else
      bad "$what: the signature does not verify with the compiled-in key"
    fi
  fi
}

# The helper's install in a private root: refused without a signature and with a foreign one,
# done with its own.
check_install() {
  local H=$1 what=$2
  echo "== $what: install"
  mount -t tmpfs -o mode=755 tmpfs /opt
  mount -t tmpfs -o mode=755 tmpfs /etc/systemd/system
  cat > "$W/systemctl" <<EOS
#!/bin/sh
echo "systemctl \$*" >> $W/calls
exit 0
EOS
  chmod 755 "$W/systemctl"
  mount --bind "$W/systemctl" /usr/bin/systemctl
  # The group the package makes is not made on this machine either.
  cp "$W/systemctl" "$W/groupadd"
  mount --bind "$W/groupadd" /usr/sbin/groupadd
  mkdir -p /opt/tamsider/bin
  cp "$H" /opt/tamsider/bin/tamsider-privhelper
  local C=/opt/tamsider/bin/tamsider-privhelper
  # Unsigned.
  if env -u PKEXEC_UID "$C" install >"$W/out" 2>&1; then bad "$what: an unsigned helper installed"
  elif [ -e /opt/tamsider/libexec/tamsider-privhelper ]; then bad "$what: unsigned: file written"
  else ok "unsigned copy refused: $(tail -n 1 "$W/out")"; fi
  # Signed by another key.
  openssl genpkey -algorithm ed25519 -out "$W/other.pem" 2>/dev/null
  openssl pkeyutl -sign -rawin -inkey "$W/other.pem" -in "$C" -out "$C.sig"
  if env -u PKEXEC_UID "$C" install >"$W/out" 2>&1; then bad "$what: a foreign signature installed"
  else ok "foreign signature refused: $(tail -n 1 "$W/out")"; fi
  # Its own signature.
  cp "$H.sig" "$C.sig"
  if env -u PKEXEC_UID "$C" install >"$W/out" 2>&1 &&
     cmp -s "$C" /opt/tamsider/libexec/tamsider-privhelper &&
     [ -f /etc/systemd/system/tamsider-privhelper.socket ] &&
     [ -f /etc/systemd/system/tamsider-privhelper.service ] &&
     grep -q "enable --now tamsider-privhelper.socket" "$W/calls"; then
    ok "signed copy installed with its units"
  else
    bad "$what: the signed copy did not install: $(cat "$W/out")"
  fi
  # The unit grants the TAP route what it needs.
  grep -q '^RestrictAddressFamilies=AF_UNIX AF_NETLINK$' /etc/systemd/system/tamsider-privhelper.service &&
    grep -q '^CapabilityBoundingSet=.*CAP_NET_ADMIN' /etc/systemd/system/tamsider-privhelper.service &&
    ok "unit allows netlink and CAP_NET_ADMIN" || bad "$what: the unit forbids the TAP route"
  # And the NFS mount route: mounting, and entering the caller's mount namespace.
  grep -q '^CapabilityBoundingSet=.*CAP_SYS_ADMIN CAP_SYS_CHROOT' /etc/systemd/system/tamsider-privhelper.service &&
    grep -q '^SystemCallFilter=@system-service @mount$' /etc/systemd/system/tamsider-privhelper.service &&
    grep -q '^RestrictNamespaces=mnt$' /etc/systemd/system/tamsider-privhelper.service &&
    ok "unit allows mounts in the caller's mount namespace" || bad "$what: the unit forbids the NFS route"
  # Its uninstall removes every file the install wrote.
  if "$C" uninstall >"$W/out" 2>&1 && [ ! -e /opt/tamsider/libexec ] &&
     [ -z "$(find /etc/systemd/system -type f)" ]; then
    ok "uninstall removed what install wrote"
  else
    bad "$what: uninstall left $(find /opt/tamsider/libexec /etc/systemd/system -type f 2>/dev/null | tr '\n' ' ')"
  fi
  umount /usr/sbin/groupadd /usr/bin/systemctl /etc/systemd/system /opt
  rm -f "$W/calls"
}

mkdir "$W/install"
DESTDIR=$W/install cmake --install "$BUILD" --prefix /opt/tamsider >"$W/install.log" 2>&1 ||
  { cat "$W/install.log"; echo "FAIL: cmake --install"; exit 1; }
check_tree "$W/install" "cmake --install"
check_install "$W/install/opt/tamsider/bin/tamsider-privhelper" "cmake --install"

deb=${TAMS_DEB:-$(ls -t "$BUILD"/tamsider_*_amd64.deb 2>/dev/null | head -n 1 || true)}
if [ -n "$deb" ]; then
  mkdir "$W/deb"
  dpkg-deb -x "$deb" "$W/deb"
  check_tree "$W/deb" "$(basename "$deb")"
  for t in docker docker-compose docker-credential-secretservice kubectl; do
    [ -x "$W/deb/opt/tamsider/bin/xbin/$t" ] && [ ! -L "$W/deb/opt/tamsider/bin/xbin/$t" ] &&
      ok "xbin/$t shipped" || bad "xbin/$t is not in the package"
  done
  for f in usr/bin/tamsctl usr/bin/tams; do
    [ -L "$W/deb/$f" ] && ok "$f" || bad "no $f"
  done
  dpkg-deb -f "$deb" Depends | grep -q pkexec && ok "depends on pkexec" || bad "no pkexec dependency"
  dpkg-deb -f "$deb" Depends | grep -q "docker.io" && bad "depends on docker.io" || ok "no system engine"
  check_install "$W/deb/opt/tamsider/bin/tamsider-privhelper" "$(basename "$deb")"
else
  echo "(no tamsider_*.deb in $BUILD: scripts/package builds one)"
fi
[ "$fails" = 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
