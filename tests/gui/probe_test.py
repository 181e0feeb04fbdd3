"""The view model run headless (app_state_probe) against the rig's real test service: its
states, how each end of the service shows, the bodies its actions send, a configuration change
reaching vmconfig.json, and a container stop reaching the rig's real engine.

    probe_test.py BUILD_DIR SOURCE_DIR
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rig import FakeCluster, Rig, SKIP, in_sudo_group, session_bus, wait_until  # noqa: E402

BUILD = SOURCE = None
CHECK_LOGS = "Check logs for more details."


def is_state(s):
    return lambda j: j.get("state") == s


def shown_error(j):
    return j.get("error") is not None and "error" in j and "done" not in j


class ProbeTest(unittest.TestCase):
    maxDiff = None

    def make_rig(self, **kw):
        rig = Rig(BUILD, SOURCE, **kw)
        self.addCleanup(rig.close)
        rig.start_guest()
        return rig

    def start_running(self, rig):
        p = rig.start_probe()
        p.send("start")
        self.assertIsNotNone(p.wait(is_state("running"), 60), p.lines[-30:])
        self.assertIn(p.key("state"), (["stopped", "spawning", "starting", "running"],
                                       ["stopped", "spawning", "running"]))
        # The host setup's answer, before the test acts as a user would.
        self.assertIsNotNone(p.wait(lambda j: j.get("call") == "StartSetup", 60), p.lines[-30:])
        return p

    def service_pid(self, p):
        pids = [int(j["log"].split()[-1]) for j in p.lines
                if (j.get("log") or "").startswith("Watching pid ")]
        self.assertTrue(pids, p.lines[-30:])
        return pids[-1]

    def errors(self, p):
        return [j["error"] for j in p.lines if shown_error(j)]

    def test_states_and_clean_stop_show_nothing(self):
        # The guest comes up after the service has started, as a booting guest does: the
        # service's pid is known before the first machine list. (With the guest up first, the
        # list may come before spawn-daemon's answer, and the state then moves from spawning
        # to running at once.)
        rig = Rig(BUILD, SOURCE)
        self.addCleanup(rig.close)
        p = rig.start_probe()
        p.send("start")
        self.assertIsNotNone(p.wait(is_state("starting"), 60), p.lines[-30:])
        self.assertIsNone(p.wait(is_state("running"), 1))
        rig.start_guest()
        self.assertIsNotNone(p.wait(is_state("running"), 60), p.lines[-30:])
        self.assertIsNotNone(p.wait(lambda j: j.get("call") == "StartSetup", 60), p.lines[-30:])
        self.assertEqual(p.key("state"), ["stopped", "spawning", "starting", "running"])
        m = p.wait(lambda j: j.get("machines"), 10)
        self.assertIn("01GQQVF6C60000000000DOCKER", [r["id"] for r in m["machines"]])
        pid = self.service_pid(p)
        mark = p.mark()
        p.send("stop")
        self.assertTrue(p.done("stop", mark)["ok"])
        self.assertIsNotNone(p.wait(is_state("stopped"), 30, mark), p.lines[-30:])
        self.assertTrue(wait_until(lambda: not rig.alive(pid), 20))
        self.assertIsNotNone(p.wait(lambda j: j.get("log") == "Daemon exited: status 0", 10))
        p.wait(shown_error, 2, mark)
        self.assertEqual(self.errors(p), [], p.lines)

    def test_kill9_shows_the_signal_and_the_log(self):
        rig = self.make_rig()
        p = self.start_running(rig)
        pid = self.service_pid(p)
        mark = p.mark()
        os.kill(pid, signal.SIGKILL)
        e = p.wait(shown_error, 30, mark)
        self.assertIsNotNone(e, p.lines[-30:])
        e = e["error"]
        self.assertEqual(e["case"], "voduExit")
        self.assertEqual(e["title"], "Stopped unexpectedly: killed (SIGKILL)")
        self.assertTrue(e["suggestion"].endswith(CHECK_LOGS), e["suggestion"])
        # The detail is vodu.log's own text (its last line, as the service wrote it).
        last = [line for line in rig.log_text().splitlines() if line.strip()][-1]
        self.assertIn(last.strip()[-60:], e["suggestion"])
        self.assertEqual(p.key("state")[-1], "stopped")
        # A second error while this one is shown is only logged.
        mark = p.mark()
        p.send("k8s-pod-delete default web")
        self.assertIsNotNone(p.done("k8s-pod-delete", mark), p.lines[-10:])
        self.assertTrue(any((j.get("log") or "").startswith("Error: VmError.k8sResourceActionError")
                            for j in p.lines[mark:]), p.lines[mark:])
        self.assertEqual(self.errors(p), [e])

    def test_stop_reason_kernel_panic(self):
        reason_dir = tempfile.mkdtemp(prefix="tgui-reason-", dir="/tmp")
        self.addCleanup(shutil.rmtree, reason_dir, True)
        reason = os.path.join(reason_dir, "reason")
        rig = self.make_rig(extra_env={"TAMS_TEST_STOP_REASON_FILE": reason})
        p = self.start_running(rig)
        mark = p.mark()
        with open(reason + ".tmp", "w") as f:
            f.write("5\n")
        os.rename(reason + ".tmp", reason)
        e = p.wait(shown_error, 30, mark)
        self.assertIsNotNone(e, p.lines[-30:])
        self.assertEqual(e["error"]["title"], "Stopped unexpectedly: kernel panic")
        self.assertTrue(e["error"]["suggestion"].endswith(CHECK_LOGS))

    def test_service_of_the_command_line_tool_stops_quietly(self):
        rig = self.make_rig()
        p = rig.start_probe()
        out = rig.tamsctl("start")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        # Its start event makes the view model start (spawn-daemon finds it) and watch it.
        self.assertIsNotNone(p.wait(is_state("running"), 60), p.lines[-30:])
        self.assertIsNotNone(p.wait(lambda j: j.get("call") == "StartSetup", 60), p.lines[-30:])
        pid = self.service_pid(p)
        rig.pids.append(pid)
        mark = p.mark()
        out = rig.tamsctl("stop")
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIsNotNone(p.wait(is_state("stopped"), 30, mark), p.lines[-30:])
        self.assertIsNotNone(
            p.wait(lambda j: j.get("log") == "Daemon exited: status 0", 10, mark), p.lines[-20:])
        p.wait(shown_error, 2, mark)
        self.assertEqual(self.errors(p), [], p.lines)

    def test_hung_stop_is_cant_stop(self):
        rig = self.make_rig(extra_env={"TAMS_TEST_HANG_NETWORK_CLOSE": "1"})
        p = self.start_running(rig)
        mark = p.mark()
        p.send("stop")
        e = p.wait(shown_error, 120, mark)
        self.assertIsNotNone(e, p.lines[-30:])
        self.assertEqual(e["error"]["case"], "stopError", e)
        self.assertEqual(e["error"]["title"], "Can’t stop")
        self.assertNotIn("failed to start", json.dumps(e, ensure_ascii=False))
        self.assertEqual(p.key("state")[-1], "stopped")

    def test_bodies_and_config(self):
        rig = self.make_rig()
        p = self.start_running(rig)
        # A machine created, then renamed: the bodies as the machine manager got them.
        mark = p.mark()
        p.send("create box debian bookworm amd64")
        d = p.done("create", mark, 120)
        self.assertTrue(d["ok"], d)
        m = p.wait(lambda j: any(r["name"] == "box" for r in j.get("machines") or []), 30, mark)
        self.assertIsNotNone(m, p.lines[-20:])
        box = [r for r in m["machines"] if r["name"] == "box"][0]
        mark = p.mark()
        p.send("rename %s box2" % box["id"])
        self.assertTrue(p.done("rename", mark)["ok"])
        mark = p.mark()
        p.send("config-bool dockerSetContext false")
        self.assertIsNotNone(
            p.wait(lambda j: (j.get("config") or {}).get("dockerSetContext") is False, 20, mark))

        raw = rig.recorded_bodies()
        report = [b for b in raw if "InternalGuiReportStarted" in b]
        self.assertTrue(report, raw)
        for b in report:  # parameterless: no params member at all
            self.assertEqual(sorted(json.loads(b)), ["id", "jsonrpc", "method"], b)
        bodies = [json.loads(b) for b in raw]
        by_method = {}
        for b in bodies:
            by_method.setdefault(b["method"], []).append(b)
        started = by_method["InternalGuiReportStarted"]
        self.assertTrue(all("params" not in b for b in started), started)
        create = by_method["Create"][-1]["params"]
        self.assertEqual(create, {"name": "box", "image": {
            "distro": "debian", "version": "bookworm", "arch": "amd64", "variant": ""}})
        rename = by_method["ContainerRename"][-1]["params"]
        self.assertEqual(rename["new_name"], "box2")
        self.assertEqual(rename["container"]["id"], box["id"])
        self.assertEqual(sorted(rename["container"]),
                         ["builtin", "config", "id", "image", "name", "state"])
        self.assertEqual(rename["container"]["name"], "box")
        # The whole record as the machine manager last listed it, not a part of it.
        listed = [r for d in rig.ui_event_lines()
                  for r in ((d.get("rada") or {}).get("currentMachines") or [])
                  if r.get("id") == box["id"] and r.get("name") == "box"]
        self.assertTrue(listed)
        self.assertIn(rename["container"], listed)

        cfg_path = os.path.join(rig.home, ".tamsider", "vmconfig.json")

        def saved():
            try:
                with open(cfg_path) as f:
                    return json.load(f).get("docker.set_context") is False
            except (OSError, ValueError):
                return False
        self.assertTrue(wait_until(saved, 20), os.listdir(os.path.dirname(cfg_path)))

    def test_container_stop_reaches_the_engine(self):
        rig = Rig(BUILD, SOURCE)
        self.addCleanup(rig.close)
        if not rig.start_engine():
            self.skipTest(rig.skip_reason)
        rig.start_guest()
        docker = [os.path.join(rig.bundle, "xbin", "docker"), "-H", "unix://" + rig.engine_socket]

        def run(*args):
            out = subprocess.run(docker + list(args), env=rig.env, capture_output=True,
                                 text=True, timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr)
            return out.stdout.strip()
        run("import", rig.busybox_tar, "tams-test/bb:1")
        cid = run("run", "-d", "tams-test/bb:1", "/bin/sleep", "600")
        self.assertEqual(run("inspect", "-f", "{{.State.Running}}", cid), "true")
        p = self.start_running(rig)
        for _ in range(2):  # the second stop is the engine's 304, a success
            mark = p.mark()
            p.send("docker DockerContainerStop " + cid)
            d = p.done("docker", mark, 120)
            self.assertTrue(d["ok"], d)
            self.assertEqual(run("inspect", "-f", "{{.State.Running}}", cid), "false")
        mark = p.mark()
        p.send("docker DockerContainerStop 0000notacontainer")
        d = p.done("docker", mark, 60)
        self.assertFalse(d["ok"], d)

    def test_compose_delete_runs_down_then_rm(self):
        rig = Rig(BUILD, SOURCE)
        self.addCleanup(rig.close)
        if not rig.start_engine():
            self.skipTest(rig.skip_reason)
        rig.start_guest()
        docker = [os.path.join(rig.bundle, "xbin", "docker"), "-H", "unix://" + rig.engine_socket]

        def run(*args):
            out = subprocess.run(docker + list(args), env=rig.env, capture_output=True,
                                 text=True, timeout=120)
            self.assertEqual(out.returncode, 0, out.stderr)
            return out.stdout.strip()
        project_dir = os.path.join(rig.root, "proj")
        os.makedirs(project_dir)
        files = "%s/a.yml,%s/b.yml" % (project_dir, project_dir)
        run("import", rig.busybox_tar, "tams-test/bb:1")
        run("create", "--label", "com.docker.compose.project=shop",
            "--label", "com.docker.compose.project.config_files=" + files,
            "--label", "com.docker.compose.project.working_dir=" + project_dir,
            "tams-test/bb:1", "/bin/true")
        p = self.start_running(rig)
        # The engine's own list, posted as the guest's Docker reporter posts it.
        c = __import__("rig").UnixHTTPConnection(rig.engine_socket)
        c.request("GET", "/containers/json?all=1")
        listed = json.loads(c.getresponse().read())
        c.close()
        mark = p.mark()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(os.path.join(rig.guest_dir, "hcontrol-ui.sock"))
        s.sendall(json.dumps({"docker": {"currentContainers": listed}}).encode() + b"\n")
        s.close()
        self.assertIsNotNone(p.wait(lambda j: j.get("dockerContainers"), 20, mark),
                             p.lines[-10:])

        mark = p.mark()
        p.send("compose-delete shop")
        self.assertIsNotNone(p.done("compose-delete", mark, 120), p.lines[-10:])
        with open(rig.xbin_log) as f:
            runs = [json.loads(line) for line in f if line.strip()]
        # (The test's own docker commands ask the plugin for its metadata: not ours.)
        compose = [r for r in runs if r["tool"] == "docker-compose"
                   and r["args"] != ["docker-cli-plugin-metadata"]]
        host = "unix://" + os.path.join(rig.run_dir, "docker.sock")
        self.assertEqual(compose, [
            {"tool": "docker-compose", "DOCKER_HOST": host,
             "args": ["-p", "shop", "-f", project_dir + "/a.yml", "-f", project_dir + "/b.yml",
                      "--project-directory", project_dir, "down", "--remove-orphans"]},
            {"tool": "docker-compose", "DOCKER_HOST": host,
             "args": ["-p", "shop", "rm", "-f", "--stop"]}])
        self.assertEqual(self.errors(p), [])

    def test_kubernetes_lists_and_deletes_reach_the_api_server(self):
        cluster = FakeCluster(BUILD)
        self.addCleanup(cluster.close)
        if not cluster.ok:
            self.skipTest(cluster.skip_reason)
        rig = self.make_rig(kubeconfig=cluster.kubeconfig)
        p = self.start_running(rig)

        def pods(want):
            return lambda j: "k8sPods" in j and want(
                [(x["namespace"], x["name"]) for x in j["k8sPods"]])
        self.assertIsNotNone(p.wait(pods(lambda l: ("default", "web-1") in l), 30),
                             p.lines[-20:])
        with open(os.path.join(rig.home, ".kube", "config")) as f:
            kube = f.read()
        self.assertRegex(kube, r"(?m)^current-context: \"?tamsider\"?$")
        self.assertRegex(kube, r"(?m)^\s*name: \"?tamsider\"?$")

        mark = p.mark()
        p.send("k8s-pod-delete default web-1")
        self.assertIsNotNone(p.done("k8s-pod-delete", mark), p.lines[-10:])
        call = p.wait(lambda j: j.get("call") == "K8sPodDelete", 10, mark)
        self.assertTrue(call["ok"], call)
        reqs = [(r["method"], r["path"]) for r in cluster.stats()["requests"]]
        self.assertIn(("DELETE", "/api/v1/namespaces/default/pods/web-1"), reqs)
        self.assertIsNotNone(p.wait(pods(lambda l: ("default", "web-1") not in l), 30, mark),
                             p.lines[-10:])
        self.assertEqual(self.errors(p), [])

        # The server's own answer for a service it does not have reaches the error funnel.
        mark = p.mark()
        p.send("k8s-service-delete default nosuch")
        self.assertIsNotNone(p.done("k8s-service-delete", mark))
        call = p.wait(lambda j: j.get("call") == "K8sServiceDelete", 10, mark)
        self.assertFalse(call["ok"], call)
        self.assertIn("not found", call["failure"])
        self.assertIn(("DELETE", "/api/v1/namespaces/default/services/nosuch"),
                      [(r["method"], r["path"]) for r in cluster.stats()["requests"]])
        e = p.wait(shown_error, 10, mark)
        self.assertEqual(e["error"]["case"], "k8sResourceActionError", e)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    BUILD, SOURCE = sys.argv[1], sys.argv[2]
    session_bus()
    if in_sudo_group():
        print("SKIP: the rig's user is in the sudo group")
        sys.exit(SKIP)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
