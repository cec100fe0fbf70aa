#!/usr/bin/env python3
"""Joined groups: which sources of a target may be compiled as one translation unit.

Reads a manifest written by cmake/joined_sources.cmake (one target per line: target,
its source directory, its C++ sources) and writes a CMake file that puts
sources into joined groups. Two files share a group only when neither
declares, at namespace scope with internal linkage (unnamed namespace,
`static`, `const` variables), a name the other one so much as mentions, and
no file leaves a macro defined that the other mentions: then joining them
can neither redefine a name nor change what a name means in the other file.
Files that a join could change in other ways (a using-directive at namespace
scope, an operator with internal linkage) stay on their own.
"""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from write_if_changed import write_if_changed  # noqa: E402

KEYWORDS = {
    "alignas", "alignof", "asm", "auto", "bool", "break", "case", "catch", "char", "char8_t",
    "char16_t", "char32_t", "class", "co_await", "co_return", "co_yield", "concept", "const",
    "consteval", "constexpr", "constinit", "const_cast", "continue", "decltype", "default",
    "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export", "extern",
    "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "nullptr", "operator", "private", "protected", "public",
    "register", "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
    "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
    "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
    "virtual", "void", "volatile", "wchar_t", "while", "final", "override",
}
# Using-directives that only bring literal suffixes: harmless in the files after.
HARMLESS_USING = {"std::chrono_literals", "std::literals", "std::string_literals",
                  "std::string_view_literals", "std::literals::chrono_literals",
                  "std::literals::string_literals", "std::literals::string_view_literals"}
GTEST_CASES = {"TEST", "TEST_F", "TEST_P", "TYPED_TEST", "TYPED_TEST_P"}

TOKEN = re.compile(r"""
    (?P<raw>R"(?P<delim>[^()\\\s]{0,16})\((?:.|\n)*?\)(?P=delim)")
  | (?P<str>"(?:\\.|[^"\\\n])*")
  | (?P<chr>'(?:\\.|[^'\\\n])*')
  | (?P<num>\.?\d(?:[\w.']|[eEpP][+-])*)
  | (?P<id>[A-Za-z_]\w*)
  | (?P<op>::|->|\[\[|\]\]|[{}()\[\];,<>=*&~:])
  | (?P<other>\S)
""", re.VERBOSE)


