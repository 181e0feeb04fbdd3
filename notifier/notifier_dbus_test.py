"""The notification helper against python-dbusmock's notification server on a private bus.

Run under dbus-run-session with the helper's path as the argument. Checks the exact Notify
call for each command-line case, the exit status from the reply (an error reply and a missing
server give 1), and that an ActionInvoked signal hands the URL to the application's method.
"""
import os
import subprocess
import sys
import time
import unittest

try:
    import dbus
    import dbusmock
except ImportError:
    print("SKIP: python3-dbusmock is not installed")
    sys.exit(77)

HELPER = sys.argv.pop(1)

NOTIFY = ("org.freedesktop.Notifications", "/org/freedesktop/Notifications")


def run(*args):
    p = subprocess.run([HELPER, *args], capture_output=True, text=True, timeout=20)
    return p.returncode, p.stdout


def wait_for(pred, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return pred()


class NotifierTest(dbusmock.DBusTestCase):
    @classmethod
    def setUpClass(cls):
        # dbus-run-session gives us the private bus in DBUS_SESSION_BUS_ADDRESS.
        cls.bus = dbus.SessionBus()

    def setUp(self):
        self.server, self.server_obj = self.spawn_server_template(
            "notification_daemon", {}, stdout=subprocess.DEVNULL)
        self.mock = dbus.Interface(self.server_obj, dbusmock.MOCK_IFACE)
        self.mock.ClearCalls()

    def tearDown(self):
        self.server.terminate()
        self.server.wait()

    def notify_calls(self):
        return [c for c in self.mock.GetCalls() if c[1] == "Notify"]

    def test_each_case_gives_its_exact_notify(self):
        cases = [
            (("T", "B", "", "--no-sound", ""), "B", [], {"suppress-sound": True}),
            (("T", "B", "Sub", "--sound", "tamsider://logs"), "Sub\nB", ["default", "Open"],
             {"sound-name": "message-new-instant"}),
            (("T", "B", "", "--SOUND", ""), "B", [], {"suppress-sound": True}),
        ]
        monitor = subprocess.Popen(
            ["dbus-monitor", "--session",
             "type='method_call',interface='org.freedesktop.Notifications',member='Notify'"],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        time.sleep(0.3)  # the monitor is on the bus before the first call
        for args, body, actions, hints in cases:
            with self.subTest(args=args):
                self.mock.ClearCalls()
                status, out = run("notify", *args)
                self.assertEqual((status, out), (0, ""))
                calls = self.notify_calls()
                self.assertEqual(len(calls), 1)
                a = calls[0][2]
                self.assertEqual(str(a[0]), "Tamsider")
                self.assertEqual(int(a[1]), 0)
                self.assertEqual(str(a[3]), "T")
                self.assertEqual(str(a[4]), body)
                self.assertEqual([str(x) for x in a[5]], actions)
                got = {str(k): (bool(v) if isinstance(v, dbus.Boolean) else str(v))
                       for k, v in a[6].items()}
                want = {"desktop-entry": "dev.tamsider.app", **hints}
                self.assertEqual(got, want)
                self.assertEqual(int(a[7]), -1)
        time.sleep(0.2)
        monitor.terminate()
        seen = monitor.communicate()[0]
        # The calls as they went over the bus: three Notify calls, the second with its action.
        self.assertEqual(seen.count("member=Notify"), 3, seen)
        self.assertIn('string "Sub\nB"', seen)
        self.assertIn('string "default"', seen)

    def test_bad_command_lines_post_nothing(self):
        for args, out in [((), "Unknown command\n"), (("post", "T", "B", "", "--sound", ""),
                                                      "Unknown command\n")]:
            self.assertEqual(run(*args), (1, out))
        status, _ = run("notify", "T", "B", "", "--sound")
        self.assertEqual(status, 1)
        self.assertEqual(self.notify_calls(), [])

    def test_error_reply_gives_status_1(self):
        self.mock.AddMethod("org.freedesktop.Notifications", "Notify", "susssasa{sv}i", "u",
                            'raise dbus.exceptions.DBusException("quota exceeded", '
                            'name="org.freedesktop.DBus.Error.LimitsExceeded")')
        status, out = run("notify", "T", "B", "", "--sound", "")
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith("Failed to post notification: "), out)
        self.assertIn("quota exceeded", out)

    def test_click_hands_the_url_to_the_application(self):
        app = self.spawn_server("dev.tamsider.app", "/dev/tamsider/app", "dev.tamsider.app",
                                stdout=subprocess.DEVNULL)
        app_obj = self.bus.get_object("dev.tamsider.app", "/dev/tamsider/app")
        try:
            app_mock = dbus.Interface(app_obj, dbusmock.MOCK_IFACE)
            app_mock.AddMethod("dev.tamsider.app", "OpenNotificationURL", "s", "", "")
            url = "tamsider://docker/containers?id=a b"
            status, _ = run("notify", "T", "B", "", "--no-sound", url)
            self.assertEqual(status, 0)
            nid = 1  # the mock's first id
            # The detached poster subscribes right after its reply; signal until it acts.
            def clicked():
                self.mock.EmitSignal("org.freedesktop.Notifications", "ActionInvoked", "us",
                                     [dbus.UInt32(nid), "default"])
                return any(c[1] == "OpenNotificationURL" for c in app_mock.GetCalls())
            self.assertTrue(wait_for(clicked))
            calls = [c for c in app_mock.GetCalls() if c[1] == "OpenNotificationURL"]
            self.assertEqual([str(c[2][0]) for c in calls[:1]], [url])
        finally:
            app.terminate()
            app.wait()


class NoServerTest(unittest.TestCase):
    def test_no_server_gives_status_1(self):
        status, out = run("notify", "T", "B", "", "--sound", "")
        self.assertEqual(status, 1)
        self.assertTrue(out.startswith("Failed to post notification: "), out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
