"""The real `tamsider` of the rig's bundle on the rig's service and private Docker engine, in a
real X display (Xvfb with openbox) with the accessibility bus; the widget tree is read over
AT-SPI before each screenshot.

Live updates: against a service that has no session bus: the rig's
service is started with neither DBUS_SESSION_BUS_ADDRESS nor a bus under its XDG_RUNTIME_DIR, so
its UI events go nowhere, and the application runs on the rig's private session bus in a real X
display (Xvfb with openbox) with the accessibility bus. The rig's private Docker engine runs a
container whose list the guest's reporter posts to the service. Covered: the window reaches
"running" and shows the engine's container and the machine manager's state by asking the service
over its control socket, its status area says once that live updates are off and why; when the
service stops the window follows, and when it is started again (still without a bus) the window
follows it back to its lists.

The Docker pages (the service on the rig's bus): "Filter" opens the filter view with "Show
stopped containers" on, and unticking it hides the stopped container; a row button's help tag
under the pointer; the images page lists the engine's image.

    live_app_test.py BUILD_DIR SOURCE_DIR
"""

import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import read_text, wait_until  # noqa: E402
from liveapp import LiveAppCase, flatten, prepare  # noqa: E402

BUILD = SOURCE = None
TOOLS = ("Xvfb", "openbox", "xdotool", "import", "compare")
DOCKER = "/usr/bin/docker"
IMAGE = "tams-test/bb:1"
OFF = ("Live updates are off: the service runs without a session bus; checking the service "
       "every few seconds instead")


