"""The tray item on the rig's real test service, hosted by a real tray: xfce4-panel (its Status
Tray plugin is a StatusNotifierWatcher and host) in Xvfb with openbox on the rig's private
session bus. Each test first checks that the item is registered with the watcher (so nothing
passes on Qt's XEmbed fallback), reads the menu as the host does (com.canonical.dbusmenu's
AboutToShow and GetLayout), acts through its Event method, and leaves screenshots of the open
menu in the build's screenshots/ folder.

    tray_test.py BUILD_DIR SOURCE_DIR
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import SKIP, Rig, UnixHTTPConnection, session_bus, wait_until  # noqa: E402

BUILD = SOURCE = None
TOOLS = ("Xvfb", "openbox", "xdotool", "import", "xfce4-panel", "xclip")
XFCONFD = "/usr/lib/x86_64-linux-gnu/xfce4/xfconf/xfconfd"
BUSYBOX = "tams-test/bb:1"

PANEL_XML = """<?xml version="1.0" encoding="UTF-8"?>
<channel name="xfce4-panel" version="1.0">
  <property name="configver" type="int" value="2"/>
  <property name="panels" type="array">
    <value type="int" value="1"/>
    <property name="panel-1" type="empty">
      <property name="position" type="string" value="p=6;x=0;y=0"/>
      <property name="length" type="uint" value="100"/>
      <property name="position-locked" type="bool" value="true"/>
      <property name="size" type="uint" value="32"/>
      <property name="plugin-ids" type="array">
        <value type="int" value="1"/>
      </property>
    </property>
  </property>
  <property name="plugins" type="empty">
    <property name="plugin-1" type="string" value="systray"/>
  </property>
</channel>
"""

RECORDING_TAMS = """#!/bin/sh
/usr/bin/python3 -c 'import json, sys
with open(sys.argv[1], "a") as f:
    f.write(json.dumps(sys.argv[2:]) + "\\n")' "%s" "$@"
