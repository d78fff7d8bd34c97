#!/usr/bin/env python3
"""Each rule of scripts/check-layers flags an include planted against it, in
every spelling (from the root, relative, angle brackets), and lets the
allowed ones through."""

import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check-layers")

# Files every tree holds, so includes of them resolve.
TARGETS = [
    "sylvane/common/log/log.h",
    "sylvane/common/vesk/facade.h",
    "sylvane/sdk/kettu/json.h",
    "sylvane/metrics/m/metrics.h",
    "sylvane/domain/repo/repo.h",
    "sylvane/domain/syncengine/engine.h",
    "sylvane/infra/db/db.h",
    "sylvane/composition/root.h",
    "sylvane/app/config/config.h",
    "sylvane/appinfo/appinfo.h",
    "ostreo/turbo/loop.h",
    "ostreo/r2/src/player.h",
    "tests/support/fuzz_input.h",
]

# (file, include as written, rule it breaks; None when allowed)
CASES = [
    ("sylvane/common/log/x.cpp", '"sylvane/domain/repo/repo.h"', "common-above"),
    ("sylvane/common/log/x.cpp", '"../../app/config/config.h"', "common-above"),
    ("sylvane/common/log/x.cpp", '<sylvane/metrics/m/metrics.h>', "common-above"),
    ("sylvane/common/log/x.cpp", '"sylvane/sdk/kettu/json.h"', "common-sdk"),
    ("sylvane/common/datatransfer/vesk/up.cpp", '"sylvane/sdk/kettu/json.h"', "common-sdk"),
    ("sylvane/common/vesk/facade.cpp", '"sylvane/sdk/kettu/json.h"', None),
    ("sylvane/sdk/kettu/x.cpp", '"sylvane/domain/repo/repo.h"', "sdk-above"),
    ("sylvane/sdk/kettu/x.cpp", '"../../appinfo/appinfo.h"', "sdk-above"),
    ("sylvane/metrics/m/x.cpp", '"sylvane/domain/syncengine/engine.h"', "metrics-above"),
    ("sylvane/metrics/m/x.cpp", '"sylvane/common/log/log.h"', None),
    ("sylvane/domain/syncengine/x.cpp", '"sylvane/infra/db/db.h"', "domain-infra"),
    ("sylvane/domain/syncengine/x.cpp", '"sylvane/app/config/config.h"', "domain-infra"),
    ("sylvane/domain/syncengine/x.cpp", '"sylvane/metrics/m/metrics.h"', None),
    ("sylvane/domain/syncengine/x.cpp", '"sylvane/composition/root.h"', "domain-composition"),
    ("sylvane/domain/syncengine/x_test.cpp", '"sylvane/composition/root.h"', None),
    ("sylvane/infra/db/x.cpp", '"sylvane/domain/syncengine/engine.h"', "infra-domain"),
    ("sylvane/infra/db/x.cpp", '"sylvane/domain/repo/repo.h"', None),
    ("sylvane/infra/db/x.cpp", '"../../composition/root.h"', "infra-above"),
    ("sylvane/composition/x.cpp", '"sylvane/app/config/config.h"', "composition-app"),
    ("sylvane/composition/x.cpp", '"sylvane/infra/db/db.h"', None),
    ("ostreo/turbo/x.cpp", '"ostreo/r2/src/player.h"', "turbo-player"),
    ("ostreo/turbo/x.cpp", '<ostreo/r2/src/player.h>', "turbo-player"),
    ("sylvane/sdk/kettu/x_test.cpp", '"ostreo/turbo/loop.h"', "halves-sylvane"),
    ("ostreo/r2/src/x.cpp", '"sylvane/common/log/log.h"', "halves-ostreo"),
    ("ostreo/r2/src/x.cpp", '"tests/support/fuzz_input.h"', "product-tests"),
    ("ostreo/r2/src/x_test.cpp", '"tests/support/fuzz_input.h"', None),
]


def run(tree):
    return subprocess.run([sys.executable, CHECK, "--root", tree], capture_output=True, text=True)


