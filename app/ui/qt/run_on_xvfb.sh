#!/bin/sh
# Runs a window test on a private X server (xvfb-run) with the openbox window manager, so that
# windows get frames, focus and activation as on a desktop. Exits 77 (skipped) when a tool is
# missing. usage: run_on_xvfb.sh TEST_BINARY [ARGS...]
for tool in xvfb-run openbox import; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "SKIP: $tool is not installed (scripts/deps test)"
    exit 77
  fi
done
[ -n "${TAMS_SCREENSHOT_DIR:-}" ] && mkdir -p "$TAMS_SCREENSHOT_DIR"
# A bus of our own: the folder opener talks to org.freedesktop.FileManager1 on it.
bus=""
command -v dbus-run-session >/dev/null 2>&1 && bus="dbus-run-session --"
exec timeout -k 10 280 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" $bus sh -c '
  openbox --sm-disable >/dev/null 2>&1 &
  wm=$!
  sleep 1
  QT_QPA_PLATFORM=xcb "$@"
  rc=$?
  kill $wm 2>/dev/null
  wait $wm 2>/dev/null
  exit $rc
' sh "$@"
