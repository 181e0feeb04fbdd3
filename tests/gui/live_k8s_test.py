"""The Kubernetes tabs of the main window on the rig's real test service, its Kubernetes relay
watching the fake API server (k8s_fake_cluster), in a real X display (Xvfb with openbox): real
kubectl reads the fixture first; the pods the control port adds reach the window's pods list
through the relay, sectioned by namespace with the system namespace hidden, with the running
count; a pod removed through the control port leaves the list; deleting from a row of a
three-row selection sends three deletes that reach the server (one of them, a pod the server does not
keep, gets its 404, shown as the error alert), an unselected row deletes only itself; the services tab lists the services; the
stored filter setting shows the system namespace on both tabs after a relaunch. Each step leaves
a screenshot in the build's screenshots/ folder.

    live_k8s_test.py BUILD_DIR SOURCE_DIR
"""

import http.client
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import SKIP, FakeCluster, Rig, in_sudo_group, session_bus, wait_until  # noqa: E402
from livewin import TOOLS, Display, LiveWindow  # noqa: E402

BUILD = SOURCE = None


def pod(ns, name, phase="Running", ip="10.42.0.7"):
    return {"apiVersion": "v1", "kind": "Pod",
            "metadata": {"namespace": ns, "name": name, "uid": ns + "-" + name,
                         "creationTimestamp": "2026-01-01T00:00:00Z"},
            "spec": {"nodeName": "tamsider", "containers": [{"name": "main", "image": "nginx"}]},
            "status": {"phase": phase, "podIP": ip}}


def service(ns, name, typ="ClusterIP", port=80, node_port=None):
    p = {"port": port, "protocol": "TCP"}
    if node_port:
        p["nodePort"] = node_port
    return {"apiVersion": "v1", "kind": "Service",
            "metadata": {"namespace": ns, "name": name, "uid": ns + "-svc-" + name,
                         "creationTimestamp": "2026-01-01T00:00:00Z"},
            "spec": {"type": typ, "clusterIP": "10.43.0.10", "ports": [p]},
            "status": {"loadBalancer": {}}}


