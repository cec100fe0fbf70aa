#!/usr/bin/env python3
"""Which include cycles scripts/check_includes sees, on small trees of its own."""

import importlib.machinery
import importlib.util
import pathlib
import tempfile
import unittest

_loader = importlib.machinery.SourceFileLoader(
    "check_includes", str(pathlib.Path(__file__).with_name("check_includes")))
_spec = importlib.util.spec_from_loader("check_includes", _loader)
ci = importlib.util.module_from_spec(_spec)
_loader.exec_module(ci)

# (case, {file: files it includes}, cycles expected)
CASES = [
    ("two areas", {"lib/a/x.hpp": ["lib/b/y.hpp"], "lib/b/y.cpp": ["lib/a/x.hpp"],
                   "lib/b/y.hpp": []},
     [["lib/a", "lib/b"]]),
    ("an area and a root header that includes it",
     {"lib/a/x.cpp": ["lib/root.hpp"], "lib/a/x.hpp": [], "lib/root.hpp": ["lib/a/x.hpp"]},
     [["lib/a", "lib/root.*"]]),
    ("two areas through a root unit's source",
     {"lib/a/x.cpp": ["lib/root.hpp"], "lib/root.hpp": [], "lib/root.cpp": ["lib/b/y.hpp"],
      "lib/b/y.cpp": ["lib/a/x.hpp"], "lib/a/x.hpp": [], "lib/b/y.hpp": []},
     [["lib/a", "lib/b", "lib/root.*"]]),
    ("root units among themselves",
     {"lib/p.hpp": [], "lib/p.cpp": ["lib/q.hpp"], "lib/q.hpp": [], "lib/q.cpp": ["lib/p.hpp"]},
     []),
    ("areas over a root header, no way back",
     {"lib/a/x.cpp": ["lib/root.hpp"], "lib/b/y.cpp": ["lib/root.hpp"], "lib/root.hpp": []},
     []),
    ("tests are left out", {"lib/a/x.hpp": [], "lib/root.hpp": ["lib/a/x.hpp"],
                            "lib/a/tests/x_test.cpp": ["lib/root.hpp"]},
     []),
]


class Cycles(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                for path, includes in files.items():
                    (root / path).parent.mkdir(parents=True, exist_ok=True)
                    (root / path).write_text("".join(f'#include "{i}"\n' for i in includes))
                paths = sorted(root / p for p in files)
                graph = ci.area_graph(root, paths, {"lib": set()})
                self.assertEqual(ci.area_cycles(graph), expected)


if __name__ == "__main__":
    unittest.main()
