"""The real `tamsider` of the rig's bundle in a real X display (Xvfb with openbox) on the rig's
private session bus, with the accessibility bus of at-spi2-core: the widget tree is read over
AT-SPI first (after proving that the application exports it), then a screenshot is saved in the
build's screenshots/ folder. Covered: one instance per user (a second launch prints "App is
already running", exits 0 and makes the first show its main window), gui.log emptied at each
launch, the application's URLs arriving through xdg-open and the desktop entry (scenes, the
update check against a feed on 127.0.0.1, `tamsctl update`), notification clicks (https: through
a recording BROWSER; file: and http: open nothing), and the background launch.

    app_shell_test.py BUILD_DIR SOURCE_DIR
"""

import http.server
import json
import os
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import wait_until  # noqa: E402
from liveapp import LiveAppCase, prepare  # noqa: E402

BUILD = SOURCE = None
TOOLS = ("Xvfb", "openbox", "xdotool", "import", "xdg-open", "xdg-mime", "gdbus")

FEED = (b'<?xml version="1.0"?><rss xmlns:sparkle="http://www.andymatuschak.org/xml-namespaces/'
        b'sparkle"><channel><item><sparkle:version>0.0.1</sparkle:version></item></channel></rss>')


class Feed(http.server.BaseHTTPRequestHandler):
    paths = []

    def do_GET(self):
        Feed.paths.append(self.path)
        self.send_response(200)
        self.send_header("Content-Type", "application/xml")
        self.send_header("Content-Length", str(len(FEED)))
        self.end_headers()
        self.wfile.write(FEED)

    def log_message(self, *args):
        pass


