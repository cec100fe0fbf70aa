import subprocess
import sys


def test_version():
    import kivo_sdk

    assert kivo_sdk.__version__ == "2026.7.21"


def test_import_in_fresh_process(tmp_path):
    out = subprocess.run(
        [sys.executable, "-c", "import kivo_sdk; print(kivo_sdk.__version__)"],
        capture_output=True, text=True, check=True,
    )
    assert out.stdout.strip() == "2026.7.21"
