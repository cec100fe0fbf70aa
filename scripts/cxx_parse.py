"""C++ as clang reads it, for scripts/check_structure: every file's tokens from
clang's own lexer, the lines its preprocessor skips under the build's flags,
and the extent of each function definition from a full parse.

Needs libclang's Python bindings (Debian's python3-clang-16, which
scripts/setup installs) and clang's headers of the same version.
"""
import array
import concurrent.futures
import ctypes
import json
import os
import pathlib
import re
import shlex

try:
    from clang import cindex
except ImportError:  # named by check_structure's own message
    cindex = None

# Token kinds, as libclang numbers them.
PUNCT, KEYWORD, IDENT, LITERAL, COMMENT = range(5)
# Conditional directives: the files holding one are preprocessed to learn what they skip.
CONDITIONALS = {"if", "ifdef", "ifndef", "elif", "elifdef", "elifndef"}
# What the CMake lists add for clang (std::expected from libstdc++ 12, Asio's
# coroutines), so that a g++ tree's commands parse alike; warnings are not ours to read.
CLANG_FLAGS = ["-D__cpp_concepts=202002L", "-DASIO_HAS_CO_AWAIT=1", "-DASIO_HAS_STD_COROUTINE=1",
               "-w"]


def available():
    return cindex is not None


class Lexed:
    """One file's bytes as clang's lexer reads them: `plain` is its text with
    comments and string and character literals blanked (newlines kept, so
    that offsets keep their line numbers)."""

    def __init__(self, data, quoted):
        self.data = data
        out = bytearray(data)
        for start, end in quoted:
            out[start:end] = data[start:end].translate(_BLANK)
        self.plain = out.decode("utf-8", "replace")
        self.lines = self.plain.split("\n")
        self.directives = list(self._directives())
        self.skipped = set()  # 1-based lines the preprocessor skips
        self._blanked = None

    def _directives(self):
        """(name, first line, last line) of each preprocessor directive, with
        the lines its backslashes continue it on."""
        lines, i = self.lines, 0
        while i < len(lines):
            m = _DIRECTIVE.match(lines[i])
            if not m:
                i += 1
                continue
            last = i
            while lines[last].rstrip().endswith("\\") and last + 1 < len(lines):
                last += 1
            yield m.group(1), i + 1, last + 1
            i = last + 1

    def has_conditionals(self):
        return any(d[0] in CONDITIONALS for d in self.directives)

    def includes(self):
        """Each `#include` target as written ("a/b.hpp" or <a/b.hpp>)."""
        raw = self.data.split(b"\n")
        for name, first, _ in self.directives:
            m = name == "include" and _INCLUDE.match(raw[first - 1].decode("utf-8", "replace"))
            if m:
                yield m.group(1)

    def macro_words(self):
        """The identifiers of each `#define` the preprocessor reads (the
        macro's own name left out): a macro calls what it expands to."""
        for name, first, last in self.directives:
            if name == "define" and first not in self.skipped:
                text = " ".join(self.lines[first - 1:last])
                yield from re.findall(r"\w+", text.split("define", 1)[1])[1:]

    def blanked(self):
        """`plain` with directives and the lines the preprocessor skips blank too."""
        if self._blanked is None:
            lines = list(self.lines)
            hidden = set(self.skipped)
            for _, first, last in self.directives:
                hidden.update(range(first, last + 1))
            for line in hidden:
                if line <= len(lines):
                    lines[line - 1] = " " * len(lines[line - 1])
            self._blanked = "\n".join(lines)
        return self._blanked


