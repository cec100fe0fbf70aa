"""Every code block that README.md marks runnable runs as written.

A runnable block follows an HTML comment of its own line, `<!-- runnable -->` or
`<!-- runnable: prints TEXT -->` (TEXT then stands on a line of its output). It runs
from a folder that stands for the repository root after `scripts/demo`: the
repository's entries linked into it, with `build` the tree under test, and a
temporary HOME. Shell blocks run with bash reading the block as typed input (so a
line that starts a shell, such as `unshare -rn bash`, hands it the lines after it);
Python blocks run with `PYTHONPATH=build/python /usr/bin/python3`.
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

import kivo_sdk
import pytest

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
BUILD = Path(kivo_sdk.__file__).resolve().parents[1]
MARKER = re.compile(r"^\s*<!-- runnable(?:: prints (?P<prints>.+?))? -->\s*$")
FENCE = re.compile(r"^(?P<indent>\s*)```(?P<lang>\w*)\s*$")


def runnable_blocks():
    """(line, language, code, expected output line or None) of each marked block."""
    lines = README.read_text().splitlines()
    blocks = []
    for i, line in enumerate(lines):
        marker = MARKER.match(line)
        if not marker:
            continue
        fence = FENCE.match(lines[i + 1]) if i + 1 < len(lines) else None
        assert fence, f"README.md:{i + 1}: a runnable marker must stand right before a code block"
        indent = len(fence.group("indent"))
        end = next(j for j in range(i + 2, len(lines)) if lines[j].strip() == "```")
        code = "\n".join(text[indent:] for text in lines[i + 2:end]) + "\n"
        blocks.append(pytest.param(fence.group("lang"), code, marker.group("prints"),
                                   id=f"README.md:{i + 2}"))
    return blocks


def repository_root(tmp_path):
    """A folder that looks like the repository root, its build tree the one under test."""
    root = tmp_path / "root"
    root.mkdir()
    for entry in ROOT.iterdir():
        if not entry.name.startswith((".", "build")):
            (root / entry.name).symlink_to(entry)
    (root / "build").symlink_to(BUILD)
    return root


def test_the_readme_marks_its_recipes():
    # The recipes a new user is pointed to: the network device, the scan, the tour
    # and the recording.
    blocks = [(block.values[0], block.values[1]) for block in runnable_blocks()]
    for lang, text in (("sh", "zdev"), ("sh", "m.scan()"), ("python", "hand_model_path"),
                       ("python", "TopicRecorder")):
        assert any(lang == kind and text in code for kind, code in blocks), (lang, text)


@pytest.mark.parametrize("lang, code, prints", runnable_blocks())
def test_readme_block_runs_as_written(tmp_path, lang, code, prints):
    env = dict(os.environ)  # the temporary HOME of conftest.py, telemetry off
    if lang == "sh":
        if "LD_PRELOAD" in env:
            # A sanitized tree's programs carry their own sanitizer runtime, which one
            # preloaded into every command of the recipe would clash with.
            pytest.skip("shell recipes run on the plain build")
        if "unshare" in code and (not shutil.which("unshare") or subprocess.run(
                ["unshare", "-rn", "true"], capture_output=True).returncode != 0):
            pytest.skip("network namespaces not allowed here")
        command = ["bash"]
    else:
        assert lang == "python", f"no way to run a {lang!r} block"
        env["PYTHONPATH"] = "build/python"
        command = ["/usr/bin/python3", "-"]
    done = subprocess.run(command, input=code, cwd=repository_root(tmp_path), env=env,
                          capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, f"{done.stdout}\n{done.stderr}"
    assert "Traceback" not in done.stderr, done.stderr
    if prints:
        assert prints in done.stdout.splitlines(), done.stdout
