#!/usr/bin/env python3
"""Fails when a unit includes a header that its layer or its module may not use.

Every `#include` is resolved as the compiler resolves it (a quoted name first
beside the including file, then from the source folder, the only include
folder; a bracketed name from the source folder alone) and then judged by the
path it resolves to. Names that resolve to nothing in the tree (system and
generated headers) are not looked at.

Layers, bottom up:
  bottom    core/msg, core/base             include only each other
  modules   the other folders of core/      the bottom and other modules
  features  features/ and its domains       modules and other features
  program   server/, tools/, bench/         anything below
Of the features, only features/core.cc and features/api.cc (the composition
root and its route table) and test code build a whole Core, so only they
include features/core.h; the programs above open a Core through it.
Production code never includes tests/.

Domains: the folders of features/ are its domains. They make one module, so
DOMAINS below lists which domain's production code may include which; the
table goes round in no circle, and every domain folder has its row. The files
at the top of features/ (the composition root and what every domain shares)
and test code are not judged by it.

Modules: a folder whose CMakeLists.txt calls sumbra_module (or builds a target
of its own) is a module; its files, and those of its SUBDIRS, belong to it. A
module includes a header of module M only when it links sumbra_M, directly or
through the PUBLIC_DEPS of what it links; its test files may also use its
TEST_DEPS. Between the modules of core/ and server/, ALLOWED below lists which
may include which; the format readers never reach the database or the network;
and neither the includes nor the declared dependencies go round in a circle.

Test code: *_test.cc, *_fuzz.cc, *_testutil.h, *_testutil.cc and everything
under tests/.

Usage: check-module-edges.py [source folder]
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')
TOPS = ("core", "features", "server", "tools", "bench", "tests")
BOTTOM = ("core/msg/", "core/base/")
CORE_H = "features/core.h"
WIRING = {"features/core.cc", "features/api.cc"}
SCRIPT = "scripts/check-module-edges.py"

# Which module of core/ or server/ may include which (besides itself), as the
# tree has them. A new module gets a row here before anything includes it.
ALLOWED = {
    "msg": {"base"},
    "base": {"msg"},
    "audioprint": {"msg", "base", "flac"},
    "cue": {"msg", "base"},
    "decode": {"msg", "base"},
    "decoders": {"msg", "base", "decode", "opus"},
    "dns": {"msg", "base"},
    "dvd": {"msg", "base"},
    "feeds": {"msg", "base", "xml"},
    "flac": {"msg", "base"},
    "hls": {"msg", "base", "dvd"},
    "http": {"msg", "base"},
    "httpclient": {"msg", "base"},
    "netif": {"msg", "base"},
    "opus": {"msg", "base", "decode"},
    "picture": {"msg", "base"},
    "probe": {"msg", "base"},
    "sqlite": {"msg", "base"},
    "subtitles": {"msg", "base"},
    "tags": {"msg", "base"},
    "upnp": {"msg", "base", "xml", "netif", "httpclient"},
    "xml": {"msg", "base"},
    "bonjour": {"msg", "base", "netif", "dns"},
    "cast": {"msg", "base", "netif", "dns"},
    "web": {"msg", "base", "http"},
    "server_cmd": {"msg", "base", "http", "httpclient", "sqlite", "web", "bonjour", "features"},
}

# Which domain of features/ may include which (besides itself), bottom up, as
# the tree has them. A new domain folder gets a row here, and an include of a
# domain not in its row is refused until the row says so.
DOMAINS = {
    "accounts": set(),
    "library": set(),
    "journal": set(),
    "scan": {"library"},
    "playback": {"library", "scan"},
    "artwork": {"library"},
    "organize": {"library", "journal", "scan", "artwork"},
    "autotag": {"library", "organize", "artwork"},
    "radio": {"accounts", "journal"},
    "remote": {"accounts", "library", "playback", "radio"},
    "podcast": {"accounts", "library", "remote"},
}

# Modules that read file formats, and what they never include, tests and
# fuzz targets included: a reader that reached the database or the network
# could not be run alone over a file.
FORMAT_READERS = {"tags", "decode", "decoders", "flac", "opus", "probe", "dvd", "cue",
                  "subtitles", "audioprint", "picture", "feeds"}
NETWORK_AND_DATABASE = {"sqlite", "http", "httpclient"}


def is_test(rel):
    name = os.path.basename(rel)
    return (rel.startswith("tests/") or name.endswith(("_test.cc", "_fuzz.cc")) or
            name.endswith(("_testutil.h", "_testutil.cc")))


def domain(rel):
    """The domain folder of features/ that holds `rel`, or None."""
    parts = rel.split("/")
    return parts[1] if len(parts) > 2 and parts[0] == "features" else None


def layer(rel):
    if rel.startswith(BOTTOM):
        return 0
    if rel.startswith("core/"):
        return 1
    if rel.startswith("features/"):
        return 2
    return 3


LAYER_NAMES = ["bottom (core/msg, core/base)", "modules (core/)", "features (features/)",
               "programs (server/, tools/, bench/)"]


# --- CMake ------------------------------------------------------------------

SUMBRA_MODULE_KEYS = {"NAME", "DEPS", "PUBLIC_DEPS", "PCH", "TEST_PCH", "TEST_DEPS",
                      "TEST_FIXTURES", "EXCLUDE", "FUZZ_CORPUS", "SUBDIRS"}


def calls(text, command):
    """The argument lists of every call of `command` in a CMakeLists.txt."""
    text = re.sub(r"#[^\n]*", "", text)
    out = []
    for m in re.finditer(r"\b%s\s*\(" % re.escape(command), text):
        depth, i = 1, m.end()
        while i < len(text) and depth:
            depth += {"(": 1, ")": -1}.get(text[i], 0)
            i += 1
        out.append(text[m.end():i - 1].split())
    return out


class Module:
    def __init__(self, name, folder):
        self.name = name
        self.folder = folder
        self.deps = set()  # target names linked
        self.public = set()  # target names passed on to whoever links this one
        self.test_deps = set()
        self.targets = set()


def read_modules(root):
    """Modules by name, the module of each folder, and the module of each target."""
    modules, by_folder, by_target = {}, {}, {}
    for top in TOPS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d != "node_modules" and not d.startswith("."))
            if "CMakeLists.txt" not in files:
                continue
            rel = os.path.relpath(folder, root).replace(os.sep, "/")
            with open(os.path.join(folder, "CMakeLists.txt"), encoding="utf-8") as f:
                text = f.read()
            mod = None
            for args in calls(text, "sumbra_module"):
                parts, key = {}, None
                for a in args:
                    if a in SUMBRA_MODULE_KEYS:
                        key = a
                        parts.setdefault(key, [])
                    elif key:
                        parts[key].append(a)
                mod = Module(parts["NAME"][0], rel)
                mod.targets.add("sumbra_" + mod.name)
                mod.deps |= set(parts.get("DEPS", []))
                mod.public |= set(parts.get("PUBLIC_DEPS", []))
                mod.test_deps |= set(parts.get("TEST_DEPS", []))
                for sub in parts.get("SUBDIRS", []):
                    by_folder[rel + "/" + sub] = mod
            libraries = {a[0] for a in calls(text, "add_library") if a}
            executables = {a[0] for a in calls(text, "add_executable") if a}
            if mod is None and not (libraries or executables):
                continue
            if mod is None:
                mod = Module(rel, rel)
            mod.targets |= libraries | executables
            for args in calls(text, "target_link_libraries"):
                scope = "PRIVATE"
                for a in args[1:]:
                    if a in ("PUBLIC", "PRIVATE", "INTERFACE"):
                        scope = a
                        continue
                    mod.deps.add(a)
                    if scope != "PRIVATE" and args[0] in libraries:
                        mod.public.add(a)
            modules[mod.name] = mod
            by_folder[rel] = mod
            for t in mod.targets:
                by_target[t] = mod
    return modules, by_folder, by_target


def owner(rel, by_folder):
    folder = os.path.dirname(rel)
    while folder:
        if folder in by_folder:
            return by_folder[folder]
        folder = os.path.dirname(folder)
    return None


def reach(names, by_target):
    """The modules reached by linking the targets `names`: them, and what
    they pass on through their public dependencies."""
    seen, todo = set(), [by_target[n] for n in names if n in by_target]
    while todo:
        m = todo.pop()
        if m.name in seen:
            continue
        seen.add(m.name)
        todo += [by_target[n] for n in m.public if n in by_target]
    return seen


def cycle_through(graph, start):
    """A path start -> ... -> start in `graph`, or None."""
    stack, seen = [(start, [start])], set()
    while stack:
        node, path = stack.pop()
        for nxt in sorted(graph.get(node, ())):
            if nxt == start:
                return path + [start]
            if nxt not in seen:
                seen.add(nxt)
                stack.append((nxt, path + [nxt]))
    return None


# --- Includes ---------------------------------------------------------------


def resolve(root, rel, kind, name):
    """The path, relative to root, that `#include` finds, or None outside the tree."""
    bases = [os.path.dirname(rel), ""] if kind == '"' else [""]
    for base in bases:
        path = os.path.normpath(os.path.join(root, base, name))
        inside = os.path.relpath(path, root).replace(os.sep, "/")
        if inside.startswith("../"):
            continue
        if os.path.isfile(path):
            return inside
    return None


def sources(root):
    for top in TOPS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d != "node_modules" and not d.startswith("."))
            for f in sorted(files):
                if f.endswith((".cc", ".h")):
                    yield os.path.relpath(os.path.join(folder, f), root).replace(os.sep, "/")


def refusal(rel, inc, own, other, allowed_of):
    """Why `rel` (module own) may not include `inc` (module other), or None."""
    test = is_test(rel)
    if rel.startswith("tests/"):
        return None
    if inc.startswith("tests/"):
        return None if test else "production code never includes tests/"
    if layer(inc) > layer(rel):
        return (f"layer {LAYER_NAMES[layer(rel)]} includes layer {LAYER_NAMES[layer(inc)]}:"
                " nothing points up")
    if inc == CORE_H and layer(rel) == 2 and rel not in WIRING and not test:
        return "a feature is given what it uses; only the composition root includes features/core.h"
    a, b = domain(rel), domain(inc)
    if a and b and a != b and not test and b not in DOMAINS.get(a, {b}):
        return f"domain {a} may not include domain {b} (DOMAINS in {SCRIPT})"
    if own is None or other is None or own is other:
        return None
    if own.name in FORMAT_READERS and other.name in NETWORK_AND_DATABASE:
        return f"format reader {own.name} reaches neither the database nor the network"
    if other.folder.startswith("tests/"):
        return None
    if own.name in ALLOWED and not test and other.name not in ALLOWED[own.name]:
        return f"module {own.name} may not include module {other.name} (ALLOWED in {SCRIPT})"
    allowed = allowed_of(own, rel)
    if other.name not in allowed:
        return (f"undeclared: module {own.name} does not link sumbra_{other.name}"
                f" (DEPS or PUBLIC_DEPS in {own.folder}/CMakeLists.txt"
                f"{', or TEST_DEPS for its tests' if test else ''})")
    return None


def domain_table_faults(table, folders):
    """What is wrong with a domain table for the domain folders `folders`: a
    folder without its row, a row naming no folder, and a circle."""
    faults = []
    for d in sorted(folders - set(table)):
        faults.append(f"features/{d}: domain {d} has no row in DOMAINS of {SCRIPT}")
    named = set(table).union(*table.values())
    for d in sorted(named - folders):
        faults.append(f"{SCRIPT}: DOMAINS names {d}, which is no domain folder of features/")
    reported = set()
    for d in sorted(table):
        path = cycle_through(table, d)
        if path and frozenset(path) not in reported:
            reported.add(frozenset(path))
            faults.append(f"{SCRIPT}: DOMAINS go round in a circle: {' -> '.join(path)}")
    return faults


def check(root):
    faults = []
    modules, by_folder, by_target = read_modules(root)
    testutil = by_folder.get("tests/support")

    for a, row in ALLOWED.items():
        for b in row & NETWORK_AND_DATABASE:
            if a in FORMAT_READERS:
                faults.append(f"{SCRIPT}: ALLOWED lets format reader {a} include {b}")
    for m in modules.values():
        if m.folder.startswith(("core/", "server/")) and m.name not in ALLOWED:
            faults.append(f"{m.folder}: module {m.name} has no row in ALLOWED of {SCRIPT}")
    faults += domain_table_faults(DOMAINS, {domain(rel) for rel in sources(root)} - {None})

    cache = {}

    def allowed_of(mod, rel):
        # A fuzz target links the module and its dependencies, not TEST_DEPS.
        kind = ("fuzz" if rel.endswith("_fuzz.cc") else "test" if is_test(rel) else "production")
        key = (mod.name, kind)
        if key not in cache:
            names = mod.deps | mod.public | mod.targets
            if kind == "test":
                names = names | mod.test_deps
            cache[key] = reach(names, by_target) | {mod.name}
            if kind != "production" and testutil:
                cache[key] |= reach(testutil.targets, by_target)
        return cache[key]

    # The modules' include graph (production code), with one place per edge.
    edges = {}
    for rel in sources(root):
        own = owner(rel, by_folder)
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as src:
            for n, line in enumerate(src, 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                inc = resolve(root, rel, m.group(1), m.group(2))
                if inc is None or not inc.startswith(tuple(t + "/" for t in TOPS)):
                    continue
                other = owner(inc, by_folder)
                why = refusal(rel, inc, own, other, allowed_of)
                shown = m.group(2) if m.group(2) == inc else f"{m.group(2)} ({inc})"
                if why:
                    faults.append(f"{rel}:{n}: includes {shown}: {why}")
                if (own and other and own is not other and not is_test(rel) and
                        not rel.startswith("tests/")):
                    edges.setdefault(own.name, {}).setdefault(other.name, f"{rel}:{n}")

    graph = {a: set(b) for a, b in edges.items()}
    reported = set()
    for a in sorted(graph):
        path = cycle_through(graph, a)
        if path and frozenset(path) not in reported:
            reported.add(frozenset(path))
            where = ", ".join(edges[x][y] for x, y in zip(path, path[1:]))
            faults.append(f"{edges[path[0]][path[1]]}: modules include each other in a circle: "
                          f"{' -> '.join(path)} ({where})")

    linked = {}
    for m in modules.values():
        linked[m.name] = {by_target[t].name for t in m.deps | m.public
                          if t in by_target and by_target[t] is not m}
    for a in sorted(linked):
        path = cycle_through(linked, a)
        if path and frozenset(path) not in reported:
            reported.add(frozenset(path))
            faults.append(f"{modules[a].folder}/CMakeLists.txt: modules link each other in a "
                          f"circle: {' -> '.join(path)}")
    return faults


def main():
    root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                           os.path.join(os.path.dirname(__file__), ".."))
    faults = check(root)
    for f in faults:
        print(f)
    if faults:
        print(f"{len(faults)} include(s) against the module layers and edges (see HACKING.md)")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
