"""The real `tamsider` of the rig's bundle against a service that has no session bus: the rig's
service is started with neither DBUS_SESSION_BUS_ADDRESS nor a bus under its XDG_RUNTIME_DIR, so
its UI events go nowhere, and the application runs on the rig's private session bus in a real X
display (Xvfb with openbox) with the accessibility bus. The rig's private Docker engine runs a
container whose list the guest's reporter posts to the service. Covered: the window reaches
"running" and shows the engine's container and the machine manager's state by asking the service
over its control socket, its status area says once that live updates are off and why; when the
service stops the window follows, and when it is started again (still without a bus) the window
follows it back to its lists. The widget tree is read over AT-SPI before each screenshot.

    live_updates_test.py BUILD_DIR SOURCE_DIR
"""

import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import SKIP, Rig, in_sudo_group, read_text, session_bus, wait_until  # noqa: E402
from livewin import Display  # noqa: E402

BUILD = SOURCE = None
TOOLS = ("Xvfb", "openbox", "xdotool", "import")
HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"
DOCKER = "/usr/bin/docker"
IMAGE = "tams-test/bb:1"
OFF = ("Live updates are off: the service runs without a session bus; checking the service "
       "every few seconds instead")


def flatten(node, out=None):
    """Every (name, role, showing) below a node of the accessibility tree."""
    if out is None:
        out = []
    out.append((node.get("name", ""), node.get("role", ""), node.get("showing", False)))
    for c in node.get("children", []):
        flatten(c, out)
    return out


