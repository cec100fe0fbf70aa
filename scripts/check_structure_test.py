#!/usr/bin/python3
"""What scripts/check_structure reports, on small trees of its own."""

import importlib.machinery
import importlib.util
import json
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


# What the functions of the length cases use: clang must read them as the
# compiler would, so they declare it first (15 lines).
PRELUDE = ("void g();\nstruct V {};\n/// Holds a callable.\ntemplate <class T>\nstruct Fn {\n"
           "  template <class L>\n  Fn(L) {}\n};\n/// Runs.\nstruct A {\n  A(int x);\n"
           "  int y_, z_;\n  Fn<int> cb_;\n  void run();\n};\n")


def hidden_heads(lines):
    """A function of `lines` lines behind each head whose braces come before
    its body, one file each."""
    inner = "  g();\n" * (lines - 2)
    return {
        "base/brace_default.cpp": PRELUDE + "void f(V v = {}) {\n" + inner + "}\n",
        "base/nested.hpp": PRELUDE + "/// Doc.\nclass B {\n private:\n  struct Inner {\n"
                           "    void f() {\n" + inner + "    }\n  };\n};\n",
        "base/init_lambda.cpp": PRELUDE + "A::A(int x) : y_(x), cb_([this] { run(); }) {\n" + inner
                                + "}\n",
        "base/lambda_default.cpp": PRELUDE + "void f(Fn<int> cb = [] {}) {\n" + inner + "}\n",
        "base/template_default.cpp": PRELUDE + "template <class B = void (*)()> void f(B b) {\n"
                                     + inner + "}\n",
    }


def forms(lines):
    """A function of `lines` lines, from its signature's first line to its
    closing brace, in each form a reading that counts braces by hand got
    wrong or missed, one file each (after PRELUDE, from line 16)."""
    def fill(n):
        return "  g();\n" * n

    def plain(head, extra="", tail="}\n"):
        used = head.count("\n") + extra.count("\n") + tail.count("\n")
        return PRELUDE + head + extra + fill(lines - used) + tail

    return {
        "base/signature.cpp": plain("void f(int a,\n       int b,\n       int c) {\n"),
        "base/wide_char.cpp": plain("void f() {\n", "  auto c = L'}';\n"),
        "base/char32.cpp": plain("void f() {\n", "  auto c = U'}';\n"),
        "base/utf8_char.cpp": plain("void f() {\n", "  auto c = u8'}';\n"),
        "base/char16.cpp": plain("void f() {\n", "  auto c = u'}';\n"),
        "base/raw_string.cpp": plain("void f() {\n", '  auto s = R"x(}})x";\n'),
        "base/comments.cpp": plain("void f() {\n", "  // }\n  /* } */\n"),
        "base/with_object.cpp": PRELUDE + "static struct {\n  void f() {\n" + fill(lines - 2)
                                + "  }\n} object;\n",
        "base/with_const.cpp": PRELUDE + "const struct Named {\n  void f() const {\n"
                               + fill(lines - 2) + "  }\n} object{};\n",
        "base/held_lambda.cpp": plain("const auto f = [](int a,\n                  int b) {\n",
                                      tail="};\n"),
        "base/table_lambda.cpp": PRELUDE + "struct Row {\n  void (*run)();\n};\n"
                                 "const Row kRows[] = {{[] {\n" + fill(lines - 2) + "}}};\n",
        "base/code.cc": plain("void f() {\n"),
        "base/inline.hpp": plain("inline void f() {\n"),
        "base/fragment.hpp": PRELUDE + "/// Boxes.\ntemplate <class T>\nstruct Box {\n  void h();\n};\n"
                             '#include "base/fragment.inl"\n',
        "base/fragment.inl": "template <class T>\nvoid Box<T>::h() {\n" + fill(lines - 3) + "}\n",
        "base/template.cpp": plain("template <class T>\nT f(T t) {\n"),
        "base/macro.cpp": PRELUDE + "#define TEST(a, b) void a##_##b##_test()\nTEST(A, B) {\n"
                          + fill(lines - 2) + "}\n",
        "base/macro_brace.cpp": PRELUDE + "#define BEGIN {\n#define END }\nvoid f() BEGIN\n"
                                + fill(lines - 2) + "END\n",
        "base/requires.cpp": plain("template <class T>\n  requires requires(T t) { t.run(); }\n"
                                   "void f(T t) {\n"),
        "base/initialisers.cpp": plain("A::A(int x)\n    : y_{x},\n      z_{x}, cb_{0} {\n"),
        "base/try_block.cpp": plain("void f() try {\n", tail="} catch (...) {\n}\n"),
        "base/friend.hpp": PRELUDE + "/// Compares.\nstruct F {\n  friend bool operator==(F, F) {\n"
                           + fill(lines - 2) + "  }\n};\n",
        "base/extern_c.cpp": PRELUDE + 'extern "C" {\nvoid f() {\n' + fill(lines - 2) + "}\n}\n",
    }


