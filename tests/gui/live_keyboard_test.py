"""The main window on the rig's real service driven from the keyboard with xdotool, in a real X
display (Xvfb with openbox): Tab reaches the sidebar, the arrows move through its seven rows past
the headers, the choice is stored and a relaunch opens on it; each tab shows exactly its toolbar
items; Ctrl+N on "machines" opens the create sheet only while the service runs; Ctrl+O on
"docker-images" asks the file manager (a python3-dbusmock FileManager1 object) to show the
images folder; Return presses "Start"; application URLs handed to the window route to the
containers tab or change nothing. Each check reads the window's own dump of its widgets first;
screenshots go to the build's screenshots/ folder.

    live_keyboard_test.py BUILD_DIR SOURCE_DIR
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import SKIP, Rig, session_bus, wait_until  # noqa: E402
from livewin import TOOLS, Display, LiveWindow  # noqa: E402

BUILD = SOURCE = None
FM = ("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1")

# The sidebar's rows in order, and the toolbar items each tab shows while the service runs.
ROWS = [("Containers", "docker", ["Filter"]),
        ("Volumes", "docker-volumes", ["Open Volumes", "New Volume"]),
        ("Images", "docker-images", ["Open Images"]),
        ("Pods", "k8s-pods", ["Enable Kubernetes", "Filter"]),
        ("Services", "k8s-services", ["Filter"]),
        ("Machines", "machines", ["New Machine"]),
        ("Commands", "cli", ["Go to Docs"])]


def container(cid, name):
    """A container as the engine lists it."""
    return {"Id": cid, "Names": ["/" + name], "Image": "busybox", "ImageID": "sha256:" + cid,
            "Command": "sh", "Created": 1700000000, "Ports": [], "State": "running",
            "Status": "Up 1 minute", "Mounts": []}


def tools(d):
    return [t["text"] for t in d["toolbar"]]


class FileManagerMock:
    """A FileManager1 object on the session bus that records its ShowFolders calls."""

    def __init__(self, root):
        import dbus  # python3-dbus, beside python3-dbusmock
        import dbusmock
        self._log = open(os.path.join(root, "filemanager.log"), "w")
        self.proc = dbusmock.DBusTestCase.spawn_server(*FM, system_bus=False, stdout=self._log)
        bus = dbus.SessionBus()
        self.mock = dbus.Interface(bus.get_object(FM[0], FM[1]), dbusmock.MOCK_IFACE)
        self.mock.AddMethod(FM[2], "ShowFolders", "ass", "", "")

    def calls(self):
        return [(str(name), [[str(u) for u in args[0]], str(args[1])])
                for _, name, args in self.mock.GetCalls()]

    def close(self):
        self.proc.terminate()
        self.proc.wait(10)
        self._log.close()


class LiveKeyboardTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.shots = os.path.join(BUILD, "screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.rig = Rig(BUILD, SOURCE)
        self.addCleanup(self.rig.close)
        self.rig.start_guest()
        self.display = Display(self.rig.env)
        self.addCleanup(self.display.stop)
        self.fm = FileManagerMock(self.rig.root)
        self.addCleanup(self.fm.close)

    def launch(self, name):
        win = LiveWindow(BUILD, self.rig, self.display, name=name)
        self.addCleanup(win.close)
        self.assertIsNotNone(win.window_id(), "no visible window named Tamsider")
        return win

    def shot(self, name):
        time.sleep(1)
        self.assertGreater(self.display.shot(os.path.join(self.shots, name)), 1000)

    def stored_tab(self):
        path = os.path.join(self.rig.home, ".config", "dev.tamsider.app", "settings.json")
        try:
            with open(path) as f:
                return json.load(f).get("root_selectedTab")
        except (FileNotFoundError, ValueError):
            return None

    def post_containers(self, listed):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(self.rig.guest_dir, "hcontrol-ui.sock"))
        s.sendall(json.dumps({"docker": {"currentContainers": listed}}).encode() + b"\n")
        s.close()

    def press(self, win, key, check):
        """One key, then the first dump for which check holds (None when none came)."""
        win.key(key)
        return win.wait_dump(check, 10)

    def test_keyboard(self):
        win = self.launch("window-1")
        self.assertTrue(self.rig.wait_control(60), "the window did not start the service")
        d = win.wait_dump(lambda d: "running" in win.states() and d["selection"] == "docker"
                          and d["wrapper"]["show"] == "content", 90)
        self.assertIsNotNone(d, win.states())
        self.assertTrue(win.wait_setup(60), win.err_lines()[-20:])
        d = win.dump()
        self.assertEqual(d["sidebarSelected"], ["Containers"])
        self.assertIsNone(d["errorAlert"])
        self.assertIsNone(d["setupAlert"])  # the rig's setup has nothing to ask

        # Tab moves the focus until it reaches the sidebar.
        for _ in range(12):
            if win.dump()["sidebarFocus"]:
                break
            win.key("Tab")
        self.assertTrue(win.dump()["sidebarFocus"], win.dump()["focus"])

        # Down through the rows, past the headers; each tab shows exactly its items.
        seen = [(d["sidebarSelected"], d["selection"], tools(d))]
        for i in range(1, 9):
            want = ROWS[min(i, 6)]
            d = self.press(win, "Down", lambda d: d["sidebarSelected"] == [want[0]])
            self.assertIsNotNone(d, "Down %d did not select %s" % (i, want[0]))
            # The switch waits for the configuration; the dump shows what is there now.
            d = win.wait_dump(lambda d: tools(d) == want[2], 10) or d
            seen.append((d["sidebarSelected"], d["selection"], tools(d)))
            if want[0] == "Images":
                self.shot("live-keyboard-images.png")
        self.assertEqual(seen, [([r[0]], r[1], r[2]) for r in ROWS] + [seen[-1]] * 2)
        self.assertTrue(all(t["enabled"] for t in win.dump()["toolbar"]))
        self.assertEqual(self.stored_tab(), "cli")
        # Up twice: past the header "Linux" to Services.
        win.key("Up")
        d = self.press(win, "Up", lambda d: d["sidebarSelected"] == ["Services"])
        self.assertIsNotNone(d)
        self.assertEqual(d["page"], "wrapper-k8s-services")
        self.assertTrue(wait_until(lambda: self.stored_tab() == "k8s-services", 5))

        # A relaunch opens on the stored tab.
        win.close()
        win = self.launch("window-2")
        d = win.wait_dump(lambda d: d["sidebarSelected"] == ["Services"], 20)
        self.assertIsNotNone(d, win.dump())
        self.assertEqual(d["page"], "wrapper-k8s-services")
        self.assertTrue(win.wait_state("running", 60), win.states())
        self.shot("live-keyboard-relaunch.png")

        for _ in range(12):
            if win.dump()["sidebarFocus"]:
                break
            win.key("Tab")
        # Ctrl+N on Machines while running: the create sheet.
        d = self.press(win, "Down", lambda d: d["sidebarSelected"] == ["Machines"])
        self.assertIsNotNone(d)
        d = self.press(win, "ctrl+n", lambda d: d["createSheet"])
        self.assertIsNotNone(d, "Ctrl+N did not open the create sheet")
        self.shot("live-keyboard-create-sheet.png")
        d = self.press(win, "Escape", lambda d: not d["createSheet"])
        self.assertIsNotNone(d)

        # Ctrl+O on Images: the file manager is asked to show the images folder.
        win.key("Up", "Up")
        d = self.press(win, "Up", lambda d: d["sidebarSelected"] == ["Images"])
        self.assertIsNotNone(d, win.dump())
        win.key("ctrl+o")
        folder = "file://" + os.path.join(self.rig.home, "Tamsider", "docker", "images")
        self.assertTrue(wait_until(lambda: self.fm.calls(), 10), "no ShowFolders call")
        self.assertEqual(self.fm.calls(), [("ShowFolders", [[folder], ""])])

        # A URL for a container: the containers tab with that container selected. The
        # containers come as the guest's Docker reporter posts them.
        # The containers page, not shown while the list comes, builds its rows when the URL
        # shows it.
        self.post_containers([container("def", "db"), container("abc", "web")])
        win.send("url tamsider://docker/containers/abc")
        d = win.wait_dump(lambda d: d["sidebarSelected"] == ["Containers"] and
                          d["containersRows"] == 2 and d["containersSelection"] == ["abc"], 20)
        self.assertIsNotNone(d, win.dump())
        self.assertEqual((d["selection"], d["page"]), ("docker", "wrapper-docker"))
        self.assertEqual(d["containersInitial"], ["abc"])
        self.shot("live-url-container.png")
        self.assertEqual(self.stored_tab(), "docker")
        # These change nothing.
        win.key("Down", "Down")
        self.assertIsNotNone(win.wait_dump(lambda d: d["sidebarSelected"] == ["Images"], 10))
        for url in ("tamsider://docker/containers", "tamsider://main/volumes/x"):
            win.send("url " + url)
            time.sleep(0.5)
            d = win.dump()
            self.assertEqual((d["selection"], d["sidebarSelected"]),
                             ("docker-images", ["Images"]), url)
        self.assertEqual(self.stored_tab(), "docker-images")

        # Stopped: the items are shown but disabled, and their shortcuts do nothing.
        win.send("stop")
        d = win.wait_dump(lambda d: win.states()[-1] == "stopped" and
                          d.get("wrapper", {}).get("show") == "notRunning", 60)
        self.assertIsNotNone(d, win.states())
        self.assertEqual([(t["text"], t["enabled"]) for t in d["toolbar"]],
                         [("Open Images", False)])
        win.key("ctrl+o")
        win.key("Down", "Down", "Down")
        d = win.wait_dump(lambda d: d["sidebarSelected"] == ["Machines"], 10)
        self.assertIsNotNone(d, win.dump())
        self.assertEqual([(t["text"], t["enabled"]) for t in d["toolbar"]],
                         [("New Machine", False)])
        win.key("ctrl+n")
        time.sleep(1)
        self.assertFalse(win.dump()["createSheet"])
        self.assertEqual(len(self.fm.calls()), 1)

        # Return presses Start on a page behind its wrapper.
        d = self.press(win, "Up", lambda d: d["sidebarSelected"] == ["Services"])
        self.assertIsNotNone(d)
        self.assertEqual(d["wrapper"]["show"], "notRunning")
        self.assertTrue(d["wrapper"]["startVisible"] and d["wrapper"]["startEnabled"])
        self.shot("live-keyboard-not-running.png")
        stopped = len(win.states())
        win.key("Return")
        self.assertTrue(wait_until(lambda: "spawning" in win.states()[stopped:], 30),
                        win.states())
        self.assertTrue(wait_until(lambda: win.states()[-1] in ("starting", "running"), 60))


if __name__ == "__main__":
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        sys.exit(SKIP)
    try:
        import dbus  # noqa: F401
        import dbusmock  # noqa: F401
    except ImportError:
        print("SKIP: python3-dbusmock not installed")
        sys.exit(SKIP)
    session_bus()
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    if not os.path.exists(os.path.join(BUILD, "bin", "app_ui_live_window")):
        print("SKIP: app_ui_live_window not built (no Qt)")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1], verbosity=2)