class LiveUpdatesTest(unittest.TestCase):
    def setUp(self):
        self.shots = os.path.join(BUILD, "screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.rig = Rig(BUILD, SOURCE)
        self.addCleanup(self.rig.close)
        self.addCleanup(self.collect_services)
        self.rig.start_guest()
        if not self.rig.start_engine():
            self.skipTest("engine: " + self.rig.skip_reason)
        self.rig.report_engine()
        self.display = Display(self.rig.env)
        self.addCleanup(self.display.stop)
        self.app = os.path.join(self.rig.bundle, "tamsider")
        self.env = dict(self.display.env,
                        XDG_CONFIG_HOME=os.path.join(self.rig.home, ".config"),
                        XDG_RUNTIME_DIR=os.path.join(self.rig.root, "tmp"),
                        QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1")
        os.chmod(self.env["XDG_RUNTIME_DIR"], 0o700)
        self.env.pop("XDG_CURRENT_DESKTOP", None)
        self.env.pop("DESKTOP_SESSION", None)
        self.a11y = subprocess.Popen([LAUNCHER, "--launch-immediately"], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, self.a11y)
        prefs = os.path.join(self.rig.home, ".config", "dev.tamsider.app", "settings.json")
        os.makedirs(os.path.dirname(prefs), exist_ok=True)
        with open(prefs, "w") as f:
            json.dump({"root_selectedTab": "docker", "onboardingCompleted": True}, f)
        self.gui_log = os.path.join(self.rig.log_dir, "gui.log")
        os.makedirs(self.rig.log_dir, exist_ok=True)
        # The service's surroundings: no session bus anywhere it would look for one.
        nobus = os.path.join(self.rig.root, "nobus")
        os.makedirs(nobus, mode=0o700)
        self.service_env = {k: v for k, v in self.rig.env.items()
                            if k != "DBUS_SESSION_BUS_ADDRESS"}
        self.service_env["XDG_RUNTIME_DIR"] = nobus

    def collect_services(self):
        self.rig.pids.extend(self.rig.services())

    @staticmethod
    def stop(p):
        if p.poll() is not None:
            return
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait(10)

    def docker(self, *args):
        out = subprocess.run([DOCKER] + list(args), capture_output=True, text=True, timeout=120,
                             env=dict(self.rig.env, DOCKER_HOST="unix://" + self.rig.engine_socket))
        self.assertEqual(out.returncode, 0, (args, out.stderr))
        return out.stdout.strip()

    def start_service(self):
        """The bundle's service started as from a terminal without a session: its pid."""
        out = subprocess.run([os.path.join(self.rig.bundle, "vodu"), "spawn-daemon"],
                             env=self.service_env, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        pid = int(out.stdout.strip())
        self.rig.pids.append(pid)
        return pid

    def log(self):
        return read_text(self.gui_log)

    def shot(self, name):
        self.assertGreater(self.display.shot(os.path.join(self.shots, name)), 1000)

    def shown(self):
        """The names shown in the application's main window (empty while it has none)."""
        out = subprocess.run([sys.executable, os.path.join(HERE, "atspi_dump.py"), "16"],
                             env=self.env, capture_output=True, text=True, timeout=90)
        for a in json.loads(out.stdout or "[]") if out.returncode == 0 else []:
            if a["name"].lower() != "tamsider":
                continue
            for c in a["children"]:
                if c["role"] == "frame" and c["showing"]:
                    return [n for n, _, showing in flatten(c) if showing and n]
        return []

    def wait_shown(self, pred, limit=60):
        got = wait_until(lambda: (lambda names: names if pred(names) else None)(self.shown()),
                         limit, 0.5)
        if not got:
            self.shot("live-updates-failed.png")
        return got

    def test_the_window_follows_a_service_without_a_session_bus(self):
        self.docker("import", "--change", 'CMD ["/bin/sleep", "600"]', self.rig.busybox_tar,
                    IMAGE)
        self.docker("run", "-d", "--name", "quietweb", IMAGE)
        self.start_service()
        ui_lines = len(read_text(self.rig.ui_events).splitlines())

        with open(os.path.join(self.rig.root, "app.out"), "a") as err:
            p = subprocess.Popen([self.app], env=self.env, stdout=err, stderr=err)
        self.addCleanup(self.stop, p)
        self.assertTrue(wait_until(lambda: "state: running" in self.log(), 90), self.log())
        log = self.log()
        self.assertEqual(log.count("Live updates are off"), 1, log)
        self.assertIn(OFF, log)
        # The service did send its events; only no bus carried them.
        self.assertGreater(len(read_text(self.rig.ui_events).splitlines()), ui_lines)

        names = self.wait_shown(lambda n: OFF in n and any("quietweb" in x for x in n))
        self.assertTrue(names, self.shown())
        self.shot("live-updates-off.png")

        # The service stops: the window follows (the service's own end, seen by its watch).
        self.rig.tamsctl("stop", timeout=60)
        stopped_at = time.monotonic()
        self.assertTrue(wait_until(lambda: "state: stopped" in self.log(), 10), self.log())
        print("stop shown after %.1f s" % (time.monotonic() - stopped_at))
        self.assertTrue(self.wait_shown(lambda n: "Service Not Running" in n, 30), self.shown())
        self.shot("live-updates-stopped.png")

        # Started again from elsewhere, still without a bus: the window finds it and its lists.
        since = self.log().count("state: running")
        self.start_service()
        started_at = time.monotonic()
        self.assertTrue(wait_until(lambda: self.log().count("state: running") > since, 60),
                        self.log())
        print("running again after %.1f s" % (time.monotonic() - started_at))
        names = self.wait_shown(lambda n: OFF in n and any("quietweb" in x for x in n))
        self.assertTrue(names, self.shown())
        self.assertEqual(self.log().count("Live updates are off"), 1)
        self.shot("live-updates-back.png")


if __name__ == "__main__":
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if not os.path.exists(LAUNCHER):
        missing.append("at-spi2-core")
    if not os.path.exists(DOCKER):
        missing.append("docker.io")
    try:
        import pyatspi  # noqa: F401
    except ImportError:
        missing.append("python3-pyatspi")
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        sys.exit(SKIP)
    if in_sudo_group():
        print("SKIP: the rig's user is in the sudo group")
        sys.exit(SKIP)
    session_bus()
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    if not os.path.exists(os.path.join(BUILD, "bin", "tamsider")):
        print("SKIP: tamsider not built (no Qt)")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1], verbosity=2)
