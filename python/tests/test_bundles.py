"""User-data bundles from Python: export, preview and import, and their dicts."""

import json
import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

import kivo_sdk as k
from sim_devices import device_env

ROOT = Path(__file__).resolve().parents[2]
FIXTURES = ROOT / "sdk" / "user" / "tests" / "bundle_fixtures.py"
COMPONENT_KEYS = ["device_sn", "name", "state", "reason", "path"]
INTERNAL = "Internal error: "


def raises(text):
    return pytest.raises(k.KivoException, match="^" + re.escape(text) + "$")


def tree(top):
    """Every path under `top` with the bytes of each file."""
    top = Path(top)
    return {str(p.relative_to(top)): (p.read_bytes() if p.is_file() else None)
            for p in sorted(top.rglob("*"))}


@pytest.fixture
def m():
    return k.SdkManager.instance()


@pytest.fixture
def tmpdir_env(tmp_path, monkeypatch):
    """TMPDIR of the staging directories, to check that none is left."""
    d = tmp_path / "staging"
    d.mkdir()
    monkeypatch.setenv("TMPDIR", str(d))
    return d


def make_bags(run_dir):
    """The fixture script is Python alone: a sanitizer runtime preloaded for this
    process would check nothing of ours there."""
    run_dir.mkdir(parents=True)
    for step in range(1, 5):
        subprocess.run([sys.executable, str(FIXTURES), "bag", str(run_dir / f"step{step}_a.bag"),
                        "--frames", "2"], check=True, env=device_env())


@pytest.fixture
def alice(m):
    """A user with both hand models and one glove's model, sensitivity and run."""
    user = m.create_user("Alice", description="calibrated")
    uid = user["user_id"]
    models = Path(os.environ["HOME"]) / ".kivo/sdk/users" / uid / "models"
    models.mkdir(parents=True)
    (models / "left_hand.urdf").write_text('<robot name="l"/>')
    (models / "right_hand.urdf").write_text('<robot name="r"/>')
    paths = m.tactile_model_paths(uid, "KG1A")
    Path(paths["dir"]).mkdir(parents=True)
    Path(paths["safetensors"]).write_bytes(b"safetensors KG1A")
    Path(paths["npz"]).write_bytes(b"npz KG1A")
    params = Path(os.environ["HOME"]) / ".kivo/sdk/users" / uid / "params"
    params.mkdir(parents=True)
    (params / "KG1A.toml").write_text("[algorithms.tactile_binary]\nsensitivity = 1.25\n")
    make_bags(Path(m.tactile_run_dir(uid, "KG1A")) / "run_001")
    return user


def rewrite(src, dst, change):
    """Copies a bundle with its manifest passed through `change`."""
    with zipfile.ZipFile(src) as zin, zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as zout:
        for info in zin.infolist():
            data = zin.read(info)
            if info.filename == "manifest.json":
                manifest = json.loads(data)
                change(manifest)
                data = json.dumps(manifest, indent=2).encode()
            zout.writestr(info.filename, data)
    return str(dst)


def run_child(code, home, tmpdir):
    env = dict(os.environ, HOME=str(home), TMPDIR=str(tmpdir), KIVO_TELEMETRY_DISABLE="1")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout


