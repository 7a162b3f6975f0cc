#!/usr/bin/env python3
"""Fails when a unit includes a header that its layer may not use.

Layers, bottom up:
  bottom    core/msg, core/base             may include only the bottom layer
  modules   core/<folder>/ (tags, decode,   may include the bottom and other
            http, sqlite, ...)              modules, never a feature or the Core
  features  the units directly in core/     may include modules and other
                                            features, never features/core.h
  program   server/, tools/, bench/         anything

Only features/core.cc and features/api.cc (the composition root and its route table)
and the tests build a whole Core, so only they include features/core.h. Nothing
under core/ includes server/.

Usage: check-module-edges.py [source folder]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
BOTTOM = ("core/msg/", "core/base/")
WIRING = {"features/core.cc", "features/api.cc"}


def is_test(rel):
    name = os.path.basename(rel)
    return (name.endswith("_test.cc") or name.endswith("_testutil.h")
            or name.endswith("_fuzz.cc"))


def layer(rel):
    if rel.startswith(BOTTOM):
        return "bottom"
    if rel.startswith("core/"):
        return "module"
    if rel.startswith("features/"):
        return "feature"
    return "program"


def refusal(rel, inc):
    """Why `rel` may not include `inc`, or None."""
    if rel.startswith(("core/", "features/")) and inc.startswith("server/"):
        return "nothing under core/ or features/ includes server/"
    if not inc.startswith(("core/", "features/")):
        return None
    own, other = layer(rel), layer(inc)
    if own == "bottom" and other != "bottom":
        return "core/msg and core/base include only each other"
    if own == "module" and other == "feature":
        return "a format or protocol module includes no feature and not the Core"
    if own == "feature" and inc == "features/core.h":
        if rel not in WIRING and not is_test(rel):
            return "a feature is given what it uses; it never includes features/core.h"
    return None


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    faults = []
    for top in ("core", "features", "server", "tools", "bench"):
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if d != "node_modules" and not d.startswith(".")]
            for f in sorted(files):
                if not f.endswith((".cc", ".h")):
                    continue
                path = os.path.join(folder, f)
                rel = os.path.relpath(path, root).replace(os.sep, "/")
                with open(path, encoding="utf-8", errors="replace") as src:
                    for n, line in enumerate(src, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        why = refusal(rel, m.group(1))
                        if why:
                            faults.append(f"{rel}:{n}: includes {m.group(1)}: {why}")
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) against the module layers (see HACKING.md)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
