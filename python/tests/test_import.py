"""Import-time behaviour, each case in a fresh interpreter."""
import json
import os
import subprocess
import sys

import pytest

NOTICE_HEAD = "\nPrivacy Notice\n" \
    "Kivo SDK collects anonymous usage data to improve the product.\n" \
    "No personal or sensitive information is collected.\n" \
    "Privacy Policy: "


def run_py(code, home, env_extra=None, check=True, telemetry=False):
    """`code` in a fresh interpreter under `home`; telemetry off unless asked
    for (a test asking for it takes the keyless_build fixture)."""
    env = dict(os.environ)
    env["HOME"] = str(home)
    env["KIVO_TELEMETRY_DISABLE"] = "0" if telemetry else "1"
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=env, check=check)


def test_notice_title_is_bold_on_a_terminal_only(tmp_path, keyless_build):
    # Through a pipe (above) the text is plain; on a terminal the title is bold.
    import pty
    main_fd, tty_fd = pty.openpty()
    env = dict(os.environ, HOME=str(tmp_path), KIVO_TELEMETRY_DISABLE="0")
    try:
        subprocess.run([sys.executable, "-c", "import kivo_sdk"], stderr=tty_fd, env=env,
                       check=True, timeout=60)
        os.close(tty_fd)
        chunks = []
        while True:
            try:
                chunk = os.read(main_fd, 4096)
            except OSError:  # EIO once the terminal side is closed and drained
                break
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(main_fd)
    assert b"\x1b[1mPrivacy Notice\x1b[0m" in b"".join(chunks)


def storage(home):
    return home / ".kivo" / "sdk" / "storage.json"


def test_no_notice_while_telemetry_is_off(tmp_path, keyless_build):
    # It says usage data is collected: not so while telemetry is off. The first
    # import that collects shows it.
    for value in ("1", "true"):
        out = run_py("import kivo_sdk", tmp_path, {"KIVO_TELEMETRY_DISABLE": value})
        assert out.stderr == ""
        assert not storage(tmp_path).exists()
    assert run_py("import kivo_sdk", tmp_path, telemetry=True).stderr.startswith(NOTICE_HEAD)
    assert json.loads(storage(tmp_path).read_text()) == {"privacy_notice_shown": True}


def test_first_import_prints_notice_once_and_remembers_it(tmp_path, keyless_build):
    out = run_py("import kivo_sdk as k; print(k.__version__)", tmp_path, telemetry=True)
    assert out.stdout == "2026.7.21\n"
    assert out.stderr.startswith(NOTICE_HEAD)
    assert out.stderr.endswith("\n\n")
    assert len(out.stderr.split("\n")) == 7  # six lines
    first = storage(tmp_path).read_bytes()
    assert first == b'{\n  "privacy_notice_shown": true\n}'
    # Private to the user, and written whole: no temporary file stays.
    assert [oct(p.stat().st_mode & 0o777) for p in (tmp_path / ".kivo", storage(tmp_path).parent,
                                                    storage(tmp_path))] == ["0o700", "0o700", "0o600"]
    assert os.listdir(storage(tmp_path).parent) == ["storage.json"]

    again = run_py("import kivo_sdk", tmp_path, telemetry=True)
    assert again.stderr == ""
    assert storage(tmp_path).read_bytes() == first


@pytest.mark.parametrize("prior, kept", [
    ('{"privacy_notice_shown": false, "telemetry_id": "abc"}', {"telemetry_id": "abc"}),
    ('{"privacy_notice_shown": 1, "b": [1, 2]}', {"b": [1, 2]}),
    ('{"privacy_notice_shown": "true"}', {}),
    ("not json", {}),
    ("null", {}),
    ("[1, 2]", {}),
    (b'{"a": "\xff", "privacy_notice_shown": true}', {}),
    ('{"z": 1, "a": {"k": "v"}}', {"z": 1, "a": {"k": "v"}}),
])
def test_prior_storage_contents(tmp_path, prior, kept, keyless_build):
    storage(tmp_path).parent.mkdir(parents=True)
    if isinstance(prior, bytes):
        storage(tmp_path).write_bytes(prior)
    else:
        storage(tmp_path).write_text(prior)
    out = run_py("import kivo_sdk", tmp_path, telemetry=True)
    assert out.stderr.startswith(NOTICE_HEAD)
    text = storage(tmp_path).read_text()
    expected = dict(kept, privacy_notice_shown=True)
    assert json.loads(text) == expected
    assert text == json.dumps(expected, indent=2, sort_keys=True, ensure_ascii=False)