def write(tree, path, text):
    full = os.path.join(tree, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


class CheckLayersTest(unittest.TestCase):
    def tree(self):
        d = tempfile.TemporaryDirectory()
        self.addCleanup(d.cleanup)
        for t in TARGETS:
            write(d.name, t, "#pragma once\n")
        return d.name

    def test_a_clean_tree_passes(self):
        out = run(self.tree())
        self.assertEqual(out.returncode, 0, out.stdout)

    def test_each_rule_flags_its_violation_in_every_spelling(self):
        for path, written, rule in CASES:
            with self.subTest(path=path, include=written):
                tree = self.tree()
                write(tree, path, f"#include {written}\n")
                out = run(tree)
                if rule is None:
                    self.assertEqual(out.returncode, 0, out.stdout)
                else:
                    self.assertEqual(out.returncode, 1, out.stdout)
                    self.assertIn(f"[{rule}]", out.stdout)
                    self.assertIn(f"{path}:1:", out.stdout)

    def test_a_header_circle_is_named(self):
        tree = self.tree()
        write(tree, "ostreo/r2/src/a.h", '#pragma once\n#include "b.h"\n')
        write(tree, "ostreo/r2/src/b.h", '#pragma once\n#include "ostreo/r2/src/a.h"\n')
        out = run(tree)
        self.assertEqual(out.returncode, 1, out.stdout)
        self.assertIn("[header-circle]", out.stdout)
        self.assertIn("ostreo/r2/src/a.h -> ostreo/r2/src/b.h -> ostreo/r2/src/a.h", out.stdout)

    def test_two_player_folders_that_include_each_other_are_named(self):
        tree = self.tree()
        write(tree, "ostreo/r2/src/low/a.h", '#pragma once\n#include "ostreo/r2/src/high/b.h"\n')
        write(tree, "ostreo/r2/src/high/b.cpp", '#include "ostreo/r2/src/low/a.h"\n')
        out = run(tree)
        self.assertEqual(out.returncode, 1, out.stdout)
        self.assertIn("[player-folder-circle]: ostreo/r2/src/high and ostreo/r2/src/low include each other", out.stdout)
        self.assertIn("ostreo/r2/src/low/a.h:2 -> ostreo/r2/src/high/b.h", out.stdout)

    def test_a_longer_loop_of_folders_is_named_with_each_step(self):
        # Three folders of two trees, no two of which include each other.
        tree = self.tree()
        write(tree, "ostreo/r2/src/api/v.h", '#pragma once\n#include "ostreo/d2/gl/p.h"\n')
        write(tree, "ostreo/d2/gl/p.h", '#pragma once\n#include "ostreo/d2/common/u.h"\n')
        write(tree, "ostreo/d2/common/u.cpp", '#include "ostreo/r2/src/api/v.h"\n')
        write(tree, "ostreo/d2/common/u.h", "#pragma once\n")
        out = run(tree)
        self.assertEqual(out.returncode, 1, out.stdout)
        self.assertIn(
            "[player-folder-circle]: folders include in a loop: "
            "ostreo/d2/common -> ostreo/r2/src/api -> ostreo/d2/gl -> ostreo/d2/common",
            out.stdout,
        )
        for step in ("ostreo/d2/common/u.cpp:1 -> ostreo/r2/src/api/v.h", "ostreo/r2/src/api/v.h:2 -> ostreo/d2/gl/p.h",
                     "ostreo/d2/gl/p.h:2 -> ostreo/d2/common/u.h"):
            self.assertIn(step, out.stdout)

    def test_player_folders_included_one_way_or_from_test_code_pass(self):
        tree = self.tree()
        write(tree, "ostreo/r2/src/high/b.h", "#pragma once\n")
        write(tree, "ostreo/r2/src/high/b.cpp", '#include "ostreo/r2/src/low/a.h"\n')
        write(tree, "ostreo/r2/src/low/a.h", "#pragma once\n")
        # Test code and test doubles may reach up: they are not product code.
        write(tree, "ostreo/r2/src/low/a_test.cpp", '#include "ostreo/r2/src/high/b.h"\n')
        write(tree, "ostreo/r2/src/low/testing/fake_b.h", '#pragma once\n#include "ostreo/r2/src/high/b.h"\n')
        out = run(tree)
        self.assertEqual(out.returncode, 0, out.stdout)


if __name__ == "__main__":
    unittest.main()
