#!/usr/bin/env python3
"""Which pairs of sources cmake/joined_groups.py lets share a translation unit."""

import importlib.util
import os
import pathlib
import tempfile
import unittest

_spec = importlib.util.spec_from_file_location(
    "joined_groups", pathlib.Path(__file__).with_name("joined_groups.py"))
ug = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(ug)

HEADER = "#pragma once\nnamespace app {\ninline constexpr const char* kDoc = \"shared\";\n}\n"

# (case, first source, second source, may they be joined)
CASES = [
    ("unrelated files", "namespace app { int f() { return 1; } }\n",
     "namespace app { int g() { return 2; } }\n", True),
    ("a name kept to itself that the other mentions",
     "namespace app { namespace { int helper() { return 1; } } int f() { return helper(); } }\n",
     "namespace app { int helper(); int g() { return helper(); } }\n", False),
    ("a name kept to itself that the other's header declares",
     "#include \"shared.hpp\"\nnamespace app { int f() { return 1; } }\n",
     "namespace app { namespace { constexpr const char* kDoc = \"own\"; } "
     "const char* g() { return kDoc; } }\n", False),
    ("the same constant kept to itself by both (each renamed when joined)",
     "namespace app { namespace { constexpr int kLimit = 1; } int f() { return kLimit; } }\n",
     "namespace app { namespace { constexpr int kLimit = 2; } int g() { return kLimit; } }\n", True),
    ("one inline function defined by both",
     "namespace app { inline int f() { return 1; } }\n",
     "namespace app { inline int f() { return 1; } }\n", False),
]


class Conflicts(unittest.TestCase):
    def test_pairs(self):
        for name, first, second, joined in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                pathlib.Path(d, "shared.hpp").write_text(HEADER)
                paths = []
                for i, text in enumerate((first, second)):
                    paths.append(os.path.join(d, f"s{i}.cpp"))
                    pathlib.Path(paths[-1]).write_text(text)
                sources = [ug.Source(p) for p in paths]
                skip = ug.renamed(sources)
                self.assertEqual(not ug.conflict(*sources, skip), joined)
                # The grouping agrees with the pairwise answer.
                self.assertEqual(len(ug.groups(sources, 8, skip)) == 1, joined)


if __name__ == "__main__":
    unittest.main()
