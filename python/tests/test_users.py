"""SDK users from Python: the registry, the user dicts and the tactile paths."""

import os
import re
from pathlib import Path

import pytest
from sim_devices import connect, mgr, sims  # noqa: F401

import kivo_sdk as k

KEYS = ["user_id", "display_name", "description", "is_default", "created_at", "updated_at",
        "external_id"]
ID = re.compile(r"^u_[0-9a-f]{32}$")
INTERNAL = "Internal error: "


def raises(text):
    return pytest.raises(k.KivoException, match="^" + re.escape(text) + "$")


def tree(home):
    return sorted(str(p.relative_to(home)) for p in Path(home).rglob("*"))


@pytest.fixture
def m():
    return k.SdkManager.instance()


def test_a_fresh_home_has_the_default_user_alone(m):
    users = m.list_users()
    assert len(users) == 1 and list(users[0]) == KEYS
    d = users[0]
    assert (d["user_id"], d["display_name"], d["description"], d["is_default"],
            d["external_id"]) == ("", "Default", None, True, None)
    assert d["created_at"].endswith("+00:00")
    cur = m.current_user()
    assert (cur["user_id"], cur["is_default"]) == ("", True)


def test_create_user_trims_and_refuses_clashes(m):
    alice = m.create_user("  Alice \u3000", description="  ", external_id=" ext-1 ")
    assert list(alice) == KEYS
    assert ID.match(alice["user_id"]) and len(alice["user_id"]) == 34
    assert (alice["display_name"], alice["description"], alice["is_default"],
            alice["external_id"]) == ("Alice", None, False, "ext-1")
    assert alice["created_at"] == alice["updated_at"]
    assert (Path(os.environ["HOME"]) / ".kivo/sdk/users" / alice["user_id"]).is_dir()

    cases = [
        (("Alice",), {}, "SDK user display_name 'Alice' already exists"),
        (("Default",), {}, "SDK user display_name 'Default' already exists"),
        ((" \t ",), {}, "user display_name must not be empty"),
        (("Bob",), {"external_id": "ext-1"}, "external_id 'ext-1' is already bound to an SDK user"),
    ]
    for args, kwargs, text in cases:
        with raises(INTERNAL + text):
            m.create_user(*args, **kwargs)
    bob = m.create_user("alice", description=" note ")
    assert bob["description"] == "note" and bob["user_id"] != alice["user_id"]
    assert [u["display_name"] for u in m.list_users()] == ["Default", "Alice", "alice"]
    # Creating a user does not change the current one.
    assert m.current_user()["user_id"] == ""


def test_argument_forms(m):
    with pytest.raises(TypeError, match=r"^argument 'display_name': 'int' object cannot be cast "
                                        r"as 'str'$"):
        m.create_user(5)
    with pytest.raises(TypeError):
        m.create_user("X", "positional description")
    with pytest.raises(TypeError, match=r"^argument 'clear_description': 'int' object cannot be "
                                        r"cast as 'bool'$"):
        m.update_user("u_x", clear_description=1)
    with pytest.raises(TypeError, match="argument 'device_sn'"):
        m.tactile_dir("", None)
    assert m.list_users()[1:] == []


def test_update_user(m):
    a = m.create_user("A", description="d", external_id="e")
    b = m.create_user("B", external_id="eb")
    # The two conflicts reach Python bare, whatever the id.
    for uid in (a["user_id"], "u_unknown", ""):
        with raises("external_id and clear_external_id cannot be used together"):
            m.update_user(uid, external_id="x", clear_external_id=True)
        with raises("description and clear_description cannot be used together"):
            m.update_user(uid, description="x", clear_description=True)
    with raises(INTERNAL + "default SDK user cannot be modified"):
        m.update_user("")
    # Clashes are found before the id is looked up.
    with raises(INTERNAL + "SDK user display_name 'B' already exists"):
        m.update_user("u_unknown", display_name=" B ")
    with raises(INTERNAL + "external_id 'eb' is already bound to an SDK user"):
        m.update_user("u_unknown", external_id="eb")
    with raises(INTERNAL + "SDK user 'u_unknown' not found"):
        m.update_user("u_unknown", display_name="C")

    same = m.update_user(a["user_id"])
    assert {key: v for key, v in same.items() if key != "updated_at"} == \
        {key: v for key, v in a.items() if key != "updated_at"}
    assert same["updated_at"] >= a["updated_at"]
    assert m.update_user(a["user_id"], display_name="A")["display_name"] == "A"
    changed = m.update_user(a["user_id"], display_name=" A2 ", external_id="", clear_description=True)
    assert (changed["display_name"], changed["external_id"], changed["description"]) == \
        ("A2", None, None)
    assert changed["created_at"] == a["created_at"]
    assert m.update_user(a["user_id"], description=" new ")["description"] == "new"
    assert m.update_user(b["user_id"], clear_external_id=True)["external_id"] is None
    assert [u["display_name"] for u in m.list_users()] == ["Default", "A2", "B"]


