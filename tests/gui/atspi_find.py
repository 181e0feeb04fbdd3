"""Prints, as one JSON list, the showing accessible objects of the applications on the AT-SPI
bus whose name is NAME (and whose role is ROLE, when given), each with its screen rectangle:
[{"name", "role", "x", "y", "w", "h"}]. The search is bounded in depth and breadth.

    atspi_find.py NAME [ROLE]
"""

import json
import sys

import pyatspi

MAX_DEPTH = 24
MAX_CHILDREN = 300


def walk(acc, depth, name, role, out):
    try:
        showing = acc.getState().contains(pyatspi.STATE_SHOWING)
        if showing and acc.name == name and (role is None or acc.getRoleName() == role):
            e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            out.append({"name": acc.name, "role": acc.getRoleName(), "x": e.x, "y": e.y,
                        "w": e.width, "h": e.height})
        if depth <= 0:
            return
        for i in range(min(acc.childCount, MAX_CHILDREN)):
            child = acc.getChildAtIndex(i)
            if child is not None:
                walk(child, depth - 1, name, role, out)
    except Exception:  # an object that went away meanwhile
        return


def main():
    name = sys.argv[1]
    role = sys.argv[2] if len(sys.argv) > 2 else None
    desktop = pyatspi.Registry.getDesktop(0)
    out = []
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None:
            walk(app, MAX_DEPTH, name, role, out)
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