def test_export_preview_and_import_into_another_home(m, alice, tmp_path, tmpdir_env):
    uid = alice["user_id"]
    out = str(tmp_path / "new" / "dir" / "bundle.zip")
    exported = m.export_user_data(uid, out)
    assert list(exported) == ["out_path", "owner_user_id", "owner_display_name", "device_sns",
                              "components"]
    assert exported["out_path"] == out
    assert (exported["owner_user_id"], exported["owner_display_name"],
            exported["device_sns"]) == (uid, "Alice", ["KG1A"])
    assert all(list(c) == COMPONENT_KEYS for c in exported["components"])
    assert [(c["device_sn"], c["name"], c["state"], c["reason"])
            for c in exported["components"]] == [
        (None, "hand_model.left", "present", None),
        (None, "hand_model.right", "present", None),
        ("KG1A", "tactile.model", "present", None),
        ("KG1A", "tactile.params", "present", None),
        ("KG1A", "tactile.run", "present", None),
    ]
    assert sorted(os.listdir(Path(out).parent)) == ["bundle.zip"]

    home = Path(os.environ["HOME"])
    before = tree(home)
    preview = m.preview_user_data(out)
    assert tree(home) == before
    assert list(preview) == ["owner_user_id", "owner_display_name", "device_sns", "created_at",
                             "components"]
    assert (preview["owner_user_id"], preview["owner_display_name"], preview["device_sns"]) == \
        (uid, "Alice", ["KG1A"])
    assert preview["created_at"].endswith("+00:00")
    assert [(c["name"], c["state"], c["path"]) for c in preview["components"]] == [
        ("hand_model.left", "present", "user/hand-models/left_hand.urdf"),
        ("hand_model.right", "present", "user/hand-models/right_hand.urdf"),
        ("tactile.model", "present", None),
        ("tactile.params", "present", None),
        ("tactile.run", "present", "run_001"),
    ]
    assert os.listdir(tmpdir_env) == []

    # Another machine: a second HOME in its own process.
    home2 = tmp_path / "home2"
    home2.mkdir()
    printed = run_child(f"""
import json, kivo_sdk as k
m = k.SdkManager.instance()
print(json.dumps(m.import_user_data({out!r})))
print(json.dumps(m.list_users()))
""", home2, tmpdir_env)
    imported_text, users_text = printed.splitlines()
    imported = json.loads(imported_text)
    assert list(imported) == ["owner_user_id", "owner_display_name", "device_sns", "imported_at",
                              "components"]
    assert (imported["owner_user_id"], imported["owner_display_name"],
            imported["device_sns"]) == (uid, "Alice", ["KG1A"])
    users = {u["user_id"]: u for u in json.loads(users_text)}
    assert users[uid]["display_name"] == "Alice" and users[uid]["description"] is None
    base2 = home2 / ".kivo/sdk/users" / uid
    assert [(c["name"], c["state"], c["path"]) for c in imported["components"]] == [
        ("hand_model.left", "present", str(base2 / "models/left_hand.urdf")),
        ("hand_model.right", "present", str(base2 / "models/right_hand.urdf")),
        ("tactile.model", "present", str(base2 / "tactile/KG1A/model")),
        ("tactile.params", "present", None),
        ("tactile.run", "present", str(base2 / "tactile/KG1A/calibration-data/run_001")),
    ]
    base1 = home / ".kivo/sdk/users" / uid
    for part in ("models", "tactile"):
        assert tree(base2 / part) == tree(base1 / part)
    assert "sensitivity = 1.25" in (base2 / "params/KG1A.toml").read_text()
    assert os.listdir(tmpdir_env) == []


def test_owner_resolution(m, alice, tmp_path):
    out = m.export_user_data(alice["user_id"], str(tmp_path / "a.zip"))["out_path"]

    def as_owner(uid, name, dst):
        def change(manifest):
            manifest["owner"]["sdkUserId"] = uid
            manifest["owner"]["displayName"] = name
        return rewrite(out, tmp_path / dst, change)

    # A registered owner keeps its registered record.
    same = m.import_user_data(as_owner(alice["user_id"], "Renamed", "same.zip"))
    assert same["owner_display_name"] == "Alice"
    assert [u for u in m.list_users() if u["user_id"] == alice["user_id"]][0]["description"] == \
        "calibrated"
    first = m.import_user_data(as_owner("u_0123456789abcdef", " Alice ", "b.zip"))
    assert (first["owner_user_id"], first["owner_display_name"]) == \
        ("u_0123456789abcdef", "Alice (89abcdef)")
    second = m.import_user_data(as_owner("u_ffff456789abcdef", "Alice", "c.zip"))
    assert second["owner_display_name"] == "Alice (89abcdef-2)"
    assert [u["display_name"] for u in m.list_users()] == \
        ["Default", "Alice", "Alice (89abcdef)", "Alice (89abcdef-2)"]
    assert m.current_user()["user_id"] == ""