def uncalled(where):
    """A function declared in a header whose name stands only `where`."""
    return {"base/a.hpp": "/// Doc.\nvoid only_here();\n",
            "base/a.cpp": '#include "base/a.hpp"\n' + where.get("cpp", ""),
            **{k: v for k, v in where.items() if k != "cpp"}}


# (case, {file: text}, faults expected, each as the start of its line)
CASES = [
    ("functions behind braces in their heads at the limit", hidden_heads(100), []),
    ("functions behind braces in their heads over it", hidden_heads(101),
     ["base/brace_default.cpp:16: function f spans 101",
      "base/nested.hpp:20: function Inner::f spans 101",
      "base/init_lambda.cpp:16: function A::A spans 101",
      "base/lambda_default.cpp:16: function f spans 101",
      "base/template_default.cpp:16: function f spans 101"]),
    ("every form of a function at the limit", forms(100), []),
    ("every form of a function over it", forms(101), [
        f"base/{name}: function {function} spans 101 lines" for name, function in [
            ("signature.cpp:16", "f"), ("wide_char.cpp:16", "f"), ("char32.cpp:16", "f"),
            ("utf8_char.cpp:16", "f"), ("char16.cpp:16", "f"), ("raw_string.cpp:16", "f"),
            ("comments.cpp:16", "f"), ("with_object.cpp:17", "f"),
            ("with_const.cpp:17", "Named::f"), ("held_lambda.cpp:16", "f"),
            ("table_lambda.cpp:19", "kRows"), ("code.cc:16", "f"), ("inline.hpp:16", "f"),
            ("fragment.inl:1", "Box::h"), ("template.cpp:16", "f"), ("macro.cpp:17", "TEST(A, B)"),
            ("macro_brace.cpp:18", "f"), ("requires.cpp:16", "f"),
            ("initialisers.cpp:16", "A::A"), ("try_block.cpp:16", "f"), ("extern_c.cpp:17", "f"),
            ("friend.hpp:18", "operator==")]]),
    ("a file at the limit", {"base/a.cpp": "\n" * 800, "base/b.py": "x = 1\n" * 800}, []),
    ("a file over it", {"base/a.cpp": "\n" * 801, "base/b.py": "x = 1\n" * 801,
                        "base/c.inl": "\n" * 801, "base/table.toml": "a = 1\n" * 900},
     ["base/a.cpp: 801 lines", "base/b.py: 801 lines", "base/c.inl: 801 lines"]),
    ("a script by its first line", {"scripts/tool": "#!/usr/bin/env python3\n" + "\n" * 801,
                                    "scripts/notes": "plain\n" * 900},
     ["scripts/tool: 802 lines"]),
    ("build trees are not the tree's", {"build-tsan/gen.cpp": "\n" * 900}, []),
    ("a function at the limit", {"base/a.cpp": "void g();\n" + body(100)}, []),
    ("a function over it", {"base/a.cpp": "void g();\nnamespace n {\n" + body(101) + "}\n"},
     ["base/a.cpp:3: function f spans 101 lines"]),
    ("a method in a class, a test", {
        "base/a.hpp": "void g();\n/// Doc.\nclass A {\n public:\n  int f() const {\n"
                      + "    g();\n" * 100 + "  }\n};\n",
        "base/tests/a_test.cpp": "#include <gtest/gtest.h>\nvoid g();\nTEST(A, B) {\n"
                                 + "  g();\n" * 100 + "}\n"},
     ["base/a.hpp:5: function A::f spans 102",
      "base/tests/a_test.cpp:3: function TEST(A, B) spans 102"]),
    ("a table is data, a default is no initialiser", {
        "base/a.cpp": "void g();\nconst char* kText[] = {\n" + '    "x",\n' * 120 + "};\n"
                      "void f(int x = 1) {\n" + "  g();\n" * 99 + "}\n"},
     ["base/a.cpp:124: function f spans 101"]),
    ("a lambda held by a variable at the limit", {
        "base/a.cpp": "void g();\nnamespace {\n" + held("const auto f = [](int x)", 100) + "}\n"
                      + held("auto h = [&]", 100)},
     []),
    ("lambdas held by variables over it", {
        "base/a.cpp": "void g();\nnamespace n {\n" + held("const auto f = [](int x)", 101) + "}\n"
                      + held("static auto g2 = []() mutable", 101)
                      + held("inline constexpr auto h = []<class T>(T t) noexcept -> int", 101)
                      + held("const auto kTable = []() -> int", 101, "();")
                      + held("auto k{[]", 101, "};"),
        "base/a.hpp": "void g();\n/// Doc.\nstruct A {\n "
                      + held("static inline const auto run = [](int)", 101) + "};\n"},
     ["base/a.cpp:3: function f spans 101", "base/a.cpp:105: function g2 spans 101",
      "base/a.cpp:206: function h spans 101", "base/a.cpp:307: function kTable spans 101",
      "base/a.cpp:408: function k spans 101", "base/a.hpp:4: function run spans 101"]),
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
                      "inline int defined_here() { return 0; }\n"
                      'extern "C" __attribute__((visibility("default"))) void exported();\n',
        "base/a.cpp": "int A::kept() const { return 1; }\nvoid A::dropped() {}\nvoid spare(int) {}\n"
                      "int use(const A& a) { return a.kept(); }\nauto p = &by_address;\n"
                      "#define RUN() \\\n  by_macro()\n// spare() in a comment\nauto s = \"dropped()\";\n"
                      "auto q = &exported;\n",
        "base/tests/a_test.cpp": "TEST(A, B) { tested(); }\n",
        "base/tests/fake.hpp": "struct F : A {\n  void overridden_only() override {}\n  void helper();\n};\n"},
     ["base/a.hpp:4: dropped is declared", "base/a.hpp:5: overridden_only is declared",
      "base/a.hpp:8: spare is declared", "base/a.hpp:12: defined_here is declared"]),
    # Each a place where a name is spelled but no compiled code calls it.
    ("only in a comment", uncalled({
        "cpp": "// only_here();\n/* only_here() */\n#define KIVO_RUN 1  // only_here()\n"}),
     ["base/a.hpp:2: only_here is declared"]),
    ("only in a Python file", uncalled({"sim/use.py": "only_here()\n"}),
     ["base/a.hpp:2: only_here is declared"]),
    ("only under #if 0", uncalled({"cpp": "#if 0\nvoid u() { only_here(); }\n#endif\n"}),
     ["base/a.hpp:2: only_here is declared"]),
    ("only in string and character literals", uncalled({
        "cpp": 'auto a = "only_here()";\nauto b = u8R"x(only_here())x";\n'
               "auto c = L'x'; auto d = U\"only_here\";\n#define KIVO_NAME \"only_here()\"\n"}),
     ["base/a.hpp:2: only_here is declared"]),
    ("only under an #ifdef the build leaves off", uncalled({
        "cpp": "#ifdef KIVO_NEVER_SET\nvoid u() { only_here(); }\n#endif\n"}),
     ["base/a.hpp:2: only_here is declared"]),
    ("only in a branch the preprocessor skips", uncalled({
        "cpp": "#define KIVO_ON 1\n#if KIVO_ON\nvoid v();\n#else\nvoid u() { only_here(); }\n"
               "#endif\n#if !KIVO_ON\n#define RUN only_here()\n#endif\n"}),
     ["base/a.hpp:2: only_here is declared"]),
    ("only in a document or a CMake file", uncalled({
        "docs/guide.md": "Call `only_here()`.\n", "base/CMakeLists.txt": "# only_here()\n"}),
     ["base/a.hpp:2: only_here is declared"]),
    ("only where it is declared or defined", uncalled({
        "cpp": "void only_here() {}\n", "base/b.hpp": "void only_here();\n",
        "base/tests/fake.hpp": "void only_here();\n"}),
     ["base/a.hpp:2: only_here is declared", "base/b.hpp:1: only_here is declared"]),
    ("called in code that is compiled", uncalled({
        "cpp": "#ifndef KIVO_NEVER_SET\nvoid u() { only_here(); }\n#endif\n"}),
     []),
    ("the interpreter lock released outside python/util", {
        "python/util/released_wait.cpp": "void* f() { return PyEval_SaveThread(); }\n",
        "python/util/tests/wait_test.cpp": "void f() { py::gil_scoped_release r; }\n",
        "python/tests/a_test.cpp": "void f() { py::gil_scoped_release r; }\n",
        "python/retarget/bind.cpp": "// not py::gil_scoped_release here\nvoid f() {\n"
                                    "  auto s = \"Py_BEGIN_ALLOW_THREADS\";\n"
                                    "  { py::gil_scoped_release r; }\n}\n"
                                    "#if 0\nvoid h() { py::gil_scoped_release r; }\n#endif\n",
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


def write(root, files):
    for path, text in files.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text)


class Structure(unittest.TestCase):
    def test_cases(self):
        for name, files, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                root = pathlib.Path(tmp)
                write(root, {"cmake/layers.txt": LAYERS, "base/calls.cpp": CALLS, **files})
                found = cs.faults(root)
                self.assertEqual(len(found), len(expected), found)
                for line, start in zip(sorted(found), sorted(expected)):
                    self.assertTrue(line.startswith(start), (line, start))

    def test_build_tree(self):
        """The build's commands decide what the preprocessor reads, and its
        generated code and definitions call as the tree's own code does."""
        with tempfile.TemporaryDirectory() as tmp:
            root = pathlib.Path(tmp)
            build = root / "build"
            write(root, {
                "cmake/layers.txt": LAYERS,
                "base/a.hpp": "/// Doc.\nvoid generated_only();\nvoid defined_only();\n"
                              "void flagged_only();\nvoid unflagged_only();\n",
                "base/a.cpp": "#ifdef KIVO_SET\nvoid u() { flagged_only(); }\n#endif\n"
                              "#ifndef KIVO_SET\nvoid v() { unflagged_only(); }\n#endif\n"
                              "auto p = KIVO_PATH;\n",
                "build/generated/list.cpp": "void w() { generated_only(); }\n",
                # A file the build compiles must read without errors to be measured.
                "base/long.cpp": "void f() {\n" + "  KIVO_STEP;\n" * 99 + "}\n",
            })
            commands = [{"directory": str(build), "file": str(root / name),
                         "command": f"/usr/bin/c++ -DKIVO_SET -DKIVO_PATH=defined_only() "
                                    f"-I{root} -std=c++23 -o a.o -c {root}/{name}"}
                        for name in ("base/a.cpp", "base/long.cpp")]
            (build / "compile_commands.json").write_text(json.dumps(commands))
            found = sorted(cs.faults(root, build))
            self.assertEqual(len(found), 3, found)
            for line, start in zip(found, [
                    "base/a.hpp:5: unflagged_only is declared",
                    "base/long.cpp:1: function f spans 101",
                    "base/long.cpp:2: use of undeclared identifier 'KIVO_STEP': clang cannot"]):
                self.assertTrue(line.startswith(start), (line, start))


if __name__ == "__main__":
    unittest.main()
