"""The real `tamsider` of the rig's bundle in a real X display (Xvfb with openbox), its pages as
a new user sees them, each screenshot in the build's screenshots/ folder: the onboarding window's
welcome page (the application's icon, its colours turned after the first second); the machines
page with a Debian 13 machine and an Ubuntu one that the guest's machine-manager stand-in lists
(each row with its family's badge); the Commands page; and a pod's log window that runs the
bundle's kubectl against the fake API server (k8s_fake_cluster), showing the pod's log lines.
The windows are found by their titles (xdotool); the pod log's kubectl call is read from the
bundle's tool record and the server's.

    live_pages_test.py BUILD_DIR SOURCE_DIR
"""

import base64
import http.client
import json
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import FakeCluster, UnixHTTPConnection, read_text, wait_until  # noqa: E402
from liveapp import LiveAppCase, prepare  # noqa: E402

BUILD = SOURCE = None
TOOLS = ("Xvfb", "openbox", "xdotool", "import", "kubectl")


class LivePagesTest(LiveAppCase):
    FAILED_SHOT = "live-pages-failed.png"

    def setUp(self):
        self.cluster = FakeCluster(BUILD)
        self.addCleanup(self.cluster.close)
        if not self.cluster.ok:
            self.skipTest(self.cluster.skip_reason)
        self.start_live(BUILD, SOURCE, kubeconfig=self.cluster.kubeconfig, atspi=False)

    def launch(self, prefs, *args):
        self.write_prefs(prefs)
        if os.path.exists(self.gui_log):
            os.remove(self.gui_log)
        return super().launch(*args)

    def front(self, title, limit=60, size=None):
        """The window of exactly this title, raised and at the screen's top left (of `size`,
        width and height, when given)."""
        wid = wait_until(lambda: self.windows("^%s$" % title), limit, 0.3)
        if not wid:
            self.failed_shot()
        self.assertTrue(wid, "no window titled %r" % title)
        subprocess.run(["xdotool", "windowactivate", "--sync", wid[0], "windowmove", wid[0], "40",
                        "30"], env=self.env, timeout=30)
        if size:
            subprocess.run(["xdotool", "windowsize", wid[0], str(size[0]), str(size[1])],
                           env=self.env, timeout=30)
        time.sleep(1.0)
        return wid[0]

    def machine_manager(self, method, params):
        c = UnixHTTPConnection(os.path.join(self.rig.guest_dir, "port-8000.sock"), 30)
        try:
            c.request("POST", "/", json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                                               "params": params}),
                      {"Content-Type": "application/json"})
            answer = json.loads(c.getresponse().read() or b"null")
        finally:
            c.close()
        self.assertNotIn("error", answer or {}, answer)
        return answer

    def control(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.cluster.control, timeout=10)
        try:
            data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
            c.request(method, path, data)
            return c.getresponse().read()
        finally:
            c.close()

    def test_welcome_machines_commands_and_a_pod_log(self):
        # The first run: the onboarding window; its icon turns after the first second.
        app = self.launch({"onboardingCompleted": False})
        self.front("Setup")
        time.sleep(4)
        self.shot("live-welcome.png")
        self.stop(app)

        # Two machines of two families, as the guest's machine manager lists them.
        self.rig.start_guest()
        self.machine_manager("Create", {"name": "debian", "image": {
            "distro": "debian", "version": "trixie", "arch": "amd64", "variant": ""}})
        self.machine_manager("Create", {"name": "ubuntu", "image": {
            "distro": "ubuntu", "version": "noble", "arch": "amd64", "variant": ""}})
        # A pod with a log, in the fake cluster the service relays (a system pod: the cluster
        # is made).
        self.control("POST", "/objects/pods", {
            "metadata": {"namespace": "kube-system", "name": "coredns"},
            "spec": {"containers": [{"name": "coredns", "image": "coredns"}]},
            "status": {"phase": "Running", "podIP": "10.42.0.2"}})
        self.control("POST", "/objects/pods", {
            "metadata": {"namespace": "default", "name": "web"},
            "spec": {"containers": [{"name": "main", "image": "nginx"}]},
            "status": {"phase": "Running", "podIP": "10.42.0.7"}})
        self.control("POST", "/logs/default/web",
                     b"2026-12-28T01:00:00Z nginx: start worker processes\n"
                     b"2026-12-28T01:00:01Z 10.42.0.1 - - \"GET / HTTP/1.1\" 200 615\n"
                     b"2026-12-28T01:00:02Z 10.42.0.1 - - \"GET /favicon.ico HTTP/1.1\" 404 153\n")

        app = self.launch({"root_selectedTab": "machines", "onboardingCompleted": True})
        self.assertTrue(wait_until(lambda: "state: running" in read_text(self.gui_log), 120),
                        read_text(self.gui_log)[-2000:])
        self.front("Tamsider")
        time.sleep(3)
        self.shot("live-machines-two-distributions.png")
        self.stop(app)

        # Kubernetes on, as the user switches it on: the pod log window shows the log then.
        out = self.rig.tamsctl("config", "set", "k8s.enable", "true")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        pod = base64.urlsafe_b64encode(b"default/web").decode().rstrip("=")
        app = self.launch({"root_selectedTab": "cli", "onboardingCompleted": True},
                          "tamsider://k8s/pod-logs/" + pod)
        self.assertTrue(wait_until(lambda: "state: running" in read_text(self.gui_log), 120),
                        read_text(self.gui_log)[-2000:])
        self.front("Tamsider", size=(1000, 740))
        time.sleep(2)
        self.shot("live-commands.png")
        self.front("web \u2014 Pod Logs", limit=120)
        # The bundle's kubectl asked the server for the pod's log.
        logs = wait_until(lambda: json.loads(self.control("GET", "/stats")).get("logs"), 60)
        self.assertTrue(logs, read_text(self.rig.xbin_log))
        self.assertEqual(logs[0]["pod"], "default/web")
        time.sleep(2)
        self.shot("live-pod-logs.png")


if __name__ == "__main__":
    BUILD, SOURCE = prepare(TOOLS, atspi=False)
    unittest.main(argv=sys.argv[:1], verbosity=2)
