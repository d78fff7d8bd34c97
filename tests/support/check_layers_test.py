#!/usr/bin/env python3
"""Each rule of scripts/check-layers flags an include planted against it, in
every spelling (from the root, relative, angle brackets), and lets the
allowed ones through."""

import os
import re
import shutil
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


# Where the layout copy comes from: the checkout's own sources.
LAYOUT_TOPS = ("sylvane", "ostreo", "tests", "bench", "plugins", "pellam", "app")
LAYOUT_EXT = (".h", ".hpp", ".cpp", ".cc", ".c", ".h.in", ".cpp.in")
INCLUDE_LINE = re.compile(r"^[ \t]*#[ \t]*include\b.*$", re.M)

# Planted into the real tree's layout: (file, include as written, rule it
# breaks; None when allowed). A file that exists keeps its own includes.
LAYOUT_CASES = [
    # A root-relative spelling is folded before the rules see it.
    ("sylvane/common/log/x.cpp", '"sylvane/common/../domain/syncengine/sync_engine.h"', "common-above"),
    ("sylvane/common/log/x.cpp", '"sylvane//infra/persistence/dto/models.h"', "common-above"),
    ("sylvane/common/log/x.cpp", '<sylvane/common/./log/../../app/cmd/x.h>', "common-above"),
    ("ostreo/turbo/x.cpp", '"ostreo/turbo/../r2/src/api/media_player_wrapper.h"', "turbo-player"),
    ("sylvane/common/log/x.cpp", '"sylvane/common/log/../log/encode.h"', None),
    # The build's values are a leaf.
    ("sylvane/appinfo/x.cpp", '"sylvane/common/log/encode.h"', "appinfo-leaf"),
    ("sylvane/appinfo/x.cpp", '"../common/log/encode.h"', "appinfo-leaf"),
    ("sylvane/appinfo/build_values.cpp.in", '"sylvane/common/log/encode.h"', "appinfo-leaf"),
    ("sylvane/infra/persistence/x.cpp", '"sylvane/appinfo/appinfo.h"', None),
    # The local RPC messages are the process shell's.
    ("sylvane/domain/syncengine/x.cpp", '"sylvane/proto/syncmapping.pb.h"', "proto-app"),
    ("sylvane/infra/persistence/x_test.cpp", '"../../proto/auth.pb.h"', "proto-app"),
    ("sylvane/app/grpcserver/x.cpp", '"sylvane/proto/syncmapping.pb.h"', None),
    # The channel layer knows nothing above it.
    ("plugins/embedding/texture_registry.h", '"ostreo/r2/src/api/velora_player.h"', "embedding-above"),
    ("plugins/embedding/x.cpp", '"../lumette/player_manager.h"', "embedding-above"),
    ("plugins/embedding/x.cpp", '<app/lib/core/clock.h>', "embedding-above"),
    ("plugins/embedding/x.cpp", '"pellam/runner.h"', "embedding-above"),
    # The plug-ins: over the channel layer, apart from each other, the
    # player only through its C interface.
    ("plugins/lumette/player_manager.cpp", '"app/lib/core/clock.h"', "plugins-above"),
    ("plugins/snelby/snelby_plugin.cpp", '"../../pellam/runner.h"', "plugins-above"),
    ("plugins/lumette/player_manager.cpp", '"plugins/snelby/snelby_plugin.h"', "plugins-each-other"),
    ("plugins/snelby/snelby_plugin.cpp", '"../lumette/player_manager.h"', "plugins-each-other"),
    ("plugins/lumette/player_manager.cpp", '"ostreo/r2/src/api/media_player_wrapper.h"', "plugins-player"),
    ("plugins/lumette/player_manager.cpp", '"ostreo/r2/src/api/velora_player.h"', None),
    ("plugins/lumette/player_manager.cpp", '"plugins/embedding/messenger.h"', None),
    # The app: over the channel layer only.
    ("app/lib/core/util.cpp", '"plugins/lumette/player_manager.h"', "app-over-embedding"),
    ("app/lib/core/util.cpp", '<plugins/snelby/snelby_plugin.h>', "app-over-embedding"),
    ("app/lib/core/util.cpp", '"../../../ostreo/r2/src/api/velora_player.h"', "app-over-embedding"),
    ("app/lib/core/util.cpp", '"plugins/embedding/messenger.h"', None),
    # The runner is the top; it sees the player's C interface only.
    ("app/lib/app_entry.cpp", '"pellam/runner.h"', "pellam-top"),
    ("app/lib/core/util.cpp", '"../../../pellam/runner.h"', "pellam-top"),
    ("app/lib/core/util.cpp", '"../../../pellam/not_built_yet.h"', "pellam-top"),
    ("plugins/embedding/x.cpp", '"../../ostreo/r2/src/api/not_built_yet.h"', "embedding-above"),
    ("plugins/lumette/player_manager.cpp", '"pellam/runner.h"', "pellam-top"),
    ("pellam/runner.cpp", '"ostreo/r2/src/api/media_player_wrapper.h"', "pellam-player"),
    ("pellam/runner.cpp", '"plugins/lumette/lumette_plugin.h"', None),
    ("ostreo/r2/src/api/c_bridge.cpp", '"app/lib/core/clock.h"', "player-app"),
    ("ostreo/r2/src/api/c_bridge.cpp", '"plugins/embedding/messenger.h"', "player-app"),
    # The halves, the player's side whole.
    ("sylvane/common/log/x.cpp", '"app/lib/core/clock.h"', "halves-sylvane"),
    ("sylvane/common/log/x_test.cpp", '"plugins/embedding/messenger.h"', "halves-sylvane"),
    ("app/lib/core/util.cpp", '"sylvane/common/log/encode.h"', "halves-app"),
    ("pellam/runner.cpp", '"sylvane/common/log/encode.h"', "halves-app"),
    # A test folder belongs to the half it includes.
    ("tests/engine/x_test.cpp", '"tests/player/player_test_support.h"', "tests-halves"),
    ("tests/engine/x_test.cpp", '"ostreo/r2/src/api/velora_player.h"', "tests-halves"),
    ("tests/app/x_test.cpp", '"../../sylvane/common/log/encode.h"', "tests-halves"),
    ("tests/player/x_test.cpp", '"tests/engine/engine_fixture.h"', "tests-halves"),
    ("sylvane/domain/syncengine/x_test.cpp", '"tests/player/player_test_support.h"', "tests-halves"),
    ("tests/engine/x_test.cpp", '"tests/support/peer_process.h"', None),
    ("tests/player/x_test.cpp", '"tests/support/net_peers.h"', None),
    ("tests/support/x.h", '"ostreo/r2/src/api/velora_player.h"', "tests-shared"),
    # Product code never includes test code or a double.
    ("ostreo/r2/src/api/c_bridge.cpp", '"ostreo/r2/src/api/testing/api_test_support.h"', "product-doubles"),
    ("ostreo/r2/src/api/c_bridge.cpp", '"testing/api_test_support.h"', "product-doubles"),
    ("ostreo/r2/src/api/c_bridge.cpp", '"ostreo/r2/src/api/fake_player.h"', "product-doubles"),
    ("ostreo/r2/src/api/c_bridge.cpp", '"ostreo/r2/src/api/mock_player.h"', "product-doubles"),
    ("sylvane/domain/syncengine/x.cpp", '"sylvane/domain/syncengine/stub_clock.h"', "product-doubles"),
    ("sylvane/domain/syncengine/x.cpp", '"sylvane/domain/testdoubles/vesk_test_util.h"', "product-doubles"),
    ("sylvane/domain/syncengine/x.cpp", '"fake_components_test_util.h"', "product-doubles"),
    ("app/lib/monitor/performance.cpp", '"app/lib/monitor/monitor_testkit.h"', "product-doubles"),
    ("ostreo/r2/src/api/c_bridge_test.cpp", '"ostreo/r2/src/api/testing/api_test_support.h"', None),
    ("app/lib/monitor/recorders_test.cpp", '"app/lib/monitor/monitor_testkit.h"', None),
]


