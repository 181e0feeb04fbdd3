"""The real `tamsider` of the rig's bundle with its log windows and the machines and commands
pages, in a real X display (Xvfb with openbox) with the accessibility bus: the rig's private
Docker engine runs the containers, their list reaches the application as the guest's reporter
posts it, and the log windows run the bundle's recording docker tool against the service's
docker.sock. Covered: Return in the empty machines page opens New Machine; a container's log
window opened through xdg-open shows the container's lines, and Ctrl+Shift+C copies them all
(read back with xclip); 'tamsider://docker/project-logs/bXlfYXBw?base64=true' opens "my_app —
Project Logs" and a second open raises that window instead of another; after Ctrl+Q and a new
launch both windows are back; with a directory at ~/.ssh/config the commands page adds the
"See “tams ssh”…" line. On the guest's machine-manager stand-in, New Machine creates
"debian" (Debian 13, the form's default), its menu renames it and deletes it after the question, each request's body as the
machine manager recorded it. The widget tree is read over AT-SPI before each screenshot (the
modal question, which Qt does not export while it runs, by its window title).

    live_logs_test.py BUILD_DIR SOURCE_DIR
"""

import json
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import UnixHTTPConnection, read_text, wait_until  # noqa: E402
from liveapp import HERE, LiveAppCase, flatten, prepare  # noqa: E402

BUILD = SOURCE = None
TOOLS = ("Xvfb", "openbox", "xdotool", "import", "xdg-open", "xdg-mime", "xclip")
BUSYBOX = "tams-test/bb:1"
SSH_HINT = "See \u201ctams ssh\u201d for instructions to add Tamsider to your SSH config."


