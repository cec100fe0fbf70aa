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

BASE = {"solver/m.hpp": "#include <Eigen/Core>\n",
        "lib/params/toml_file.hpp": "#include <toml++/toml.h>\n"}
CARRYING = {"Eigen": {"lib/state.hpp": "holds a solver by value"}}

# (case, {file: text}, faults expected, each as the start of its line[, carriers])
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
    ("a header including an allowed companion", {
        **BASE, "solver/deep/use.hpp": '#include "solver/m.hpp"\n',
        "lib/hub/handler.hpp": '#include <vector>\n#include "solver/m.hpp"\n',
        "lib/hub/handler.cpp": '#include "solver/m.hpp"\n'},
     ["lib/hub/handler.hpp: reaches Eigen through solver/m.hpp (<Eigen/Core>)"]),
    ("a chain of two of ours", {
        **BASE, "lib/a.hpp": '#include "lib/b.hpp"\n', "lib/b.hpp": '#include "solver/m.hpp"\n'},
     ["lib/a.hpp: reaches Eigen through lib/b.hpp -> solver/m.hpp",
      "lib/b.hpp: reaches Eigen through solver/m.hpp"]),
    ("beside the file first, then the root; cycles end; generated headers are not ours", {
        **BASE, "lib/x/a.hpp": '#include "b.hpp"\n#include "core/generated.hpp"\n',
        "lib/x/b.hpp": '#include "lib/x/a.hpp"\n#include "m.hpp"\n#include "toml_file.hpp"\n',
        "lib/x/m.hpp": '#include "solver/m.hpp"\n'},
     ["lib/x/a.hpp: reaches Eigen through lib/x/b.hpp -> lib/x/m.hpp -> solver/m.hpp",
      "lib/x/b.hpp: reaches Eigen through lib/x/m.hpp", "lib/x/m.hpp: reaches Eigen"]),
    ("a listed carrier passes, what includes it does not", {
        **BASE, "lib/state.hpp": '#include "solver/m.hpp"\n',
        "lib/user.hpp": '#include "lib/state.hpp"\n'},
     ["lib/user.hpp: reaches Eigen through lib/state.hpp -> solver/m.hpp"], CARRYING),
    ("a carrier that carries nothing, or includes the library itself", {
        **BASE, "lib/state.hpp": "#include <Eigen/Core>\n"},
     ["lib/state.hpp: includes Eigen", "lib/state.hpp: a CARRIER of Eigen but reaches it"],
     CARRYING),
]


class HeavyIncludes(unittest.TestCase):
    def test_cases(self):
        for name, files, expected, *carriers in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                for path, text in files.items():
                    (root / path).parent.mkdir(parents=True, exist_ok=True)
                    (root / path).write_text(text)
                found = chi.faults(root, TABLE, *carriers or [{}])
                self.assertEqual(len(found), len(expected), found)
                for line, start in zip(sorted(found), sorted(expected)):
                    self.assertTrue(line.startswith(start), line)


if __name__ == "__main__":
    unittest.main()