class Source:
    def __init__(self, path):
        self.path = path
        self.decls = set()      # names with internal linkage, and leaked macros
        self.aliases = {}       # namespace-scope aliases: name -> what it names
        self.tokens = set()     # every identifier the file mentions
        self.looked_up = set()  # those not named as members (after `.` or `->`)
        self.declared = set()   # every name declared at namespace scope, macros too
        self.defined = set()    # functions and classes defined at namespace scope
        self.includes = []      # project headers included, as written
        self.alone = None       # why the file must stay on its own, if so
        with open(path, encoding="utf-8", errors="replace") as f:
            self._scan(f.read())

    def _scan(self, text):
        text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
        text = re.sub(r"//[^\n]*", "", text)
        code_lines = []
        macros = set()
        lines = text.split("\n")
        i = 0
        while i < len(lines):
            line = lines[i]
            if line.lstrip().startswith("#"):
                directive = line
                while directive.endswith("\\") and i + 1 < len(lines):
                    i += 1
                    directive = directive[:-1] + " " + lines[i]
                m = re.match(r"\s*#\s*(define|undef)\s+([A-Za-z_]\w*)", directive)
                if m and m.group(1) == "define":
                    macros.add(m.group(2))
                    self.declared.add(m.group(2))
                elif m:
                    macros.discard(m.group(2))
                m = re.match(r'\s*#\s*include\s*"([^"]+)"', directive)
                if m:
                    self.includes.append(m.group(1))
                self.tokens.update(re.findall(r"[A-Za-z_]\w*", directive))
                code_lines.append("")
            else:
                code_lines.append(line)
            i += 1
        self.decls |= macros
        toks = [(m.lastgroup, m.group(0)) for m in TOKEN.finditer("\n".join(code_lines))]
        self.tokens.update(t for k, t in toks if k == "id")
        self.looked_up = set(self.tokens)
        member = {t for i, (k, t) in enumerate(toks)
                  if k == "id" and i and toks[i - 1][1] in (".", "->")}
        bare = {t for i, (k, t) in enumerate(toks)
                if k == "id" and not (i and toks[i - 1][1] in (".", "->"))}
        self.looked_up -= member - bare
        self._declarations(toks)

    def _declarations(self, toks):
        # Scopes: "ns", "anon" (unnamed namespace), "body" (a function body,
        # which ends its statement) or "part" (a class body or an initializer,
        # after which the statement goes on to its semicolon).
        scopes = []
        stmt = []
        prev = ""
        for kind, tok in toks:
            at_ns = all(s in ("ns", "anon") for s in scopes)
            if tok == "{":
                if at_ns:
                    scope = self._opening(stmt, "anon" in scopes)
                    scopes.append(scope)
                    if scope in ("ns", "anon"):
                        stmt = []
                else:
                    scopes.append("inner")
                prev = tok
                continue
            if scopes and scopes[-1] == "enum" and kind == "id" and prev in ("{", ","):
                self.declared.add(tok)  # an enumerator of an unscoped enum
            if tok in (",", "=") or kind == "id":
                prev = tok if scopes and scopes[-1] == "enum" and tok != "=" else prev
            if tok == "}":
                closed = scopes.pop() if scopes else "ns"
                if all(s in ("ns", "anon") for s in scopes):
                    if closed in ("part", "enum"):
                        stmt.append("}")
                    else:
                        stmt = []
                continue
            if not at_ns:
                continue
            if tok == ";":
                self._statement(stmt, "anon" in scopes)
                stmt = []
                continue
            stmt.append(tok)

    def _opening(self, stmt, in_anon):
        """The kind of the brace after `stmt` at namespace scope; records what it declares."""
        words = [t for t in stmt if t != "inline"]
        if words[:1] == ["namespace"]:
            self.declared.update(w for w in words[1:] if _is_name(w))
            return "ns" if len(words) > 1 else "anon"
        if words[:2] == ["extern", '"C"'] or words[:2] == ["extern", '"C++"']:
            return "ns"
        toks = _strip_template_heads(stmt)
        paren = toks.index("(") if "(" in toks else len(toks)
        equal = toks.index("=") if "=" in toks else len(toks)
        head = toks[:min(paren, equal)]
        if any(k in head for k in ("class", "struct", "union", "enum")):
            self._statement(stmt + ["{"], in_anon)
            if "enum" in head and "class" not in head and "struct" not in head:
                return "enum"
            return "part"
        if equal < paren or (paren == len(toks) and toks and _is_name(toks[-1])):
            return "part"  # an initializer: the declarator ends at its semicolon
        self._statement(stmt + ["{"], in_anon)
        return "body"

    def _statement(self, stmt, in_anon):
        toks = _strip_template_heads(stmt)
        if not toks:
            return
        head = toks[0]
        if head == "using":
            if len(toks) > 1 and toks[1] == "namespace":
                target = "".join(toks[2:])
                if target not in HARMLESS_USING:
                    self.alone = f"using namespace {target}"
            elif "=" in toks:
                self._alias(toks[1], "".join(toks[toks.index("=") + 1:]))
                self.declared.add(toks[1])
            else:
                # A using-declaration brings a name into the enclosing namespace.
                self._alias(toks[-1], "".join(toks[1:]))
                self.declared.add(toks[-1])
            return
        if head == "namespace" and "=" in toks:
            self._alias(toks[1], "".join(toks[toks.index("=") + 1:]))
            self.declared.add(toks[1])
            return
        if head in ("static_assert", "template", "extern"):
            return
        if head in GTEST_CASES and len(toks) >= 6 and toks[1] == "(":
            self.decls.add(f"{toks[2]}_{toks[4]}_Test")
            return
        if head.startswith("INSTANTIATE_") or head.startswith("TYPED_TEST_SUITE"):
            args = [t for t in toks[2:6] if t not in (",", "(")]
            self.decls.add(head + ":" + ":".join(args))
            return
        if "operator" in toks:
            if in_anon or "static" in toks:
                self.alone = "an operator of its own"
            return
        if "}" in toks:
            # After a class body or an initializer: the declarators that follow it.
            toks = toks[len(toks) - toks[::-1].index("}"):]
            if not toks:
                return
        else:
            for key in ("class", "struct", "union", "enum"):
                if key in toks:
                    idx = toks.index(key)
                    if "=" in toks and toks.index("=") < idx:
                        break
                    name = _next_name(toks, idx + 1)
                    qualified = toks[idx + 2:idx + 3] == ["::"] if name else False
                    if name and not qualified:
                        self.declared.add(name)
                        if toks[-1] == "{":
                            self.defined.add(name)
                        # A definition, or a declaration in an unnamed namespace.
                        if toks[-1] == "{" or in_anon:
                            self.decls.add(name)
                    return
        internal = in_anon or "static" in stmt
        depth = 0
        for i, t in enumerate(toks):
            if t in ("(", "["):
                if t == "(" and depth == 0:
                    # A function (or a macro invocation, or a member defined out
                    # of its class): only an unqualified internal one is recorded.
                    name = toks[i - 1] if i else ""
                    if _is_name(name) and "::" not in toks[max(0, i - 2):i]:
                        if not name.isupper():
                            self.declared.add(name)
                            if toks[-1] == "{":
                                self.defined.add(name)
                        if internal:
                            self.decls.add(name)
                    return
                depth += 1
            elif t in (")", "]"):
                depth -= 1
            elif depth == 0 and t in ("=", "{", "}"):
                break
        # A variable: internal when in an unnamed namespace, static, or const
        # at namespace scope without `inline` or `extern`.
        const_var = ("const" in stmt or "constexpr" in stmt) and "inline" not in stmt
        end = len(toks)
        for stop in ("=", "{", "["):
            if stop in toks:
                end = min(end, toks.index(stop))
        name = next((t for t in reversed(toks[:end]) if _is_name(t)), None)
        if name and "::" not in toks[:end][-2:-1]:
            self.declared.add(name)
            if internal or const_var:
                self.decls.add(name)

    def _alias(self, name, target):
        if self.aliases.setdefault(name, target) != target:
            self.decls.add(name)  # two meanings in one file: keep it apart


