#!/usr/bin/env python3
"""Runs check-module-edges.py over a copy of the tree: the copy as it is
passes, and each edit of the table below makes it fail naming the include.

Usage: check_module_edges_test.py [source folder]
"""
import importlib.util
import os
import shutil
import sys
import tempfile
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(HERE, ".."))

spec = importlib.util.spec_from_file_location("check", os.path.join(HERE, "check-module-edges.py"))
check = importlib.util.module_from_spec(spec)
spec.loader.exec_module(check)

# (file, text added after its first include, or (old, new) replaced in it, what the
# report must name)
REFUSED = [
    ("core/tags/id3_v2.cc", "#include <features/library/library.h>",
     ["core/tags/id3_v2.cc", "features/library/library.h", "layer modules (core/) includes layer features"]),
    # Beside the including file first: features/core.h, not ./core.h.
    ("features/model.cc", '#include "core.h"',
     ["features/model.cc", "core.h (features/core.h)", "composition root"]),
    ("core/tags/id3_v2.cc", '#include "core/sqlite/sqlite.h"',
     ["core/tags/id3_v2.cc", "core/sqlite/sqlite.h", "format reader tags"]),
    ("core/tags/id3_v2.cc", '#include "../sqlite/sqlite.h"',
     ["core/tags/id3_v2.cc", "../sqlite/sqlite.h (core/sqlite/sqlite.h)", "format reader tags"]),
    ("core/decode/decode.cc", '#include "core/opus/opus.h"',
     ["core/decode/decode.cc", "core/opus/opus.h", "decode -> opus -> decode"]),
    ("features/library/library.cc", '#include "tests/support/testutil.h"',
     ["features/library/library.cc", "tests/support/testutil.h", "never includes tests/"]),
    ("server/bonjour/responder.cc", '#include "features/library/library.h"',
     ["server/bonjour/responder.cc", "features/library/library.h",
      "module bonjour may not include module features"]),
    ("core/tags/id3_v2.cc", '#include "../../features/library/library.h"',
     ["core/tags/id3_v2.cc", "(features/library/library.h)"]),
    ("core/http/server.cc", '#include "server/web/web.h"',
     ["core/http/server.cc", "server/web/web.h", "includes layer programs"]),
    ("core/base/json.cc", '#include "core/tags/tags.h"',
     ["core/base/json.cc", "core/tags/tags.h", "layer bottom"]),
    ("tools/sumbra-mkv/main.cc", '#include "core/tags/tags.h"',
     ["tools/sumbra-mkv/main.cc", "core/tags/tags.h", "undeclared", "sumbra_tags"]),
    # A fuzz target is not linked with the TEST_DEPS that the tests use.
    ("core/decode/ape_fuzz.cc", '#include "core/decoders/decoders.h"',
     ["core/decode/ape_fuzz.cc", "core/decoders/decoders.h", "undeclared", "sumbra_decoders"]),
    ("core/audioprint/CMakeLists.txt", ("DEPS sumbra_flac ", "DEPS "),
     ["core/audioprint/", "core/flac/", "undeclared", "sumbra_flac"]),
    ("core/decode/CMakeLists.txt", ("DEPS ZLIB::ZLIB", "DEPS sumbra_opus ZLIB::ZLIB"),
     ["core/decode/CMakeLists.txt", "link each other in a circle"]),
    # Domains of features/, one module: their table decides.
    ("features/scan/scan.cc", '#include "features/artwork/artwork.h"',
     ["features/scan/scan.cc", "features/artwork/artwork.h",
      "domain scan may not include domain artwork"]),
    ("features/library/metadata.cc", '#include "features/playback/subtitles.h"',
     ["features/library/metadata.cc", "domain library may not include domain playback"]),
    ("features/journal/journal.cc", '#include "features/organize/organize.h"',
     ["features/journal/journal.cc", "domain journal may not include domain organize"]),
    ("features/artwork/artwork.cc", '#include "../autotag/autotag.h"',
     ["features/artwork/artwork.cc", "../autotag/autotag.h (features/autotag/autotag.h)",
      "domain artwork may not include domain autotag"]),
]

# Edits that change nothing: a bracketed name is never looked up beside the
# including file, names outside the tree are not looked at, and the route
# table builds on the Core.
ACCEPTED = [
    ("core/tags/id3_v2.cc", "#include <../sqlite/sqlite.h>"),
    ("core/tags/id3_v2.cc", "#include <sqlite3.h>"),
    ("features/api.cc", '#include "core.h"'),
    ("features/library/library_test.cc", '#include "features/core.h"'),
    # An edge the domain table lists; tests and the top of features/ are not judged by it.
    ("features/organize/export.cc", '#include "features/artwork/images.h"'),
    ("features/scan/scan_test.cc", '#include "features/artwork/artwork.h"'),
    ("features/tasks.cc", '#include "features/organize/organize.h"'),
]

# Edits of the domain table (domain, its new row or None to drop it), and what
# the report must name.
TABLE_REFUSED = [
    ("library", {"organize"}, ["DOMAINS go round in a circle", "library -> organize"]),
    ("scan", {"library", "scan"}, ["DOMAINS go round in a circle: scan -> scan"]),
    ("radio", None, ["features/radio: domain radio has no row in DOMAINS"]),
    ("sound", set(), ["DOMAINS names sound, which is no domain folder"]),
    ("remote", {"accounts", "library", "playback", "radio", "sound"}, ["DOMAINS names sound"]),
]


def copy_tree(src, dst):
    def ignore(folder, names):
        return [n for n in names if not os.path.isdir(os.path.join(folder, n)) and
                not n.endswith((".cc", ".h")) and n != "CMakeLists.txt"]

    for top in check.TOPS:
        shutil.copytree(os.path.join(src, top), os.path.join(dst, top), ignore=ignore)
    shutil.copy(os.path.join(src, "CMakeLists.txt"), dst)


def edited(text, edit):
    if isinstance(edit, tuple):
        old, new = edit
        assert old in text, old
        return text.replace(old, new, 1)
    lines = text.splitlines(keepends=True)
    at = next(i for i, l in enumerate(lines) if check.INCLUDE.match(l)) + 1
    return "".join(lines[:at] + [edit + "\n"] + lines[at:])


class CheckModuleEdgesTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = cls.tmp.name
        copy_tree(SOURCE, cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def run_with(self, rel, edit):
        path = os.path.join(self.root, rel)
        with open(path, encoding="utf-8") as f:
            original = f.read()
        try:
            with open(path, "w", encoding="utf-8") as f:
                f.write(edited(original, edit))
            return "\n".join(check.check(self.root))
        finally:
            with open(path, "w", encoding="utf-8") as f:
                f.write(original)

    def test_tree_passes(self):
        self.assertEqual(check.check(self.root), [])

    def test_refused(self):
        for rel, edit, named in REFUSED:
            with self.subTest(rel=rel, edit=edit):
                report = self.run_with(rel, edit)
                for n in named:
                    self.assertIn(n, report)

    def test_domain_table_refused(self):
        for name, row, named in TABLE_REFUSED:
            with self.subTest(domain=name, row=row):
                table = {d: set(r) for d, r in check.DOMAINS.items() if d != name}
                if row is not None:
                    table[name] = row
                with mock.patch.object(check, "DOMAINS", table):
                    report = "\n".join(check.check(self.root))
                for n in named:
                    self.assertIn(n, report)

    def test_accepted(self):
        for rel, edit in ACCEPTED:
            with self.subTest(rel=rel, edit=edit):
                self.assertEqual(self.run_with(rel, edit), "")


if __name__ == "__main__":
    unittest.main()
