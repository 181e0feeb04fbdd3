"""The settings window of the real `tamsider` on the rig's real test service, in a real X display
(Xvfb with openbox) with the accessibility bus: the widget tree is read over AT-SPI before each
step and each screenshot, clicks land on the widgets' own extents (xdotool), and every control
call the application makes passes a recording relay in front of the service's vmcontrol.sock,
while the machine manager records the guest's requests. Covered: the bridge toggled while the
Docker machine runs gives one SetConfig, then one ContainerRestart; proxy text typed, then
another tab, gives one SetConfig; Ctrl+S acts only while Apply is enabled; the privileged
features, Kubernetes reset and reset-all confirmations send nothing before they are confirmed.
Onboarding: with no preferences file the Setup window opens instead of the main window; Next,
Linux and Return stop the Docker machine once the service runs, then create one machine; the
preferences then finish the onboarding on the machines tab, and the service's own reader
(vodu_vzf_uievent_test) accepts the file.

    settings_live_test.py BUILD_DIR SOURCE_DIR [TEST...]
"""

import grp
import json
import os
import shutil
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import SKIP, Rig, in_sudo_group, read_text, session_bus, wait_until  # noqa: E402
from livewin import Display, stop_process  # noqa: E402

BUILD = SOURCE = None
HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = ("Xvfb", "openbox", "xdotool", "import")
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
PROXY = "socks5://u:p@h:1080"


class ControlRelay:
    """A unix socket at the service's control path that hands every byte to the real socket
    (moved aside) and records the JSON-RPC method of each request as it passes, with the number
    of machine-manager records at the moment its answer came back (None until then)."""

    def __init__(self, path, rig):
        self.rig = rig
        self.real = path + ".real"
        os.rename(path, self.real)
        self.calls = []  # [method, params, records seen when answered]
        self._lock = threading.Lock()
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    @staticmethod
    def _read_message(f):
        """One HTTP message (head and Content-Length body) from a buffered reader; None at end."""
        head = b""
        while not head.endswith(b"\r\n\r\n"):
            line = f.readline()
            if not line:
                return None
            head += line
        length = 0
        for line in head.split(b"\r\n"):
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                length = int(v.strip())
        body = f.read(length) if length else b""
        return head, body

    def _serve(self, client):
        upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            upstream.connect(self.real)
            cf, uf = client.makefile("rb"), upstream.makefile("rb")
            while True:
                req = self._read_message(cf)
                if req is None:
                    return
                try:
                    j = json.loads(req[1] or b"null")
                except ValueError:
                    j = None
                entry = None
                if isinstance(j, dict) and "method" in j:
                    entry = [j["method"], j.get("params"), None]
                    with self._lock:
                        self.calls.append(entry)
                upstream.sendall(req[0] + req[1])
                answer = self._read_message(uf)
                if answer is None:  # a call that ends the service gets no answer
                    return
                if entry is not None:
                    with self._lock:
                        entry[2] = len(self.rig.recorded_bodies())
                client.sendall(answer[0] + answer[1])
        except OSError:
            pass
        finally:
            client.close()
            upstream.close()

    def methods(self, since=0):
        with self._lock:
            return [c[0] for c in self.calls[since:]]

    def of(self, method, since=0):
        with self._lock:
            return [c for c in self.calls[since:] if c[0] == method]

    def mark(self):
        with self._lock:
            return len(self.calls)

    def close(self):
        self.sock.close()


def find(node, pred):
    """Every node under `node` (itself included) for which pred holds."""
    out = [node] if pred(node) else []
    for c in node.get("children", []):
        out += find(c, pred)
    return out


