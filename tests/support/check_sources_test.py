#!/usr/bin/env python3
"""scripts/check-sources fails a source that compiles only inside its batch
or behind the shared precompiled header, whether or not its first include is
one that several sources share and the check precompiles for them."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CHECK = os.path.join(ROOT, "scripts", "check-sources")
COMPILER = shutil.which("c++") or shutil.which("g++")

# The shared header every fixture source opens with: it brings <string> and
# nothing else.
SHARED = "#pragma once\n#include <string>\ninline std::string Name() { return \"n\"; }\n"
# Before every source of the fixture's batch, as the build's shared
# precompiled header is.
FORCED = "#pragma once\n#include <vector>\n#include <map>\n"


def write(tree, path, text):
    full = os.path.join(tree, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)


class CheckSourcesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.tree = self.tmp.name
        with open(CHECK) as f:
            write(self.tree, "scripts/check-sources", f.read())
        write(self.tree, "lib/shared.h", SHARED)
        write(self.tree, "build/forced.h", FORCED)
        # The compiler, through a wrapper that notes each command.
        self.log = os.path.join(self.tree, "compiles.log")
        write(self.tree, "cc", f'#!/bin/sh\necho "$*" >> {self.log}\nexec {COMPILER} "$@"\n')
        os.chmod(os.path.join(self.tree, "cc"), 0o755)
        self.sources = []

    def tearDown(self):
        self.tmp.cleanup()

    def add(self, path, text):
        write(self.tree, path, text)
        self.sources.append(path)

    def run_check(self, *extra):
        build = os.path.join(self.tree, "build")
        # The shared header is given the way the build gives it, to be
        # dropped by the check.
        pch = os.path.join(build, "CMakeFiles", "t.dir", "cmake_pch.hxx")
        write(build, pch, '#include "forced.h"\n')
        entries = [{
            "directory": build,
            "file": os.path.join(self.tree, s),
            "command": f"{self.tree}/cc -std=c++20 -Wall -Werror -I{self.tree} -include {pch} "
                       f"-o {s}.o -c {os.path.join(self.tree, s)}",
        } for s in self.sources]
        with open(os.path.join(build, "compile_commands.json"), "w") as f:
            json.dump(entries, f)
        env = dict(os.environ, XDG_CACHE_HOME=os.path.join(self.tree, "cache"))
        run = subprocess.run([sys.executable, os.path.join(self.tree, "scripts", "check-sources"), "-j", "2",
                              "--build", build, *extra], capture_output=True, text=True, env=env)
        self.assertFalse(os.path.exists(os.path.join(build, "check-sources-pch")), "precompiled headers left behind")
        return run

    def compiles(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def failing(self, run):
        return sorted(line[3:].split(" does not")[0] for line in run.stderr.splitlines() if line.startswith("== "))

    def test_sources_sharing_a_first_include_are_judged_as_alone(self):
        # Enough sources behind one first include that it is precompiled;
        # the precompiled header brings <string> only, as the header does.
        for i in range(6):
            self.add(f"lib/ok{i}.cpp", f'// source {i}\n#include "lib/shared.h"\nstd::string F{i}() {{ return Name(); }}\n')
        self.add("lib/needs_vector.cpp",
                 '#include "lib/shared.h"\nstd::vector<int> V() { return {1}; }\n')
        self.add("lib/needs_map.cpp",
                 '/* block\n   comment */\n#include "lib/shared.h"  // first\nstd::map<int, int> M() { return {}; }\n')
        self.add("lib/alone_ok.cpp", "#include <vector>\nstd::vector<int> W() { return {}; }\n")
        self.add("lib/alone_bad.cpp", "#include <string>\nstd::map<int, int> X() { return {}; }\n")
        run = self.run_check()
        self.assertEqual(run.returncode, 1, run.stdout + run.stderr)
        self.assertEqual(self.failing(run), ["lib/alone_bad.cpp", "lib/needs_map.cpp", "lib/needs_vector.cpp"])
        self.assertIn("7 of 10 sources compile on their own", run.stdout)
        # lib/shared.h was parsed once for its eight sources, and read from
        # there by each of them.
        built = [c for c in self.compiles() if "c++-header" in c]
        self.assertEqual(len(built), 1, built)
        checks = [c for c in self.compiles() if "-fsyntax-only" in c and "c++-header" not in c]
        self.assertEqual(len(checks), 10)
        with_pch = sorted(os.path.relpath(c.split()[-1], self.tree) for c in checks if "-include" in c.split())
        self.assertEqual(with_pch, sorted(s for s in self.sources if not s.startswith("lib/alone")))

    def test_a_shared_first_include_that_does_not_compile_fails_each_source(self):
        write(self.tree, "lib/broken.h", "#pragma once\nstd::string Broken();\n")
        for i in range(5):
            self.add(f"lib/b{i}.cpp", f'#include "lib/broken.h"\n#include <string>\nint B{i}() {{ return 1; }}\n')
        self.add("lib/fine.cpp", '#include "lib/shared.h"\nint Fine() { return 1; }\n')
        run = self.run_check()
        self.assertEqual(run.returncode, 1)
        self.assertEqual(self.failing(run), [f"lib/b{i}.cpp" for i in range(5)])
        self.assertEqual(run.stderr.count("broken.h:2:6: error:"), 5, run.stderr)

    def test_the_first_include_is_taken_from_beside_the_source_first(self):
        # "shared.h" beside these sources is not the one at the root, which
        # brings <string>: each must see its neighbour, which does not.
        write(self.tree, "shared.h", "#pragma once\n#include <string>\ninline int Other() { return 3; }\n")
        write(self.tree, "other/shared.h", "#pragma once\ninline int Other() { return 2; }\n")
        for i in range(5):
            self.add(f"other/o{i}.cpp", f'#include "shared.h"\nint O{i}() {{ return Other(); }}\n')
        self.add("other/uses_string.cpp", '#include "shared.h"\nstd::string S() { return ""; }\n')
        run = self.run_check()
        self.assertEqual(self.failing(run), ["other/uses_string.cpp"])

    def test_a_first_include_without_a_guard_is_read_once(self):
        write(self.tree, "lib/plain.h", "inline int Plain() { return 1; }\n")
        for i in range(5):
            self.add(f"lib/p{i}.cpp", f'#include "lib/plain.h"\nint P{i}() {{ return Plain(); }}\n')
        run = self.run_check()
        self.assertEqual(run.returncode, 0, run.stderr)

    def test_a_pass_is_remembered_and_a_failure_is_not(self):
        for i in range(4):
            self.add(f"lib/ok{i}.cpp", f'#include "lib/shared.h"\nint F{i}() {{ return 1; }}\n')
        self.add("lib/bad.cpp", '#include "lib/shared.h"\nstd::vector<int> V() { return {}; }\n')
        first = self.run_check()
        self.assertEqual(self.failing(first), ["lib/bad.cpp"])
        marks = sum(len(files) for _, _, files in os.walk(os.path.join(self.tree, "cache")))
        self.assertEqual(marks, 4)
        again = self.run_check()
        self.assertEqual(self.failing(again), ["lib/bad.cpp"])
        write(self.tree, "lib/bad.cpp", '#include "lib/shared.h"\n#include <vector>\nstd::vector<int> V() { return {}; }\n')
        self.assertEqual(self.run_check().returncode, 0)

    def test_a_pass_is_judged_again_when_what_the_compiler_reads_changes(self):
        # (what changes, header and source before, and after: the second
        # fails only if the check compiles it again)
        cases = [
            ("a macro's value in a header",
             "#pragma once\n#define LIMIT 1\n", '#include "lib/limit.h"\nstatic_assert(LIMIT == 1);\n',
             "#pragma once\n#define LIMIT 2\n", '#include "lib/limit.h"\nstatic_assert(LIMIT == 1);\n'),
            ("the line a source's code is on",
             "#pragma once\n", '#include "lib/limit.h"\nstatic_assert(__LINE__ == 2);\n',
             "#pragma once\n", '// moved down\n#include "lib/limit.h"\nstatic_assert(__LINE__ == 2);\n'),
            ("a header's macro a source tests",
             "#pragma once\n#define HAS_X 1\n", '#include "lib/limit.h"\n#if !HAS_X\n#error gone\n#endif\n',
             "#pragma once\n#define HAS_X 0\n", '#include "lib/limit.h"\n#if !HAS_X\n#error gone\n#endif\n'),
        ]
        for what, header, source, header_after, source_after in cases:
            with self.subTest(what):
                self.sources = []
                write(self.tree, "lib/limit.h", header)
                self.add("lib/uses_limit.cpp", source)
                self.assertEqual(self.run_check().returncode, 0)
                write(self.tree, "lib/limit.h", header_after)
                write(self.tree, "lib/uses_limit.cpp", source_after)
                self.assertEqual(self.failing(self.run_check()), ["lib/uses_limit.cpp"], what)

    def test_a_pass_is_remembered_where_a_directive_needs_a_macro_expanded(self):
        write(self.tree, "lib/counted.h", "#pragma once\n#if __COUNTER__ + 1 == __COUNTER__ + 0\n#endif\n")
        self.add("lib/counted.cpp", '#include "lib/counted.h"\nint C() { return 1; }\n')
        self.assertEqual(self.run_check().returncode, 0)
        self.assertEqual(self.run_check().returncode, 0)
        self.assertEqual(len([c for c in self.compiles() if "-fsyntax-only" in c]), 1, self.compiles())

    def test_a_pass_is_remembered_in_another_checkout(self):
        self.add("lib/ok.cpp", '#include "lib/shared.h"\nstd::string F() { return Name(); }\n')
        self.assertEqual(self.run_check().returncode, 0)
        other = tempfile.TemporaryDirectory()
        self.addCleanup(other.cleanup)
        shutil.copytree(self.tree, other.name, dirs_exist_ok=True)
        self.tree = other.name
        self.log = os.path.join(self.tree, "compiles.log")
        os.remove(self.log)
        write(self.tree, "cc", f'#!/bin/sh\necho "$*" >> {self.log}\nexec {COMPILER} "$@"\n')
        os.chmod(os.path.join(self.tree, "cc"), 0o755)
        run = self.run_check()
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertIn("1 of 1 sources compile on their own", run.stdout)
        self.assertEqual([c for c in self.compiles() if "-fsyntax-only" in c], [])


if __name__ == "__main__":
    unittest.main()