def test_unwritable_storage_is_ignored_and_notice_repeats(tmp_path, keyless_build):
    (tmp_path / ".kivo").write_text("a file where the directory belongs")
    for _ in range(2):
        out = run_py("import kivo_sdk as k; print(k.__version__)", tmp_path, telemetry=True)
        assert out.stderr.startswith(NOTICE_HEAD)


def test_reimport_returns_the_same_module(tmp_path):
    code = ("import sys, kivo_sdk as a; del sys.modules['kivo_sdk']; import kivo_sdk as b; "
            "print(a is b, a.KivoException is b.KivoException)")
    assert run_py(code, tmp_path).stdout == "True True\n"


def test_sub_interpreter_import_is_refused(tmp_path):
    code = ("import kivo_sdk, _xxsubinterpreters as s\n"
            "i = s.create()\n"
            "try:\n"
            "    s.run_string(i, 'import kivo_sdk')\n"
            "except Exception as e:\n"
            "    print(type(e).__name__, 'ImportError' in str(e))\n")
    assert run_py(code, tmp_path).stdout == "RunFailedError True\n"


def test_kivo_exception_and_profile_enum():
    import kivo_sdk as k

    assert k.KivoException.__mro__ == (k.KivoException, Exception, BaseException, object)
    assert k.KivoException.__module__ == "kivo_sdk"
    assert k.KivoException.__name__ == "KivoException"
    assert k.KivoException.__doc__ is None
    e = k.KivoException("boom")
    assert str(e) == "boom" and e.args == ("boom",)
    assert k.KivoHandProfile("kivohand2") is k.KivoHandProfile.KIVO_HAND_2
    assert k.KivoHandProfile.KIVO_HAND == "kivohand"
    assert [m.name for m in k.KivoHandProfile] == ["KIVO_HAND", "KIVO_HAND_2"]
    assert k.KivoHandProfile.__module__ == "kivo_sdk"


# The pieces of the module written in Python: files of their own, read here as
# Python, each defining what the module takes from it.
@pytest.mark.parametrize("path, names", [
    ("python/util/bridge_future.py", {"Future"}),
    ("python/manager/crash_hooks.py", {"_kivo_excepthook", "_kivo_threading_excepthook"}),
    ("python/module/hand_profile.py", {"KivoHandProfile"}),
])
def test_the_python_the_module_runs_is_files_of_its_own(path, names):
    import ast
    from pathlib import Path

    source = (Path(__file__).resolve().parents[2] / path).read_text()
    tree = ast.parse(source, path)
    assert names <= {n.name for n in tree.body if isinstance(n, (ast.ClassDef, ast.FunctionDef))}
    compile(tree, path, "exec")


def test_module_functions_signatures_and_argument_errors():
    import inspect

    import kivo_sdk as k

    for fn, params in [(k.set_log_level, ["level"]), (k._log_python_crash, ["message"]),
                       (k._cleanup_callback_subscriptions, [])]:
        assert fn.__module__ == "kivo_sdk"
        assert list(inspect.signature(fn).parameters) == params
        assert "--" not in fn.__doc__
    assert k.set_log_level.__doc__.startswith("Set SDK log level")
    assert k._cleanup_callback_subscriptions.__doc__.startswith(
        "Stop all active subscription threads (called by atexit).")
    with pytest.raises(TypeError, match=r"^argument 'level': 'int' object cannot be cast as 'str'$"):
        k.set_log_level(3)
    with pytest.raises(TypeError, match="argument 'message'"):
        k._log_python_crash(message=b"x")