class SettingsLiveTest(unittest.TestCase):
    def setUp(self):
        self.shots = os.path.join(BUILD, "screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.rig = Rig(BUILD, SOURCE)
        self.addCleanup(self.rig.close)
        self.display = Display(self.rig.env)
        self.addCleanup(self.display.stop)
        self.env = dict(self.display.env, XDG_CONFIG_HOME=os.path.join(self.rig.home, ".config"),
                        XDG_RUNTIME_DIR=os.path.join(self.rig.root, "tmp"),
                        QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.env.pop("XDG_CURRENT_DESKTOP", None)
        self.env.pop("DESKTOP_SESSION", None)
        self.a11y = subprocess.Popen([LAUNCHER, "--launch-immediately"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(stop_process, self.a11y)
        self.prefs = os.path.join(self.rig.home, ".config", "dev.tamsider.app", "settings.json")
        os.makedirs(os.path.dirname(self.prefs), exist_ok=True)
        self.app = os.path.join(self.rig.bundle, "tamsider")
        self.gui_log = os.path.join(self.rig.log_dir, "gui.log")

    # --- the application and its tree

    def launch(self, *args, prefix=()):
        out = open(os.path.join(self.rig.root, "app.out"), "a")
        p = subprocess.Popen(list(prefix) + [self.app] + list(args), env=self.env, stdout=out, stderr=out)
        out.close()
        self.addCleanup(stop_process, p, 70)
        return p

    def log(self):
        return read_text(self.gui_log)

    def tree(self, depth=14):
        out = subprocess.run([sys.executable, os.path.join(HERE, "atspi_dump.py"), str(depth)],
                             env=self.env, capture_output=True, text=True, timeout=60)
        if out.returncode != 0:
            return None
        for a in json.loads(out.stdout or "[]"):
            if a["name"].lower() == "tamsider":
                return a
        return None

    def frame(self, title, depth=14):
        """The showing top-level window `title` of the application, with its tree."""
        a = self.tree(depth)
        if a is None:
            return None
        for c in a["children"]:
            if c["name"] == title and c["showing"]:
                return c
        return None

    def wait_node(self, title, pred, limit=20, what=""):
        """The first showing node of window `title` for which pred holds, polling the tree."""
        def look():
            f = self.frame(title)
            if f is None:
                return None
            hits = find(f, lambda n: n.get("showing") and pred(n))
            return hits[0] if hits else None
        n = wait_until(look, limit, 0.3)
        if n is None:
            f = self.frame(title)
            self.fail("no %s in %r: %s" % (what or "such node", title, json.dumps(
                [{k: v for k, v in n.items() if k != "children"}
                 for n in find(f, lambda n: n.get("showing") and n["name"])])[:4000]
                if f else "window not shown"))
        return n

    def named(self, title, role, name, limit=20):
        return self.wait_node(title, lambda n: n["role"] == role and n["name"] == name, limit,
                              "%s %r" % (role, name))

    def click(self, n):
        x, y, w, h = n["extents"]
        self.assertGreater(w, 0, n)
        subprocess.run(["xdotool", "mousemove", "--sync", str(x + min(w // 2, 8) if n["role"] in
                                                               ("check box", "radio button")
                                                               else x + w // 2),
                        str(y + h // 2), "click", "1"], env=self.env, check=True, timeout=20)

    def keys(self, *keys):
        subprocess.run(["xdotool", "key", "--delay", "60"] + list(keys), env=self.env,
                       check=True, timeout=30)

    def shot(self, name):
        self.assertGreater(self.display.shot(os.path.join(self.shots, name)), 1000)

    def tab(self, name):
        """Clicks the tab `name`; the tab list then carries the current tab's name."""
        self.click(self.named("Settings", "page tab", name))
        self.named("Settings", "page tab list", name, 10)

    def anywhere(self, pred, limit=20, what=""):
        """The first showing node of any of the application's windows for which pred holds."""
        def look():
            a = self.tree()
            hits = find(a, lambda n: n.get("showing") and pred(n)) if a else []
            return hits[0] if hits else None
        n = wait_until(look, limit, 0.3)
        if n is None:
            a = self.tree()
            self.fail("no %s: %s" % (what, [(c["name"], c["role"], c["showing"])
                                           for c in (a or {"children": []})["children"]]))
        return n

    def alert(self, title):
        """The confirmation `title`: its window, found by the title it shows."""
        return self.anywhere(lambda n: n["role"] in ("dialog", "alert", "frame") and find(
            n, lambda c: c["name"] == title and c["role"] == "label"), 20, "alert %r" % title)

    def gone(self, title):
        return wait_until(lambda: not find(self.tree() or {}, lambda n: n.get("showing") and
                                           n["name"] == title and n["role"] == "label"), 10, 0.3)

    def button(self, node, name):
        hits = find(node, lambda n: n["role"] == "push button" and n["name"] == name)
        self.assertTrue(hits, "no button %r in %s" % (name, node["name"]))
        return hits[0]

    def guest_methods(self, since=0):
        return [json.loads(b).get("method") for b in self.rig.recorded_bodies()[since:]]

    def restarts(self):
        return [b for b in self.rig.recorded_bodies()
                if json.loads(b).get("method") == "ContainerRestart"]

    # --- the scenario

    def test_settings_on_the_rig(self):
        rig = self.rig
        rig.start_guest()
        rig.spawn_daemon()
        self.assertTrue(rig.wait_control(30), rig.log_text()[-2000:])
        relay = ControlRelay(os.path.join(rig.run_dir, "vmcontrol.sock"), rig)
        self.addCleanup(relay.close)
        with open(self.prefs, "w") as f:
            json.dump({"onboardingCompleted": True}, f)
        # The application runs as a member of the sudo group (its service does not), so that the
        # privileged features' toggle can be switched off.
        try:
            sudo = grp.getgrnam("sudo").gr_gid
        except KeyError:
            self.skipTest("no sudo group")
        self.launch(prefix=["setpriv", "--groups", str(sudo), "--"])
        self.assertTrue(wait_until(lambda: self.frame("Tamsider", 1), 60), self.log()[-2000:])
        self.assertTrue(wait_until(lambda: "state: running" in self.log(), 60), self.log())
        # The application talks to the service through the relay.
        self.assertTrue(wait_until(lambda: "GuiReportStarted" in relay.methods(), 30),
                        relay.methods())

        # The settings window, opened as the tray's menu and the menu bar open it.
        self.launch("tamsider://settings")
        self.named("Settings", "page tab", "General", 30)
        for name in ("General", "System", "Docker", "Kubernetes", "Network", "Storage"):
            self.named("Settings", "page tab", name)

        # --- Network: the bridge while the Docker machine runs.
        self.tab("Network")
        bridge = self.named("Settings", "check box", "Allow access to container domains & IPs",
                            30)
        # The Docker machine runs, as the machine manager posts it to the application.
        self.assertTrue(wait_until(lambda: any(
            m.get("name") == "docker" and m.get("state") == "running"
            for e in rig.ui_event_lines()
            for m in ((e.get("rada") or {}).get("currentMachines") or [])), 30),
            rig.ui_event_lines()[-3:])
        time.sleep(1)
        before = bridge["checked"]
        mark = relay.mark()
        self.assertEqual(self.restarts(), [])
        self.click(bridge)
        self.assertTrue(wait_until(lambda: self.restarts(), 30),
                        "no ContainerRestart: %s" % relay.methods(mark))
        time.sleep(1.5)  # nothing more follows
        sets = relay.of("SetConfig", mark)
        self.assertEqual(len(sets), 1, relay.methods(mark))
        self.assertIsNotNone(sets[0][2], "the SetConfig got no answer")
        self.assertEqual(sets[0][1]["network_bridge"], not before, sets[0][1])
        restarts = self.restarts()
        self.assertEqual(len(restarts), 1, restarts)
        self.assertEqual(json.loads(restarts[0])["params"]["name"], "docker", restarts[0])
        # The restart came after the SetConfig's answer: none was recorded when it came back.
        self.assertFalse(any(json.loads(b).get("method") == "ContainerRestart"
                             for b in rig.recorded_bodies()[:sets[0][2]]))
        self.named("Settings", "check box", "Allow access to container domains & IPs")
        self.assertEqual(self.named("Settings", "check box",
                                    "Allow access to container domains & IPs")["checked"],
                         not before)

        # --- Network: proxy text typed, then another tab: one SetConfig with the text.
        self.click(self.named("Settings", "radio button", "Custom"))
        field = self.wait_node("Settings", lambda n: n["role"] == "text" and n["enabled"], 10,
                               "enabled proxy field")
        self.click(field)
        self.keys("ctrl+a", "BackSpace")
        subprocess.run(["xdotool", "type", "--delay", "40", PROXY], env=self.env, check=True,
                       timeout=30)
        time.sleep(0.5)
        mark = relay.mark()
        self.assertEqual(relay.of("SetConfig", mark), [])
        self.named("Settings", "label", "Example: socks5://user:password@proxy.example.com:1080")
        self.shot("settings-rig-network.png")
        self.tab("General")
        self.assertTrue(wait_until(lambda: relay.of("SetConfig", mark), 10), relay.methods(mark))
        time.sleep(1.5)
        sets = relay.of("SetConfig", mark)
        self.assertEqual(len(sets), 1, relay.methods(mark))
        self.assertEqual(sets[0][1]["network_proxy"], PROXY)

        # --- Docker: Ctrl+S only while Apply is enabled.
        self.tab("Docker")
        apply = self.named("Settings", "push button", "Apply", 30)
        self.assertFalse(apply["enabled"], apply)
        mark, guest = relay.mark(), len(rig.recorded_bodies())
        self.keys("ctrl+s")
        time.sleep(2)
        self.assertNotIn("ContainerRestart", self.guest_methods(guest))
        self.assertEqual(relay.of("SetConfig", mark), [])
        editor = self.wait_node("Settings", lambda n: n["role"] == "text", 10, "config editor")
        self.click(editor)
        self.keys("ctrl+End", "Return")
        apply = self.wait_node("Settings", lambda n: n["role"] == "push button" and
                               n["name"] == "Apply" and n["enabled"], 10, "enabled Apply")
        self.shot("settings-rig-docker.png")
        self.keys("ctrl+s")
        self.assertTrue(wait_until(lambda: "ContainerRestart" in self.guest_methods(guest), 30),
                        self.guest_methods(guest))
        self.wait_node("Settings", lambda n: n["role"] == "push button" and n["name"] == "Apply"
                       and not n["enabled"], 20, "Apply disabled after the save")
        time.sleep(1)
        self.assertEqual(self.guest_methods(guest).count("ContainerRestart"), 1)
        self.assertEqual(relay.of("SetConfig", mark), [])

        # --- Confirmations: nothing is sent while they ask, nor after Cancel.
        self.tab("System")
        admin = self.named("Settings", "check box", "Use admin privileges for enhanced features",
                           30)
        self.assertTrue(admin["enabled"] and admin["checked"], admin)
        cases = (
            ("System", "Use admin privileges for enhanced features", "check box",
             "Disable privileged features?", "Disable", "settings-rig-admin-alert.png"),
            ("Kubernetes", "Reset Cluster", "push button", "Reset Kubernetes cluster?", "Reset",
             "settings-rig-k8s-alert.png"),
            ("Storage", "Reset All Data", "push button", "Reset all data?", "Reset",
             "settings-rig-reset-alert.png"),
        )
        for tab, control, role, title, action, shot in cases:
            with self.subTest(title):
                self.tab(tab)
                for answer in ("Cancel", action):
                    mark, guest = relay.mark(), len(rig.recorded_bodies())
                    self.click(self.named("Settings", role, control))
                    box = self.alert(title)
                    self.button(box, "Cancel")
                    self.button(box, action)
                    time.sleep(1.5)
                    self.assertEqual(relay.methods(mark), [], title)
                    self.assertEqual(self.guest_methods(guest), [], title)
                    if answer == "Cancel":
                        self.shot(shot)
                    self.click(self.button(self.alert(title), answer))
                    self.assertTrue(self.gone(title), title)
                    if answer == "Cancel":
                        time.sleep(1.5)
                        self.assertEqual(relay.methods(mark), [], title)
                        self.assertEqual(self.guest_methods(guest), [], title)
                if title.startswith("Disable"):
                    self.assertTrue(wait_until(lambda: relay.of("SetConfig", mark), 10))
                    self.assertIs(relay.of("SetConfig", mark)[0][1]["setup.use_admin"], False)
                elif title.startswith("Reset Kubernetes"):
                    self.assertTrue(wait_until(
                        lambda: "ContainerStart" in self.guest_methods(guest), 30),
                        self.guest_methods(guest))
                    got = self.guest_methods(guest)
                    self.assertLess(got.index("InternalDeleteK8s"), got.index("ContainerStart"))
                else:
                    self.assertTrue(wait_until(lambda: "ResetData" in relay.methods(mark), 30),
                                    relay.methods(mark))


    def test_onboarding_on_the_rig(self):
        rig = self.rig
        rig.start_guest()
        self.assertFalse(os.path.exists(self.prefs))
        self.launch()
        # No preferences file: the onboarding window opens, not the main window.
        self.named("Setup", "push button", "Next", 60)
        time.sleep(1)
        self.assertIsNone(self.frame("Tamsider", 1))
        self.shot("onboarding-rig-welcome.png")
        self.click(self.named("Setup", "push button", "Next"))
        self.click(self.named("Setup", "label", "Linux", 20))
        self.named("Setup", "label", "Create a Linux machine", 20)
        self.shot("onboarding-rig-machine.png")
        self.keys("Return")
        # The service starts meanwhile; the machine is asked for once it runs.
        created = wait_until(lambda: [json.loads(b) for b in rig.recorded_bodies()
                                      if json.loads(b).get("method") == "Create"], 120)
        self.assertTrue(created, self.guest_methods())
        time.sleep(2)  # a second Create would come now
        methods = self.guest_methods()
        self.assertEqual(methods.count("Create"), 1, methods)
        stops = [json.loads(b) for b in rig.recorded_bodies()
                 if json.loads(b).get("method") == "ContainerStop"]
        self.assertEqual(len(stops), 1, methods)
        self.assertEqual(stops[0]["params"]["name"], "docker", stops[0])
        self.assertLess(methods.index("ContainerStop"), methods.index("Create"))
        image = created[0]["params"]["image"]
        self.assertEqual((image["distro"], image["version"], image["arch"]),
                         ("debian", "trixie", "amd64"), created[0])

        def prefs():
            try:
                with open(self.prefs) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None
        self.assertTrue(wait_until(lambda: (prefs() or {}).get("onboardingCompleted"), 20),
                        prefs())
        p = prefs()
        self.assertIs(p.get("global_showMenubarExtra"), True, p)
        self.assertEqual(p.get("root_selectedTab"), "machines", p)
        self.assertEqual(created[0]["params"]["name"], "debian", created[0])
        # The service's own read of the file the application wrote succeeds.
        reader = os.path.join(BUILD, "vodu", "vzf", "vodu_vzf_uievent_test")
        self.assertTrue(os.path.exists(reader), "not built: " + reader)
        out = subprocess.run(
            [reader, "--gtest_filter=UserSettingsTest.ReadsTheFileAnApplicationWrote"],
            env=dict(self.env, TAMS_TEST_APP_CONFIG_HOME=os.path.dirname(
                os.path.dirname(self.prefs))), capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout[-2000:] + out.stderr[-1000:])
        self.assertIn("[  PASSED  ] 1 test", out.stdout)
        self.assertNotIn("SKIPPED", out.stdout)
        self.assertIn("service read: showMenubarExtra=", out.stdout)
        self.assertTrue(wait_until(lambda: self.frame("Tamsider", 1), 30), "no main window")
        time.sleep(1)
        self.shot("onboarding-rig-done.png")


if __name__ == "__main__":
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if not os.path.exists(LAUNCHER):
        missing.append("at-spi2-core")
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        missing.append("python3-pyatspi")
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        sys.exit(SKIP)
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    if not os.path.exists(os.path.join(BUILD, "bin", "tamsider")):
        print("SKIP: tamsider not built (no Qt)")
        sys.exit(SKIP)
    session_bus()
    if in_sudo_group():
        print("SKIP: the rig's user is in the sudo group")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
