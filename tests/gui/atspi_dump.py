"""Prints the accessibility tree of the applications on the AT-SPI bus as one JSON document:
[{"name": app, "children": [{"name", "role", "description", "showing", "enabled", "checked",
"selected", "extents": [x, y, width, height] on the screen (absent without a component), "children": [...]}]}].
Depth and children per node are bounded, so that a large window does not flood the output.

    atspi_dump.py [MAX_DEPTH]
"""

import json
import sys

import pyatspi

MAX_CHILDREN = 200


def node(acc, depth):
    try:
        states = acc.getState()
        out = {"name": acc.name or "", "role": acc.getRoleName(),
               "description": acc.description or "",
               "showing": states.contains(pyatspi.STATE_SHOWING),
               "enabled": states.contains(pyatspi.STATE_ENABLED),
               "checked": states.contains(pyatspi.STATE_CHECKED),
               "selected": states.contains(pyatspi.STATE_SELECTED), "children": []}
    except Exception as e:  # a window that went away meanwhile
        return {"name": "", "role": "gone", "error": str(e), "children": []}
    try:
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        out["extents"] = [e.x, e.y, e.width, e.height]
    except Exception:  # no component, or gone meanwhile
        pass
    if depth > 0:
        for i in range(min(acc.childCount, MAX_CHILDREN)):
            child = acc.getChildAtIndex(i)
            if child is not None:
                out["children"].append(node(child, depth - 1))
    return out


def main():
    depth = int(sys.argv[1]) if len(sys.argv) > 1 else 6
    desktop = pyatspi.Registry.getDesktop(0)
    apps = []
    for i in range(desktop.childCount):
        app = desktop.getChildAtIndex(i)
        if app is not None:
            apps.append(node(app, depth))
    json.dump(apps, sys.stdout)


if __name__ == "__main__":
    main()
