"""The main window on the rig's real service, for the tests that drive it in a real X display:
a Display (Xvfb with openbox) and a LiveWindow (app_ui_live_window with its commands on standard
input: dump, url, stop; its standard error collected in a file).

    display = Display()                   # stop() when done
    win = LiveWindow(build, rig, display) # launched on rig.bundle; close() when done
                                          # (exe=PATH: a copy of the program, run from there;
                                          # args: more of its options, e.g. "--open-web")
    d = win.dump()                        # the widgets as the user sees them (a dict)
    win.key("ctrl+n")                     # xdotool on the window
    display.shot(path)                    # ImageMagick import of the whole screen
"""

import json
import os
import queue
import select
import subprocess
import tempfile
import threading
import time

from rig import scaled, wait_until

TOOLS = ("Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "import")


def stop_process(p, limit=10):
    if p.poll() is None:
        p.terminate()
    try:
        p.wait(limit)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


class Display:
    def __init__(self, env, wm_args=()):
        # A free display number, as Xvfb itself picks and locks it (-displayfd): tests running
        # side by side never share a display.
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0",
                                      "1280x800x24", "-nolisten", "tcp"], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            # Written once the server is ready; an Xvfb that fails closes the pipe.
            ready, _, _ = select.select([f], [], [], 30)
            number = f.readline().strip() if ready else ""
        if not number.isdigit():
            stop_process(self.xvfb)
            raise RuntimeError("Xvfb did not start")
        self.name = ":" + number
        self.env = dict(env, DISPLAY=self.name)
        # Windows mapped before the window manager has taken the screen may stay unmapped. An
        # openbox that exits before it took the screen is started again (three tries), and the
        # error says what the last one printed.
        self.wm = None
        self._wm_log = tempfile.TemporaryFile()
        for _ in range(3):
            self._wm_log.seek(0)
            self._wm_log.truncate()
            self.wm = subprocess.Popen(["openbox"] + list(wm_args), env=self.env,
                                       stdout=subprocess.DEVNULL, stderr=self._wm_log)
            if wait_until(lambda: self.wm.poll() is not None or self._wm_ready(), 30, 0.1) and \
                    self.wm.poll() is None:
                return
            if self.wm.poll() is None:
                break  # running but not taking the screen: starting it again would not help
        self._wm_log.seek(0)
        said = self._wm_log.read().decode(errors="replace").strip()[-2000:]
        status = self.wm.poll()
        self.stop()
        raise RuntimeError(f"openbox did not take the screen (exit status {status}): {said}")

    def _wm_ready(self):
        try:
            out = subprocess.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], env=self.env,
                                 capture_output=True, text=True, timeout=10)
        except subprocess.TimeoutExpired:
            return False
        return "window id" in out.stdout

    def shot(self, path):
        subprocess.run(["import", "-window", "root", path], env=self.env, check=True, timeout=30)
        return os.path.getsize(path)

    def stop(self):
        stop_process(self.wm)
        stop_process(self.xvfb)
        self._wm_log.close()


class LiveWindow:
    def __init__(self, build, rig, display, extra_env=None, prefix=(), name="window", exe=None,
                 args=()):
        self.rig = rig
        self.display = display
        self.env = dict(rig.env, DISPLAY=display.name)
        if extra_env:
            self.env.update(extra_env)
        self.err_path = os.path.join(rig.root, name + ".err")
        self._err = open(self.err_path, "w")
        self._dumps = queue.Queue()
        self.proc = subprocess.Popen(
            list(prefix) + [exe or os.path.join(build, "bin", "app_ui_live_window"), "--bundle",
                            rig.bundle] + list(args),
            env=self.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self._err,
            text=True, bufsize=1)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            if line.startswith("dump: "):
                self._dumps.put(json.loads(line[len("dump: "):]))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def dump(self, limit=10):
        """The window's widgets now, as the program itself reports them."""
        while not self._dumps.empty():
            self._dumps.get_nowait()
        self.send("dump")
        return self._dumps.get(timeout=scaled(limit))

    def wait_dump(self, pred, limit=30):
        """The first dump for which pred holds, asking every 0.2 s for up to scaled(limit) s;
        None when none did."""
        end = time.monotonic() + scaled(limit)
        while time.monotonic() < end:
            if self.proc.poll() is not None:
                return None
            d = self.dump()
            if pred(d):
                return d
            time.sleep(0.2)
        return None

    def err_lines(self):
        with open(self.err_path, errors="replace") as f:
            return [line.rstrip("\n") for line in f]

    def states(self):
        return [line[len("state: "):].strip() for line in self.err_lines()
                if line.startswith("state: ")]

    def wait_state(self, state, limit=60):
        return wait_until(lambda: self.states() and self.states()[-1] == state, limit)

    def wait_setup(self, limit=60):
        """The host setup's answer, as a user would see it before acting."""
        return wait_until(lambda: "call: StartSetup ok" in self.err_lines(), limit)

    def window_id(self, limit=60):
        """The main window's X id once it is mapped (its alerts are other windows)."""
        def find():
            out = subprocess.run(["xdotool", "search", "--name", "^Tamsider$"], env=self.env,
                                 capture_output=True, text=True, timeout=10)
            for wid in out.stdout.split():
                info = subprocess.run(["xwininfo", "-id", wid], env=self.env,
                                      capture_output=True, text=True, timeout=10).stdout
                pid = subprocess.run(["xdotool", "getwindowpid", wid], env=self.env,
                                     capture_output=True, text=True, timeout=10).stdout.strip()
                if "Map State: IsViewable" in info and pid == str(self.proc.pid):
                    return wid
            return None
        return wait_until(find, limit, 0.2)

    def key(self, *keys):
        """Keys typed into the window (activated first), as a user types them."""
        wid = self.window_id(10)
        if wid is None:
            raise RuntimeError("no window to type into")
        subprocess.run(["xdotool", "windowactivate", "--sync", wid, "key", "--delay", "50"]
                       + list(keys), env=self.env, check=True, timeout=30)

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except (BrokenPipeError, OSError):
                pass
        stop_process(self.proc)
        self._reader.join(10)
        self.proc.stdout.close()
        self._err.close()
