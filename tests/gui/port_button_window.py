"""The main window's Containers page on a running service (started by the caller) in a real X
display (Xvfb with openbox): the row of a container shows its port button, a screenshot is
taken once the window's own dump shows it, and a click on the button opens the container's
page in the desktop's browser (the recording default browser of private XDG folders). The caller checks the page itself.

    port_button_window.py BUILD_DIR BUNDLE CONTAINER_ID PORT SHOT_PATH WORK_DIR

HOME, TMPDIR and the session bus are the caller's (those of the service). Exit 77 (skip)
without the display's tools; on success, prints "opened URL" (the browser's one argument).
"""

import json
import os
import shutil
import subprocess
import sys
import time
import types

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from livewin import TOOLS, Display, LiveWindow  # noqa: E402
from rig import PrivateDesktop, wait_until, without_desktop_session  # noqa: E402


def fail(msg, win=None):
    print("FAIL: " + msg)
    if win is not None:
        print("\n".join(win.err_lines()[-20:]))
    sys.exit(1)


def main():
    build, bundle, cid, port, shot, work = sys.argv[1:7]
    missing = [t for t in TOOLS + ("xdg-open",) if shutil.which(t) is None]
    if missing:
        print("SKIP: %s not installed" % ", ".join(missing))
        sys.exit(77)
    home = os.environ["HOME"]
    # Private desktop folders whose default browser is the recorder, whatever the host has.
    desktop = PrivateDesktop(work, os.path.join(home, ".config"))
    browser_log = desktop.browser_log
    prefs = os.path.join(home, ".config", "dev.tamsider.app", "settings.json")
    os.makedirs(os.path.dirname(prefs), exist_ok=True)
    with open(prefs, "w") as f:
        # (The domain names tip, dismissed before, would cover the row's buttons.)
        json.dump({"root_selectedTab": "docker", "onboardingCompleted": True,
                   "tips_containerDomainsShow": False}, f)

    env = without_desktop_session({k: v for k, v in os.environ.items()
                                   if not k.startswith("TAMS_")})
    env.update(desktop.env)
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin"
    rig = types.SimpleNamespace(env=env, root=work, bundle=bundle)
    display = Display(env)
    win = None
    try:
        # Its web pages open for real: the desktop's browser, as the application opens them.
        win = LiveWindow(build, rig, display, name="port-window", args=("--open-web",))
        if win.window_id() is None:
            fail("no main window", win)
        if not win.wait_state("running", 120):
            fail("the window's view model did not reach running", win)

        def shown(d):
            p = d.get("docker")
            return (p is not None and p.get("state") == "content" and cid in p.get("rowAt", {})
                    and "port0" in p.get("buttons", {}).get(cid, {}))
        d = win.wait_dump(shown, 120)
        if d is None:
            fail("the Containers page shows no row with a port button for %s: %s"
                 % (cid, json.dumps(win.dump().get("docker"))[:2000]), win)
        p = d["docker"]
        rows = [r for r in p["rows"] if not r.startswith("#")]
        if p["names"].get(cid) != "web":
            fail("the row of %s is named %r" % (cid, p["names"].get(cid)), win)
        if "#Stopped" in p["rows"] and p["rows"].index(cid) > p["rows"].index("#Stopped"):
            fail("the running container is listed as stopped: %s" % p["rows"], win)
        if not p["subtitle"].endswith("running"):
            fail("the page's subtitle is %r" % p["subtitle"], win)
        if p.get("tip") or p.get("popover"):
            fail("something covers the rows: tip %s, popover %r" % (p.get("tip"), p.get("popover")),
                 win)
        time.sleep(1)
        if display.shot(shot) <= 1000:
            fail("empty screenshot", win)
        x, y = p["buttons"][cid]["port0"]
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y), "click", "1"],
                       env=win.env, check=True, timeout=30)
        if not wait_until(lambda: os.path.exists(browser_log), 30, 0.2):
            fail("the port button opened nothing in the browser (rows %s)" % rows, win)
        time.sleep(0.5)
        with open(browser_log) as f:
            opened = [line.strip() for line in f if line.strip()]
        want = "http://localhost:%s" % port
        if opened != [want]:
            fail("the browser was handed %r, not %r" % (opened, want), win)
        if "open url: " + want not in win.err_lines():
            fail("the window did not report opening %s" % want, win)
        print("opened " + opened[0])
    finally:
        if win is not None:
            win.close()
        display.stop()


if __name__ == "__main__":
    main()
