"""The main window's alerts from the rig's real test service, in a real X display (Xvfb with
openbox): how each end of the service shows (corrupted data, a start that never ran, a stop the
service gave up on, a long log), the translated run's alert, and the host setup's two alerts.
Each check reads the window's own dump of its widgets first, then leaves a screenshot in the
build's screenshots/ folder for people to look at.

    live_alerts_test.py BUILD_DIR SOURCE_DIR [root]
"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import SKIP, Rig, session_bus, wait_until  # noqa: E402
from livewin import TOOLS, Display, LiveWindow  # noqa: E402

BUILD = SOURCE = None
CHECK_LOGS = "Check logs for more details."
CORRUPTED = ("Tamsider data is corrupted and cannot be recovered.\n\nTo fix this, run \"tams "
             "reset\" in Terminal to delete your old data and start fresh.")


def quoted_log(text):
    """vodu.log as the alert quotes it: the whole file, each line without its source emoji,
    then the hint, shortened past 2,500 characters (for a log of ASCII text after its emoji,
    where a character is a code point)."""
    lines = text.splitlines(keepends=True)
    for i, line in enumerate(lines):
        for emoji, name in (("🌲 ", "vodu | "), ("👾 ", "kernel | "), ("🐧 ", "system | ")):
            if line.startswith(emoji + name):
                lines[i] = line[len(emoji):]
    m = "".join(lines) + "\n\n" + CHECK_LOGS
    return m if len(m) <= 2500 else m[:1250] + "…" + m[-1250:]


def buttons(alert):
    return [b["text"] for b in alert["buttons"] if b["visible"]]


def default_button(alert):
    return [b["text"] for b in alert["buttons"] if b["default"]]


def error_alert(d):
    a = d.get("errorAlert")
    return a if a and a["visible"] else None


def setup_alert(d):
    a = d.get("setupAlert")
    return a if a and a["visible"] else None


class LiveCase(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.shots = os.path.join(BUILD, "screenshots")
        os.makedirs(self.shots, exist_ok=True)

    def make_rig(self, guest=True, **kw):
        rig = Rig(BUILD, SOURCE, **kw)
        self.addCleanup(rig.close)
        if guest:
            rig.start_guest()
        self.display = Display(rig.env)
        self.addCleanup(self.display.stop)
        return rig

    def launch(self, rig, **kw):
        win = LiveWindow(BUILD, rig, self.display, **kw)
        self.addCleanup(win.close)
        self.assertIsNotNone(win.window_id(), "no visible window named Tamsider")
        return win

    def shot(self, name):
        time.sleep(1)  # the window manager's frame and the alert's slide settle
        self.assertGreater(self.display.shot(os.path.join(self.shots, name)), 1000)

    def running(self, rig, win):
        self.assertTrue(rig.wait_control(60), "the window did not start the service")
        self.assertTrue(win.wait_state("running", 60), "not running: %s" % win.states())
        # The host setup's answer, before the test acts as a user would.
        self.assertTrue(win.wait_setup(60), win.err_lines()[-20:])

    def service_pid(self, rig):
        out = subprocess.run(["pgrep", "-f", "^" + os.path.join(rig.bundle, "vodu") + " "],
                             capture_output=True, text=True)
        pids = [int(p) for p in out.stdout.split()]
        if pids:
            rig.pids.extend(p for p in pids if p not in rig.pids)
        return pids[0] if pids else None

    def alert(self, win, limit=60):
        d = win.wait_dump(error_alert, limit)
        self.assertIsNotNone(d, "no error alert: %s" % win.err_lines()[-20:])
        a = error_alert(d)
        self.assertTrue(a["modal"])
        # However long its message, the alert and its buttons stay on the screen.
        d = win.wait_dump(lambda d: error_alert(d) and error_alert(d)["onScreen"], 5) or d
        a = error_alert(d)
        self.assertTrue(a["onScreen"] and a["buttonsOnScreen"], a)
        return a


class ServiceEndsTest(LiveCase):
    def test_corrupted_data_names_tams_reset(self):
        reason_dir = tempfile.mkdtemp(prefix="tgui-reason-", dir="/tmp")
        self.addCleanup(shutil.rmtree, reason_dir, True)
        reason = os.path.join(reason_dir, "reason")
        rig = self.make_rig(extra_env={"TAMS_TEST_STOP_REASON_FILE": reason})
        win = self.launch(rig)
        self.running(rig, win)
        with open(reason + ".tmp", "w") as f:
            f.write("8\n")
        os.rename(reason + ".tmp", reason)
        a = self.alert(win)
        self.assertEqual(a["title"], "Stopped unexpectedly: data is corrupted")
        self.assertEqual(a["text"], a["title"])
        self.assertTrue(a["informative"].startswith(CORRUPTED), a["informative"])
        self.assertTrue(a["informative"].endswith("\n\n" + CHECK_LOGS))
        self.assertEqual(buttons(a), ["OK", "Report"])
        self.assertEqual(default_button(a), ["OK"])
        self.shot("live-corrupted-alert.png")
        # Report opens the report window; the service had run, so the window stays.
        win.key("Tab", "space")
        self.assertTrue(wait_until(lambda: "open app url: bugreport" in win.err_lines(), 10),
                        win.err_lines()[-10:])
        self.assertIsNone(error_alert(win.dump()))
        self.assertIsNone(win.proc.poll())

    def test_start_that_never_ran_offers_quit_first(self):
        # The service refuses the host's kernel: it ends with status 1 before it ever ran.
        rig = self.make_rig(extra_env={"TAMS_TEST_KERNEL": "v4.19.0"})
        win = self.launch(rig)
        a = self.alert(win)
        # Its status 1 reads "failed to start"; an end before the window could watch the
        # process reads "unknown status".
        self.assertIn(a["title"], ("Stopped unexpectedly: failed to start",
                                   "Stopped unexpectedly: unknown status"))
        self.assertIn("Linux kernel too old - min 5.10", a["informative"])
        self.assertTrue(a["informative"].endswith("\n\n" + CHECK_LOGS))
        self.assertEqual(buttons(a), ["Quit", "Report"])
        self.assertEqual(default_button(a), ["Quit"])
        self.assertFalse(a["scrolls"])  # a short message is shown as it is
        self.assertNotIn("running", win.states())
        self.shot("live-never-ran-alert.png")
        # Return presses Quit: the application ends at once.
        win.key("Return")
        self.assertEqual(win.proc.wait(20), 0)
        self.assertIn("quit", win.err_lines())

    def test_stop_the_service_gave_up_on_is_cant_stop(self):
        rig = self.make_rig(extra_env={"TAMS_TEST_HANG_NETWORK_CLOSE": "1"})
        win = self.launch(rig)
        self.running(rig, win)
        self.service_pid(rig)
        win.send("stop")
        a = self.alert(win, 120)
        self.assertEqual(a["title"], "Can’t stop")
        self.assertTrue(a["informative"].endswith("\n\n" + CHECK_LOGS), a["informative"])
        self.assertNotIn("failed to start", a["informative"])
        self.assertEqual(buttons(a), ["OK", "Report"])
        self.assertEqual(win.states()[-1], "stopped")
        # The whole of vodu.log, not a tail of it: its first lines and its end.
        log = rig.log_text()
        self.assertEqual({c for c in log if ord(c) > 127} - set("🌲👾🐧"), set())
        self.assertEqual(a["informative"], quoted_log(log))
        self.assertNotIn("🌲", a["informative"])
        self.shot("live-cant-stop-alert.png")

    def test_log_of_2501_characters_is_shortened(self):
        rig = self.make_rig()
        win = self.launch(rig)
        self.running(rig, win)
        pid = self.service_pid(rig)
        self.assertIsNotNone(pid)
        # vodu.log as the window will read it after the kill: the service keeps writing to the
        # file it opened; the path then names this one. Its characters are user-perceived ones
        # of one to seven code points: the alert must count those, not bytes or code points.
        first = "🌲 vodu | 12-18 04:00:00 info first line"
        shown_first = "vodu | 12-18 04:00:00 info first line"
        clusters = [c for c in shown_first] + ["\n"]
        pieces = ["e\u0301", "🇩🇪", "👍🏽", "x", "ä", "👩‍💻", " "]
        hint = ["\n", "\n"] + list(CHECK_LOGS)
        i = 0
        while len(clusters) + len(hint) < 2501:
            # Lines of 60 characters, as log lines go.
            clusters.append("\n" if i % 61 == 60 else pieces[i % len(pieces)])
            i += 1
        body = "".join(clusters[len(shown_first) + 1:])
        shown = clusters + hint
        self.assertEqual(len(shown), 2501)
        log = os.path.join(rig.log_dir, "vodu.log")
        with open(log + ".new", "w") as f:
            f.write(first + "\n" + body)
        os.rename(log + ".new", log)
        os.kill(pid, signal.SIGKILL)
        a = self.alert(win)
        self.assertEqual(a["title"], "Stopped unexpectedly: killed (SIGKILL)")
        want = "".join(shown[:1250]) + "…" + "".join(shown[-1250:])
        self.assertEqual(a["informative"], want)
        self.assertTrue(a["informative"].startswith(shown_first))
        self.assertTrue(a["scrolls"])  # the message scrolls inside the alert
        self.assertEqual(buttons(a), ["OK", "Report"])
        self.shot("live-long-alert.png")


class TranslatedRunTest(LiveCase):
    def test_wrong_arch_offers_download_and_quit(self):
        rig = self.make_rig(guest=False)
        win = self.launch(rig, extra_env={"TAMS_TEST_RUNS_TRANSLATED": "1"})
        a = self.alert(win, 30)
        self.assertEqual(a["title"], "Wrong CPU type")
        self.assertEqual(a["informative"],
                         "Please download the version of Tamsider built for this computer's "
                         "processor.")
        self.assertEqual(buttons(a), ["Download", "Quit"])
        self.assertEqual(default_button(a), ["Download"])
        self.assertFalse(rig.wait_control(1), "a translated run started the service")
        self.shot("live-wrong-arch-alert.png")
        # Return presses Download: the download page, and the window stays.
        win.key("Return")
        self.assertTrue(wait_until(
            lambda: "open url: https://tamsider.dev/download" in win.err_lines(), 10),
            win.err_lines()[-10:])
        self.assertIsNone(error_alert(win.dump()))
        self.assertIsNone(win.proc.poll())


class SetupAlertsTest(LiveCase):
    def test_login_path_without_bin_changes_the_profile(self):
        rig = self.make_rig(login_bin=False)
        self.assertNotIn(os.path.join(rig.home, "bin"), rig.login_path())
        win = self.launch(rig)
        d = win.wait_dump(setup_alert, 90)
        self.assertIsNotNone(d, win.err_lines()[-20:])
        a = setup_alert(d)
        self.assertEqual(a["name"], "profileAlert")
        self.assertEqual(a["title"], "Shell profile changed")
        self.assertTrue(a["informative"].startswith(
            "Tamsider’s command-line tools have been added to your PATH.\n"), a["informative"])
        self.assertTrue(a["informative"].endswith("\n\nsource ~/.profile"), a["informative"])
        self.assertEqual(buttons(a), ["OK"])
        with open(os.path.join(rig.home, ".profile")) as f:
            profile = f.read()
        self.assertIn("# Added by Tamsider", profile)
        self.assertRegex(profile, r"\nsource ~/\S*/init\.bash 2>/dev/null \|\| :\n")
        self.assertIsNone(error_alert(d))
        self.shot("live-profile-alert.png")
        win.key("Return")
        self.assertIsNotNone(win.wait_dump(lambda d: setup_alert(d) is None, 10))

    def test_unknown_login_shell_asks_to_add_paths(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root and unshare (a private mount namespace)")
        rig = self.make_rig(login_bin=False)
        # The user's login shell is /bin/sh in a copy of /etc/passwd, bound over the real one
        # in a mount namespace of the window's own (the service it starts inherits it).
        uid = os.getuid()
        passwd = os.path.join(rig.root, "passwd")
        lines = []
        with open("/etc/passwd") as f:
            real = f.read()
        for line in real.splitlines():
            parts = line.split(":")
            if len(parts) == 7 and parts[2] == str(uid):
                parts[6] = "/bin/sh"
            lines.append(":".join(parts))
        with open(passwd, "w") as f:
            f.write("\n".join(lines) + "\n")
        prefix = ["unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                  'mount --bind "$0" /etc/passwd && exec "$@"', passwd]
        win = self.launch(rig, prefix=prefix)
        d = win.wait_dump(setup_alert, 90)
        self.assertIsNotNone(d, win.err_lines()[-20:])
        a = setup_alert(d)
        self.assertEqual(a["name"], "pathsAlert")
        self.assertEqual(a["title"], "Add tools to PATH")
        self.assertEqual(a["informative"],
                         "To use Tamsider’s command-line tools, add the following directories "
                         "to your PATH:\n\n" + os.path.join(rig.home, ".tamsider", "bin"))
        self.assertEqual(buttons(a), ["OK"])
        self.assertFalse(os.path.exists(os.path.join(rig.home, ".profile")))
        # The real /etc/passwd outside the namespace is untouched.
        with open("/etc/passwd") as f:
            self.assertEqual(f.read(), real)
        self.shot("live-paths-alert.png")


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
    # "root": only the check that needs a private mount namespace; otherwise all the others.
    root_only = len(sys.argv) > 3 and sys.argv[3] == "root"
    loader = unittest.TestLoader()
    suite = unittest.TestSuite()
    for case in (ServiceEndsTest, TranslatedRunTest, SetupAlertsTest):
        for name in loader.getTestCaseNames(case):
            if (name == "test_unknown_login_shell_asks_to_add_paths") == root_only:
                suite.addTest(case(name))
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)