class RealLayoutTest(unittest.TestCase):
    """The rules over a copy of this checkout's layout: every source file, with
    only its include lines, so each planted include meets the real folders."""

    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory()
        cls.root = cls._dir.name
        for top in LAYOUT_TOPS:
            for dirpath, dirnames, filenames in os.walk(os.path.join(ROOT, top)):
                dirnames[:] = [d for d in dirnames if d not in ("build", ".git")]
                for f in filenames:
                    if not f.endswith(LAYOUT_EXT):
                        continue
                    src = os.path.join(dirpath, f)
                    with open(src, encoding="utf-8", errors="replace") as text:
                        lines = INCLUDE_LINE.findall(text.read())
                    write(cls.root, os.path.relpath(src, ROOT), "".join(line + "\n" for line in lines))

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def plant(self, path, text):
        """Adds `text` to `path` in the copy until the test ends."""
        full = os.path.join(self.root, path)
        if os.path.exists(full):
            saved = full + ".saved"
            shutil.copyfile(full, saved)
            self.addCleanup(os.replace, saved, full)
            with open(full, "a") as f:
                f.write(text)
        else:
            self.addCleanup(os.remove, full)
            write(self.root, path, text)

    def test_the_copy_of_the_layout_passes(self):
        out = run(self.root)
        self.assertEqual(out.returncode, 0, out.stdout)

    def plant_cases(self, cases):
        """Plants each case's include; answers the "path:line:" each landed on."""
        lines, planted = {}, []
        for path, written, _ in cases:
            full = os.path.join(self.root, path)
            if path not in lines:
                existing = ""
                if os.path.exists(full):
                    with open(full) as f:
                        existing = f.read()
                lines[path] = existing.count("\n")
            lines[path] += 1
            planted.append(f"{path}:{lines[path]}:")
        by_path = {}
        for path, written, _ in cases:
            by_path.setdefault(path, []).append(f"#include {written}\n")
        for path, texts in by_path.items():
            self.plant(path, "".join(texts))
        return planted

    def test_each_rule_flags_its_violation_planted_into_the_real_layout(self):
        # All at once, so the whole layout is checked once; each include must
        # be refused under its own rule.
        cases = [c for c in LAYOUT_CASES if c[2] is not None]
        planted = self.plant_cases(cases)
        out = run(self.root)
        self.assertEqual(out.returncode, 1, out.stdout)
        blocks = out.stdout.split("check-layers [")
        for (path, written, rule), where in zip(cases, planted):
            with self.subTest(path=path, include=written):
                self.assertTrue(any(b.startswith(rule + "]") and where in b for b in blocks),
                                f"{where} {written} not refused as [{rule}]:\n{out.stdout}")

    def test_the_allowed_includes_pass_in_the_real_layout(self):
        planted = self.plant_cases([c for c in LAYOUT_CASES if c[2] is None])
        self.assertTrue(planted)
        out = run(self.root)
        self.assertEqual(out.returncode, 0, out.stdout)

    def test_an_absolute_path_into_the_checkout_is_judged_like_its_root_spelling(self):
        domain = os.path.join(os.path.realpath(self.root), "sylvane/domain/syncengine/sync_engine.h")
        self.plant("sylvane/common/log/x.cpp", f'#include "{domain}"\n')
        out = run(self.root)
        self.assertEqual(out.returncode, 1, out.stdout)
        self.assertIn("[common-above]: sylvane/common/ must not include sylvane/domain/syncengine/sync_engine.h",
                      out.stdout)

    def test_two_app_folders_that_include_each_other_are_named(self):
        # The monitor's recorders take the core's clock; the core reaching
        # back into the monitor makes a pair.
        self.plant("app/lib/core/util.cpp", '#include "app/lib/monitor/log.h"\n')
        out = run(self.root)
        self.assertEqual(out.returncode, 1, out.stdout)
        self.assertIn("[app-folder-circle]: app/lib/core and app/lib/monitor include each other", out.stdout)
        self.assertIn("app/lib/core/util.cpp:", out.stdout)
        self.assertIn("-> app/lib/core/clock.h", out.stdout)

    def test_a_loop_of_app_folders_without_a_pair_is_named_with_each_step(self):
        self.plant("app/lib/alpha/a.h", '#pragma once\n#include "app/lib/beta/b.h"\n')
        self.plant("app/lib/beta/b.h", '#pragma once\n#include "app/lib/gamma/c.h"\n')
        self.plant("app/lib/gamma/c.cpp", '#include "../alpha/a.h"\n')
        out = run(self.root)
        self.assertEqual(out.returncode, 1, out.stdout)
        self.assertIn("[app-folder-circle]: folders include in a loop: "
                      "app/lib/alpha -> app/lib/beta -> app/lib/gamma -> app/lib/alpha", out.stdout)
        self.assertIn("app/lib/gamma/c.cpp:1 -> app/lib/alpha/a.h", out.stdout)

    def test_app_folders_reached_from_test_code_or_the_page_pass(self):
        # Tests reach up freely; the loose page files sit on top of the folders.
        self.plant("app/lib/core/clock_test.cpp", '#include "app/lib/monitor/log.h"\n')
        self.plant("app/lib/monitor/x_test.cpp", '#include "app/lib/main_page.h"\n')
        out = run(self.root)
        self.assertEqual(out.returncode, 0, out.stdout)


if __name__ == "__main__":
    unittest.main()
