"""The main window on the rig's real test service, in a real X display (Xvfb with openbox): the
window starts the service through spawn-daemon at launch, the machine list brings it to running,
a kill -9 of the service raises the alert, and after OK its Start button (Return) starts the
service again, which the machine manager's list brings to running again. Each step leaves a
screenshot in the build's screenshots/ folder for people to look at.

    live_window_test.py BUILD_DIR SOURCE_DIR
"""

import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import SKIP, Rig, session_bus, wait_until  # noqa: E402
from livewin import TOOLS, Display  # noqa: E402

BUILD = SOURCE = None


class LiveWindowTest(unittest.TestCase):
    def setUp(self):
        self.shots = os.path.join(BUILD, "screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.rig = Rig(BUILD, SOURCE)
        self.addCleanup(self.rig.close)
        # Xvfb with openbox, the window manager up before the window maps.
        self.display = Display(self.rig.env)
        self.addCleanup(self.display.stop)
        self.env = self.display.env

    @staticmethod
    def stop(p):
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()

    def shot(self, name):
        path = os.path.join(self.shots, name)
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True, timeout=30)
        self.assertGreater(os.path.getsize(path), 1000)

    def window(self):
        out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tamsider$"],
                             env=self.env, capture_output=True, text=True, timeout=10)
        ids = out.stdout.split()
        return ids[0] if ids else None

    def service_pid(self):
        out = subprocess.run(["pgrep", "-f", "^" + os.path.join(self.rig.bundle, "vodu") + " "],
                             capture_output=True, text=True)
        pids = [int(p) for p in out.stdout.split()]
        return pids[0] if pids else None

    def alert_shown(self):
        return subprocess.run(["xdotool", "search", "--onlyvisible", "--name",
                               "Stopped unexpectedly"], env=self.env,
                              capture_output=True).returncode == 0

    def setup_answered(self):
        with open(self.err_path, errors="replace") as f:
            return any(line.startswith("call: StartSetup ok") for line in f)

    def states(self):
        with open(self.err_path, errors="replace") as f:
            return [l[len("state: "):].strip() for l in f if l.startswith("state: ")]

    def test_run_kill_and_start_again(self):
        self.rig.start_guest()
        self.err_path = os.path.join(self.rig.root, "window.err")
        err = open(self.err_path, "w")
        win = subprocess.Popen([os.path.join(BUILD, "bin", "app_ui_live_window"), "--bundle",
                                self.rig.bundle], env=self.env, stdout=err, stderr=err)
        self.addCleanup(self.stop, win)
        wid = wait_until(self.window, 30)
        self.assertIsNotNone(wid, "no visible window named Tamsider")
        # The window starts the service itself at launch.
        self.assertTrue(self.rig.wait_control(60), "the window did not start the service")
        self.assertTrue(wait_until(lambda: "running" in self.states(), 60),
                        "not running: %s" % self.states())
        # The host setup's answer, before the test acts as a user would.
        self.assertTrue(wait_until(self.setup_answered, 60), "no answer to the host setup")
        time.sleep(2)
        self.shot("live-running.png")

        pid = self.service_pid()
        self.assertIsNotNone(pid)
        self.rig.pids.append(pid)
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: self.service_pid() is None, 20))
        self.assertTrue(wait_until(self.alert_shown, 20), "no alert for the killed service")
        time.sleep(1)
        self.shot("live-killed-alert.png")

        # OK closes the alert; the page offers Start, and Return presses it.
        subprocess.run(["xdotool", "key", "Return"], env=self.env, check=True, timeout=30)
        self.assertTrue(wait_until(lambda: not self.alert_shown(), 10))
        time.sleep(1)
        self.shot("live-not-running.png")
        self.assertEqual(self.states()[-1], "stopped")
        subprocess.run(["xdotool", "windowactivate", "--sync", wid, "key", "Return"],
                       env=self.env, check=True, timeout=30)
        self.assertTrue(wait_until(lambda: self.service_pid() is not None, 60),
                        "Start did not start the service")
        self.rig.pids.append(self.service_pid())
        # Running again: the rig's machine manager outlives the service, as a guest does not,
        # and posts its unchanged list to the new service as soon as it connects anew.
        self.assertTrue(wait_until(lambda: self.states()[-1] == "running", 60),
                        "not running again: %s" % self.states())
        # The first start may skip "starting" (the guest's list can come before spawn-daemon's
        # answer); the state only moves forward, and each end shows once.
        first = self.states()[:self.states().index("stopped") + 1]
        self.assertIn(first, (["spawning", "starting", "running", "stopped"],
                              ["spawning", "running", "stopped"]))
        self.assertIn(self.states()[len(first):], (["spawning", "starting", "running"],
                                                   ["spawning", "running"]))
        time.sleep(1)
        self.shot("live-running-again.png")

if __name__ == "__main__":
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        sys.exit(SKIP)
    session_bus()
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    if not os.path.exists(os.path.join(BUILD, "bin", "app_ui_live_window")):
        print("SKIP: app_ui_live_window not built (no Qt)")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1], verbosity=2)