echo "tams $*: recorded"
# Until the test has seen the window (30 s at most).
i=0
while [ ! -e "%s.release" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
"""


def layout_of(item):
    """A dbusmenu layout item (id, properties, children) as a dict."""
    ident, props, children = item
    return {"id": int(ident),
            "label": str(props.get("label", "")),
            "enabled": bool(props.get("enabled", True)),
            "visible": bool(props.get("visible", True)),
            "type": str(props.get("type", "standard")),
            "icon": str(props.get("icon-name", "")),
            "children": [layout_of(c) for c in children]}


def labels(node):
    return [c["label"] if c["type"] != "separator" else "---"
            for c in node["children"] if c["visible"]]


def find(node, label):
    for c in node["children"]:
        if c["label"] == label:
            return c
        f = find(c, label)
        if f is not None:
            return f
    return None


class TrayTest(unittest.TestCase):
    def setUp(self):
        import dbus  # python3-dbus, on the rig's private bus
        self.dbus = dbus
        self.shots = os.path.join(BUILD, "screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.rig = Rig(BUILD, SOURCE)
        self.addCleanup(self.rig.close)
        self.rig.desktop.share("xfce4")  # the panel's plugins
        self.runtime = os.path.join(self.rig.root, "xdg-run")
        os.makedirs(self.runtime, mode=0o700)
        display = ":%d" % (100 + os.getpid() % 500)
        self.procs = []
        self.xvfb = self.start(["Xvfb", display, "-screen", "0", "1024x700x24", "-nolisten",
                                "tcp"], env=None)
        self.env = dict(self.rig.env, DISPLAY=display, XDG_RUNTIME_DIR=self.runtime,
                        XDG_CONFIG_HOME=os.path.join(self.rig.home, ".config"),
                        NO_AT_BRIDGE="1")
        self.assertTrue(wait_until(lambda: os.path.exists("/tmp/.X11-unix/X" + display[1:]), 10))
        self.start(["openbox"])
        conf = os.path.join(self.rig.home, ".config", "xfce4", "xfconf", "xfce-perchannel-xml")
        os.makedirs(conf)
        with open(os.path.join(conf, "xfce4-panel.xml"), "w") as f:
            f.write(PANEL_XML)
        # The settings daemon with this home (a bus-activated one would read the caller's).
        if os.path.exists(XFCONFD):
            self.start([XFCONFD])
        self.start(["xfce4-panel"], log="panel.log")
        self.bus = dbus.SessionBus()
        self.assertTrue(wait_until(self.host_registered, 30),
                        "xfce4-panel registered no StatusNotifierWatcher with a host")
        self.tray = None

    # --- processes

    def start(self, argv, env=False, log=None):
        out = open(os.path.join(self.rig.root, log), "w") if log else subprocess.DEVNULL
        if log:
            self.addCleanup(out.close)
        p = subprocess.Popen(argv, env=self.env if env is False else env, stdout=out,
                             stderr=subprocess.STDOUT if log else subprocess.DEVNULL)
        self.procs.append(p)
        self.addCleanup(self.stop, p)
        return p

    @staticmethod
    def stop(p):
        if p.poll() is None:
            p.terminate()
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def start_tray(self, *extra):
        self.tray_out = os.path.join(self.rig.root, "tray-%d.out" % len(self.procs))
        self.tray_err = self.tray_out[:-4] + ".err"
        out, err = open(self.tray_out, "w"), open(self.tray_err, "w")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        self.tray = subprocess.Popen(
            [os.path.join(BUILD, "bin", "app_ui_live_tray"), "--bundle", self.rig.bundle]
            + list(extra), env=self.env, stdout=out, stderr=err)
        self.addCleanup(self.stop, self.tray)
        item = wait_until(self.registered_item, 30)
        self.assertIsNotNone(item, "the tray item is not registered with the watcher: %s"
                             % self.read(self.tray_err))
        self.item = item
        obj = self.bus.get_object(item[0], item[1])
        menu_path = obj.Get("org.kde.StatusNotifierItem", "Menu",
                            dbus_interface="org.freedesktop.DBus.Properties")
        self.menu = self.dbus.Interface(self.bus.get_object(item[0], menu_path),
                                        "com.canonical.dbusmenu")

    def read(self, path):
        with open(path, errors="replace") as f:
            return f.read()

    def out_lines(self):
        return self.read(self.tray_out).splitlines()

    def states(self):
        return [l[len("state: "):].strip() for l in self.read(self.tray_err).splitlines()
                if l.startswith("state: ")]

    # --- the watcher, the item and its menu

    def watcher(self):
        return self.bus.get_object("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher")

    def host_registered(self):
        try:
            return bool(self.watcher().Get("org.kde.StatusNotifierWatcher",
                                           "IsStatusNotifierHostRegistered",
                                           dbus_interface="org.freedesktop.DBus.Properties"))
        except self.dbus.DBusException:
            return False

    def registered_item(self):
        """(bus name, object path) of the tray process's item in the watcher's list."""
        try:
            items = self.watcher().Get("org.kde.StatusNotifierWatcher",
                                       "RegisteredStatusNotifierItems",
                                       dbus_interface="org.freedesktop.DBus.Properties")
        except self.dbus.DBusException:
            return None
        dbus_obj = self.bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
        for entry in items:
            name, _, path = str(entry).partition("/")
            try:
                pid = dbus_obj.GetConnectionUnixProcessID(
                    name, dbus_interface="org.freedesktop.DBus")
            except self.dbus.DBusException:
                continue
            if pid == self.tray.pid:
                return name, "/" + path
        return None

    def layout(self):
        """The menu as a host reads it when it opens, submenus included: AboutToShow of the
        root (the menu is built again), GetLayout, then AboutToShow of every submenu (each is
        filled when it is about to open) until the layout holds no unopened one."""
        self.menu.AboutToShow(0)
        time.sleep(0.3)  # the rebuild's layout update
        opened = set()
        for _ in range(6):
            _, root = self.menu.GetLayout(0, -1, self.dbus.Array([], signature="s"))
            todo = []

            def walk(item):
                ident, props, children = item
                if str(props.get("children-display", "")) == "submenu" and int(ident) not in opened:
                    todo.append(int(ident))
                for c in children:
                    walk(c)
            walk(root)
            if not todo:
                break
            for ident in todo:
                opened.add(ident)
                self.menu.AboutToShow(ident)
            time.sleep(0.2)
        return layout_of(root)

    def click(self, *path):
        """Chooses the item at `path` (labels from the top) of a fresh layout: every opening
        builds new items, so ids of an older layout name nothing."""
        node = self.layout()
        for label in path:
            node = find(node, label) if not label.startswith("^") else \
                [c for c in node["children"] if c["label"].startswith(label[1:])][0]
            self.assertIsNotNone(node, "no %r in the menu" % (path,))
        self.menu.Event(node["id"], "clicked", self.dbus.Int32(0, variant_level=1),
                        self.dbus.UInt32(0))

    def wait_layout(self, pred, limit=60):
        got = [None]

        def check():
            got[0] = self.layout()
            return pred(got[0])
        ok = wait_until(check, limit, 0.5)
        self.assertTrue(ok, "menu never matched: %s" % json.dumps(got[0])[:3000])
        return got[0]

    def icon_alpha(self):
        """The highest alpha of the item's largest icon pixmap (ARGB32 in network order): the
        opacity the host draws it with."""
        obj = self.bus.get_object(*self.item)
        pixmaps = obj.Get("org.kde.StatusNotifierItem", "IconPixmap",
                          dbus_interface="org.freedesktop.DBus.Properties")
        self.assertTrue(pixmaps, "the item exports no icon pixmap")
        w, h, data = max(pixmaps, key=lambda p: int(p[0]))
        return max(bytes(data)[0::4])

    # --- the screen

    def icon_position(self):
        """The centre of the tray's only icon: the panel sits at the top, the Status Tray plugin
        at its start."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", "xfce4-panel"],
                             env=self.env, capture_output=True, text=True, timeout=10)
        for wid in out.stdout.split():
            g = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], env=self.env,
                               capture_output=True, text=True, timeout=10).stdout
            geo = dict(l.split("=", 1) for l in g.split() if "=" in l)
            if int(geo.get("WIDTH", 0)) > 500:
                return int(geo["X"]) + 16, int(geo["Y"]) + int(geo["HEIGHT"]) // 2
        return 16, 16

    def shot(self, name, hover=()):
        """Opens the menu as a user does (a click on the icon), hovers the given items' rows
        (menu-relative y offsets), takes the screenshot and closes the menu."""
        x, y = self.icon_position()
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "3"], env=self.env,
                       check=True, timeout=10)
        time.sleep(1.5)
        for hx, hy in hover:
            subprocess.run(["xdotool", "mousemove", str(hx), str(hy)], env=self.env, check=True,
                           timeout=10)
            time.sleep(1.0)
        path = os.path.join(self.shots, name)
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True, timeout=30)
        self.assertGreater(os.path.getsize(path), 1000)
        subprocess.run(["xdotool", "key", "Escape"], env=self.env, timeout=10)
        time.sleep(0.3)
        subprocess.run(["xdotool", "key", "Escape"], env=self.env, timeout=10)
        time.sleep(0.3)

    # --- the engine

    def docker(self, *args):
        out = subprocess.run([os.path.join(self.rig.bundle, "xbin", "docker"), "-H",
                              "unix://" + self.rig.engine_socket] + list(args), env=self.rig.env,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()

    def post_containers(self):
        """The engine's own list, posted as the guest's Docker reporter posts it."""
        c = UnixHTTPConnection(self.rig.engine_socket)
        c.request("GET", "/containers/json?all=1")
        listed = json.loads(c.getresponse().read())
        c.close()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(self.rig.guest_dir, "hcontrol-ui.sock"))
        s.sendall(json.dumps({"docker": {"currentContainers": listed}}).encode() + b"\n")
        s.close()
        return listed

    def windows(self, cls):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--class", cls],
                             env=self.env, capture_output=True, text=True, timeout=10)
        return len(out.stdout.split())

    def window_names(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ".",
                              "getwindowname", "%@"], env=self.env, capture_output=True,
                             text=True, timeout=10)
        return out.stdout.split("\n")

    def screen(self, name):
        path = os.path.join(self.shots, name)
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True, timeout=30)
        self.assertGreater(os.path.getsize(path), 1000)

    def running(self, cid):
        return self.docker("inspect", "-f", "{{.State.Running}}", cid) == "true"

    # --- the tests

    def test_stopped_starting_running_and_machine(self):
        if not self.rig.start_engine():
            self.skipTest(self.rig.skip_reason)
        self.rig.start_guest()
        record = os.path.join(self.rig.root, "tams-args.jsonl")
        tams = os.path.join(self.rig.bundle, "bin", "tams")
        with open(tams, "w") as f:
            f.write(RECORDING_TAMS % (record, record))
        os.chmod(tams, 0o755)
        self.start_tray()

        # Stopped: the status line and Start; nothing is listed.
        top = self.wait_layout(lambda l: "Status: Not Running" in labels(l), 20)
        self.assertEqual(labels(top)[:5], ["Open Tamsider", "---", "Status: Not Running",
                                           "Start", "---"])
        self.assertEqual(labels(top)[-3:], ["Help", "Settings…", "Quit"])
        self.assertFalse(find(top, "Status: Not Running")["enabled"])
        self.assertNotIn("Containers", labels(top))
        self.assertAlmostEqual(self.icon_alpha(), 0.3 * 255, delta=8, msg="the icon is not dim when stopped")
        self.shot("tray-stopped.png")

        # Start: the service is spawned; starting until the Docker list arrives.
        self.click("Start")
        self.assertTrue(self.rig.wait_control(60), "Start did not start the service")
        top = self.wait_layout(lambda l: "Status: Starting" in labels(l), 60)
        self.assertNotIn("Start", labels(top))
        self.assertTrue(wait_until(lambda: "running" in self.states(), 60), self.states())
        self.shot("tray-starting.png")

        # Containers of the rig's engine: seven running, one stopped, a compose project with a
        # running and an exited service.
        self.docker("import", self.rig.busybox_tar, BUSYBOX)
        ids = {}
        for i in range(1, 8):
            ids["web%d" % i] = self.docker("run", "-d", "--name", "web%d" % i, BUSYBOX,
                                           "/bin/sleep", "600")
        ids["old"] = self.docker("create", "--name", "old", BUSYBOX, "/bin/true")
        for svc, cmd in (("api", ["/bin/sleep", "600"]), ("db", ["/bin/true"])):
            args = ["--name", "shop_" + svc, "--label", "com.docker.compose.project=shop",
                    "--label", "com.docker.compose.service=" + svc, BUSYBOX] + cmd
            ids[svc] = self.docker("run", "-d", *args) if svc == "api" else \
                self.docker("create", *args)
        self.post_containers()
        top = self.wait_layout(lambda l: "Containers" in labels(l) and
                               "Status: Starting" not in labels(l), 60)
        names = labels(top)
        at = names.index("Containers")
        # The project first, then four containers, then More.
        self.assertEqual(names[at + 1:at + 7], ["shop", "web1", "web2", "web3", "web4", ""])
        more = top["children"][[c["label"] for c in top["children"]].index("Containers") + 6]
        self.assertEqual(more["icon"], "view-more-symbolic")
        self.assertEqual(labels(more), ["web5", "web6", "web7", "---", "Stopped", "old"])
        shop = find(top, "shop")
        self.assertEqual(labels(shop)[:7], ["Stop", "Restart", "Delete", "---", "Logs", "---",
                                            "Services"])
        self.assertEqual(labels(shop)[7:], ["api", "db"])
        self.assertTrue(find(shop, "Stop")["enabled"])
        # The More submenu open (the rest, "Stopped"), then the project's ("Services").
        self.shot("tray-running.png", hover=[(100, 226)])
        self.shot("tray-running-project.png", hover=[(100, 101)])
        self.assertGreater(self.icon_alpha(), 240, "the icon is not full while running")

        # "ID: …" copies the whole id.
        web1 = find(top, "web1")
        idline = [c for c in web1["children"] if c["label"].startswith("ID: ")][0]
        self.assertEqual(idline["label"], "ID: " + ids["web1"][:12])
        self.click("web1", "^ID: ")
        clip = wait_until(lambda: subprocess.run(
            ["xclip", "-o", "-selection", "clipboard"], env=self.env, capture_output=True,
            text=True, timeout=10).stdout, 10)
        self.assertEqual(clip, ids["web1"])

        # The compose project's Logs opens its log window's URL.
        self.click("shop", "Logs")
        self.assertTrue(wait_until(lambda: "app-url docker/project-logs/c2hvcA?base64=true"
                                   in self.out_lines(), 10), self.out_lines())

        # "Stop": busy (circle.dotted, Stop disabled) while the engine still runs the container
        # (sleep ignores SIGTERM: the engine kills it after 10 s), then idle once it stopped.
        self.click("web1", "Stop")
        top = self.wait_layout(lambda l: find(l, "web1")["icon"] == "content-loading-symbolic", 10)
        self.assertFalse(find(find(top, "web1"), "Stop")["enabled"])
        self.assertTrue(self.running(ids["web1"]), "stopped before the busy mark was seen")
        self.shot("tray-stop-busy.png")
        top = self.wait_layout(lambda l: find(l, "web1") is None or
                               find(l, "web1")["icon"] != "content-loading-symbolic", 60)
        self.assertFalse(self.running(ids["web1"]), "the mark cleared before the stop ended")

        # A Linux machine: the machine manager creates it running and posts its list.
        answer = self.rig.call("Create", {"name": "dev", "image": {
            "distro": "debian", "version": "bookworm", "arch": "amd64", "variant": ""}},
            sock="divadod.sock", timeout=60)
        self.assertNotIn("error", answer, answer)
        top = self.wait_layout(lambda l: "Machines" in labels(l), 60)
        dev = find(top, "dev")
        self.assertEqual(labels(dev), ["Stop", "Restart", "---", "Address: dev.tamsider.internal",
                                       "---", "Open Terminal", "Open Files"])
        self.shot("tray-machine.png", hover=[(100, 277)])

        # "Open Terminal" in xterm (running, so the one chosen) runs `tams -m dev`; the script
        # is gone afterwards.
        if shutil.which("xterm"):
            self.start(["xterm", "-e", "sleep", "600"])
            self.assertTrue(wait_until(lambda: self.windows("xterm") == 1, 10))
            self.click("dev", "Open Terminal")
            self.assertTrue(wait_until(lambda: os.path.exists(record), 30),
                            self.read(self.tray_err)[-2000:])
            self.assertTrue(wait_until(lambda: self.windows("xterm") == 2, 10),
                            "no second xterm window")
            time.sleep(0.5)
            self.screen("terminal-xterm.png")
            open(record + ".release", "w").close()
            with open(record) as f:
                self.assertEqual(json.loads(f.readline()), ["-m", "dev"])
            self.assertTrue(wait_until(lambda: not [n for n in os.listdir(self.runtime)
                                                    if n.startswith("tamsider-open-terminal_")],
                                       20), os.listdir(self.runtime))

        # Quit (no Alt): stop the service, then exit.
        self.click("Quit")
        self.assertTrue(wait_until(lambda: "quit stop=1" in self.out_lines(), 10))
        self.assertEqual(self.tray.wait(60), 0, self.read(self.tray_err)[-3000:])
        self.assertTrue(wait_until(lambda: not os.path.exists(
            os.path.join(self.rig.run_dir, "vmcontrol.sock")) or not self.rig.wait_control(1),
            60), "the service runs on after Quit")

    def test_quit_with_alt_leaves_the_service_running(self):
        self.rig.start_guest()
        self.start_tray()
        self.wait_layout(lambda l: "Start" in labels(l), 20)
        self.click("Start")
        self.assertTrue(self.rig.wait_control(60))
        self.assertTrue(wait_until(lambda: "running" in self.states(), 60), self.states())
        subprocess.run(["xdotool", "keydown", "Alt_L"], env=self.env, check=True, timeout=10)
        try:
            self.click("Quit")
            self.assertTrue(wait_until(lambda: "quit stop=0" in self.out_lines(), 10),
                            self.out_lines())
        finally:
            subprocess.run(["xdotool", "keyup", "Alt_L"], env=self.env, timeout=10)
        self.assertEqual(self.tray.wait(30), 0, self.read(self.tray_err)[-3000:])
        self.assertTrue(self.rig.wait_control(5), "the service stopped with an Alt-quit")

    def test_ctrl_q_in_a_window_after_a_background_launch_closes_windows(self):
        # The real application, opened in the background as the service opens it; a second
        # launch brings up its main window, whose Ctrl+Q only closes the windows while the tray
        # item shows: the application and the service go on.
        self.rig.start_guest()
        settings = os.path.join(self.rig.home, ".config", "dev.tamsider.app", "settings.json")
        os.makedirs(os.path.dirname(settings))
        with open(settings, "w") as f:
            json.dump({"onboardingCompleted": True, "tips_menubarBgShown2": True}, f)
        app = os.path.join(self.rig.bundle, "tamsider")
        gui_log = os.path.join(self.rig.log_dir, "gui.log")
        self.tray = self.start([app, "--internal-cli-background"], log="app.out")
        self.addCleanup(self.collect_services)
        self.assertIsNotNone(wait_until(self.registered_item, 30),
                             "the application's tray item is not registered")

        def main_windows():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tamsider$"],
                                 env=self.env, capture_output=True, text=True, timeout=10)
            return out.stdout.split()
        self.assertEqual(main_windows(), [])
        second = subprocess.run([app], env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        wids = wait_until(main_windows, 30)
        self.assertTrue(wids, "no main window after the second launch")
        self.assertTrue(wait_until(lambda: "state: running" in self.read(gui_log), 90),
                        self.read(gui_log)[-2000:])
        time.sleep(0.5)  # past the policy's debounce
        subprocess.run(["xdotool", "windowactivate", "--sync", wids[0], "key", "ctrl+q"],
                       env=self.env, timeout=10)
        self.assertTrue(wait_until(lambda: not main_windows(), 10), "the window stayed")
        time.sleep(1)
        log = self.read(gui_log)
        self.assertIn("quit: close windows", log)
        self.assertNotIn("preparing to terminate", log)
        self.assertIsNone(self.tray.poll(), log[-2000:])
        self.assertTrue(self.rig.wait_control(5), "the service stopped")

    def collect_services(self):
        out = subprocess.run(["pgrep", "-f", "^%s " % os.path.join(self.rig.bundle, "vodu")],
                             capture_output=True, text=True)
        self.rig.pids.extend(int(p) for p in out.stdout.split())

    def notifications(self):
        mock = self.bus.get_object("org.freedesktop.Notifications",
                                   "/org/freedesktop/Notifications")
        calls = mock.GetCalls(dbus_interface="org.freedesktop.DBus.Mock")
        return [str(args[3]) for _, method, args in calls if method == "Notify"]

    def test_background_tip_is_posted_once(self):
        # A real notification server (python3-dbusmock's template) records what is posted.
        self.start(["/usr/bin/python3", "-m", "dbusmock", "--session", "--template",
                    "notification_daemon"])
        self.assertTrue(wait_until(lambda: self.bus.name_has_owner(
            "org.freedesktop.Notifications"), 20))
        settings = os.path.join(self.rig.home, ".config", "dev.tamsider.app", "settings.json")
        os.makedirs(os.path.dirname(settings))
        with open(settings, "w") as f:
            json.dump({"onboardingCompleted": True}, f)
        tip = "You can always find Tamsider here"
        self.start_tray("--background")
        self.assertTrue(wait_until(lambda: self.notifications() == [tip], 20),
                        self.notifications())

        def stored():
            with open(settings) as f:
                return json.load(f).get("tips_menubarBgShown2") is True
        self.assertTrue(wait_until(stored, 10))
        self.stop(self.tray)
        # The next launch into the background posts nothing.
        self.start_tray("--background")
        self.assertTrue(wait_until(lambda: "onTransitionToBackground" in
                                   self.read(self.tray_err), 20))
        time.sleep(1)
        self.assertEqual(self.notifications(), [tip])

    def test_kitty_and_alacritty_run_the_machine_command(self):
        record = os.path.join(self.rig.root, "tams-args.jsonl")
        tams = os.path.join(self.rig.root, "tams")
        with open(tams, "w") as f:
            f.write(RECORDING_TAMS % (record, record))
        os.chmod(tams, 0o755)
        opener = os.path.join(BUILD, "bin", "app_shell_open_terminal")
        env = dict(self.env, LIBGL_ALWAYS_SOFTWARE="1")
        ran = []
        for term in ("kitty", "alacritty"):
            if not shutil.which(term):
                print("SKIP %s: not installed" % term)
                continue
            # Running, so the opener picks it.
            idle = self.start([term, "-e", "sleep", "600"], env=env)
            wait_until(lambda: idle.poll() is not None or self.windows(term) >= 1, 20)
            if idle.poll() is not None or self.windows(term) < 1:
                print("SKIP %s: cannot start here (status %s)" % (term, idle.poll()))
                continue
            for f in (record, record + ".release"):
                if os.path.exists(f):
                    os.remove(f)
            before = self.windows(term)
            out = subprocess.run([opener, tams, "-m", "it's dev"], env=env, capture_output=True,
                                 text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertTrue(out.stdout.startswith("terminal %s " % term), out.stdout)
            self.assertTrue(wait_until(lambda: os.path.exists(record), 30),
                            "%s ran nothing" % term)
            with open(record) as f:
                self.assertEqual(json.loads(f.readline()), ["-m", "it's dev"])
            self.assertTrue(wait_until(lambda: self.windows(term) > before, 20),
                            "no new %s window: %s" % (term, self.window_names()))
            time.sleep(0.5)
            self.screen("terminal-%s.png" % term)
            open(record + ".release", "w").close()
            self.assertTrue(wait_until(lambda: not [n for n in os.listdir(self.runtime)
                                                    if n.startswith("tamsider-open-terminal_")],
                                       20), os.listdir(self.runtime))
            self.stop(idle)
            ran.append(term)
        if not ran:
            self.skipTest("neither kitty nor alacritty can run here")


if __name__ == "__main__":
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        sys.exit(SKIP)
    try:
        import dbus  # noqa: F401
    except ImportError:
        print("SKIP: python3-dbus not installed")
        sys.exit(SKIP)
    session_bus()
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    if not os.path.exists(os.path.join(BUILD, "bin", "app_ui_live_tray")):
        print("SKIP: app_ui_live_tray not built (no Qt)")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
