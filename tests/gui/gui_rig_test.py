"""The GUI rig itself: its bus, user, home and bundle, the test service started through the
bundle's own `vodu spawn-daemon`, the machine manager's UI events through the double's
hcontrol-ui.sock onto the private session bus, the machine manager's record of bodies, and its
private desktop folders, which keep a default browser of the host's away from the tests' URLs.

    gui_rig_test.py BUILD_DIR SOURCE_DIR
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import Rig, SKIP, in_sudo_group, read_text, session_bus, wait_until  # noqa: E402

BUILD = SOURCE = None


class GuiRigTest(unittest.TestCase):
    def setUp(self):
        self.rig = Rig(BUILD, SOURCE)
        self.addCleanup(self.rig.close)
        bus = self.rig.env.get("DBUS_SESSION_BUS_ADDRESS", "")
        self.assertTrue(bus, "no private session bus")
        # Everything the service posts on the session bus, from before it starts.
        self.monitor_out = open(os.path.join(self.rig.root, "monitor.txt"), "w")
        self.monitor = subprocess.Popen(
            ["dbus-monitor", "--session",
             "type='signal',interface='dev.tamsider.vodu.private',member='UIEvent'"],
            stdout=self.monitor_out, stderr=subprocess.DEVNULL, env=self.rig.env)
        self.addCleanup(self.stop_monitor)

    def stop_monitor(self):
        self.monitor.terminate()
        self.monitor.wait(10)
        self.monitor_out.close()

    def monitored(self):
        with open(os.path.join(self.rig.root, "monitor.txt"), errors="replace") as f:
            return f.read()

    def test_home_user_and_bundle(self):
        self.assertFalse(in_sudo_group())
        self.assertIn(os.path.join(self.rig.home, "bin"), self.rig.login_path())
        b = self.rig.bundle
        for rel in ("vodu", "bin/tamsctl", "bin/tams", "xbin/docker", "xbin/docker-compose",
                    "xbin/kubectl"):
            p = os.path.join(b, rel)
            self.assertTrue(os.access(p, os.X_OK), rel)
            self.assertFalse(os.path.islink(p), rel + " must be a copy")
        # A recording tool records, and docker-compose does nothing else.
        out = subprocess.run([os.path.join(b, "xbin", "docker-compose"), "-p", "P", "down"],
                             env=dict(self.rig.env, DOCKER_HOST="unix:///x.sock"))
        self.assertEqual(out.returncode, 0)
        with open(self.rig.xbin_log) as f:
            rec = [json.loads(line) for line in f]
        self.assertEqual(rec, [{"tool": "docker-compose", "args": ["-p", "P", "down"],
                                "DOCKER_HOST": "unix:///x.sock"}])

    def test_a_default_browser_of_the_host_never_sees_a_url(self):
        if shutil.which("xdg-open") is None or shutil.which("xdg-mime") is None:
            self.skipTest("xdg-utils not installed")
        # A host whose desktop has a browser as the default handler of http: and https:, both
        # through its own mimeapps.list and through the desktop database of its shared data, as
        # a browser's package registers itself.
        host = tempfile.mkdtemp(prefix="tgui-host-", dir="/tmp")
        self.addCleanup(shutil.rmtree, host, ignore_errors=True)
        config, data = os.path.join(host, "config"), os.path.join(host, "share")
        apps = os.path.join(data, "applications")
        os.makedirs(config)
        os.makedirs(apps)
        host_log = os.path.join(host, "host-browser.log")
        browser = os.path.join(host, "host-browser")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> %s\n' % host_log)
        os.chmod(browser, 0o755)
        schemes = "x-scheme-handler/http;x-scheme-handler/https;"
        with open(os.path.join(apps, "host-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Host browser\nExec=%s %%u\n"
                    "MimeType=%s\n" % (browser, schemes))
        with open(os.path.join(apps, "mimeinfo.cache"), "w") as f:
            f.write("[MIME Cache]\nx-scheme-handler/http=host-browser.desktop;\n"
                    "x-scheme-handler/https=host-browser.desktop;\n")
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=host-browser.desktop\n"
                    "x-scheme-handler/https=host-browser.desktop\n")
        host_env = {"XDG_CONFIG_HOME": config, "XDG_DATA_HOME": os.path.join(host, "none"),
                    "XDG_DATA_DIRS": data, "XDG_CURRENT_DESKTOP": "X-Host",
                    "DESKTOP_SESSION": "host"}

        def xdg_open(env, url):
            # xdg-open asks only that a display be named before it looks up a handler.
            out = subprocess.run(["xdg-open", url], env=dict(env, DISPLAY=":99"),
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)

        def lines(path):
            return read_text(path).split()

        # The host's set-up does take a URL from a recording BROWSER: what the rig guards
        # against.
        xdg_open(dict(self.rig.env, **host_env), "https://example.test/host")
        self.assertEqual(lines(host_log), ["https://example.test/host"])
        self.assertEqual(self.rig.desktop.opened(), [])

        # A rig made in that host's environment: its own recorder is the default handler.
        with mock.patch.dict(os.environ, host_env):
            rig = Rig(BUILD, SOURCE, login_bin=False)
        self.addCleanup(rig.close)
        for k in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DATA_DIRS"):
            self.assertTrue(rig.env[k].startswith(rig.root + "/"), (k, rig.env[k]))
        self.assertNotIn("XDG_CURRENT_DESKTOP", rig.env)
        self.assertNotIn("DESKTOP_SESSION", rig.env)
        for scheme in ("http", "https"):
            out = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/" + scheme],
                                 env=rig.env, capture_output=True, text=True, timeout=30)
            self.assertEqual(out.stdout.strip(), "tams-test-browser.desktop", out.stderr)
        xdg_open(rig.env, "https://example.test/ok")
        xdg_open(rig.env, "http://localhost:8080")
        self.assertTrue(wait_until(lambda: len(rig.desktop.opened()) == 2, 10))
        self.assertEqual(rig.desktop.opened(), ["https://example.test/ok", "http://localhost:8080"])
        self.assertEqual(lines(host_log), ["https://example.test/host"])
        # The application's own scheme goes to the bundle's application once registered.
        rig.register_app()
        out = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/tamsider"],
                             env=rig.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout.strip(), "dev.tamsider.app.desktop")
        out = subprocess.run(["xdg-mime", "query", "default", "x-scheme-handler/https"],
                             env=rig.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(out.stdout.strip(), "tams-test-browser.desktop")

    def test_service_setup_events_and_record(self):
        rig = self.rig
        rig.start_guest()
        pid = rig.spawn_daemon()
        self.assertGreater(pid, 1)
        self.assertTrue(rig.wait_control(30), rig.log_text()[-2000:])

        # Host setup has nothing to ask of this home: every member absent.
        setup = rig.call("StartSetup")
        self.assertNotIn("error", setup, setup)
        self.assertTrue(all(v is None for v in (setup.get("result") or {}).values()), setup)
        self.assertTrue(os.path.islink(os.path.join(rig.home, "bin", "tamsctl")))

        # The machine manager's list arrives as a UI event, on the file and on the bus.
        def machine_list():
            for doc in rig.ui_event_lines():
                if (doc.get("rada") or {}).get("currentMachines") is not None:
                    return doc
            return None
        doc = wait_until(machine_list, 20)
        self.assertIsNotNone(doc, rig.ui_event_lines())
        self.assertTrue(wait_until(lambda: "currentMachines" in self.monitored(), 10),
                        self.monitored()[-2000:])

        # A document the service's reader refuses is dropped, the next one still gets through.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(rig.guest_dir, "hcontrol-ui.sock"))
        s.sendall(b'{"vodu":[]}\n{"k8s":{"stopped":true}}\n')
        s.close()
        self.assertTrue(wait_until(
            lambda: any((d.get("k8s") or {}).get("stopped") for d in rig.ui_event_lines()), 10))
        self.assertFalse(any(d.get("vodu") == [] for d in rig.ui_event_lines()))
        self.assertIn("invalid UI event", rig.log_text())

        # The record holds each body as it reached the machine manager through the service.
        body = '{"jsonrpc":"2.0","id":7,"method":"InternalGuiReportStarted"}'
        c = __import__("rig").UnixHTTPConnection(os.path.join(rig.run_dir, "divadod.sock"))
        c.request("POST", "/", body, {"Content-Type": "application/json"})
        answer = json.loads(c.getresponse().read())
        c.close()
        self.assertEqual(answer.get("id"), 7, answer)
        self.assertIn(body, rig.recorded_bodies())

        # A stop through the command-line tool ends the service.
        out = rig.tamsctl("stop")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertTrue(wait_until(lambda: not rig.alive(pid), 20))

    def test_engine_behind_the_services_docker_socket(self):
        rig = self.rig
        if not rig.start_engine():
            self.skipTest(rig.skip_reason)
        rig.start_guest()
        rig.spawn_daemon()
        self.assertTrue(rig.wait_control(30), rig.log_text()[-2000:])
        sock = os.path.join(rig.run_dir, "docker.sock")
        self.assertTrue(wait_until(lambda: os.path.exists(sock), 20))
        out = subprocess.run(
            [os.path.join(rig.bundle, "xbin", "docker"), "-H", "unix://" + sock, "network",
             "inspect", "bridge", "--format", "{{.EnableIPv6}} {{.Driver}}"],
            env=rig.env, capture_output=True, text=True, timeout=60)
        self.assertEqual(out.returncode, 0, out.stderr)
        self.assertEqual(out.stdout.strip(), "true bridge")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    session_bus()
    if in_sudo_group():
        print("SKIP: the rig's user is in the sudo group")
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0], "-v"])
