"""Checks of the record table generator: bad tables fail naming the row."""

import contextlib
import io
import os
import tempfile
import unittest

import gen_records

GOOD_HEAD = """
[[type]]
kind = "scalar"
name = "u8"
id = 0x0001
type = "u8"
schema_name = "uint8"
display = "u8"
group = "A"

[[type]]
kind = "record"
name = "Inner"
module = "inner"
fields = [["a", "u8"]]
notes = { a = "a byte" }
"""


def record(name, rid, fields, module=None, count=None, extra="", notes=True):
    lines = ["[[type]]", 'kind = "record"', f'name = "{name}"']
    if rid is not None:
        lines += [f"id = {rid}", 'group = "C"']
    if module is not False:
        lines.append(f'module = "{module or name.lower()}"')
    if count is not None:
        lines.append(f"count = {count}")
    lines.append("fields = [" + ", ".join(f'["{n}", "{t}"]' for n, t in fields) + "]")
    if notes:
        names = sorted({n for n, _ in fields})
        lines.append("notes = { " + ", ".join(f'{n} = "the {n}"' for n in names) + " }")
    return "\n".join(lines) + "\n" + extra + "\n"


class BadTables(unittest.TestCase):
    def test_bad_rows_are_refused_naming_the_row(self):
        cases = [
            ("duplicate id",
             record("First", "0x0100", [("a", "u8")]) + record("Second", "0x0100", [("b", "u8")]),
             "Second", "duplicate id 0x0100"),
            ("duplicate scalar id", record("Clash", "0x0001", [("a", "u8")]), "Clash", "duplicate id"),
            ("duplicate name", record("Inner", "0x0102", [("a", "u8")]), "Inner", "duplicate name"),
            ("unknown type", record("Odd", "0x0103", [("a", "u7")]), "Odd", "unknown type"),
            ("unknown record", record("Odd", "0x0103", [("a", "vec<Missing>")]), "Odd", "unknown type"),
            ("generic without argument", record("Odd", "0x0103", [("a", "T")]), "Odd", "unknown type"),
            ("bad array", record("Odd", "0x0103", [("a", "array<u8,0>")]), "Odd", "unknown type"),
            ("wrong field count", record("Counted", "0x0104", [("a", "u8"), ("b", "Inner")], count=3),
             "Counted", "count is 3 but 2 fields"),
            ("missing module", record("Lost", "0x0105", [("a", "u8")], module=False), "Lost",
             "missing module"),
            ("duplicate field", record("Twice", "0x0106", [("a", "u8"), ("a", "u16")]), "Twice",
             "duplicate field"),
            ("keyword field", record("Kw", "0x0106", [("class", "u8")]), "Kw", "not usable in C++"),
            ("cycle", record("Loop", "0x0107", [("a", "Loop")]), "Loop", "holds itself"),
            ("stray doc", record("Doc", "0x0108", [("a", "u8")], extra='field_docs = { b = "x" }'),
             "Doc", "unknown fields"),
            ("unknown key", record("Typo", "0x0109", [("a", "u8")], extra='modul = "x"'), "Typo",
             "unknown keys"),
            # A field says what it holds, or the table is refused.
            ("field without a note", record("Mute", "0x010A", [("a", "u8")], notes=False), "Mute",
             "field a has no note"),
            ("blank note", record("Blank", "0x010A", [("a", "u8")], notes=False,
                                  extra='notes = { a = " " }'), "Blank", "field a has no note"),
            ("stray note", record("Stray", "0x010A", [("a", "u8")], notes=False,
                                  extra='notes = { a = "x", b = "y" }'), "Stray", "unknown fields"),
        ]
        for what, rows, row_name, message in cases:
            with self.subTest(what):
                with self.assertRaises(gen_records.TableError) as ctx:
                    gen_records.load_table(GOOD_HEAD + rows)
                text = str(ctx.exception)
                self.assertIn(f"({row_name})", text)
                self.assertIn(message, text)

    def test_small_good_table_emits_every_file(self):
        table = gen_records.load_table(
            GOOD_HEAD + record("Outer", "0x0100", [("inner", "Inner"), ("xs", "vec<u8>")], count=2))
        self.assertEqual([r.name for r in table.id_rows()], ["u8", "Outer"])
        files = {}
        for emitter in gen_records.EMITTERS.values():
            files.update(emitter(table))
        codec_files = {f"payload_codecs_{n}.cpp" for n in range(gen_records.PAYLOAD_CODEC_FILES)}
        self.assertEqual(set(files), {"records.hpp", "type_ids.hpp", "type_ids.cpp", "visit_type_id.hpp"}
                         | codec_files)
        # Every id type gets its codec instances, scalars by their C++ type.
        codecs = "".join(files[f] for f in codec_files)
        self.assertIn("KIVO_PAYLOAD_INSTANTIATE_CODECS(std::uint8_t);", codecs)
        self.assertIn("KIVO_PAYLOAD_INSTANTIATE_CODECS(::kivo::core::schema::Outer);", codecs)
        # A schema description serves where a field has no note of its own.
        described = gen_records.load_table(GOOD_HEAD + record(
            "Described", "0x0100", [("a", "u8")], notes=False, extra='field_docs = { a = "x" }'))
        self.assertEqual(described.by_name["Described"].fields[0].note, "x")
        # Inner is declared before the record that holds it, whatever the row order.
        self.assertLess(files["records.hpp"].index("struct Inner {"), files["records.hpp"].index("struct Outer {"))
        self.assertIn("std::array<SchemaTypeId, 2> ALL_SCHEMA_TYPE_IDS", files["type_ids.hpp"])


class CommandLine(unittest.TestCase):
    def test_writes_files_once_and_refuses_a_bad_table(self):
        with tempfile.TemporaryDirectory() as tmp:
            table = os.path.join(tmp, "records.toml")
            out = os.path.join(tmp, "out")
            with open(table, "w", encoding="utf-8") as f:
                f.write(GOOD_HEAD)
            args = ["--table", table, "--out-dir", out, "--emit", "type_ids"]
            self.assertEqual(gen_records.main(args), 0)
            header = os.path.join(out, "type_ids.hpp")
            os.utime(header, (1, 1))
            self.assertEqual(gen_records.main(args), 0)
            # An unchanged output keeps its time stamp, so nothing rebuilds.
            self.assertEqual(os.stat(header).st_mtime, 1)
            self.assertEqual(sorted(os.listdir(out)), ["type_ids.cpp", "type_ids.hpp"])

            with open(table, "a", encoding="utf-8") as f:
                f.write(record("Broken", "0x0100", [("a", "u8")], count=2))
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                self.assertEqual(gen_records.main(args), 1)
            self.assertIn("(Broken): count is 2 but 1 fields", err.getvalue())


class RealTable(unittest.TestCase):
    def test_real_table_loads(self):
        with open(os.environ["KIVO_RECORDS_TABLE"], encoding="utf-8") as f:
            table = gen_records.load_table(f.read())
        self.assertEqual(len(table.id_rows()), 105)
        self.assertEqual(len([r for r in table.id_rows() if r.kind == "record"]), 88)


if __name__ == "__main__":
    unittest.main(verbosity=2)