class LiveK8sTest(unittest.TestCase):
    def setUp(self):
        self.shots = os.path.join(BUILD, "screenshots")
        os.makedirs(self.shots, exist_ok=True)
        self.cluster = FakeCluster(BUILD)
        self.addCleanup(self.cluster.close)
        if not self.cluster.ok:
            self.skipTest(self.cluster.skip_reason)
        self.rig = Rig(BUILD, SOURCE, kubeconfig=self.cluster.kubeconfig)
        self.addCleanup(self.rig.close)
        self.display = Display(self.rig.env)
        self.addCleanup(self.display.stop)
        self.prefs = os.path.join(self.rig.home, ".config", "dev.tamsider.app", "settings.json")
        os.makedirs(os.path.dirname(self.prefs), exist_ok=True)

    def control(self, method, path, body=None):
        c = http.client.HTTPConnection("127.0.0.1", self.cluster.control, timeout=10)
        try:
            c.request(method, path, body=json.dumps(body) if body is not None else None,
                      headers={"Content-Type": "application/json"})
            r = c.getresponse()
            r.read()
            self.assertLess(r.status, 300, (method, path, r.status))
        finally:
            c.close()

    def shot(self, name):
        self.assertGreater(self.display.shot(os.path.join(self.shots, name)), 1000)

    def launch(self, tab, first=True):
        with open(self.prefs, "w") as f:
            json.dump({"root_selectedTab": tab, "onboardingCompleted": True}, f)
        win = LiveWindow(BUILD, self.rig, self.display, name="window-" + tab)
        self.assertIsNotNone(win.window_id(), "no main window")
        self.assertTrue(win.wait_state("running"), win.err_lines()[-20:])
        if first:  # a relaunch finds the service already set up
            self.assertTrue(win.wait_setup(), win.err_lines()[-20:])
        return win

    def k8s(self, win, pred, limit=40):
        d = win.wait_dump(lambda d: "k8s" in d and pred(d["k8s"]), limit)
        self.assertIsNotNone(d, (win.dump().get("k8s"), win.err_lines()[-10:]))
        return d["k8s"]

    def test_pods_and_services_from_the_relay(self):
        for p in (pod("kube-system", "coredns"), pod("kube-system", "metrics-server"),
                  pod("default", "web"), pod("apps", "api"),
                  pod("apps", "worker", phase="Pending")):
            self.control("POST", "/objects/pods", p)
        for s in (service("default", "kubernetes", port=443),
                  service("kube-system", "kube-dns", port=53),
                  service("default", "web", "NodePort", 80, 30080)):
            self.control("POST", "/objects/services", s)
        # Real kubectl reads the fixture first, through the guest's kubeconfig.
        kubectl = shutil.which("kubectl")
        if kubectl:
            out = subprocess.run([kubectl, "--kubeconfig", self.cluster.kubeconfig, "get", "pods",
                                  "-A", "-o", "name"], capture_output=True, text=True, timeout=60)
            self.assertEqual(out.returncode, 0, out.stderr)
            self.assertIn("pod/coredns", out.stdout)

        self.rig.start_guest()
        win = self.launch("k8s-pods")
        self.addCleanup(win.close)
        k = self.k8s(win, lambda k: "default/web" in k["rows"])
        self.assertEqual(k["show"], "content")
        rows = [r for r in k["rows"] if r.startswith("#") or r.split("/")[1] in
                ("web", "api", "worker")]
        self.assertEqual(rows, ["#apps", "apps/api", "apps/worker", "#default", "default/web"])
        self.assertNotIn("#kube-system", k["rows"])
        running = int(k["subtitle"].split()[0])
        self.assertGreaterEqual(running, 4)  # the hidden system pods count too
        self.assertTrue(k["subtitle"].endswith(" running"), k)
        time.sleep(1)
        self.shot("pods.png")

        # A pod removed through the control port leaves the list with the relay's next update.
        self.control("DELETE", "/objects/pods/apps/worker")
        self.k8s(win, lambda k: "apps/worker" not in k["rows"])

        win.close()

        # The stored filter setting shows the system namespace, on the services tab too.
        win = self.launch("k8s-services", first=False)
        self.addCleanup(win.close)
        k = self.k8s(win, lambda k: "default/web" in k["rows"])
        self.assertNotIn("default/kubernetes", k["rows"])
        self.assertNotIn("#kube-system", k["rows"])
        time.sleep(1)
        self.shot("services.png")
        win.close()

        with open(self.prefs) as f:
            stored = json.load(f)
        stored["k8s_filterShowSystemNs"] = True
        stored["root_selectedTab"] = "k8s-pods"
        with open(self.prefs, "w") as f:
            json.dump(stored, f)
        win = LiveWindow(BUILD, self.rig, self.display, name="window-filter")
        self.addCleanup(win.close)
        self.assertIsNotNone(win.window_id())
        k = self.k8s(win, lambda k: "#kube-system" in k["rows"])
        self.assertIn("kube-system/coredns", k["rows"])
        time.sleep(1)
        self.shot("pods-system.png")

    def click(self, win, xy, mods=()):
        keys = ["keydown " + m for m in mods]
        cmd = ["xdotool", "mousemove", "--sync", str(xy[0]), str(xy[1])]
        for m in mods:
            cmd += ["keydown", m]
        cmd += ["click", "1"]
        for m in mods:
            cmd += ["keyup", m]
        del keys
        subprocess.run(cmd, env=win.env, check=True, timeout=30)
        time.sleep(0.3)

    def deletes(self):
        return [r["path"] for r in self.cluster.stats()["requests"] if r["method"] == "DELETE"]

    def test_deletes_of_a_selection_reach_the_api_server(self):
        for p in (pod("kube-system", "coredns"), pod("default", "a"), pod("default", "b"),
                  pod("default", "d")):
            self.control("POST", "/objects/pods", p)
        self.rig.start_guest()
        win = self.launch("k8s-pods")
        self.addCleanup(win.close)
        self.k8s(win, lambda k: all("default/" + n in k["rows"] for n in "abd"))
        # Pod c reaches the watching relay but the server does not keep it: its delete gets the
        # server's 404, as for a pod removed just before.
        self.control("POST", "/raw/pods", pod("default", "c"))
        k = self.k8s(win, lambda k: all("default/" + n in k["rows"] for n in "abcd"))
        subprocess.run(["xdotool", "windowactivate", "--sync", win.window_id()], env=win.env,
                       timeout=30)
        # Three rows selected by the pointer (a click, then two control-clicks).
        self.click(win, k["rowAt"]["default/a"])
        self.click(win, k["rowAt"]["default/b"], ("ctrl",))
        self.click(win, k["rowAt"]["default/c"], ("ctrl",))
        k = self.k8s(win, lambda k: sorted(k["selection"]) == ["default/a", "default/b",
                                                              "default/c"])
        before = len(self.deletes())
        self.click(win, k["trashAt"]["default/b"])
        self.assertTrue(wait_until(lambda: len(self.deletes()) - before >= 3, 20),
                        self.deletes())
        time.sleep(1)
        self.assertEqual(sorted(self.deletes()[before:]),
                         ["/api/v1/namespaces/default/pods/a",
                          "/api/v1/namespaces/default/pods/b",
                          "/api/v1/namespaces/default/pods/c"])
        d = win.wait_dump(lambda d: d.get("errorAlert"), 20)
        self.assertIsNotNone(d, "no alert for the pod the server did not have")
        texts = " ".join(str(d["errorAlert"].get(f) or "")
                         for f in ("title", "text", "informative"))
        self.assertIn("Can\u2019t delete pod", texts)
        self.shot("pods-delete-error.png")
        subprocess.run(["xdotool", "key", "Return"], env=win.env, check=True, timeout=30)
        self.assertTrue(win.wait_dump(lambda d: not d.get("errorAlert"), 20))
        # An unselected row deletes only itself.
        k = self.k8s(win, lambda k: "default/a" not in k["rows"] and "default/d" in k["rows"])
        before = len(self.deletes())
        self.click(win, k["trashAt"]["default/d"])
        self.assertTrue(wait_until(lambda: len(self.deletes()) > before, 20))
        time.sleep(1)
        self.assertEqual(self.deletes()[before:], ["/api/v1/namespaces/default/pods/d"])


if __name__ == "__main__":
    missing = [t for t in TOOLS if shutil.which(t) is None]
    if missing:
        print("SKIP: not installed: " + ", ".join(missing))
        sys.exit(SKIP)
    if in_sudo_group():
        print("SKIP: the rig's user is in the sudo group")
        sys.exit(SKIP)
    session_bus()
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    for b in ("app_ui_live_window", "k8s_fake_cluster"):
        if not os.path.exists(os.path.join(BUILD, "bin", b)):
            print("SKIP: %s not built" % b)
            sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1], verbosity=2)
