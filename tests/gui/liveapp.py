"""The fixture of the tests that drive the real `tamsider` of the rig's bundle in a real X display:
the rig (its private session bus, home, bundle and desktop folders), a Display (Xvfb with openbox),
optionally the double guest's machine manager and the private Docker engine, the accessibility
bus of at-spi2-core, and the helpers every such test reads the screen with.

    class MyTest(LiveAppCase):
        def setUp(self):
            self.start_live(BUILD, SOURCE, engine=True)   # skips when the engine cannot run
        def test_x(self):
            self.write_prefs({"onboardingCompleted": True})
            ...
            self.shot("x.png")                           # in BUILD/screenshots

    if __name__ == "__main__":
        BUILD, SOURCE = prepare(TOOLS)                   # skips what cannot run, enters the bus
        unittest.main(argv=sys.argv[:1], verbosity=2)
"""

import json
import os
import shutil
import subprocess
import sys
import unittest

from livewin import Display, stop_process
from rig import SKIP, Rig, in_sudo_group, session_bus, wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
LAUNCHER = "/usr/libexec/at-spi-bus-launcher"


def flatten(node, out=None):
    """Every (name, role, showing) below a node of the accessibility tree."""
    if out is None:
        out = []
    out.append((node.get("name", ""), node.get("role", ""), node.get("showing", False)))
    for c in node.get("children", []):
        flatten(c, out)
    return out


def prepare(tools, atspi=True, needs=None, sudo_free=True):
    """The program's (BUILD, SOURCE) once what it needs is there: `tools` on the PATH, at-spi2-core
    and pyatspi (`atspi`), the files of `needs` ({path: package}), a user outside sudo
    (`sudo_free`) and a built tamsider; otherwise it exits with SKIP and says why. It runs the
    program under a private session bus (session_bus)."""
    missing = [t for t in tools if shutil.which(t) is None]
    if atspi:
        if not os.path.exists(LAUNCHER):
            missing.append("at-spi2-core")
        try:
            import pyatspi  # noqa: F401
        except ImportError:
            missing.append("python3-pyatspi")
    missing += [pkg for path, pkg in (needs or {}).items() if not os.path.exists(path)]
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        sys.exit(SKIP)
    if sudo_free and in_sudo_group():
        print("SKIP: the rig's user is in the sudo group")
        sys.exit(SKIP)
    session_bus()
    build, source = sys.argv[1], sys.argv[2]
    if not os.path.exists(os.path.join(build, "bin", "tamsider")):
        print("SKIP: tamsider not built (no Qt)")
        sys.exit(SKIP)
    return build, source


class LiveAppCase(unittest.TestCase):
    """A test case over the fixture: start_live() in setUp, the helpers below in the tests."""

    FAILED_SHOT = "live-failed.png"  # the screenshot taken when a wait gives up

    def start_live(self, build, source, kubeconfig=None, engine=False, atspi=True,
                   register_app=False, extra_env=None):
        self.shots = os.path.join(build, "screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.rig = Rig(build, source, kubeconfig=kubeconfig)
        self.addCleanup(self.rig.close)
        # The services that the application (or tamsctl) started: stopped with the rig.
        self.addCleanup(self.collect_services)
        if engine:
            self.rig.start_guest()
            if not self.rig.start_engine():
                self.skipTest("engine: " + self.rig.skip_reason)
            self.rig.report_engine()
        if register_app:
            self.rig.register_app()
        self.display = Display(self.rig.env)
        self.addCleanup(self.display.stop)
        self.app = os.path.join(self.rig.bundle, "tamsider")
        runtime = os.path.join(self.rig.root, "tmp")
        os.chmod(runtime, 0o700)
        self.env = dict(self.display.env, XDG_RUNTIME_DIR=runtime, **(extra_env or {}))
        if atspi:
            self.env["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1"
            self.a11y = subprocess.Popen([LAUNCHER, "--launch-immediately"], env=self.env,
                                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            self.addCleanup(stop_process, self.a11y)
        self.prefs = os.path.join(self.rig.home, ".config", "dev.tamsider.app", "settings.json")
        os.makedirs(os.path.dirname(self.prefs), exist_ok=True)
        self.gui_log = os.path.join(self.rig.log_dir, "gui.log")
        os.makedirs(self.rig.log_dir, exist_ok=True)

    stop = staticmethod(stop_process)

    def service_pids(self):
        """The rig's services running now, whoever started them."""
        out = subprocess.run(["pgrep", "-f", "^%s " % os.path.join(self.rig.bundle, "vodu")],
                             capture_output=True, text=True)
        return sorted(set(int(p) for p in out.stdout.split()) | set(self.rig.services()))

    def collect_services(self):
        self.rig.pids.extend(self.service_pids())

    def write_prefs(self, prefs):
        """The application's stored settings, replaced at once."""
        with open(self.prefs + ".new", "w") as f:
            json.dump(prefs, f)
        os.rename(self.prefs + ".new", self.prefs)

    def launch(self, *args, out="app.out"):
        """The bundle's application, its output appended to rig.root/`out`."""
        with open(os.path.join(self.rig.root, out), "a") as err:
            p = subprocess.Popen([self.app] + list(args), env=self.env, stdout=err, stderr=err)
        self.addCleanup(stop_process, p)
        return p

    # --- the user's view

    def failed_shot(self):
        self.display.shot(os.path.join(self.shots, self.FAILED_SHOT))

    def shot(self, name):
        """A screenshot of the whole screen in the build's screenshots/ folder."""
        self.assertGreater(self.display.shot(os.path.join(self.shots, name)), 1000)

    def windows(self, title):
        """The ids of the mapped X windows whose title matches `title` (a regular expression)."""
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                             env=self.env, capture_output=True, text=True, timeout=10)
        return out.stdout.split()

    def tree(self, depth=14):
        """The accessibility tree of every application on the bus, `depth` levels deep."""
        out = subprocess.run([sys.executable, os.path.join(HERE, "atspi_dump.py"), str(depth)],
                             env=self.env, capture_output=True, text=True, timeout=90)
        if out.returncode != 0:
            return []
        return json.loads(out.stdout or "[]")

    def app_node(self, depth=14):
        """The application's node of the accessibility tree (None while it is not there)."""
        for a in self.tree(depth):
            if a["name"].lower() == "tamsider":
                return a
        return None

    def find(self, name, role=None):
        """The showing objects named `name` (of `role`) with their screen rectangles."""
        args = [sys.executable, os.path.join(HERE, "atspi_find.py"), name] + ([role] if role else [])
        out = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=90)
        return [h for h in json.loads(out.stdout or "[]") if h["w"] > 0 and h["h"] > 0]

    def wait_window(self, title, limit=40):
        """A mapped X window with exactly this title (the window manager's view of it); a
        screenshot FAILED_SHOT when there is none within `limit` seconds."""
        got = wait_until(lambda: self.windows("^%s$" % title), limit, 0.3)
        if not got:
            self.failed_shot()
        self.assertTrue(got, "no window titled %r" % title)
        return got