_BLANK = bytes(b if b == 10 else 32 for b in range(256))
_DIRECTIVE = re.compile(r"^[ \t]*#[ \t]*(\w*)")
_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"][^>"]*[>"])')


class _CXToken(ctypes.Structure):
    _fields_ = [("int_data", ctypes.c_uint * 4), ("ptr_data", ctypes.c_void_p)]


class _CXSourceRangeList(ctypes.Structure):
    _fields_ = [("count", ctypes.c_uint), ("ranges", ctypes.c_void_p)]


def _lib():
    lib = cindex.conf.lib
    if not getattr(lib, "_kivo_ready", False):
        lib.clang_tokenize.argtypes = [cindex.TranslationUnit, cindex.SourceRange,
                                       ctypes.POINTER(ctypes.POINTER(_CXToken)),
                                       ctypes.POINTER(ctypes.c_uint)]
        lib.clang_disposeTokens.argtypes = [cindex.TranslationUnit, ctypes.POINTER(_CXToken),
                                            ctypes.c_uint]
        lib.clang_getSkippedRanges.restype = ctypes.POINTER(_CXSourceRangeList)
        lib.clang_getSkippedRanges.argtypes = [cindex.TranslationUnit, cindex.File]
        lib.clang_disposeSourceRangeList.argtypes = [ctypes.POINTER(_CXSourceRangeList)]
        lib._kivo_ready = True
    return lib


def lex(paths):
    """{path: Lexed} for every file, by clang's lexer. The files are read as
    one buffer under `#if 0`, so that clang only scans them, and each is
    tokenized on its own from its first byte."""
    datas = [pathlib.Path(p).read_bytes() for p in paths]
    head = b"#if 0\n"
    starts, pos = [], len(head)
    for data in datas:
        starts.append(pos)
        pos += len(data) + 1
    buffer = head + b"\n".join(datas) + b"\n#endif\n"
    name = "kivo_lexed_files.cpp"
    tu = cindex.TranslationUnit.from_source(name, ["-x", "c++", "-std=c++2b"],
                                            unsaved_files=[(name, buffer)])
    lib, file = _lib(), tu.get_file(name)
    base = cindex.SourceLocation.from_offset(tu, file, 0).int_data
    out = {}
    for path, data, start in zip(paths, datas, starts):
        extent = cindex.SourceRange.from_locations(
            cindex.SourceLocation.from_offset(tu, file, start),
            cindex.SourceLocation.from_offset(tu, file, start + len(data)))
        tokens, count = ctypes.POINTER(_CXToken)(), ctypes.c_uint()
        lib.clang_tokenize(tu, extent, ctypes.byref(tokens), ctypes.byref(count))
        n = count.value
        ints = array.array("I", ctypes.string_at(tokens, n * ctypes.sizeof(_CXToken)))
        lib.clang_disposeTokens(tu, tokens, count)
        # Each token is four ints and a pointer: kind, location, length, unused.
        kinds, locs, lengths = ints[0::6], ints[1::6], ints[2::6]
        first = base + start
        quoted = []
        for m in _QUOTED.finditer(bytes(kinds.tolist())):
            i = m.start()
            begin = locs[i] - first
            # A literal that starts with a digit or a point is a number: code.
            if kinds[i] == COMMENT or data[begin:begin + 1] not in _NUMBER_START:
                quoted.append((begin, begin + lengths[i]))
        out[path] = Lexed(data, quoted)
    return out


_QUOTED = re.compile(bytes([ord("["), LITERAL, COMMENT, ord("]")]))
_NUMBER_START = set(bytes([b]) for b in b"0123456789.")


class CompileFlags:
    """Each file's flags for clang, from the build's compile_commands.json:
    its own command, or the command of a joined source that includes it;
    else the flags all commands share (every include folder and definition)."""

    def __init__(self, root, build):
        self.root = root
        self.own = {}
        self.define_words = []  # identifiers the commands' -D values spell
        database = build / "compile_commands.json" if build else None
        common, parsed = {}, {}
        if database and database.is_file():
            for entry in json.loads(database.read_text()):
                directory = pathlib.Path(entry["directory"])
                command = entry.get("arguments") or entry["command"]
                # The commands of a target differ only from their output on.
                key = command.split(" -o ", 1)[0] if isinstance(command, str) else tuple(command)
                if key not in parsed:
                    args = shlex.split(key) if isinstance(key, str) else list(key)
                    parsed[key] = clang_flags(args[1:], directory)
                self.own[os.path.normpath(directory / entry["file"])] = parsed[key]
        for flag in dict.fromkeys(f for flags in parsed.values() for f in flags):
            if flag.startswith("-D"):
                self.define_words += re.findall(r"\w+", flag.partition("=")[2])
            common.setdefault(flag.split("=", 1)[0], flag)
        self.common = ["-std=c++2b", f"-I{root}"] + [
            f for f in common.values() if f.startswith(("-I", "-isystem", "-iquote", "-D"))
        ] + CLANG_FLAGS
        self.includers = {}

    def for_file(self, path, seen=None):
        if path in self.own:
            return self.own[path]
        seen = seen or set()
        for includer in self.includers.get(path, ()):
            if includer not in seen:
                seen.add(includer)
                flags = self.for_file(includer, seen)
                if flags is not self.common:
                    return flags
        return self.common


def clang_flags(args, directory):
    """The flags of a compile command that change how clang reads the code."""
    out, it = [], iter(args)
    for arg in it:
        if arg in ("-I", "-isystem", "-iquote", "-D", "-U"):
            arg += next(it, "")
        m = re.match(r"-(I|isystem|iquote)(.+)", arg)
        if m:
            out.append(f"-{m.group(1)}{(directory / m.group(2)).resolve()}")
        elif arg.startswith(("-D", "-U", "-fsanitize=")):
            out.append(arg)
        elif arg.startswith("-std="):
            out.append(arg.replace("++23", "++2b"))
    return out + CLANG_FLAGS


def skipped_lines(job):
    """The lines of a file the preprocessor skips under its flags (a worker's
    job: path, flags, its directives' lines kept and the rest blank)."""
    path, flags, skeleton = job
    tu = cindex.TranslationUnit.from_source(
        path, ["-x", "c++"] + flags, unsaved_files=[(path, skeleton)],
        options=cindex.TranslationUnit.PARSE_DETAILED_PROCESSING_RECORD)
    lib = _lib()
    ranges = lib.clang_getSkippedRanges(tu, tu.get_file(path))
    lines = set()
    spans = ctypes.cast(ranges.contents.ranges, ctypes.POINTER(cindex.SourceRange))
    for i in range(ranges.contents.count):
        lines.update(range(spans[i].start.line, spans[i].end.line + 1))
    lib.clang_disposeSourceRangeList(ranges)
    return path, lines


def skeleton(lexed):
    """A file's directives at their lines, everything else blank, its
    includes left out: what its conditionals see is the build's flags and
    the file's own macros."""
    keep = set()
    for name, first, last in lexed.directives:
        if name != "include":
            keep.update(range(first, last + 1))
    lines = lexed.data.split(b"\n")
    return b"\n".join(line if number in keep else b"" for number, line in enumerate(lines, 1))


# Cursor kinds by number (the bindings of clang 16 do not name every kind clang has).
FUNCTIONS = {8, 21, 24, 25, 26, 30}  # function, method, constructor, destructor, conversion, template
# Unexposed, struct, union, class, namespace, extern "C", class templates, a friend.
SCOPES = {1, 2, 3, 4, 22, 23, 31, 32, 603}
VARIABLES = {6, 9}  # field, variable
LAMBDA = 144


def long_functions(job):
    """The function definitions of `target` longer than `limit` lines as a
    full parse of `main` sees them (a worker's job): (name, first line, lines)
    from the first line of the signature (its template line included) to the
    closing brace, a lambda held outside any function counted as one of its
    own; and the errors clang found in the file, which leave the measure unsure."""
    main, target, flags, limit = job
    tu = cindex.TranslationUnit.from_source(main, ["-x", "c++"] + flags)
    found = []

    def add(name, cursor):
        first, last = cursor.extent.start.line, cursor.extent.end.line
        if last - first + 1 > limit:
            found.append((name(), first, last - first + 1))

    def walk(cursor, scope_files):
        for child in cursor.get_children():
            file = child.location.file
            name = os.path.normpath(file.name) if file is not None else None
            if name not in scope_files:
                continue
            kind = child._kind_id
            if kind in SCOPES:
                walk(child, scope_files)
            elif name != target:
                continue
            elif kind in FUNCTIONS and child.is_definition():
                add(lambda: function_name(child), child)
            elif kind in VARIABLES:
                lambdas = list(held_lambdas(child))
                for lam in lambdas:
                    add(lambda: child.spelling if len(lambdas) == 1
                        else f"(a lambda in {child.spelling})", lam)

    walk(tu.cursor, {main, target})
    errors = [f"{d.location.line}: {d.spelling}" for d in tu.diagnostics
              if d.severity == 4 or (d.severity == 3 and d.location.file is not None
                                     and os.path.normpath(d.location.file.name) == target)]
    return target, found, errors


def held_lambdas(cursor):
    for child in cursor.get_children():
        if child._kind_id == LAMBDA:
            yield child
        else:
            yield from held_lambdas(child)


def function_name(cursor):
    """`Class::name` for a member, the macro's call for a function a macro
    defines (`TEST(A, B)`), else the name."""
    location = cursor.location
    try:
        with open(location.file.name, "rb") as f:
            line = f.read().split(b"\n")[location.line - 1].decode("utf-8", "replace")
    except (OSError, IndexError):
        line = ""
    written = line[location.column - 1:]
    if not written.startswith(cursor.spelling.lstrip("~")) and not written.startswith("~"):
        macro = re.match(r"\w+\s*\([^()]*\)", written)
        return macro.group(0) if macro else cursor.spelling
    parent = cursor.semantic_parent
    if (parent is not None and parent._kind_id in {2, 3, 4, 31, 32}
            and not parent.spelling.startswith("(")):  # "(unnamed struct at ...)"
        return f"{parent.spelling}::{cursor.spelling}"
    return cursor.spelling


def run_jobs(work, jobs):
    """Runs each job in worker processes, a parse being seconds of one core."""
    jobs = list(jobs)
    if len(jobs) <= 1:
        return [work(job) for job in jobs]
    workers = min(len(jobs), len(os.sched_getaffinity(0)), 8)
    with concurrent.futures.ProcessPoolExecutor(workers) as pool:
        return list(pool.map(work, jobs))


def read(paths, flags):
    """{path: Lexed} for the files, each knowing the lines its preprocessor
    skips; `flags` learns which file includes which."""
    lexed = lex(paths)
    for path, file in lexed.items():
        own = flags.own.get(path, flags.common)
        for written in file.includes():
            quoted = written.startswith('"')
            name = written[1:-1]
            dirs = ([os.path.dirname(path)] if quoted else []) + [
                f[m.end():] for f in own for m in [re.match(r"-(?:I|isystem|iquote)", f)] if m]
            for folder in dirs:
                target = os.path.normpath(os.path.join(folder, name))
                if target in lexed:
                    flags.includers.setdefault(target, []).append(path)
                    break
    jobs = [(path, flags.for_file(path), skeleton(file))
            for path, file in lexed.items() if file.has_conditionals()]
    for path, lines in run_jobs(skipped_lines, jobs):
        lexed[path].skipped = lines
    return lexed
