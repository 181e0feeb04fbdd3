"""The Docker pages of the main window on the rig's real test service and the rig's private
engine (tests/dockerd in a network namespace of its own), whose lists the rig relays as the
guest's Docker reporter does, in a real X display (Xvfb with openbox). The engine holds
containers with ports on IPv4 and IPv6, bind and volume mounts, labels, two networks and a
failing health check, a stopped one, a compose project that Debian's docker-compose made
from a file with a locally imported image, and a container with the cluster's label (the
Kubernetes group row); volumes in use and unused. Each check reads the
window's own dump of its widgets first; screenshots go to the build's screenshots/ folder.

    live_docker_test.py BUILD_DIR SOURCE_DIR
"""

import json
import os
import re
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import SKIP, Rig, UnixHTTPConnection, in_sudo_group, session_bus, wait_until  # noqa: E402
from livewin import TOOLS, Display, LiveWindow  # noqa: E402

BUILD = SOURCE = None
DOCKER = "/usr/bin/docker"
COMPOSE = "/usr/bin/docker-compose"
IMAGE = "tams-test/bb:1"
DOCKER_MACHINE = "01GQQVF6C60000000000DOCKER"  # the guest's built-in Docker machine

COMPOSE_FILE = """version: "3"
services:
  api:
    image: %(image)s
    command: ["/bin/sleep", "600"]
    labels:
      dev.tamsider.test: api
  worker:
    image: %(image)s
    command: ["/bin/sleep", "600"]
    volumes:
      - shopdata:/data
volumes:
  shopdata: {}
"""


class LiveDockerTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.shots = os.path.join(BUILD, "screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.rig = Rig(BUILD, SOURCE)
        self.addCleanup(self.rig.close)
        if not self.rig.start_engine():
            self.skipTest(self.rig.skip_reason)
        self.rig.start_guest()
        self.display = Display(self.rig.env, ("--config-file", self.wm_config()))
        self.addCleanup(self.display.stop)
        self.prefs = os.path.join(self.rig.home, ".config", "dev.tamsider.app", "settings.json")
        os.makedirs(os.path.dirname(self.prefs), exist_ok=True)
        self.ids = {}

    def wm_config(self):
        """openbox's own configuration without its Alt-click bindings (which would take the
        click that the application reads as Alt at the click)."""
        with open("/etc/xdg/openbox/rc.xml") as f:
            text = f.read()
        text = re.sub(r'<mousebind button="[^"]*A-[^"]*"[^>]*>.*?</mousebind>', "", text,
                      flags=re.S)
        path = os.path.join(self.rig.root, "openbox-rc.xml")
        with open(path, "w") as f:
            f.write(text)
        return path

    # --- the engine

    def engine_env(self):
        return dict(self.rig.env, DOCKER_HOST="unix://" + self.rig.engine_socket)

    def docker(self, *args, check=True):
        out = subprocess.run([DOCKER] + list(args), env=self.engine_env(), capture_output=True,
                             text=True, timeout=120)
        if check:
            self.assertEqual(out.returncode, 0, (args, out.stderr))
        return out.stdout.strip()

    def running(self, name):
        return self.docker("inspect", "-f", "{{.State.Running}}", name) == "true"

    def make_engine_fixture(self):
        """Three running containers (web, and the project's api and worker), one stopped."""
        self.docker("import", "--change", 'CMD ["/bin/sleep", "600"]', self.rig.busybox_tar,
                    IMAGE)
        self.docker("network", "create", "--ipv6", "--subnet", "fd00:7a::/64", "backend")
        self.docker("volume", "create", "webdata")
        self.docker("volume", "create", "spare")
        host = os.path.join(self.rig.root, "site")
        os.makedirs(host)
        with open(os.path.join(host, "index.html"), "w") as f:
            f.write("hello\n")
        self.ids["web"] = self.docker(
            "run", "-d", "--name", "web", "-p", "127.0.0.1:8080:80", "-p", "[::1]:8443:443",
            "-v", "webdata:/data", "-v", host + ":/www:ro", "--label", "dev.tamsider.role=front",
            "--health-cmd", "exit 1", "--health-interval", "1s", "--health-retries", "1",
            IMAGE, "/bin/busybox", "httpd", "-f", "-p", "80", "-h", "/www")
        self.docker("network", "connect", "backend", "web")
        self.ids["old"] = self.docker("create", "--name", "old", IMAGE, "/bin/true")
        project = os.path.join(self.rig.root, "shop")
        os.makedirs(project)
        with open(os.path.join(project, "docker-compose.yml"), "w") as f:
            f.write(COMPOSE_FILE % {"image": IMAGE})
        out = subprocess.run([COMPOSE, "-p", "shop", "up", "-d"], cwd=project,
                             env=self.engine_env(), capture_output=True, text=True, timeout=180)
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        for name in ("shop_api_1", "shop_worker_1"):
            self.ids[name] = self.docker("inspect", "-f", "{{.Id}}", name)

    # --- the window

    def launch(self, tab, name="window"):
        with open(self.prefs, "w") as f:
            json.dump({"root_selectedTab": tab, "onboardingCompleted": True}, f)
        win = LiveWindow(BUILD, self.rig, self.display, name=name)
        self.addCleanup(win.close)
        self.assertIsNotNone(win.window_id(), "no main window")
        self.assertTrue(win.wait_state("running", 90), win.err_lines()[-20:])
        return win

    def page(self, win, pred, limit=40):
        d = win.wait_dump(lambda d: "docker" in d and pred(d["docker"]), limit)
        self.assertIsNotNone(d, (win.dump().get("docker"), win.err_lines()[-10:]))
        return d["docker"]

    def shot(self, name):
        time.sleep(1)
        self.assertGreater(self.display.shot(os.path.join(self.shots, name)), 1000)

    def key(self, win, *keys):
        win.key(*keys)
        time.sleep(0.3)

    def click(self, win, xy, mods=()):
        cmd = ["xdotool", "mousemove", "--sync", str(xy[0]), str(xy[1])]
        for m in mods:
            cmd += ["keydown", m]
        cmd += ["click", "1"]
        for m in mods:
            cmd += ["keyup", m]
        subprocess.run(cmd, env=win.env, check=True, timeout=30)
        time.sleep(0.3)

    # --- the tests

    def test_containers_page_lists_the_engine(self):
        self.make_engine_fixture()
        self.rig.report_engine()
        win = self.launch("docker")
        web, old = self.ids["web"], self.ids["old"]
        api, worker = self.ids["shop_api_1"], self.ids["shop_worker_1"]
        p = self.page(win, lambda p: p["state"] == "content" and web in p["rows"]
                      and "compose:shop" in p["rows"])
        self.assertEqual(p["subtitle"], "3 running")
        # Running rows first (the project and web), then the "Stopped" section with old.
        self.assertEqual(sorted(p["rows"][:2]), sorted(["compose:shop", web]))
        self.assertEqual(p["rows"][2:], ["#Stopped", old])
        self.assertEqual(sorted(p["children"]["compose:shop"]), sorted([api, worker]))
        # The web row: two port buttons (IPv4 and IPv6), its domain's link, info, stop and
        # delete; old can start.
        self.assertEqual(sorted(p["buttons"][web]),
                         ["delete", "info", "link", "port0", "port1", "startStop"])
        self.assertEqual(sorted(p["buttons"][old]), ["delete", "info", "startStop"])
        self.assertEqual(sorted(p["buttons"]["compose:shop"]), ["delete", "startStop"])

        # The project opens from the keyboard: its two containers show under it.
        self.click(win, p["rowAt"]["compose:shop"])
        self.key(win, "Right")
        p = self.page(win, lambda p: api in p["rowAt"] and worker in p["rowAt"])
        self.assertEqual(p["selection"], ["compose:shop"])
        self.assertEqual(p["names"][web], "web")
        self.shot("engine-containers.png")

        # A row button's help tag under the pointer.
        subprocess.run(["xdotool", "mousemove", "--sync", str(p["buttons"][web]["info"][0]),
                        str(p["buttons"][web]["info"][1])], env=win.env, check=True, timeout=30)
        d = win.wait_dump(lambda d: d.get("toolTip") == "Get info", 10)
        self.assertIsNotNone(d, "no help tag over the info button")
        self.shot("engine-containers-help-tag.png")
        # "Filter": the filter view below its button, inside the window, its toggle on.
        filt = [t for t in win.dump()["toolbar"] if t["text"] == "Filter"]
        self.assertTrue(filt and filt[0]["enabled"], win.dump()["toolbar"])
        self.click(win, filt[0]["at"])
        d = win.wait_dump(lambda d: d.get("filterPopup"), 10)
        self.assertIsNotNone(d, "the filter popover did not open")
        self.assertEqual(d["filterPopup"]["toggles"], {"Show stopped containers": True})
        self.assertTrue(d["filterPopup"]["insideWindow"], d["filterPopup"])
        self.shot("engine-containers-filter.png")
        self.key(win, "Escape")
        self.assertIsNotNone(win.wait_dump(lambda d: not d.get("filterPopup"), 10))

        # A container stopped on the engine moves to "Stopped" with the reporter's next post.
        self.docker("stop", "-t", "1", "web")
        p = self.page(win, lambda p: p["rows"].index(web) > p["rows"].index("#Stopped"))
        self.assertEqual(p["subtitle"], "2 running")

        # The cluster's containers (the engine's label on each) gather under the Kubernetes
        # group row among the running rows, with its stop and gear buttons.
        pod = self.docker("run", "-d", "--name", "k8s_api_default", "--label",
                          "io.kubernetes.docker.type=container", IMAGE)
        # (The reporter may post the list while the container is only created: its group row
        # sits in "Stopped" until the started container is posted.)
        p = self.page(win, lambda p: "k8sGroup:" in p["rows"]
                      and p["rows"].index("k8sGroup:") < p["rows"].index("#Stopped"))
        self.assertEqual(p["children"]["k8sGroup:"], [pod])
        self.assertNotIn(pod, p["rows"])
        self.assertEqual(sorted(p["buttons"]["k8sGroup:"]), ["gear", "startStop"])
        self.assertEqual(p["names"]["k8sGroup:"], "Kubernetes")
        self.click(win, p["rowAt"]["k8sGroup:"])
        self.key(win, "Right")
        p = self.page(win, lambda p: pod in p["rowAt"])
        self.shot("k8s-group-row.png")
        # "Go to Services" from its menu switches the open window, and the tab is kept for
        # the next launch.
        self.menu(win, p["rowAt"]["k8sGroup:"], ["Go to Services"])
        d = win.wait_dump(lambda d: d["selection"] == "k8s-services", 10)
        self.assertIsNotNone(d, win.dump().get("selection"))
        self.assertEqual(d["sidebarSelected"], ["Services"])
        win.close()
        with open(self.prefs) as f:
            self.assertEqual(json.load(f)["root_selectedTab"], "k8s-services")
        again = LiveWindow(BUILD, self.rig, self.display, name="window-relaunch")
        self.addCleanup(again.close)
        self.assertIsNotNone(again.window_id(), "no main window")
        d = again.wait_dump(lambda d: d["selection"] == "k8s-services", 30)
        self.assertIsNotNone(d, again.dump().get("selection"))

    # --- actions on the engine

    def calls(self, win, method):
        return sum(1 for line in win.err_lines() if line.startswith("call: %s " % method))

    def compose_runs(self):
        try:
            with open(self.rig.xbin_log) as f:
                runs = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        # (The docker tool asks its plugins for their metadata: not the window's runs.)
        return [r["args"] for r in runs if r["tool"] == "docker-compose"
                and r["args"] != ["docker-cli-plugin-metadata"]]

    def menu(self, win, xy, item):
        """The row's context menu at xy, then its item (a path through submenus)."""
        subprocess.run(["xdotool", "mousemove", "--sync", str(xy[0]), str(xy[1]), "click", "3"],
                       env=win.env, check=True, timeout=30)
        for name in item:
            d = win.wait_dump(lambda d: name in (d.get("menu") or {}), 10)
            self.assertIsNotNone(d, (name, win.dump().get("menu")))
            at = d["menu"][name]
            self.assertTrue(at["enabled"], name)
            self.click(win, at["at"])

    def test_actions_reach_the_engine(self):
        self.make_engine_fixture()
        self.rig.report_engine()
        win = self.launch("docker")
        web, old = self.ids["web"], self.ids["old"]
        api, worker = self.ids["shop_api_1"], self.ids["shop_worker_1"]
        p = self.page(win, lambda p: web in p["rows"] and "compose:shop" in p["rows"])

        # Stop on a row spins until the engine's container has stopped (httpd as the first
        # process ignores the stop signal: the engine kills it after its grace period).
        self.click(win, p["buttons"][web]["startStop"])
        p = self.page(win, lambda p: "startStop" in p["busy"].get(web, []), 10)
        self.assertTrue(self.running("web"), "the row stopped spinning before the engine began")
        self.shot("engine-stopping.png")
        self.page(win, lambda p: web not in p["busy"], 60)
        self.assertFalse(self.running("web"))
        self.assertEqual(self.calls(win, "DockerContainerStop"), 1)
        p = self.page(win, lambda p: p["rows"].index(web) > p["rows"].index("#Stopped"))

        # Start it again, then select the three running containers (the project opened): a
        # Stop from one of their rows sends one call for each, and each stops on the engine.
        self.click(win, p["buttons"][web]["startStop"])
        self.assertTrue(wait_until(lambda: self.running("web"), 30))
        p = self.page(win, lambda p: p["subtitle"] == "3 running" and web not in p["busy"])
        self.click(win, p["rowAt"]["compose:shop"])
        self.key(win, "Right")
        p = self.page(win, lambda p: api in p["rowAt"] and worker in p["rowAt"])
        self.click(win, p["rowAt"][api])
        self.click(win, p["rowAt"][worker], ("ctrl",))
        self.click(win, p["rowAt"][web], ("ctrl",))
        p = self.page(win, lambda p: sorted(p["selection"]) == sorted([api, worker, web]))

        # Restart from the menu of one of them runs the three one after another: on the
        # engine's event stream each container's restart ends before the next one's begins.
        since = self.docker("system", "info", "--format", "{{.SystemTime}}")
        before = self.calls(win, "DockerContainerRestart")
        self.menu(win, p["rowAt"][worker], ["Restart"])
        self.assertTrue(wait_until(
            lambda: self.calls(win, "DockerContainerRestart") - before == 3, 120),
            win.err_lines()[-10:])
        until = self.docker("system", "info", "--format", "{{.SystemTime}}")
        events = self.docker("events", "--since", since, "--until", until, "--filter",
                             "type=container", "--format", "{{.Actor.ID}} {{.Action}}")
        order = []
        for line in events.splitlines():
            cid, action = line.split(" ", 1)
            if action in ("kill", "die", "stop", "start", "restart") and (
                    not order or order[-1] != cid):
                order.append(cid)
        self.assertEqual(sorted(order), sorted([api, worker, web]), events)

        # The restarts changed the rows: their buttons are clicked where they are now, once the
        # page has settled with the three still selected.
        p = self.page(win, lambda p: sorted(p["selection"]) == sorted([api, worker, web]) and
                      not p["busy"] and p["subtitle"] == "3 running", 60)
        before = self.calls(win, "DockerContainerStop")
        self.click(win, p["buttons"][api]["startStop"])
        self.assertTrue(wait_until(
            lambda: self.calls(win, "DockerContainerStop") - before == 3, 120))
        for name in ("web", "shop_api_1", "shop_worker_1"):
            self.assertFalse(self.running(name), name)

        # A selected container of a selected project gets no call of its own: a Start of the
        # project and one of its containers runs the project's start alone.
        p = self.page(win, lambda p: p["subtitle"] == "None running" and not p["busy"])
        self.click(win, p["rowAt"]["compose:shop"])
        if api not in p["rowAt"]:
            self.key(win, "Right")
            p = self.page(win, lambda p: api in p["rowAt"])
        self.click(win, p["rowAt"][api], ("ctrl",))
        p = self.page(win, lambda p: sorted(p["selection"]) == sorted(["compose:shop", api]))
        starts = self.calls(win, "DockerContainerStart")
        runs = len(self.compose_runs())
        self.click(win, p["buttons"][api]["startStop"])
        self.assertTrue(wait_until(lambda: len(self.compose_runs()) > runs, 30))
        time.sleep(1)
        self.assertEqual(self.compose_runs()[runs:], [["-p", "shop", "start"]])
        self.assertEqual(self.calls(win, "DockerContainerStart"), starts)

        # The project's Stop runs `-p shop stop` through the installation's docker-compose.
        self.docker("start", "shop_api_1")
        p = self.page(win, lambda p: p["subtitle"] == "1 running")
        self.click(win, p["rowAt"]["compose:shop"])
        runs = len(self.compose_runs())
        self.click(win, p["buttons"]["compose:shop"]["startStop"])
        self.assertTrue(wait_until(lambda: len(self.compose_runs()) > runs, 30))
        self.assertEqual(self.compose_runs()[runs:], [["-p", "shop", "stop"]])
        del old

    # --- volumes and the keyboard

    def volumes(self):
        return self.docker("volume", "ls", "-q").split()

    def test_volumes_delete_and_new_volume(self):
        self.make_engine_fixture()
        self.docker("volume", "create", "extra")
        self.rig.report_engine()
        win = self.launch("docker-volumes")
        p = self.page(win, lambda p: p["state"] == "content" and "extra" in p["rows"])
        self.assertLess(p["rows"].index("#In Use"), p["rows"].index("webdata"))
        self.assertLess(p["rows"].index("webdata"), p["rows"].index("#Unused"))
        self.assertLess(p["rows"].index("#Unused"), p["rows"].index("spare"))
        self.assertIn("shop_shopdata", p["rows"][:p["rows"].index("#Unused")])

        # Deleting from a selection that holds an in-use volume: the confirmation names both,
        # the unused one goes, the engine refuses the other and the window says so.
        self.click(win, p["rowAt"]["webdata"])
        self.click(win, p["rowAt"]["spare"], ("ctrl",))
        p = self.page(win, lambda p: sorted(p["selection"]) == ["spare", "webdata"])
        self.click(win, p["deleteAt"]["spare"])
        p = self.page(win, lambda p: p["confirm"], 10)
        self.assertEqual(p["confirm"]["title"], "Delete 2 volumes?")
        self.assertEqual(p["confirm"]["informative"], "Data will be permanently lost.")
        self.click(win, p["confirm"]["buttons"]["Delete"])
        d = win.wait_dump(lambda d: d.get("errorAlert"), 30)
        self.assertIsNotNone(d, win.err_lines()[-10:])
        texts = " ".join(str(d["errorAlert"].get(f) or "")
                         for f in ("title", "text", "informative"))
        self.assertIn("Can\u2019t delete volume", texts)
        self.assertTrue(wait_until(lambda: "spare" not in self.volumes(), 20))
        self.assertIn("webdata", self.volumes())
        self.shot("engine-volume-in-use.png")
        subprocess.run(["xdotool", "key", "Return"], env=win.env, check=True, timeout=30)
        self.assertIsNotNone(win.wait_dump(lambda d: not d.get("errorAlert"), 20))

        # Alt at the click deletes without the dialog.
        p = self.page(win, lambda p: "spare" not in p["rows"] and "extra" in p["deleteAt"])
        self.click(win, p["rowAt"]["extra"])
        self.click(win, p["deleteAt"]["extra"], ("alt",))
        self.assertTrue(wait_until(lambda: "extra" not in self.volumes(), 20))
        self.assertIsNone(win.dump()["docker"]["confirm"])

        # New Volume from the keyboard: Escape closes it without a request ...
        creates = self.calls(win, "DockerVolumeCreate")
        self.key(win, "ctrl+n")
        p = self.page(win, lambda p: p["sheet"] and p["sheet"].get("nameFocus"), 10)
        self.key(win, "Escape")
        self.page(win, lambda p: p["sheet"] is None, 10)
        time.sleep(1)
        self.assertEqual(self.calls(win, "DockerVolumeCreate"), creates)
        # ... a taken name is refused as the user types, and Return on a new one creates it
        # on the engine, the sheet closing at once.
        self.key(win, "ctrl+n")
        self.page(win, lambda p: p["sheet"] and p["sheet"].get("nameFocus"), 10)
        win.key("w", "e", "b", "d", "a", "t", "a")
        p = self.page(win, lambda p: "Already exists" in (p["sheet"] or {}).get("texts", []), 10)
        self.assertFalse(p["sheet"]["buttons"]["Create"])
        self.shot("engine-new-volume-exists.png")
        win.key("BackSpace", "BackSpace", "BackSpace", "BackSpace", "minus", "t", "w", "o")
        p = self.page(win, lambda p: (p["sheet"] or {}).get("name") == "web-two", 10)
        self.assertTrue(p["sheet"]["buttons"]["Create"])
        win.key("Return")
        p = self.page(win, lambda p: p["sheet"] is None, 2)
        self.assertTrue(wait_until(lambda: self.calls(win, "DockerVolumeCreate") > creates, 30))
        self.assertIn("call: DockerVolumeCreate ok", win.err_lines())
        self.assertIn("web-two", self.volumes())
        self.page(win, lambda p: "web-two" in p["rows"])

    def test_keyboard_turn_on_and_typing(self):
        self.make_engine_fixture()
        self.rig.report_engine()
        win = self.launch("docker")
        p = self.page(win, lambda p: self.ids["old"] in p["rows"])

        # Typing a name selects that row.
        self.click(win, p["rowAt"]["compose:shop"])
        win.key("o", "l", "d")
        p = self.page(win, lambda p: p["selection"] == [self.ids["old"]], 10)

        # The Docker machine stopped: "Docker Disabled" with "Turn On", which Return presses.
        answer = self.guest_call("ContainerStop", {"id": DOCKER_MACHINE})
        self.assertNotIn("error", answer)
        p = self.page(win, lambda p: p["state"] == "disabled", 30)
        self.assertIn("Docker Disabled", p["texts"])
        self.assertTrue(wait_until(lambda: win.dump()["docker"]["turnOnFocus"], 10))
        starts = self.starts()
        win.key("Return")
        self.assertTrue(wait_until(lambda: self.starts() > starts, 20), self.rig.record)
        self.page(win, lambda p: p["state"] == "content", 30)

    # --- copies and folders

    def clipboard(self, win):
        out = subprocess.run(["xclip", "-selection", "clipboard", "-o"], env=win.env,
                             capture_output=True, text=True, timeout=10)
        return out.stdout if out.returncode == 0 else None

    def copied(self, win, before=None, limit=30):
        """The clipboard once it holds something other than `before`."""
        return wait_until(lambda: (lambda t: t if t not in (None, before) else None)(
            self.clipboard(win)), limit)

    def test_copies_and_folders(self):
        from live_keyboard_test import FileManagerMock
        fm = FileManagerMock(self.rig.root)
        self.addCleanup(fm.close)
        self.make_engine_fixture()
        self.rig.report_engine()
        # The window run from the bundle, as the installed application: its docker tool is
        # the installation's xbin/docker (which records and runs Debian's) on the service's
        # docker.sock.
        exe = os.path.join(self.rig.bundle, "app_ui_live_window")
        shutil.copy2(os.path.join(BUILD, "bin", "app_ui_live_window"), exe)
        with open(self.prefs, "w") as f:
            json.dump({"root_selectedTab": "docker", "onboardingCompleted": True}, f)
        win = LiveWindow(BUILD, self.rig, self.display, name="window-copies", exe=exe)
        self.addCleanup(win.close)
        self.assertIsNotNone(win.window_id(), "no main window")
        self.assertTrue(win.wait_state("running", 90), win.err_lines()[-20:])
        web = self.ids["web"]
        p = self.page(win, lambda p: web in p["rowAt"])
        subprocess.run(["xdotool", "windowactivate", "--sync", win.window_id()], env=win.env,
                       timeout=30)

        last = None
        # (The domain: the container's name under the containers' domain suffix.)
        for item, want in (("ID", web), ("Image", IMAGE), ("Domain", "web.tamsider.internal")):
            self.menu(win, p["rowAt"][web], ["Copy", item])
            last = self.copied(win, last)
            self.assertEqual(last, want, item)

        # Copy > Command: the installation's docker tool prints the command; bash accepts it
        # and, run with a stand-in docker, it rebuilds the container's options.
        self.menu(win, p["rowAt"][web], ["Copy", "Command"])
        text = self.copied(win, last, 60)
        self.assertIsNotNone(text, win.err_lines()[-10:])
        self.assertTrue(text.startswith("docker run \\\n"), text)
        last = text
        script = os.path.join(self.rig.root, "paste.sh")
        with open(script, "w") as f:
            f.write(text)
        out = subprocess.run(["bash", "-n", script], capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 0, out.stderr + text)
        shim = os.path.join(self.rig.root, "shim")
        os.makedirs(shim)
        with open(os.path.join(shim, "docker"), "w") as f:
            f.write("#!/usr/bin/python3\nimport json, sys\nprint(json.dumps(sys.argv[1:]))\n")
        os.chmod(os.path.join(shim, "docker"), 0o755)
        out = subprocess.run(["bash", script], capture_output=True, text=True, timeout=30,
                             env=dict(self.rig.env, PATH=shim + ":/usr/bin:/bin"))
        self.assertEqual(out.returncode, 0, out.stderr)
        argv = json.loads(out.stdout)
        pairs = set(zip(argv, argv[1:]))
        for pair in (("--name", "/web"), ("--publish", "127.0.0.1:8080:80/tcp"),
                     ("--publish", "[::1]:8443:443/tcp"), ("--label", "dev.tamsider.role=front"),
                     ("--network", "backend")):
            self.assertIn(pair, pairs, text)
        self.assertIn(IMAGE, argv)
        self.assertEqual(argv[argv.index(IMAGE) + 1:],
                         ["/bin/busybox", "httpd", "-f", "-p", "80", "-h", "/www"])

        # A bind mount opens its host folder in the file manager.
        host = os.path.join(self.rig.root, "site")
        self.menu(win, p["rowAt"][web], ["Mounts", "/www"])
        self.assertTrue(wait_until(lambda: fm.calls(), 20), win.err_lines()[-10:])
        self.assertEqual(fm.calls()[-1][0], "ShowFolders")
        self.assertEqual(fm.calls()[-1][1][0], ["file://" + host])

        # The volumes page: Copy Name, Copy Path, and its open button shows the folder.
        win.close()
        with open(self.prefs) as f:
            stored = json.load(f)
        stored["root_selectedTab"] = "docker-volumes"
        with open(self.prefs, "w") as f:
            json.dump(stored, f)
        win = LiveWindow(BUILD, self.rig, self.display, name="window-volumes", exe=exe)
        self.addCleanup(win.close)
        self.assertIsNotNone(win.window_id(), "no main window")
        p = self.page(win, lambda p: "spare" in p.get("rowAt", {}) and "deleteAt" in p, 60)
        self.menu(win, p["rowAt"]["spare"], ["Copy Name"])
        last = self.copied(win, last)
        self.assertEqual(last, "spare")
        self.menu(win, p["rowAt"]["spare"], ["Copy Path"])
        path = self.copied(win, last)
        self.assertTrue(path.startswith(self.rig.home + "/") and path.endswith("/spare"), path)
        calls = len(fm.calls())
        self.click(win, p["openAt"]["spare"])
        self.assertTrue(wait_until(lambda: len(fm.calls()) > calls, 20), win.err_lines()[-10:])
        self.assertEqual(fm.calls()[-1][1][0], ["file://" + path])

    def guest_call(self, method, params):
        c = UnixHTTPConnection(os.path.join(self.rig.guest_dir, "port-8000.sock"))
        try:
            c.request("POST", "/", json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                                               "params": params}),
                      {"Content-Type": "application/json"})
            return json.loads(c.getresponse().read())
        finally:
            c.close()

    def starts(self):
        n = 0
        for body in self.rig.recorded_bodies():
            try:
                j = json.loads(body)
            except ValueError:
                continue
            if j.get("method") == "ContainerStart" and (j.get("params") or {}).get(
                    "id") == DOCKER_MACHINE:
                n += 1
        return n


if __name__ == "__main__":
    missing = [t for t in TOOLS if shutil.which(t) is None]
    missing += [t for t in (DOCKER, COMPOSE) if not os.path.exists(t)]
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        sys.exit(SKIP)
    if in_sudo_group():
        print("SKIP: the rig's user is in the sudo group")
        sys.exit(SKIP)
    session_bus()
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    for b in ("app_ui_live_window", "rig_dockerd"):
        if not (os.path.exists(os.path.join(BUILD, "bin", b))
                or os.path.exists(os.path.join(BUILD, "tests", "bin", b))):
            print("SKIP: %s not built" % b)
            sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