class LiveLogsTest(LiveAppCase):
    FAILED_SHOT = "live-logs-failed.png"

    def setUp(self):
        self.start_live(BUILD, SOURCE, register_app=True)

    # --- the user's view

    def frames(self, depth=14):
        """The application's showing windows by name, each with the names shown in it."""
        for a in self.tree(depth):
            if a["name"].lower() == "tamsider":
                return {c["name"]: [n for n, _, showing in flatten(c) if showing]
                        for c in a["children"]
                        if c["role"] in ("frame", "window", "dialog") and c["showing"]}
        return {}

    def wait_frame(self, name, pred=lambda names: True, limit=40):
        """The names shown in the window `name` (None: any window) once `pred` holds for them."""
        def match():
            for n, names in self.frames().items():
                if (name is None or n == name) and pred(names):
                    return names
            return None
        got = wait_until(match, limit, 0.5)
        if not got:
            self.failed_shot()
        self.assertTrue(got, "no %r window as wanted: %s" % (name, json.dumps(self.frames())[:3000]))
        return got

    def key(self, title, *keys):
        wid = wait_until(lambda: self.windows(title), 20)
        self.assertTrue(wid, "no window %r" % title)
        subprocess.run(["xdotool", "windowactivate", "--sync", wid[0], "key", "--delay", "80"]
                       + list(keys), env=self.env, check=True, timeout=30)

    def locate(self, name, role=None, limit=20):
        """The centre of the first showing object named `name` (of `role`), on the screen."""
        def find():
            args = [sys.executable, os.path.join(HERE, "atspi_find.py"), name]
            if role:
                args.append(role)
            out = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=90)
            hits = [h for h in json.loads(out.stdout or "[]") if h["w"] > 0 and h["h"] > 0]
            return hits[0] if hits else None
        h = wait_until(find, limit, 0.5)
        if not h:
            self.failed_shot()

        self.assertTrue(h, "nothing named %r (%s) on the screen" % (name, role))
        return h["x"] + h["w"] // 2, h["y"] + h["h"] // 2

    def show_in_all_box(self, service):
        """The centre of the "Show in All" box of a compose window's service row: the box sits
        at the row's right end, inside the row's 8 px margin."""
        def find():
            args = [sys.executable, os.path.join(HERE, "atspi_find.py"), service, "list item"]
            out = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=90)
            hits = [h for h in json.loads(out.stdout or "[]") if h["w"] > 0 and h["h"] > 0]
            return hits[0] if hits else None
        h = wait_until(find, 20, 0.5)
        self.assertTrue(h, "no row %r in the sidebar" % service)
        return h["x"] + h["w"] - 8 - 7, h["y"] + h["h"] // 2

    def click(self, xy, button=1):
        subprocess.run(["xdotool", "mousemove", "--sync", str(xy[0]), str(xy[1]), "click",
                        str(button)], env=self.env, check=True, timeout=30)
        time.sleep(0.3)

    def menu_item(self, index):
        """The item `index` (from 0, separators not counted) of the open context menu, by the
        keyboard: Qt exports no popup menu over AT-SPI while it runs."""
        keys = ["Down"] * (index + 1) + ["Return"]
        subprocess.run(["xdotool", "key", "--delay", "80"] + keys, env=self.env, check=True,
                       timeout=30)
        time.sleep(0.3)

    def bodies(self, method):
        """The params of each request of `method` the machine manager received."""
        out = []
        for raw in self.rig.recorded_bodies():
            b = json.loads(raw)
            if b.get("method") == method:
                out.append(b.get("params"))
        return out

    def clipboard(self):
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"], env=self.env,
                             capture_output=True, text=True, timeout=10)
        return out.stdout

    def log(self):
        return read_text(self.gui_log)

    def launch(self, tab):
        with open(self.prefs, "w") as f:
            json.dump({"root_selectedTab": tab, "onboardingCompleted": True}, f)
        if os.path.exists(self.gui_log):
            os.remove(self.gui_log)  # the new launch's own lines only
        with open(os.path.join(self.rig.root, "app.out"), "a") as err:
            p = subprocess.Popen([self.app], env=self.env, stdout=err, stderr=err)
        self.addCleanup(self.stop, p)
        self.assertTrue(wait_until(lambda: self.log().count("state: running") >= 1, 120),
                        self.log()[-2000:])
        return p

    # --- the engine

    def docker(self, *args):
        out = subprocess.run([os.path.join(self.rig.bundle, "xbin", "docker"), "-H",
                              "unix://" + self.rig.engine_socket] + list(args), env=self.rig.env,
                             capture_output=True, text=True, timeout=120)
        self.assertEqual(out.returncode, 0, out.stderr)
        return out.stdout.strip()

    def post_containers(self):
        """The engine's own list, posted as the guest's Docker reporter posts it."""
        c = UnixHTTPConnection(self.rig.engine_socket)
        c.request("GET", "/containers/json?all=1")
        listed = json.loads(c.getresponse().read())
        c.close()
        path = os.path.join(self.rig.guest_dir, "hcontrol-ui.sock")

        def connected():
            # A fresh socket per try: the service may still be coming up after a relaunch.
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            if s.connect_ex(path) == 0:
                return s
            s.close()
            return None
        s = wait_until(connected, 30)
        self.assertTrue(s, "no " + path)
        s.sendall(json.dumps({"docker": {"currentContainers": listed}}).encode() + b"\n")
        s.close()

    def compose_calls(self):
        try:
            with open(self.rig.xbin_log) as f:
                calls = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [c["args"] for c in calls if c.get("tool") == "docker-compose"]

    # --- the tests

    def test_machines_create_rename_and_delete_on_the_machine_manager(self):
        self.rig.start_guest()
        self.launch("machines")
        self.wait_frame("Tamsider", lambda n: "No Linux machines" in n)
        time.sleep(0.5)
        self.shot("live-machines-empty.png")

        # Return opens New Machine; Return there creates "debian" and closes the sheet.
        self.key("^Tamsider$", "Return")
        self.wait_frame("New Machine", lambda n: "Create" in n)
        self.key("^New Machine$", "Return")
        self.assertTrue(wait_until(lambda: self.bodies("Create"), 30), self.rig.recorded_bodies())
        self.assertTrue(wait_until(lambda: not self.windows("^New Machine$"), 20))
        create = self.bodies("Create")
        self.assertEqual(len(create), 1, create)
        self.assertEqual(create[0]["name"], "debian")
        self.assertEqual(create[0]["image"]["distro"], "debian")
        self.assertEqual(create[0]["image"]["version"], "trixie")
        self.assertEqual(create[0]["image"]["arch"], "amd64")
        self.assertEqual(create[0]["image"].get("variant"), "")
        # The machine manager's next list brings the row.
        self.wait_frame("Tamsider", lambda n: "debian" in n and "No Linux machines" not in n)
        time.sleep(0.5)
        self.shot("live-machines.png")

        # Its menu's Rename: the sheet, a new name, Return.
        # A running machine's menu: Stop, Restart, Open Terminal, Open Files, Make Default,
        # Rename, Delete, Copy Address.
        self.click(self.locate("debian", "list item"), 3)
        self.menu_item(5)
        self.wait_frame("Rename", lambda n: "Rename" in n)
        self.key("^Rename$", "ctrl+a", "BackSpace", "d", "e", "b", "i", "a", "n", "2", "Return")
        self.assertTrue(wait_until(lambda: self.bodies("ContainerRename"), 30),
                        self.rig.recorded_bodies())
        rename = self.bodies("ContainerRename")
        self.assertEqual(len(rename), 1, rename)
        self.assertIn("debian2", json.dumps(rename[0]), rename)
        self.wait_frame("Tamsider", lambda n: "debian2" in n)

        # Its menu's Delete: the question, then Delete.
        self.click(self.locate("debian2", "list item"), 3)
        self.menu_item(6)
        # The question runs modal, which Qt does not export over AT-SPI: its window by title.
        self.wait_window("Delete debian2\\?")
        self.assertFalse(self.bodies("ContainerDelete"))  # nothing before the answer
        time.sleep(0.5)
        self.shot("live-machine-delete.png")
        # Cancel has the focus (a delete is never the default); Delete is the button before it.
        self.key("^Delete debian2\\?$", "shift+Tab", "space")
        self.assertTrue(wait_until(lambda: self.bodies("ContainerDelete"), 30),
                        self.rig.recorded_bodies())
        self.assertEqual(len(self.bodies("ContainerDelete")), 1)
        self.wait_frame("Tamsider", lambda n: "No Linux machines" in n)

    def test_log_windows_machines_and_commands(self):
        if not self.rig.start_engine():
            self.skipTest(self.rig.skip_reason)
        self.rig.start_guest()
        # A directory where the SSH config would be: the service cannot write it.
        os.makedirs(os.path.join(self.rig.home, ".ssh", "config"))
        app = self.launch("machines")

        # The empty machines page; Return opens New Machine, Escape closes it.
        names = self.wait_frame("Tamsider", lambda n: "No Linux machines" in n)
        self.assertIn("New Machine", names)
        self.assertIn("Looking for Docker?", " ".join(names))
        self.key("^Tamsider$", "Return")
        names = self.wait_frame("New Machine", lambda n: "Create" in n)
        time.sleep(0.5)
        self.shot("live-new-machine.png")
        self.key("^New Machine$", "Escape")
        self.assertTrue(wait_until(lambda: not self.windows("^New Machine$"), 20))

        # Containers of the engine: one that writes lines, and a compose project.
        self.docker("import", self.rig.busybox_tar, BUSYBOX)
        cid = self.docker("run", "-d", "--name", "chatty", BUSYBOX, "/bin/sh", "-c",
                          "for i in 1 2 3; do echo chatty line $i; done; exec sleep 600")
        for svc in ("web", "db", "cache"):
            self.docker("run", "-d", "--name", "my_app_" + svc,
                        "--label", "com.docker.compose.project=my_app",
                        "--label", "com.docker.compose.service=" + svc, BUSYBOX,
                        "/bin/sleep", "600")
        self.post_containers()

        # The container's log window through xdg-open: its lines, and Ctrl+Shift+C copies all.
        subprocess.run(["xdg-open", "tamsider://docker/container-logs/" + cid], env=self.env,
                       check=True, timeout=60)
        logs_title = "chatty \u2014 Logs"
        self.wait_window(logs_title)
        self.wait_frame(None, lambda n: "Copy" in n and "Clear" in n and "Search" in n)

        def copied():
            self.key("^chatty", "ctrl+shift+c")
            return "chatty line 3" in self.clipboard()
        self.assertTrue(wait_until(copied, 30, 1), self.clipboard())
        self.assertEqual(self.clipboard().splitlines()[:3],
                         ["chatty line 1", "chatty line 2", "chatty line 3"])
        time.sleep(0.5)
        self.shot("live-logs-container.png")

        # The compose project's window by its Base64 name; a second open raises it.
        url = "tamsider://docker/project-logs/bXlfYXBw?base64=true"
        subprocess.run(["xdg-open", url], env=self.env, check=True, timeout=60)
        project_title = "my_app \u2014 Project Logs"
        self.wait_window(project_title)
        names = self.wait_frame(None, lambda n: "All" in n and "Services" in n)
        self.assertEqual([x for x in names if x in ("cache", "db", "web")], ["cache", "db", "web"],
                         names)
        # "All" follows every service (the docker CLI's plugin probes also run the tool).
        follow = ["-p", "my_app", "logs", "-f", "-n", "5000"]
        self.assertTrue(wait_until(lambda: follow in self.compose_calls(), 20),
                        self.compose_calls())
        subprocess.run(["xdg-open", url], env=self.env, check=True, timeout=60)
        time.sleep(2)
        self.assertEqual(len(self.windows("^%s$" % project_title)), 1)
        self.shot("live-logs-compose.png")

        # Unchecking db in the sidebar (a click on its row's box) restarts "All" with the
        # other services, in the sidebar's order.
        restarted = follow + ["cache", "web"]
        self.assertNotIn(restarted, self.compose_calls())
        self.click(self.show_in_all_box("db"))
        self.assertTrue(wait_until(lambda: restarted in self.compose_calls(), 20),
                        self.compose_calls())
        # Checked again: every service, as before.
        calls = len(self.compose_calls())
        self.click(self.show_in_all_box("db"))
        self.assertTrue(wait_until(lambda: follow in self.compose_calls()[calls:], 20),
                        self.compose_calls())

        # Quit, launch again: both windows come back.
        self.key("^Tamsider$", "ctrl+q")
        try:
            app.wait(70)
        except subprocess.TimeoutExpired:
            self.fail("still running after Ctrl+Q: %s" % self.log()[-3000:])
        self.assertTrue(wait_until(lambda: not self.windows("Logs$"), 20))
        # The quit stopped the service: the next launch starts its own.
        self.assertTrue(wait_until(lambda: not self.service_pids(), 30), self.service_pids())
        self.launch("cli")
        self.post_containers()
        self.wait_window(project_title)
        self.wait_window(logs_title)
        self.wait_frame(None, lambda n: "All" in n and "Services" in n)
        # The restored container window follows its container again.
        subprocess.run(["xclip", "-selection", "clipboard", "-i", "/dev/null"], env=self.env,
                       timeout=10)
        self.assertTrue(wait_until(copied, 30, 1), self.clipboard())

        # The commands page with the SSH config not writable: the "tams ssh" line.
        names = self.wait_frame("Tamsider", lambda n: any(SSH_HINT in x for x in n))
        self.assertIn("docker run -it -p 80:80 docker/getting-started", " ".join(names))
        self.key("^Tamsider$", "super")  # raised above the restored windows
        time.sleep(0.5)
        self.shot("live-relaunch-commands.png")


if __name__ == "__main__":
    BUILD, SOURCE = prepare(TOOLS)
    unittest.main(argv=sys.argv[:1], verbosity=2)