class LiveAppTest(LiveAppCase):
    FAILED_SHOT = "live-updates-failed.png"

    def setUp(self):
        self.start_live(BUILD, SOURCE, engine=True)
        self.write_prefs({"root_selectedTab": "docker", "onboardingCompleted": True})
        # The service's surroundings: no session bus anywhere it would look for one.
        nobus = os.path.join(self.rig.root, "nobus")
        os.makedirs(nobus, mode=0o700)
        self.service_env = {k: v for k, v in self.rig.env.items()
                            if k != "DBUS_SESSION_BUS_ADDRESS"}
        self.service_env["XDG_RUNTIME_DIR"] = nobus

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

    def shown(self):
        """The names shown in the application's main window (empty while it has none)."""
        a = self.app_node(16)
        for c in a["children"] if a else []:
            if c["role"] == "frame" and c["showing"]:
                return [n for n, _, showing in flatten(c) if showing and n]
        return []

    def pointer(self, x, y, click=False):
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)]
                       + (["click", "1"] if click else []), env=self.env, check=True, timeout=30)

    def show_stopped(self):
        """The stored docker_filterShowStopped (None while unset)."""
        path = os.path.join(self.rig.home, ".config", "dev.tamsider.app", "settings.json")
        try:
            return json.loads(read_text(path) or "{}").get("docker_filterShowStopped")
        except ValueError:
            return None

    def key(self, name):
        subprocess.run(["xdotool", "key", name], env=self.env, check=True, timeout=30)

    def wait_shown(self, pred, limit=60):
        got = wait_until(lambda: (lambda names: names if pred(names) else None)(self.shown()),
                         limit, 0.5)
        if not got:
            self.failed_shot()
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
        # The line follows the first look at the service, which can land after "running".
        self.assertTrue(wait_until(lambda: "Live updates are off" in self.log(), 30), self.log())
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

    def test_the_docker_pages_of_the_real_application(self):
        self.docker("import", "--change", 'CMD ["/bin/sleep", "600"]', self.rig.busybox_tar,
                    IMAGE)
        self.docker("run", "-d", "--name", "web", IMAGE)
        self.docker("create", "--name", "old", IMAGE, "/bin/true")
        with open(os.path.join(self.rig.root, "app.out"), "a") as err:
            p = subprocess.Popen([self.app], env=self.env, stdout=err, stderr=err)
        self.addCleanup(self.stop, p)
        self.assertTrue(wait_until(lambda: "state: running" in self.log(), 90), self.log())
        self.assertTrue(self.wait_shown(lambda n: "web" in n and "old" in n), self.shown())
        self.assertNotIn("Live updates are off", self.log())

        # "Filter": the filter view with its toggle on; unticked, the stopped row goes.
        hits = wait_until(lambda: self.find("Filter", "push button"), 20, 0.5)
        self.assertTrue(hits, self.shown())
        f = hits[0]
        self.pointer(f["x"] + f["w"] // 2, f["y"] + f["h"] // 2, click=True)
        # The popover is a window of its own that the accessibility tree leaves out: its toggle
        # is clicked where it sits (below the button, the popover against the window's right
        # edge, the toggle's text ending ~25 px before it) and seen by the setting it stores.
        frame = wait_until(lambda: self.find("Tamsider", "frame"), 20, 0.5)
        self.assertTrue(frame)
        toggle = (frame[0]["x"] + frame[0]["w"] - 60, f["y"] + f["h"] + 30)
        time.sleep(1)
        self.shot("app-containers-filter.png")
        self.pointer(*toggle, click=True)
        self.assertTrue(wait_until(lambda: self.show_stopped() is False, 20), self.show_stopped())
        time.sleep(0.5)
        self.shot("app-containers-filter-off.png")
        self.pointer(*toggle, click=True)
        self.assertTrue(wait_until(lambda: self.show_stopped() is True, 20), self.show_stopped())
        self.key("Escape")

        # A row button's help tag: the pointer on the web row's rightmost button (delete). The
        # tag is a window the accessibility tree leaves out: seen as the pixels it changes
        # around the pointer.
        rows = wait_until(lambda: [h for h in self.find("web") if h["w"] > 200], 20, 0.5)
        self.assertTrue(rows, self.shown())
        r = rows[0]
        button = (r["x"] + r["w"] - 21, r["y"] + r["h"] // 2)
        self.pointer(r["x"] + 8, r["y"] + r["h"] + 200)  # away from every row
        time.sleep(1)
        self.shot("app-containers-no-tag.png")
        self.pointer(*button)
        time.sleep(1.5)
        self.shot("app-containers-help-tag.png")
        region = "260x60+%d+%d" % (button[0] - 200, button[1] + 8)
        out = subprocess.run(["compare", "-metric", "AE", "-extract", region,
                              os.path.join(self.shots, "app-containers-no-tag.png"),
                              os.path.join(self.shots, "app-containers-help-tag.png"), "null:"],
                             capture_output=True, text=True, timeout=60)
        changed = float((out.stderr or "0").split()[0])
        self.assertGreater(changed, 300, "no help tag under the pointer at %s" % (button,))

        # The images page: the engine's image.
        img = wait_until(lambda: self.find("Images", "list item"), 20, 0.5)
        self.assertTrue(img, self.shown())
        i = img[0]
        self.pointer(i["x"] + i["w"] // 2, i["y"] + i["h"] // 2, click=True)
        self.assertTrue(self.wait_shown(lambda n: any(IMAGE.split(":")[0] in x for x in n), 30),
                        self.shown())
        time.sleep(0.5)
        self.shot("app-images.png")
        # Its one-time tip, closed through the stored setting the page follows, uncovers the row.
        path = os.path.join(self.rig.home, ".config", "dev.tamsider.app", "settings.json")
        prefs = json.loads(read_text(path) or "{}")
        prefs["tips_imageMountsShow"] = False
        with open(path + ".new", "w") as f:
            json.dump(prefs, f)
        os.rename(path + ".new", path)
        time.sleep(1.5)
        self.shot("app-images-without-tip.png")


if __name__ == "__main__":
    BUILD, SOURCE = prepare(TOOLS, needs={DOCKER: "docker.io"})
    unittest.main(argv=sys.argv[:1], verbosity=2)