def _is_name(tok):
    return bool(re.fullmatch(r"[A-Za-z_]\w*", tok)) and tok not in KEYWORDS


def _next_name(toks, i):
    while i < len(toks) and (toks[i] in ("class", "struct", "[[", "alignas") or
                             toks[i].startswith("KIVO_")):
        if toks[i] == "[[":
            while i < len(toks) and toks[i] != "]]":
                i += 1
        i += 1
    return toks[i] if i < len(toks) and _is_name(toks[i]) else None


def _strip_template_heads(toks):
    out = []
    i = 0
    while i < len(toks):
        if toks[i] == "template" and i + 1 < len(toks) and toks[i + 1] == "<":
            depth = 0
            i += 1
            while i < len(toks):
                if toks[i] == "<":
                    depth += 1
                elif toks[i] == ">":
                    depth -= 1
                    if depth == 0:
                        break
                i += 1
            i += 1
            continue
        if toks[i] == "[[":
            while i < len(toks) and toks[i] != "]]":
                i += 1
            i += 1
            continue
        out.append(toks[i])
        i += 1
    return out


# A file-local constant that several files of a target declare (a log target,
# a time-out) is renamed in each file of a joined source by a macro made of its
# name and the file's place in the source, so that it no longer keeps them
# apart. A renamed name can only fail to compile, never mean another entity.
RENAMABLE = re.compile(r"k[A-Z]\w*")


def renamed(sources):
    count = {}
    for s in sources:
        for n in s.decls:
            count[n] = count.get(n, 0) + 1
    return {n for n, c in count.items() if c > 1 and RENAMABLE.fullmatch(n)}


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
_sources = {}
_visible = {}


def source(path):
    if path not in _sources:
        _sources[path] = Source(path)
    return _sources[path]


