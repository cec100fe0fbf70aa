#!/usr/bin/env python3
"""What scripts/check_heavy_includes reports, on small trees of its own."""

import importlib.machinery
import importlib.util
import pathlib
import tempfile
import unittest

_loader = importlib.machinery.SourceFileLoader(
    "check_heavy_includes", str(pathlib.Path(__file__).with_name("check_heavy_includes")))
_spec = importlib.util.spec_from_loader("check_heavy_includes", _loader)
chi = importlib.util.module_from_spec(_spec)
_loader.exec_module(chi)

TABLE = {lib: [] for lib in chi.PATTERNS}
TABLE.update({"Eigen": ["solver/"], "toml++": ["lib/params/toml_file.hpp"]})

# (case, {file: text}, faults expected, each as the start of its line)
CASES = [
    ("allowed folder and file", {"solver/deep/m.hpp": "#include <Eigen/Core>\n",
                                 "lib/params/toml_file.hpp": "#include <toml++/toml.h>\n"},
     []),
    ("a header outside the list", {"solver/m.hpp": "#include <Eigen/Core>\n",
                                   "lib/params/toml_file.hpp": "#include <toml++/toml.h>\n",
                                   "lib/family/shared.hpp": "  #  include <unsupported/Eigen/Splines>\n"},
     ["lib/family/shared.hpp: includes Eigen (<unsupported/Eigen/Splines>)"]),
    ("sources and test headers may", {"solver/m.hpp": "#include <Eigen/Core>\n",
                                      "lib/params/toml_file.hpp": "#include <toml++/toml.h>\n",
                                      "lib/family/use.cpp": "#include <Eigen/Core>\n",
                                      "lib/family/tests/fixture.hpp": "#include <Eigen/Core>\n"},
     []),
    ("each library by its own list", {"solver/m.hpp": "#include <Eigen/Core>\n#include <asio.hpp>\n",
                                      "lib/params/toml_file.hpp": "#include <toml++/toml.h>\n"},
     ["solver/m.hpp: includes Asio (<asio.hpp>)"]),
    ("an entry no header needs", {"solver/m.hpp": "#include <Eigen/Core>\n",
                                  "lib/params/toml_file.hpp": "// toml++ no more\n"},
     ["lib/params/toml_file.hpp: ALLOWED to include toml++ but no header there does"]),
    ("a file entry is not a folder", {"solver/m.hpp": "#include <Eigen/Core>\n",
                                      "lib/params/toml_file.hpp": "#include <toml++/toml.h>\n",
                                      "lib/params/toml_file.hpp.d/x.hpp": "#include <toml++/toml.h>\n"},
     ["lib/params/toml_file.hpp.d/x.hpp: includes toml++"]),
    ("fmt's core only", {"solver/m.hpp": "#include <Eigen/Core>\n",
                         "lib/params/toml_file.hpp": "#include <toml++/toml.h>\n",
                         "lib/log.hpp": "#include <fmt/core.h>\n",
                         "lib/error.hpp": "#include <fmt/format.h>\n",
                         "lib/error.cpp": "#include <fmt/format.h>\n"},
     ["lib/error.hpp: includes fmt beyond fmt/core.h (<fmt/format.h>)"]),
]


class HeavyIncludes(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                for path, text in files.items():
                    (root / path).parent.mkdir(parents=True, exist_ok=True)
                    (root / path).write_text(text)
                found = chi.faults(root, TABLE)
                self.assertEqual(len(found), len(expected), found)
                for line, start in zip(sorted(found), sorted(expected)):
                    self.assertTrue(line.startswith(start), line)


if __name__ == "__main__":
    unittest.main()
