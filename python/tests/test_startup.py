"""SDK start-up from Python: log level, SdkManager.instance(), crash hooks."""
import os
import subprocess
import sys
import textwrap

import pytest
from sim_devices import sims  # noqa: F401


def run_py(code, home, check=False, env_extra=None):
    env = dict(os.environ, HOME=str(home), KIVO_TELEMETRY_DISABLE="1")
    env.pop("KIVO_LOG", None)
    env.update(env_extra or {})
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                          text=True, env=env, check=check)


def sdk_log(home):
    logs = sorted((home / ".kivo" / "logs").glob("sdk_*.log"))
    assert len(logs) == 1
    return logs[0].read_text()


@pytest.mark.parametrize("word, ok", [
    ("Warning", True), ("DEBUG", True), ("off", True), ("trace", True),
    ("verbose", False), (" info", False), ("", False),
])
def test_set_log_level_words(word, ok):
    import kivo_sdk as k

    if ok:
        assert k.set_log_level(word) is None
    else:
        with pytest.raises(ValueError) as info:
            k.set_log_level(word)
        assert str(info.value) == (f"Invalid log level: '{word}'. "
                                   "Allowed: trace, debug, info, warn, error, off")
    k.set_log_level("info")


def test_instance_returns_new_handles(tmp_path):
    out = run_py("""
        import kivo_sdk as k
        a, b = k.SdkManager.instance(), k.SdkManager.instance()
        print(a is b, type(a) is k.SdkManager, k.SdkManager.instance.__text_signature__)
        print(k.SdkManager.instance.__doc__.splitlines()[0])
    """, tmp_path, check=True)
    assert out.stdout == "False True ()\nGet singleton instance\n"
    assert "SDK log file: " in sdk_log(tmp_path)


@pytest.mark.parametrize("where", ["main", "thread"])
def test_uncaught_errors_are_logged_and_still_printed(tmp_path, where):
    raise_it = ("raise ValueError('boom-main')" if where == "main" else """
        import threading
        def work():
            raise ValueError('boom-thread')
        t = threading.Thread(target=work)
        t.start()
        t.join()
    """)
    out = run_py(f"""
        import sys
        import kivo_sdk as k
        seen = []
        def mine(*args):
            print("own hook ran", file=sys.stderr)
        sys.excepthook = mine
        k.SdkManager.instance()
        {textwrap.indent(textwrap.dedent(raise_it), '        ').strip()}
    """, tmp_path)
    log = sdk_log(tmp_path)
    assert "ERROR kivo_sdk] Python crash:\nTraceback (most recent call last):" in log
    assert f"ValueError: boom-{where}" in log
    if where == "main":
        # A program's own hook stays, called after the SDK logged.
        assert "own hook ran" in out.stderr
    else:
        assert "ValueError: boom-thread" in out.stderr


@pytest.mark.parametrize("level, logged", [("info", True), ("error", True), ("off", False)])
def test_level_after_start_up_governs_crash_lines(tmp_path, level, logged):
    run_py(f"""
        import kivo_sdk as k
        k.SdkManager.instance()
        k.set_log_level("{level}")
        k._log_python_crash("marker-text")
    """, tmp_path, check=True)
    assert ("Python crash:\nmarker-text" in sdk_log(tmp_path)) == logged


def test_level_chosen_before_start_up(tmp_path):
    run_py("""
        import kivo_sdk as k
        k.set_log_level("error")
        k.set_log_level("debug")
        k.SdkManager.instance()
    """, tmp_path, check=True)
    # The default filter at debug still logs the start-up line.
    assert "SDK log file: " in sdk_log(tmp_path)


def test_exit_handler_runs_cleanup(tmp_path, sims):  # noqa: F811
    # The import registers the clean-up: exit handlers registered since run
    # before it and may still use the SDK; one registered before the import
    # runs after it, and an awaitable asked for there is refused at once.
    out = run_py(f"""
        import asyncio, atexit

        def ask(when):
            async def receive():
                try:
                    sub.recv_async().cancel()
                    return "given"
                except RuntimeError as e:
                    return str(e)
            print(when, asyncio.run(receive()))

        atexit.register(ask, "registered before the import:")
        import kivo_sdk as k
        atexit.register(ask, "registered before instance():")
        dev = k.SdkManager.instance().connect(
            address="{sims("glove").address}", device_name="glove",
            options=k.ConnectOptions(timeout_ms=10000, enable_bridge=False))
        sub = dev.subscribe("counter")
    """, tmp_path, check=True)
    assert out.stdout.splitlines() == [
        "registered before instance(): given",
        "registered before the import: The SDK runtime shut down before the call ran"]
    assert out.returncode == 0


def test_an_import_and_its_exit_start_no_thread(tmp_path):
    # The exit handler registered before the import runs after the module's clean-up.
    out = run_py("""
        import atexit, os

        def threads():
            tasks = "/proc/self/task"
            print(sorted(open(f"{tasks}/{t}/comm").read().strip() for t in os.listdir(tasks)))

        atexit.register(threads)
        import kivo_sdk
        threads()
    """, tmp_path, check=True)
    after_import, at_exit = out.stdout.splitlines()
    assert at_exit == after_import