def visible(path):
    """Every name declared at namespace scope in `path` and the project headers it includes."""
    if path not in _visible:
        _visible[path] = set()  # an include cycle ends here
        names = set(source(path).declared)
        for inc in source(path).includes:
            for base in (ROOT, os.path.dirname(path)):
                found = os.path.normpath(os.path.join(base, inc))
                if os.path.isfile(found):
                    names |= visible(found)
                    break
        _visible[path] = names
    return _visible[path]


def conflict(a, b, skip):
    if (a.decls - skip) & b.tokens or (b.decls - skip) & a.tokens or (a.decls & b.decls) - skip:
        return True
    # Two definitions of one name (an overload, or an inline function each file has).
    if a.defined & b.defined:
        return True
    # A name that one file's headers declare and the other file's do not, which
    # the other file looks up: joined, the lookup could find another entity.
    va, vb = visible(a.path), visible(b.path)
    # A name one file keeps to itself that the other's headers declare in the
    # same scope: joined, a lookup in the first file finds both.
    if (a.decls - skip) & (vb - b.declared) or (b.decls - skip) & (va - a.declared):
        return True
    if ((va - vb) - skip) & b.looked_up or ((vb - va) - skip) & a.looked_up:
        return True
    # An alias or using-declaration may be repeated as it is; a file that names
    # it otherwise could come to mean the other file's entity.
    for x, y in ((a, b), (b, a)):
        if any(n in y.tokens and y.aliases.get(n) != t for n, t in x.aliases.items()):
            return True
    return False


def groups(sources, size, skip):
    """Greedy: each file joins the first group it conflicts with no member of."""
    out = []
    for s in sources:
        if s.alone:
            continue
        for g in out:
            if len(g) < size and not any(conflict(s, o, skip) for o in g):
                g.append(s)
                break
        else:
            out.append([s])
    return [g for g in out if len(g) > 1]


def joined_source(path, group, joined_dir, skip, root):
    out = ["// Generated by cmake/joined_groups.py: these sources as one translation unit.",
           "#ifndef KIVO_JOINED_NAME",
           "#define KIVO_JOINED_PASTE(a, b) a##_##b",
           "#define KIVO_JOINED_NAME(a, b) KIVO_JOINED_PASTE(a, b)",
           "#endif"]
    for n, s in enumerate(group):
        own = sorted(skip & s.decls)
        out.append("")
        out += [f"#define {name} KIVO_JOINED_NAME({name}, {n})" for name in own]
        # Relative to this file, so that the same commit gives the same text in
        # every checkout (a compiler cache then serves them all).
        out.append(f'#include "{os.path.relpath(s.path, joined_dir)}"')
        out += [f"#undef {name}" for name in own]
    write_if_changed(path, "\n".join(out) + "\n")


def main(argv):
    manifest, output, joined_dir, size = argv[1], argv[2], argv[3], int(argv[4])
    os.makedirs(joined_dir, exist_ok=True)
    lines = ["# Generated by cmake/joined_groups.py. Do not edit."]
    seen = {}
    entries = []
    with open(manifest, encoding="utf-8") as f:
        for line in f:
            target, directory, files = line.rstrip("\n").split("\t")
            files = [p for p in files.split(";") if p]
            entries.append((target, directory, files))
            for p in files:
                seen.setdefault((directory, p), set()).add(target)
    written = set()
    for target, directory, files in entries:
        # A source built by two targets of one directory has one set of properties.
        own = [p for p in files if len(seen[(directory, p)]) == 1]
        sources = [source(p) for p in own]
        skip = renamed(sources)
        for n, g in enumerate(groups(sources, size, skip)):
            path = os.path.join(joined_dir, f"{target}_{n}.cpp")
            joined_source(path, g, joined_dir, skip, directory)
            written.add(os.path.basename(path))
            joined = " ".join(f'"{s.path}"' for s in g)
            lines.append(f'kivo_join_sources({target} "{directory}" "{path}" {joined})')
    for name in os.listdir(joined_dir):
        if name.endswith(".cpp") and name not in written:
            os.remove(os.path.join(joined_dir, name))
    write_if_changed(output, "\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
