#!/usr/bin/env python3
"""What scripts/check_structure reports, on small trees of its own."""

import importlib.machinery
import importlib.util
import pathlib
import tempfile
import unittest

_loader = importlib.machinery.SourceFileLoader(
    "check_structure", str(pathlib.Path(__file__).with_name("check_structure")))
_spec = importlib.util.spec_from_loader("check_structure", _loader)
cs = importlib.util.module_from_spec(_spec)
_loader.exec_module(cs)

LAYERS = "base:\nrecording: base\nsdk: *\n"


def body(lines):
    return "void f() {\n" + "  g();\n" * (lines - 2) + "}\n"


def held(head, lines, tail=";"):
    """A lambda held by `head`, its body spanning `lines` lines."""
    return head + " {\n" + "  g();\n" * (lines - 2) + "}" + tail + "\n"


def hidden_heads(lines):
    """A function body of `lines` lines behind each head whose braces come
    before its body, one file each."""
    inner = "  g();\n" * (lines - 2)
    return {
        "base/brace_default.cpp": "void f(std::vector<int> v = {}) {\n" + inner + "}\n",
        "base/nested.hpp": "/// Doc.\nclass A {\n private:\n  struct Inner {\n    void f() {\n"
                           + inner + "    }\n  };\n};\n",
        "base/init_lambda.cpp": "A::A(int x) : y_(x), cb_([this] { run(); }) {\n" + inner + "}\n",
        "base/lambda_default.cpp": "void f(std::function<void()> cb = [] {}) {\n" + inner + "}\n",
        "base/template_default.cpp": "template <class B = void (*)()>\nvoid f(B b) {\n" + inner
                                     + "}\n",
    }