def test_legacy_and_default_owner_bundles(m, alice, tmp_path):
    out = m.export_user_data(alice["user_id"], str(tmp_path / "a.zip"))["out_path"]

    def v2(manifest):
        manifest["manifestVersion"] = 2
        manifest["devices"][0]["ik"] = {
            "customOverrideIgnored": True,
            "profiles": {"p1": {"state": "present", "filename": "p1.urdf"},
                         "p2": {"state": "missing", "reason": "file_missing"}}}
    legacy = rewrite(out, tmp_path / "v2.zip", v2)
    legacy_row = {"device_sn": "KG1A", "name": "hand_model.legacy.p1", "state": "skipped",
                  "reason": "legacy_ik_ignored", "path": "p1.urdf"}
    assert legacy_row in m.preview_user_data(legacy)["components"]
    got = m.import_user_data(legacy)["components"]
    assert got[0] == legacy_row
    assert not any(c["name"].startswith("hand_model.") and c["state"] == "present" for c in got)

    def default_owner(manifest):
        manifest["owner"] = {"sdkUserId": "", "displayName": "Default", "isDefault": True}
    plain = rewrite(out, tmp_path / "default.zip", default_owner)
    users_before = m.list_users()
    got = m.import_user_data(plain)
    assert (got["owner_user_id"], got["owner_display_name"]) == ("", "Default")
    assert got["components"][:2] == [
        {"device_sn": None, "name": side, "state": "skipped", "reason": "default_user_ik_disabled",
         "path": None} for side in ("hand_model.left", "hand_model.right")]
    root = Path(os.environ["HOME"]) / ".kivo/sdk"
    assert not (root / "models").exists()
    assert (root / "tactile/KG1A/model/contact.npz").read_bytes() == b"npz KG1A"
    assert m.list_users() == users_before


def test_export_targets_and_failed_imports(m, alice, tmp_path, tmpdir_env):
    uid = alice["user_id"]
    target_dir = tmp_path / "out"
    target_dir.mkdir()
    for name in ("bundle.ZIP", ".zip"):
        with raises(INTERNAL + "export path must end in .zip"):
            m.export_user_data(uid, str(target_dir / name))
    (target_dir / "taken.zip").mkdir()
    with raises(INTERNAL + f"failed to replace {target_dir / 'taken.zip'}: export path exists "
                           "and is not a file"):
        m.export_user_data(uid, str(target_dir / "taken.zip"))
    with raises(INTERNAL + "SDK user 'u_nobody' not found"):
        m.export_user_data("u_nobody", str(target_dir / "x.ZIP"))
    assert sorted(os.listdir(target_dir)) == ["taken.zip"]

    # Replacing an existing bundle leaves no temporary or backup file.
    m.export_user_data(uid, str(target_dir / "b.zip"))
    m.export_user_data(uid, str(target_dir / "b.zip"))
    assert sorted(os.listdir(target_dir)) == ["b.zip", "taken.zip"]

    (tmp_path / "junk.zip").write_bytes(b"not a zip at all" * 10)
    good = m.export_user_data(uid, str(tmp_path / "good.zip"))["out_path"]
    # Extracted and then refused: the staging directory existed for a while.
    bad_kind = rewrite(good, tmp_path / "kind.zip", lambda mf: mf.update(kind="other"))
    refusals = [
        (tmp_path / "junk.zip", re.escape("Invalid data: failed to read bundle zip: no end of "
                                          "central directory record (not a zip archive)") + "$"),
        (tmp_path / "missing.zip",
         re.escape(f"Path not found: bundle not found: {tmp_path / 'missing.zip'}") + "$"),
        (bad_kind, "Invalid data: "),
    ]
    for path, pattern in refusals:
        for method in (m.import_user_data, m.preview_user_data):
            with pytest.raises(k.KivoException, match="^" + pattern):
                method(str(path))
    assert os.listdir(tmpdir_env) == []
    with pytest.raises(TypeError, match="^argument 'zip_path': 'PosixPath' object cannot be cast "
                                        "as 'str'$"):
        m.import_user_data(tmp_path / "junk.zip")


def test_other_threads_run_during_a_large_export(m, alice, tmp_path, runs_beside):
    paths = m.tactile_model_paths(alice["user_id"], "KG1A")
    Path(paths["safetensors"]).write_bytes(os.urandom(32 << 20))
    exported = runs_beside(m.export_user_data, alice["user_id"], str(tmp_path / "big.zip"))
    assert exported["owner_user_id"] == alice["user_id"]
