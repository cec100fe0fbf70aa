"""Checks the schema text table with an independent JSON Schema validator.

The table is dumped by core_schema_texts_dump as "<id> <text>" lines; the
file's path is the KIVO_SCHEMA_TEXTS environment variable.
"""

import json
import os
import unittest

import jsonschema


def load_texts():
    texts = {}
    with open(os.environ["KIVO_SCHEMA_TEXTS"], encoding="utf-8") as f:
        for line in f:
            ident, text = line.rstrip("\n").split(" ", 1)
            texts[int(ident, 16)] = text
    return texts


TEXTS = load_texts()


def validator(type_id):
    return jsonschema.Draft7Validator(json.loads(TEXTS[type_id]))


class SchemaTexts(unittest.TestCase):
    def test_every_text_is_a_draft7_schema_written_compact_and_sorted(self):
        self.assertEqual(len(TEXTS), 105)
        for type_id, text in TEXTS.items():
            with self.subTest(hex(type_id)):
                document = json.loads(text)
                jsonschema.Draft7Validator.check_schema(document)
                self.assertEqual(document["$schema"], "http://json-schema.org/draft-07/schema#")
                rewritten = json.dumps(document, separators=(",", ":"), sort_keys=True, ensure_ascii=False)
                self.assertEqual(text, rewritten)

    def test_fixtures(self):
        entry16 = {"nid": 1, "status_word": 2}
        command = {"position": 0.0, "velocity": 0.0, "effort": 0.0}
        finger = {"angles": [0.0] * 5, "confidence": 1.0}
        header = {"seq": 0, "timestamp_us": 0, "frame_id": ""}
        cases = [
            ("VofaFrame10 without entries", 0x0135, {"seq": 1, "num_joints": 0, "joints": []}, True),
            ("VofaEntry16 with 15 channels", 0x0136, dict(entry16, ch=[0.0] * 15), False),
            ("VofaEntry16 with 16 channels", 0x0136, dict(entry16, ch=[0.0] * 16), True),
            ("VofaEntry16 with 17 channels", 0x0136, dict(entry16, ch=[0.0] * 17), False),
            ("JointCommandFrame with 19", 0x013B, {"seq": 0, "joints": [command] * 19}, False),
            ("JointCommandFrame with 20", 0x013B, {"seq": 0, "joints": [command] * 20}, True),
            ("JointCommandFrame with 21", 0x013B, {"seq": 0, "joints": [command] * 21}, False),
            ("status without error_code", 0x0108, {"state": "Completed", "progress": 100}, True),
            ("status with null error_code", 0x0108, {"state": "Idle", "progress": 0, "error_code": None}, True),
            ("status with error_code", 0x0108, {"state": "Failed", "progress": 0, "error_code": 2}, True),
            ("status with unknown state", 0x0108, {"state": "Done", "progress": 0}, False),
            ("data request without total_size", 0x0107, {"offset": 0, "data": [], "is_last": True}, True),
            ("data request without offset", 0x0107, {"data": [], "is_last": True}, False),
            ("control request", 0x0109, {"action": "Prepare", "total_size": 102400}, True),
            ("negative unsigned", 0x011B, {"major": -1, "minor": 0, "patch": 0}, False),
            ("empty calibration", 0x010A, {"channels": []}, True),
            ("HandJointAngles with 4 angles", 0x8005, {"header": header, "fingers": [dict(finger, angles=[0.0] * 4)]}, False),
            ("HandJointAngles with 5 angles", 0x8005, {"header": header, "fingers": [finger]}, True),
            ("empty point cloud", 0x8007, {"header": header, "frame_id": "", "point_stride": 16, "fields": [], "data": []}, True),
            ("missing header field", 0x8101, {"header": {"seq": 0, "timestamp_us": 0}, "data": []}, False),
        ]
        for what, type_id, instance, valid in cases:
            with self.subTest(what):
                errors = list(validator(type_id).iter_errors(instance))
                self.assertEqual(not errors, valid, [e.message for e in errors])


if __name__ == "__main__":
    unittest.main(verbosity=2)