# (case, {file: text}, faults expected, each as the start of its line)
CASES = [
    ("functions behind braces in their heads at the limit", hidden_heads(100), []),
    ("functions behind braces in their heads over it", hidden_heads(101),
     ["base/brace_default.cpp:1: function f spans 101", "base/nested.hpp:5: function f spans 101",
      "base/init_lambda.cpp:1: function A::A spans 101",
      "base/lambda_default.cpp:1: function f spans 101",
      "base/template_default.cpp:2: function f spans 101"]),
    ("a file at the limit", {"base/a.cpp": "\n" * 800, "base/b.py": "x = 1\n" * 800}, []),
    ("a file over it", {"base/a.cpp": "\n" * 801, "base/b.py": "x = 1\n" * 801,
                        "base/table.toml": "a = 1\n" * 900},
     ["base/a.cpp: 801 lines", "base/b.py: 801 lines"]),
    ("a script by its first line", {"scripts/tool": "#!/usr/bin/env python3\n" + "\n" * 801,
                                    "scripts/notes": "plain\n" * 900},
     ["scripts/tool: 802 lines"]),
    ("build trees are not the tree's", {"build-tsan/gen.cpp": "\n" * 900}, []),
    ("a function at the limit", {"base/a.cpp": body(100)}, []),
    ("a function over it", {"base/a.cpp": "namespace n {\n" + body(101) + "}\n"},
     ["base/a.cpp:2: function f spans 101 lines"]),
    ("a method in a class, a test", {
        "base/a.hpp": "/// Doc.\nclass A {\n public:\n  int f() const {\n" + "    g();\n" * 100
                      + "  }\n};\n",
        "base/tests/a_test.cpp": "TEST(A, B) {\n" + "  g();\n" * 100 + "}\n"},
     ["base/a.hpp:4: function f spans 102", "base/tests/a_test.cpp:1: function TEST spans 102"]),
    ("braces in literals and comments, lambdas inside", {
        "base/a.cpp": "void f() {\n  auto s = \"}}}\";\n  char c = '}';\n  // }\n"
                      "  auto l = [] {\n" + "  g();\n" * 90 + "  };\n}\n"
                      "void h() { const char* r = R\"x(})x\"; }\n" + body(101)},
     ["base/a.cpp:99: function f spans 101"]),
    ("braces in literals and comments open nothing", {
        "base/a.cpp": "void f() {\n  auto s = \"{\";\n}\nvoid g() {\n  char c = '{';\n}\n"
                      "void h() {\n  // {\n}\nvoid i() {\n  /* { */\n}\n" + body(60) + body(60)},
     []),
    ("a table is data, a default is no initialiser", {
        "base/a.cpp": "const std::string kText = lines({\n" + "    \"x\",\n" * 120 + "});\n"
                      "void f(int x = 1) {\n" + "  g();\n" * 99 + "}\n"},
     ["base/a.cpp:123: function f spans 101"]),
    ("a lambda held by a variable at the limit", {
        "base/a.cpp": "namespace {\n" + held("const auto f = [](int x)", 100) + "}\n"
                      + held("auto g = [&]", 100)},
     []),
    ("lambdas held by variables over it", {
        "base/a.cpp": "namespace n {\n" + held("const auto f = [](int x)", 101) + "}\n"
                      + held("static auto g = [&]() mutable", 101)
                      + held("inline constexpr auto h = []<class T>(T t) noexcept -> int", 101)
                      + held("const auto kTable = []", 101, "();")
                      + held("const std::vector<Handler> kAll = {{\"a\", [](int)", 101, "}};")
                      + held("auto k{[]", 101, "};"),
        "base/a.hpp": "/// Doc.\nstruct A {\n "
                      + held("static inline const auto run = [](int)", 101) + "};\n"},
     ["base/a.cpp:2: function f spans 101", "base/a.cpp:104: function g spans 101",
      "base/a.cpp:205: function h spans 101", "base/a.cpp:306: function kTable spans 101",
      "base/a.cpp:407: function (a lambda) spans 101",
      "base/a.cpp:508: function (a lambda) spans 101",
      "base/a.hpp:3: function run spans 101"]),
    ("an initialiser list's braces", {
        "base/a.cpp": "A::A(int x) : a_{x}, b_(x) {\n" + "  g();\n" * 99 + "}\n"},
     ["base/a.cpp:1: function A::A spans 101"]),
    ("classes with and without a contract", {
        "base/a.hpp": "namespace n {\nclass Bare {\n  int x_;\n};\n"
                      "struct Plain {\n  int x = f(1);\n  bool operator==(const Plain&) const = default;\n};\n"
                      "struct Acts {\n  void run();\n};\n"
                      "/// Runs.\nstruct Said {\n  void run();\n};\n"
                      "// Keeps.\ntemplate <class T>\nclass Kept {\n  T t_;\n};\n"
                      "struct Hidden {\n private:\n  int x_;\n};\n"
                      "class Forward;\n"
                      "/// Outer.\nstruct Outer {\n  struct Inner {\n    void f();\n  };\n};\n"
                      "template <>\nstruct fmt::formatter<Said> {\n  void format();\n};\n}\n",
        "base/a.cpp": "struct Local {\n  void f();\n};\n",
        "base/tests/fixture.hpp": "struct Fix {\n  void f();\n};\n"},
     ["base/a.hpp:2: Bare has no contract", "base/a.hpp:9: Acts has no contract",
      "base/a.hpp:21: Hidden has no contract"]),
    ("functions declared in headers and called nowhere", {
        "base/a.hpp": "/// Doc.\nstruct A {\n  int kept() const;\n  void dropped();\n"
                      "  virtual void overridden_only() = 0;\n  A(const A&) = delete;\n};\n"
                      "void spare(int x);\nvoid by_address();\nvoid by_macro();\nvoid tested();\n"
                      "inline int defined_here() { return 0; }\n",
        "base/a.cpp": "int A::kept() const { return 1; }\nvoid A::dropped() {}\nvoid spare(int) {}\n"
                      "int use(const A& a) { return a.kept(); }\nauto p = &by_address;\n"
                      "#define RUN() \\\n  by_macro()\n// spare() in a comment\nauto s = \"dropped()\";\n",
        "base/tests/a_test.cpp": "TEST(A, B) { tested(); }\n",
        "base/tests/fake.hpp": "struct F : A {\n  void overridden_only() override {}\n  void helper();\n};\n"},
     ["base/a.hpp:4: dropped is declared", "base/a.hpp:5: overridden_only is declared",
      "base/a.hpp:8: spare is declared", "base/a.hpp:12: defined_here is declared"]),
    ("the interpreter lock released outside python/util", {
        "python/util/released_wait.cpp": "void* f() { return PyEval_SaveThread(); }\n",
        "python/util/tests/wait_test.cpp": "void f() { py::gil_scoped_release r; }\n",
        "python/tests/a_test.cpp": "void f() { py::gil_scoped_release r; }\n",
        "python/retarget/bind.cpp": "// not py::gil_scoped_release here\nvoid f() {\n"
                                    "  auto s = \"Py_BEGIN_ALLOW_THREADS\";\n"
                                    "  { py::gil_scoped_release r; }\n}\n",
        "python/bench/b.cpp": "void f() {\n  auto* s = PyEval_SaveThread();\n"
                              "  Py_BEGIN_ALLOW_THREADS\n  Py_END_ALLOW_THREADS\n}\n",
        "python/a.cpp": "void f() { PyEval_ReleaseThread(s); Py_UNBLOCK_THREADS }\n"},
     ["python/retarget/bind.cpp:4: gil_scoped_release releases the interpreter lock",
      "python/bench/b.cpp:2: PyEval_SaveThread", "python/bench/b.cpp:3: Py_BEGIN_ALLOW_THREADS",
      "python/a.cpp:1: PyEval_ReleaseThread", "python/a.cpp:1: Py_UNBLOCK_THREADS"]),
    ("name pairs across layers", {
        "recording/source.hpp": "", "sdk/recording/source.cpp": "",
        "sdk/recording/opener.cpp": "", "sdk/source.cpp": "", "recording/tests/x_test.cpp": "",
        "sdk/recording/tests/x_test.cpp": ""},
     ["sdk/recording/source.cpp: its path in sdk/ repeats recording/source.hpp"]),
]


# Calls what the cases of the other rules declare in headers.
CALLS = "void calls() { f(); h(); run(); format(); }\n"


class Structure(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                files = {"cmake/layers.txt": LAYERS, "base/calls.cpp": CALLS, **files}
                for path, text in files.items():
                    (root / path).parent.mkdir(parents=True, exist_ok=True)
                    (root / path).write_text(text)
                found = cs.faults(root)
                self.assertEqual(len(found), len(expected), found)
                for line, start in zip(sorted(found), sorted(expected)):
                    self.assertTrue(line.startswith(start), (line, start))


if __name__ == "__main__":
    unittest.main()
