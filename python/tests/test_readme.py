"""Every code block that README.md or a page of docs/ marks runnable runs as written.

A runnable block follows an HTML comment of its own line, `<!-- runnable -->` or
`<!-- runnable: prints TEXT -->` (TEXT then stands on a line of its output; several
such comments in a row name several lines). It runs from a folder that stands for
the repository root after `scripts/demo`: the repository's entries linked into it,
with `build` the tree under test, and a temporary HOME. Shell blocks run with bash
reading the block as typed input (so a line that starts a shell, such as
`unshare -rn bash`, hands it the lines after it); Python blocks run with
`PYTHONPATH=build/python /usr/bin/python3`. Neither inherits the PYTHONPATH the
suite runs with: a recipe finds the module only as it says.

The examples' usage lines run as written too, by `run_as_written` (test_quickstart.py,
test_tour.py).
"""

import ast
import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

import kivo_sdk
import pytest

ROOT = Path(__file__).resolve().parents[2]
PAGES = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BUILD = Path(kivo_sdk.__file__).resolve().parents[1]
MARKER = re.compile(r"^\s*<!-- runnable(?:: prints (?P<prints>.+?))? -->\s*$")
FENCE = re.compile(r"^(?P<indent>\s*)```(?P<lang>\w*)\s*$")


def runnable_blocks():
    """(language, code, expected output lines) of each marked block of every page."""
    blocks = []
    for page in PAGES:
        name = page.relative_to(ROOT).as_posix()
        lines = page.read_text().splitlines()
        prints = None  # the markers' lines so far, while markers stand in a row
        for i, line in enumerate(lines):
            marker = MARKER.match(line)
            if marker:
                prints = (prints or []) + [marker.group("prints")] * bool(marker.group("prints"))
                continue
            if prints is None:
                continue
            fence = FENCE.match(line)
            assert fence, f"{name}:{i}: a runnable marker must stand right before a code block"
            indent = len(fence.group("indent"))
            end = next(j for j in range(i + 1, len(lines)) if lines[j].strip() == "```")
            code = "\n".join(text[indent:] for text in lines[i + 1:end]) + "\n"
            blocks.append(pytest.param(fence.group("lang"), code, prints, id=f"{name}:{i + 1}"))
            prints = None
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


def user_env():
    """The suite's environment (the temporary HOME of conftest.py, telemetry off)
    without the module path it runs with, which a new user's shell does not have."""
    env = dict(os.environ)
    env.pop("PYTHONPATH", None)
    return env


def usage_lines(example):
    """The command lines of an example's docstring (its indented lines that name it),
    without their trailing comments."""
    doc = ast.get_docstring(ast.parse(example.read_text()))
    name = f"examples/{example.name}"
    return [line.split("#")[0].strip() for line in doc.splitlines()
            if line.startswith("    ") and name in line]


def run_as_written(line, root, timeout):
    """Runs a usage line from `root` as a shell would: its leading NAME=value words
    set the environment of the command that follows them."""
    words = shlex.split(line)
    env = user_env()
    while words and re.match(r"^[A-Za-z_]\w*=", words[0]):
        name, _, value = words.pop(0).partition("=")
        env[name] = value
    return subprocess.run(words, cwd=root, env=env, capture_output=True, text=True,
                          timeout=timeout)


def test_the_pages_mark_their_recipes():
    # The recipes a new user is pointed to, each on its page: the first program, the
    # network device, the scan, connecting, a stream by recv and by callback, a
    # served device picked up after a takeover, recording and reading it back,
    # calibration, users, both hands, retargeting from the skeleton, and errors.
    blocks = [(block.id.split(":")[0], block.values[0], block.values[1])
              for block in runnable_blocks()]
    guide = "docs/user-guide.md"
    for page, lang, text in (
            ("README.md", "python", "hand_joint_angles"),
            (guide, "sh", "zdev"), (guide, "sh", "m.scan()"), (guide, "python", "hand_model_path"),
            (guide, "python", "sub.recv()"), (guide, "python", "subscribe_with_callback"),
            (guide, "sh", "m.get_device(name)"),
            (guide, "python", "check.mjs"), (guide, "python", "calibrate_blocking"),
            (guide, "python", "create_user"), (guide, "python", "joint_command().publish()"),
            (guide, "sh", "KIVO_DEVSIM_BUS"), (guide, "python", "RetargetSession"),
            (guide, "python", "KivoException")):
        assert any(page == where and lang == kind and text in code for where, kind, code in blocks), \
            (page, lang, text)


def test_the_pages_link_to_each_other():
    # The README is the front page: every page of docs/ is linked from it, and every
    # relative link of a page leads to a page and heading that exist.
    readme = (ROOT / "README.md").read_text()
    for page in PAGES[1:]:
        assert f"(docs/{page.name}" in readme, page.name
    for page in PAGES:
        for target, anchor in re.findall(r"\]\(([\w./-]*\.md)?(?:#([\w-]+))?\)", page.read_text()):
            linked = (page.parent / target).resolve() if target else page
            assert linked.is_file(), (page.name, target)
            if anchor:
                headings = {re.sub(r"[^\w -]", "", h.lower()).replace(" ", "-")
                            for h in re.findall(r"^#+ (.+)$", linked.read_text(), re.M)}
                assert anchor in headings, (page.name, target, anchor)


@pytest.mark.parametrize("lang, code, prints", runnable_blocks())
def test_readme_block_runs_as_written(tmp_path, lang, code, prints):
    env = user_env()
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
    for line in prints:
        assert line in done.stdout.splitlines(), (line, done.stdout)
