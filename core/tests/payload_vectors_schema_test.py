"""Validates the JSON of every payload vectors row against its schema text.

KIVO_PAYLOAD_JSON holds "<id> <json>" lines written by
core_payload_vectors_json_dump, KIVO_SCHEMA_TEXTS the schema texts as
"<id> <text>" lines.
"""

import json
import os
import unittest

import jsonschema


def load(variable):
    with open(os.environ[variable], encoding="utf-8") as f:
        return [line.rstrip("\n").split(" ", 1) for line in f if line.strip()]


class PayloadJsonAgainstSchemas(unittest.TestCase):
    def test_every_row_validates(self):
        texts = {int(ident, 16): json.loads(text) for ident, text in load("KIVO_SCHEMA_TEXTS")}
        rows = load("KIVO_PAYLOAD_JSON")
        self.assertGreater(len(rows), 50)
        for ident, text in rows:
            with self.subTest(ident=ident, json=text):
                jsonschema.Draft7Validator(texts[int(ident, 16)]).validate(json.loads(text))


if __name__ == "__main__":
    unittest.main(verbosity=2)