def test_delete_and_switch(m):
    a = m.create_user("A")
    b = m.create_user("B")
    with raises(INTERNAL + "default SDK user cannot be deleted"):
        m.delete_user("")
    with raises(INTERNAL + "SDK user 'u_nobody' not found"):
        m.delete_user("u_nobody")
    with raises(INTERNAL + "SDK user 'u_nobody' not found"):
        m.switch_user("u_nobody")
    assert m.switch_user(a["user_id"]) == m.current_user()
    assert m.current_user()["user_id"] == a["user_id"]
    # Deleting another user leaves the current one alone.
    assert m.delete_user(b["user_id"]) is None
    assert m.current_user()["user_id"] == a["user_id"]
    assert not (Path(os.environ["HOME"]) / ".kivo/sdk/users" / b["user_id"]).exists()
    m.delete_user(a["user_id"])
    assert m.current_user()["user_id"] == ""
    assert [u["user_id"] for u in m.list_users()] == [""]

    first = m.switch_user("")
    second = m.switch_to_default_user()
    assert first["user_id"] == second["user_id"] == "" and first["display_name"] == "Default"
    assert first["is_default"] and second["is_default"]


def test_tactile_paths_compute_only(m, _isolated_home):
    before = tree(_isolated_home)
    root = Path(os.environ["HOME"]) / ".kivo/sdk"
    assert m.tactile_dir("", "KG1A") == str(root / "tactile/KG1A")
    assert m.tactile_run_dir("u_ab", "KG1A") == str(root / "users/u_ab/tactile/KG1A/calibration-data")
    paths = m.tactile_model_paths("u_ab", "KG1A")
    assert list(paths) == ["dir", "safetensors", "npz"]
    assert paths["dir"] == str(root / "users/u_ab/tactile/KG1A/model")
    assert paths["safetensors"] == paths["dir"] + "/contact.safetensors"
    assert paths["npz"] == paths["dir"] + "/contact.npz"
    with raises(INTERNAL + 'invalid SDK user id for storage: ".."'):
        m.tactile_dir("..", "KG1A")
    sn_text = "invalid device serial number ''; expected a non-empty safe device serial name"
    for method in (m.tactile_dir, m.tactile_run_dir, m.tactile_model_paths):
        with raises(INTERNAL + sn_text):
            method("", "")
    assert tree(_isolated_home) == before


def test_tactile_paths_of_a_home_that_is_not_utf8(m, monkeypatch, tmp_path):
    home = os.fsencode(tmp_path) + b"/h\xff\xfeme"
    os.mkdir(home)
    monkeypatch.setitem(os.environb, b"HOME", home)
    got = m.tactile_dir("", "KG1A")
    assert got == home.decode("utf-8", "replace") + "/.kivo/sdk/tactile/KG1A"
    assert "h\ufffd\ufffdme" in got


SENS = "algorithms.tactile_binary.sensitivity"


def test_deleting_the_current_user_gives_devices_the_default_parameters(m, sims, mgr):
    sim = sims("glove")
    home = Path(os.environ["HOME"]) / ".kivo/sdk"
    user = m.create_user("Glove user")
    for base, value in ((home, 1.5), (home / "users" / user["user_id"], 2.5)):
        (base / "params").mkdir(parents=True, exist_ok=True)
        (base / "params/KG1K-SIM-0001.toml").write_text(
            f"[algorithms.tactile_binary]\nsensitivity = {value}\n")
    glove = connect(mgr, sim, "glove")
    assert glove.get(SENS) == 1.5
    m.switch_user(user["user_id"])
    assert glove.get(SENS) == 2.5
    m.delete_user(user["user_id"])
    assert m.current_user()["user_id"] == ""
    assert glove.get(SENS) == 1.5


@pytest.mark.parametrize("broken", ["before the connect", "after the connect"])
def test_save_params_names_a_registry_that_does_not_read(m, sims, mgr, broken):
    home = Path(os.environ["HOME"]) / ".kivo/sdk"
    registry = home / "users/registry.toml"
    registry.parent.mkdir(parents=True)
    if broken == "before the connect":
        registry.write_text("this is [ not toml")
    glove = connect(mgr, sims("glove"), "glove")
    glove.set("algorithms.emf_poses.rate_divider", 3)
    registry.write_text("this is [ not toml")
    with pytest.raises(k.KivoException) as info:
        glove.save_params()
    assert str(info.value).startswith(
        f"{INTERNAL}SDK user is not available: failed to parse SDK user registry {registry}: ")
    assert not (home / "params").exists()