class AppShellTest(LiveAppCase):
    FAILED_SHOT = "app-shell-failed.png"

    def setUp(self):
        self.feed = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Feed)
        threading.Thread(target=self.feed.serve_forever, daemon=True).start()
        self.addCleanup(self.feed.shutdown)
        self.start_live(BUILD, SOURCE, register_app=True, extra_env={
            "TAMS_TEST_UPDATE_HOST": "http://127.0.0.1:%d" % self.feed.server_port})
        self.browser_log = self.rig.browser_log
        self.write_prefs({"onboardingCompleted": True})

    def frames(self, showing=True):
        a = self.app_node(3)
        if a is None:
            return []
        return [c for c in a["children"] if c["role"] in ("frame", "window", "dialog") and (c["showing"] or not showing)]

    def log(self):
        with open(self.gui_log, errors="replace") as f:
            return f.read()

    def test_shell(self):
        self.rig.start_guest()
        with open(self.gui_log, "w") as f:
            f.write("left over from an earlier launch\n")
        first = self.launch()
        # The tree is exported: the application and its main window, with its menu bar.
        self.assertTrue(wait_until(lambda: [f for f in self.frames() if f["name"] == "Tamsider"],
                                   60), "no Tamsider frame on the accessibility bus: %s"
                        % json.dumps(self.tree())[:2000])
        main = [f for f in self.frames() if f["name"] == "Tamsider"][0]
        bars = [c for c in main["children"] if c["role"] == "menu bar"]
        self.assertEqual(len(bars), 1, main)
        self.assertEqual([c["name"] for c in bars[0]["children"]],
                         ["Tamsider", "File", "Edit", "View", "Help"])
        self.assertTrue(wait_until(lambda: "state: running" in self.log(), 60), self.log())
        self.assertNotIn("left over", self.log())

        # Closing the main window (File > Close Window, Ctrl+W) leaves the process running.
        wid = self.windows("^Tamsider$")[0]
        subprocess.run(["xdotool", "windowactivate", "--sync", wid, "key", "ctrl+w"],
                       env=self.env, timeout=10)
        self.assertTrue(wait_until(lambda: not self.windows("^Tamsider$"), 10))
        time.sleep(0.5)
        self.assertIsNone(first.poll())

        # A second launch: the message, status 0, and the first shows its main window.
        second = subprocess.run([self.app], env=self.env, capture_output=True, text=True,
                                timeout=60)
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertEqual(second.stdout, "App is already running\n")
        self.assertTrue(wait_until(lambda: [f for f in self.frames() if f["name"] == "Tamsider"],
                                   30), "no main window after the second launch")
        self.assertTrue(wait_until(lambda: self.windows("^Tamsider$"), 20))
        self.assertNotIn("left over", self.log())
        self.assertIn("state: running", self.log())  # the first instance's log, kept
        time.sleep(1)
        self.shot("shell-reopen.png")

        # URLs from outside through xdg-open and the desktop entry.
        for url, title in (("tamsider://diagreport", "Diagnostic Report"),
                           ("tamsider://bugreport", "Report Bug"),
                           ("tamsider://feedback", "Send Feedback"),
                           ("tamsider://docker/migration", "Migrate from Docker Desktop"),
                           ("tamsider://settings", "Settings")):
            subprocess.run(["xdg-open", url], env=self.env, check=True, timeout=60)
            self.assertTrue(wait_until(lambda: self.windows("^%s$" % title), 30),
                            "%s opened no %r window" % (url, title))
            node = wait_until(lambda: [f for f in self.frames() if f["name"] == title], 20)
            self.assertTrue(node, "%s: %s" % (title, [(c["name"], c["role"], c["showing"])
                                                      for c in (self.app_node(3) or {"children": []})["children"]]))
            self.assertEqual(node[0]["description"], "opened from outside")
        time.sleep(1)
        self.shot("shell-routes.png")

        subprocess.run(["xdg-open", "tamsider://update"], env=self.env, check=True, timeout=60)
        self.assertTrue(wait_until(lambda: len(Feed.paths) == 1, 30), "no feed request")
        self.assertRegex(Feed.paths[0], r"^/amd64/appcast\.xml\?bucket=\d{1,2}$")
        self.assertTrue(wait_until(lambda: self.windows("^Software Update$"), 20))
        out = subprocess.run([os.path.join(self.rig.bundle, "bin", "tamsctl"), "update"],
                             env=self.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertTrue(wait_until(lambda: len(Feed.paths) == 2, 30), "tamsctl update: no check")
        self.assertEqual(Feed.paths[0], Feed.paths[1])  # the same bucket each time

        # Notification clicks: the real helper posts to python3-dbusmock's notification server,
        # an ActionInvoked of its id hands the URL over; https: goes to the recording browser,
        # file: and http: open nothing.
        helper = os.path.join(self.rig.bundle, "Tamsider Helper (UI)")
        mock = subprocess.Popen(["/usr/bin/python3", "-m", "dbusmock", "--template",
                                 "notification_daemon"], env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, mock)
        self.assertTrue(wait_until(lambda: subprocess.run(
            ["gdbus", "introspect", "--session", "--dest", "org.freedesktop.Notifications",
             "--object-path", "/org/freedesktop/Notifications"], env=self.env,
            capture_output=True, timeout=10).returncode == 0, 20), "no notification server")
        urls = ("file:///etc/passwd", "http://example.test/guest", "https://example.test/ok")
        for nid, url in enumerate(urls, start=1):
            post = subprocess.run([helper, "notify", "Title", "Body", "", "--no-sound", url],
                                  env=self.env, capture_output=True, text=True, timeout=30)
            self.assertEqual(post.returncode, 0, post.stdout + post.stderr)

            def clicked():
                subprocess.run(["gdbus", "call", "--session", "--dest",
                                "org.freedesktop.Notifications", "--object-path",
                                "/org/freedesktop/Notifications", "--method",
                                "org.freedesktop.DBus.Mock.EmitSignal",
                                "org.freedesktop.Notifications", "ActionInvoked", "us",
                                "[<uint32 %d>, <'default'>]" % nid], env=self.env,
                               capture_output=True, timeout=10)
                if url.startswith("https:"):
                    return os.path.exists(self.browser_log)
                return "not opening notification URL " + url in self.log()
            self.assertTrue(wait_until(clicked, 30, step=0.3), "click on %s not handled" % url)
        time.sleep(1)
        with open(self.browser_log) as f:
            self.assertEqual(f.read(), "https://example.test/ok\n")
        self.assertIsNone(first.poll())

        # Ctrl+Q without a tray item: the service is stopped, then the application ends.
        self.collect_services()
        self.assertTrue(self.rig.pids, "no service running")
        wid = self.windows("^Tamsider$")[0]
        subprocess.run(["xdotool", "windowactivate", wid], env=self.env, timeout=10)
        time.sleep(1)
        subprocess.run(["xdotool", "key", "ctrl+q"], env=self.env, timeout=10)
        try:
            first.wait(70)
        except subprocess.TimeoutExpired:
            self.fail("still running after Ctrl+Q: %s" % self.log()[-3000:])
        log = self.log()
        self.assertEqual(first.returncode, 0, log[-3000:])
        self.assertIn("quit: stop then terminate", log)
        self.assertRegex(log, "terminating from (stop|state)")
        self.assertTrue(wait_until(lambda: not any(self.rig.alive(p) for p in self.rig.pids),
                                   20), "the service still runs after quitting")

    def test_background_launch_shows_no_window(self):
        first = self.launch("--internal-cli-background")
        self.assertTrue(wait_until(lambda: self.app_node(3) is not None, 60),
                        "the application is not on the accessibility bus")
        time.sleep(1)
        self.assertEqual(self.frames(), [])
        self.assertFalse(self.windows("^Tamsider$"))
        self.assertIsNone(first.poll())
        # Before onboarding the argument changes nothing: the Setup window opens.
        self.stop(first)
        with open(os.path.join(self.rig.home, ".config", "dev.tamsider.app", "settings.json"),
                  "w") as f:
            json.dump({"onboardingCompleted": False}, f)
        self.launch("--internal-cli-background")
        self.assertTrue(wait_until(lambda: self.windows("^Setup$"), 30), "no Setup window")
        self.assertFalse(self.windows("^Tamsider$"))
        time.sleep(1)
        self.shot("shell-onboarding.png")

    def test_report_after_a_start_that_never_ran_keeps_its_window(self):
        # The service refuses the host's kernel: it ends before it ever ran, and the alert
        # offers Quit and Report. Report opens the report window, which stays until it is
        # closed (by the user, or by itself once the report's page is open); only then does the
        # application end.
        self.env["TAMS_TEST_KERNEL"] = "v4.19.0"
        first = self.launch()
        alerts = wait_until(lambda: self.windows("^Stopped unexpectedly"), 60)
        self.assertTrue(alerts, "no error alert: %s" % self.log()[-2000:])
        self.assertTrue(wait_until(lambda: [f for f in self.frames() if f["name"] == "Tamsider"],
                                   20), "the main window is not on the accessibility bus")
        # Quit is the default button; Tab moves to Report. On a loaded host the keys can reach
        # the alert before it takes them: they go again while it stands.
        # The report window can open its page and close itself between two looks at the
        # window list: the page it opened, or the application's line on its closing, counts too.
        def report_seen():
            return (self.windows("^Report Bug$") or os.path.exists(self.browser_log) or
                    "the report window closed: quitting" in self.log())
        for _ in range(4):
            if self.windows("^Stopped unexpectedly"):
                subprocess.run(["xdotool", "windowactivate", "--sync", alerts[0], "key", "Tab",
                                "space"], env=self.env, timeout=10)
            if wait_until(report_seen, 5):
                break
        self.assertTrue(report_seen(), "no report window: %s" % self.log()[-2000:])
        # The application lives as long as the report window does: the window runs the report
        # and closes itself once its page is open, or the user closes it.
        deadline = time.time() + 5
        while time.time() < deadline and self.windows("^Report Bug$"):
            self.assertIsNone(first.poll(), "the application ended under its report window: %s"
                              % self.log()[-2000:])
            time.sleep(0.2)
        still = self.windows("^Report Bug$")
        if still:
            subprocess.run(["xdotool", "windowactivate", "--sync", still[0], "key", "alt+F4"],
                           env=self.env, timeout=10)
        else:
            self.assertTrue(wait_until(lambda: os.path.exists(self.browser_log), 20),
                            "the report window closed without opening its page")
        try:
            first.wait(20)
        except subprocess.TimeoutExpired:
            self.fail("still running after the report window closed: %s" % self.log()[-2000:])
        self.assertEqual(first.returncode, 0)
        self.assertIn("the report window closed: quitting", self.log())

    def test_a_claim_the_bus_refuses_fails_with_why(self):
        # A session bus of our own whose policy refuses the application's name.
        conf = os.path.join(self.rig.root, "refusing.conf")
        sock = os.path.join(self.rig.root, "refusing.sock")
        with open(conf, "w") as f:
            f.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//'
                    'EN" "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">'
                    '<busconfig><type>session</type><listen>unix:path=%s</listen>'
                    '<auth>EXTERNAL</auth><policy context="default">'
                    '<allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/>'
                    '<deny own="dev.tamsider.app"/></policy></busconfig>' % sock)
        bus = subprocess.Popen(["dbus-daemon", "--nofork", "--config-file=" + conf],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop, bus)
        self.assertTrue(wait_until(lambda: os.path.exists(sock), 10))
        env = dict(self.env, DBUS_SESSION_BUS_ADDRESS="unix:path=" + sock)
        out = subprocess.run([self.app], env=env, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        self.assertNotIn("App is already running", out.stdout)
        self.assertIn("cannot claim the name dev.tamsider.app on the session bus: "
                      "org.freedesktop.DBus.Error.AccessDenied", out.stderr)

    def app_pids(self):
        out = subprocess.run(["pgrep", "-f", "^%s( |$)" % self.app], capture_output=True,
                             text=True)
        return [int(p) for p in out.stdout.split()]

    def kill_app(self, pid):
        try:
            os.kill(pid, 15)
        except ProcessLookupError:
            pass

    def test_service_opens_the_app_in_the_background(self):
        self.rig.start_guest()
        env = dict(self.env, TAMS_TEST_SHOW_APP="1",
                   TAMS_VODU_EXE=os.path.join(self.rig.bundle, "vodu"))
        out = subprocess.run([os.path.join(self.rig.bundle, "bin", "tamsctl"), "start"], env=env,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        pids = wait_until(self.app_pids, 60)
        self.assertTrue(pids, "the service did not open the application")
        for pid in pids:
            self.addCleanup(self.kill_app, pid)
        with open("/proc/%d/cmdline" % pids[0], "rb") as f:
            self.assertEqual(f.read().split(b"\0")[1:-1], [b"--internal-cli-background"])
        self.assertTrue(wait_until(lambda: self.app_node(3) is not None, 60),
                        "the application is not on the accessibility bus")
        time.sleep(1.5)
        self.assertEqual(self.frames(), [])
        self.assertFalse(self.windows("^Tamsider$"))


if __name__ == "__main__":
    BUILD, SOURCE = prepare(TOOLS, sudo_free=False)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
